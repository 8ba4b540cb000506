// The emitted float rules of the EE's FPU and the divider's special cases.
// The fast path is one host operation and three class tests; only operands
// or results with exponent 0 (non-zero) or 255 take the special path, which
// redoes exponent-255 sums and products on halved operands and leaves the
// remaining cases (denormal patterns in sums, divisions) to cpu.fpu_slow.
#include "recomp/r5900/native_fpu_internal.h"

#include <optional>

#include "core/core.h"

namespace recomp::r5900 {

namespace {

constexpr uint32_t SIGN = 0x80000000, EXP = 0x7F800000, EXP_ONE = 0x00800000, FMAX = 0x7FFFFFFF;

// C = x's exponent field.
void exp_to_c(Asm& a, Reg x) {
    mov(a, Reg::C, x);
    alu_imm(a, Alu::And, Reg::C, EXP);
}

// x becomes half its value: exponent 0 or 1 gives the signed zero.
void halve(Asm& a, Reg x) {
    const Label keep = new_label(a), done = new_label(a);
    exp_to_c(a, x);
    br_cmp_imm(a, Cond::Geu, Reg::C, 2 * EXP_ONE, keep);
    alu_imm(a, Alu::And, x, SIGN);
    jmp(a, done);
    bind(a, keep);
    alu_imm(a, Alu::Sub, x, EXP_ONE);
    bind(a, done);
}

void slow_call(Asm& a, int n) {
    mov_imm(a, Reg::C, uint32_t(n));
    call_leave(a, std::nullopt, "cpu.fpu_slow", {Reg::A, Reg::B, Reg::C});
}

// A sum or difference with an exponent-255 operand or result, from the halves.
void special_add(Asm& a, int n, Label end) {
    const Label wide = new_label(a), slow = new_label(a), overflow = new_label(a);
    for (Reg x : {Reg::A, Reg::B, Reg::LD}) {
        exp_to_c(a, x);
        br_cmp_imm(a, Cond::Eq, Reg::C, EXP, wide);
    }
    jmp(a, slow);
    bind(a, wide);
    if (n == 1) alu_imm(a, Alu::Xor, Reg::B, SIGN);
    halve(a, Reg::A);
    halve(a, Reg::B);
    float_op(a, Vop::Fadd, Reg::A, Reg::B);
    exp_to_c(a, Reg::A);
    br_zero(a, Reg::C, end, false);  // exponent 0: the sum stands
    br_cmp_imm(a, Cond::Eq, Reg::C, EXP, overflow);
    alu_imm(a, Alu::Add, Reg::A, EXP_ONE);  // doubled back
    jmp(a, end);
    bind(a, overflow);
    alu_imm(a, Alu::Or, Reg::A, FMAX);
    jmp(a, end);
    bind(a, slow);
    slow_call(a, n);
}

void special_mul(Asm& a, Label end) {
    const Label zero = new_label(a), ordered = new_label(a), normal = new_label(a);
    for (Reg x : {Reg::A, Reg::B, Reg::LD}) {
        exp_to_c(a, x);
        br_zero(a, Reg::C, zero, false);
    }
    // The exponent-255 operand is halved, so the host product stays finite.
    exp_to_c(a, Reg::B);
    br_cmp_imm(a, Cond::Ne, Reg::C, EXP, ordered);
    mov(a, Reg::C, Reg::A);
    mov(a, Reg::A, Reg::B);
    mov(a, Reg::B, Reg::C);
    bind(a, ordered);
    mov(a, Reg::C, Reg::A);
    alu(a, Alu::Xor, Reg::C, Reg::B);
    alu_imm(a, Alu::And, Reg::C, SIGN);
    alu_imm(a, Alu::Sub, Reg::A, EXP_ONE);
    float_op(a, Vop::Fmul, Reg::A, Reg::B);
    mov(a, Reg::LD, Reg::A);
    alu_imm(a, Alu::And, Reg::LD, EXP);
    br_cmp_imm(a, Cond::Ne, Reg::LD, EXP, normal);
    mov(a, Reg::A, Reg::C);
    alu_imm(a, Alu::Or, Reg::A, FMAX);
    jmp(a, end);
    bind(a, normal);
    alu_imm(a, Alu::Add, Reg::A, EXP_ONE);
    jmp(a, end);
    // A zero or denormal operand, or a product below the normal range.
    bind(a, zero);
    alu(a, Alu::Xor, Reg::A, Reg::B);
    alu_imm(a, Alu::And, Reg::A, SIGN);
    jmp(a, end);
}

// The shared routines of x64_sysv, by operation number.
void shared_add(Asm& a, Label end) { fpu_special(a, 0, end); }
void shared_sub(Asm& a, Label end) { fpu_special(a, 1, end); }
void shared_mul(Asm& a, Label end) { fpu_special(a, 2, end); }
void shared_div(Asm& a, Label) { slow_call(a, 3); }
void (*const SHARED_ROUTINES[4])(Asm&, Label) = {shared_add, shared_sub, shared_mul, shared_div};

}  // namespace

void fpu_special(Asm& a, int n, Label end) {
    CORE_CHECK(n >= 0 && n <= 3, "r5900: float operation %v", n);
    if (n <= 1) return special_add(a, n, end);
    if (n == 2) return special_mul(a, end);
    slow_call(a, 3);
}

void fpu_arith(Asm& a, Vop op, int n) {
    CORE_CHECK(n >= 0 && n <= 3, "r5900: float operation %v", n);
    const Label special = new_label(a), end = new_label(a);
    mov(a, Reg::LD, Reg::A);
    float_op(a, op, Reg::LD, Reg::B);
    br_double_zero(a, Reg::A, special);
    br_double_zero(a, Reg::B, special);
    br_double_zero(a, Reg::LD, special);
    mov(a, Reg::A, Reg::LD);
    jmp(a, end);
    bind(a, special);
    // x64_sysv functions share one routine per operation; the multiply
    // makes no runtime call, so it needs no cache registers kept.
    if (a.arch == x64_sysv) call_shared(a, SHARED_ROUTINES[n], n != 2);
    else fpu_special(a, n, end);
    bind(a, end);
}

void fpu_binop_fields(Asm& a, Vop op, int n, int32_t dest, int32_t fs, int32_t ft) {
    state_load32(a, Reg::A, fs);
    state_load32(a, Reg::B, ft);
    if (n == 3) {
        const Label nonzero = new_label(a), end = new_label(a);
        exp_to_c(a, Reg::B);
        br_zero(a, Reg::C, nonzero, true);
        alu(a, Alu::Xor, Reg::A, Reg::B);
        alu_imm(a, Alu::And, Reg::A, SIGN);
        alu_imm(a, Alu::Or, Reg::A, FMAX);
        jmp(a, end);
        bind(a, nonzero);
        fpu_arith(a, Vop::Fdiv, 3);
        bind(a, end);
    } else {
        fpu_arith(a, op, n);
    }
    state_store(a, dest, Reg::A);
}

void fpu_sqrt(Asm& a) {
    const Label zero = new_label(a), wide = new_label(a), end = new_label(a);
    alu_imm(a, Alu::And, Reg::A, FMAX);
    exp_to_c(a, Reg::A);
    br_zero(a, Reg::C, zero, false);
    br_cmp_imm(a, Cond::Eq, Reg::C, EXP, wide);
    float_sqrt(a);
    jmp(a, end);
    // Exponent 255: the root of a quarter, doubled.
    bind(a, wide);
    alu_imm(a, Alu::Sub, Reg::A, 2 * EXP_ONE);
    float_sqrt(a);
    alu_imm(a, Alu::Add, Reg::A, EXP_ONE);
    jmp(a, end);
    bind(a, zero);
    mov_imm(a, Reg::A, 0);
    bind(a, end);
}

void fpu_key(Asm& a, Reg reg) {
    CORE_CHECK(reg != Reg::C, "r5900: fpu_key of Reg C");
    const Label normal = new_label(a);
    mov(a, Reg::C, reg);
    alu_imm(a, Alu::Sar, Reg::C, 31);
    alu_imm(a, Alu::And, reg, FMAX);
    br_cmp_imm(a, Cond::Geu, reg, EXP_ONE, normal);
    mov_imm(a, reg, 0);
    bind(a, normal);
    alu(a, Alu::Xor, reg, Reg::C);
    alu(a, Alu::Sub, reg, Reg::C);
}

void fpu_compare(Asm& a, Cond cc, int32_t fs, int32_t ft) {
    CORE_CHECK(cc == Cond::Eq || cc == Cond::Lt || cc == Cond::Le, "r5900: float compare %v", uint8_t(cc));
    state_load32(a, Reg::A, fs);
    fpu_key(a, Reg::A);
    state_load32(a, Reg::B, ft);
    fpu_key(a, Reg::B);
    cond(a, cc, Reg::A, Reg::B);
    alu_imm(a, Alu::Shl, Reg::A, 23);
    state_load32(a, Reg::B, FCR31_FIELD);
    alu_imm(a, Alu::And, Reg::B, ~uint32_t(0x800000));
    alu(a, Alu::Or, Reg::B, Reg::A);
    state_store(a, FCR31_FIELD, Reg::B);
}

void div_lohi(Asm& a, bool is_signed, int32_t lo, int32_t hi) {
    const Label zero = new_label(a), end = new_label(a);
    br_zero(a, Reg::B, zero, false);
    if (is_signed) {
        const Label minus_one = new_label(a);
        br_cmp_imm(a, Cond::Eq, Reg::B, 0xFFFFFFFF, minus_one);
        div_wide(a, true, lo, hi);
        jmp(a, end);
        // x / -1 is the 32-bit negation; 0x80000000 stays as it is.
        bind(a, minus_one);
        mov_imm(a, Reg::C, 0);
        alu(a, Alu::Sub, Reg::C, Reg::A);
        state_store(a, lo, Reg::C);
        state_store_imm(a, hi, 0);
        jmp(a, end);
    } else {
        div_wide(a, false, lo, hi);
        jmp(a, end);
    }
    // A zero divisor leaves the dividend in HI; LO is 1 for a negative
    // signed dividend and all ones otherwise.
    bind(a, zero);
    state_store(a, hi, Reg::A);
    if (is_signed) {
        alu_imm(a, Alu::Sar, Reg::A, 31);
        alu_imm(a, Alu::Shl, Reg::A, 1);
        not32(a, Reg::A);
        state_store(a, lo, Reg::A);
    } else {
        state_store_imm(a, lo, 0xFFFFFFFF);
    }
    bind(a, end);
}

}  // namespace recomp::r5900
