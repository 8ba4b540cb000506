// Calls, returns and jumps between interpreted functions, native functions of
// the table and host stubs, as a table of cases: each case is a few guest
// functions, and the result is v0, where the activations ended and the
// counters of the statistics line.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <unistd.h>

#include "psx/cpu/cpu_internal.h"
#include "tests/psx/cpu/r3000_fixture.h"

namespace {

using namespace r3000_test;
namespace cpu = psx::cpu;

constexpr uint32_t V0 = 2, T0 = 8, T9 = 25, RA = 31, SP = 29;
constexpr uint32_t A = 0x1000, B = 0x1100, C = 0x1200, D = 0x1300;
constexpr uint32_t NATIVE = 0x2000, STUB = 0x3000;

constexpr uint32_t addiu(uint32_t rt, uint32_t rs, uint32_t imm) { return i_type(9, rs, rt, imm); }
// lui and ori both take the whole address and pick their half, so lui(T0, B), ori(T0, T0, B)
// builds B. ori zero-extends, so the upper half needs no correction.
constexpr uint32_t lui(uint32_t rt, uint32_t imm) { return i_type(15, 0, rt, imm >> 16); }
constexpr uint32_t ori(uint32_t rt, uint32_t rs, uint32_t imm) { return i_type(13, rs, rt, imm & 0xFFFF); }
constexpr uint32_t move(uint32_t rd, uint32_t rs) { return r_type(33, rs, 0, rd); }
constexpr uint32_t jr(uint32_t rs) { return r_type(8, rs, 0, 0); }
constexpr uint32_t jal(uint32_t target) { return j_type(3, target); }
constexpr uint32_t j(uint32_t target) { return j_type(2, target); }

// The dispatch table is a view of this vector: the tests look here to see which entries the core
// has cleared or put back. It outlives a test, so each one that uses it fills it with null first.
std::vector<cpu::Native_Proc> table(cpu::TABLE_SIZE);

// What the native function and the stub do: add to v0 and leave ra as the
// case says.
uint32_t native_ra;  // 0: leave ra alone
// Adds 0x10 where the guest functions add other amounts, so the sum in v0 shows which code ran. A
// nonzero native_ra plays a callee that returns somewhere other than to its caller.
__attribute__((ms_abi)) void native_fn(void*) {
    cpu::state.r[V0] += 0x10;
    if (native_ra) cpu::state.r[RA] = int32_t(native_ra);
}
int stub_runs;
// Answers whether the address is a host stub; with run false it only answers and has no effect.
bool stub(uint32_t a, bool run) {
    if (a != STUB) return false;
    if (run) stub_runs++, cpu::state.r[V0] += 0x20;
    return true;
}

// One row of the table: code writes the guest functions and may set native_ra, and the rest is
// what must hold after call(A).
struct Case {
    const char* name;
    std::function<void()> code;
    uint32_t v0;
    int64_t unwinds, jumps, past_returns;
    int stubs;
};

TEST(Calls, BetweenInterpretedNativeAndHostFunctions) {
    const Case cases[] = {
        {"a call and a return",
         [] {
             // The delay slots run before control moves: 1 is added on the way into B, 4 on the
             // way out of it and 2 on the way out of A, 7 in all. A keeps its return address in t9
             // because jal overwrites ra.
             put_words(A, {move(T9, RA), jal(B), addiu(V0, V0, 1), jr(T9), addiu(V0, V0, 2)});
             put_words(B, {jr(RA), addiu(V0, V0, 4)});
         },
         7, 0, 0, 0, 0},
        {"jal of a native function goes on after it",
         [] { put_words(A, {move(T9, RA), jal(NATIVE), NOP, jr(T9), addiu(V0, V0, 1)}); }, 0x11, 0, 0, 0, 0},
        {"a native function that returns past its interpreted caller ends the caller",
         [] {
             // The callee comes back with A's own return address and not A + 8, so A must end at
             // once, without its addiu.
             native_ra = HOST_RA;
             put_words(A, {jal(NATIVE), NOP, addiu(V0, V0, 1), jr(RA), NOP});
         },
         0x10, 0, 0, 1, 0},
        {"jal of a host stub runs it and goes on",
         [] { put_words(A, {move(T9, RA), jal(STUB), NOP, jr(T9), addiu(V0, V0, 1)}); }, 0x21, 0, 0, 0, 1},
        {"jr $ra through three interpreted activations to the outermost call",
         [] {
             // A + 12 is the return point of the jal to B. D jumps there directly, so B and C are
             // dropped without adding 0x1000 or 0x2000: 1 + 0x100 gives 0x101, with one unwind
             // counted.
             put_words(A, {move(T9, RA), jal(B), NOP, addiu(V0, V0, 0x100), jr(T9), NOP});
             put_words(B, {jal(C), NOP, addiu(V0, V0, 0x1000), jr(RA), NOP});
             put_words(C, {jal(D), NOP, addiu(V0, V0, 0x2000), jr(RA), NOP});
             put_words(D, {lui(RA, A + 12), ori(RA, RA, A + 12), jr(RA), addiu(V0, V0, 1)});
         },
         0x101, 1, 0, 0, 0},
        {"jr $ra that matches no frame is a jump inside the function",
         [] {
             // A + 0x20 is the addiu of 7. No active call returns there, so the core goes on
             // inside A and skips the addiu of 0x40.
             put_words(A, {move(T9, RA), lui(RA, A + 0x20), ori(RA, RA, A + 0x20), jr(RA), NOP, addiu(V0, V0, 0x40),
                           NOP, NOP, addiu(V0, V0, 7), jr(T9), NOP});
         },
         7, 0, 1, 0, 0},
        {"jr $ra to an outer call with a changed stack pointer is a jump",
         [] {
             constexpr uint32_t T7 = 15, T8 = 24;
             // A + 16, the addiu of 0x100, runs twice: first inside C's activation, after the
             // jump, and again when B has returned to A. This makes 0x200.
             put_words(A, {move(T9, RA), move(T7, RA), jal(B), NOP, addiu(V0, V0, 0x100), jr(T7), NOP});
             // B + 12 is the jr $t8, where C's activation returns. Its delay slot puts A's return
             // address back into t7, so that A's second pass through jr $t7 ends the outermost
             // call.
             put_words(B, {move(T8, RA), jal(C), NOP, jr(T8), move(T7, T9)});
             // C moves the stack and jumps to A's return point, whose code
             // then returns from C's own activation through t7.
             put_words(C, {addiu(SP, SP, 0xFFF0), lui(RA, A + 16), ori(RA, RA, A + 16), lui(T7, B + 12),
                           ori(T7, T7, B + 12), jr(RA), NOP});
         },
         0x200, 0, 1, 0, 0},
        {"a jump to a host stub runs it and ends the activation",
         [] { put_words(A, {NOP, j(STUB), NOP, addiu(V0, V0, 1), jr(RA), NOP}); }, 0x20, 0, 0, 0, 1},
        {"a jump to a native function with ra back inside the function resumes there",
         [] {
             // A + 0x14 is the addiu after the delay slot. The native function leaves ra there, so
             // A goes on and adds 1 to the 0x10.
             put_words(A, {move(T9, RA), lui(RA, A + 0x14), ori(RA, RA, A + 0x14), j(NATIVE), NOP,
                           addiu(V0, V0, 1), jr(T9), NOP});
         },
         0x11, 0, 0, 0, 0},
        {"a jump to a native function with ra elsewhere ends the activation",
         [] { put_words(A, {NOP, j(NATIVE), NOP, addiu(V0, V0, 1), jr(RA), NOP}); }, 0x10, 0, 0, 0, 0},
        {"jalr through a register",
         [] {
             // Function code 9 is jalr, which links through ra here just as jal does.
             put_words(A, {move(T9, RA), lui(T0, B), ori(T0, T0, B), r_type(9, T0, 0, RA), NOP, jr(T9),
                           addiu(V0, V0, 1)});
             put_words(B, {jr(RA), addiu(V0, V0, 8)});
         },
         9, 0, 0, 0, 0},
        {"a tail call by j at the entry returns to the caller's caller",
         [] {
             // j leaves ra alone, so B returns straight to the host call: 1 from the delay slot
             // and 2 from B.
             put_words(A, {j(B), addiu(V0, V0, 1)});
             put_words(B, {jr(RA), addiu(V0, V0, 2)});
         },
         3, 0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        reset();
        std::fill(table.begin(), table.end(), nullptr);
        table[cpu::table_index(NATIVE)] = native_fn;
        // Must follow reset, which empties the dispatch table and the hooks.
        cpu::dispatch.table = table;
        cpu::hooks.stub = stub;
        native_ra = 0;
        stub_runs = 0;
        c.code();
        // Keeps what the core reports about the odd jumps out of the test output; the text is not
        // checked.
        testing::internal::CaptureStderr();
        EXPECT_EQ(call(A), c.v0);
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(cpu::unwinds, c.unwinds);
        EXPECT_EQ(cpu::jumps, c.jumps);
        EXPECT_EQ(cpu::past_returns, c.past_returns);
        EXPECT_EQ(stub_runs, c.stubs);
        // However a case left its functions, no activation and no pending unwind may remain for
        // the next call.
        EXPECT_EQ(cpu::interp_top, nullptr);
        EXPECT_EQ(cpu::unwind_to, nullptr);
        EXPECT_EQ(cpu::frame_ret, 0u) << "restored after the outermost call";
    }
}

TEST(Calls, NativeEntriesAnswerWhereToGoOn) {
    reset();
    cpu::dispatch.table = table;
    std::fill(table.begin(), table.end(), nullptr);
    table[cpu::table_index(NATIVE)] = native_fn;
    cpu::frame_ret = 0x1040;
    cpu::state.r[RA] = 0x1040;
    // The two arguments bound the current function. The answer 1 means return to the caller; any
    // other value is the address to go on at.
    EXPECT_EQ(cpu::return_link(0x1000, 0x1100), 1u) << "ra is the return of the current function";
    cpu::state.r[RA] = 0x1044;
    EXPECT_EQ(cpu::return_link(0x1000, 0x1100), 0x1044u);
    // With the bound at 0x1044 the same ra counts as outside: the end is exclusive.
    EXPECT_EQ(cpu::return_link(0x1000, 0x1044), 1u);

    // The native callee leaves ra: tail_call goes on at ra inside the function.
    native_ra = 0;
    // ra still holds 0x1044, within 0x1000 to 0x1100, so the caller resumes there after the native
    // function.
    EXPECT_EQ(cpu::tail_call(NATIVE, 0x1000, 0x1100), 0x1044u);
    native_ra = 0x5000;
    EXPECT_EQ(cpu::tail_call(NATIVE, 0x1000, 0x1100), 1u) << "ra outside the function: return";

    // call_back: a callee that returned past the caller answers 1, else 0.
    cpu::state.r[RA] = 0x1044;
    // 0x1040 is frame_ret, the return address of the calling function itself, so the callee has
    // returned on its behalf.
    native_ra = 0x1040;
    EXPECT_EQ(cpu::call_back(NATIVE), 1u);
    EXPECT_EQ(cpu::past_returns, 1);
    native_ra = 0;
    EXPECT_EQ(cpu::call_back(NATIVE), 0u);

    // jump_unknown: to frame_ret is a return and runs nothing.
    const int32_t v0 = cpu::state.r[V0];
    cpu::jump_unknown(0x1000, 0x1040);
    EXPECT_EQ(cpu::state.r[V0], v0);
}

TEST(Calls, UnlabelledJumpTargetsAreInterpretedAndReportedOnce) {
    reset();
    // The process id keeps test processes that run at the same time out of each other's directory.
    const std::string dir = testing::TempDir() + "r3000_dump_" + std::to_string(getpid());
    std::filesystem::create_directories(dir);
    core::set_dump_dir(dir);
    put_words(B, {jr(RA), addiu(V0, V0, 5)});
    cpu::state.r[RA] = int32_t(HOST_RA);
    // Names the return address of the current function, so the jr $ra in B ends the interpreted
    // run.
    cpu::frame_ret = HOST_RA;
    testing::internal::CaptureStderr();
    cpu::jump_unknown(A, B);
    cpu::jump_unknown(A, B);
    const std::string log = testing::internal::GetCapturedStderr();
    core::set_dump_dir("");
    // Each run adds 5, so 10 shows that the second jump was interpreted too, although it was not
    // reported again.
    EXPECT_EQ(cpu::state.r[V0], 10);
    const std::string line = "unlabelled jump target, interpreting 0x001100 (ra 0x1ffff0) at present 0\n";
    EXPECT_NE(log.find(line), std::string::npos) << log;
    // The first and the last match are at the same place only if the line occurs once.
    EXPECT_EQ(log.find(line), log.rfind(line)) << "reported once";
    EXPECT_TRUE(std::filesystem::exists(dir + "/ram_interp_00001100.bin"));
    EXPECT_EQ(std::filesystem::file_size(dir + "/ram_interp_00001100.bin"), cpu::RAM_SIZE);
    std::filesystem::remove_all(dir);
}

TEST(CallsDeath, VectorsAndTheModEntryStop) {
    // The statement runs in a child process, so the stop ends only that child. Register 9 holds
    // the BIOS function number that vector_stop prints.
    EXPECT_EXIT(
        {
            reset();
            cpu::state.r[9] = 0x3F;
            cpu::call(0xA0);
        },
        testing::ExitedWithCode(1), "fatal: test: BIOS vector 0x3f");
    // The jalr is at 0x1008 and its delay slot at 0x100C, which gives the ra of 0x1010 in the
    // message.
    EXPECT_EXIT(
        {
            reset();
            put_words(A, {lui(T0, 0x1F3FFFF0), ori(T0, T0, 0x1F3FFFF0), r_type(9, T0, 0, RA), NOP, jr(RA), NOP});
            call(A);
        },
        testing::ExitedWithCode(1),
        "fatal: mod: a call to mod_call_original \\(1f3ffff0\\) outside a replacement \\(ra 00001010\\)");
}

}  // namespace

namespace {

// A native function on a page of its own, whose guest code is overwritten
// and then put back byte for byte.
TEST(Calls, ADemotedFunctionComesBackWhenItsCodeDoes) {
    // Demoted functions are remembered at their kernel-segment addresses.
    constexpr uint32_t F = 0x45000, PAGE = F >> 12, OTHER = 0x45010, K = 0x80000000 | F;
    reset();
    std::fill(table.begin(), table.end(), nullptr);
    table[cpu::table_index(F)] = native_fn;
    table[cpu::table_index(OTHER)] = native_fn;
    cpu::dispatch.table = table;
    // The guest code adds 1 or 2 and native_fn adds 0x10, so v0 tells whether a call was
    // interpreted or native.
    put_words(F, {jr(RA), addiu(V0, V0, 1), NOP, NOP});
    put_words(OTHER, {jr(RA), addiu(V0, V0, 2), NOP, NOP});
    cpu::has_code[PAGE] = 1;
    cpu::ram_armed[PAGE] = 1;
    EXPECT_EQ(call(K), 0x10u) << "native while its page is armed";

    // 0x45800 lies beyond the words of both functions; demotion goes by page and not by function.
    cpu::sw(F + 0x800, 5);  // a store elsewhere on the page demotes both
    EXPECT_EQ(cpu::page_gen[PAGE], 1);
    EXPECT_EQ(cpu::has_code[PAGE], 0);
    EXPECT_EQ(table[cpu::table_index(F)], nullptr);
    EXPECT_EQ(table[cpu::table_index(OTHER)], nullptr);
    // native_fn adds to v0, so it is cleared before each further call to keep the expected value
    // the same.
    cpu::state.r[V0] = 0;
    EXPECT_EQ(call(K), 0x10u) << "its words are unchanged: the call re-arms the page";
    EXPECT_EQ(cpu::ram_armed[PAGE], 1);
    EXPECT_EQ(cpu::has_code[PAGE], 1);
    EXPECT_EQ(table[cpu::table_index(OTHER)], native_fn) << "every function of the page whose words match";

    const uint32_t old = cpu::lw(F + 4);
    cpu::sw(F + 4, addiu(V0, V0, 3));  // overwritten: demoted again
    EXPECT_EQ(cpu::page_gen[PAGE], 2);
    cpu::state.r[V0] = 0;
    testing::internal::CaptureStderr();
    EXPECT_EQ(call(K), 3u) << "other code at the entry is interpreted";
    testing::internal::GetCapturedStderr();
    // The store itself brings nothing back; the next call compares the words and restores the
    // native entry.
    cpu::sw(F + 4, old);  // restored byte for byte
    cpu::state.r[V0] = 0;
    EXPECT_EQ(call(K), 0x10u);
    EXPECT_EQ(table[cpu::table_index(F)], native_fn);
    // reset does not clear has_code, so the mark is removed here.
    cpu::has_code[PAGE] = 0;
    cpu::dispatch.table = {};
}

}  // namespace

namespace {

constexpr uint32_t A0 = 4, A1 = 5;

// A native switch routine: saves the caller's sp and ra at a0, takes the
// other task's from a1 and returns with them.
__attribute__((ms_abi)) void native_switch(void*) {
    // A save area is two words, sp and then ra. Returning with another task's pair is all this
    // routine does; the core has to notice the switch from that.
    const uint32_t save = uint32_t(cpu::state.r[A0]), take = uint32_t(cpu::state.r[A1]);
    cpu::sw(save, uint32_t(cpu::state.r[SP]));
    cpu::sw(save + 4, uint32_t(cpu::state.r[RA]));
    cpu::state.r[SP] = int32_t(cpu::lw(take));
    cpu::state.r[RA] = int32_t(cpu::lw(take + 4));
}

// Two guest tasks: task A enters a new task B through the switch routine,
// B switches back, and A goes on after its call while B waits suspended.
TEST(Calls, GameTasksRunOnCoroutinesOfTheirOwn) {
    constexpr uint32_t TA = 0x46000, TB = 0x46100, SWITCH = 0x47000, SAVE_A = 0x50000, SAVE_B = 0x50010;
    reset();
    cpu::tasks_clear();
    std::fill(table.begin(), table.end(), nullptr);
    table[cpu::table_index(SWITCH)] = native_switch;
    cpu::dispatch.table = table;
    // The jal is the sixth word, so A's return point is TA + 7 * 4, the addiu of 0x100.
    put_words(TA, {move(T9, RA), lui(A0, SAVE_A), ori(A0, A0, SAVE_A), lui(A1, SAVE_B), ori(A1, A1, SAVE_B),
                   jal(SWITCH), NOP, addiu(V0, V0, 0x100), jr(T9), NOP});
    put_words(TB, {addiu(V0, V0, 0x10), lui(A0, SAVE_B), ori(A0, A0, SAVE_B), lui(A1, SAVE_A), ori(A1, A1, SAVE_A),
                   jal(SWITCH), NOP, addiu(V0, V0, 0x1000), jr(RA), NOP});
    // B has never run: its save area starts it at its entry, with a stack of its own at 0x60000.
    put_words(SAVE_B, {0x60000, TB});
    testing::internal::CaptureStderr();
    // B adds 0x10 and A then 0x100. The 0x1000 in B comes after its switch back and must not run.
    EXPECT_EQ(call(TA), 0x110u) << "B ran between A's call and its return";
    testing::internal::GetCapturedStderr();
    // One switch from A to B and one back.
    EXPECT_EQ(cpu::task_switches, 2);
    const uint32_t b_ret = TB + 7 * 4;
    EXPECT_TRUE(cpu::task_suspended(0x60000, b_ret)) << "B waits where it left";
    EXPECT_FALSE(cpu::task_suspended(STACK_TOP, TA + 7 * 4)) << "A was resumed";
    // Drops B, which is still suspended, so that no later test finds it.
    cpu::tasks_clear();
    cpu::dispatch.table = {};
}

}  // namespace

namespace {

int learned_runs[2];
// Sets v0 rather than adding to it, so the result does not depend on what an earlier call left
// there.
__attribute__((ms_abi)) void learned_one(void*) {
    learned_runs[0]++;
    cpu::state.r[V0] = 0x111;
}
__attribute__((ms_abi)) void learned_two(void*) {
    learned_runs[1]++;
    cpu::state.r[V0] = 0x222;
}

// Learned functions run while RAM holds their words: compared once, again
// after a store into one of their pages, and of two overlays at one entry
// the one whose words are in RAM.
TEST(Calls, LearnedFunctionsRunWhileTheirWordsAreInRam) {
    // Two words lie at 0x48FF8 and two at 0x49000, so both pages have to be armed.
    constexpr uint32_t F = 0x48FF8;  // its words cross into the next page
    const std::vector<uint32_t> one = {jr(RA), addiu(V0, V0, 1), NOP, NOP};
    const std::vector<uint32_t> two = {jr(RA), addiu(V0, V0, 2), NOP, NOP};
    reset();
    cpu::learned_clear();
    learned_runs[0] = learned_runs[1] = 0;
    cpu::register_learned(F, F, one, learned_one);
    // The same record again: it must be kept once. The next one has the same entry but other
    // words.
    cpu::register_learned(F, F, one, learned_one);
    cpu::register_learned(F, F, two, learned_two);
    put_words(F, {one[0], one[1], one[2], one[3]});
    EXPECT_EQ(call(F), 0x111u);
    EXPECT_EQ(cpu::ram_armed[F >> 12], 1);
    EXPECT_EQ(cpu::ram_armed[(F >> 12) + 1], 1) << "every page of its words is armed";
    // Written through cpu::sw so that the armed pages notice; put_words would bypass them.
    for (uint32_t i = 0; i < 4; ++i) cpu::sw(F + 4 * i, two[i]);  // guest stores: compared again
    EXPECT_EQ(call(F), 0x222u) << "the other overlay's words are in RAM";
    EXPECT_EQ(learned_runs[0], 1);
    // The second word now adds 5, which fits neither record, so the guest code itself runs on a
    // cleared v0.
    cpu::sw(F + 4, addiu(V0, V0, 5));
    cpu::state.r[V0] = 0;
    testing::internal::CaptureStderr();
    EXPECT_EQ(call(F), 5u) << "no record matches: interpreted";
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(learned_runs[1], 1);
    // The records stay registered while their words are away, so putting the first overlay back is
    // enough to find it again.
    for (uint32_t i = 0; i < 4; ++i) cpu::sw(F + 4 * i, one[i]);
    EXPECT_EQ(call(F), 0x111u);
    EXPECT_EQ(learned_runs[0], 2) << "registered twice, kept once, found again";
    // Four words from 0x1FFFF8 would end at 0x200008, past the end of RAM. The failure happens in
    // a child process.
    EXPECT_DEATH(cpu::register_learned(0x1FFFF8, 0x1FFFF8, one, learned_one), "learned_span_ok");
    cpu::learned_clear();
}

}  // namespace
