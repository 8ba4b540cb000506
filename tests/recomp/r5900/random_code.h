// Random R5900 instructions and register states for the differential tests
// of native code: straight-line kinds (lowered ones and ones left to the
// interpreter), loads and stores through four base registers that point at
// RAM, a RAM mirror, the scratchpad and the GS registers, and a register
// file of edge values. A generator may be biased towards a few registers so
// that the registers a function uses most are read and written everywhere.
#pragma once

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "core/core.h"
#include "enc.h"
#include "ps2/cpu/cpu.h"
#include "ps2/mem/mem.h"
#include "ps2/r5900/r5900.h"

namespace random_code {

using namespace enc;

// The base registers of memory accesses; random code never writes them.
constexpr uint32_t RAM_BASE_REG = 24, SPR_BASE_REG = 25, MIRROR_BASE_REG = 26, IO_BASE_REG = 27;
constexpr uint32_t RAM_BASE = 0x00208000;

struct Gen {
    std::mt19937_64 rng;
    // When hot is not empty, most destinations and sources come from it and
    // the other destinations from dests.
    std::vector<uint8_t> hot;
    std::vector<uint8_t> dests;

    explicit Gen(uint64_t seed) : rng(seed) {}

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
        if (!hot.empty() && below(4) != 0) return hot[below(uint32_t(hot.size()))];
        if (!dests.empty()) return dests[below(uint32_t(dests.size()))];
        return d[below(sizeof d)];
    }
    uint32_t src() {
        if (!hot.empty() && below(3) != 0) return hot[below(uint32_t(hot.size()))];
        return below(32);
    }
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
inline uint32_t random_insn(Gen& g) {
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

inline ps2::cpu::Cpu random_state(Gen& g) {
    ps2::cpu::Cpu c{};
    c.cycles = g.below(2) ? 0xFFFFFFF0ull + g.below(32) : g.rng() >> 8;
    c.next_event = ~0ull;
    for (auto& s : c.r.slot) {
        s.d[0] = g.value();
        s.d[1] = g.value();
    }
    c.r.slot[ps2::cpu::gpr_slot[0]].q = 0;
    c.hi.d[0] = g.value(), c.hi.d[1] = g.value();
    c.lo.d[0] = g.value(), c.lo.d[1] = g.value();
    c.sa = uint32_t(g.rng()) & 0x7F;
    for (auto& f : c.f) f.u = uint32_t(g.rng());
    c.fcr31 = uint32_t(g.rng());
    for (auto& r : c.cop0) r = uint32_t(g.value());
    static constexpr uint32_t mirrors[] = {0x20000000, 0x30000000, 0x80000000, 0xA0000000};
    c.r.slot[ps2::cpu::gpr_slot[RAM_BASE_REG]].d[0] = RAM_BASE;
    c.r.slot[ps2::cpu::gpr_slot[SPR_BASE_REG]].d[0] = 0x70002000;
    c.r.slot[ps2::cpu::gpr_slot[MIRROR_BASE_REG]].d[0] = mirrors[g.below(4)] | RAM_BASE;
    c.r.slot[ps2::cpu::gpr_slot[IO_BASE_REG]].d[0] = 0x12000180;
    return c;
}

// A random register state entered as a call from ra with the stack at sp.
inline ps2::cpu::Cpu entry_state(Gen& g, uint32_t ra, uint32_t sp) {
    ps2::cpu::Cpu c = random_state(g);
    c.r.slot[ps2::cpu::gpr_slot[31]].d[0] = ra;
    c.r.slot[ps2::cpu::gpr_slot[29]].d[0] = sp;
    return c;
}

// Straight-line functions, one every func_words words from code: each 1 to
// 20 random instructions, a JR ra and a delay slot.
struct Batch {
    std::vector<uint32_t> words;
    std::vector<uint32_t> entries;
    std::vector<std::vector<uint32_t>> bodies;
};
inline Batch straight_line_batch(Gen& g, uint32_t code, int count, int func_words) {
    Batch b;
    b.words.assign(size_t(count) * size_t(func_words), NOP);
    for (int i = 0; i < count; i++) {
        const size_t at = size_t(i) * size_t(func_words);
        const int n = 1 + int(g.below(20));
        std::vector<uint32_t> body;
        for (int k = 0; k < n; k++) body.push_back(random_insn(g));
        body.push_back(jr(31));
        body.push_back(g.below(2) ? NOP : random_insn(g));
        std::copy(body.begin(), body.end(), b.words.begin() + long(at));
        b.entries.push_back(code + uint32_t(at * 4));
        b.bodies.push_back(body);
    }
    return b;
}

// Random bytes in RAM from lo to hi and in the whole scratchpad.
inline void random_memory(Gen& g, uint32_t lo, uint32_t hi) {
    for (uint32_t a = lo; a < hi; a += 8) {
        const uint64_t v = g.rng();
        std::memcpy(ps2::mem::ram_base + a, &v, 8);
    }
    for (uint32_t a = 0; a < ps2::mem::SPR_SIZE; a += 8) {
        const uint64_t v = g.rng();
        std::memcpy(ps2::mem::spr + a, &v, 8);
    }
}

// One line per word: address, word, kind and its fields, the target of a
// branch or jump.
inline std::string listing(uint32_t base, const std::vector<uint32_t>& words) {
    using ps2::cpu::gpr_name;
    std::string s;
    for (size_t k = 0; k < words.size(); k++) {
        const uint32_t pc = base + uint32_t(4 * k);
        const ps2::r5900::Inst i = ps2::r5900::decode(pc, words[k]);
        s += core::fmt("  %08x  %08x  %-8s rs %s rt %s rd %s sa %v imm %04x", pc, words[k], ps2::r5900::op_name(i.op),
                       gpr_name[i.rs], gpr_name[i.rt], gpr_name[i.rd], i.sa, i.imm);
        if (i.target) s += core::fmt(" -> %08x", i.target);
        s += "\n";
    }
    return s;
}

}  // namespace random_code
