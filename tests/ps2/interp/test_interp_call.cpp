// The interpreted call loop: the decoded-instruction cache, branch and jump
// forms with their delay slots, nested calls and the unwind rules.
#include <string>

#include "ps2/mem/mem_hw.h"
#include "tests/ps2/interp_fixture.h"
#include "tests/ps2/learned_blob.h"

namespace {

using namespace interp_test;
namespace r5900 = ps2::r5900;

constexpr uint32_t HOST_RA = 0x000DEAD0;  // no guest code lives there

// The end of a function that kept its ra in s1: t0 gets the ra it has now,
// then it returns.
#define RETURN_VIA_S1 addu(T0, RA, ZERO), addu(RA, S1, ZERO), jr(RA), NOP

// Runs the guest function at f as the host's callee.
void call_guest(uint32_t f) {
    set_reg(RA, HOST_RA);
    cpu::call(f);
}

using Loop = Interp;

TEST_F(Loop, RewrittenWordIsDecodedAgain) {
    put(0x1000, {addiu(V0, V0, 1), jr(RA), NOP});
    put(0x5000, {addiu(V0, V0, 100), jr(RA), NOP});  // 16 KiB on: the same cache entry
    EXPECT_EQ(ps2::interp::decode_cache[0x1000 >> 2].pc, 1u);
    call_guest(0x1000);
    EXPECT_EQ(reg(V0), 1u);
    put(0x1000, {addiu(V0, V0, 5)});
    call_guest(0x1000);
    EXPECT_EQ(reg(V0), 6u);
    call_guest(0x5000);
    EXPECT_EQ(ps2::interp::decode_cache[0x1000 >> 2].pc, 0x5000u);
    call_guest(0x1000);
    EXPECT_EQ(reg(V0), 111u);
}

TEST_F(Loop, LinkingBranchesTestTheOldRa) {
    // bltzal ra, sub with ra negative: taken, and ra becomes the return.
    put(0x1000, {regimm(0x1000, 16, RA, 0x1100), addiu(V1, V1, 1), addu(T0, RA, ZERO), addu(RA, S1, ZERO), jr(RA),
                 NOP});
    put(0x1100, {addiu(V0, V0, 7), jr(RA), NOP});
    set_reg(S1, 0xFFFFFFFF80000000ull);
    set_reg(RA, 0xFFFFFFFF80000000ull);
    // Entered through the loop directly so that the negative ra is the run's.
    cpu::Interp_Run run{0x80000000u, uint32_t(reg(SP)), 0, true, false};
    ps2::interp::interp_loop(0x1000, nullptr, &run, 0x1000);
    EXPECT_EQ(reg(V0), 7u);
    EXPECT_EQ(reg(V1), 1u);
    EXPECT_EQ(reg(T0), 0x1008u);
}

TEST_F(Loop, UntakenLikelyBranchSkipsItsSlotButLinks) {
    // bltzall zero (never taken) still writes ra and skips the slot.
    put(0x1000, {move_ra_to_s1(), regimm(0x1004, 18, ZERO, 0x1100), addiu(V0, V0, 1), addiu(V1, V1, 2),
                 RETURN_VIA_S1});
    call_guest(0x1000);
    EXPECT_EQ(reg(V0), 0u);
    EXPECT_EQ(reg(V1), 2u);
    EXPECT_EQ(reg(T0), 0x100Cu);
}

TEST_F(Loop, CallToTheNextWordCallsNothing) {
    put(0x1000, {move_ra_to_s1(), jal(0x100C), addiu(V0, V0, 1), addiu(V0, V0, 10), RETURN_VIA_S1});
    call_guest(0x1000);
    EXPECT_EQ(reg(V0), 11u);
    EXPECT_EQ(cpu::interp_counts.depth_max, 0u);
}

TEST_F(Loop, CoprocessorBranchConditionsAreFixed) {
    // Each branch adds 1 when taken (skipping the add of 16 after it).
    const uint32_t base = 0x1000;
    auto bc = [](uint32_t pc, uint32_t cop, uint32_t tf) {
        return (0x10 + cop) << 26 | 8 << 21 | tf << 16 | br(pc, pc + 12);
    };
    put(base, {bc(base, 0, 0), NOP, addiu(V0, V0, 16),          // bc0f: never
               bc(base + 12, 0, 1), NOP, addiu(V0, V0, 16),     // bc0t: always
               bc(base + 24, 2, 0), NOP, addiu(V1, V1, 16),     // bc2f: always
               bc(base + 36, 2, 1), NOP, addiu(V1, V1, 16),     // bc2t: never
               jr(RA), NOP});
    call_guest(base);
    EXPECT_EQ(reg(V0), 16u);
    EXPECT_EQ(reg(V1), 16u);
}

TEST_F(Loop, TransferInADelaySlotStopsTheRun) {
    put(0x1000, {jr(RA), jr(RA)});
    EXPECT_EXIT(call_guest(0x1000), ::testing::ExitedWithCode(1),
                "exec: JR at 00001004 is handled by the recompiler");
}

// Each word of a long run of transfers sits in the delay slot of the one
// before it: the run stops at the first slot, whatever the kind, and never
// nests a host frame per word.
TEST_F(Loop, ALongRunOfTransfersEachInTheLastOnesSlotStopsAtTheFirst) {
    constexpr uint32_t AT_ = 0x10000, RUN = 200000;
    const struct {
        uint32_t word;
        const char* name;
    } kinds[] = {
        {beq(AT_, ZERO, ZERO, AT_ + 4), "BEQ"}, {i_op(5, ZERO, ZERO, 0), "BNE"},
        {regimm(AT_, 17, ZERO, AT_ + 4), "BGEZAL"}, {i_op(20, ZERO, ZERO, 0), "BEQL"},
        {0x41010000, "BC0T"}, {j(AT_ + 8), "J"}, {jal(AT_ + 8), "JAL"}, {jr(T0), "JR"}, {jalr(RA, T0), "JALR"},
    };
    for (const auto& k : kinds) {
        for (uint32_t n = 0; n < RUN; n++) std::memcpy(mem::ram_base + AT_ + 4 * n, &k.word, 4);
        set_reg(T0, AT_ + 8);
        EXPECT_EXIT(call_guest(AT_), ::testing::ExitedWithCode(1),
                    std::string("exec: ") + k.name + " at 00010004 is handled by the recompiler");
    }
}

TEST_F(Loop, InvalidWordStopsTheRun) {
    put(0x1000, {0x4C000000});  // primary opcode 19
    EXPECT_EXIT(call_guest(0x1000), ::testing::ExitedWithCode(1), "invalid instruction 4c000000 at 00001000");
}

// The call nesting of a recursion of a0 levels: each level but the first is
// an interpreted call that pushes one record.
void put_recursion() {
    put(0x2000, {addiu(A0, A0, -1), beq(0x2004, A0, ZERO, 0x2024), NOP, addiu(SP, SP, -16), sw(RA, 0, SP),
                 jal(0x2000), NOP, lw(RA, 0, SP), addiu(SP, SP, 16), jr(RA), NOP});
}

TEST_F(Loop, DepthLimitAllowsExactly1792OpenCalls) {
    put_recursion();
    set_reg(A0, ps2::interp::INTERP_DEPTH_MAX + 1);
    call_guest(0x2000);
    EXPECT_EQ(cpu::interp_counts.depth_max, ps2::interp::INTERP_DEPTH_MAX);
    EXPECT_EQ(reg(SP), 0x80000u);
    set_reg(A0, ps2::interp::INTERP_DEPTH_MAX + 2);
    EXPECT_EXIT(call_guest(0x2000), ::testing::ExitedWithCode(1),
                "the call of 00002000 from 00002014 is past the limit of 1792 interpreted calls");
}

TEST_F(Loop, ReturnToTheCallersCallerUnwindsOneRecord) {
    // main (0x1000) calls a (0x1100), which calls b (0x1200); b restores a's
    // ra and sp and returns straight to main, past a.
    put(0x1000, {move_ra_to_s1(), jal(0x1100), NOP, addiu(V0, V0, 1), RETURN_VIA_S1});
    put(0x1100, {addiu(SP, SP, -16), sw(RA, 0, SP), jal(0x1200), NOP, addiu(V1, V1, 99), lw(RA, 0, SP),
                 addiu(SP, SP, 16), jr(RA), NOP});
    put(0x1200, {lw(RA, 0, SP), addiu(SP, SP, 16), jr(RA), NOP});
    cpu::debug_level = 1;
    ::testing::internal::CaptureStderr();
    call_guest(0x1000);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(reg(V0), 1u);
    EXPECT_EQ(reg(V1), 0u);  // the rest of a never ran
    EXPECT_EQ(reg(SP), 0x80000u);
    EXPECT_FALSE(cpu::state.unwinding);
    EXPECT_EQ(cpu::interp_counts.unwinds, 1u);
    EXPECT_NE(err.find("ee: jr $ra to 0000100c: unwound to the call 2 out"), std::string::npos) << err;
}

TEST_F(Loop, ReturnToNoCallBecomesAJump) {
    // f sets ra to a label of its own and returns there; the label puts the
    // real return address back.
    put(0x1000, {move_ra_to_s1(), lui(RA, 0), ori(RA, RA, 0x1020), jr(RA), NOP, NOP, NOP, NOP,
                 addiu(V0, V0, 5), RETURN_VIA_S1});
    call_guest(0x1000);
    EXPECT_EQ(reg(V0), 5u);
    EXPECT_EQ(cpu::interp_counts.jumps, 1u);
}

TEST_F(Loop, SameRaWithAnotherSpIsNoReturn) {
    // ra is the run's own but sp moved, so this is no return of the run: the
    // unwind rules decide, and for a run entered by a jump that matches no
    // call they return as before.
    put(0x1000, {addiu(SP, SP, -16), jr(RA), NOP});
    cpu::Interp_Run run{HOST_RA, 0x80000, 0, true, true};
    set_reg(RA, HOST_RA);
    ps2::interp::interp_loop(0x1000, nullptr, &run, 0x1000);
    EXPECT_EQ(cpu::interp_counts.jumps, 0u);
    EXPECT_EQ(reg(SP), 0x80000u - 16);
}

TEST_F(Loop, StaleNativeGapsRefuseTheJump) {
    // jr ra to a label that no call returns to: with 32 gaps of native code
    // under the run it becomes a jump, with 33 it returns as before.
    put(0x1000, {lui(RA, 0), ori(RA, RA, 0x1100), jr(RA), NOP});
    put(0x1100, {addiu(V0, V0, 1), lui(RA, HOST_RA >> 16), ori(RA, RA, HOST_RA & 0xFFFF), jr(RA), NOP});
    for (uint32_t gaps : {32u, 33u}) {
        set_reg(V0, 0);
        cpu::interp_counts = {};
        cpu::Interp_Run run{HOST_RA, 0x80000, gaps, true, false};
        ::testing::internal::CaptureStderr();
        ps2::interp::interp_loop(0x1000, nullptr, &run, 0x1000);
        const std::string err = ::testing::internal::GetCapturedStderr();
        if (gaps == 32) {
            EXPECT_EQ(reg(V0), 1u);
            EXPECT_EQ(cpu::interp_counts.jumps, 1u);
            EXPECT_EQ(cpu::interp_counts.jumps_native, 1u);
        } else {
            EXPECT_EQ(reg(V0), 0u);
            EXPECT_EQ(cpu::interp_counts.jumps_refused, 1u);
            EXPECT_NE(err.find("a jump would leave 33 gaps of native code open under the run, past 32 "
                               "(NATIVE_STALE_MAX); returning as before"),
                      std::string::npos)
                << err;
        }
    }
}

TEST_F(Loop, BarrierUnderTheRunKeepsTheReturn) {
    // Host code called the guest through a barrier: a return that matches no
    // call returns as before rather than jumping.
    put(0x1000, {lui(RA, 0), ori(RA, RA, 0x1100), jr(RA), NOP});
    put(0x1100, {addiu(V0, V0, 1), jr(RA), NOP});
    set_reg(RA, HOST_RA);
    cpu::call_barrier(0x1000);
    EXPECT_EQ(reg(V0), 0u);
    EXPECT_EQ(cpu::interp_counts.jumps, 0u);
    EXPECT_EQ(cpu::interp_top, nullptr);
}

TEST_F(Loop, EretEndsTheHandlersCall) {
    put(0x1000, {addiu(V0, V0, 3), 0x42000018, addiu(V0, V0, 100)});
    cpu::state.cop0[cpu::COP0_STATUS] = 0x2;
    call_guest(0x1000);
    EXPECT_EQ(reg(V0), 3u);
    EXPECT_EQ(cpu::state.cop0[cpu::COP0_STATUS], 0u);
}

}  // namespace

namespace {

TEST_F(Loop, BreakStopsTheRun) {
    put(0x1000, {NOP, BREAK_END});
    EXPECT_EXIT(call_guest(0x1000), ::testing::ExitedWithCode(1), "break 1047552 at 00001004");
}

}  // namespace

namespace {

TEST(Hooks, RegisteredFunctionsMustFitTheMods) {
    cpu::text_range(0, 0);
    EXPECT_EQ(ps2::interp::mod_hooks_check(0x1234), "");  // no native function table
    cpu::text_range(0x00100000, 0x00100010);
    EXPECT_EQ(ps2::interp::mod_hooks_check(0), "");
    EXPECT_EQ(ps2::interp::mod_hooks_check(0x1234),
              "mod: the recompiled functions were built for hooked set 0000000000000000, the mods hook "
              "0000000000001234: build them again with the recomp option mod_hooks set to the mods' hooked addresses");
    cpu::text_range(0, 0);
}

}  // namespace

namespace {

TEST_F(Loop, TailJumpOutOfTheFunctionReturnsFromTheTarget) {
    // f jumps to g with its own ra and sp; g's return ends f's run.
    put(0x1000, {addiu(V0, V0, 1), j(0x1200), NOP});
    put(0x1200, {addiu(V0, V0, 10), jr(RA), NOP});
    call_guest(0x1000);
    EXPECT_EQ(reg(V0), 11u);
    EXPECT_EQ(cpu::interp_counts.jumps, 0u);
    EXPECT_EQ(cpu::interp_counts.depth_max, 0u);
}

TEST_F(Loop, JumpToNativeCodeLeavesTheInterpreter) {
    // A transfer to a registered native function runs the rest natively.
    static int native_runs;
    native_runs = 0;
    cpu::text_range(0x00001000, 0x00002000);
    cpu::fn_set(0x1800, []() __attribute__((ms_abi)) { native_runs++; });
    put(0x1000, {addiu(V0, V0, 1), j(0x1800), NOP, addiu(V0, V0, 100)});
    call_guest(0x1000);
    EXPECT_EQ(native_runs, 1);
    EXPECT_EQ(reg(V0), 1u);
    cpu::text_range(0, 0);
}

}  // namespace

namespace {

TEST_F(Loop, UnwindAcrossNativeCode) {
    // main calls the native n, which calls the interpreted b; b returns
    // straight to main's call of n. n sees the unwind and returns at once.
    static int after_call;
    after_call = 0;
    cpu::text_range(0x00001000, 0x00002000);
    cpu::fn_set(0x1800, []() __attribute__((ms_abi)) {
        set_reg(RA, 0x1810);  // as the native form of its jal would
        cpu::call(0x1400);
        if (cpu::state.unwinding) return;
        after_call++;
    });
    put(0x1000, {move_ra_to_s1(), jal(0x1800), NOP, addiu(V0, V0, 1), RETURN_VIA_S1});
    put(0x1400, {lui(RA, 0), ori(RA, RA, 0x100C), jr(RA), NOP});
    call_guest(0x1000);
    EXPECT_EQ(after_call, 0);
    EXPECT_EQ(reg(V0), 1u);
    EXPECT_FALSE(cpu::state.unwinding);
    EXPECT_EQ(cpu::interp_counts.unwinds, 1u);
    EXPECT_EQ(cpu::interp_counts.unwinds_native, 1u);
    cpu::text_range(0, 0);
}

}  // namespace

namespace {

TEST_F(Loop, ResumeRebuildsTheOpenCalls) {
    // A thread stopped at 0x3000 two calls deep: it finishes there, then
    // each caller continues after its call, outermost last.
    const uint32_t s = 0x80000;
    put(0x3000, {addiu(V0, V0, 1), jr(RA), NOP});
    put(0x2008, {addiu(V0, V0, 10), lui(RA, 0), ori(RA, RA, 0x1008), jr(RA), NOP});
    put(0x1008, {addiu(V0, V0, 100), lui(RA, HOST_RA >> 16), ori(RA, RA, HOST_RA & 0xFFFF), jr(RA), NOP});
    const int32_t ret[] = {0x1008, 0x2008}, sp[] = {int32_t(s), int32_t(s)};
    set_reg(RA, 0x2008);
    ps2::interp::interp_resume(0x3000, 2, false, false, HOST_RA, s, ret, sp);
    EXPECT_EQ(reg(V0), 111u);
    EXPECT_EQ(cpu::interp_top, nullptr);
    EXPECT_FALSE(cpu::state.unwinding);
}

}  // namespace

namespace {

TEST_F(Loop, OwnRaWithAnotherSpIsNoReturnOfACalledRun) {
    // A run entered by a call (not a jump) whose jr ra goes to its own ra
    // with sp moved: no return of the run and no call's, so a jump there;
    // the code there puts sp back and returns.
    put(0x1000, {addiu(SP, SP, -16), jr(RA), NOP});
    put(0x1100, {addiu(V0, V0, 1), addiu(SP, SP, 16), jr(RA), NOP});
    set_reg(RA, 0x1100);
    cpu::Interp_Run run{0x1100, 0x80000, 0, true, false};
    ps2::interp::interp_loop(0x1000, nullptr, &run, 0x1000);
    EXPECT_EQ(reg(V0), 1u);
    EXPECT_EQ(cpu::interp_counts.jumps, 1u);
    EXPECT_EQ(reg(SP), 0x80000u);
}

TEST_F(Loop, UnwindStopsShortOfACallMadeBeforeHostCode) {
    // main calls a, a calls the native n, n calls b through a barrier, b
    // calls c; c returns straight to main's call of a. That call lies past
    // host code (the call of c was made by a run under the barrier), so c
    // returns as before: b, n and a each go on after their calls.
    cpu::text_range(0x00001000, 0x00002000);
    cpu::fn_set(0x1800, []() __attribute__((ms_abi)) {
        set_reg(RA, 0x1810);
        cpu::call_barrier(0x1400);
    });
    put(0x1000, {move_ra_to_s1(), jal(0x1100), NOP, addiu(V0, V0, 1), RETURN_VIA_S1});
    put(0x1100, {jal(0x1800), NOP, addiu(V1, V1, 1), lui(RA, 0), ori(RA, RA, 0x100C), jr(RA), NOP});
    put(0x1400, {jal(0x1500), NOP, addiu(A1, A1, 1), lui(RA, 0), ori(RA, RA, 0x1810), jr(RA), NOP});
    put(0x1500, {lui(RA, 0), ori(RA, RA, 0x100C), jr(RA), NOP});
    call_guest(0x1000);
    EXPECT_EQ(reg(A1), 1u);
    EXPECT_EQ(reg(V1), 1u);
    EXPECT_EQ(reg(V0), 1u);
    EXPECT_EQ(cpu::interp_counts.unwinds, 0u);
    EXPECT_FALSE(cpu::state.unwinding);
    cpu::text_range(0, 0);
}

TEST_F(Loop, UnwindFindsTheCallWithTheSameSp) {
    // Three levels of a recursion open, each call from the same place; the
    // innermost pops one frame and returns to that place: the call whose
    // sp matches is the outer one (the first level's), not the innermost
    // record with the same return address.
    put(0x2000, {addiu(A0, A0, -1), beq(0x2004, A0, ZERO, 0x2030), NOP, addiu(SP, SP, -16), sw(RA, 0, SP),
                 jal(0x2000), NOP, addiu(V1, V1, 1), lw(RA, 0, SP), addiu(SP, SP, 16), jr(RA), NOP,
                 addiu(SP, SP, 16), lui(RA, 0), ori(RA, RA, 0x201C), jr(RA), NOP});
    // Where the wrong record's level would return to: marks the mistake and
    // goes back the way it came.
    put(HOST_RA, {addiu(V1, V1, 100), lui(RA, 0), ori(RA, RA, 0x201C), addiu(SP, SP, -16), jr(RA), NOP});
    set_reg(A0, 3);
    call_guest(0x2000);
    EXPECT_EQ(reg(V1), 1u);
    EXPECT_EQ(reg(SP), 0x80000u);
    EXPECT_EQ(cpu::interp_counts.unwinds, 1u);
}

TEST_F(Loop, ReturnToALearnedRunPastHostCodeReturnsAsBefore) {
    // A learned function's run is open; host code then called the guest
    // through a barrier, and that code returns to the learned function's
    // caller. The unwind would cross the host's call: it returns as before.
    put(0x2000, {lui(RA, 0), ori(RA, RA, 0x1100), jr(RA), NOP, addiu(V1, V1, 1)});
    cpu::Learned_Run l{{0x1100, 0x80000, 0, true, false}, 0x3000, nullptr};
    cpu::learned_top = &l;
    set_reg(RA, 0x3040);
    cpu::call_barrier(0x2000);
    EXPECT_FALSE(cpu::state.unwinding);
    EXPECT_EQ(ps2::interp::unwind_learned, nullptr);
    EXPECT_EQ(cpu::interp_counts.unwinds, 0u);
    EXPECT_EQ(reg(V1), 0u);
    cpu::learned_top = nullptr;
    cpu::state.unwinding = false;
    ps2::interp::unwind_learned = nullptr;
}

TEST_F(Loop, ComputedJumpRunsDueEvents) {
    // A forward jr through t0 with an event due: the events run there (the
    // vertical blank is raised); no other transfer of the run is a place
    // that runs them.
    put(0x1000, {lui(T0, 0), ori(T0, T0, 0x1100), jr(T0), NOP});
    put(0x1100, {addiu(V0, V0, 1), jr(RA), NOP});
    set_reg(RA, HOST_RA);
    cpu::Interp_Run run{HOST_RA, 0x80000, 0, true, false};
    mem::intc_stat = 0;
    cpu::state.next_event = 0;
    ps2::interp::interp_loop(0x1000, nullptr, &run, 0x1000);
    EXPECT_EQ(reg(V0), 1u);
    EXPECT_NE(cpu::state.next_event, 0u);
    EXPECT_TRUE(mem::intc_stat & (1u << mem::INTC_VBLANK_START));
}

TEST_F(Loop, ResumedBarrierIsNoOpenCall) {
    // A thread resumed two records deep, the inner one host code's barrier:
    // the resumed code's own call is the second interpreted call open.
    const uint32_t s = 0x80000;
    put(0x3000, {jal(0x3100), NOP, addiu(V0, V0, 1), lui(RA, 0), ori(RA, RA, 0x2008), jr(RA), NOP});
    put(0x3100, {jr(RA), NOP});
    put(0x2008, {addiu(V0, V0, 10), lui(RA, 0), ori(RA, RA, 0x1008), jr(RA), NOP});
    put(0x1008, {addiu(V0, V0, 100), lui(RA, HOST_RA >> 16), ori(RA, RA, HOST_RA & 0xFFFF), jr(RA), NOP});
    const int32_t ret[] = {0x1008, 0x2008 | 1}, sp[] = {int32_t(s), int32_t(s)};
    set_reg(RA, 0x2008);
    ps2::interp::interp_resume(0x3000, 2, false, false, HOST_RA, s, ret, sp);
    EXPECT_EQ(reg(V0), 111u);
    EXPECT_EQ(cpu::interp_counts.depth_max, 2u);
    EXPECT_EQ(cpu::interp_top, nullptr);
}

TEST_F(Loop, TailJumpsLeaveTheFunctionOnlyPastItsEnds) {
    // Learned code at 0xA100 and at 0x9004 (each sets v0 to 100 + its
    // index). A jump with the run's own ra and sp that lands before the
    // function's start or after the jump is a tail jump and enters the
    // learned code; a jump back into the function (a loop) is not.
    const std::vector<uint32_t> tail = {addiu(V0, ZERO, 7), jr(RA), NOP};
    const std::vector<uint32_t> loop = {addiu(A1, A1, 1), beq(0x9008, A1, T1, 0x9018), NOP, j(0x9004), NOP,
                                        jr(RA), NOP};
    put(0xA100, {tail[0], tail[1], tail[2]});
    put(0x9000, {addiu(V1, V1, 1)});
    for (size_t k = 0; k < loop.size(); k++) put(0x9004 + 4 * uint32_t(k), {loop[k]});
    put(0xA000, {addiu(V1, V1, 1), j(0xA100), NOP});  // forward, past the jump
    put(0xA200, {addiu(V1, V1, 1), j(0xA100), NOP});  // back, before the start
    static bool loaded = false;
    if (!loaded) {
        ASSERT_TRUE(learned_blob::load(learned_blob::make_blob({{4, 0xA100, {{0xA100, tail}}},
                                                                 {4, 0x9004, {{0x9004, loop}}}})));
        loaded = true;
    }
    struct Case {
        uint32_t f;
        uint64_t v0, a1;
    };
    const Case cases[] = {{0xA000, 100, 0}, {0xA200, 100, 0}, {0x9000, 0, 3}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.f);
        set_reg(V0, 0);
        set_reg(A1, 0);
        set_reg(T1, 3);
        call_guest(c.f);
        EXPECT_EQ(reg(V0), c.v0);
        EXPECT_EQ(reg(A1), c.a1);
        EXPECT_EQ(cpu::learned_top, nullptr);
    }
}

}  // namespace
