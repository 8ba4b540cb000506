// Single instructions through the interpreter: the console's departures from
// the published instruction set and the edges of the semantics.
#include <bit>

#include "core/core.h"
#include "ps2/vu/vu.h"
#include "tests/ps2/interp_fixture.h"

namespace core {
extern int64_t interp_insns;
}

namespace {

using namespace interp_test;
namespace r5900 = ps2::r5900;

void run(uint32_t word, uint32_t pc = 0x1000) { ps2::interp::exec_step(r5900::decode(pc, word)); }

using Exec = Interp;

TEST_F(Exec, IntegerOverflowWrapsWithoutException) {
    set_reg(A0, 0x7FFFFFFF);
    set_reg(A1, 1);
    run(r_op(A0, A1, V0, 0, 32));  // add
    EXPECT_EQ(reg(V0), 0xFFFFFFFF80000000ull);
    set_reg(A0, 0x7FFFFFFFFFFFFFFFull);
    run(i_op(24, A0, V1, 1));  // daddi
    EXPECT_EQ(reg(V1), 0x8000000000000000ull);
}

TEST_F(Exec, CountsEveryInstructionOnce) {
    const int64_t before = core::interp_insns;
    run(NOP);  // sll zero, zero, 0 writes nothing
    EXPECT_EQ(reg(ZERO), 0u);
    run(r_op(A0, A1, V0, 0, 34));  // sub, through the full executor
    run(i_op(28, A0, A1, (2 << 11) | 0x08 | (1 << 6)));  // psubw, MMI
    EXPECT_EQ(core::interp_insns - before, 3);
}

TEST_F(Exec, LoadIntoZeroNeverReachesTheBus) {
    static int reads;
    reads = 0;
    auto saved = mem::io_read;
    mem::io_read = [](uint32_t, uint32_t) -> uint64_t { return ++reads; };
    set_reg(A0, 0x10003000);
    run(lw(ZERO, 0, A0));
    EXPECT_EQ(reads, 0);
    run(lw(V0, 0, A0));
    EXPECT_EQ(reads, 1);
    mem::io_read = saved;
}

TEST_F(Exec, ImmediateCompareAndTraps) {
    set_reg(A0, 5);
    run(i_op(11, A0, V0, 0xFFFF));  // sltiu against all ones
    EXPECT_EQ(reg(V0), 1u);
    set_reg(A0, ~0ull);
    run(i_op(11, A0, V0, 0xFFFF));
    EXPECT_EQ(reg(V0), 0u);
}

// Each trap with operands that meet its condition stops the run; with
// operands that miss it the run goes on. REGIMM rt 13 is no trap at all:
// it goes on with operands that meet any trap's condition.
TEST_F(Exec, TrapsStopExactlyWhenTheirConditionHolds) {
    struct Case {
        const char* what;
        uint32_t word;
        uint64_t a0, a1;
        bool traps;
    } cases[] = {
        {"tge", r_op(A0, A1, 0, 0, 48), ~0ull, 0, false},  {"tge", r_op(A0, A1, 0, 0, 48), 0, ~0ull, true},
        {"tgeu", r_op(A0, A1, 0, 0, 49), 0, ~0ull, false}, {"tgeu", r_op(A0, A1, 0, 0, 49), ~0ull, 0, true},
        {"tlt", r_op(A0, A1, 0, 0, 50), 0, ~0ull, false},  {"tlt", r_op(A0, A1, 0, 0, 50), ~0ull, 0, true},
        {"tltu", r_op(A0, A1, 0, 0, 51), ~0ull, 0, false}, {"tltu", r_op(A0, A1, 0, 0, 51), 0, ~0ull, true},
        {"teq", r_op(A0, A1, 0, 0, 52), 5, 3, false},      {"teq", r_op(A0, A1, 0, 0, 52), 3, 3, true},
        {"tne", r_op(A0, A1, 0, 0, 54), 3, 3, false},      {"tne", r_op(A0, A1, 0, 0, 54), 5, 3, true},
        {"tgei -1", i_op(1, A0, 8, 0xFFFF), ~1ull, 0, false}, {"tgei -1", i_op(1, A0, 8, 0xFFFF), 0, 0, true},
        {"tltiu -1", i_op(1, A0, 11, 0xFFFF), ~0ull, 0, false}, {"tltiu -1", i_op(1, A0, 11, 0xFFFF), 5, 0, true},
        {"teqi -1", i_op(1, A0, 12, 0xFFFF), 5, 0, false}, {"teqi -1", i_op(1, A0, 12, 0xFFFF), ~0ull, 0, true},
        {"tnei -1", i_op(1, A0, 14, 0xFFFF), ~0ull, 0, false}, {"tnei -1", i_op(1, A0, 14, 0xFFFF), 5, 0, true},
        {"regimm rt 13", i_op(1, A0, 13, 0xFFFF), ~0ull, 0, false},
        {"regimm rt 13", i_op(1, A0, 13, 0xFFFF), 5, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.what) + (c.traps ? " met" : " missed"));
        set_reg(A0, c.a0);
        set_reg(A1, c.a1);
        if (c.traps) {
            EXPECT_EXIT(run(c.word, 0x2000), ::testing::ExitedWithCode(1), "trap at 00002000");
        } else {
            const int64_t before = core::interp_insns;
            run(c.word, 0x2000);
            EXPECT_EQ(core::interp_insns - before, 1);
        }
    }
}

TEST_F(Exec, TrapAndBreakStopTheRun) {
    set_reg(A0, 7);
    set_reg(A1, 7);
    EXPECT_EXIT(run(r_op(A0, A1, 0, 0, 52), 0x2000), ::testing::ExitedWithCode(1), "trap at 00002000");
    EXPECT_EXIT(run(0x0000F00D, 0x2004), ::testing::ExitedWithCode(1), "break 960 at 00002004");
}

TEST_F(Exec, ControlTransfersAreRefused) {
    EXPECT_EXIT(run(jr(RA), 0x3000), ::testing::ExitedWithCode(1), "exec: JR at 00003000 is handled by the recompiler");
    EXPECT_EXIT(run(0x4C000000, 0x3004), ::testing::ExitedWithCode(1), "exec: INVALID at 00003004");
    // The base-set executor refuses the parallel kinds.
    EXPECT_EXIT(ps2::interp::exec_base(r5900::decode(0x3008, i_op(28, A0, A1, (2 << 11) | 0x08))),
                ::testing::ExitedWithCode(1), "exec: PADDW at 00003008 is not a base instruction");
    // A kind number out of range from native code is no instruction.
    EXPECT_EXIT(ps2::interp::exec_op(0x300C, 0, 999), ::testing::ExitedWithCode(1), "exec: INVALID at 0000300c");
}

TEST_F(Exec, Cop2MovesReachVu0) {
    // Words from the cross assembler: qmtc2 a0,$vf5; qmfc2 a2,$vf5;
    // ctc2 a0,$vi3; cfc2 a3,$vi3; ctc2 a0,$vi20 (R); cfc2 t0,$vi20.
    cpu::gpr(A0)->d[0] = 0xFFFFFFFF87654321ull;
    cpu::gpr(A0)->d[1] = 0x0123456789ABCDEFull;
    run(0x48A42800);
    EXPECT_EQ(ps2::vu::vu0.vf[5].u[0], 0x87654321u);
    EXPECT_EQ(ps2::vu::vu0.vf[5].u[3], 0x01234567u);
    run(0x48262800);
    EXPECT_EQ(cpu::gpr(A2)->d[1], 0x0123456789ABCDEFull);
    run(0x48C41800);
    EXPECT_EQ(ps2::vu::vu0.vi[3], 0x4321);
    run(0x48471800);
    EXPECT_EQ(reg(A3), 0x4321u);
    run(0x48C4A000);
    EXPECT_EQ(ps2::vu::vu0.r, 0x654321u);
    ps2::vu::vu0.status = 0x80000001;
    run(0x4848A000);
    EXPECT_EQ(reg(T0), 0x654321u);
    run(0x48488000);  // cfc2 t0,$vi16: STATUS, sign-extended
    EXPECT_EQ(reg(T0), 0xFFFFFFFF80000001ull);
}

TEST_F(Exec, Cop0AndCop1Constants) {
    run(0x40027800);  // mfc0 v0, PRId
    EXPECT_EQ(reg(V0), 0x2E20u);
    cpu::state.fcr31 = 0x00800001;
    run(0x44420000);  // cfc1 v0, $0
    EXPECT_EQ(reg(V0), 0x2E30u);
    run(0x44420800);  // cfc1 v0, $1
    EXPECT_EQ(reg(V0), 0x00800001u);
    set_reg(A0, 0x1234);
    run(0x44C40000);  // ctc1 a0, $0 changes nothing
    EXPECT_EQ(cpu::state.fcr31, 0x00800001u);
    run(0x44C4F800);  // ctc1 a0, $31
    EXPECT_EQ(cpu::state.fcr31, 0x1234u);
}

TEST_F(Exec, CountRunsWithTheCycles) {
    set_reg(A0, 0);
    cpu::state.cycles = 500;
    cpu::spin_dirty = 0;
    run(0x40844800);  // mtc0 a0, Count
    EXPECT_EQ(cpu::spin_dirty & 1, 1u);
    cpu::state.cycles += 1000;
    run(0x40024800);  // mfc0 v0, Count
    EXPECT_EQ(reg(V0), 1000u);
}

TEST_F(Exec, EretClearsStatusBits) {
    struct Case {
        uint32_t before, after;
    };
    for (Case c : {Case{0x6, 0x2}, Case{0x2, 0x0}, Case{0x10007, 0x10003}}) {
        cpu::state.cop0[cpu::COP0_STATUS] = c.before;
        run(0x42000018);
        EXPECT_EQ(cpu::state.cop0[cpu::COP0_STATUS], c.after) << c.before;
    }
}

TEST_F(Exec, FloatMinMaxUseTheConsoleKey) {
    auto& f = cpu::state.f;
    // min.s f3, f1, f2: fs = 1, ft = 2, fd = 3
    const uint32_t min_s = 0x46000000 | 2 << 16 | 1 << 11 | 3 << 6 | 41;
    const uint32_t max_s = 0x46000000 | 2 << 16 | 1 << 11 | 3 << 6 | 40;
    f[1].u = 0x00000000;  // +0
    f[2].u = 0x80000001;  // a negative denormal: the same key
    run(min_s);
    EXPECT_EQ(f[3].u, 0x00000000u);
    f[1].u = 0x7F800000;  // an infinity pattern is an ordinary large number
    f[2].u = 0x3F800000;
    run(max_s);
    EXPECT_EQ(f[3].u, 0x7F800000u);
    // c.lt.s of a denormal against zero is false; c.le.s is true.
    f[1].u = 0x00000001;
    f[2].u = 0x00000000;
    run(0x46000000 | 2 << 16 | 1 << 11 | 52);
    EXPECT_EQ(cpu::state.fcr31 & cpu::FCR31_C, 0u);
    run(0x46000000 | 2 << 16 | 1 << 11 | 54);
    EXPECT_EQ(cpu::state.fcr31 & cpu::FCR31_C, cpu::FCR31_C);
    // cvt.s.w rounds to nearest: 16777217 becomes 16777216.
    f[1].i = 16777217;
    run(0x46800000 | 1 << 11 | 3 << 6 | 32);
    EXPECT_EQ(f[3].f, 16777216.0f);
}

TEST_F(Exec, ShiftAmountRegisterAndFunnelShift) {
    cpu::gpr(A0)->d[0] = 0x0706050403020100ull;
    cpu::gpr(A0)->d[1] = 0x0F0E0D0C0B0A0908ull;
    cpu::gpr(A1)->d[0] = 0x1716151413121110ull;
    cpu::gpr(A1)->d[1] = 0x1F1E1D1C1B1A1918ull;
    const uint32_t qfsrv = 0x70000000 | A0 << 21 | A1 << 16 | V0 << 11 | 27 << 6 | 0x28;
    cpu::state.sa = 0;
    run(qfsrv);
    EXPECT_EQ(cpu::gpr(V0)->q, cpu::gpr(A1)->q);
    set_reg(T0, 1);
    run(i_op(1, T0, 24, 0));  // mtsab t0, 0: one byte
    EXPECT_EQ(cpu::state.sa, 8u);
    run(qfsrv);
    EXPECT_EQ(cpu::gpr(V0)->d[0], 0x1817161514131211ull);
    EXPECT_EQ(cpu::gpr(V0)->d[1], 0x001F1E1D1C1B1A19ull | (uint64_t(0x00) << 56));
    EXPECT_EQ(cpu::gpr(V0)->b[15], 0x00u);  // rs byte 0 shifted in
    set_reg(T0, 0x1FF);
    run(r_op(T0, 0, 0, 0, 41));  // mtsa keeps 7 bits
    EXPECT_EQ(cpu::state.sa, 0x7Fu);
}

TEST_F(Exec, PmthlWritesOnlyTheLowWords) {
    cpu::state.hi.q = ~cpu::u128(0);
    cpu::state.lo.q = ~cpu::u128(0);
    cpu::gpr(A0)->w[0] = 0x10;
    cpu::gpr(A0)->w[1] = 0x11;
    cpu::gpr(A0)->w[2] = 0x12;
    cpu::gpr(A0)->w[3] = 0x13;
    run(0x70000000 | A0 << 21 | 0x31);
    EXPECT_EQ(cpu::state.lo.w[0], 0x10u);
    EXPECT_EQ(cpu::state.hi.w[0], 0x11u);
    EXPECT_EQ(cpu::state.lo.w[2], 0x12u);
    EXPECT_EQ(cpu::state.hi.w[2], 0x13u);
    EXPECT_EQ(cpu::state.lo.w[1], 0xFFFFFFFFu);
    EXPECT_EQ(cpu::state.hi.w[3], 0xFFFFFFFFu);
}

TEST_F(Exec, QuadwordMovesToVu0KeepVf0) {
    cpu::gpr(A0)->q = (cpu::u128(0x1122334455667788ull) << 64) | 0x99AABBCCDDEEFF00ull;
    run(0x48A40800);  // qmtc2 a0, vf1
    run(0x48220800);  // qmfc2 v0, vf1
    EXPECT_EQ(cpu::gpr(V0)->q, cpu::gpr(A0)->q);
    run(0x48A40000);  // qmtc2 a0, vf0 is ignored
    run(0x48220000);  // qmfc2 v0, vf0
    EXPECT_EQ(cpu::gpr(V0)->w[3], 0x3F800000u);
    EXPECT_EQ(cpu::gpr(V0)->w[0], 0u);
}

TEST_F(Exec, NativeCodeHandsOverOneInstruction) {
    set_reg(A0, 40);
    set_reg(A1, 2);
    cpu::spin_dirty = 0;
    ps2::interp::exec_op(0x4000, r_op(A0, A1, V0, 0, 35), r5900::SUBU);
    EXPECT_EQ(reg(V0), 38u);
    EXPECT_EQ(cpu::spin_dirty & 1, 1u);
    EXPECT_TRUE(ps2::interp::bc_cond(0x41010000));   // bc0t
    EXPECT_FALSE(ps2::interp::bc_cond(0x41000000));  // bc0f
    EXPECT_TRUE(ps2::interp::bc_cond(0x49000000));   // bc2f
    EXPECT_FALSE(ps2::interp::bc_cond(0x49010000));  // bc2t
}

}  // namespace
