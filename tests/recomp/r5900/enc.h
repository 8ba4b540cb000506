// A small encoder of R5900 instruction words for the tests' own code.
#pragma once

#include <cstdint>

namespace enc {

// Each field is cut to its width, so an oversized register number wraps and cannot spill into its
// neighbour: rs 33 encodes as 1.
constexpr uint32_t R(uint32_t rs, uint32_t rt, uint32_t rd, uint32_t sa, uint32_t funct) {
    return (rs & 31) << 21 | (rt & 31) << 16 | (rd & 31) << 11 | (sa & 31) << 6 | (funct & 63);
}
// The mask lets callers pass a negative immediate cast to unsigned: -1 becomes 0xFFFF. op is not
// masked and must be below 64.
constexpr uint32_t I(uint32_t op, uint32_t rs, uint32_t rt, uint32_t imm) {
    return op << 26 | (rs & 31) << 21 | (rt & 31) << 16 | (imm & 0xFFFF);
}
// The word holds address bits 2 to 27. The processor takes the upper four from the delay slot's
// address, so the target must lie in the same 256 MB region.
constexpr uint32_t J(uint32_t op, uint32_t target) { return op << 26 | ((target >> 2) & 0x3FFFFFF); }
constexpr uint32_t MMI(uint32_t rs, uint32_t rt, uint32_t rd, uint32_t sa, uint32_t funct) {
    return 28u << 26 | R(rs, rt, rd, sa, funct);
}
// Branches count words from the delay slot. With pc 0x100000, target 0x100010 gives (16 - 4) >> 2
// = 3, and a branch to itself gives 0xFFFF, which is -1. A distance beyond 16 signed bits is cut
// silently.
constexpr uint32_t off(uint32_t pc, uint32_t target) { return ((target - pc - 4) >> 2) & 0xFFFF; }

constexpr uint32_t NOP = 0;
constexpr uint32_t jr(uint32_t rs) { return R(rs, 0, 0, 0, 8); }
constexpr uint32_t jalr(uint32_t rd, uint32_t rs) { return R(rs, 0, rd, 0, 9); }
constexpr uint32_t j(uint32_t target) { return J(2, target); }
constexpr uint32_t jal(uint32_t target) { return J(3, target); }
constexpr uint32_t addiu(uint32_t rt, uint32_t rs, int32_t imm) { return I(9, rs, rt, uint32_t(imm)); }
constexpr uint32_t daddiu(uint32_t rt, uint32_t rs, int32_t imm) { return I(25, rs, rt, uint32_t(imm)); }
constexpr uint32_t addu(uint32_t rd, uint32_t rs, uint32_t rt) { return R(rs, rt, rd, 0, 33); }
constexpr uint32_t daddu(uint32_t rd, uint32_t rs, uint32_t rt) { return R(rs, rt, rd, 0, 45); }
constexpr uint32_t lui(uint32_t rt, uint32_t imm) { return I(15, 0, rt, imm); }
constexpr uint32_t ori(uint32_t rt, uint32_t rs, uint32_t imm) { return I(13, rs, rt, imm); }
constexpr uint32_t lw(uint32_t rt, int32_t o, uint32_t base) { return I(35, base, rt, uint32_t(o)); }
constexpr uint32_t sw(uint32_t rt, int32_t o, uint32_t base) { return I(43, base, rt, uint32_t(o)); }
constexpr uint32_t sd(uint32_t rt, int32_t o, uint32_t base) { return I(63, base, rt, uint32_t(o)); }
constexpr uint32_t ld(uint32_t rt, int32_t o, uint32_t base) { return I(55, base, rt, uint32_t(o)); }
// A conditional branch of primary opcode op (BEQ 4 ... BGTZL 23) at pc.
constexpr uint32_t branch(uint32_t op, uint32_t pc, uint32_t rs, uint32_t rt, uint32_t target) {
    return I(op, rs, rt, off(pc, target));
}
// A REGIMM branch (rt = BLTZ 0, BGEZ 1, BLTZL 2, BGEZL 3, BLTZAL 16 ...) at pc.
constexpr uint32_t regimm(uint32_t pc, uint32_t kind, uint32_t rs, uint32_t target) {
    return I(1, rs, kind, off(pc, target));
}
// A COP1 condition branch (tf, likely) at pc.
constexpr uint32_t bc1(uint32_t pc, bool tf, bool likely, uint32_t target) {
    // Bit 16 chooses branch on true or false, and bit 17 the likely form, which skips the delay
    // slot when not taken.
    return 0x45000000u | uint32_t(likely) << 17 | uint32_t(tf) << 16 | off(pc, target);
}
// Unlike R and I, these two do not mask, so rt and rd must be below 32.
constexpr uint32_t mfc0(uint32_t rt, uint32_t rd) { return 0x40000000u | rt << 16 | rd << 11; }
constexpr uint32_t mtc0(uint32_t rt, uint32_t rd) { return 0x40800000u | rt << 16 | rd << 11; }

}  // namespace enc
