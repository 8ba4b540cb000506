// A small encoder of VU micro instructions (there is no VU assembler): one
// procedure per instruction shape, written from the published encodings,
// and a program builder that lays pairs into micro memory.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

namespace vu_asm {

// Destination lanes.
constexpr uint32_t X = 8, Y = 4, Z = 2, W = 1, XYZW = 15;
// Upper-word flag bits.
constexpr uint32_t I_BIT = 1u << 31, E_BIT = 1u << 30;

/* op.dest fd, fs, ft (first table) */
constexpr uint32_t up(uint32_t funct, uint32_t dest, uint32_t fd, uint32_t fs, uint32_t ft) {
    return dest << 21 | ft << 16 | fs << 11 | fd << 6 | funct;
}
/* op.dest ft, fs (second table, number op) */
constexpr uint32_t up2(uint32_t op, uint32_t dest, uint32_t ft, uint32_t fs) {
    return dest << 21 | ft << 16 | fs << 11 | (op >> 2) << 6 | 0x3C | (op & 3);
}
constexpr uint32_t UNOP = up2(0x2F, 0, 0, 0);

constexpr uint32_t ADD = 0x28, SUB = 0x2C, MUL = 0x2A, MADD = 0x29, MSUB = 0x2D, MAX = 0x2B, MINI = 0x2F;
constexpr uint32_t ADDbc = 0x00, MULbc = 0x18, MULq = 0x1C, ADDi = 0x22, OPMSUB = 0x2E;
constexpr uint32_t ADDA = 0x28, MULA = 0x2A, MADDA = 0x29, OPMULA = 0x2E, CLIP = 0x1F, ABS = 0x1D;
constexpr uint32_t ITOF0 = 0x10, ITOF12 = 0x12, FTOI0 = 0x14, FTOI4 = 0x15;

// Lower forms that share the upper format (bits 25-31 = 0x40).
constexpr uint32_t lf(uint32_t w) { return 0x80000000u | w; }
/* IADD id, is, it and the other first-table integer forms */
constexpr uint32_t iop(uint32_t funct, uint32_t id, uint32_t is, uint32_t it) { return lf(up(funct, 0, id, is, it)); }
constexpr uint32_t IADD = 0x30, ISUB = 0x31, IAND = 0x34, IOR = 0x35;
constexpr uint32_t iaddi(uint32_t it, uint32_t is, int32_t imm5) { return lf(up(0x32, 0, uint32_t(imm5) & 31, is, it)); }
/* op2.dest ft, fs as a lower form */
constexpr uint32_t lop2(uint32_t op, uint32_t dest, uint32_t ft, uint32_t fs) { return lf(up2(op, dest, ft, fs)); }
constexpr uint32_t LNOP = lop2(0x30, 0, 0, 0);
/* DIV Q, fs.fsf, ft.ftf (SQRT and RSQRT alike) */
constexpr uint32_t qop(uint32_t op, uint32_t fs, uint32_t fsf, uint32_t ft, uint32_t ftf) {
    return lop2(op, ftf << 2 | fsf, ft, fs);
}
constexpr uint32_t DIV = 0x38, SQRT = 0x39, RSQRT = 0x3A;
constexpr uint32_t WAITQ = lop2(0x3B, 0, 0, 0), WAITP = lop2(0x7B, 0, 0, 0);
/* EFU op P, fs.fsf */
constexpr uint32_t efu(uint32_t op, uint32_t fs, uint32_t fsf) { return lop2(op, fsf, 0, fs); }
constexpr uint32_t mfp(uint32_t dest, uint32_t ft) { return lop2(0x64, dest, ft, 0); }
constexpr uint32_t xgkick(uint32_t is) { return lop2(0x6C, 0, 0, is); }
constexpr uint32_t mfir(uint32_t dest, uint32_t ft, uint32_t is) { return lop2(0x3D, dest, ft, is); }

/* op dest, it, is, imm11 (lower opcodes) */
constexpr uint32_t low(uint32_t opcode, uint32_t dest, uint32_t it, uint32_t is, int32_t imm11) {
    return opcode << 25 | dest << 21 | it << 16 | is << 11 | (uint32_t(imm11) & 0x7FF);
}
constexpr uint32_t lq(uint32_t dest, uint32_t ft, uint32_t is, int32_t imm) { return low(0x00, dest, ft, is, imm); }
constexpr uint32_t sq(uint32_t dest, uint32_t fs, uint32_t it, int32_t imm) { return low(0x01, dest, it, fs, imm); }
constexpr uint32_t iaddiu(uint32_t it, uint32_t is, uint32_t imm15) {
    return 0x08u << 25 | (imm15 >> 11) << 21 | it << 16 | is << 11 | (imm15 & 0x7FF);
}
constexpr uint32_t isubiu(uint32_t it, uint32_t is, uint32_t imm15) { return iaddiu(it, is, imm15) | 1u << 25; }
constexpr uint32_t fmand(uint32_t it, uint32_t is) { return low(0x1A, 0, it, is, 0); }
constexpr uint32_t fsand(uint32_t it, uint32_t imm12) {
    return 0x16u << 25 | ((imm12 >> 11) & 1) << 21 | it << 16 | (imm12 & 0x7FF);
}
constexpr uint32_t fsset(uint32_t imm12) { return 0x15u << 25 | ((imm12 >> 11) & 1) << 21 | (imm12 & 0x7FF); }
constexpr uint32_t fcget(uint32_t it) { return low(0x1C, 0, it, 0, 0); }
constexpr uint32_t b(int32_t off) { return low(0x20, 0, 0, 0, off); }
constexpr uint32_t ibne(uint32_t it, uint32_t is, int32_t off) { return low(0x29, 0, it, is, off); }
constexpr uint32_t ibeq(uint32_t it, uint32_t is, int32_t off) { return low(0x28, 0, it, is, off); }

// A program: pairs of (lower, upper) laid from a byte address.
struct Program {
    std::vector<uint32_t> words;
    void pair(uint32_t upper, uint32_t lower) {
        words.push_back(lower);
        words.push_back(upper);
    }
    void load(uint8_t* micro, size_t size, uint32_t at) const {
        for (size_t k = 0; k < words.size(); k++) std::memcpy(micro + (at + 4 * k) % size, &words[k], 4);
    }
};

}  // namespace vu_asm
