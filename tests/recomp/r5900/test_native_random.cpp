// Thousands of random straight-line sequences of the lowered kinds (and of
// kinds left to the interpreter, which exercise the fallback), each run
// natively and interpreted from the same random register state; memory
// accesses go to RAM, its mirrors, the scratchpad and GS registers through
// dedicated base registers.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <random>

#include "enc.h"
#include "harness.h"
#include "ps2/mem/mem.h"

using namespace enc;
namespace cpu = ps2::cpu;
namespace mem = ps2::mem;

namespace {

constexpr uint32_t CODE = 0x00100000;
constexpr uint32_t WINDOW_LO = 0x00200000, WINDOW_HI = 0x00210000;
constexpr uint32_t RAM_BASE_REG = 24, SPR_BASE_REG = 25, MIRROR_BASE_REG = 26, IO_BASE_REG = 27;
constexpr int FUNC_WORDS = 32;

struct Gen {
    std::mt19937_64 rng;
    uint32_t below(uint32_t n) { return uint32_t(rng() % n); }
    uint64_t value() {
        static constexpr uint64_t edges[] = {0, 1, 2, 31, 32, 33, 63, 64, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFF,
                                             0x100000000ull, 0x7FFFFFFFFFFFFFFFull, 0x8000000000000000ull,
                                             ~0ull, ~1ull, 0xFFFFFFFF80000000ull};
        switch (below(4)) {
        case 0: return edges[below(sizeof edges / sizeof edges[0])];
        case 1: return uint64_t(int64_t(int32_t(uint32_t(rng()))));
        case 2: return rng() & 0xFF;
        default: return rng();
        }
    }
    uint32_t dest() {
        static constexpr uint8_t d[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15,
                                        16, 17, 18, 19, 20, 21, 22, 23, 28, 30};
        return d[below(sizeof d)];
    }
    uint32_t src() { return below(32); }
    uint32_t imm() {
        switch (below(4)) {
        case 0: return 0;
        case 1: return 0x8000 | below(0x8000);
        case 2: return below(16);
        default: return below(0x10000);
        }
    }
};

// One random instruction of a straight-line sequence.
uint32_t random_insn(Gen& g) {
    static constexpr uint8_t alu_r[] = {32, 33, 34, 35, 36, 37, 38, 39, 42, 43, 44, 45, 46, 47, 4, 6, 7, 20, 22, 23, 10, 11};
    static constexpr uint8_t shifts[] = {0, 2, 3, 56, 58, 59, 60, 62, 63};
    static constexpr uint8_t imms[] = {8, 9, 10, 11, 12, 13, 14, 15, 24, 25};
    switch (g.below(12)) {
    case 0: case 1: case 2: return R(g.src(), g.src(), g.dest(), 0, alu_r[g.below(sizeof alu_r)]);
    case 3: return R(0, g.src(), g.dest(), g.below(32), shifts[g.below(sizeof shifts)]);
    case 4: case 5: return I(imms[g.below(sizeof imms)], g.src(), g.dest(), g.imm());
    case 6:
        switch (g.below(12)) {
        case 0: return R(0, 0, g.dest(), 0, 16 + 2 * g.below(2));         // MFHI MFLO
        case 1: return R(g.src(), 0, 0, 0, 17 + 2 * g.below(2));          // MTHI MTLO
        case 2: return MMI(0, 0, g.dest(), 0, 16 + 2 * g.below(2));       // MFHI1 MFLO1
        case 3: return MMI(g.src(), 0, 0, 0, 17 + 2 * g.below(2));        // MTHI1 MTLO1
        case 4: return R(0, 0, g.dest(), 0, 40);                          // MFSA
        case 5: return R(g.src(), 0, 0, 0, 41);                           // MTSA
        case 6: return I(1, g.src(), 24 + g.below(2), g.imm());           // MTSAB MTSAH
        case 7: return mfc0(g.dest(), g.below(32));
        case 8: return mtc0(g.src(), g.below(32));
        case 9: return 0x42000039;                                        // DI
        case 10: return R(0, 0, 0, 0, 15);                                // SYNC
        default: return R(g.src(), g.src(), g.dest(), 0, 24 + g.below(4));  // MULT MULTU DIV DIVU (runtime)
        }
    case 7:
        switch (g.below(6)) {
        case 0: return MMI(g.src(), g.src(), g.dest(), 0, g.below(2));    // MADD MADDU (runtime)
        case 1: return MMI(g.src(), g.src(), g.dest(), 0, 24);            // MULT1 (runtime)
        case 2: return MMI(g.src(), 0, g.dest(), 0, 4);                   // PLZCW (runtime)
        case 3: return 0x44000000u | g.dest() << 16 | g.below(32) << 11;  // MFC1 (runtime)
        case 4: return 0x44800000u | g.src() << 16 | g.below(32) << 11;   // MTC1 (runtime)
        default: return R(0, g.src(), g.dest(), 0, 0);                    // SLL with sa 0
        }
    default: {
        // Loads and stores: {opcode, alignment}.
        static constexpr uint8_t mem_ops[][2] = {
            {32, 1}, {33, 2}, {35, 4}, {36, 1}, {37, 2}, {39, 4}, {55, 8}, {30, 1}, {34, 1}, {38, 1}, {26, 1},
            {27, 1}, {49, 4}, {54, 1}, {40, 1}, {41, 2}, {43, 4}, {63, 8}, {31, 1}, {42, 1}, {46, 1}, {44, 1},
            {45, 1}, {57, 4}, {62, 1}, {51, 1}};
        const auto& m = mem_ops[g.below(sizeof mem_ops / sizeof mem_ops[0])];
        const uint32_t base = RAM_BASE_REG + g.below(4);
        const int32_t range = base == IO_BASE_REG ? 64 : 256;
        int32_t o = int32_t(g.below(uint32_t(2 * range))) - range;
        o &= ~int32_t(m[1] - 1);
        const bool is_load = m[0] < 40 || m[0] == 49 || m[0] == 54 || m[0] == 55;
        uint32_t rt = is_load ? g.dest() : g.src();
        if (m[0] == 54 || m[0] == 62 || m[0] == 49 || m[0] == 57) rt = g.below(32);  // vf / fpr numbers
        return I(m[0], base, rt, uint32_t(o));
    }
    }
}

cpu::Cpu random_state(Gen& g) {
    cpu::Cpu c{};
    c.cycles = g.below(2) ? 0xFFFFFFF0ull + g.below(32) : g.rng() >> 8;
    c.next_event = ~0ull;
    for (auto& s : c.r.slot) {
        s.d[0] = g.value();
        s.d[1] = g.value();
    }
    c.r.slot[cpu::gpr_slot[0]].q = 0;
    c.hi.d[0] = g.value(), c.hi.d[1] = g.value();
    c.lo.d[0] = g.value(), c.lo.d[1] = g.value();
    c.sa = uint32_t(g.rng()) & 0x7F;
    for (auto& f : c.f) f.u = uint32_t(g.rng());
    c.fcr31 = uint32_t(g.rng());
    for (auto& r : c.cop0) r = uint32_t(g.value());
    auto set = [&](uint32_t n, uint64_t v) { c.r.slot[cpu::gpr_slot[n]].d[0] = v; };
    static constexpr uint32_t mirrors[] = {0x20000000, 0x30000000, 0x80000000, 0xA0000000};
    set(RAM_BASE_REG, 0x00208000);
    set(SPR_BASE_REG, 0x70002000);
    set(MIRROR_BASE_REG, mirrors[g.below(4)] | 0x00208000);
    set(IO_BASE_REG, 0x12000180);
    set(31, harness::RETURN_ADDRESS);
    set(29, harness::STACK_TOP);
    return c;
}

std::string listing(const std::vector<uint32_t>& words) {
    std::string s;
    for (uint32_t w : words) s += core::fmt("  %08x %s\n", w, ps2::r5900::op_name(ps2::r5900::decode(0, w).op));
    return s;
}

}  // namespace

TEST(Native_Random, straight_line_sequences_match_the_interpreter) {
    constexpr int BATCHES = 12, PER_BATCH = 250;
    Gen g{std::mt19937_64(20261219)};
    int failures = 0;
    for (int batch = 0; batch < BATCHES && failures < 3; batch++) {
        harness::machine_reset();
        for (uint32_t a = WINDOW_LO; a < WINDOW_HI; a += 8) {
            const uint64_t v = g.rng();
            std::memcpy(mem::ram_base + a, &v, 8);
        }
        for (uint32_t a = 0; a < mem::SPR_SIZE; a += 8) {
            const uint64_t v = g.rng();
            std::memcpy(mem::spr + a, &v, 8);
        }
        std::vector<uint32_t> words(size_t(PER_BATCH) * FUNC_WORDS, NOP);
        std::vector<uint32_t> entries;
        std::vector<std::vector<uint32_t>> bodies;
        for (int i = 0; i < PER_BATCH; i++) {
            const size_t at = size_t(i) * FUNC_WORDS;
            const int n = 1 + int(g.below(20));
            std::vector<uint32_t> body;
            for (int k = 0; k < n; k++) body.push_back(random_insn(g));
            body.push_back(jr(31));
            body.push_back(g.below(2) ? NOP : random_insn(g));
            std::copy(body.begin(), body.end(), words.begin() + long(at));
            entries.push_back(CODE + uint32_t(at * 4));
            bodies.push_back(body);
        }
        harness::Placed p = harness::place(CODE, words, entries);
        harness::Native n = harness::build(p.funcs, p.labels);
        ASSERT_EQ(n.undecoded, "");
        ASSERT_EQ(n.loaded.error, "");
        harness::install(n, CODE, CODE + uint32_t(words.size() * 4));
        harness::snapshot(WINDOW_LO, WINDOW_HI);
        for (int i = 0; i < PER_BATCH && failures < 3; i++) {
            const cpu::Cpu init = random_state(g);
            const harness::Outcome want = harness::run(entries[size_t(i)], init, false);
            const harness::Outcome got = harness::run(entries[size_t(i)], init, true);
            const std::string diff = harness::compare(got, want);
            if (!diff.empty()) {
                failures++;
                ADD_FAILURE() << "sequence " << batch << "." << i << " (native vs interpreter):\n"
                              << diff << listing(bodies[size_t(i)]);
            }
        }
        // Nothing outside the compared window may have changed.
        harness::release(n);
        harness::free_placed(p);
    }
}
