// Scalar single-precision arithmetic on float patterns held in the 32-bit
// Regs, the integer conversions, and the 32 x 32 -> 64-bit multiply and the
// 32-bit division whose two results go straight into two state words. The
// console's own float rules are built on these by the recompilers.
#include "recomp/native/native_a64.h"
#include "recomp/native/native_internal.h"
#include "recomp/native/native_wasm.h"
#include "recomp/native/native_x64.h"

namespace recomp::native {

namespace {

/* [prefix] op reg, rm */
void pre_rr(Asm& a, int prefix, int opcode, int reg, int rm) {
    emit8(a, uint8_t(prefix));
    x64_rr(a, 0, opcode, reg, rm);
}

void movd_to_xmm(Asm& a, int xmm, int gpr) { pre_rr(a, 0x66, 0x0F6E, xmm, gpr); }
void movd_from_xmm(Asm& a, int gpr, int xmm) { pre_rr(a, 0x66, 0x0F7E, xmm, gpr); }

int float_opcode(Vop kind) {
    switch (kind) {
    case Vop::Fadd: return 0x0F58;
    case Vop::Fsub: return 0x0F5C;
    case Vop::Fmul: return 0x0F59;
    case Vop::Fdiv: return 0x0F5E;
    default: break;
    }
    CORE_STOP("native: float_op kind %v", vop_name(kind));
}

// Neither word of a two-word result may live in a cache register, where the
// plain stores below would miss it.
void check_results(const Asm& a, int32_t lo, int32_t hi, const char* message) {
    for (int i = 0; i < a.cached_count; i++) {
        const int64_t c = a.cached[i];
        for (int64_t o : {int64_t(lo), int64_t(hi)})
            CORE_CHECK(o != c && !(a.wide && o == c + 4), "%s", message);
    }
}

void store_rax_rdx(Asm& a, int32_t lo, int32_t hi) {
    op_state(a, 0, 0x89, RAX, lo, RBX);  // mov [lo], eax
    op_state(a, 0, 0x89, RDX, hi, RBX);  // mov [hi], edx
}

}  // namespace

void float_op(Asm& a, Vop kind, Reg dst, Reg src) {
    if (a.arch == wasm32) return wasm_float_op(a, kind, dst, src);
    const int opcode = float_opcode(kind);
    if (a.arch == arm64) return a64_float_op(a, kind, dst, src);
    if (!is_x64(a)) NATIVE_NOT_BUILT(a, "float_op");
    const int d = x64_reg(dst), s = x64_reg(src);
    movd_to_xmm(a, 0, d);
    movd_to_xmm(a, 1, s);
    pre_rr(a, 0xF3, opcode, 0, 1);  // op xmm0, xmm1
    movd_from_xmm(a, d, 0);
}

void float_sqrt(Asm& a) {
    if (a.arch == wasm32) return wasm_float_sqrt(a);
    if (a.arch == arm64) return a64_float_sqrt(a);
    if (!is_x64(a)) NATIVE_NOT_BUILT(a, "float_sqrt");
    movd_to_xmm(a, 0, RAX);
    pre_rr(a, 0xF3, 0x0F51, 0, 0);  // sqrtss xmm0, xmm0
    movd_from_xmm(a, RAX, 0);
}

void float_from_int(Asm& a) {
    if (a.arch == wasm32) return wasm_float_from_int(a);
    if (a.arch == arm64) return a64_float_from_int(a);
    if (!is_x64(a)) NATIVE_NOT_BUILT(a, "float_from_int");
    pre_rr(a, 0xF3, 0x0F2A, 0, RAX);  // cvtsi2ss xmm0, eax
    movd_from_xmm(a, RAX, 0);
}

void float_to_int(Asm& a) {
    if (a.arch == wasm32) return wasm_float_to_int(a);
    if (a.arch == arm64) return a64_float_to_int(a);
    if (!is_x64(a)) NATIVE_NOT_BUILT(a, "float_to_int");
    movd_to_xmm(a, 0, RAX);
    pre_rr(a, 0xF3, 0x0F2C, RAX, 0);  // cvttss2si eax, xmm0: 80000000h when out of range or unordered
}

void mul_wide(Asm& a, bool is_signed, int32_t lo, int32_t hi) {
    check_results(a, lo, hi, "native: product into a cached field");
    if (a.arch == wasm32) return wasm_mul_wide(a, is_signed, lo, hi);
    if (a.arch == arm64) return a64_mul_wide(a, is_signed, lo, hi);
    if (!is_x64(a)) NATIVE_NOT_BUILT(a, "mul_wide");
    a.imp_in_reg = 0;
    x64_rr(a, 0, 0xF7, is_signed ? 5 : 4, R10);  // imul r10d | mul r10d
    store_rax_rdx(a, lo, hi);
}

void div_wide(Asm& a, bool is_signed, int32_t lo, int32_t hi) {
    check_results(a, lo, hi, "native: quotient into a cached field");
    if (a.arch == wasm32) return wasm_div_wide(a, is_signed, lo, hi);
    if (a.arch == arm64) return a64_div_wide(a, is_signed, lo, hi);
    if (!is_x64(a)) NATIVE_NOT_BUILT(a, "div_wide");
    a.imp_in_reg = 0;
    if (is_signed) emit8(a, 0x99);              // cdq
    else x64_rr(a, 0, 0x31, RDX, RDX);          // xor edx, edx
    x64_rr(a, 0, 0xF7, is_signed ? 7 : 6, R10);  // idiv r10d | div r10d
    store_rax_rdx(a, lo, hi);
}

}  // namespace recomp::native
