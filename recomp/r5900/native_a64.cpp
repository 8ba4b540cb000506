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

constexpr uint32_t SXTW = 0x93407C00;

/* the host register that holds guest register n, or -1 (r0 never) */
int held(const Asm& a, uint32_t n) { return (n & 31) == 0 ? -1 : cached_field_reg(a, gpr_field(n)); }

/* Xt = guest register n: its cache register, XZR for r0, else LDR Xt from
   the record; the register that holds the value is returned */
uint32_t load64(Asm& a, uint32_t t, uint32_t n) {
    if ((n & 31) == 0) return XZR;
    if (const int h = held(a, n); h >= 0) return uint32_t(h);
    ldst(a, 0xF9400000, int(t), gpr_field(n), 8);
    return t;
}

/* Wt = low word of guest register n (a cache register's W view) */
uint32_t load32(Asm& a, uint32_t t, uint32_t n) {
    if ((n & 31) == 0) return XZR;
    if (const int h = held(a, n); h >= 0) return uint32_t(h);
    ldst(a, 0xB9400000, int(t), gpr_field(n), 4);
    return t;
}

/* where a result for guest register n is built: its cache register, or A */
uint32_t dst(const Asm& a, uint32_t n) {
    const int h = held(a, n);
    return h >= 0 ? uint32_t(h) : XA;
}

/* guest register n = Xt: MOV into its cache register (nothing when the
   value was built there), else STR Xt to the record */
void store64(Asm& a, uint32_t n, uint32_t t) {
    if (const int h = held(a, n); h >= 0) {
        if (uint32_t(h) != t) emit32(a, 0xAA0003E0 | t << 16 | uint32_t(h));  // MOV Xh, Xt
        return;
    }
    ldst(a, 0xF9000000, int(t), gpr_field(n), 8);
}

/* SXTW Xr, Wv, then guest register n = Xr, with r = dst(n): a 32-bit result
   sign-extended */
void set_sx(Asm& a, uint32_t n, uint32_t v) {
    const uint32_t r = dst(a, n);
    emit32(a, SXTW | v << 5 | r);
    store64(a, n, r);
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
    const uint32_t s = load32(a, XA, d.rs), t = load32(a, XB, d.rt), r = dst(a, d.rd);
    rrr(a, word, r, s, t);
    set_sx(a, d.rd, r);
}

/* rd = rs op rt on the doublewords */
void alu64(Asm& a, const Decoded& d, uint32_t word) {
    const uint32_t s = load64(a, XA, d.rs), t = load64(a, XB, d.rt), r = dst(a, d.rd);
    rrr(a, word, r, s, t);
    store64(a, d.rd, r);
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

/* CSET Wr, cc; rd = Xr */
void set_cond(Asm& a, Cond cc, uint32_t rd) {
    const uint32_t r = dst(a, rd);
    emit32(a, 0x1A9F07E0 | (a64_cond(cc) ^ 1) << 12 | r);
    store64(a, rd, r);
}

/* rt = rs + the immediate, on the low word (sign-extended) or on the
   doubleword; r0 as the source is the neutral lowering's */
bool add_imm_kind(Asm& a, const Decoded& d, bool x) {
    if (d.rs == 0) {
        // The sign-extended immediate, the same on 32 and 64 bits.
        const uint32_t r = dst(a, d.rt);
        a64_mov_imm(a, int(r), uint32_t(simm(d)));
        return set_sx(a, d.rt, r), true;
    }
    const uint32_t s = x ? load64(a, XA, d.rs) : load32(a, XA, d.rs), r = dst(a, d.rt);
    if (simm(d) != 0) {
        add_imm(a, x, r, s, simm(d));
        if (x) store64(a, d.rt, r);
        else set_sx(a, d.rt, r);
    } else if (x) {
        store64(a, d.rt, s);
    } else {
        set_sx(a, d.rt, s);
    }
    return true;
}

/* W9 = rs + the offset: the guest address of a load or store */
void address(Asm& a, const Decoded& d) {
    const uint32_t s = load32(a, XA, d.rs);
    if (simm(d) != 0) add_imm(a, false, XA, s, simm(d));
    else if (s != XA) emit32(a, 0x2A0003E0 | s << 16 | XA);  // MOV W9, Ws
}

// The cold path of a load that went straight to its destination: W9 = the
// address, the stub, and its result (in W9) extended into the destination.
// The argument packs the stub's label, the address and destination
// registers and whether the result is sign-extended.
void load_cold(Asm& a) {
    const uint32_t arg = a.cold_arg, s = arg >> 1 & 31, t = arg >> 6 & 31;
    if (s != XA) emit32(a, 0x2A0003E0 | s << 16 | XA);  // MOV W9, Ws
    branch(a, 0x94000000, BRANCH_A64_B, Label(arg >> 11));
    if (arg & 1) emit32(a, SXTW | XA << 5 | t);
    else if (t != XA) emit32(a, 0x2A0003E0 | XA << 16 | t);  // MOV Wt, W9
}

/* The inline RAM load of rs + the offset into rt's register (or A): the RAM
   test on the address's own register and one extending load, LDRSB/LDRSH/
   LDRSW X for the signed results (LW's, whose stub is ps2.rd32's unsigned
   one, too); the stub's path from the cold code */
bool direct_load(Asm& a, const Decoded& d, Width w, bool sign_load, bool is_signed, const char* routine) {
    if (a.ram_import.empty()) return false;
    uint32_t s = load32(a, XA, d.rs);
    if (simm(d) != 0) add_imm(a, false, XA, s, simm(d)), s = XA;
    else if (s == XZR) emit32(a, 0x2A1F03E9), s = XA;  // MOV W9, WZR
    Access acc;
    acc.routine = routine;
    acc.kind = ACCESS_LOAD;
    acc.width = w;
    acc.is_signed = sign_load;
    acc.charge = a.charge;
    const Label stub = slow_path(a, acc);
    CORE_CHECK(stub >= 0 && stub < (1 << 21), "native: label %v out of range", stub);
    const uint32_t t = dst(a, d.rt);
    const Cold_Entry cold = out_of_line(a, load_cold, uint32_t(stub) << 11 | t << 6 | s << 1 | uint32_t(is_signed));
    static constexpr uint32_t FORM[2][3] = {{0x38606800, 0x78606800, 0xB8606800},   // LDRB, LDRH, LDR W
                                            {0x38A06800, 0x78A06800, 0xB8A06800}};  // LDRSB, LDRSH, LDRSW X
    const uint32_t form = FORM[is_signed][w == Width::B8 ? 0 : w == Width::B16 ? 1 : 2];
    if ((a.ram_mask | (a.ram_size - 1)) == 0xFFFFFFFF && (a.ram_mask & (a.ram_size - 1)) == 0 &&
        logical_fields(a.ram_mask, false) != 0) {
        // Where the RAM window's mask is the complement of its offset bits,
        // an address that passes the test is its own offset: AND w12, Ws,
        // #mask; CBNZ w12, cold; the load from [x23, Ws, UXTW].
        emit32(a, 0x1200000C | s << 5 | logical_fields(a.ram_mask, false));
        branch(a, 0x3500000C, BRANCH_A64_19, cold.entry);
        emit32(a, (form ^ 0x2000) | s << 16 | 23 << 5 | t);
    } else {
        a64_ram_check(a, cold.entry, 1, int(s));
        emit32(a, form | X12 << 16 | 23 << 5 | t);
    }
    bind(a, cold.resume);
    store64(a, d.rt, t);
    return true;
}

void load_kind(Asm& a, const Decoded& d, Width w, bool sign_load, const char* routine, bool sign_result) {
    if (direct_load(a, d, w, sign_load, sign_result, routine)) return;
    address(a, d);
    load(a, w, sign_load, routine, false);
    // The routines and the inline path leave the value zero- or sign-
    // extended to 32 bits in w9, whose upper half is then zero.
    if (sign_result) return set_sx(a, d.rt, XA);
    store64(a, d.rt, XA);
}

/* the low 8, 16 or 32 bits of rt stored at rs + the offset (W10 the value) */
void store_kind(Asm& a, const Decoded& d, Width w, const char* routine) {
    address(a, d);
    const uint32_t t = load32(a, XB, d.rt);
    if (t != XB) emit32(a, 0x2A0003E0 | t << 16 | XB);  // MOV W10, Wt
    mem_call(a, w, routine);
}

}  // namespace

bool a64_cached_kind(Op op) {
    switch (op) {
    case ADD: case ADDU: case SUB: case SUBU: case ADDI: case ADDIU: case DADD: case DADDU: case DSUB: case DSUBU:
    case DADDI: case DADDIU: case AND: case OR: case XOR: case NOR: case ANDI: case ORI: case XORI: case LUI:
    case SLT: case SLTU: case SLTI: case SLTIU: case SLL: case SRL: case SRA: case SLLV: case SRLV: case SRAV:
    case MULT: case MULTU: case MULT1: case MULTU1: case LB: case LH: case LW: case LBU: case LHU: case LWU:
    case SB: case SH: case SW:
        return true;
    default: return false;
    }
}

bool native_a64(Asm& a, const Decoded& d) {
    // A kind that writes only r0 is the neutral lowering's (which leaves
    // it out).
    switch (d.op) {
    case ADDI: case ADDIU: case DADDI: case DADDIU: case ANDI: case ORI: case XORI: case SLTI: case SLTIU: case LUI:
    case LB: case LH: case LW: case LBU: case LHU: case LWU:
        if ((d.rt & 31) == 0) return false;
        break;
    case MULT: case MULTU: case MULT1: case MULTU1: break;  // LO and HI are written whatever rd is
    case SB: case SH: case SW: break;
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
    case NOR: {
        const uint32_t s = load64(a, XA, d.rs), t = load64(a, XB, d.rt), r = dst(a, d.rd);
        rrr(a, ORR_X, r, s, t);
        rrr(a, ORN_X, r, XZR, r);
        store64(a, d.rd, r);
        return true;
    }
    case ANDI: {
        // A 32-bit AND clears the upper half: rt is zero-extended as ANDI's
        // immediate is.
        if (d.rs == 0 || d.imm == 0) {
            store64(a, d.rt, XZR);
            return true;
        }
        const uint32_t s = load32(a, XA, d.rs), r = dst(a, d.rt);
        logic_imm(a, Alu::And, false, r, s, d.imm);
        store64(a, d.rt, r);
        return true;
    }
    case ORI: case XORI: {
        if (d.rs == 0) {
            // MOVZ Wr: the zero-extended immediate
            const uint32_t r = dst(a, d.rt);
            a64_mov_imm(a, int(r), d.imm);
            store64(a, d.rt, r);
            return true;
        }
        const uint32_t s = load64(a, XA, d.rs), r = dst(a, d.rt);
        if (d.imm == 0) {
            store64(a, d.rt, s);
            return true;
        }
        logic_imm(a, d.op == ORI ? Alu::Or : Alu::Xor, true, r, s, d.imm);
        store64(a, d.rt, r);
        return true;
    }
    case SLL: case SRL: case SRA: {
        if (d.rt == 0) {
            store64(a, d.rd, XZR);
            return true;
        }
        const uint32_t t = load32(a, XA, d.rt), r = dst(a, d.rd);
        if (d.sa == 0) return set_sx(a, d.rd, t), true;
        shift_imm(a, d.op == SLL ? Alu::Shl : d.op == SRL ? Alu::Shr : Alu::Sar, r, t, d.sa);
        set_sx(a, d.rd, r);
        return true;
    }
    case SLLV: case SRLV: case SRAV: {
        // The count is taken modulo 32, as the register forms do.
        const uint32_t t = load32(a, XA, d.rt), s = load32(a, XB, d.rs), r = dst(a, d.rd);
        rrr(a, d.op == SLLV ? LSLV_W : d.op == SRLV ? LSRV_W : ASRV_W, r, t, s);
        set_sx(a, d.rd, r);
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
    case LUI: {
        const uint32_t r = dst(a, d.rt);
        a64_mov_imm(a, int(r), uint32_t(d.imm) << 16);
        set_sx(a, d.rt, r);
        return true;
    }
    case MULT: case MULTU: case MULT1: case MULTU1: {
        // LO = the product's low word and HI its high word, each sign-
        // extended (the unsigned product's too); rd = LO.
        const int32_t pipe = d.op == MULT1 || d.op == MULTU1 ? 8 : 0;
        const uint32_t s = load32(a, XA, d.rs), t = load32(a, XB, d.rt);
        rrr(a, d.op == MULT || d.op == MULT1 ? 0x9B207C00 : 0x9BA07C00, X12, s, t);  // SMULL | UMULL X12
        // LO is built in rd's cache register when it has one.
        const uint32_t lo = (d.rd & 31) != 0 && held(a, d.rd) >= 0 ? uint32_t(held(a, d.rd)) : X13;
        emit32(a, SXTW | X12 << 5 | lo);
        ldst(a, 0xF9000000, int(lo), LO_OFFSET + pipe, 8);
        emit32(a, 0x9360FC00 | X12 << 5 | X12);  // ASR X12, X12, #32
        ldst(a, 0xF9000000, int(X12), HI_OFFSET + pipe, 8);
        if ((d.rd & 31) != 0) store64(a, d.rd, lo);
        return true;
    }
    case LB: load_kind(a, d, Width::B8, true, "ps2.rd8s", true); return true;
    case LH: load_kind(a, d, Width::B16, true, "ps2.rd16s", true); return true;
    case LW: load_kind(a, d, Width::B32, false, "ps2.rd32", true); return true;
    case LBU: load_kind(a, d, Width::B8, false, "ps2.rd8", false); return true;
    case LHU: load_kind(a, d, Width::B16, false, "ps2.rd16", false); return true;
    case LWU: load_kind(a, d, Width::B32, false, "ps2.rd32", false); return true;
    case SB: store_kind(a, d, Width::B8, "ps2.wr8"); return true;
    case SH: store_kind(a, d, Width::B16, "ps2.wr16"); return true;
    case SW: store_kind(a, d, Width::B32, "ps2.wr32"); return true;
    default: return false;
    }
}

/* ADRP x16, LDR x16: ps2.spin_tick; LDR W11, [x16]; SUB W11, W11, #1;
   STR W11, [x16]; CBZ W11, probe: Reg C is overwritten */
void a64_spin_tick(Asm& a, Label probe, Label loop) {
    // A function that counts spins keeps the word's address in x17.
    uint32_t x = 16;
    if (a.a64_tick) x = A64_TICK;
    else load_imp(a, 16, imp(a, "ps2.spin_tick"));
    emit32(a, 0xB940000B | x << 5);  // LDR W11, [x]
    // SUB and CBZ | CBNZ test the count without the flags, which cost
    // more than the value where the code is translated again.
    emit32(a, 0x5100056B);
    emit32(a, 0xB900000B | x << 5);  // STR W11, [x]
    if (loop < 0) return branch(a, 0x3400000B, BRANCH_A64_19, probe);
    // CBNZ W11, loop; B probe: the edge taken is one branch.
    branch(a, 0x3500000B, BRANCH_A64_19, loop);
    branch(a, 0x14000000, BRANCH_A64_B, probe);
}

void a64_target(Asm& a, uint32_t n) {
    if (const int h = held(a, n); h >= 0) return emit32(a, 0x2A0003E0 | uint32_t(h) << 16 | 21);  // MOV W21, Wh
    gpr_load_word(a, Reg::T, n, 0);
}

void a64_link(Asm& a, uint32_t n, uint32_t value) {
    // The value is zero-extended, as the record's two words store it.
    if (const int h = held(a, n); h >= 0) return a64_mov_imm(a, h, value);
    state_store_imm(a, gpr_field(n), value);
    state_store_imm(a, gpr_field(n) + 4, 0);
}

bool a64_skip_unless(Asm& a, const Decoded& d, Label skip) {
    Cond cc;
    uint32_t x, y;
    if (!branch_compare(d, cc, x, y)) return false;
    uint32_t s = load64(a, X12, x);
    if (cc == Cond::Eq || cc == Cond::Ne) {
        // Two registers: EOR X12 of them, which is zero when they are equal
        // (no flags, which cost more than a value under qemu).
        if (y != 0) rrr(a, EOR_X, X12, s, load64(a, X13, y)), s = X12;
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
