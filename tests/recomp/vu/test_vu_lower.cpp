// The native lowering of single VU instructions of micro programs against
// the interpreter's executors: each upper word (the FMAC tables, the moves,
// ITOF/FTOI/ABS/CLIP, the memory steps) and each lower word (memory, the
// integer ALU, flag reads, the divide unit, the EFU, MFP, XTOP/XITOP) is
// emitted alone into a function, and both units run it natively and
// through vu.upper's and vu.lower's own executor from one random state at
// the float edges. The records, data memories and stale status bits must
// agree, in functions of the default rounding and in round-toward-zero
// ones; what the lowering declines is exactly the list the runtime keeps;
// imports and the caller see MXCSR 0x1F80, and Capstone decodes every byte.
#include <gtest/gtest.h>
#include <xmmintrin.h>

#include <cstring>
#include <random>
#include <set>

#include "ps2/native/native.h"
#include "ps2/vu/vu.h"
#include "recomp/vu/vu.h"
#include "tests/ps2/vu/vu_state.h"
#include "tests/recomp/native/native_test_util.h"

namespace vu = ps2::vu;
namespace rn = recomp::native;
namespace rvu = recomp::vu;

namespace {

// Counts departures from the default MXCSR seen by imports or after a return. The mask 0xFFC0
// drops the six sticky exception bits, which ordinary arithmetic may set, and keeps the rounding
// mode, the exception masks and the two denormal settings.
int bad_mxcsr = 0;
void mxcsr_check() {
    if ((_mm_getcsr() & 0xFFC0) != 0x1F80) bad_mxcsr++;
}

}  // namespace

// Wraps a runtime function as an import that native code can call. The body uses the Windows
// calling convention and checks MXCSR before it passes the call on; ZL_THUNK then makes the
// zl_thunk_ symbol that bindings() hands out. Binding the runtime function directly would lose the
// check.
#define IMPORT2(name, ret, fn)                                              \
    extern "C" ZL_MS_ABI ret zl_body_##name(uint32_t a, uint32_t b) {        \
        mxcsr_check();                                                       \
        return ret(fn(a, b));                                                \
    }                                                                        \
    ZL_THUNK(name)
#define IMPORT1(name, ret, fn)                                               \
    extern "C" ZL_MS_ABI ret zl_body_##name(uint32_t a) {                    \
        mxcsr_check();                                                       \
        return ret(fn(a));                                                   \
    }                                                                        \
    ZL_THUNK(name)
IMPORT2(l_vu0_lower, uint64_t, vu::vu0_lower)
IMPORT2(l_vu1_lower, uint64_t, vu::vu1_lower)
IMPORT2(l_efu, uint32_t, ps2::native::efu_import)
IMPORT1(l_kick_store, uint32_t, vu::vu1_kick_store)

namespace {

std::map<std::string, const void*> bindings() {
    // This has to come before the map is built and any code runs, because the emitted code reads
    // its constants from vu.k.
    ps2::native::native_imports();  // fills vu.k
    return {
        {"vu.vf", &vu::vu0},
        {"vu1.vf", &vu::vu1},
        {"vu.mem", vu::vu0_mem},
        {"vu1.mem", vu::vu1_mem},
        {"vu.k", ps2::native::vu_k_block()},
        {"vu.status_stale", &vu::vu0_status_stale},
        {"vu1.top", &vu::vifs[1].top},
        {"vu.itop", &vu::vifs[0].itop},
        {"vu1.itop", &vu::vifs[1].itop},
        {"vu.lower", reinterpret_cast<const void*>(zl_thunk_l_vu0_lower)},
        {"vu1.lower", reinterpret_cast<const void*>(zl_thunk_l_vu1_lower)},
        {"vu.efu", reinterpret_cast<const void*>(zl_thunk_l_efu)},
        {"vu1.kick_store", reinterpret_cast<const void*>(zl_thunk_l_kick_store)},
    };
}

// One instruction with the unit and pc it is emitted for. pos has an entry point for each rounding
// mode, and emitted records whether the lowering took the word.
struct Word {
    uint32_t unit;
    bool lower;
    uint32_t word;
    uint32_t pc;
    bool emitted = false;
    int64_t pos[2] = {};  // in a default and in a round-toward-zero function
};

// Upper words: every first-table funct but the undefined ones, and the
// second table's upper forms with its moves and memory steps.
uint32_t upper_word(uint32_t funct, std::mt19937_64& rng) {
    // Randomises bits 6 to 24, the register and lane fields, and leaves bits 25 to 31 clear, so
    // that a caller can put the opcode of a lower word on top.
    return uint32_t(rng() & 0x01FFFFC0) | funct;
}
uint32_t upper2(uint32_t code, std::mt19937_64& rng) {
    // Second-table words split their code: the low two bits stay at the bottom and the other five
    // go to bits 6 to 10, with 0x3C marking the table. Code 0x2E becomes 0xB << 6 | 0x3C | 2,
    // which is 0x2FE.
    return uint32_t(rng() & 0x01FFF800) | (code >> 2) << 6 | 0x3C | (code & 3);
}

// The seed is fixed, so the list and the functions built from it are the same on each run. Each
// form comes with several random operand fields, and the words that must be declined are in the
// same list for the test of what is emitted.
std::vector<Word> words() {
    std::mt19937_64 rng(0x10E5);
    std::vector<Word> out;
    for (uint32_t unit : {0u, 1u}) {
        for (uint32_t f = 0; f < 0x36; f++) {
            if (f == 0x33) continue;
            for (int k = 0; k < 4; k++) out.push_back({unit, false, upper_word(f, rng), 0});
        }
        for (uint32_t c = 0; c < 0x40; c++) {
            if (c == 0x2B || c == 0x32 || c == 0x33) continue;
            for (int k = 0; k < 4; k++) out.push_back({unit, false, upper2(c, rng), 0});
        }
        // Lower words at a pc: the first-table opcodes and the lower forms.
        static constexpr uint32_t OPS[] = {0x00, 0x01, 0x04, 0x05, 0x08, 0x09, 0x10, 0x11, 0x12, 0x13,
                                           0x14, 0x16, 0x17, 0x18, 0x1A, 0x1B, 0x1C};
        for (uint32_t op : OPS)
            for (int k = 0; k < 6; k++) out.push_back({unit, true, op << 25 | uint32_t(rng() & 0x01FFFFFF), uint32_t(8 * (k + 1))});
        for (uint32_t f : {0x30u, 0x31u, 0x32u, 0x34u, 0x35u})
            for (int k = 0; k < 4; k++) out.push_back({unit, true, 0x80000000u | upper_word(f, rng), 16});
        std::vector<uint32_t> codes = {0x30, 0x31, 0x34, 0x35, 0x36, 0x37, 0x38, 0x39, 0x3A, 0x3B, 0x3C, 0x3D,
                                       0x3E, 0x3F, 0x64, 0x69, 0x70, 0x71, 0x72, 0x73, 0x74, 0x75, 0x76, 0x78,
                                       0x79, 0x7A, 0x7B, 0x7C, 0x7D, 0x7E};
        // Code 0x68 is native on VU1 only; for VU0 it is added below among the words that stay
        // with the runtime.
        if (unit == 1) codes.push_back(0x68);
        for (uint32_t c : codes)
            for (int k = 0; k < 4; k++) out.push_back({unit, true, 0x80000000u | upper2(c, rng), 24});
        // What stays with the runtime (emitted, never run here): FSSET, the
        // branches, the random unit, XTOP and XGKICK on VU0, VCALLMS.
        for (uint32_t op : {0x15u, 0x20u, 0x21u, 0x24u, 0x25u, 0x28u, 0x29u, 0x2Cu, 0x2Du, 0x2Eu, 0x2Fu})
            out.push_back({unit, true, op << 25 | uint32_t(rng() & 0x01FFFFFF), 32});
        for (uint32_t c : {0x40u, 0x41u, 0x42u, 0x43u}) out.push_back({unit, true, 0x80000000u | upper2(c, rng), 32});
        if (unit == 0)
            for (uint32_t c : {0x68u, 0x6Cu}) out.push_back({unit, true, 0x80000000u | upper2(c, rng), 32});
        for (uint32_t f : {0x38u, 0x39u}) {
            out.push_back({unit, false, upper_word(f, rng), 0});
            out.push_back({unit, true, 0x80000000u | upper_word(f, rng), 32});
        }
    }
    return out;
}

struct Built {
    std::vector<Word> words;
    native_test::Mapped m;
    rn::Asm a;
    int64_t end = 0;
};

// Emits two functions for each word, one per rounding mode, into one code block, and maps the
// block after the last of them. The positions kept in the words are offsets from the mapped base.
Built build() {
    Built b;
    b.words = words();
    b.a = native_test::make(rn::x64_win, true);
    rn::Asm& a = b.a;
    for (Word& w : b.words)
        for (int rtz : {0, 1}) {
            // The function gets the unit's record as its base, so a VU1 word compiled this way
            // touches vu1 and not vu0.
            w.pos[rtz] = rn::func_begin(a, rn::vu_import(w.unit, rn::Imp::Vf), rtz != 0, {});
            // The null pointer means that no lanes are known to be clamped, so these functions
            // test the lowering with all its clamps in place. The known-lane case has its own
            // tests at the end.
            w.emitted = w.lower ? rvu::native_lower(a, w.unit, w.word, w.pc, nullptr)
                                : rvu::native_upper(a, w.unit, w.word, 2, nullptr, int32_t(w.pc), w.unit == 0);
            // The jump is emitted for a declined word too, which keeps the block well formed; the
            // comparison test skips such functions.
            rn::jmp(a, a.exit_label);
            rn::func_end(a, "");
        }
    b.end = rn::code_pos(a);
    b.m = native_test::map_exec(a, bindings());
    return b;
}

// Three draws in eight are edge patterns such as signed zeros, infinities, NaNs and denormals.
// Three more get a biased exponent from 110 to 149, so that sums and products of two such values
// are ordinary numbers whose rounding shows. The last two are any bits at all.
uint32_t flt(std::mt19937_64& rng) {
    static constexpr uint32_t edges[] = {0x00000000, 0x80000000, 0x3F800000, 0xBF800000, 0x7F7FFFFF, 0xFF7FFFFF,
                                         0x7F800000, 0xFF800000, 0x7FC00000, 0xFFC00000, 0x00000001, 0x807FFFFF,
                                         0x00800000, 0x4F000000, 0xCF000000, 0x3F800001, 0x34400000, 0x1F800000};
    const uint32_t r = uint32_t(rng() % 8);
    if (r < 3) return edges[rng() % std::size(edges)];
    if (r < 6) return uint32_t(rng() & 0x807FFFFF) | uint32_t(110 + rng() % 40) << 23;
    return uint32_t(rng());
}

// Fills a whole unit record and its data memory. Register 0 of both files is left out, since vf0
// and vi0 are constants that the native code may rely on.
void randomise(std::mt19937_64& rng, vu::Vu& v) {
    for (uint32_t n = 1; n < 32; n++)
        for (uint32_t& w : v.vf[n].u) w = flt(rng);
    for (uint32_t n = 1; n < 16; n++) {
        const uint32_t r = uint32_t(rng() % 4);
        // Mixes full 16-bit values, addresses from 0x3FF to 0x401 around the end of VU1's 1024
        // quadwords, and values below 300, which pass the end of VU0's 256. Loads and stores thus
        // have to wrap now and then.
        v.vi[n] = uint16_t(r == 0 ? rng() : r == 1 ? 0x3FF + rng() % 3 : rng() % 300);
    }
    for (uint32_t& w : v.acc.u) w = flt(rng);
    for (float* f : {&v.q, &v.p, &v.i, &v.q_next, &v.p_next}) {
        const uint32_t u = flt(rng);
        // The bits are copied rather than assigned as a float, so NaN and denormal patterns arrive
        // unchanged.
        std::memcpy(f, &u, 4);
    }
    v.r = uint32_t(rng()) & 0x7FFFFF;
    v.clip = uint32_t(rng()) & 0xFFFFFF;
    v.status = uint32_t(rng()) & 0xFFF;
    v.mac = uint32_t(rng()) & 0xFF;
    for (uint32_t& w : v.old_mac) w = uint32_t(rng()) & 0xFF;
    for (uint32_t& w : v.old_status) w = uint32_t(rng()) & 0xFFF;
    for (uint32_t& w : v.old_clip) w = uint32_t(rng()) & 0xFFFFFF;
    v.q_flags = uint32_t(rng() % 4) << 4;
    // Two times in three nothing is pending; otherwise any mix of the three low bits is set, so
    // that both the quick path and the late results are met.
    v.pend = rng() % 3 == 0 ? uint32_t(rng() % 8) : 0;
    v.cycle = int32_t(rng() % 1000);
    v.kick = 0;
    for (uint8_t& b : v.mem) b = uint8_t(rng());
}

using Fn = void(ZL_MS_ABI*)(void*);

// Both counters are global, so each test starts them at zero and its final checks speak for that
// test alone.
class Vu_Lower : public native_test::Program_Suite<Built, build> {
protected:
    void SetUp() override {
        vu::vu_init();
        bad_mxcsr = 0;
        zl_misaligned_calls = 0;
    }
};

}  // namespace

// Works out from the bits of each word whether it should be native and compares that with what the
// emitter answered. A form that is newly lowered, or newly declined, fails here until the rules
// below are changed with it.
TEST_F(Vu_Lower, DeclinesOnlyWhatTheRuntimeKeeps) {
    EXPECT_FALSE(native_test::decode(p->a, 0, p->end).empty());  // fails the test on bytes Capstone cannot decode
    for (const Word& w : p->words) {
        bool expect = true;
        // op is the top seven bits, and code undoes the split made by upper2: 0x2FE gives 0xB << 2
        // | 2, or 0x2E again.
        const uint32_t op = w.word >> 25, code = ((w.word >> 6) & 0x1F) << 2 | (w.word & 3);
        const bool second = (w.word & 0x3C) == 0x3C, calls = (w.word & 0x3F) == 0x38 || (w.word & 0x3F) == 0x39;
        if (w.lower) {
            if (op == 0x15 || (op >= 0x20 && op < 0x40)) expect = false;
            if (op == 0x40 && second && code >= 0x40 && code <= 0x43) expect = false;
            if (op == 0x40 && second && w.unit == 0 && (code == 0x68 || code == 0x6C)) expect = false;
            if (op == 0x40 && !second && calls) expect = false;
        } else if (!second && calls) {
            expect = false;  // VCALLMS inside a micro program
        }
        EXPECT_EQ(w.emitted, expect) << core::fmt("unit %v %s %08x", w.unit, w.lower ? "lower" : "upper", w.word);
    }
}

// The interpreter runs first and its end state is the reference. The same start state is then
// restored for each of the two native functions, and the saved bytes must match exactly.
TEST_F(Vu_Lower, NativeMatchesTheInterpreter) {
    std::mt19937_64 rng(0x5EED);
    int failures = 0;
    for (int round = 0; round < 30 && failures < 4; round++) {
        for (const Word& w : p->words) {
            if (!w.emitted || failures >= 4) continue;
            // Both units are filled, whichever one the word belongs to, so that a write through
            // the wrong unit's record does not hide among zeros.
            randomise(rng, vu::vu0);
            randomise(rng, vu::vu1);
            vu::vu0_status_stale = rng() % 2 ? 0xFFF : 0;
            // The flag tests' equalities: old flags equal to the immediate or
            // completing it to all ones, VI registers of all ones.
            vu::Vu& v = w.unit ? vu::vu1 : vu::vu0;
            // Random flags would almost never satisfy an equality test, so a quarter of the runs
            // make the old flags equal to the operand and another quarter make them its
            // complement. The rest stay random.
            switch (rng() % 4) {
            case 0:
                v.old_clip[2] = w.word & 0xFFFFFF;
                // The 12-bit status immediate is split: bit 21 of the word is its top bit and the
                // low eleven follow. With bit 21 set and 0x005 below, the value is 0x805.
                v.old_status[2] = ((w.word >> 21) & 1) << 11 | (w.word & 0x7FF);
                v.old_mac[2] = v.vi[(w.word >> 11) & 15];
                break;
            case 1:
                v.old_clip[2] = ~w.word & 0xFFFFFF;
                v.old_status[2] = ~(((w.word >> 21) & 1) << 11 | (w.word & 0x7FF)) & 0xFFF;
                v.old_mac[2] = uint32_t(rng()) & 0xFFFF;
                // Flags and register are now complements in 16 bits, so an OR gives all ones and
                // an AND gives zero.
                v.vi[(w.word >> 11) & 15] = uint16_t(~v.old_mac[2]);
                break;
            default: break;
            }
            // The register field used above can be 0, so the constant vi0 is put back before the
            // state is saved.
            v.vi[0] = 0;
            const std::vector<uint8_t> start = vu_state::bytes();
            if (w.lower) {
                if (w.unit) vu::vu1_lower(w.word, w.pc);
                else vu::vu0_lower(w.word, w.pc);
            } else {
                if (w.unit) vu::vu1_upper(w.word);
                else vu::vu0_upper(w.word);
            }
            const std::vector<uint8_t> want = vu_state::bytes();
            for (int rtz : {0, 1}) {
                // Both the interpreter and the previous native run have changed the state, so it
                // must be restored before each call.
                vu_state::set(start);
                reinterpret_cast<Fn>(p->m.base + w.pos[rtz])(nullptr);
                // This looks at MXCSR after the return. The round-toward-zero function must have
                // put the caller's mode back.
                if ((_mm_getcsr() & 0xFFC0) != 0x1F80) bad_mxcsr++;
                const std::vector<uint8_t> got = vu_state::bytes();
                if (got == want) continue;
                failures++;
                // The search needs no bound, because it is reached only when the two states
                // differ.
                size_t at = 0;
                while (got[at] == want[at]) at++;
                ADD_FAILURE() << core::fmt("unit %v %s %08x (%s rounding): byte %v differs (%02x, interpreter %02x)",
                                           w.unit, w.lower ? "lower" : "upper", w.word, rtz ? "toward zero" : "default",
                                           at, got[at], want[at]);
            }
        }
    }
    EXPECT_EQ(bad_mxcsr, 0);
    EXPECT_EQ(zl_misaligned_calls, 0);
}

// ---------------------------------------------------------------------------
// Sequences with the known-lane mask: clamps of lanes that earlier results
// left clamped are skipped, so a lane marked wrongly (an FTOI result, a
// loaded or moved word, MAX of a raw operand) would feed a NaN or denormal
// pattern into arithmetic unclamped.

namespace {

// A short straight program that becomes one native function. The flag in each word says whether it
// is a lower instruction, as the two kinds go through different lowering calls.
struct Sequence {
    uint32_t unit;
    std::vector<std::pair<bool, uint32_t>> words;  // {lower, word}
    int64_t pos = 0;
};

struct Sequences {
    std::vector<Sequence> list;
    native_test::Mapped m;
};

Sequences build_sequences() {
    std::mt19937_64 rng(0x4B0E);
    Sequences s;
    // Arithmetic, MAX/MINI, ITOF/FTOI/ABS among few registers, and the
    // lower forms that write vf registers raw.
    static constexpr uint32_t FUNCTS[] = {0x00, 0x07, 0x09, 0x0E, 0x10, 0x16, 0x1A, 0x1C, 0x1D, 0x1F,
                                          0x21, 0x26, 0x28, 0x29, 0x2A, 0x2B, 0x2C, 0x2D, 0x2E, 0x2F};
    static constexpr uint32_t CODES[] = {0x03, 0x0A, 0x10, 0x13, 0x14, 0x17, 0x1D, 0x29, 0x2E};
    static constexpr uint32_t LOWER[] = {0x30, 0x31, 0x3D, 0x64, 0x34, 0x36};
    // Rewrites the register fields and keeps the lane bits. In a second-table word bits 6 to 10
    // are part of the code and must stay; in the others they name the target and get a small
    // register as well.
    auto regs = [&](uint32_t w) {  // vf1-vf4 only, so that values flow
        const uint32_t f = 1 + uint32_t(rng() % 4), t = 1 + uint32_t(rng() % 4), d = 1 + uint32_t(rng() % 4);
        return (w & ~0x001FFFC0u) | t << 16 | f << 11 | ((w & 0x3C) == 0x3C ? w & 0x7C0 : d << 6);
    };
    for (int k = 0; k < 120; k++) {
        Sequence q{uint32_t(k & 1), {}};
        for (int n = 0; n < 10; n++) {
            // Of ten draws six are first-table arithmetic, two are second-table upper words and
            // two are lower words that put raw values in registers, so clamped and raw lanes keep
            // replacing each other.
            const uint32_t pick = uint32_t(rng() % 10);
            if (pick < 6) q.words.push_back({false, regs(upper_word(FUNCTS[rng() % std::size(FUNCTS)], rng))});
            else if (pick < 8) q.words.push_back({false, regs(upper2(CODES[rng() % std::size(CODES)], rng))});
            else q.words.push_back({true, 0x80000000u | regs(upper2(LOWER[rng() % std::size(LOWER)], rng))});
        }
        s.list.push_back(q);
    }
    rn::Asm a = native_test::make(rn::x64_win, true);
    for (Sequence& q : s.list) {
        // One mask per register, a bit per lane. Only vf0 starts out known, with all four lanes.
        // The array must be fresh for each function, because the other registers hold anything on
        // entry, and it is carried from word to word in the order they run.
        uint8_t known[32] = {15};  // vf0 is (0, 0, 0, 1)
        q.pos = rn::func_begin(a, rn::vu_import(q.unit, rn::Imp::Vf), false, {});
        for (const auto& [lower, w] : q.words) {
            const bool ok = lower ? rvu::native_lower(a, q.unit, w, 8, known)
                                  : rvu::native_upper(a, q.unit, w, 2, known, 8, q.unit == 0);
            // A declined word would leave a gap in the function, and the comparison would then
            // fail for a reason that has nothing to do with clamps.
            EXPECT_TRUE(ok) << core::fmt("%08x", w);
        }
        rn::jmp(a, a.exit_label);
        rn::func_end(a, "");
    }
    s.m = native_test::map_exec(a, bindings());
    return s;
}

using Vu_Known = native_test::Program_Suite<Sequences, build_sequences>;

}  // namespace

TEST_F(Vu_Known, SkippedClampsGiveTheInterpretersResults) {
    std::mt19937_64 rng(0xC1A4);
    // This suite is a plain alias with no SetUp of its own, so the units are set up here.
    vu::vu_init();
    int failures = 0;
    for (int round = 0; round < 30 && failures < 4; round++) {
        for (const Sequence& q : p->list) {
            if (failures >= 4) break;
            randomise(rng, vu::vu0);
            randomise(rng, vu::vu1);
            const std::vector<uint8_t> start = vu_state::bytes();
            // The whole sequence runs before anything is compared. A wrong mask may show only
            // several words later, when the raw lane is first used in arithmetic.
            for (const auto& [lower, w] : q.words) {
                // The casts make both arms of the conditional void, since the lower executors
                // return a value that is not needed here.
                if (lower) q.unit ? (void)vu::vu1_lower(w, 8) : (void)vu::vu0_lower(w, 8);
                else q.unit ? vu::vu1_upper(w) : vu::vu0_upper(w);
            }
            const std::vector<uint8_t> want = vu_state::bytes();
            vu_state::set(start);
            reinterpret_cast<Fn>(p->m.base + q.pos)(nullptr);
            const std::vector<uint8_t> got = vu_state::bytes();
            if (got == want) continue;
            failures++;
            std::string text = core::fmt("unit %v:", q.unit);
            // The message lists all the words, because the one that marked a lane wrongly can come
            // well before the one whose result differs.
            for (const auto& [lower, w] : q.words) text += core::fmt(" %s%08x", lower ? "L" : "U", w);
            size_t at = 0;
            while (got[at] == want[at]) at++;
            ADD_FAILURE() << text << core::fmt("\nbyte %v differs (%02x, interpreter %02x)", at, got[at], want[at]);
        }
    }
}
