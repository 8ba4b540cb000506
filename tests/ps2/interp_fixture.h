// A machine for interpreter tests: EE RAM mapped, the CPU record cleared, the
// interpreter installed as the CPU's call and jump fallbacks, and a small
// encoder for the instruction words the tests place in RAM.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <initializer_list>

#include "ps2/cpu/cpu.h"
#include "ps2/cpu/cpu_calls.h"
#include "ps2/interp/interp.h"
#include "ps2/mem/mem.h"
#include "tests/ps2/cpu_fresh.h"

namespace interp_test {

namespace cpu = ps2::cpu;
namespace mem = ps2::mem;

// Register numbers by name.
enum : uint32_t { ZERO = 0, AT = 1, V0 = 2, V1 = 3, A0 = 4, A1 = 5, A2 = 6, A3 = 7, T0 = 8, T1 = 9, T2 = 10,
                  S0 = 16, S1 = 17, SP = 29, RA = 31 };

// One word per instruction form.
constexpr uint32_t r_op(uint32_t rs, uint32_t rt, uint32_t rd, uint32_t sa, uint32_t funct) {
    return rs << 21 | rt << 16 | rd << 11 | sa << 6 | funct;
}
constexpr uint32_t i_op(uint32_t op, uint32_t rs, uint32_t rt, uint32_t imm) {
    return op << 26 | rs << 21 | rt << 16 | (imm & 0xFFFF);
}
constexpr uint32_t j_op(uint32_t op, uint32_t target) { return op << 26 | ((target >> 2) & 0x3FFFFFF); }
// Branch offset from the branch at pc to target.
constexpr uint32_t br(uint32_t pc, uint32_t target) { return ((target - pc - 4) >> 2) & 0xFFFF; }

constexpr uint32_t NOP = 0;
constexpr uint32_t addiu(uint32_t rt, uint32_t rs, int32_t imm) { return i_op(9, rs, rt, uint32_t(imm)); }
constexpr uint32_t ori(uint32_t rt, uint32_t rs, uint32_t imm) { return i_op(13, rs, rt, imm); }
constexpr uint32_t lui(uint32_t rt, uint32_t imm) { return i_op(15, 0, rt, imm); }
constexpr uint32_t lw(uint32_t rt, int32_t off, uint32_t base) { return i_op(35, base, rt, uint32_t(off)); }
constexpr uint32_t sw(uint32_t rt, int32_t off, uint32_t base) { return i_op(43, base, rt, uint32_t(off)); }
constexpr uint32_t beq(uint32_t pc, uint32_t rs, uint32_t rt, uint32_t target) { return i_op(4, rs, rt, br(pc, target)); }
constexpr uint32_t jal(uint32_t target) { return j_op(3, target); }
constexpr uint32_t j(uint32_t target) { return j_op(2, target); }
constexpr uint32_t jr(uint32_t rs) { return r_op(rs, 0, 0, 0, 8); }
constexpr uint32_t jalr(uint32_t rd, uint32_t rs) { return r_op(rs, 0, rd, 0, 9); }
constexpr uint32_t addu(uint32_t rd, uint32_t rs, uint32_t rt) { return r_op(rs, rt, rd, 0, 33); }
constexpr uint32_t regimm(uint32_t pc, uint32_t kind, uint32_t rs, uint32_t target) {
    return i_op(1, rs, kind, br(pc, target));
}
constexpr uint32_t move_ra_to_s1() { return addu(S1, RA, ZERO); }
constexpr uint32_t BREAK_END = 0x03FF000D;

inline uint64_t reg(uint32_t n) { return cpu::gpr(n)->d[0]; }
inline void set_reg(uint32_t n, uint64_t v) { cpu::gpr(n)->d[0] = v; }

inline void put(uint32_t addr, std::initializer_list<uint32_t> words) {
    for (uint32_t w : words) {
        std::memcpy(mem::ram_base + addr, &w, 4);
        addr += 4;
    }
}

struct Interp : ::testing::Test {
    void SetUp() override {
        mem::ram_init();
        std::memset(mem::ram_base, 0, mem::RAM_SIZE);
        std::memset(mem::code_pages, 0, sizeof mem::code_pages);
        guest_run::cpu_fresh();
        cpu::interp_top = nullptr;
        cpu::learned_top = nullptr;
        cpu::top_entry = 0;
        cpu::text_range(0, 0);  // no native functions left by an earlier test
        // Nor their convention: what these tests bind or register is x64_win's.
        cpu::native_sysv = false;
        // RAM was rewritten behind the bus's back: a learned function that an
        // earlier test verified is compared with the words again.
        cpu::learned_gen++;
        cpu::debug_level = 0;
        cpu::interp_counts = {};
        ps2::interp::decode_cache_reset();
        set_reg(SP, 0x80000);
    }
};

}  // namespace interp_test
