// Compiled micro programs against the interpreter, through the checking
// mode: programs are compiled in-process for both units and each status
// demand, mapped, registered and started from random register and memory
// states under VUCHECK; a hand-written corpus (divide waits, EFU after EFU,
// flag reads after writes, branches after VI writes, an E bit at the last
// pair, a register jump out of the program, a parked VU0 wait loop, XGKICK
// with stores into the packet) and random well-formed programs give no
// report, for both x86-64 targets. Imports go through thunks that scribble
// the registers the target's convention does not keep (on x64_sysv every
// xmm register, so the function's constants must come back after each call)
// and check MXCSR. A function built from other words than memory holds is
// caught by the checker.

#include <xmmintrin.h>

#include <cstddef>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "ps2/native/native.h"
#include "recomp/vu/vu.h"
#include "tests/ps2/gif/packets.h"
#include "tests/ps2/vu/vu_asm.h"
#include "tests/recomp/vu/vu_corpus.h"
#include "tests/recomp/vu/vu_runs.h"
#include "tests/ps2/vu/vu_fixture.h"
#include "tests/recomp/native/a64_job.h"
#include "tests/recomp/native/native_test_util.h"


namespace {

int bad_mxcsr = 0;
void mxcsr_check() {
    if ((_mm_getcsr() & 0xFFC0) != 0x1F80) bad_mxcsr++;
}

}  // namespace

#define VU_IMPORT3(name, fn)                                                              \
    extern "C" ZL_MS_ABI void zl_body_##name(uint32_t a, uint32_t b, uint32_t c) {         \
        mxcsr_check();                                                                     \
        fn(a, b, c);                                                                       \
    }                                                                                      \
    ZL_THUNK(name)                                                                         \
    ZL_THUNK_SYSV(name)
#define VU_IMPORT1(name, fn)                                                              \
    extern "C" ZL_MS_ABI void zl_body_##name(uint32_t a) {                                 \
        mxcsr_check();                                                                     \
        fn(a);                                                                             \
    }                                                                                      \
    ZL_THUNK(name)                                                                         \
    ZL_THUNK_SYSV(name)
#define VU_IMPORT2(name, fn)                                                              \
    extern "C" ZL_MS_ABI uint64_t zl_body_##name(uint32_t a, uint32_t b) {                 \
        mxcsr_check();                                                                     \
        return fn(a, b);                                                                   \
    }                                                                                      \
    ZL_THUNK(name)                                                                         \
    ZL_THUNK_SYSV(name)
VU_IMPORT3(vu0_pair, ps2::vu::vu0_pair)
VU_IMPORT3(vu1_pair, ps2::vu::vu1_pair)
VU_IMPORT1(vu0_upper, ps2::vu::vu0_upper)
VU_IMPORT1(vu1_upper, ps2::vu::vu1_upper)
VU_IMPORT1(vu0_wait, ps2::vu::vu0_wait)
VU_IMPORT1(vu1_wait, ps2::vu::vu1_wait)
VU_IMPORT2(vu0_lower, ps2::vu::vu0_lower)
VU_IMPORT2(vu1_lower, ps2::vu::vu1_lower)
VU_IMPORT2(vu0_branch_vi, ps2::vu::vu0_branch_vi)
VU_IMPORT2(vu1_branch_vi, ps2::vu::vu1_branch_vi)
// The natively lowered halves' imports.
VU_IMPORT2(vu_efu, ps2::native::efu_import)
#define VU_IMPORT1R(name, fn)                                                             \
    extern "C" ZL_MS_ABI uint64_t zl_body_##name(uint32_t a) {                             \
        mxcsr_check();                                                                     \
        return uint64_t(fn(a));                                                            \
    }                                                                                      \
    ZL_THUNK(name)                                                                         \
    ZL_THUNK_SYSV(name)
VU_IMPORT1R(vu1_xgkick, ps2::vu::vu1_xgkick)
VU_IMPORT1R(vu1_kick_store, ps2::vu::vu1_kick_store)

namespace {

using namespace vu_fixture;
using namespace vu_asm;
using namespace vu_corpus;
namespace rvu = recomp::vu;
namespace rn = recomp::native;

// The imports for code of the target: thunks of its convention.
std::map<std::string, const void*> bindings(int32_t arch) {
    const bool sysv = arch == rn::x64_sysv;
#define THUNK(name) (sysv ? reinterpret_cast<const void*>(zl_sthunk_##name) : reinterpret_cast<const void*>(zl_thunk_##name))
    return {
        {"vu.upper", THUNK(vu0_upper)},
        {"vu1.upper", THUNK(vu1_upper)},
        {"vu.wait", THUNK(vu0_wait)},
        {"vu1.wait", THUNK(vu1_wait)},
        {"vu.vf", &vu::vu0},
        {"vu1.vf", &vu::vu1},
        {"vu.run_pc", &vu::vu_runs[0].run_pc},
        {"vu.run_budget", &vu::vu_runs[0].run_budget},
        {"vu.scratch", vu::vu_runs[0].scratch},
        {"vu1.run_pc", &vu::vu_runs[1].run_pc},
        {"vu1.run_budget", &vu::vu_runs[1].run_budget},
        {"vu1.scratch", vu::vu_runs[1].scratch},
        {"vu.pair", THUNK(vu0_pair)},
        {"vu1.pair", THUNK(vu1_pair)},
        {"vu.lower", THUNK(vu0_lower)},
        {"vu1.lower", THUNK(vu1_lower)},
        {"vu.branch_vi", THUNK(vu0_branch_vi)},
        {"vu1.branch_vi", THUNK(vu1_branch_vi)},
        {"vu.k", (ps2::native::native_imports(), ps2::native::vu_k_block())},
        {"vu.status_stale", &vu::vu0_status_stale},
        {"vu.mem", vu::vu0_mem},
        {"vu1.mem", vu::vu1_mem},
        {"vu1.top", &vu::vifs[1].top},
        {"vu.itop", &vu::vifs[0].itop},
        {"vu1.itop", &vu::vifs[1].itop},
        {"vu.efu", THUNK(vu_efu)},
        {"vu1.xgkick", THUNK(vu1_xgkick)},
        {"vu1.kick_store", THUNK(vu1_kick_store)},
    };
#undef THUNK
}

constexpr int32_t TARGETS[2] = {rn::x64_win, rn::x64_sysv};
const char* target_name(int32_t arch) { return arch == rn::x64_sysv ? "x64_sysv" : "x64_win"; }

class VuNative : public vu_runs::Runs {
protected:
    void SetUp() override {
        Runs::SetUp();
        bad_mxcsr = 0;
        zl_misaligned_calls = 0;
    }
    void TearDown() override {
        Runs::TearDown();
        ps2::cpu::native_sysv = false;
        for (native_test::Mapped& m : maps) native_test::unmap(m);
        maps.clear();
    }
    // Compiles words (from address 0) and registers the function for the
    // spans of registered (the same words unless a test plants others). The
    // status bits kept are at least those the program's own flag reads need,
    // as the tool never keeps fewer.
    const vu::Vu_Compiled* compile(int unit, const std::vector<uint32_t>& words, uint32_t status_kept,
                                   const std::vector<uint32_t>* registered = nullptr) {
        const rvu::Vu_Program own{words, {}, {0}};
        status_kept = std::max(status_kept, rvu::status_kept_of(std::span(&own, 1)));
        rn::Asm a = native_test::make(arch, true);
        int64_t pos = 0;
        const uint32_t entries[1] = {0};
        rvu::native_program(a, words, {}, entries, unit ? rvu::Unit::VU1 : rvu::Unit::VU0, status_kept,
                            unit == 1, pos);
        maps.push_back(native_test::map_exec(a, bindings(arch)));
        // The run loop enters the function by the convention of its file.
        ps2::cpu::native_sysv = arch == rn::x64_sysv;
        kept_words.push_back(registered ? *registered : words);
        const vu::Micro_Range r{0, kept_words.back()};
        vu::micro_register(vu::vu_registries[unit], std::span(&r, 1), nullptr, maps.back().base + pos,
                           status_kept == 0 ? 0 : status_kept);
        return vu::vu_registries[unit].programs.back();
    }
    // VU1's cycle count after a run from pc 0, compiled or interpreted, with
    // the unit and its memory put back after. The checker does not compare
    // it; a program that counts its pairs must count them as the
    // interpreter does.
    static int32_t cycles_after(int unit, bool compiled) {
        vu::Vu& v = unit ? vu::vu1 : vu::vu0;
        const vu::Vu before = v;
        const std::vector<uint8_t> mem(v.mem.begin(), v.mem.end());
        vu::vu1_kick_mute = true;
        vu::vu_run(unit, 0, compiled);
        if (unit == 1) vu::vu1_kick_flush();
        vu::vu1_kick_mute = false;
        const int32_t cycles = v.cycle - before.cycle;
        v = before;
        std::memcpy(v.mem.data(), mem.data(), mem.size());
        return cycles;
    }
    // The function called as the run loop calls it, from a pc with a
    // budget: the exit pc cell and the budget left.
    struct Exit {
        uint32_t run_pc;
        int32_t budget;
    };
    static Exit call(int unit, const vu::Vu_Compiled* c, uint32_t pc, int32_t budget) {
        vu::Vu_Run& run = vu::vu_runs[unit];
        run.run_pc = pc;
        run.run_budget = budget;
        ps2::cpu::native_enter(reinterpret_cast<ps2::cpu::Native_Fn>(const_cast<void*>(c->code)));
        return {run.run_pc, run.run_budget};
    }
    // The target the next compile builds for.
    int32_t arch = rn::x64_win;
    std::vector<native_test::Mapped> maps;
    std::vector<std::vector<uint32_t>> kept_words;
};

// ---------------------------------------------------------------------------
// Hand-written programs.

TEST_F(VuNative, HandWrittenProgramsAgreeWithTheInterpreter) {
    const std::vector<std::pair<std::string, Program>> corpus = hand_corpus();
    std::mt19937 rng(43);
    for (int32_t target : TARGETS)
    for (const auto& [name, prog] : corpus)
        for (int unit = 0; unit < 2; unit++)
            for (uint32_t kept : {0u, 15u, 4095u}) {
                SCOPED_TRACE(name + " on vu" + std::to_string(unit) + " keeping " + std::to_string(kept) + " for " +
                             target_name(target));
                arch = target;
                SetUp();
                std::vector<uint32_t> words = prog.words;
                if (unit == 1 && name == "E bit at the last pair") continue;
                load(unit, words);
                const vu::Vu_Compiled* c = compile(unit, words, kept);
                for (int round = 0; round < 4; round++) {
                    randomise(rng, unit);
                    vu::Vu& v = unit ? vu::vu1 : vu::vu0;
                    if (round == 0) v.vi[1] = 2;
                    if (round == 1) v.vi[2] = v.vi[1];
                    if (unit == 1) {
                        EXPECT_EQ(cycles_after(1, true), cycles_after(1, false)) << "the pairs counted";
                    }
                    EXPECT_EQ(check_start(unit, 0), 0);
                }
                EXPECT_EQ(c->runs, unit == 1 ? 8 : 4);
                EXPECT_EQ(bad_mxcsr, 0);
                EXPECT_EQ(zl_misaligned_calls, 0);
            }
}

TEST_F(VuNative, ARegisterJumpLeavesTheProgramAndTheInterpreterGoesOn) {
    for (int unit = 0; unit < 2; unit++) {
        SetUp();
        const Program p = jump_out();
        Program tail;
        tail.pair(UNOP, iaddiu(7, 0, 0x33));
        tail.pair(UNOP | E_BIT, LNOP);
        tail.pair(UNOP, LNOP);
        // Memory: the program at 0, NOP pairs, and at 0x200 (vi3 * 8) code the
        // function does not have.
        std::vector<uint32_t> mem(0x400 / 4);
        for (size_t k = 0; k < mem.size(); k += 2) mem[k] = LNOP, mem[k + 1] = UNOP;
        std::copy(p.words.begin(), p.words.end(), mem.begin());
        std::copy(tail.words.begin(), tail.words.end(), mem.begin() + 0x200 / 4);
        load(unit, mem);
        compile(unit, p.words, 4095);
        std::mt19937 rng(7);
        randomise(rng, unit);
        EXPECT_EQ(check_start(unit, 0), 0);
        const vu::Vu& v = unit ? vu::vu1 : vu::vu0;
        EXPECT_EQ(v.vi[7], 0x33);
        EXPECT_EQ(v.vi[4], 1) << "the delay slot ran";
    }
}

TEST_F(VuNative, AParkedVu0WaitLoopResumesOnCtc2) {
    Program p;
    p.pair(UNOP, iaddiu(2, 2, 1));              // 0x00
    p.pair(0x000002FF, ibeq(1, 0, -1));         // 0x08: wait while vi1 == 0
    p.pair(0x000002FF, LNOP);                   // 0x10 delay slot
    p.pair(UNOP, iaddiu(3, 1, 2));              // 0x18
    p.pair(UNOP | E_BIT, LNOP);
    p.pair(UNOP, LNOP);
    load(0, p.words);
    compile(0, p.words, 4095);
    vu::vu0.vi[1] = 0;
    EXPECT_EQ(check_start(0, 0), 0);
    EXPECT_TRUE(vu::vu0_parked);
    EXPECT_EQ(vu::vu0.tpc, 0x08u);
    vu::vu_check_on = false;
    vu::vu0_ctrl_write(1, 5);  // CTC2 vi1 resumes the loop
    EXPECT_FALSE(vu::vu0_parked);
    EXPECT_EQ(vu::vu0.vi[3], 7);
    EXPECT_EQ(vu::vu0.vi[2], 1);
}

TEST_F(VuNative, XgkickWithStoresIntoThePacketAgrees) {
    // The runtime keeps a store's old quadword when the GIF has read it
    // already, by the cycles since the kick: with 8 pairs between, the
    // store into quadword 1 comes after it was read (kept), the one into
    // quadword 6 before (sent as stored). Compiled code must have counted
    // its pairs into the cycle at the store.
    for (int between : {1, 8}) {
        SCOPED_TRACE(between);
        const Program p = kick_with_stores(between);
        load(1, p.words);
        compile(1, p.words, 15);
        std::mt19937 rng(5);
        randomise(rng, 1);
        kick_packets();
        gs_sink::clear();
        EXPECT_EQ(check_start(1, 0), 0);
        EXPECT_EQ(gs_sink::count(gs_sink::Kind::Image), 3u) << "two pieces and one packet, sent once";
    }
}

TEST_F(VuNative, ARunawayLoopSpendsTheBudgetPairByPair) {
    // Three pairs a lap, never ending: both runs stop after 16,777,216 pairs
    // at the same pc with the same count in vi1.
    Program p;
    p.pair(UNOP, iaddiu(1, 1, 1));
    p.pair(UNOP, b(-2));
    p.pair(UNOP, iaddiu(2, 2, 1));
    load(1, p.words);
    compile(1, p.words, 4095);
    testing::internal::CaptureStderr();
    EXPECT_EQ(check_start(1, 0), 0);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(vu::vu1.vi[1], uint16_t((vu::VU_BUDGET + 2) / 3));
    EXPECT_EQ(vu::vu1.tpc, 8u * (vu::VU_BUDGET % 3));

    // All of VU0's memory, with no branch ever taken: the branch at the
    // last pair but one goes on past the end of memory to pair 0.
    SetUp();
    Program all;
    for (int k = 0; k < 512; k++)
        all.pair(UNOP, k == 3 ? iaddiu(1, 1, 1) : k == 510 ? ibne(0, 0, 5) : LNOP);
    load(0, all.words);
    compile(0, all.words, 4095);
    testing::internal::CaptureStderr();
    EXPECT_EQ(check_start(0, 0), 0);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(vu::vu0.vi[1], uint16_t((vu::VU_BUDGET - 4) / 512 + 1));
    EXPECT_EQ(vu::vu0.tpc, 8u * (vu::VU_BUDGET % 512));
}

TEST_F(VuNative, AFunctionOfOtherWordsIsCaught) {
    // The function computes ADD.xyw, memory holds ADD.xyzw: one lane differs.
    Program built, held;
    built.pair(up(ADD, X | Y | W, 3, 1, 2), LNOP);
    built.pair(UNOP | E_BIT, LNOP);
    built.pair(UNOP, LNOP);
    held.pair(up(ADD, XYZW, 3, 1, 2), LNOP);
    held.pair(UNOP | E_BIT, LNOP);
    held.pair(UNOP, LNOP);
    load(1, held.words);
    compile(1, built.words, 4095, &held.words);
    vu::vu1.vf[1].f[2] = 1.0f;
    vu::vu1.vf[2].f[2] = 2.0f;
    testing::internal::CaptureStderr();
    EXPECT_EQ(check_start(1, 0), 1);
    const std::string text = testing::internal::GetCapturedStderr();
    EXPECT_EQ(text.rfind("vucheck: vu1 program 0 entry 0000 differs: kick false vf true vi false", 0), 0u) << text;
    EXPECT_NE(text.find("\n  vf3 00000000 00000000 40400000 00000000 / 00000000 00000000 00000000 00000000\n"),
              std::string::npos)
        << text;
    EXPECT_EQ(vu::vu1.vf[3].f[2], 3.0f) << "the interpreted outcome stands";
}

// ---------------------------------------------------------------------------
// The function's own bookkeeping, called directly: exits, the count of
// pairs in cycle and in the budget (which the checker does not compare).

TEST_F(VuNative, ExitsCyclesAndBudgetSpentAsTheInterpreterSpendsThem) {
    // VU1 with XGKICK counts its pairs. Pairs 0-2 only run uppers, so three
    // counted pairs run into pair 3 by fall-through; pair 5 branches back
    // to 3 while vi1 is not 0.
    Program loop;
    loop.pair(up(ADD, XYZW, 3, 1, 2), LNOP);             // 0x00
    loop.pair(up(ADD, XYZW, 4, 1, 2), LNOP);             // 0x08
    loop.pair(up(ADD, XYZW, 5, 1, 2), LNOP);             // 0x10
    loop.pair(up(ADD, XYZW, 6, 1, 2), isubiu(1, 1, 1));  // 0x18
    loop.pair(up(ADD, XYZW, 7, 1, 2), LNOP);             // 0x20
    loop.pair(UNOP, ibne(1, 0, -3));                     // 0x28
    loop.pair(UNOP, LNOP);                               // 0x30
    loop.pair(UNOP | E_BIT, LNOP);                       // 0x38
    loop.pair(UNOP, LNOP);                               // 0x40
    loop.pair(UNOP, xgkick(0));                          // never reached
    loop.pair(UNOP, LNOP);
    // JR to vi3 * 8, outside the program.
    const Program out = jump_out();
    struct Case {
        const char* name;
        int unit;
        const Program* prog;
        uint32_t pc;
        uint16_t vi1;
        int32_t budget;
        uint32_t run_pc;
        int32_t pairs;   // spent from the budget
        int32_t cycles;  // added to cycle
    };
    const Case cases[] = {
        {"from the start, one lap back", 1, &loop, 0x00, 2, 1000, 0x48 | 0x80000000u, 13, 13},
        {"entered where pairs are carried", 1, &loop, 0x18, 1, 1000, 0x48 | 0x80000000u, 6, 6},
        {"a pc that is no entry", 1, &loop, 0x60, 1, 1000, 0x60, 0, 0},
        {"a budget short of the longest stretch", 1, &loop, 0x00, 2, 5, 0x00, 0, 0},
        {"a register jump out", 1, &out, 0x00, 0, 1000, 0x200, 4, 4},
        {"no counted pairs on VU0", 0, &loop, 0x00, 2, 1000, 0x48 | 0x80000000u, 13, 0},
    };
    for (int32_t target : TARGETS)
    for (const Case& k : cases) {
        SCOPED_TRACE(std::string(k.name) + " for " + target_name(target));
        arch = target;
        SetUp();
        load(k.unit, k.prog->words);
        const vu::Vu_Compiled* c = compile(k.unit, k.prog->words, 4095);
        vu::Vu& v = k.unit ? vu::vu1 : vu::vu0;
        v.vi[1] = k.vi1;
        v.cycle = 100;
        const Exit x = call(k.unit, c, k.pc, k.budget);
        EXPECT_EQ(x.run_pc, k.run_pc);
        EXPECT_EQ(k.budget - x.budget, k.pairs);
        EXPECT_EQ(v.cycle - 100, k.cycles);
    }
}

TEST_F(VuNative, AWaitLoopParksOnItsSecondLapOnceNothingIsInFlight) {
    // 0x00 DIV (lands 7 cycles on), 0x08-0x10 a loop on itself while vi1 is 0.
    Program p;
    p.pair(UNOP, qop(DIV, 1, 0, 2, 0));        // 0x00
    p.pair(0x000002FF, ibeq(1, 0, -1));        // 0x08
    p.pair(0x000002FF, LNOP);                  // 0x10
    p.pair(UNOP | E_BIT, LNOP);                // 0x18
    p.pair(UNOP, LNOP);
    Program idle;  // the same loop with nothing in flight
    idle.pair(UNOP, iaddiu(2, 2, 1));
    for (size_t k = 2; k < p.words.size(); k++) idle.words.push_back(p.words[k]);
    struct Case {
        const char* name;
        const Program* prog;
        int32_t pairs;
    };
    // Laps of two pairs: the second parks when Q has landed by the step
    // after it, as the interpreter's run loop would enter.
    for (const Case& k : {Case{"settled", &idle, 5}, Case{"a division in flight", &p, 7}}) {
        SCOPED_TRACE(k.name);
        SetUp();
        load(0, k.prog->words);
        const vu::Vu_Compiled* c = compile(0, k.prog->words, 4095);
        vu::vu0.vf[1].f[0] = 3.0f;
        vu::vu0.vf[2].f[0] = 2.0f;
        const Exit x = call(0, c, 0, 1000);
        EXPECT_EQ(x.run_pc, 0x08u | 0x40000000u);
        EXPECT_EQ(1000 - x.budget, k.pairs);
        EXPECT_EQ(vu::vu0.pend, 0u);
        if (k.prog == &p) {
            EXPECT_EQ(vu::vu0.q, 1.5f) << "the division landed before the park";
        }
        // Through the run loop and the checker both runs park.
        SetUp();
        load(0, k.prog->words);
        compile(0, k.prog->words, 4095);
        EXPECT_EQ(check_start(0, 0), 0);
        EXPECT_TRUE(vu::vu0_parked);
    }
}

TEST_F(VuNative, DelayedBranchesAreFixedWhereThePairsBeforeAreStraightLine) {
    // vi1 written 1 to 4 pairs before a branch that reads it; the branch
    // stands at pair 4 or 5 after filler pairs. At pair 4 the rule cannot
    // look past the program's start, unless a flag test ends it early.
    struct Case {
        const char* name;
        std::vector<uint32_t> before;  // the lowers of the pairs before the branch
        int64_t fixed;
    };
    const Case cases[] = {
        {"written just before, at pair 4", {LNOP, LNOP, LNOP, iaddiu(1, 1, 1)}, 0},
        {"written just before, at pair 5", {LNOP, LNOP, LNOP, LNOP, iaddiu(1, 1, 1)}, 0},
        {"written just before, at pair 6", {LNOP, LNOP, LNOP, LNOP, LNOP, iaddiu(1, 1, 1)}, 1},
        {"a flag test two before ends the rule", {LNOP, LNOP, fmand(1, 2), iaddiu(1, 1, 1)}, 1},
        {"written by each pair before", {iaddiu(1, 1, 1), iaddiu(1, 1, 2), iaddiu(1, 1, 3), iaddiu(1, 1, 4)}, 0},
        {"written three and one before", {LNOP, LNOP, LNOP, iaddiu(1, 1, 3), LNOP, iaddiu(1, 1, 1)}, 1},
    };
    std::mt19937 rng(11);
    for (const Case& k : cases) {
        for (int unit = 0; unit < 2; unit++) {
            SCOPED_TRACE(std::string(k.name) + " on vu" + std::to_string(unit));
            SetUp();
            Program p;
            for (uint32_t lower : k.before) p.pair(UNOP, lower);
            p.pair(UNOP, ibne(1, 2, 2));
            p.pair(UNOP, iaddiu(5, 5, 1));
            p.pair(UNOP | E_BIT, iaddiu(6, 0, 7));
            p.pair(UNOP, LNOP);
            p.pair(UNOP | E_BIT, iaddiu(6, 0, 9));
            p.pair(UNOP, LNOP);
            load(unit, p.words);
            rvu::vu_counters[unit] = {};
            compile(unit, p.words, 4095);
            EXPECT_EQ(rvu::vu_counters[unit].delayed, 1);
            EXPECT_EQ(rvu::vu_counters[unit].fixed, k.fixed);
            for (int round = 0; round < 4; round++) {
                randomise(rng, unit);
                vu::Vu& v = unit ? vu::vu1 : vu::vu0;
                // Both outcomes of the branch: vi2 equal to vi1 before or after the write.
                v.vi[2] = uint16_t(round < 2 ? v.vi[1] : v.vi[1] + 1);
                EXPECT_EQ(check_start(unit, 0), 0);
            }
        }
    }
}

TEST_F(VuNative, RoundingAndStallsAreChosenAtCompileTime) {
    // Round toward zero where float adds and multiplies outnumber the
    // runtime calls for XGKICK and the EFU five to one; a stall, of one
    // known length or not, is the function's own work, never a call of the
    // wait import (the cycles it counts are checked against the
    // interpreter's in the corpora).
    auto floats = [](int n, bool efu_op) {
        Program p;
        for (int k = 0; k < n; k++) p.pair(up(k % 2 ? MUL : ADD, XYZW, 3 + k, 1, 2), LNOP);
        if (efu_op) p.pair(UNOP, efu(0x78, 1, 0));
        p.pair(UNOP | E_BIT, LNOP);
        p.pair(UNOP, LNOP);
        return p;
    };
    struct Case {
        const char* name;
        Program prog;
        bool round_zero;
    };
    const Case cases[] = {
        {"five float ops beside an EFU op", floats(5, true), true},
        {"four float ops beside an EFU op", floats(4, true), false},
        {"float ops only", floats(2, false), true},
        {"no float op", branch_after_vi_write(2), false},
        {"a division waited for at once", divide_wait(0), true},
        {"a division waited for after six pairs", divide_wait(6), true},
    };
    for (int32_t target : TARGETS)
    for (const Case& k : cases) {
        SCOPED_TRACE(std::string(k.name) + " for " + target_name(target));
        rn::Asm a = native_test::make(target, true);
        int64_t pos = 0;
        const uint32_t entries[1] = {0};
        rvu::native_program(a, k.prog.words, {}, entries, rvu::Unit::VU1, 4095, true, pos);
        const int64_t end = rn::code_pos(a);
        const int64_t size = native_test::lay_out(a);
        int mxcsr = 0, waits = 0;
        for (const std::string& line : native_test::decode(a, pos, end, size)) {
            mxcsr += line.rfind("ldmxcsr", 0) == 0;
            waits += line.find("[imp:vu1.wait]") != std::string::npos;
        }
        EXPECT_EQ(mxcsr > 0, k.round_zero);
        EXPECT_EQ(waits, 0);
    }
}

// On x64_sysv the four constants of vu.k come into xmm12-xmm15 at entry, in
// the order given, and the clamps and masks read them there: no instruction
// of the function reads one from memory except those loads (and their
// repeats after calls, which the scribbling thunks check by running).
TEST_F(VuNative, OnSystemVTheHeldConstantsAreRegisterOperands) {
    Program p;
    for (int k = 0; k < 6; k++) p.pair(up(k % 2 ? MUL : ADD, XYZW, 3 + k, 1, 2), LNOP);
    p.pair(up(MUL, XYZW, 9, 3, 4), efu(0x7C, 1, 0));  // ESIN calls the runtime
    p.pair(UNOP | E_BIT, LNOP);
    p.pair(UNOP, LNOP);
    rn::Asm a = native_test::make(rn::x64_sysv, true);
    int64_t pos = 0;
    const uint32_t entries[1] = {0};
    rvu::native_program(a, p.words, {}, entries, rvu::Unit::VU1, 4095, true, pos);
    const int64_t end = rn::code_pos(a);
    const int64_t size = native_test::lay_out(a);
    const std::vector<std::string> lines = native_test::decode(a, pos, end, size);
    std::vector<std::string> held;  // the memory operand of xmm12 + k
    size_t first = lines.size();
    for (size_t i = 0; i < lines.size() && held.size() < 4; i++) {
        const std::string want = "movdqu xmm" + std::to_string(12 + held.size()) + ", [rbx";
        if (lines[i].rfind(want, 0) != 0) continue;
        first = std::min(first, i);
        held.push_back(lines[i].substr(lines[i].find('[')));
    }
    ASSERT_EQ(held.size(), 4u);
    // vu.k's largest finite, sign mask, smallest normal, magnitude mask, as
    // displacements from the first.
    auto disp = [](const std::string& m) { return std::stoi(m.substr(4)); };
    EXPECT_EQ(disp(held[1]) - disp(held[0]), 16 - 32);
    EXPECT_EQ(disp(held[2]) - disp(held[0]), 448 - 32);
    EXPECT_EQ(disp(held[3]) - disp(held[0]), 48 - 32);
    int reg_uses = 0, reloads = 0;
    for (size_t i = 0; i < lines.size(); i++) {
        const std::string& l = lines[i];
        bool load = false;
        for (int k = 0; k < 4; k++)
            if (l == "movdqu xmm" + std::to_string(12 + k) + ", " + held[k]) load = true;
        if (load) {
            reloads += i > first + 3;
            continue;
        }
        for (const std::string& m : held) EXPECT_EQ(l.find(m), std::string::npos) << l;
        // Written by nothing but their loads.
        const size_t sp = l.find(' ');
        const std::string dst = sp == std::string::npos ? "" : l.substr(sp + 1, l.find(',') - sp - 1);
        for (int k = 12; k < 16; k++) EXPECT_NE(dst, "xmm" + std::to_string(k)) << l;
        reg_uses += l.find(", xmm1") != std::string::npos && l.find(", xmm1,") == std::string::npos &&
                    l.back() >= '2' && l.back() <= '5' && l[l.size() - 2] == '1';
    }
    EXPECT_GT(reg_uses, 12) << "the clamps read the constants from their registers";
    EXPECT_GE(reloads, 4) << "the EFU call reloads them";
}

// ---------------------------------------------------------------------------
// Random well-formed programs: straight code with forward branches, every
// lower that keeps to the data memory, uppers of both tables.

TEST_F(VuNative, RandomProgramsAgreeWithTheInterpreter) {
    std::mt19937 rng(20261219);
    int runs = 0;
    for (int k = 0; k < 240; k++) {
        const int unit = k % 2;
        arch = TARGETS[k / 2 % 2];
        const uint32_t kept = (k / 2) % 3 == 0 ? 0 : (k / 2) % 3 == 1 ? 15 : 4095;
        SCOPED_TRACE("program " + std::to_string(k));
        SetUp();
        const std::vector<uint32_t> words = random_program(rng, unit, 8 + rng() % 40);
        load(unit, words);
        const vu::Vu_Compiled* c = compile(unit, words, kept);
        for (int round = 0; round < 2; round++) {
            randomise(rng, unit);
            ASSERT_EQ(check_start(unit, 0), 0);
        }
        runs += int(c->runs);
        EXPECT_EQ(bad_mxcsr, 0);
    }
    EXPECT_EQ(runs, 480);
}

// The interpreter's call sites that compiled programs keep, by import and
// reason: only the runtime's own kinds, which the lowering never takes.
TEST_F(VuNative, OnlyTheRuntimesOwnKindsCallTheInterpreter) {
    using Left = std::map<std::string, int64_t>;
    auto keys = [](const Left& m) {
        std::set<std::string> k;
        for (const auto& [what, n] : m) k.insert(what);
        return k;
    };
    std::mt19937 rng(0x1EF7);
    for (int unit : {0, 1}) {
        SCOPED_TRACE(unit);
        SetUp();
        rvu::vu_counters[unit] = {};
        for (int k = 0; k < 40; k++) compile(unit, random_program(rng, unit, 8 + rng() % 40), 4095);
        // Every lower and upper kind of the corpus is lowered; VU0's memory
        // forms keep their path to the other unit's registers.
        const std::set<std::string> window = unit ? std::set<std::string>{} : std::set<std::string>{"vu.lower VU0 window"};
        EXPECT_EQ(keys(rvu::vu_counters[unit].left), window);
        rvu::vu_counters[unit] = {};
        Program p;
        for (uint32_t code : {0x40u, 0x41u, 0x42u, 0x43u}) p.pair(UNOP, lop2(code, 0, 1, 2));  // the random unit
        p.pair(UNOP, fsset(0xFC0));     // an order-3 pair
        p.pair(UNOP, lop2(0x77, 0, 1, 2));  // no such EFU code
        p.pair(up2(0x2B, XYZW, 1, 2), LNOP);  // no such upper code
        if (unit == 0) {
            p.pair(UNOP, lop2(0x68, 0, 1, 0));  // XTOP
            p.pair(UNOP, xgkick(1));
        }
        p.pair(UNOP | E_BIT, LNOP);
        p.pair(UNOP, LNOP);
        compile(unit, p.words, 4095);
        const std::string u = unit ? "vu1." : "vu.";
        std::set<std::string> want = {u + "lower random unit", u + "pair order 3", u + "lower undefined code",
                                      u + "upper undefined code"};
        if (unit == 0) want.insert("vu.lower XTOP or XGKICK on VU0");
        EXPECT_EQ(keys(rvu::vu_counters[unit].left), want);
        EXPECT_EQ(rvu::vu_counters[unit].left[u + "lower random unit"], 4);
    }
}

}  // namespace

// ---------------------------------------------------------------------------
// The natively lowered halves under the checking mode: random programs of
// every upper kind and of the lower kinds that keep to the data memory,
// from registers and memory at the float edges (NaN and infinity
// patterns, denormals, both zeros, the largest value).

TEST_F(VuNative, RandomProgramsAtTheFloatEdgesAgree) {
    std::mt19937 rng(0xED6E5);
    for (int k = 0; k < 160; k++) {
        const int unit = k % 2;
        arch = TARGETS[k / 2 % 2];
        SCOPED_TRACE("program " + std::to_string(k));
        SetUp();
        Program p;
        p.words = edge_program(rng, unit);
        load(unit, p.words);
        compile(unit, p.words, 4095);
        for (int round = 0; round < 3; round++) {
            randomise_edges(rng, unit);
            ASSERT_EQ(check_start(unit, 0), 0);
        }
        EXPECT_EQ(bad_mxcsr, 0);
    }
}

// ---------------------------------------------------------------------------
// arm64: the same programs as AArch64 functions, run under qemu-aarch64 by
// the run harness from the state the host wrote (the unit's record, its data
// memory, the run cells), against the x64_sysv function of the same program
// from the same state, which the tests above hold to the interpreter: the
// record, the data memory, the scratch, the exit pc and the budget left
// agree. A run that reaches the machine's side (the interpreter's halves,
// the EFU's series, XGKICK) is listed, not compared.
TEST_F(VuNative, OnArm64TheFunctionsUnderQemuAgreeWithX64) {
    constexpr uint32_t ENTRY = 0x00100000;
    constexpr size_t RECORD = offsetof(vu::Vu, mem);
    std::vector<std::pair<std::string, std::vector<uint32_t>>> programs;
    for (const auto& [name, prog] : hand_corpus()) programs.emplace_back(name, prog.words);
    std::mt19937 rng(20261220);
    for (int k = 0; k < 40; k++) programs.emplace_back("random " + std::to_string(k), random_program(rng, k % 2, 8 + rng() % 40));
    for (int k = 0; k < 40; k++) programs.emplace_back("edges " + std::to_string(k), edge_program(rng, k % 2));
    ps2::native::native_imports();
    const std::vector<uint8_t> vk(ps2::native::vu_k_block(), ps2::native::vu_k_block() + ps2::native::VU_K_BYTES);
    int compared = 0, listed = 0;
    for (size_t n = 0; n < programs.size(); n++)
        for (int unit = 0; unit < 2; unit++) {
            const auto& [name, words] = programs[n];
            const bool edges = name.rfind("edges ", 0) == 0;
            if ((edges || name.rfind("random ", 0) == 0) && std::stoi(name.substr(name.find(' ') + 1)) % 2 != unit)
                continue;
            if (unit == 1 && name == "E bit at the last pair") continue;
            SCOPED_TRACE(name + " on vu" + std::to_string(unit));
            const uint32_t kept = n % 3 == 0 ? 0 : n % 3 == 1 ? 15 : 4095;
            arch = rn::x64_sysv;
            SetUp();
            load(unit, words);
            const vu::Vu_Compiled* c = compile(unit, words, kept);
            const rvu::Vu_Program own{words, {}, {0}};
            rn::Asm a = native_test::make(rn::arm64, true);
            int64_t pos = 0;
            const uint32_t entries[1] = {0};
            rvu::native_program(a, words, {}, entries, unit ? rvu::Unit::VU1 : rvu::Unit::VU0,
                                std::max(kept, rvu::status_kept_of(std::span(&own, 1))), unit == 1, pos);
            const rn::Blob_Entry entry{ENTRY, uint32_t(pos)};
            native_test::A64_Machine m;
            m.file = rn::make_blob(a, std::span(&entry, 1), {}, {}, {});
            m.imports = a.imp_names;
            m.spr.assign(16384, 0);
            m.code_pages.assign(8192, 0);
            m.gs.assign(8192, 0);
            m.vk = vk;
            vu::Vu& v = unit ? vu::vu1 : vu::vu0;
            vu::Vu_Run& run = vu::vu_runs[unit];
            for (int round = 0; round < 3; round++) {
                if (edges) randomise_edges(rng, unit);
                else randomise(rng, unit);
                // A small budget in one round: the function stops where the
                // interpreter's run would and says where.
                const int32_t budget = round == 2 ? int32_t(1 + rng() % 6) : 100000;
                std::memset(run.scratch, 0, sizeof run.scratch);
                const auto bytes = [](const void* p, size_t n) {
                    return std::vector<uint8_t>(static_cast<const uint8_t*>(p), static_cast<const uint8_t*>(p) + n);
                };
                const std::vector<uint8_t> rec = bytes(&v, RECORD), mem = bytes(v.mem.data(), v.mem.size());
                const std::map<std::string, std::vector<uint8_t>> start = {
                    {unit ? "vu1.vf" : "vu.vf", rec},
                    {unit ? "vu1.mem" : "vu.mem", mem},
                    {unit ? "vu1.scratch" : "vu.scratch", bytes(run.scratch, sizeof run.scratch)},
                    {unit ? "vu1.run_pc" : "vu.run_pc", {0, 0, 0, 0}},
                    {unit ? "vu1.run_budget" : "vu.run_budget", bytes(&budget, 4)},
                    {"vu.status_stale", bytes(&vu::vu0_status_stale, 4)},
                    {"vu1.top", bytes(&vu::vifs[1].top, 4)},
                    {unit ? "vu1.itop" : "vu.itop", bytes(&vu::vifs[unit].itop, 4)},
                };
                m.vf = unit ? std::vector<uint8_t>(RECORD, 0) : rec;
                m.cells.clear();
                for (const std::string& imp : a.imp_names)
                    if (imp != "vu.vf" && start.count(imp)) m.cells.emplace_back(imp, start.at(imp));
                std::string error;
                const std::vector<native_test::A64_Result> got =
                    native_test::a64_run_job(m, {native_test::A64_Start{ENTRY, std::vector<uint8_t>(848, 0), 1000}},
                                             &error);
                ASSERT_EQ(error, "");
                ASSERT_EQ(got.size(), 1u);
                const Exit want = call(unit, c, 0, budget);
                if (got[0].status != native_test::A64_RAN) {
                    listed++;
                    std::memcpy(&v, rec.data(), RECORD);
                    continue;
                }
                auto cell = [&](const std::string& imp) -> const std::vector<uint8_t>& {
                    if (imp == "vu.vf") return got[0].vf;
                    for (size_t i = 0; i < m.cells.size(); i++)
                        if (m.cells[i].first == imp) return got[0].cells[i];
                    static const std::vector<uint8_t> none;
                    return none;
                };
                const std::string u = unit ? "vu1." : "vu.";
                const std::vector<uint8_t>& pc = cell(u + "run_pc");
                const std::vector<uint8_t>& left = cell(u + "run_budget");
                uint32_t got_pc = ~0u;
                int32_t got_budget = -1;
                if (pc.size() == 4) std::memcpy(&got_pc, pc.data(), 4);
                if (left.size() == 4) std::memcpy(&got_budget, left.data(), 4);
                EXPECT_EQ(got_pc, want.run_pc) << "round " << round;
                EXPECT_EQ(got_budget, want.budget) << "round " << round;
                const std::vector<uint8_t>& got_rec = cell(unit ? "vu1.vf" : "vu.vf");
                ASSERT_GE(got_rec.size(), RECORD);
                for (size_t b = 0; b < RECORD; b += 4)
                    if (std::memcmp(got_rec.data() + b, reinterpret_cast<const uint8_t*>(&v) + b, 4) != 0) {
                        uint32_t gv, wv, was;
                        std::memcpy(&gv, got_rec.data() + b, 4);
                        std::memcpy(&wv, reinterpret_cast<const uint8_t*>(&v) + b, 4);
                        std::memcpy(&was, rec.data() + b, 4);
                        ADD_FAILURE() << core::fmt("round %d: record +%d: arm64 %08x, x64 %08x (was %08x)", round,
                                                   int(b), gv, wv, was);
                        break;
                    }
                const std::vector<uint8_t>& got_mem = cell(u + "mem");
                if (!got_mem.empty())
                    EXPECT_EQ(std::memcmp(got_mem.data(), v.mem.data(), v.mem.size()), 0) << "data memory";
                else
                    EXPECT_EQ(std::memcmp(mem.data(), v.mem.data(), v.mem.size()), 0) << "data memory";
                compared++;
            }
        }
    std::printf("arm64 VU functions: %d runs compared, %d listed\n", compared, listed);
    EXPECT_GT(compared, 3 * listed);
}
