// The common integer, shift, multiply, HI/LO move, load and store kinds on the guest
// state record through the target-neutral operations alone, for the targets
// that keep no guest register in a host register (wasm32, AArch64). A register's
// 64-bit value is its low word at its state field and its high word four
// bytes above; the 64-bit kinds work on the two words and carry between
// them. The x86-64 targets lower the same kinds over their cached registers.
#include "recomp/r5900/r5900_internal.h"

namespace recomp::r5900 {

using namespace ps2::r5900;

namespace {

// The register that is a kind's only destination (rd for the register forms,
// rt for the immediate forms and the loads), or 32: one that writes only r0
// does nothing.
uint32_t destination(const Decoded& d) {
    // LWC1, the stores, MTHI, MTLO and the MULT kinds fall to the default although they have rt,
    // rs or rd fields. Register 0 there is a zero to store, an FPU register or a product whose HI
    // and LO still count, so it must not drop the instruction.
    switch (d.op) {
    case SLL: case SRL: case SRA: case SLLV: case SRLV: case SRAV: case MOVZ: case MOVN: case MFHI: case MFLO:
    case MFHI1: case MFLO1: case ADD: case ADDU: case SUB: case SUBU: case AND: case OR: case XOR: case NOR:
    case SLT: case SLTU: case DADD: case DADDU: case DSUB: case DSUBU: case DSLL: case DSRL: case DSRA: case DSLL32:
    case DSRL32: case DSRA32: case DSLLV: case DSRLV: case DSRAV: return d.rd;
    case ADDI: case ADDIU: case SLTI: case SLTIU: case ANDI: case ORI: case XORI: case LUI: case DADDI: case DADDIU:
    case LB: case LH: case LW: case LBU: case LHU: case LWU: return d.rt;
    default: return 32;
    }
}

// The HI and LO words of pipe 1 lie 8 bytes above those of pipe 0. Callers pass the result of an
// opcode comparison as the pipe.
int32_t hi_field(int pipe) { return HI_OFFSET + 8 * pipe; }
int32_t lo_field(int pipe) { return LO_OFFSET + 8 * pipe; }

/* n = Reg A zero-extended */
void set32u(Asm& a, uint32_t n) {
    state_store(a, gpr_field(n), Reg::A);
    // The high word is zero even when bit 31 of Reg A is set, which LWU needs. Results that must
    // be sign-extended go through gpr_set32 instead.
    state_store_imm(a, gpr_field(n) + 4, 0);
}

/* n = imm sign-extended */
void set_imm(Asm& a, uint32_t n, int32_t imm) {
    state_store_imm(a, gpr_field(n), uint32_t(imm));
    // The shift yields 0 or all ones: imm = -4 stores 0xFFFFFFFC below and 0xFFFFFFFF above.
    state_store_imm(a, gpr_field(n) + 4, uint32_t(imm >> 31));
}

// A copy onto itself emits nothing, and a copy of r0 stores constant zeros instead of reading its
// field. Neither path touches Reg A or Reg B.
void move64(Asm& a, uint32_t n, uint32_t m) {
    if (n == m) return;
    if (m == 0) return set_imm(a, n, 0);
    state_copy64(a, gpr_field(n), gpr_field(m));
}

// Takes the low word in Reg A and the high word in Reg B. Callers finish both words before the
// first store, so rd may be one of their sources.
void store_pair(Asm& a, uint32_t rd) {
    state_store(a, gpr_field(rd), Reg::A);
    state_store(a, gpr_field(rd) + 4, Reg::B);
}

/* Reg B, LD = imm sign-extended */
void imm_pair(Asm& a, int32_t v) {
    // Reg B low and LD high is the layout in which add64_pair and slt64 expect their second
    // operand.
    mov_imm(a, Reg::B, uint32_t(v));
    mov_imm(a, Reg::LD, uint32_t(v >> 31));
}

/* Reg A = the effective address w0(rs) + simm */
void address(Asm& a, const Decoded& d) {
    // Only the low word of rs takes part and the sum wraps at 32 bits: 0x00100000 with simm = -16
    // gives 0x000FFFF0.
    gpr_load_word(a, Reg::A, d.rs, 0);
    if (simm(d) != 0) alu_imm(a, Alu::Add, Reg::A, uint32_t(simm(d)));
}

// Serves bitwise kinds only, as nothing passes between the two words. Each round reads both
// sources' words before it stores the same word of rd, so rd may be rs or rt. NOR is Or with
// invert set.
void alu64(Asm& a, Alu kind, uint32_t rd, uint32_t rs, uint32_t rt, bool invert) {
    for (int w = 0; w < 2; w++) {
        gpr_load_word(a, Reg::A, rs, w);
        gpr_load_word(a, Reg::B, rt, w);
        alu(a, kind, Reg::A, Reg::B);
        if (invert) not32(a, Reg::A);
        state_store(a, gpr_field(rd) + 4 * w, Reg::A);
    }
}

/* rd = rs + or - the pair B, LD, with the carry or borrow between the words */
void add64_pair(Asm& a, uint32_t rd, uint32_t rs, bool sub) {
    // The second operand must already be in B and LD, so rd may be the register it came from. Regs
    // A and C are overwritten.
    const Alu op = sub ? Alu::Sub : Alu::Add;
    gpr_load_word(a, Reg::A, rs, 0);
    if (!sub) {
        alu(a, Alu::Add, Reg::A, Reg::B);
        mov(a, Reg::C, Reg::A);
        // For 0x00000000FFFFFFFF + 1 the low sum is 0, which is below 1, so C = 1 and the high
        // word becomes 0 + 0 + 1 = 1.
        cond(a, Cond::Ltu, Reg::C, Reg::B);  // carry: the sum is below the addend
    } else {
        // The borrow must be found before the subtraction, while Reg A still holds the low word of
        // rs. For 0 - 1, C = 1, the low word becomes 0xFFFFFFFF and the high word 0 - 0 - 1 =
        // 0xFFFFFFFF.
        mov(a, Reg::C, Reg::A);
        cond(a, Cond::Ltu, Reg::C, Reg::B);  // borrow
        alu(a, Alu::Sub, Reg::A, Reg::B);
    }
    state_store(a, gpr_field(rd), Reg::A);
    // The low word of rd is stored by now, but when rd is rs its high word is still the old one,
    // so this load stays correct.
    gpr_load_word(a, Reg::A, rs, 1);
    alu(a, op, Reg::A, Reg::LD);
    alu(a, op, Reg::A, Reg::C);
    state_store(a, gpr_field(rd) + 4, Reg::A);
}

void slt64(Asm& a, uint32_t rd, uint32_t rs, bool is_signed) {
    // Compares rs with the pair in B and LD, which the caller loads first. The answer, 0 or 1,
    // comes back in Reg A.
    gpr_lt64_pair(a, rs, is_signed);
    set32u(a, rd);
}

void alu32(Asm& a, const Decoded& d, Alu kind) {
    gpr_load_word(a, Reg::A, d.rs, 0);
    gpr_load_word(a, Reg::B, d.rt, 0);
    alu(a, kind, Reg::A, Reg::B);
    // The result is kept sign-extended: 0x7FFFFFFF + 1 leaves 0x80000000 in the low word and
    // 0xFFFFFFFF in the high word.
    gpr_set32(a, d.rd);
}

void shift_imm(Asm& a, const Decoded& d, Alu kind) {
    gpr_load_word(a, Reg::A, d.rt, 0);
    // A count of 0 skips the shift but not the store below, because SLL by 0 still replaces the
    // high word of rd with the sign of rt's low word. It is not a plain 64-bit move.
    if (d.sa != 0) alu_imm(a, kind, Reg::A, d.sa);
    gpr_set32(a, d.rd);
}

void shift_var(Asm& a, const Decoded& d, Alu kind) {
    gpr_load_word(a, Reg::A, d.rt, 0);
    gpr_load_word(a, Reg::B, d.rs, 0);
    alu(a, kind, Reg::A, Reg::B);  // the count is taken modulo 32
    gpr_set32(a, d.rd);
}

void dadd(Asm& a, const Decoded& d, bool sub) {
    // Adding or subtracting r0 is a copy. With r0 on the left only the addition is one, since 0 -
    // rt is a negation and needs the full path.
    if (d.rt == 0) return move64(a, d.rd, d.rs);
    if (d.rs == 0 && !sub) return move64(a, d.rd, d.rt);
    gpr_load_word(a, Reg::B, d.rt, 0);
    gpr_load_word(a, Reg::LD, d.rt, 1);
    add64_pair(a, d.rd, d.rs, sub);
}

void logic_imm(Asm& a, const Decoded& d, Alu kind) {
    // Or and Xor with zero both give the immediate, whose 16 bits are never negative here, so
    // set_imm writes a zero high word.
    if (d.rs == 0) return set_imm(a, d.rt, int32_t(d.imm));
    gpr_load_word(a, Reg::A, d.rs, 0);
    if (d.imm != 0) alu_imm(a, kind, Reg::A, d.imm);
    state_store(a, gpr_field(d.rt), Reg::A);
    // The zero-extended immediate cannot change the high word, so it is copied only when the
    // result goes to another register.
    if (d.rt != d.rs) {
        state_load32(a, Reg::A, gpr_field(d.rs) + 4);
        state_store(a, gpr_field(d.rt) + 4, Reg::A);
    }
}

void dshift(Asm& a, const Decoded& d) {
    // The code below needs a count of 1 to 31. With 0 the crossing shift would be 32 - 0 = 32,
    // which is outside the range of a 32-bit shift.
    if (d.sa == 0) return move64(a, d.rd, d.rt);
    gpr_load_word(a, Reg::A, d.rt, 0);
    gpr_load_word(a, Reg::B, d.rt, 1);
    if (d.op == DSLL) {
        // Reg C saves the top sa bits of the low word, which become the bottom of the high word.
        // With sa = 4 and the pair 0:F0000001, C = 0xF and the result is 0000000F:00000010.
        mov(a, Reg::C, Reg::A);
        alu_imm(a, Alu::Shr, Reg::C, 32u - d.sa);
        alu_imm(a, Alu::Shl, Reg::B, d.sa);
        alu(a, Alu::Or, Reg::B, Reg::C);
        alu_imm(a, Alu::Shl, Reg::A, d.sa);
    } else {
        // To the right, the low sa bits of the high word move to the top of the low word. DSRA by
        // 4 of 80000001:00000000 gives C = 0x10000000 and the result F8000000:10000000.
        mov(a, Reg::C, Reg::B);
        alu_imm(a, Alu::Shl, Reg::C, 32u - d.sa);
        alu_imm(a, Alu::Shr, Reg::A, d.sa);
        alu(a, Alu::Or, Reg::A, Reg::C);
        alu_imm(a, d.op == DSRL ? Alu::Shr : Alu::Sar, Reg::B, d.sa);
    }
    store_pair(a, d.rd);
}

void dshift32(Asm& a, const Decoded& d) {
    const int32_t f = gpr_field(d.rd);
    // The real count is 32 + sa, so one source word alone decides the result, and sa = 0 is a
    // plain move between words. DSLL32 with sa = 4 turns a low word of 0x12 into a high word of
    // 0x120.
    if (d.op == DSLL32) {
        gpr_load_word(a, Reg::A, d.rt, 0);
        if (d.sa) alu_imm(a, Alu::Shl, Reg::A, d.sa);
        state_store(a, f + 4, Reg::A);
        state_store_imm(a, f, 0);
    } else if (d.op == DSRL32) {
        gpr_load_word(a, Reg::A, d.rt, 1);
        if (d.sa) alu_imm(a, Alu::Shr, Reg::A, d.sa);
        state_store(a, f, Reg::A);
        state_store_imm(a, f + 4, 0);
    } else {
        gpr_load_word(a, Reg::A, d.rt, 1);
        mov(a, Reg::B, Reg::A);
        if (d.sa) alu_imm(a, Alu::Sar, Reg::A, d.sa);
        // All bits of the old high word have moved down, so the new one is just copies of the
        // sign.
        alu_imm(a, Alu::Sar, Reg::B, 31);
        store_pair(a, d.rd);
    }
}

// DSLLV, DSRLV, DSRAV on the word pair: counts 0 to 31 move the bits that
// cross between the words through LD, counts 32 to 63 move one word.
void dshift_var(Asm& a, const Decoded& d) {
    const bool left = d.op == DSLLV;
    // Value and count are all loaded before store_pair writes, so rd may be rt or rs.
    gpr_load_word(a, Reg::A, d.rt, 0);
    gpr_load_word(a, Reg::B, d.rt, 1);
    gpr_load_word(a, Reg::C, d.rs, 0);
    const Label high = new_label(a), done = new_label(a);
    mov(a, Reg::LD, Reg::C);
    alu_imm(a, Alu::And, Reg::LD, 32);
    // Branches when bit 5 of the count is set. Higher count bits are ignored, so a count of 64
    // acts as 0.
    br_zero(a, Reg::LD, high, true);
    if (left) {
        mov(a, Reg::LD, Reg::A);
        alu_imm(a, Alu::Shr, Reg::LD, 1);
        alu(a, Alu::Shl, Reg::A, Reg::C);
        alu(a, Alu::Shl, Reg::B, Reg::C);
    } else {
        mov(a, Reg::LD, Reg::B);
        alu_imm(a, Alu::Shl, Reg::LD, 1);
        alu(a, Alu::Shr, Reg::A, Reg::C);
        alu(a, d.op == DSRLV ? Alu::Shr : Alu::Sar, Reg::B, Reg::C);
    }
    // The pre-shift by 1 and the count 31 - c move the 32 - c crossing bits,
    // and nothing when c is 0.
    not32(a, Reg::C);
    // Inverting the count gives 31 - c in its low five bits: c = 4 becomes 27, which with the
    // earlier shift by 1 makes 28 = 32 - 4. For c = 0 the sum is 32, which no single 32-bit shift
    // could do.
    alu(a, left ? Alu::Shr : Alu::Shl, Reg::LD, Reg::C);
    alu(a, Alu::Or, left ? Reg::B : Reg::A, Reg::LD);
    jmp(a, done);
    bind(a, high);
    // No 32 is subtracted from the count, because the word shifts take it modulo 32: a count of 36
    // moves the one word by 4.
    if (left) {
        mov(a, Reg::B, Reg::A);
        alu(a, Alu::Shl, Reg::B, Reg::C);
        mov_imm(a, Reg::A, 0);
    } else if (d.op == DSRLV) {
        mov(a, Reg::A, Reg::B);
        alu(a, Alu::Shr, Reg::A, Reg::C);
        mov_imm(a, Reg::B, 0);
    } else {
        mov(a, Reg::A, Reg::B);
        alu(a, Alu::Sar, Reg::A, Reg::C);
        alu_imm(a, Alu::Sar, Reg::B, 31);
    }
    bind(a, done);
    store_pair(a, d.rd);
}

void movzn(Asm& a, const Decoded& d) {
    const Label skip = new_label(a);
    gpr_load_word(a, Reg::A, d.rt, 0);
    gpr_load_word(a, Reg::B, d.rt, 1);
    // The condition is on all 64 bits of rt, so both words are merged before the test.
    alu(a, Alu::Or, Reg::A, Reg::B);
    // MOVZ skips the move when rt is nonzero, MOVN when it is zero. On the skipped path rd keeps
    // its old value, so narrow_sext_after claims nothing about it afterwards.
    br_zero(a, Reg::A, skip, d.op == MOVZ);
    move64(a, d.rd, d.rs);
    bind(a, skip);
}

void load32(Asm& a, const Decoded& d, Width w, bool sign_load, const char* routine, bool sign_result) {
    address(a, d);
    // Takes the address in Reg A and leaves the value there. sign_load widens a byte or halfword
    // to 32 bits, while sign_result chooses how the 32 bits fill the high word; LW and LWU differ
    // only in the latter.
    load(a, w, sign_load, routine, false);
    if (sign_result) {
        gpr_set32(a, d.rt);
    } else {
        set32u(a, d.rt);
    }
}

void store32(Asm& a, const Decoded& d, Width w, const char* routine, bool fpu) {
    address(a, d);
    // mem_call takes the address in Reg A and the value in Reg B. For SWC1 rt names an FPU
    // register, so its raw bits come from the other register file.
    if (fpu) {
        state_load32(a, Reg::B, fpr_field(d.rt));
    } else {
        gpr_load_word(a, Reg::B, d.rt, 0);
    }
    mem_call(a, w, routine);
}

}  // namespace

bool narrow_kind(Op op) {
    // Must name only kinds that native_narrow lowers itself. The walk that tracks sign-extended
    // registers keeps its facts across these kinds and drops them at others, where the runtime may
    // write registers.
    switch (op) {
    case ADD: case ADDU: case SUB: case SUBU: case ADDI: case ADDIU: case SLL: case SRL: case SRA: case SLLV:
    case SRLV: case SRAV: case ANDI: case LUI: case DADD: case DADDU: case DSUB: case DSUBU: case DADDI:
    case DADDIU: case AND: case XOR: case OR: case NOR: case ORI: case XORI: case SLT: case SLTU: case SLTI:
    case SLTIU: case MOVZ: case MOVN: case DSLL: case DSRL: case DSRA: case DSLL32: case DSRL32: case DSRA32:
    case DSLLV: case DSRLV: case DSRAV: case MFHI: case MFHI1: case MFLO: case MFLO1: case MTHI: case MTHI1:
    case MTLO: case MTLO1: case MULT: case MULTU: case MULT1: case MULTU1: case LB: case LH: case LW: case LBU:
    case LHU: case LWU: case LWC1: case SB: case SH: case SW: case SWC1: return true;
    default: return false;
    }
}

uint32_t narrow_sext_after(const Decoded& d, uint32_t sext) {
    auto with = [&](uint32_t n, bool v) {
        // Register 0 needs no bit, as its value is fixed, and 32 stands for no destination; both
        // leave the set as it was.
        const uint32_t bit = n == 0 || n > 31 ? 0 : 1u << n;
        return v ? sext | bit : sext & ~bit;
    };
    auto known = [&](uint32_t n) { return n == 0 || (sext >> (n & 31) & 1) != 0; };
    const uint32_t dst = destination(d);
    switch (d.op) {
    // 32-bit results, and values below 2^31
    case ADD: case ADDU: case SUB: case SUBU: case ADDI: case ADDIU: case SLL: case SRL: case SRA: case SLLV:
    case SRLV: case SRAV: case LUI: case LB: case LH: case LW: case LBU: case LHU: case ANDI: case SLT: case SLTU:
    // ANDI, LBU, LHU and the compares belong here because their values have bit 31 clear, so a
    // zero high word is also the sign. LWU does not: 0x80000000 would get a zero high word.
    case SLTI: case SLTIU: return with(dst, true);
    // These may also write rd, with a 32-bit result; an rd of 0 changes nothing.
    case MULT: case MULTU: case MULT1: case MULTU1: return with(d.rd, true);
    // a 16-bit immediate leaves bit 31 and the high word as they were
    case ORI: case XORI: return with(dst, known(d.rs));
    // the bits of two sign-extended words
    case AND: case OR: case XOR: case NOR: return with(dst, known(d.rs) && known(d.rt));
    // copies
    case DADD: case DADDU:
        if (d.rt == 0) return with(dst, known(d.rs));
        if (d.rs == 0) return with(dst, known(d.rt));
        // A sum of two sign-extended values may leave the range: 0x7FFFFFFF + 1 is 0x80000000 with
        // a zero high word.
        return with(dst, false);
    case DSUB: case DSUBU: return with(dst, d.rt == 0 && known(d.rs));
    case DADDI: case DADDIU: return with(dst, d.rs == 0 || (simm(d) == 0 && known(d.rs)));
    // Forgetting a fact is always correct and only costs the shorter compare. Kinds without a
    // guest register destination keep the whole set.
    default: return dst == 32 ? sext : with(dst, false);
    }
}

bool native_narrow(Asm& a, const Decoded& d) {
    // Reports the instruction as done with no code emitted, so a load to r0 makes no memory
    // access. The cases below can rely on a destination other than r0.
    if (destination(d) == 0) return true;
    switch (d.op) {
    case ADD: case ADDU: alu32(a, d, Alu::Add); return true;
    case SUB: case SUBU: alu32(a, d, Alu::Sub); return true;
    case ADDI: case ADDIU:
        if (d.rs == 0) {
            set_imm(a, d.rt, simm(d));
            return true;
        }
        gpr_load_word(a, Reg::A, d.rs, 0);
        if (simm(d) != 0) alu_imm(a, Alu::Add, Reg::A, uint32_t(simm(d)));
        gpr_set32(a, d.rt);
        return true;
    case SLL: shift_imm(a, d, Alu::Shl); return true;
    case SRL: shift_imm(a, d, Alu::Shr); return true;
    case SRA: shift_imm(a, d, Alu::Sar); return true;
    case SLLV: shift_var(a, d, Alu::Shl); return true;
    case SRLV: shift_var(a, d, Alu::Shr); return true;
    case SRAV: shift_var(a, d, Alu::Sar); return true;
    case ANDI:
        gpr_load_word(a, Reg::A, d.rs, 0);
        alu_imm(a, Alu::And, Reg::A, d.imm);
        // The immediate is zero-extended, so the And clears the high word whatever rs held there.
        set32u(a, d.rt);
        return true;
    // An immediate of 0x8000 gives 0x80000000, which set_imm extends to a high word of 0xFFFFFFFF.
    case LUI: set_imm(a, d.rt, int32_t(uint32_t(d.imm) << 16)); return true;
    case DADD: case DADDU: dadd(a, d, false); return true;
    case DSUB: case DSUBU: dadd(a, d, true); return true;
    case DADDI: case DADDIU:
        if (d.rs == 0) {
            set_imm(a, d.rt, simm(d));
        } else if (simm(d) == 0) {
            move64(a, d.rt, d.rs);
        } else {
            imm_pair(a, simm(d));
            add64_pair(a, d.rt, d.rs, false);
        }
        return true;
    case AND: alu64(a, Alu::And, d.rd, d.rs, d.rt, false); return true;
    case XOR: alu64(a, Alu::Xor, d.rd, d.rs, d.rt, false); return true;
    case OR:
        if (d.rt == 0) {
            move64(a, d.rd, d.rs);
        } else if (d.rs == 0) {
            move64(a, d.rd, d.rt);
        } else {
            alu64(a, Alu::Or, d.rd, d.rs, d.rt, false);
        }
        return true;
    case NOR: alu64(a, Alu::Or, d.rd, d.rs, d.rt, true); return true;
    case ORI: logic_imm(a, d, Alu::Or); return true;
    case XORI: logic_imm(a, d, Alu::Xor); return true;
    case SLT: case SLTU:
        // This also holds for the unsigned compare: sign extension sends low words from 0x80000000
        // up to the top of the 64-bit range and keeps their order.
        if (gpr_known_sext(a, d.rs) && gpr_known_sext(a, d.rt)) {
            // Sign-extended values compare as their low words do.
            gpr_load_word(a, Reg::A, d.rs, 0);
            gpr_load_word(a, Reg::B, d.rt, 0);
            cond(a, d.op == SLT ? Cond::Lt : Cond::Ltu, Reg::A, Reg::B);
            set32u(a, d.rd);
            return true;
        }
        gpr_load_word(a, Reg::B, d.rt, 0);
        gpr_load_word(a, Reg::LD, d.rt, 1);
        slt64(a, d.rd, d.rs, d.op == SLT);
        return true;
    case SLTI: case SLTIU:
        if (gpr_known_sext(a, d.rs)) {
            gpr_load_word(a, Reg::A, d.rs, 0);
            // SLTIU too compares against the sign-extended immediate, as unsigned: -1 becomes
            // 0xFFFFFFFF, so the result is 1 for every other low word.
            mov_imm(a, Reg::B, uint32_t(simm(d)));
            cond(a, d.op == SLTI ? Cond::Lt : Cond::Ltu, Reg::A, Reg::B);
            set32u(a, d.rt);
            return true;
        }
        imm_pair(a, simm(d));
        slt64(a, d.rt, d.rs, d.op == SLTI);
        return true;
    case MOVZ: case MOVN: movzn(a, d); return true;
    case DSLL: case DSRL: case DSRA: dshift(a, d); return true;
    case DSLL32: case DSRL32: case DSRA32: dshift32(a, d); return true;
    case DSLLV: case DSRLV: case DSRAV: dshift_var(a, d); return true;
    case MFHI: case MFHI1: state_copy64(a, gpr_field(d.rd), hi_field(d.op == MFHI1)); return true;
    case MFLO: case MFLO1: state_copy64(a, gpr_field(d.rd), lo_field(d.op == MFLO1)); return true;
    case MTHI: case MTHI1: case MTLO: case MTLO1: {
        const int pipe = d.op == MTHI1 || d.op == MTLO1;
        const int32_t f = d.op == MTHI || d.op == MTHI1 ? hi_field(pipe) : lo_field(pipe);
        if (d.rs == 0) {
            state_store_imm(a, f, 0);
            state_store_imm(a, f + 4, 0);
        } else {
            state_copy64(a, f, gpr_field(d.rs));
        }
        return true;
    }
    // The result of native_mul is passed on, so a product it declines goes back to the caller like
    // an unknown kind.
    case MULT: case MULTU: case MULT1: case MULTU1: return native_mul(a, d);
    case LB: load32(a, d, Width::B8, true, "ps2.rd8s", true); return true;
    case LH: load32(a, d, Width::B16, true, "ps2.rd16s", true); return true;
    case LW: load32(a, d, Width::B32, false, "ps2.rd32", true); return true;
    case LBU: load32(a, d, Width::B8, false, "ps2.rd8", false); return true;
    case LHU: load32(a, d, Width::B16, false, "ps2.rd16", false); return true;
    case LWU: load32(a, d, Width::B32, false, "ps2.rd32", false); return true;
    case LWC1:
        address(a, d);
        load(a, Width::B32, false, "ps2.rd32", false);
        // The loaded bits go to the FPU register unconverted, and register 0 is an ordinary target
        // here.
        state_store(a, fpr_field(d.rt), Reg::A);
        return true;
    case SB: store32(a, d, Width::B8, "ps2.wr8", false); return true;
    case SH: store32(a, d, Width::B16, "ps2.wr16", false); return true;
    case SW: store32(a, d, Width::B32, "ps2.wr32", false); return true;
    case SWC1: store32(a, d, Width::B32, "ps2.wr32", true); return true;
    // Nothing has been emitted at this point, so the caller can still lower the instruction
    // another way or hand it to the interpreter.
    default: return false;
    }
}

}  // namespace recomp::r5900
