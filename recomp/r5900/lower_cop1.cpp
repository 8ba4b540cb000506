// Native lowering of the COP1 kinds (moves, arithmetic by the console's
// float rules, conversions, compares) and of the divide kinds of both
// pipelines. fs is the rd field, ft the rt field and fd the sa field.
#include "recomp/r5900/native_fpu_internal.h"
#include "recomp/r5900/r5900_internal.h"

namespace recomp::r5900 {

using namespace ps2::r5900;

namespace {

// Emits host code that keeps guest floats as raw 32-bit words in the state record: operands are
// loaded into Reg A and B, worked on there, and stored last, so a destination may also be a
// source. native_cop1 picks the sequence by kind, using the helpers here for the longer ones, and
// native_div does the integer divides through LO and HI. FMAX serves both as the mask that drops
// the sign and as the largest magnitude.
constexpr uint32_t SIGN = 0x80000000, EXP = 0x7F800000, FMAX = 0x7FFFFFFF;

// MADD.S and its kin: the product by the float rules, then ACC plus or minus it.
void multiply_add(Asm& a, const Decoded& d, bool sub, int32_t dest) {
    state_load32(a, Reg::A, fpr_field(d.rd));
    state_load32(a, Reg::B, fpr_field(d.rt));
    fpu_arith(a, Vop::Fmul, 2);
    // The product moves to B because A is the left operand: MSUB needs ACC minus the product, not
    // the reverse.
    mov(a, Reg::B, Reg::A);
    state_load32(a, Reg::A, ACC_FIELD);
    fpu_arith(a, sub ? Vop::Fsub : Vop::Fadd, sub ? 1 : 0);
    state_store(a, dest, Reg::A);
}

// Computes fs / sqrt(ft). A divisor whose exponent field is zero, denormals included, skips the
// division and gives the largest magnitude with the sign of fs: fs = 0xBF800000 and ft = 1 give
// 0xFFFFFFFF.
void rsqrt(Asm& a, const Decoded& d) {
    const Label nonzero = new_label(a), end = new_label(a);
    state_load32(a, Reg::A, fpr_field(d.rt));
    mov(a, Reg::C, Reg::A);
    alu_imm(a, Alu::And, Reg::C, EXP);
    br_zero(a, Reg::C, nonzero, true);
    state_load32(a, Reg::A, fpr_field(d.rd));
    alu_imm(a, Alu::And, Reg::A, SIGN);
    alu_imm(a, Alu::Or, Reg::A, FMAX);
    jmp(a, end);
    bind(a, nonzero);
    fpu_sqrt(a);
    // The root has to leave A before fs is loaded there as the dividend.
    mov(a, Reg::B, Reg::A);
    state_load32(a, Reg::A, fpr_field(d.rd));
    fpu_arith(a, Vop::Fdiv, 3);
    bind(a, end);
    state_store(a, fpr_field(d.sa), Reg::A);
}

// Truncation, with values at or beyond 2^31 saturated by their sign.
void cvt_w(Asm& a, const Decoded& d) {
    state_load32(a, Reg::A, fpr_field(d.rd));
    // B keeps the source bits, since the conversion overwrites A and the sign is needed
    // afterwards.
    mov(a, Reg::B, Reg::A);
    float_to_int(a);
    mov(a, Reg::LD, Reg::A);
    // The result 0x80000000 marks a value out of range, but is also right for -2^31, so the sign
    // decides. For 2^31 (0x4F000000) B becomes 0 ^ 1 = 1, LD stays 1 and A drops to 0x7FFFFFFF;
    // for a negative source B is 0xFFFFFFFE, LD becomes 0 and A stands.
    cond_imm(a, Cond::Eq, Reg::LD, SIGN);
    alu_imm(a, Alu::Sar, Reg::B, 31);
    alu_imm(a, Alu::Xor, Reg::B, 1);
    alu(a, Alu::And, Reg::LD, Reg::B);  // 1 for a positive value out of range
    alu(a, Alu::Sub, Reg::A, Reg::LD);
    state_store(a, fpr_field(d.sa), Reg::A);
}

// MAX.S and MIN.S store the chosen operand itself; equal keys choose fs.
void max_min(Asm& a, const Decoded& d, bool max) {
    const Label take_ft = new_label(a), end = new_label(a);
    state_load32(a, Reg::A, fpr_field(d.rd));
    fpu_key(a, Reg::A);
    state_load32(a, Reg::B, fpr_field(d.rt));
    fpu_key(a, Reg::B);
    cond(a, max ? Cond::Ge : Cond::Le, Reg::A, Reg::B);
    br_zero(a, Reg::A, take_ft, false);
    // The keys have replaced the operands in A and B, so the winner is read again from the state.
    state_load32(a, Reg::A, fpr_field(d.rd));
    jmp(a, end);
    bind(a, take_ft);
    state_load32(a, Reg::A, fpr_field(d.rt));
    bind(a, end);
    state_store(a, fpr_field(d.sa), Reg::A);
}

// Works on the bits alone, so no float rule alters the operand. Alu::Add stands for a plain copy,
// and imm is then ignored.
void unary_bits(Asm& a, const Decoded& d, Alu kind, uint32_t imm) {
    state_load32(a, Reg::A, fpr_field(d.rd));
    if (kind != Alu::Add) alu_imm(a, kind, Reg::A, imm);
    state_store(a, fpr_field(d.sa), Reg::A);
}

}  // namespace

// Returns false, with nothing emitted, for a kind not handled here. True may also mean that no
// code is needed, as for a move into r0.
bool native_cop1(Asm& a, const Decoded& d) {
    const int32_t fd = fpr_field(d.sa), fs = fpr_field(d.rd), ft = fpr_field(d.rt);
    switch (d.op) {
    case ADD_S: fpu_binop_fields(a, Vop::Fadd, 0, fd, fs, ft); return true;
    case SUB_S: fpu_binop_fields(a, Vop::Fsub, 1, fd, fs, ft); return true;
    case MUL_S: fpu_binop_fields(a, Vop::Fmul, 2, fd, fs, ft); return true;
    case DIV_S: fpu_binop_fields(a, Vop::Fdiv, 3, fd, fs, ft); return true;
    case ADDA_S: fpu_binop_fields(a, Vop::Fadd, 0, ACC_FIELD, fs, ft); return true;
    case SUBA_S: fpu_binop_fields(a, Vop::Fsub, 1, ACC_FIELD, fs, ft); return true;
    case MULA_S: fpu_binop_fields(a, Vop::Fmul, 2, ACC_FIELD, fs, ft); return true;
    case MADD_S: multiply_add(a, d, false, fd); return true;
    case MSUB_S: multiply_add(a, d, true, fd); return true;
    case MADDA_S: multiply_add(a, d, false, ACC_FIELD); return true;
    case MSUBA_S: multiply_add(a, d, true, ACC_FIELD); return true;
    case SQRT_S:
        state_load32(a, Reg::A, ft);
        fpu_sqrt(a);
        state_store(a, fd, Reg::A);
        return true;
    case RSQRT_S: rsqrt(a, d); return true;
    case ABS_S: unary_bits(a, d, Alu::And, FMAX); return true;
    case NEG_S: unary_bits(a, d, Alu::Xor, SIGN); return true;
    case MOV_S: unary_bits(a, d, Alu::Add, 0); return true;
    case CVT_S_W:
        state_load32(a, Reg::A, fs);
        float_from_int(a);
        state_store(a, fd, Reg::A);
        return true;
    case CVT_W_S: cvt_w(a, d); return true;
    case MAX_S: max_min(a, d, true); return true;
    case MIN_S: max_min(a, d, false); return true;
    case C_EQ_S: fpu_compare(a, Cond::Eq, fs, ft); return true;
    case C_LT_S: fpu_compare(a, Cond::Lt, fs, ft); return true;
    case C_LE_S: fpu_compare(a, Cond::Le, fs, ft); return true;
    // The compare that is always false: it clears the condition flag, bit 23, and keeps the rest
    // of FCR31.
    case C_F_S:
        state_load32(a, Reg::A, FCR31_FIELD);
        alu_imm(a, Alu::And, Reg::A, ~uint32_t(0x800000));
        state_store(a, FCR31_FIELD, Reg::A);
        return true;
    case MFC1:
        if (d.rt == 0) return true;
        state_load32(a, Reg::A, fs);
        gpr_set32(a, d.rt);
        return true;
    case MTC1:
        // The low word of rt is copied as bits, with no conversion; CVT_S_W does that separately.
        gpr_load_word(a, Reg::A, d.rt, 0);
        state_store(a, fs, Reg::A);
        return true;
    case CFC1:
        if (d.rt == 0) return true;
        if (d.rd == 0) mov_imm(a, Reg::A, 0x2E30);  // the implementation and revision word
        else state_load32(a, Reg::A, FCR31_FIELD);
        gpr_set32(a, d.rt);
        return true;
    case CTC1:
        if (d.rd != 31) return true;  // the other control registers are read-only
        gpr_load_word(a, Reg::A, d.rt, 0);
        state_store(a, FCR31_FIELD, Reg::A);
        return true;
    default: return false;
    }
}

// Expects one of the four divide kinds, as any other would be lowered as DIVU. Pipeline 1 uses the
// LO and HI doublewords 8 bytes further on.
bool native_div(Asm& a, const Decoded& d) {
    const int pipe = d.op == DIV1 || d.op == DIVU1;
    const bool is_signed = d.op == DIV || d.op == DIV1;
    gpr_load_word(a, Reg::A, d.rs, 0);
    gpr_load_word(a, Reg::B, d.rt, 0);
    div_lohi(a, is_signed, LO_OFFSET + 8 * pipe, HI_OFFSET + 8 * pipe);
    // Must follow the divide, because it extends the words just written to LO and HI.
    hilo_extend(a, pipe);
    return true;
}

}  // namespace recomp::r5900
