// The AArch64 forms of the commonest integer kinds and of the fused branch
// compare. AArch64 keeps every guest register in the record, as wasm32 does,
// but its registers are 64 bits wide: a doubleword is one LDR X or STR X, a
// 32-bit result is sign- or zero-extended in the register and stored whole,
// and immediates that fit an ADD, SUB or logical immediate go in the word
// itself. The kinds not taken here go to the neutral record lowering.
#include <bit>

#include "recomp/native/native_a64.h"
#include "recomp/r5900/r5900_internal.h"

namespace recomp::r5900 {

using namespace ps2::r5900;

namespace {

// Host registers: Reg A and B, and the two scratch registers.
constexpr uint32_t XA = 9, XB = 10, X12 = 12, X13 = 13, XZR = 31;

/* LDR Xt, [record field of guest register n] (XZR stands for r0) */
uint32_t load64(Asm& a, uint32_t t, uint32_t n) {
    if ((n & 31) == 0) return XZR;
    ldst(a, 0xF9400000, int(t), gpr_field(n), 8);
    return t;
}

/* LDR Wt, [low word of guest register n] */
uint32_t load32(Asm& a, uint32_t t, uint32_t n) {
    if ((n & 31) == 0) return XZR;
    ldst(a, 0xB9400000, int(t), gpr_field(n), 4);
    return t;
}

/* STR Xt, [record field of guest register n] */
void store64(Asm& a, uint32_t n, uint32_t t) { ldst(a, 0xF9000000, int(t), gpr_field(n), 8); }

/* SXTW Xa, Wa; STR Xa, [n]: the 32-bit result in A, sign-extended */
void set_sx(Asm& a, uint32_t n) {
    emit32(a, 0x93407C00 | XA << 5 | XA);
    store64(a, n, XA);
}

/* op Rd, Rn, Rm (three-register word) */
void rrr(Asm& a, uint32_t word, uint32_t d, uint32_t n, uint32_t m) { emit32(a, word | m << 16 | n << 5 | d); }

// Register-form words, 32 and 64 bits.
constexpr uint32_t ADD_W = 0x0B000000, SUB_W = 0x4B000000, ADD_X = 0x8B000000, SUB_X = 0xCB000000,
                   AND_X = 0x8A000000, ORR_X = 0xAA000000, EOR_X = 0xCA000000, ORN_X = 0xAA200000,
                   LSLV_W = 0x1AC02000, LSRV_W = 0x1AC02400, ASRV_W = 0x1AC02800;

/* Rd = Rn + imm (sub: - imm), 32 or 64 bits: ADD or SUB with a 12-bit
   immediate, shifted by 12 or not, else the value through x12 */
void add_imm(Asm& a, bool x, uint32_t d, uint32_t n, int64_t v) {
    const bool neg = v < 0;
    const uint64_t m = neg ? uint64_t(-v) : uint64_t(v);
    const uint32_t base = (x ? 0x91000000u : 0x11000000u) | (neg ? 0x40000000u : 0u);
    if (m < 4096) return emit32(a, base | uint32_t(m) << 10 | n << 5 | d);
    if ((m & 0xFFF) == 0 && m < (1u << 24)) return emit32(a, base | 0x00400000 | uint32_t(m >> 12) << 10 | n << 5 | d);
    a64_mov_imm(a, int(X12), uint32_t(v));
    if (x) emit32(a, 0x93407C00 | X12 << 5 | X12);  // SXTW X12, W12
    rrr(a, x ? ADD_X : ADD_W, d, n, X12);
}

// The logical-immediate fields of a value that is one run of ones, shifted
// left, as an element of 32 bits (N = 0) or 64 bits (N = 1); 0 when it is
// none (a zero or all-ones value, or a run that wraps).
uint32_t logical_fields(uint64_t v, bool x) {
    const int size = x ? 64 : 32;
    const uint64_t all = x ? ~0ull : 0xFFFFFFFFull;
    if (v == 0 || v == all) return 0;
    const int z = std::countr_zero(v), k = std::popcount(v);
    if ((v >> z) != (uint64_t(1) << k) - 1) return 0;
    return uint32_t(x) << 22 | uint32_t((size - z) % size) << 16 | uint32_t(k - 1) << 10;
}

/* Rd = Rn op imm for And, Or, Xor: the logical immediate, else the value
   through x12 and the register form */
void logic_imm(Asm& a, Alu op, bool x, uint32_t d, uint32_t n, uint32_t imm) {
    static constexpr uint32_t IMM[3] = {0x12000000, 0x32000000, 0x52000000};
    static constexpr uint32_t REG[3] = {0x0A000000, 0x2A000000, 0x4A000000};
    const int k = op == Alu::And ? 0 : op == Alu::Or ? 1 : 2;
    if (const uint32_t f = logical_fields(imm, x)) return emit32(a, IMM[k] | (x ? 0x80000000u : 0u) | f | n << 5 | d);
    a64_mov_imm(a, int(X12), imm);
    rrr(a, REG[k] | (x ? 0x80000000u : 0u), d, n, X12);
}

/* W shift by an immediate: LSL (UBFM), LSR, ASR */
void shift_imm(Asm& a, Alu kind, uint32_t d, uint32_t n, uint32_t sa) {
    if (kind == Alu::Shl) return emit32(a, 0x53000000 | ((32 - sa) & 31) << 16 | (31 - sa) << 10 | n << 5 | d);
    emit32(a, (kind == Alu::Shr ? 0x53007C00 : 0x13007C00) | sa << 16 | n << 5 | d);
}

/* rd = (rs op rt) for the 32-bit register kinds, sign-extended */
void alu32(Asm& a, const Decoded& d, uint32_t word) {
    const uint32_t s = load32(a, XA, d.rs), t = load32(a, XB, d.rt);
    rrr(a, word, XA, s, t);
    set_sx(a, d.rd);
}

/* rd = rs op rt on the doublewords */
void alu64(Asm& a, const Decoded& d, uint32_t word) {
    const uint32_t s = load64(a, XA, d.rs), t = load64(a, XB, d.rt);
    rrr(a, word, XA, s, t);
    store64(a, d.rd, XA);
}

/* CMP X12, X13: the 64-bit compare of rs with rt (XZR for r0) */
void cmp64(Asm& a, uint32_t rs, uint32_t rt) { rrr(a, 0xEB00001F, 0, load64(a, X12, rs), load64(a, X13, rt)); }

/* CMP X12, #imm | CMN X12, #-imm | CMP X12, X13: rs against the sign-
   extended immediate (the immediate forms read SP for register 31, so r0
   takes the register form) */
void cmp64_imm(Asm& a, uint32_t rs, int64_t imm) {
    const uint32_t s = load64(a, X12, rs);
    if (s != XZR && imm >= 0 && imm < 4096) return emit32(a, 0xF100001F | uint32_t(imm) << 10 | s << 5);
    if (s != XZR && imm < 0 && -imm < 4096) return emit32(a, 0xB100001F | uint32_t(-imm) << 10 | s << 5);
    a64_mov_imm(a, int(X13), uint32_t(imm));
    emit32(a, 0x93407C00 | X13 << 5 | X13);  // SXTW X13, W13
    rrr(a, 0xEB00001F, 0, s, X13);
}

/* CSET Wa, cc; STR Xa, [rd] */
void set_cond(Asm& a, Cond cc, uint32_t rd) {
    emit32(a, 0x1A9F07E0 | (a64_cond(cc) ^ 1) << 12 | XA);
    store64(a, rd, XA);
}

/* rt = rs + the immediate, on the low word (sign-extended) or on the
   doubleword; r0 as the source is the neutral lowering's */
bool add_imm_kind(Asm& a, const Decoded& d, bool x) {
    if (d.rs == 0) return false;
    if (x) load64(a, XA, d.rs);
    else load32(a, XA, d.rs);
    if (simm(d) != 0) add_imm(a, x, XA, XA, simm(d));
    if (x) store64(a, d.rt, XA);
    else set_sx(a, d.rt);
    return true;
}

void load_kind(Asm& a, const Decoded& d, Width w, bool sign_load, const char* routine, bool sign_result) {
    gpr_load_word(a, Reg::A, d.rs, 0);
    if (simm(d) != 0) add_imm(a, false, XA, XA, simm(d));
    load(a, w, sign_load, routine, false);
    // The routines and the inline path leave the value zero- or sign-
    // extended to 32 bits in w9, whose upper half is then zero.
    if (sign_result) return set_sx(a, d.rt);
    store64(a, d.rt, XA);
}

}  // namespace

bool native_a64(Asm& a, const Decoded& d) {
    // A kind that writes only r0 is the neutral lowering's (which leaves
    // it out).
    switch (d.op) {
    case ADDI: case ADDIU: case DADDI: case DADDIU: case ANDI: case ORI: case XORI: case SLTI: case SLTIU: case LUI:
    case LB: case LH: case LW: case LBU: case LHU: case LWU:
        if ((d.rt & 31) == 0) return false;
        break;
    case MULT: case MULTU: case MULT1: case MULTU1: break;  // LO and HI are written whatever rd is
    default:
        if ((d.rd & 31) == 0) return false;
        break;
    }
    switch (d.op) {
    case ADD: case ADDU: alu32(a, d, ADD_W); return true;
    case SUB: case SUBU: alu32(a, d, SUB_W); return true;
    case ADDI: case ADDIU: return add_imm_kind(a, d, false);
    case DADD: case DADDU: alu64(a, d, ADD_X); return true;
    case DSUB: case DSUBU: alu64(a, d, SUB_X); return true;
    case DADDI: case DADDIU: return add_imm_kind(a, d, true);
    case AND: alu64(a, d, AND_X); return true;
    case OR: alu64(a, d, ORR_X); return true;
    case XOR: alu64(a, d, EOR_X); return true;
    case NOR:
        alu64(a, d, ORR_X);
        rrr(a, ORN_X, XA, XZR, XA);
        store64(a, d.rd, XA);
        return true;
    case ANDI:
        // A 32-bit AND clears the upper half: rt is zero-extended as ANDI's
        // immediate is.
        if (d.rs == 0 || d.imm == 0) {
            store64(a, d.rt, XZR);
            return true;
        }
        logic_imm(a, Alu::And, false, XA, load32(a, XA, d.rs), d.imm);
        store64(a, d.rt, XA);
        return true;
    case ORI: case XORI:
        if (d.rs == 0) return false;
        load64(a, XA, d.rs);
        if (d.imm != 0) logic_imm(a, d.op == ORI ? Alu::Or : Alu::Xor, true, XA, XA, d.imm);
        store64(a, d.rt, XA);
        return true;
    case SLL: case SRL: case SRA:
        if (d.rt == 0) {
            store64(a, d.rd, XZR);
            return true;
        }
        load32(a, XA, d.rt);
        if (d.sa != 0) shift_imm(a, d.op == SLL ? Alu::Shl : d.op == SRL ? Alu::Shr : Alu::Sar, XA, XA, d.sa);
        set_sx(a, d.rd);
        return true;
    case SLLV: case SRLV: case SRAV: {
        // The count is taken modulo 32, as the register forms do.
        const uint32_t t = load32(a, XA, d.rt), s = load32(a, XB, d.rs);
        rrr(a, d.op == SLLV ? LSLV_W : d.op == SRLV ? LSRV_W : ASRV_W, XA, t, s);
        set_sx(a, d.rd);
        return true;
    }
    case SLT: case SLTU:
        cmp64(a, d.rs, d.rt);
        set_cond(a, d.op == SLT ? Cond::Lt : Cond::Ltu, d.rd);
        return true;
    case SLTI: case SLTIU:
        cmp64_imm(a, d.rs, simm(d));
        set_cond(a, d.op == SLTI ? Cond::Lt : Cond::Ltu, d.rt);
        return true;
    case LUI:
        a64_mov_imm(a, int(XA), uint32_t(d.imm) << 16);
        set_sx(a, d.rt);
        return true;
    case MULT: case MULTU: case MULT1: case MULTU1: {
        // LO = the product's low word and HI its high word, each sign-
        // extended (the unsigned product's too); rd = LO.
        const int32_t pipe = d.op == MULT1 || d.op == MULTU1 ? 8 : 0;
        const uint32_t s = load32(a, XA, d.rs), t = load32(a, XB, d.rt);
        rrr(a, d.op == MULT || d.op == MULT1 ? 0x9B207C00 : 0x9BA07C00, X12, s, t);  // SMULL | UMULL X12
        emit32(a, 0x93407C00 | X12 << 5 | X13);                                     // SXTW X13, W12
        ldst(a, 0xF9000000, int(X13), LO_OFFSET + pipe, 8);
        emit32(a, 0x9360FC00 | X12 << 5 | X12);  // ASR X12, X12, #32
        ldst(a, 0xF9000000, int(X12), HI_OFFSET + pipe, 8);
        if ((d.rd & 31) != 0) store64(a, d.rd, X13);
        return true;
    }
    case LB: load_kind(a, d, Width::B8, true, "ps2.rd8s", true); return true;
    case LH: load_kind(a, d, Width::B16, true, "ps2.rd16s", true); return true;
    case LW: load_kind(a, d, Width::B32, false, "ps2.rd32", true); return true;
    case LBU: load_kind(a, d, Width::B8, false, "ps2.rd8", false); return true;
    case LHU: load_kind(a, d, Width::B16, false, "ps2.rd16", false); return true;
    case LWU: load_kind(a, d, Width::B32, false, "ps2.rd32", false); return true;
    default: return false;
    }
}

/* ADRP x16, LDR x16: ps2.spin_tick; LDR W11, [x16]; SUBS W11, W11, #1;
   STR W11, [x16]; B.EQ probe: Reg C is overwritten */
void a64_spin_tick(Asm& a, Label probe) {
    load_imp(a, 16, imp(a, "ps2.spin_tick"));
    emit32(a, 0xB940020B);
    emit32(a, 0x7100056B);
    emit32(a, 0xB900020B);
    branch(a, 0x54000000 | a64_cond(Cond::Eq), BRANCH_A64_19, probe);
}

bool a64_skip_unless(Asm& a, const Decoded& d, Label skip) {
    Cond cc;
    uint32_t x, y;
    if (!branch_compare(d, cc, x, y)) return false;
    const uint32_t s = load64(a, X12, x);
    if (y == 0 && (cc == Cond::Eq || cc == Cond::Ne)) {
        // CBNZ | CBZ X12: skip unless the register is (not) zero.
        branch(a, (cc == Cond::Eq ? 0xB5000000u : 0xB4000000u) | s, BRANCH_A64_19, skip);
        return true;
    }
    rrr(a, 0xEB00001F, 0, s, load64(a, X13, y));  // CMP X12, X13 | XZR
    // B.cond with the inverted condition: the condition field's low bit.
    branch(a, 0x54000000 | (a64_cond(cc) ^ 1), BRANCH_A64_19, skip);
    return true;
}

}  // namespace recomp::r5900
