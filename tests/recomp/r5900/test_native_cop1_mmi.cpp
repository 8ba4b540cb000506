// COP1, multiply/divide and multimedia cases of a guest program built with
// the cross assembler, each run natively and in the interpreter from the
// same register state: random and edge-biased 128-bit registers, float
// registers at the edges of the encoding (zeros, denormal patterns,
// exponents 1, 254 and 255). The whole Cpu record and the compared RAM
// must agree. Two cases also run from fixed inputs whose results are worked
// out by hand from the instruction definitions, so that a fault the native
// code and the interpreter share is caught too.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>

#include "harness.h"
#include "ps2/r5900/r5900.h"

namespace cpu = ps2::cpu;

namespace {

// The spacing of the case entries: 32 instruction words each. A guest case has to fit in this with
// its return and delay slot, since the entries are computed from the spacing and not read from
// symbols.
constexpr uint32_t CASE_BYTES = 128;
// HAND1 and HAND2 are positions in the section, counted from zero. They are skipped in the random
// test and run from fixed registers in HandWorkedResults, so inserting a guest case before them
// means renumbering here.
constexpr int HAND1 = 22, HAND2 = 23, CASES = 25;
constexpr uint32_t WINDOW_LO = 0x00200000, WINDOW_HI = 0x00201000;

using Words = std::array<uint32_t, 4>;

// Empty words mean that loading failed; the fixture tests this before it touches anything else.
struct Program {
    recomp::mips::Image image;
    uint32_t base = 0;
    std::vector<uint32_t> words;
};

// Returns a Program with no words when the file is absent or empty or has no .cases section, so
// that the failure is reported by SetUp and not during suite setup.
Program load_cases() {
    Program p;
    std::ifstream in(std::string(ZL_BUILD_DIR) + "/guest/cop1_mmi.elf", std::ios::binary);
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (bytes.empty()) return p;
    p.image = recomp::mips::image_from_bytes("cop1_mmi", std::move(bytes));
    const recomp::mips::Section* s = recomp::mips::find_section(p.image, ".cases");
    if (!s) return p;
    p.base = s->addr;
    p.words.resize(s->size / 4);
    // A plain byte copy, so the words come out right only on a host with the guest's little-endian
    // order.
    std::memcpy(p.words.data(), s->data.data(), p.words.size() * 4);
    return p;
}

// The seed is fixed, so a failing round can be repeated. An added or removed draw shifts the
// states that come after it.
struct Gen {
    std::mt19937_64 rng{0xC0F1};
    uint32_t below(uint32_t n) { return uint32_t(rng() % n); }
    // A third of the draws are edge values, a sixth are masked and half are uniform.
    uint32_t lane() {
        static constexpr uint32_t edges[] = {0,          1,          2,          0xFFFFFFFF, 0x7FFFFFFF, 0x80000000,
                                             0x80000001, 0x7FFF7FFF, 0x80008000, 0x7F7F7F7F, 0x80808080, 0xFFFF0000,
                                             0x0000FFFF, 0x00008000, 0x00000080, 0x01010101, 0x0000001F, 0x00000020};
        switch (below(6)) {
        case 0: case 1: return edges[below(std::size(edges))];
        // Keeps only bit 31, bit 15 and the low five bits: small values of 0 to 31 combined with
        // the sign of the word and of its low halfword.
        case 2: return uint32_t(rng()) & 0x8000801F;
        default: return uint32_t(rng());
        }
    }
    // Builds the pattern from one draw: bits 0-1 pick a listed exponent three times in four, bits
    // 4-5 do the same for the mantissa, and bit 63 is the sign. Exponent 255 with mantissa
    // 0x400000, for example, gives 0x7FC00000 or 0xFFC00000.
    uint32_t flt() {
        static constexpr uint32_t exps[] = {0, 1, 2, 126, 127, 128, 157, 158, 253, 254, 255};
        static constexpr uint32_t mants[] = {0, 1, 0x7FFFFF, 0x400000};
        const uint64_t r = rng();
        const uint32_t e = (r & 3) ? exps[(r >> 2) % std::size(exps)] : uint32_t(r >> 8) % 256;
        const uint32_t m = (r & 0x30) ? mants[(r >> 12) % std::size(mants)] : uint32_t(r >> 32) & 0x7FFFFF;
        return uint32_t(r >> 63) << 31 | e << 23 | m;
    }
};

cpu::Cpu random_state(Gen& g) {
    cpu::Cpu c{};
    c.cycles = g.rng() >> 16;
    // cycles stays below 2^48, so the count cannot come near this event time within a case.
    c.next_event = ~0ull;
    for (auto& s : c.r.slot)
        for (uint32_t& w : s.w) w = g.lane();
    // The loop above also filled register 0, which must read as zero in its full 128 bits.
    c.r.slot[cpu::gpr_slot[0]].q = 0;
    for (uint32_t& w : c.hi.w) w = g.lane();
    for (uint32_t& w : c.lo.w) w = g.lane();
    c.sa = g.below(128);
    // One float register in eight takes an integer edge pattern instead, such as 0x80008000.
    for (auto& f : c.f) f.u = g.below(8) ? g.flt() : g.lane();
    c.acc.u = g.flt();
    c.fcr31 = uint32_t(g.rng());
    // This and the stack pointer must be set after the random fill, or the case would return to a
    // random address. Only the low doubleword is replaced; the upper half stays random.
    c.r.slot[cpu::gpr_slot[31]].d[0] = harness::RETURN_ADDRESS;
    c.r.slot[cpu::gpr_slot[29]].d[0] = harness::STACK_TOP;
    return c;
}

// n is the architectural register number, which gpr_slot maps to its place in the record. Word 0
// is the least significant, so the lists in the tests read from the low lane up.
void set(cpu::Cpu& c, uint32_t n, Words w) { std::memcpy(c.r.slot[cpu::gpr_slot[n]].w, w.data(), 16); }
Words get(const cpu::Cpu& c, uint32_t n) {
    Words w;
    std::memcpy(w.data(), c.r.slot[cpu::gpr_slot[n]].w, 16);
    return w;
}

// Stops after printing the JR, so its delay slot is not listed. A word is found by its distance
// from the base: the second word of the third case is (256 + 4) / 4 = 65.
std::string listing(const Program& p, uint32_t entry) {
    std::string s;
    for (uint32_t a = entry; a < entry + CASE_BYTES; a += 4) {
        const ps2::r5900::Inst i = ps2::r5900::decode(a, p.words[(a - p.base) / 4]);
        s += core::fmt("  %08x %s\n", i.word, ps2::r5900::op_name(i.op));
        if (i.op == ps2::r5900::JR) break;
    }
    return s;
}

// The program is built once and shared by the tests through static members. If loading fails,
// setup returns early with placed and native still null; SetUp then fails fatally, which keeps the
// test bodies from using them.
class Cop1_Mmi : public testing::Test {
protected:
    static Program* p;
    static harness::Placed* placed;
    static harness::Native* native;
    static std::vector<uint32_t> entries;
    static void SetUpTestSuite() {
        p = new Program(load_cases());
        if (p->words.empty()) return;
        harness::machine_reset();
        // One entry per block of CASE_BYTES: a section of 3200 bytes gives 25.
        for (uint32_t a = 0; a < p->words.size() * 4; a += CASE_BYTES) entries.push_back(p->base + a);
        placed = new harness::Placed(harness::place(p->base, p->words, entries));
        native = new harness::Native(harness::build(placed->funcs, placed->labels));
        harness::install(*native, p->base, p->base + uint32_t(p->words.size() * 4));
        harness::snapshot(WINDOW_LO, WINDOW_HI);
    }
    static void TearDownTestSuite() {
        // The null checks cover the early return in setup. Native code is released before the
        // placed functions it was built from.
        if (native) harness::release(*native);
        if (placed) harness::free_placed(*placed);
        delete native, delete placed, delete p;
        native = nullptr, placed = nullptr, p = nullptr;
        // Setup only appends, so without this a repeated run of the suite in one process would
        // hold the entries twice.
        entries.clear();
    }
    void SetUp() override { ASSERT_FALSE(p->words.empty()) << "guest program cop1_mmi.elf with a .cases section"; }

    // Both runs from init; returns the native outcome after comparing.
    harness::Outcome both(int k, const cpu::Cpu& init, int& failures) {
        const harness::Outcome want = harness::run(entries[size_t(k)], init, false);
        harness::Outcome got = harness::run(entries[size_t(k)], init, true);
        const std::string diff = harness::compare(got, want);
        // failures counts each case that differs, but only the first three print a report, because
        // the increment happens inside the condition.
        if (!diff.empty() && ++failures <= 3)
            ADD_FAILURE() << "case " << k << " (native vs interpreter):\n" << diff << listing(*p, entries[size_t(k)]);
        return got;
    }
};
Program* Cop1_Mmi::p = nullptr;
harness::Placed* Cop1_Mmi::placed = nullptr;
harness::Native* Cop1_Mmi::native = nullptr;
std::vector<uint32_t> Cop1_Mmi::entries;

}  // namespace

TEST_F(Cop1_Mmi, EveryCaseIsNativeAndDecodes) {
    EXPECT_EQ(native->undecoded, "");
    EXPECT_EQ(native->loaded.error, "");
    // Ties the guest section to the fixed indices above: a changed number of cases shows up here.
    EXPECT_EQ(entries.size(), size_t(CASES));
    // Nothing of the cases is left to the interpreter.
    for (const auto& [key, count] : native->tally) ADD_FAILURE() << key << " falls back " << count << " times";
}

TEST_F(Cop1_Mmi, NativeMatchesTheInterpreterFromRandomStates) {
    Gen g;
    int failures = 0;
    // The limit is tested between rounds only, so a round that has begun still runs its remaining
    // cases.
    for (int round = 0; round < 400 && failures < 3; round++) {
        for (int k = 0; k < CASES; k++) {
            if (k == HAND1 || k == HAND2) continue;
            cpu::Cpu init = random_state(g);
            // Divisors and operands that meet: zero, -1 and the most negative value.
            if (round % 4 == 0) {
                // Taken lane by lane, an even register over an odd one gives the most negative
                // value over 0, the same over -1 (whose quotient overflows), 7 over 0, and -7 over
                // -1.
                for (uint32_t n : {5u, 7u, 9u, 11u}) set(init, n, {0, 0xFFFFFFFF, 0, 0xFFFFFFFF});
                for (uint32_t n : {4u, 6u, 8u, 10u}) set(init, n, {0x80000000, 0x80000000, 7, 0xFFFFFFF9});
            }
            if (round % 4 == 1) {
                // Makes neighbours such as f2 and f3 equal, which random patterns seldom are, so
                // that compares also meet equal operands.
                for (uint32_t f = 0; f < 32; f += 2) init.f[f + 1] = init.f[f];
            }
            both(k, init, failures);
        }
    }
}

TEST_F(Cop1_Mmi, HandWorkedResults) {
    Gen g;
    int failures = 0;
    cpu::Cpu init = random_state(g);
    set(init, 4, {0x7FFFFFFF, 0x80000000, 0x00010002, 0xFF7F8001});
    set(init, 5, {0x00000001, 0x00000001, 0x7FFF8000, 0x01807FFF});
    set(init, 8, {0x7FFFFFFF, 0x00000000, 0x00010002, 0x01807FFF});
    harness::Outcome o = both(HAND1, init, failures);
    // Destination register, then its words from the low lane up. The lane width shows in word 0 of
    // the sums of 0x7FFFFFFF and 1: 0x80000000 by words, 0x7FFF0000 by halfwords and 0x7FFFFF00 by
    // bytes, as a carry stops at the lane's edge. Register 8 equals register 4 in words 0 and 2
    // only, so the equality compares give both outcomes.
    const std::pair<uint32_t, Words> first[] = {
        {10, {0x80000000, 0x80000001, 0x80008002, 0x01000000}},  // PADDW
        {11, {0x7FFFFFFE, 0x7FFFFFFF, 0x80018002, 0xFDFF0002}},  // PSUBW
        {12, {0xFFFFFFFF, 0x00000000, 0x00000000, 0x00000000}},  // PCGTW
        {13, {0x7FFFFFFF, 0x00000001, 0x7FFF8000, 0x01807FFF}},  // PMAXW
        {14, {0x7FFF0000, 0x80000001, 0x80008002, 0x00FF0000}},  // PADDH
        {15, {0x7FFFFFFE, 0x8000FFFF, 0x80028002, 0xFDFF0002}},  // PSUBH
        {16, {0x7FFFFF00, 0x80000001, 0x7F008002, 0x00FFFF00}},  // PADDB
        {17, {0x7FFFFFFE, 0x800000FF, 0x81028002, 0xFEFF0102}},  // PSUBB
        {18, {0x00000001, 0x7FFFFFFF, 0x00000001, 0x80000000}},  // PEXTLW
        {19, {0xFFFF0001, 0x7FFF0000, 0x00000001, 0x80000000}},  // PEXTLH
        {20, {0x0000FFFF, 0x80000000, 0x00018000, 0xFF7F8001}},  // PMINH
        {21, {0x00000001, 0x00000000, 0x00010000, 0x01000001}},  // PAND
        {22, {0x7FFFFFFF, 0x80000001, 0x7FFF8002, 0xFFFFFFFF}},  // POR
        {23, {0x7FFFFFFE, 0x80000001, 0x7FFE8002, 0xFEFFFFFE}},  // PXOR
        {24, {0xFFFFFFFF, 0x00000000, 0xFFFFFFFF, 0x00000000}},  // PCEQW
        {25, {0xFFFFFFFF, 0x0000FFFF, 0xFFFFFFFF, 0x00000000}},  // PCEQH
        {26, {0x07FF0FFF, 0x08000000, 0x00000000, 0x0FF70800}},  // PSRLH by 4
        {27, {0xFFFFFFF0, 0x00000000, 0x00100020, 0xF7F80010}},  // PSLLW by 4
    };
    for (const auto& [n, want] : first) EXPECT_EQ(get(o.cpu, n), want) << "r" << n;
    Words hi, lo;
    // HI and LO started from random values, so a move that wrote only part of the 128 bits would
    // show here.
    std::memcpy(hi.data(), o.cpu.hi.w, 16);
    std::memcpy(lo.data(), o.cpu.lo.w, 16);
    EXPECT_EQ(hi, get(init, 4));  // PMTHI
    EXPECT_EQ(lo, get(init, 5));  // PMTLO

    set(init, 6, {0x7F7F8080, 0x7FFFFFFF, 0x80000000, 0x7FFF8000});
    set(init, 7, {0x01FF01FF, 0xFFFFFFFF, 0x00000001, 0xFFFF0001});
    set(init, 9, {0x00000021, 0xDEADBEEF, 0x00000020, 0xCAFEBABE});
    o = both(HAND2, init, failures);
    // Results that pass a limit stick to it. In the low word of PADDSB, 0x7F + 0x01 stays 0x7F and
    // 0x80 + 0xFF, which is -128 - 1, stays 0x80, while 0x7F + 0xFF is a plain 0x7E. The unsigned
    // PSUBUB stops at zero: 0x7F - 0xFF gives 0x00.
    const std::pair<uint32_t, Words> second[] = {
        {10, {0x7F7E8180, 0x7EFEFEFE, 0x80000001, 0x7EFE8001}},  // PADDSB
        {11, {0x7D807E81, 0x7FFFFFFF, 0x80000000, 0x7FFFFFFF}},  // PSUBSW
        {12, {0x7D808000, 0x7FFF0000, 0x8000FFFF, 0x7FFF8000}},  // PSUBSH
        {13, {0x817E827F, 0xFFFFFFFF, 0x80000001, 0xFFFFFFFF}},  // PADDUW
        {14, {0x817E827F, 0xFFFFFFFF, 0x80000001, 0xFFFF8001}},  // PADDUH
        {15, {0x7E007F00, 0x00000000, 0x80000000, 0x00008000}},  // PSUBUB
        {16, {0x3FBFC040, 0x00000000, 0x80000000, 0xFFFFFFFF}},  // PSRLVW by 1 and by 32 (0)
    };
    // For PSRLVW only the low five bits of words 0 and 2 of register 9 count: 0x21 shifts by 1 and
    // 0x20 by 0. The 32-bit result is then sign-extended, so the unshifted 0x80000000 is followed
    // by 0xFFFFFFFF.
    for (const auto& [n, want] : second) EXPECT_EQ(get(o.cpu, n), want) << "r" << n;
    // The expectations above look at the native outcome alone; a zero count here shows that the
    // interpreter agreed in both cases.
    EXPECT_EQ(failures, 0);
}
