// Compiled micro programs against the interpreter, through the checking
// mode: programs are compiled in-process for both units and each status
// demand, mapped, registered and started from random register and memory
// states under VUCHECK; a hand-written corpus (divide waits, EFU after EFU,
// flag reads after writes, branches after VI writes, an E bit at the last
// pair, a register jump out of the program, a parked VU0 wait loop, XGKICK
// with stores into the packet) and random well-formed programs give no
// report. Imports go through thunks that scribble the registers Windows x64
// does not keep and check MXCSR. A function built from other words than
// memory holds is caught by the checker.

#include <xmmintrin.h>

#include <random>
#include <string>
#include <vector>

#include "ps2/native/native.h"
#include "recomp/vu/vu.h"
#include "tests/ps2/gif/packets.h"
#include "tests/ps2/vu/vu_asm.h"
#include "tests/ps2/vu/vu_fixture.h"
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
    ZL_THUNK(name)
#define VU_IMPORT2(name, fn)                                                              \
    extern "C" ZL_MS_ABI uint64_t zl_body_##name(uint32_t a, uint32_t b) {                 \
        mxcsr_check();                                                                     \
        return fn(a, b);                                                                   \
    }                                                                                      \
    ZL_THUNK(name)
VU_IMPORT3(vu0_pair, ps2::vu::vu0_pair)
VU_IMPORT3(vu1_pair, ps2::vu::vu1_pair)
VU_IMPORT2(vu0_lower, ps2::vu::vu0_lower)
VU_IMPORT2(vu1_lower, ps2::vu::vu1_lower)
VU_IMPORT2(vu0_branch_vi, ps2::vu::vu0_branch_vi)
VU_IMPORT2(vu1_branch_vi, ps2::vu::vu1_branch_vi)
// The natively lowered halves' imports.
VU_IMPORT2(vu_efu, ps2::native::efu_import)
#define VU_IMPORT1(name, fn)                                                              \
    extern "C" ZL_MS_ABI uint64_t zl_body_##name(uint32_t a) {                             \
        mxcsr_check();                                                                     \
        return uint64_t(fn(a));                                                            \
    }                                                                                      \
    ZL_THUNK(name)
VU_IMPORT1(vu1_xgkick, ps2::vu::vu1_xgkick)
VU_IMPORT1(vu1_kick_store, ps2::vu::vu1_kick_store)

namespace {

using namespace vu_fixture;
using namespace vu_asm;
namespace rvu = recomp::vu;
namespace rn = recomp::native;

std::map<std::string, const void*> bindings() {
    return {
        {"vu.vf", &vu::vu0},
        {"vu1.vf", &vu::vu1},
        {"vu.run_pc", &vu::vu_runs[0].run_pc},
        {"vu.run_budget", &vu::vu_runs[0].run_budget},
        {"vu.scratch", vu::vu_runs[0].scratch},
        {"vu1.run_pc", &vu::vu_runs[1].run_pc},
        {"vu1.run_budget", &vu::vu_runs[1].run_budget},
        {"vu1.scratch", vu::vu_runs[1].scratch},
        {"vu.pair", reinterpret_cast<const void*>(zl_thunk_vu0_pair)},
        {"vu1.pair", reinterpret_cast<const void*>(zl_thunk_vu1_pair)},
        {"vu.lower", reinterpret_cast<const void*>(zl_thunk_vu0_lower)},
        {"vu1.lower", reinterpret_cast<const void*>(zl_thunk_vu1_lower)},
        {"vu.branch_vi", reinterpret_cast<const void*>(zl_thunk_vu0_branch_vi)},
        {"vu1.branch_vi", reinterpret_cast<const void*>(zl_thunk_vu1_branch_vi)},
        {"vu.k", (ps2::native::native_imports(), ps2::native::vu_k_block())},
        {"vu.status_stale", &vu::vu0_status_stale},
        {"vu.mem", vu::vu0_mem},
        {"vu1.mem", vu::vu1_mem},
        {"vu1.top", &vu::vifs[1].top},
        {"vu.itop", &vu::vifs[0].itop},
        {"vu1.itop", &vu::vifs[1].itop},
        {"vu.efu", reinterpret_cast<const void*>(zl_thunk_vu_efu)},
        {"vu1.xgkick", reinterpret_cast<const void*>(zl_thunk_vu1_xgkick)},
        {"vu1.kick_store", reinterpret_cast<const void*>(zl_thunk_vu1_kick_store)},
    };
}

class VuNative : public Machine {
protected:
    void SetUp() override {
        Machine::SetUp();
        vu::micro_registry_reset(0);
        vu::micro_registry_reset(1);
        vu::vu_check_on = true;
        vu::vucheck_reports = 0;
        bad_mxcsr = 0;
        zl_misaligned_calls = 0;
    }
    void TearDown() override {
        vu::vu_check_on = saved_check;
        for (native_test::Mapped& m : maps) native_test::unmap(m);
        maps.clear();
        vu::micro_registry_reset(0);
        vu::micro_registry_reset(1);
    }
    // Compiles words (from address 0) and registers the function for the
    // spans of registered (the same words unless a test plants others).
    const vu::Vu_Compiled* compile(int unit, const std::vector<uint32_t>& words, uint32_t status_kept,
                                   const std::vector<uint32_t>* registered = nullptr) {
        rn::Asm a = native_test::make(rn::x64_win, true);
        int64_t pos = 0;
        const uint32_t entries[1] = {0};
        rvu::native_program(a, words, {}, entries, unit ? rvu::Unit::VU1 : rvu::Unit::VU0, status_kept,
                            unit == 1, pos);
        maps.push_back(native_test::map_exec(a, bindings()));
        kept_words.push_back(registered ? *registered : words);
        const vu::Micro_Range r{0, kept_words.back()};
        vu::micro_register(vu::vu_registries[unit], std::span(&r, 1), nullptr, maps.back().base + pos,
                           status_kept == 0 ? 0 : status_kept);
        return vu::vu_registries[unit].programs.back();
    }
    static void load(int unit, const std::vector<uint32_t>& words) {
        vu::Vu& v = unit ? vu::vu1 : vu::vu0;
        std::memset(v.micro.data(), 0, v.micro.size());
        std::memcpy(v.micro.data(), words.data(), std::min(v.micro.size(), words.size() * 4));
        vu::micro_gen_bump(unit);
    }
    // Random registers and memory, as a game might leave them.
    static void randomise(std::mt19937& rng, int unit) {
        vu::Vu& v = unit ? vu::vu1 : vu::vu0;
        std::uniform_real_distribution<float> f(-100.0f, 100.0f);
        for (int k = 1; k < 32; k++)
            for (int c = 0; c < 4; c++) v.vf[k].f[c] = f(rng);
        for (int k = 1; k < 16; k++) v.vi[k] = uint16_t(rng() % 64);
        for (int c = 0; c < 4; c++) v.acc.f[c] = f(rng);
        v.i = f(rng);
        v.q = f(rng);
        v.r = 0x3F800000 | (rng() & 0x7FFFFF);
        v.status = rng() & 0xFFF;
        v.mac = rng() & 0xFFFF;
        v.clip = rng() & 0xFFFFFF;
        for (size_t k = 0; k + 4 <= v.mem.size(); k += 4) {
            const float x = f(rng);
            std::memcpy(&v.mem[k], &x, 4);
        }
    }
    // One checked start; answers the reports it made.
    int check_start(int unit, uint32_t pc) {
        const int before = vu::vucheck_reports;
        if (unit) vu::vu1_start(pc);
        else vu::vu0_call_micro(pc);
        return vu::vucheck_reports - before;
    }
    std::vector<native_test::Mapped> maps;
    std::vector<std::vector<uint32_t>> kept_words;
    // Kept once: a test calls SetUp again for each of its cases.
    const bool saved_check = vu::vu_check_on;
};

// ---------------------------------------------------------------------------
// Hand-written programs.

Program divide_wait(int between) {
    Program p;
    p.pair(UNOP, qop(DIV, 1, 0, 2, 1));
    for (int k = 0; k < between; k++) p.pair(up(ADD, XYZW, 3, 3, 1), iaddiu(4, 4, 1));
    p.pair(UNOP, WAITQ);
    p.pair(up(MULq, XYZW, 5, 1, 0), LNOP);
    p.pair(UNOP | E_BIT, sq(XYZW, 5, 0, 0x10));
    p.pair(UNOP, LNOP);
    return p;
}

Program efu_after_efu() {
    Program p;
    p.pair(UNOP, efu(0x78, 1, 0));  // ESQRT P, vf1.x
    p.pair(UNOP, efu(0x7A, 2, 1));  // ERCPR P, vf2.y
    p.pair(up(ADD, XYZW, 3, 1, 2), LNOP);
    p.pair(UNOP, WAITP);
    p.pair(UNOP, mfp(XYZW, 6));
    p.pair(UNOP | E_BIT, LNOP);
    p.pair(UNOP, LNOP);
    return p;
}

Program flag_read_after(int gap) {
    Program p;
    p.pair(up(SUB, XYZW, 3, 1, 1), LNOP);  // zero flags
    for (int k = 0; k < gap - 1; k++) p.pair(up(ADD, X, 4, 4, 2), LNOP);
    p.pair(UNOP, fmand(5, 6));
    p.pair(UNOP, fsand(7, 0xFFF));
    p.pair(UNOP, fcget(8));
    p.pair(UNOP | E_BIT, LNOP);
    p.pair(UNOP, LNOP);
    return p;
}

// vi1 is written `back` pairs before the branch that compares it.
Program branch_after_vi_write(int back) {
    Program p;
    p.pair(UNOP, iaddiu(2, 0, 3));
    p.pair(UNOP, iaddiu(1, 1, 1));
    for (int k = 0; k < back - 1; k++) p.pair(UNOP, LNOP);
    p.pair(UNOP, ibne(1, 2, 2));  // skips the first E pair when vi1 != vi2
    p.pair(UNOP, iaddiu(5, 5, 1));
    p.pair(UNOP | E_BIT, iaddiu(6, 0, 7));
    p.pair(UNOP, LNOP);
    p.pair(UNOP | E_BIT, iaddiu(6, 0, 9));
    p.pair(UNOP, LNOP);
    return p;
}

Program counted_loop() {
    Program p;
    p.pair(UNOP, iaddiu(1, 0, 5));                     // 0x00
    p.pair(up(ADD, XYZW, 3, 3, 1), isubiu(1, 1, 1));  // 0x08 loop
    p.pair(UNOP, ibne(1, 0, -2));                      // 0x10
    p.pair(up(MUL, XYZW, 4, 3, 2), LNOP);              // 0x18 delay slot
    p.pair(UNOP, b(2));                                // 0x20 over one pair
    p.pair(UNOP, LNOP);                                // 0x28 delay slot
    p.pair(UNOP, iaddiu(9, 0, 1));                     // 0x30 skipped
    p.pair(UNOP | E_BIT, LNOP);                        // 0x38
    p.pair(UNOP, LNOP);
    return p;
}

// JR to vi3 * 8: out of the compiled words into code only memory holds.
Program jump_out() {
    Program p;
    p.pair(UNOP, iaddiu(3, 0, 0x40));
    p.pair(UNOP, LNOP);
    p.pair(UNOP, vu_asm::low(0x24, 0, 0, 3, 0));  // JR vi3
    p.pair(UNOP, iaddiu(4, 0, 1));
    return p;
}

TEST_F(VuNative, HandWrittenProgramsAgreeWithTheInterpreter) {
    std::vector<std::pair<std::string, Program>> corpus;
    for (int k = 0; k <= 6; k++) corpus.emplace_back("DIV then WAITQ " + std::to_string(k), divide_wait(k));
    corpus.emplace_back("EFU after EFU", efu_after_efu());
    for (int k = 1; k <= 4; k++) corpus.emplace_back("flag read after " + std::to_string(k), flag_read_after(k));
    for (int k = 1; k <= 5; k++) corpus.emplace_back("branch after VI " + std::to_string(k), branch_after_vi_write(k));
    corpus.emplace_back("counted loop", counted_loop());
    Program orders;  // halves that meet: order 2 (the lower names the upper's target) and 3
    orders.pair(up(ADD, XYZW, 5, 1, 2), lq(XYZW, 5, 0, 3));
    orders.pair(up(MUL, XYZW, 6, 1, 2), sq(XYZW, 6, 0, 4));
    orders.pair(up(ADD, XYZW, 7, 7, 1), mfir(X, 7, 3));
    orders.pair(up2(CLIP, 0xE, 0, 1) | 2u << 16, 0x11u << 25 | 0x123);  // FCSET beside CLIP
    orders.pair(up(SUB, XYZW, 8, 1, 1), fsset(0xFC0));
    orders.pair(UNOP, fcget(9));
    orders.pair(UNOP, fsand(10, 0xFFF));
    orders.pair(UNOP | E_BIT, LNOP);
    orders.pair(UNOP, LNOP);
    corpus.emplace_back("orders 2 and 3", orders);
    Program last;  // an E bit at the last pair of VU0's memory
    for (int k = 0; k < 511; k++) last.pair(UNOP, k == 3 ? iaddiu(2, 2, 1) : LNOP);
    last.pair(UNOP | E_BIT, LNOP);
    corpus.emplace_back("E bit at the last pair", last);
    std::mt19937 rng(43);
    for (const auto& [name, prog] : corpus)
        for (int unit = 0; unit < 2; unit++)
            for (uint32_t kept : {0u, 15u, 4095u}) {
                SCOPED_TRACE(name + " on vu" + std::to_string(unit) + " keeping " + std::to_string(kept));
                SetUp();
                std::vector<uint32_t> words = prog.words;
                if (unit == 1 && name == "E bit at the last pair") continue;
                load(unit, words);
                const vu::Vu_Compiled* c = compile(unit, words, kept);
                for (int round = 0; round < 3; round++) {
                    randomise(rng, unit);
                    if (round == 0) (unit ? vu::vu1 : vu::vu0).vi[1] = 2;
                    EXPECT_EQ(check_start(unit, 0), 0);
                }
                EXPECT_EQ(c->runs, 3);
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
    using namespace packets;
    Program p;
    p.pair(UNOP, iaddiu(1, 0, 0x3F0));
    p.pair(UNOP, xgkick(1));
    p.pair(UNOP, LNOP);
    p.pair(UNOP, sq(XYZW, 9, 1, 1));  // read already
    p.pair(UNOP, sq(XYZW, 9, 1, 6));  // not yet
    p.pair(UNOP, iaddiu(2, 0, 0x20));
    p.pair(UNOP, xgkick(2));          // the first packet goes now
    p.pair(UNOP | E_BIT, LNOP);
    p.pair(UNOP, LNOP);
    load(1, p.words);
    compile(1, p.words, 15);
    std::mt19937 rng(5);
    randomise(rng, 1);
    const std::vector<uint8_t> packet = cat({bytes({tag(0x1F, true, IMAGE, 0, 0)}), image(0x1F, 1)});
    for (size_t k = 0; k < packet.size(); k++) vu::vu1_mem[(0x3F0 * 16 + k) % vu::VU1_MEM] = packet[k];
    const std::vector<uint8_t> second = cat({bytes({tag(2, true, IMAGE, 0, 0)}), image(2, 0x80)});
    std::memcpy(vu::vu1_mem + 0x20 * 16, second.data(), second.size());
    gs_sink::clear();
    EXPECT_EQ(check_start(1, 0), 0);
    EXPECT_EQ(gs_sink::count(gs_sink::Kind::Image), 3u) << "two pieces and one packet, sent once";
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
// Random well-formed programs: straight code with forward branches, every
// lower that keeps to the data memory, uppers of both tables.

uint32_t random_upper(std::mt19937& rng) {
    static const uint32_t ops[] = {ADD, SUB, MUL, MADD, MSUB, MAX, MINI, OPMSUB, MULq, ADDi};
    const uint32_t r = rng() % 12;
    const uint32_t fd = rng() % 32, fs = rng() % 32, ft = rng() % 32, dest = rng() % 16;
    if (r == 10) return up2(ITOF0 + rng() % 4, dest, ft, fs);
    if (r == 11) return up2(CLIP, 0xE, 0, fs) | (ft << 16);
    return up(ops[r], dest, fd, fs, ft);
}

uint32_t random_lower(std::mt19937& rng) {
    const uint32_t it = 1 + rng() % 15, is = rng() % 16, dest = rng() % 16, fs = rng() % 32, ft = 1 + rng() % 31;
    switch (rng() % 16) {
    case 0: return iaddiu(it, is, rng() % 256);
    case 1: return isubiu(it, is, rng() % 8);
    case 2: return iop(IADD + rng() % 2, it, is, rng() % 16);
    case 3: return lq(dest, ft, 0, int32_t(rng() % 200));
    case 4: return sq(dest, fs, 0, int32_t(rng() % 200));
    case 5: return qop(DIV + rng() % 3, fs, rng() % 4, ft, rng() % 4);
    case 6: return WAITQ;
    case 7: return efu(0x70 + rng() % 7, fs, rng() % 4);
    case 8: return WAITP;
    case 9: return mfp(dest, ft);
    case 10: return fmand(it, is);
    case 11: return fsand(it, rng() % 4096);
    case 12: return fcget(it);
    case 13: return mfir(dest, ft, is);
    case 14: return iop(IAND + rng() % 2, it, is, rng() % 16);
    default: return LNOP;
    }
}

std::vector<uint32_t> random_program(std::mt19937& rng, int unit, size_t pairs) {
    Program p;
    for (size_t k = 0; k < pairs; k++) {
        uint32_t lower = random_lower(rng);
        const size_t left = pairs - k;
        if (left > 4 && rng() % 8 == 0) {
            // A forward branch that lands inside the program.
            const int32_t skip = int32_t(rng() % std::min<size_t>(left - 3, 6));
            const uint32_t is = rng() % 16, it = rng() % 16;
            static const uint32_t cond[] = {0x20, 0x28, 0x29, 0x2C, 0x2D, 0x2E, 0x2F};
            lower = vu_asm::low(cond[rng() % 7], 0, it, is, skip);
            p.pair(random_upper(rng), lower);
            p.pair(random_upper(rng), random_lower(rng));  // delay slot
            k++;
            continue;
        }
        if (unit == 0 && lower == WAITQ) lower = LNOP;
        p.pair(random_upper(rng), lower);
    }
    p.pair(UNOP | E_BIT, LNOP);
    p.pair(UNOP, LNOP);
    return p.words;
}

TEST_F(VuNative, RandomProgramsAgreeWithTheInterpreter) {
    std::mt19937 rng(20261219);
    int runs = 0;
    for (int k = 0; k < 120; k++) {
        const int unit = k % 2;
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
    EXPECT_EQ(runs, 240);
}

}  // namespace

// ---------------------------------------------------------------------------
// The natively lowered halves under the checking mode: random programs of
// every upper kind and of the lower kinds that keep to the data memory,
// from registers and memory at the float edges (NaN and infinity
// patterns, denormals, both zeros, the largest value).

namespace {

uint32_t edge_float(std::mt19937& rng) {
    static constexpr uint32_t edges[] = {0x00000000, 0x80000000, 0x7F7FFFFF, 0xFF7FFFFF, 0x7F800000, 0xFF800000,
                                         0x7FC00000, 0xFFC00000, 0x00000001, 0x807FFFFF, 0x00800000, 0x3F800001,
                                         0x4F000000, 0xCF000000, 0x34400000, 0x3F800000};
    const uint32_t r = rng() % 4;
    if (r == 0) return edges[rng() % std::size(edges)];
    if (r == 1) return uint32_t(rng());
    return (uint32_t(rng()) & 0x807FFFFF) | uint32_t(100 + rng() % 60) << 23;
}

uint32_t any_upper(std::mt19937& rng) {
    const uint32_t fd = rng() % 32, fs = rng() % 32, ft = rng() % 32, dest = rng() % 16;
    if (rng() % 3 == 0) {
        static const uint32_t codes[] = {0x00, 0x05, 0x0A, 0x0F, 0x10, 0x13, 0x14, 0x17, 0x18, 0x1C, 0x1D,
                                         0x1E, 0x1F, 0x20, 0x23, 0x25, 0x26, 0x28, 0x29, 0x2A, 0x2C, 0x2D,
                                         0x2E, 0x2F};
        return up2(codes[rng() % std::size(codes)], dest, ft, fs);
    }
    const uint32_t funct = rng() % 0x30;
    return up(funct, dest, fd, fs, ft);
}

uint32_t any_lower(std::mt19937& rng) {
    const uint32_t it = rng() % 16, is = rng() % 16, dest = rng() % 16, fs = rng() % 32, ft = rng() % 32;
    switch (rng() % 12) {
    case 0: return vu_asm::low(0x04, dest, it, 0, int32_t(rng() % 200));  // ILW
    case 1: return vu_asm::low(0x05, dest, it, 0, int32_t(rng() % 200));  // ISW
    case 2: return lop2(0x3C, dest & 3 ? 8 >> (rng() % 4) : 8, it, fs);  // MTIR
    case 3: return lop2(0x31, dest, ft, fs);                                // MR32
    case 4: return lop2(0x30, dest, ft, fs);                                // MOVE
    case 5: return vu_asm::low(0x10 + rng() % 4, 0, 0, 0, int32_t(rng() % 2048)) | (rng() % 4096) << 11;  // FC*
    case 6: return vu_asm::low(0x18, 0, it, is, 0);                         // FMEQ
    case 7: return vu_asm::low(0x17, 0, it, 0, int32_t(rng() % 2048));     // FSOR
    default: {
        std::mt19937 r2(rng());
        return random_lower(r2);
    }
    }
}

}  // namespace

TEST_F(VuNative, RandomProgramsAtTheFloatEdgesAgree) {
    std::mt19937 rng(0xED6E5);
    for (int k = 0; k < 80; k++) {
        const int unit = k % 2;
        SCOPED_TRACE("program " + std::to_string(k));
        SetUp();
        Program p;
        const size_t pairs = 8 + rng() % 24;
        for (size_t n = 0; n < pairs; n++) {
            uint32_t lower = any_lower(rng);
            if (unit == 0 && lower == WAITQ) lower = LNOP;
            p.pair(any_upper(rng), lower);
        }
        p.pair(UNOP | E_BIT, LNOP);
        p.pair(UNOP, LNOP);
        load(unit, p.words);
        compile(unit, p.words, 4095);
        for (int round = 0; round < 3; round++) {
            randomise(rng, unit);
            vu::Vu& v = unit ? vu::vu1 : vu::vu0;
            for (int r = 1; r < 32; r++)
                for (uint32_t& w : v.vf[r].u) w = edge_float(rng);
            for (uint32_t& w : v.acc.u) w = edge_float(rng);
            for (size_t b = 0; b + 4 <= v.mem.size(); b += 4) {
                const uint32_t w = edge_float(rng);
                std::memcpy(&v.mem[b], &w, 4);
            }
            ASSERT_EQ(check_start(unit, 0), 0);
        }
        EXPECT_EQ(bad_mxcsr, 0);
    }
}
