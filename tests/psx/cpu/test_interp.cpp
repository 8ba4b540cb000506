// The interpreter's own rules, on small hand-assembled functions: the
// console's divide results, COP0, the system call codes, the linking and
// tail-call forms of the jumps, cycle accounting, event checks and the stops
// for words the core does not implement.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>

#include "tests/psx/cpu/r3000_fixture.h"

namespace {

using namespace r3000_test;
namespace cpu = psx::cpu;

constexpr uint32_t CODE = 0x1000;
constexpr uint32_t A0 = 4, A1 = 5, V0 = 2, V1 = 3, T0 = 8, RA = 31;

constexpr uint32_t addiu(uint32_t rt, uint32_t rs, uint32_t imm) { return i_type(9, rs, rt, imm); }
constexpr uint32_t lui(uint32_t rt, uint32_t imm) { return i_type(15, 0, rt, imm); }
constexpr uint32_t ori(uint32_t rt, uint32_t rs, uint32_t imm) { return i_type(13, rs, rt, imm); }
constexpr uint32_t mfc0(uint32_t rt, uint32_t rd) { return 0x40000000 | rt << 16 | rd << 11; }
constexpr uint32_t mtc0(uint32_t rt, uint32_t rd) { return 0x40800000 | rt << 16 | rd << 11; }
constexpr uint32_t RFE = 0x42000010;
constexpr uint32_t SYSCALL = 12;

TEST(Interp, DivideGivesTheConsolesResultsAtTheEdges) {
    struct Case {
        bool is_unsigned;
        uint32_t n, d, lo, hi;
    } cases[] = {
        {false, 0x80000000, 0xFFFFFFFF, 0x80000000, 0},  // the one overflowing quotient
        {false, 5, 0, 0xFFFFFFFF, 5},                    // by zero: -1 for n >= 0
        {false, 0xFFFFFFFB, 0, 1, 0xFFFFFFFB},           // and 1 for n < 0
        {false, 0, 0, 0xFFFFFFFF, 0},
        {false, 0xFFFFFFF9, 2, 0xFFFFFFFD, 0xFFFFFFFF},  // truncating: -7 / 2 = -3 rem -1
        {true, 5, 0, 0xFFFFFFFF, 5},
        {true, 0xFFFFFFFF, 0, 0xFFFFFFFF, 0xFFFFFFFF},
        {true, 0xFFFFFFF9, 2, 0x7FFFFFFC, 1},
    };
    for (const Case& c : cases) {
        reset();
        put_words(CODE, {r_type(c.is_unsigned ? 27 : 26, A0, A1, 0), r_type(18, 0, 0, V0), JR_RA,
                         r_type(16, 0, 0, V1)});
        EXPECT_EQ(call(CODE, c.n, c.d), c.lo) << c.n << " / " << c.d;
        EXPECT_EQ(uint32_t(cpu::state.r[V1]), c.hi) << c.n << " / " << c.d;
    }
}

TEST(Interp, Cop0RegistersAndRfe) {
    struct Case {
        uint32_t sr, want;
    } rfe[] = {{0x3C, 0x3F}, {0x0C, 0x03}, {0xFFFFFFF0, 0xFFFFFFFC}};
    for (const Case& c : rfe) {
        reset();
        cpu::cop0.sr = c.sr;
        put_words(CODE, {RFE, JR_RA, NOP});
        call(CODE);
        EXPECT_EQ(cpu::cop0.sr, c.want) << std::hex << c.sr;
    }

    reset();
    cpu::cop0.cause = 0x12345678;
    put_words(CODE, {addiu(T0, 0, 0xFFFF), mtc0(T0, 13), mfc0(V0, 15), mfc0(V1, 13), mtc0(T0, 14), JR_RA, NOP});
    EXPECT_EQ(call(CODE), 2u) << "the processor id";
    EXPECT_EQ(cpu::cop0.cause, 0x12345778u) << "only bits 8 and 9 of cause take the new value";
    EXPECT_EQ(uint32_t(cpu::state.r[V1]), 0x12345778u);
    EXPECT_EQ(cpu::cop0.epc, 0u) << "epc is not written";
}

int sr_changes;
TEST(Interp, SyscallCodesServeTheInterruptSwitch) {
    reset();
    sr_changes = 0;
    cpu::hooks.sr_changed = [] { sr_changes++; };
    cpu::cop0.sr = 0x401 | 0x10;
    // syscall 1 twice, then syscall 2, then 0
    put_words(CODE, {addiu(A0, 0, 1), SYSCALL, addiu(T0, V0, 0), SYSCALL, addiu(A0, 0, 2), SYSCALL,
                     addiu(A0, 0, 0), SYSCALL, JR_RA, r_type(33, V0, T0, V0, 0) | 0});
    // v0 = second result + first result (addu v0, v0, t0 in the delay slot)
    const uint32_t v0 = call(CODE);
    EXPECT_EQ(v0, 1u) << "1 while both bits are set, then 0";
    EXPECT_EQ(cpu::cop0.sr, 0x411u) << "syscall 2 sets both bits again";
    EXPECT_EQ(sr_changes, 1);
}

TEST(Interp, RegisterZeroStaysZero) {
    reset();
    put_words(CODE, {addiu(0, 0, 5), r_type(33, 0, 0, V0), lui(0, 0x1234), JR_RA, r_type(37, 0, V0, V0)});
    EXPECT_EQ(call(CODE), 0u);
    EXPECT_EQ(cpu::state.r[0], 0);
}

TEST(Interp, EveryInstructionCostsTwoCyclesFlushedAtBranches) {
    reset();
    // a loop of 3 instructions run 4 times, then the return and its delay slot
    put_words(CODE, {addiu(T0, 0, 4), addiu(V0, V0, 1), addiu(T0, T0, 0xFFFF), i_type(5, T0, 0, 0xFFFE), NOP,
                     JR_RA, NOP});
    call(CODE);
    EXPECT_EQ(cpu::state.cycles, 2 * (1 + 1 + 3 * 4 + 2));
    EXPECT_EQ(cpu::interp_insns > 0, true);
}

int events;
TEST(Interp, BackwardBranchesRunDueEventsOnly) {
    for (uint64_t due : {cpu::NEVER, uint64_t(0)}) {
        reset();
        events = 0;
        cpu::hooks.run_events = [] { events++; };
        cpu::next_event = due;
        // a forward taken branch, then a loop run three times
        put_words(CODE, {i_type(4, 0, 0, 1), NOP, NOP, addiu(T0, 0, 3), addiu(T0, T0, 0xFFFF), i_type(5, T0, 0, 0xFFFE),
                         NOP, JR_RA, NOP});
        call(CODE);
        if (due == cpu::NEVER) EXPECT_EQ(events, 0);
        else EXPECT_EQ(events, 1 + 2) << "at entry and at each taken backward branch; the return needs none";
    }
}

TEST(Interp, LinkingFormsThatMakeNoCall) {
    // jal to pc + 8, bgezal with offset 1, and bltzal not taken: each sets ra
    // and makes no call (a call would report the target as interpreted).
    reset();
    put_words(CODE, {r_type(33, RA, 0, 9),           // move t1, ra
                     j_type(3, CODE + 12), NOP,      // jal pc + 8
                     r_type(33, RA, 0, V0),          // v0 = ra
                     i_type(1, 0, 17, 1), NOP,       // bgezal $zero, +1
                     r_type(33, RA, 0, V1),          // v1 = ra
                     addiu(A0, 0, 1),
                     i_type(1, A0, 16, 0x40), NOP,   // bltzal 1: not taken
                     r_type(33, RA, 0, T0),          // t0 = ra
                     r_type(8, 9, 0, 0), NOP});      // jr t1
    call(CODE);
    EXPECT_EQ(uint32_t(cpu::state.r[V0]), CODE + 12);
    EXPECT_EQ(uint32_t(cpu::state.r[V1]), CODE + 24);
    EXPECT_EQ(uint32_t(cpu::state.r[T0]), CODE + 40);
    EXPECT_EQ(cpu::dispatch.reported.size(), 1u) << "only the entry was interpreted as a call";
}

int32_t depth_seen;
constexpr uint32_t STUB = 0x8000;
bool depth_stub(uint32_t a, bool run) {
    if (a != STUB) return false;
    if (run) depth_seen = int32_t(cpu::tail_depth), cpu::state.r[V0] = 0x77;
    return true;
}
TEST(Interp, JumpAtEntryIsATailCallNestedUpToSixteen) {
    for (int chain : {5, 20}) {
        reset();
        depth_seen = -1;
        cpu::hooks.stub = depth_stub;
        for (int k = 0; k < chain; k++) {
            const uint32_t next = k + 1 < chain ? CODE + 16 * uint32_t(k + 1) : STUB;
            put_words(CODE + 16 * uint32_t(k), {j_type(2, next), NOP});
        }
        EXPECT_EQ(call(CODE), 0x77u);
        EXPECT_EQ(depth_seen, chain == 5 ? 5 : 16) << "chain of " << chain;
        EXPECT_EQ(cpu::tail_depth, 0);
        EXPECT_EQ(uint32_t(cpu::state.r[RA]), HOST_RA);
    }
    // A jump anywhere else in a function is a plain jump.
    reset();
    depth_seen = -1;
    cpu::hooks.stub = depth_stub;
    put_words(CODE, {NOP, j_type(2, STUB), NOP});
    EXPECT_EQ(call(CODE), 0x77u);
    EXPECT_EQ(depth_seen, 0);
}

TEST(InterpDeath, WordsTheCoreDoesNotImplementStopNamingTheWord) {
    struct Case {
        uint32_t word;
        const char* message;
    } cases[] = {
        {0xC8000000, "reserved instruction 0xc8000000 at 0x001004"},  // LWC2 without COP2
        {0xE8000000, "reserved instruction 0xe8000000 at 0x001004"},  // SWC2
        {0x4A000001, "reserved instruction 0x4a000001 at 0x001004"},  // COP2 command
        {0x44000000, "reserved instruction 0x44000000 at 0x001004"},  // COP1
        {0x4C000000, "reserved instruction 0x4c000000 at 0x001004"},  // COP3
        {0x50000000, "reserved instruction 0x50000000 at 0x001004"},  // opcode 20
        {0x9C000000, "reserved instruction 0x9c000000 at 0x001004"},  // opcode 39
        {0x00000001, "reserved instruction 0x000001 at 0x001004"},    // SPECIAL 1
        {0x0000002C, "reserved instruction 0x00002c at 0x001004"},    // SPECIAL 44 (DADD)
        {0x40400000, "reserved instruction 0x40400000 at 0x001004"},  // CFC0
        {0x42000018, "reserved instruction 0x42000018 at 0x001004"},  // ERET
    };
    for (const Case& c : cases) {
        EXPECT_EXIT(
            {
                reset();
                put_words(CODE, {NOP, c.word, JR_RA, NOP});
                call(CODE);
            },
            testing::ExitedWithCode(1), std::string("fatal: ") + c.message);
    }
}

TEST(InterpDeath, FetchesOutsideCodeMemoryStopNamingTheAddress) {
    struct Case {
        uint32_t target;
        const char* message;
    } cases[] = {
        {0x1002, "instruction fetch from unaligned 0x001002"},
        {0x1F801000, "instruction fetch from unmapped 0x1f801000"},
        {0xBFC00000, "instruction fetch from unmapped 0xbfc00000"},
        {0x10000000, "instruction fetch from unmapped 0x10000000"},
    };
    for (const Case& c : cases) {
        EXPECT_EXIT(
            {
                reset();
                put_words(CODE, {lui(T0, c.target >> 16), ori(T0, T0, c.target), r_type(8, T0, 0, 0), NOP});
                call(CODE);
            },
            testing::ExitedWithCode(1), c.message);
    }
}

// Each word of a long run of branches sits in the delay slot of the one
// before it. Following them would nest one host frame per word; the core
// stops at the first delay slot instead, naming its word and address.
TEST(InterpDeath, ABranchInADelaySlotStopsAtTheFirstOne) {
    constexpr uint32_t RUN = 200000;  // far more host frames than a stack holds
    const uint32_t kinds[] = {
        i_type(4, 0, 0, 0),  i_type(5, 0, 0, 0),  i_type(6, 0, 0, 0),  i_type(7, 0, 0, 0),  // BEQ BNE BLEZ BGTZ
        i_type(1, 0, 0, 0),  i_type(1, 0, 1, 0),  i_type(1, 0, 16, 0), i_type(1, 0, 17, 0), // BLTZ BGEZ BLTZAL BGEZAL
        j_type(2, CODE + 8), j_type(3, CODE + 8), r_type(8, T0, 0, 0), r_type(9, T0, 0, RA), // J JAL JR JALR
    };
    for (uint32_t word : kinds) {
        char message[64];
        std::snprintf(message, sizeof message, "fatal: reserved instruction %#08x at 0x001004", word);
        EXPECT_EXIT(
            {
                reset();
                cpu::state.r[T0] = int32_t(CODE + 8);
                for (uint32_t k = 0; k < RUN; k++) std::memcpy(cpu::ram + CODE + 4 * k, &word, 4);
                call(CODE);
            },
            testing::ExitedWithCode(1), message)
            << std::hex << word;
    }
}

// A recursion of a0 levels through JAL: each level but the first is an
// interpreted call on the host stack. 1792 calls open at once run; the next
// stops the program before the host stack could run out.
TEST(InterpDeath, InterpretedCallsOpenAtOnceAreBounded) {
    constexpr uint32_t F = 0x2000, SP = 29;
    auto put_recursion = [] {
        put_words(F, {addiu(A0, A0, 0xFFFF), i_type(4, A0, 0, 7), NOP, addiu(SP, SP, 0xFFF0), i_type(43, SP, RA, 0),
                      j_type(3, F), NOP, i_type(35, SP, RA, 0), addiu(SP, SP, 16), JR_RA, NOP});
    };
    reset();
    put_recursion();
    call(F, 1793);
    EXPECT_EQ(cpu::state.r[SP], int32_t(STACK_TOP));
    EXPECT_EQ(cpu::interp_top, nullptr);
    EXPECT_EXIT(
        {
            reset();
            put_recursion();
            call(F, 1794);
        },
        testing::ExitedWithCode(1), "fatal: the call of 00002000 from 00002014 is past the limit of 1792 interpreted calls");
}

TEST(Interp, SyscallOtherCodesAndBreak) {
    reset();
    testing::internal::CaptureStderr();
    put_words(CODE, {0x0001234D, JR_RA, NOP});  // break 0x48d
    call(CODE);
    EXPECT_EQ(testing::internal::GetCapturedStderr().find("break 0x48d at 0x001000") != std::string::npos, true);
    EXPECT_EXIT(
        {
            reset();
            put_words(CODE, {addiu(A0, 0, 7), SYSCALL, JR_RA, NOP});
            call(CODE);
        },
        testing::ExitedWithCode(1), "test: syscall 7");
}

}  // namespace
