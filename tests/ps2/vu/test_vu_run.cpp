// Micro programs as pairs in time and as runs: timing programs built with
// the project's own encoder show when divide results and flags appear, the
// stalls, flag visibility, the branch history and the E bit; the registry
// finds and misses programs across MPG; the run loop passes between
// compiled entries and the interpreter; VU0 parks and resumes; XGKICK sends
// on PATH1 what the GIF had read; macro mode equals the same operations as
// a micro program; and capture files hold what a run met.

#include <bit>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "core/core.h"
#include "tests/ps2/gif/packets.h"
#include "tests/ps2/vu/vu_asm.h"
#include "tests/ps2/vu/vu_fixture.h"

namespace {

using namespace vu_fixture;
using namespace vu_asm;

using VuRun = Machine;

uint32_t fb(float f) { return std::bit_cast<uint32_t>(f); }

// Steps a program pair by pair as the run loop does, from a given cycle:
// the state after each pair is handed to check(k).
template <class F>
void step_pairs(vu::Vu& v, const Program& p, int32_t first_cycle, F check) {
    p.load(v.micro.data(), v.micro.size(), 0);
    v.cycle = first_cycle - 1;
    vu::pipelines_settle(v);
    for (size_t k = 0; k < p.words.size() / 2; k++) {
        vu::pair_step(v, p.words[2 * k + 1], p.words[2 * k], uint32_t(8 * k), true);
        check(int(k));
    }
}

TEST_F(VuRun, DivideFlagsAndQAppearAtTheirPairs) {
    vu::Vu& v = vu::vu1;
    v.vf[1].f[0] = 1.0f;  // 1 / 0: D, Q = the largest float
    v.vf[4].f[0] = 1.0f;
    Program p;
    p.pair(UNOP, qop(DIV, 1, 0, 2, 0));
    for (int k = 0; k < 8; k++) p.pair(up(MULq, X, 3, 4, 0), LNOP);  // vf3.x = the Q this pair sees
    step_pairs(v, p, 100, [&](int k) {
        const int32_t n = 100 + k;
        EXPECT_EQ(v.cycle, n);
        EXPECT_EQ((v.status >> 5) & 1, n >= 103 ? 1u : 0u) << "D on the pair at " << n;
        EXPECT_EQ((v.status >> 11) & 1, n >= 103 ? 1u : 0u) << "DS on the pair at " << n;
        if (k > 0) {
            EXPECT_EQ(v.vf[3].u[0], n >= 107 ? 0x7F7FFFFFu : 0u) << "Q on the pair at " << n;
        }
    });
}

struct Stall_Case {
    const char* what;
    Program program;
    int32_t first_cycle;
    int32_t cycle_after;  // after the last pair
    float q, p;           // Q and P after the last pair
    int32_t q_at, p_at;
};

TEST_F(VuRun, StallsOfTheDivideUnitAndTheEfu) {
    std::vector<Stall_Case> cases;
    {
        Stall_Case c{"WAITQ on the next pair waits to 107, and its upper sees the new Q", {}, 100, 107, 0.5f, 0, 107, 0};
        c.program.pair(UNOP, qop(DIV, 1, 0, 2, 0));
        c.program.pair(up(MULq, X, 3, 4, 0), WAITQ);
        cases.push_back(c);
    }
    {
        Stall_Case c{"a second DIV at 102 stalls to 107; Q takes the first, the second is due at 114", {}, 100, 107,
                     0.5f, 0, 114, 0};
        c.program.pair(UNOP, qop(DIV, 1, 0, 2, 0));
        c.program.pair(UNOP, LNOP);
        c.program.pair(UNOP, qop(DIV, 1, 0, 2, 1));
        cases.push_back(c);
    }
    {
        Stall_Case c{"an EFU form while P is due at 50 moves the cycle to 49 and takes P at once", {}, 45, 49, 0, 7.0f,
                     0, 49 + 12};
        c.program.pair(UNOP, efu(0x76, 5, 0));
        cases.push_back(c);
    }
    {
        Stall_Case c{"WAITP with P due at 50 moves to 49; P completes on the next pair", {}, 45, 50, 0, 7.0f, 0, 50};
        c.program.pair(UNOP, WAITP);
        c.program.pair(UNOP, mfp(X, 6));
        cases.push_back(c);
    }
    for (Stall_Case& c : cases) {
        SetUp();
        vu::Vu& v = vu::vu1;
        v.vf[1].f[0] = 1.0f;
        v.vf[2].f[0] = 2.0f, v.vf[2].f[1] = 4.0f;
        v.vf[4].f[0] = 1.0f;
        v.vf[5].f[0] = 3.0f;
        v.p_next = 7.0f, v.p_at = 50, v.pend = vu::PEND_P;  // an EFU result due at 50
        step_pairs(v, c.program, c.first_cycle, [](int) {});
        EXPECT_EQ(v.cycle, c.cycle_after) << c.what;
        if (c.q != 0) {
            EXPECT_EQ(v.q, c.q) << c.what;
        }
        if (c.p != 0) {
            EXPECT_EQ(v.p, c.p) << c.what;
        }
        if (c.q_at != 0) {
            EXPECT_EQ(v.q_at, c.q_at) << c.what;
        }
        if (c.p_at != 0 && (v.pend & vu::PEND_P)) {
            EXPECT_EQ(v.p_at, c.p_at) << c.what;
        }
    }
    EXPECT_EQ(vu::vu1.vf[6].f[0], 7.0f) << "MFP after WAITP sees the new P";
}

TEST_F(VuRun, FlagsBecomeVisibleOnTheFourthPairAfter) {
    vu::Vu& v = vu::vu0;
    v.vf[1].f[0] = 1.0f;
    v.vi[15] = 0xFFFF;
    Program p;
    p.pair(up(SUB, X, 3, 0, 1), LNOP);  // -1: the sign of x, MAC 0x80
    for (uint32_t k = 1; k <= 5; k++) p.pair(UNOP, fmand(k, 15));
    step_pairs(v, p, 1, [](int) {});
    EXPECT_EQ(v.vi[1], 0);
    EXPECT_EQ(v.vi[2], 0);
    EXPECT_EQ(v.vi[3], 0);
    EXPECT_EQ(v.vi[4], 0x80) << "the fourth pair after the FMAC sees its MAC";
    EXPECT_EQ(v.vi[5], 0x80);

    // A WAITQ that stalls 3 or more cycles pushes the current flags through:
    // the FMAND right after it sees the MAC that stood before the WAITQ pair.
    SetUp();
    vu::Vu& w = vu::vu0;
    w.vf[1].f[0] = 1.0f, w.vf[2].f[0] = 2.0f;
    w.vi[15] = 0xFFFF;
    Program q;
    q.pair(UNOP, qop(DIV, 1, 0, 2, 0));
    q.pair(up(SUB, X, 3, 0, 1), LNOP);
    q.pair(UNOP, WAITQ);
    q.pair(UNOP, fmand(1, 15));
    step_pairs(w, q, 1, [](int) {});
    EXPECT_EQ(w.vi[1], 0x80);
}

TEST_F(VuRun, HalvesOfAPairSeeEachOthersRegistersAsTheRulesSay) {
    vu::Vu& v = vu::vu1;
    // ADD.x vf1 in the upper with LQ.yzw vf1 in the lower: the upper's
    // whole register wins.
    v.vf[1] = {};
    v.vf[2].f[0] = 5.0f;
    std::memset(vu::vu1_mem, 0x11, 16);
    Program p;
    p.pair(up(ADD, X, 1, 2, 0), lq(Y | Z | W, 1, 0, 0));
    // FSSET with an FMAC that sets Z: bits 6-11 from the immediate, 0 from the FMAC.
    p.pair(up(SUB, X, 3, 0, 0), fsset(0x800));
    // The lower reads vf2 as before the upper of its pair wrote it.
    p.pair(up(ADD, X, 2, 2, 2), sq(X, 2, 0, 5));
    uint32_t status_after_fsset = 0;
    step_pairs(v, p, 1, [&](int k) {
        if (k == 1) status_after_fsset = v.status;
    });
    EXPECT_EQ(v.vf[1].f[0], 5.0f);
    EXPECT_EQ(v.vf[1].u[1], 0u) << "the LQ's lanes are lost";
    EXPECT_EQ(status_after_fsset, 0x801u);
    EXPECT_EQ(mem_word(vu::vu1_mem, 5, 0), fb(5.0f));
    EXPECT_EQ(v.vf[2].f[0], 10.0f);

    // I bit: the upper uses the old I, then I takes the lower word.
    SetUp();
    vu::Vu& w = vu::vu1;
    w.i = 2.0f;
    w.vf[1].f[0] = 1.0f;
    Program q;
    q.pair(up(ADDi, X, 3, 1, 0) | I_BIT, fb(40.0f));
    q.pair(up(ADDi, Y, 3, 1, 0), LNOP);
    step_pairs(w, q, 1, [](int) {});
    EXPECT_EQ(w.vf[3].f[0], 3.0f);
    EXPECT_EQ(w.vf[3].f[1], 40.0f);
}

// Which path a conditional branch takes right after writes of its register.
TEST_F(VuRun, BranchesSeeTheIntegerHistoryOfStraightLineCode) {
    struct Case {
        const char* what;
        std::vector<uint32_t> before;  // lower words before the branch
        bool starts_with_branch;
        uint32_t want;  // vi2: 1 not taken, 2 taken
    } cases[] = {
        {"right after the add: the value from before it", {iaddiu(1, 1, 1)}, false, 1},
        {"two adds: the value from before the first", {iaddiu(1, 1, 1), iaddiu(1, 1, 1)}, false, 1},
        {"one unrelated pair between: the current value", {iaddiu(1, 1, 1), iaddiu(3, 0, 9)}, false, 2},
        {"after a taken branch lands the history is empty", {iaddiu(1, 1, 1)}, true, 2},
        // vi1 = 5, out of the window; then a flag test writes 0 and an add 1.
        {"a flag test before the add: the flag test's result, not the older value",
         {iaddiu(1, 0, 5), LNOP, LNOP, LNOP, LNOP, fmand(1, 15), iaddiu(1, 1, 1)}, false, 1},
        {"a flag test right before the branch: the current value",
         {iaddiu(1, 0, 5), LNOP, LNOP, LNOP, LNOP, iaddiu(1, 1, 1), fmand(1, 15)}, false, 1},
    };
    for (const Case& c : cases) {
        SetUp();
        Program p;
        uint32_t at = 0;
        if (c.starts_with_branch) {
            p.pair(UNOP, iaddiu(1, 1, 1));  // 0x00
            p.pair(UNOP, b(0));             // 0x08 -> 0x18
            p.pair(UNOP, LNOP);             // 0x10 delay slot
            at = 0x18;
        } else {
            for (uint32_t w : c.before) p.pair(UNOP, w), at += 8;
        }
        // IBNE vi1, vi0 to the taken block; not taken marks vi2 = 1.
        const uint32_t taken_at = at + 0x20;
        p.pair(UNOP, ibne(0, 1, int32_t(taken_at - (at + 8)) / 8));
        p.pair(UNOP, LNOP);
        p.pair(UNOP | E_BIT, iaddiu(2, 0, 1));
        p.pair(UNOP, LNOP);
        p.pair(UNOP | E_BIT, iaddiu(2, 0, 2));
        p.pair(UNOP, LNOP);
        p.load(vu::vu1_micro, sizeof vu::vu1_micro, 0);
        vu::vu_run(1, 0, false);
        EXPECT_EQ(vu::vu1.vi[2], c.want) << c.what;
    }
}

TEST_F(VuRun, TheEBitEndsAfterItsDelaySlot) {
    Program p;
    p.pair(UNOP, LNOP);
    p.pair(UNOP | E_BIT, iaddiu(3, 0, 1));  // 0x08
    p.pair(UNOP, iaddiu(4, 0, 1));          // 0x10: delay slot, runs
    p.pair(UNOP, iaddiu(5, 0, 1));          // 0x18: never runs
    p.load(vu::vu1_micro, sizeof vu::vu1_micro, 0x200);
    vu::vu_run(1, 0x200, true);
    EXPECT_EQ(vu::vu1.vi[3], 1);
    EXPECT_EQ(vu::vu1.vi[4], 1);
    EXPECT_EQ(vu::vu1.vi[5], 0);
    EXPECT_EQ(vu::vu1.tpc, 0x218u);
    EXPECT_EQ(vu::vu1.cycle, 3);

    // A DIV two pairs before the E bit: the end commits Q and the flags.
    SetUp();
    vu::vu1.vf[1].f[0] = 1.0f;
    Program q;
    q.pair(UNOP, qop(DIV, 1, 0, 2, 0));
    q.pair(UNOP | E_BIT, LNOP);
    q.pair(UNOP, LNOP);
    q.load(vu::vu1_micro, sizeof vu::vu1_micro, 0);
    vu::vu_run(1, 0, true);
    EXPECT_EQ(fb(vu::vu1.q), 0x7F7FFFFFu);
    EXPECT_EQ(vu::vu1.status & 0x820, 0x820u);
    EXPECT_EQ(vu::vu1.pend, 0u);
}

// A loop of NOP / IBEQ pairs waiting for vi1.
Program wait_loop() {
    Program p;
    p.pair(UNOP, ibeq(1, 0, -1));  // 0x00: back to 0x00 while vi1 == 0
    p.pair(UNOP, LNOP);            // 0x08
    p.pair(UNOP | E_BIT, iaddiu(2, 0, 7));
    p.pair(UNOP, LNOP);
    return p;
}

TEST_F(VuRun, Vu0ParksInAnIdleLoopAndResumesOnCtc2) {
    wait_loop().load(vu::vu0_micro, sizeof vu::vu0_micro, 0);
    vu::vu0_call_micro(0);
    EXPECT_TRUE(vu::vu0_parked);
    EXPECT_EQ(vu::vu0.tpc, 0u);
    EXPECT_EQ(vu::vu0_ctrl_read(29), 1u) << "VPU-STAT shows VU0 running";
    vu::vu0_ctrl_write(1, 1);
    EXPECT_FALSE(vu::vu0_parked);
    EXPECT_EQ(vu::vu0.vi[2], 7);
    EXPECT_EQ(vu::vu0.tpc, 0x20u);
}

// VCALLMS and VCALLMSR are COP2 instructions: in the upper half of a VU0
// micro pair they would start VU0 inside its own run, again and again.
TEST_F(VuRun, Vu0StartsInsideAMicroProgramStopTheMachine) {
    for (uint32_t funct : {0x38u, 0x39u}) {
        Program p;
        p.pair(up(funct, 0, 0, 0, 0), LNOP);
        p.pair(UNOP | E_BIT, LNOP);
        p.pair(UNOP, LNOP);
        p.load(vu::vu0_micro, sizeof vu::vu0_micro, 0);
        EXPECT_EXIT(vu::vu0_call_micro(0), testing::ExitedWithCode(1),
                    funct == 0x38 ? "vu0: unknown op 00000038" : "vu0: unknown op 00000039");
    }
}

TEST_F(VuRun, Vu1NeverParksAndStopsAtTheBudget) {
    wait_loop().load(vu::vu1_micro, sizeof vu::vu1_micro, 0);
    vu::vu1_overrun = false;
    testing::internal::CaptureStderr();
    vu::vu1_start(0);
    vu::vu1_start(0);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "vu1: microprogram at 0000 ran 16777216 steps without ending\n");
    EXPECT_TRUE(vu::vu1_overrun);
    EXPECT_LE(vu::vu1.tpc, 8u);
}

// ---------------------------------------------------------------------------
// The registry and compiled entries.

int entry_calls = 0;
uint32_t entry_pc = 0;
std::vector<uint32_t> entered;
// A source-built program: ends at once with vi5 set.
uint64_t entry_end(uint32_t pc, int32_t* budget) {
    entry_calls++;
    entry_pc = pc;
    vu::vu1.vi[5] = 0x55;
    *budget -= 2;
    return pc + 16;  // End
}
// Leaves at the pc it was entered at.
uint64_t entry_leave(uint32_t pc, int32_t*) {
    entry_calls++;
    entered.push_back(pc);
    return uint64_t(1) << 32 | pc;
}

void mpg(uint32_t at, const std::vector<uint32_t>& ws) {
    std::vector<uint32_t> cmd = {0x4A000000u | uint32_t(ws.size() / 2) << 16 | at / 8};
    cmd.insert(cmd.end(), ws.begin(), ws.end());
    while (cmd.size() % 4) cmd.insert(cmd.begin(), 0);  // NOPs ahead keep the stream qword-sized
    std::vector<uint8_t> bytes(cmd.size() * 4);
    std::memcpy(bytes.data(), cmd.data(), bytes.size());
    vu::vif_feed(1, bytes);
}

class VuRegistry : public Machine {
protected:
    void SetUp() override {
        Machine::SetUp();
        vu::micro_registry_reset(0);
        vu::micro_registry_reset(1);
        entry_calls = 0;
        entered.clear();
    }
};

TEST_F(VuRegistry, FindsAndMissesProgramsAcrossMpg) {
    const std::vector<uint32_t> small = {LNOP, UNOP | E_BIT, LNOP, UNOP};
    std::vector<uint32_t> big = small;
    big.insert(big.end(), {LNOP, UNOP, LNOP, UNOP});
    mpg(0x100, big);
    const vu::Micro_Range rs{0x100, small}, rb{0x100, big};
    vu::micro_register(vu::vu_registries[1], std::span(&rs, 1), entry_end, nullptr, 0xFFF);
    vu::micro_register(vu::vu_registries[1], std::span(&rb, 1), entry_end, nullptr, 0xFFF);
    const vu::Vu_Compiled* pb = vu::vu_registries[1].programs[1];
    EXPECT_EQ(vu::micro_lookup(1, 0x100), pb) << "the one with more pairs";
    EXPECT_EQ(vu::micro_lookup(1, 0x118), pb) << "found from every pair it covers";
    EXPECT_EQ(vu::micro_lookup(1, 0x120), nullptr);
    EXPECT_EQ(pb->checks, 1);

    // One word changed: no match, counted once per generation.
    std::vector<uint32_t> changed = big;
    changed[6] = iaddiu(1, 0, 1);
    mpg(0x100, changed);
    EXPECT_EQ(vu::micro_lookup(1, 0x100), vu::vu_registries[1].programs[0]) << "the small one still matches";
    EXPECT_EQ(vu::micro_lookup(1, 0x118), nullptr);
    EXPECT_EQ(vu::micro_lookup(1, 0x118), nullptr);
    EXPECT_EQ(pb->misses, 1);
    EXPECT_EQ(pb->checks, 2);
    // The same words again: a match again after one more comparison.
    mpg(0x100, big);
    EXPECT_EQ(vu::micro_lookup(1, 0x118), pb);
    EXPECT_EQ(pb->checks, 3);

    // A span across the end of micro memory is compared across the wrap.
    const std::vector<uint32_t> wrap = {iaddiu(1, 0, 2), UNOP, iaddiu(1, 0, 3), UNOP};
    mpg(0x3FF8, wrap);
    const vu::Micro_Range rw{0x3FF8, wrap};
    vu::micro_register(vu::vu_registries[1], std::span(&rw, 1), entry_end, nullptr, 0xFFF);
    EXPECT_EQ(vu::micro_lookup(1, 0), vu::vu_registries[1].programs[2]);

    // Switched off: every lookup answers null and clears the live flag.
    vu::vu_registries[1].nocomp = true;
    mpg(0x100, big);
    vu::vu_registries[1].live.assign(vu::vu_registries[1].live.size(), 1);
    EXPECT_EQ(vu::micro_lookup(1, 0x100), nullptr);
    EXPECT_EQ(vu::vu_registries[1].live[0x100 / 8], 0);
    vu::vu_registries[1].nocomp = false;
}

TEST_F(VuRegistry, RunLoopEntersCompiledCodeAndFallsBackToTheInterpreter) {
    // The compiled program at 0x40; the interpreter runs 0x30 first.
    Program p;
    p.pair(UNOP, iaddiu(6, 0, 1));  // 0x30
    p.pair(UNOP | E_BIT, LNOP);     // 0x38
    Program body;
    body.pair(UNOP, LNOP);
    body.pair(UNOP, LNOP);
    mpg(0x40, body.words);
    mpg(0x30, p.words);
    const vu::Micro_Range r{0x40, body.words};
    vu::micro_register(vu::vu_registries[1], std::span(&r, 1), entry_end, nullptr, 0xF);
    vu::vu1.vi[5] = 0;
    vu::vu1_status_stale = 0;
    // Start at 0x30: no program there, so the interpreter runs 0x30 and 0x38
    // (the E pair), whose delay slot at 0x40 is interpreted too.
    vu::vu1_start(0x30);
    EXPECT_EQ(vu::vu1.vi[6], 1);
    EXPECT_EQ(entry_calls, 0) << "an E pair's delay slot is never left to compiled code";
    // Start at 0x40: the compiled program runs and ends.
    vu::vu1_start(0x40);
    EXPECT_EQ(entry_calls, 1);
    EXPECT_EQ(entry_pc, 0x40u);
    EXPECT_EQ(vu::vu1.vi[5], 0x55);
    EXPECT_EQ(vu::vu1.tpc, 0x50u);
    EXPECT_EQ(vu::vu1_status_stale, 0xFF0u) << "bits the program does not keep are stale";
    EXPECT_EQ(vu::vu_registries[1].programs[0]->runs, 1);

    // A program that leaves where it was entered: the interpreter takes a
    // pair before that program is tried again.
    SetUp();
    Program q;
    q.pair(UNOP, iaddiu(7, 7, 1));  // 0x80, compiled (leaves at once)
    q.pair(UNOP | E_BIT, LNOP);
    q.pair(UNOP, LNOP);
    mpg(0x80, q.words);
    const vu::Micro_Range rq{0x80, q.words};
    vu::micro_register(vu::vu_registries[1], std::span(&rq, 1), entry_leave, nullptr, 0xFFF);
    vu::vu1_start(0x80);
    EXPECT_EQ(vu::vu1.vi[7], 1);
    EXPECT_EQ(entered, (std::vector<uint32_t>{0x80, 0x88})) << "the E pair's delay slot stays interpreted";
    EXPECT_EQ(vu::vu1.tpc, 0x98u);

    // With a division pending and not due, a live slot is not entered: the
    // DIV at cycle 1 is due at 8, so the first entry is the pair at 0xA8.
    SetUp();
    Program d;
    d.pair(UNOP, qop(DIV, 1, 0, 2, 0));  // 0x70
    d.pair(UNOP, LNOP);                  // 0x78
    Program body2;
    for (int k = 0; k < 7; k++) body2.pair(UNOP, LNOP);  // 0x80-0xB0
    body2.pair(UNOP | E_BIT, LNOP);                      // 0xB8
    body2.pair(UNOP, LNOP);                              // 0xC0
    mpg(0x70, d.words);
    mpg(0x80, body2.words);
    const vu::Micro_Range rd{0x80, body2.words};
    vu::micro_register(vu::vu_registries[1], std::span(&rd, 1), entry_leave, nullptr, 0xFFF);
    vu::vu1_start(0x70);
    EXPECT_EQ(entered, (std::vector<uint32_t>{0xA8, 0xB0, 0xB8}));
    EXPECT_EQ(vu::vu1.tpc, 0xC8u);
}

// ---------------------------------------------------------------------------
// XGKICK on PATH1.

TEST_F(VuRun, XgkickWrapsAtTheEndOfVu1MemoryAndSendsWhatTheGifRead) {
    using namespace packets;
    // An IMAGE packet of 0x20 qwords with EOP at qword 0x3F0.
    std::vector<uint8_t> packet = bytes({tag(0x1F, true, IMAGE, 0, 0)});
    const std::vector<uint8_t> data = image(0x1F, 1);
    packet.insert(packet.end(), data.begin(), data.end());
    for (size_t k = 0; k < packet.size(); k++) vu::vu1_mem[(0x3F0 * 16 + k) % vu::VU1_MEM] = packet[k];
    vu::vu1.vf[9].u[0] = 0xCAFEF00D;
    Program p;
    p.pair(UNOP, iaddiu(1, 0, 0x3F0));
    p.pair(UNOP, xgkick(1));              // cycle 2
    for (int k = 0; k < 7; k++) p.pair(UNOP, LNOP);
    p.pair(UNOP, sq(X, 9, 1, 2));         // cycle 10, eight after the kick: distance 2 was read
    p.pair(UNOP, sq(X, 9, 1, 4));         // cycle 11: four qwords read, distance 4 not yet
    p.pair(UNOP | E_BIT, LNOP);
    p.pair(UNOP, LNOP);
    p.load(vu::vu1_micro, sizeof vu::vu1_micro, 0);
    gs_sink::clear();
    vu::vu1_start(0);
    std::vector<uint8_t> want(packet.begin() + 16, packet.end());
    std::memcpy(&want[(4 - 1) * 16], &vu::vu1.vf[9].u[0], 4);
    EXPECT_EQ(gs_sink::image_bytes(), want) << "qword 2 old, qword 4 new";
    EXPECT_EQ(gs_sink::count(gs_sink::Kind::Image), 2u) << "two pieces: 0x10 qwords from 0x3F0, 0x10 from 0";
    EXPECT_EQ(mem_word(vu::vu1_mem, 0x3F2, 0), 0xCAFEF00Du) << "memory keeps the store";
    EXPECT_EQ(vu::vu1.kick, 0u);

    // Without an EOP within VU1 memory: nothing is sent, one message.
    SetUp();
    for (uint32_t q = 0; q < 1024; q++) {
        const Qword t = tag(0, false, PACKED, 1, 0);
        std::memcpy(vu::vu1_mem + q * 16, &t, 16);
    }
    vu::vu1_kick_dropped = false;
    testing::internal::CaptureStderr();
    vu::vu1_kick_issue(0x12);
    vu::vu1_kick_flush();
    vu::vu1_kick_issue(0x12);
    vu::vu1_kick_flush();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "vu1: XGKICK at 012 has no EOP within VU1 memory, dropped\n");
    EXPECT_TRUE(gs_sink::events.empty());

    // A second XGKICK while the first is pending: both packets reach the GS, in order.
    SetUp();
    const std::vector<uint8_t> first = bytes({tag(1, true, PACKED, 1, 0xE), {0x11, 0x3F}});
    const std::vector<uint8_t> second = bytes({tag(1, true, PACKED, 1, 0xE), {0x22, 0x3F}});
    std::memcpy(vu::vu1_mem + 0x10 * 16, first.data(), first.size());
    std::memcpy(vu::vu1_mem + 0x20 * 16, second.data(), second.size());
    Program k;
    k.pair(UNOP, iaddiu(1, 0, 0x10));
    k.pair(UNOP, iaddiu(2, 0, 0x20));
    k.pair(UNOP, xgkick(1));
    k.pair(UNOP, xgkick(2));
    k.pair(UNOP | E_BIT, LNOP);
    k.pair(UNOP, LNOP);
    k.load(vu::vu1_micro, sizeof vu::vu1_micro, 0);
    vu::vu1_start(0);
    EXPECT_EQ(gs_sink::reg_writes(), (std::vector<std::string>{"3f=11", "3f=22"}));
}

// ---------------------------------------------------------------------------
// COP2 macro mode against the same operations as a micro program.

TEST_F(VuRun, MacroModeEqualsTheSameOperationsAsAMicroProgram) {
    // COP2 operation words: the COP2 opcode with CO in bits 25-31.
    auto cop2 = [](uint32_t w) { return 0x4A000000u | (w & 0x01FFFFFF); };
    const std::vector<uint32_t> uppers = {
        up(ADD, XYZW, 3, 1, 2), up(MUL, X | Z, 4, 3, 1), up2(MULA, XYZW, 2, 1), up(MADD, XYZW, 5, 4, 2),
        up(MAX, Y | W, 6, 5, 1), up2(OPMULA, XYZW, 2, 1), up(OPMSUB, XYZW, 7, 1, 2), up2(FTOI4, XYZW, 8, 5),
        up2(ITOF0, XYZW, 9, 8), up(SUB, XYZW, 10, 9, 5), up2(CLIP, XYZW, 2, 1), up(MULq, XYZW, 11, 1, 0)};
    const std::vector<uint32_t> lowers = {
        qop(DIV, 1, 0, 2, 1), WAITQ, iop(IADD, 3, 1, 2), iaddi(4, 3, -5), lop2(0x31, XYZW, 12, 3),
        lop2(0x34, XYZW, 13, 2) /* LQI */, lop2(0x35, X | Y, 12, 1) /* SQI */, qop(RSQRT, 3, 2, 2, 0), WAITQ,
        lop2(0x42, 0, 0, 1), lop2(0x40, XYZW, 14, 0), lop2(0x3C, 1, 5, 3)};
    std::mt19937 g(5);
    auto seed = [&](vu::Vu& v) {
        for (int r = 1; r < 32; r++)
            for (int k = 0; k < 4; k++) v.vf[r].f[k] = std::uniform_real_distribution<float>(-8, 8)(g);
        for (int r = 1; r < 16; r++) v.vi[r] = uint16_t(g() % 32);
        for (uint32_t k = 0; k < sizeof vu::vu0_mem; k++) vu::vu0_mem[k] = uint8_t(g());
    };
    for (int round = 0; round < 20; round++) {
        SetUp();
        seed(vu::vu0);
        const vu::Vu start = vu::vu0;
        const std::vector<uint8_t> mem(vu::vu0_mem, vu::vu0_mem + sizeof vu::vu0_mem);
        // Macro mode: uppers and lowers interleaved, one word at a time.
        for (size_t k = 0; k < uppers.size(); k++) {
            vu::vu0_macro(cop2(uppers[k]));
            vu::vu0_macro(cop2(lowers[k]));
        }
        const vu::Vu macro = vu::vu0;
        const std::vector<uint8_t> macro_mem(vu::vu0_mem, vu::vu0_mem + sizeof vu::vu0_mem);
        // The micro program: each word in a pair of its own.
        vu::vu0 = start;
        std::memcpy(vu::vu0_mem, mem.data(), mem.size());
        Program p;
        for (size_t k = 0; k < uppers.size(); k++) p.pair(uppers[k], LNOP), p.pair(UNOP, lowers[k]);
        p.pair(UNOP | E_BIT, LNOP);
        p.pair(UNOP, LNOP);
        p.load(vu::vu0_micro, sizeof vu::vu0_micro, 0x100);
        // VCALLMSR through macro mode starts it: CMSAR0 = 0x20 is byte 0x100.
        vu::vu0.cmsar = 0x20;
        vu::vu0_macro(cop2(0x39));
        const vu::Vu& micro = vu::vu0;
        for (int r = 0; r < 32; r++)
            for (int k = 0; k < 4; k++) EXPECT_EQ(macro.vf[r].u[k], micro.vf[r].u[k]) << "vf" << r << " lane " << k;
        for (int r = 0; r < 16; r++) EXPECT_EQ(macro.vi[r], micro.vi[r]) << "vi" << r;
        for (int k = 0; k < 4; k++) EXPECT_EQ(macro.acc.u[k], micro.acc.u[k]);
        EXPECT_EQ(fb(macro.q), fb(micro.q));
        EXPECT_EQ(macro.mac, micro.mac);
        EXPECT_EQ(macro.status, micro.status);
        EXPECT_EQ(macro.clip, micro.clip);
        EXPECT_EQ(macro.r, micro.r);
        EXPECT_EQ(macro_mem, std::vector<uint8_t>(vu::vu0_mem, vu::vu0_mem + sizeof vu::vu0_mem));
        EXPECT_EQ(macro.cycle, start.cycle) << "macro mode has no pair timing";
    }
}

TEST_F(VuRun, MacroDivideIsVisibleAtOnceAndLeavesTheDueCycles) {
    auto cop2 = [](uint32_t w) { return 0x4A000000u | (w & 0x01FFFFFF); };
    vu::vu0.vf[1].f[0] = 1.0f;
    vu::vu0.q_at = 1234, vu::vu0.p_at = 77;
    EXPECT_EQ(vu::vu0_macro(cop2(qop(DIV, 1, 0, 2, 0))), 3u);
    EXPECT_EQ(vu::vu0_ctrl_read(22), 0x7F7FFFFFu);
    EXPECT_EQ(vu::vu0_ctrl_read(16) & 0x820, 0x820u) << "D and DS at once";
    EXPECT_EQ(vu::vu0.q_at, 1234);
    EXPECT_EQ(vu::vu0_macro(cop2(efu(0x7A, 1, 0))), 4u);
    EXPECT_EQ(vu::vu0.p, 1.0f);
    EXPECT_EQ(vu::vu0.p_at, 77);
    // VCALLMS 0x123 starts at 0x918.
    Program p;
    p.pair(UNOP | E_BIT, iaddiu(9, 0, 3));
    p.pair(UNOP, LNOP);
    p.load(vu::vu0_micro, sizeof vu::vu0_micro, 0x918);
    vu::vu0_macro(cop2(0x123u << 6 | 0x38));
    EXPECT_EQ(vu::vu0.vi[9], 3);
    EXPECT_EQ(vu::vu0.tpc, 0x928u);

    // While parked, a macro operation notes it once (with DEBUG), and runs.
    wait_loop().load(vu::vu0_micro, sizeof vu::vu0_micro, 0);
    vu::vu0_call_micro(0);
    ASSERT_TRUE(vu::vu0_parked);
    ps2::cpu::debug_level = 1;
    testing::internal::CaptureStderr();
    vu::vu0_macro(cop2(up(ADD, X, 3, 1, 1)));
    vu::vu0_macro(cop2(up(ADD, X, 3, 1, 1)));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "vu0: parked at 0000, a macro operation runs without waiting for it\n");
    EXPECT_EQ(vu::vu0.vf[3].f[0], 2.0f);
    ps2::cpu::debug_level = 0;
}

// ---------------------------------------------------------------------------
// Capture files.

std::string xxhsum(const std::filesystem::path& file) {
    std::string out;
    FILE* f = popen(("xxhsum -H3 '" + file.string() + "' 2>&1").c_str(), "r");
    char buf[512];
    while (f && fgets(buf, sizeof buf, f)) out += buf;
    if (f) pclose(f);
    return out;
}

std::vector<uint8_t> read_all(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TEST_F(VuRun, CaptureFilesRecordImagesAndEntriesOnce) {
    const std::filesystem::path dir = std::filesystem::temp_directory_path() / ("vucap_" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    const std::filesystem::path file = dir / "vu0.cap";
    setenv("LW_VU0_CAPTURE", file.c_str(), 1);
    vu::capture_close_all();
    vu::capture_open(0);
    ASSERT_TRUE(vu::capture_active(0));
    EXPECT_TRUE(vu::vu_registries[0].nocomp) << "capture runs everything interpreted";
    Program p;
    p.pair(UNOP | E_BIT, LNOP);
    p.pair(UNOP, LNOP);
    p.load(vu::vu0_micro, sizeof vu::vu0_micro, 0x40);
    p.load(vu::vu0_micro, sizeof vu::vu0_micro, 0x80);
    vu::micro_gen_bump(0);
    vu::vu0_call_micro(0x40);
    EXPECT_EQ(std::filesystem::file_size(file), 4105u + 13u);
    vu::vu0_call_micro(0x40);
    EXPECT_EQ(std::filesystem::file_size(file), 4105u + 13u) << "the same entry again writes nothing";
    vu::vu0_call_micro(0x80);
    EXPECT_EQ(std::filesystem::file_size(file), 4105u + 26u);
    // The same words again under a new generation: the same image, nothing new.
    vu::micro_gen_bump(0);
    vu::vu0_call_micro(0x80);
    EXPECT_EQ(std::filesystem::file_size(file), 4105u + 26u);

    // The record's hash is XXH3-64 of the image as xxhsum computes it.
    const std::vector<uint8_t> bytes = read_all(file);
    ASSERT_EQ(bytes[0], 0x49);
    uint64_t hash;
    std::memcpy(&hash, &bytes[1], 8);
    {
        std::ofstream img(dir / "image.bin", std::ios::binary);
        img.write(reinterpret_cast<const char*>(&bytes[9]), 4096);
    }
    char hex[17];
    std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(hash));
    EXPECT_NE(xxhsum(dir / "image.bin").find(hex), std::string::npos) << xxhsum(dir / "image.bin") << " vs " << hex;
    EXPECT_EQ(bytes[4105], 0x45);
    uint32_t entry;
    std::memcpy(&entry, &bytes[4105 + 9], 4);
    EXPECT_EQ(entry, 0x40u);

    // A cut last record is cut off when the file is opened again; what was
    // whole is known and not written twice.
    vu::capture_close_all();
    std::filesystem::resize_file(file, 4105 + 13 + 5);
    vu::capture_open(0);
    ASSERT_TRUE(vu::capture_active(0));
    EXPECT_EQ(std::filesystem::file_size(file), 4105u + 13u);
    vu::micro_gen_bump(0);
    vu::vu0_call_micro(0x40);
    EXPECT_EQ(std::filesystem::file_size(file), 4105u + 13u);
    vu::vu0_call_micro(0x80);
    EXPECT_EQ(std::filesystem::file_size(file), 4105u + 26u);

    // A bad record type: named by its offset, no capture.
    vu::capture_close_all();
    {
        std::fstream f(file, std::ios::binary | std::ios::in | std::ios::out);
        f.seekp(4105);
        f.put('Z');
    }
    testing::internal::CaptureStderr();
    vu::capture_open(0);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("has a bad record at 4105; not capturing"),
              std::string::npos);
    EXPECT_FALSE(vu::capture_active(0));
    vu::capture_close_all();
    unsetenv("LW_VU0_CAPTURE");
    std::filesystem::remove_all(dir);
}

}  // namespace

namespace {

// The encoder's words against GNU as, which knows the COP2 macro forms of
// the VU instructions: a macro word is 0x4A000000 | the instruction's low
// 25 bits, so the encoder's shapes (and the decoding the tests above drive
// through them) follow the published encodings.
TEST(VuEncoder, MacroWordsEqualTheCrossAssemblers) {
    struct Case {
        const char* text;
        uint32_t word;
    } cases[] = {
        {"vadd.xyzw $vf3, $vf1, $vf2", up(ADD, XYZW, 3, 1, 2)},
        {"vmulx.xz $vf4, $vf3, $vf1x", up(MULbc, X | Z, 4, 3, 1)},
        {"vmadda.xyzw $ACC, $vf1, $vf2", up2(MADDA, XYZW, 2, 1)},
        {"vopmula.xyz $ACC, $vf1, $vf2", up2(OPMULA, X | Y | Z, 2, 1)},
        {"vopmsub.xyz $vf7, $vf1, $vf2", up(OPMSUB, X | Y | Z, 7, 1, 2)},
        {"vftoi4.xyzw $vf8, $vf5", up2(FTOI4, XYZW, 8, 5)},
        {"vitof0.xyzw $vf9, $vf8", up2(ITOF0, XYZW, 9, 8)},
        {"vclipw.xyz $vf1, $vf2w", up2(CLIP, X | Y | Z, 2, 1)},
        {"vmulq.xyzw $vf11, $vf1, $Q", up(MULq, XYZW, 11, 1, 0)},
        {"vaddi.x $vf3, $vf1, $I", up(ADDi, X, 3, 1, 0)},
        {"vmaxy.yw $vf6, $vf5, $vf1y", up(0x10 | 1, Y | W, 6, 5, 1)},
        {"vdiv $Q, $vf1x, $vf2y", qop(DIV, 1, 0, 2, 1)},
        {"vrsqrt $Q, $vf3z, $vf2x", qop(RSQRT, 3, 2, 2, 0)},
        {"vsqrt $Q, $vf2w", qop(SQRT, 0, 1, 2, 3)},  // SQRT reads no fs lane; the assembler fills fsf 1
        {"vwaitq", WAITQ},
        {"viadd $vi3, $vi1, $vi2", iop(IADD, 3, 1, 2)},
        {"viaddi $vi4, $vi3, -5", iaddi(4, 3, -5)},
        {"vmr32.xyzw $vf12, $vf3", lop2(0x31, XYZW, 12, 3)},
        {"vlqi.xyzw $vf13, ($vi2++)", lop2(0x34, XYZW, 13, 2)},
        {"vsqi.xy $vf1, ($vi12++)", lop2(0x35, X | Y, 12, 1)},
        {"vrinit $R, $vf1x", lop2(0x42, 0, 0, 1)},
        {"vrnext.xyzw $vf14, $R", lop2(0x40, XYZW, 14, 0)},
        {"vmtir $vi5, $vf3y", lop2(0x3C, 1, 5, 3)},
        {"vmfir.y $vf3, $vi9", mfir(Y, 3, 9)},
        {"vcallms 0x918", 0x123u << 6 | 0x38},
        {"vnop", UNOP},
    };
    const std::filesystem::path dir = std::filesystem::temp_directory_path() / ("vuenc_" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    {
        std::ofstream s(dir / "m.s");
        s << "\t.set noreorder\n";
        for (const Case& c : cases) s << "\t" << c.text << "\n";
    }
    const std::string cmd = "mipsel-linux-gnu-as -march=r5900 -o '" + (dir / "m.o").string() + "' '" +
                            (dir / "m.s").string() + "' && mipsel-linux-gnu-objcopy -O binary -j .text '" +
                            (dir / "m.o").string() + "' '" + (dir / "m.bin").string() + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << "the MIPS cross assembler is needed (scripts/setup.sh installs it)";
    const std::vector<uint8_t> bin = read_all(dir / "m.bin");
    ASSERT_GE(bin.size(), sizeof cases / sizeof cases[0] * 4);
    for (size_t k = 0; k < sizeof cases / sizeof cases[0]; k++) {
        uint32_t w;
        std::memcpy(&w, &bin[4 * k], 4);
        EXPECT_EQ(w, 0x4A000000u | (cases[k].word & 0x01FFFFFF)) << cases[k].text;
    }
    std::filesystem::remove_all(dir);
}

}  // namespace
