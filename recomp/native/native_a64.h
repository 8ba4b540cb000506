// The AArch64 instruction writers that the assembler's operations compose,
// and the AArch64 form of each operation, for the parts of the assembler and
// the recompilers that write AArch64 code of their own. Every instruction is
// one 32-bit word; register numbers are AArch64 numbers (wN / xN).
//
// Register model of a function: Reg A, B, C, T, LD are x9, x10, x11, x21,
// x22; x19 holds the state record's address (no bias on this target); x20
// keeps the function's incoming x0 (the context), passed after every runtime
// call's own arguments; x23 and x24 hold guest RAM and the code-page table
// when the memory map names a RAM import; x12, x13 and x16 are scratch.
#pragma once

#include <initializer_list>
#include <string_view>

#include "recomp/native/native.h"

namespace recomp::native {

constexpr int A64_STATE = 19, A64_CONTEXT = 20, A64_RAM = 23, A64_PAGES = 24, A64_TICK = 17;
constexpr uint32_t A64_NOP = 0xD503201F;
constexpr uint32_t A64_RET = 0xD65F03C0;

// AArch64 register of a Reg (9, 10, 11, 21, 22) and condition field of a Cond.
int a64_reg(Reg r);
uint32_t a64_cond(Cond cc);

// MOVZ (and MOVK) of a 32-bit immediate into wN.
void a64_mov_imm(Asm& a, int reg, uint32_t imm);
// word (an unsigned-offset load/store without register and offset fields)
// of rt at a state offset, addressed from x19, or from x16 = x19 + the
// offset's high part when the scaled offset does not fit 12 bits.
void ldst(Asm& a, uint32_t word, int rt, int64_t offset, int scale);
// xn = the value of an import's slot: ADRP and LDR with a kind-6 fixup.
void load_imp(Asm& a, int n, int64_t index);
// A branch word with a kind-4 (B, BL) or kind-5 (B.cond, CBZ, CBNZ) fixup.
void branch(Asm& a, uint32_t word, uint8_t kind, Label label);

// A 32-bit logical immediate: one contiguous run of ones, shifted left.
struct Logical_Imm {
    uint32_t immr;
    uint32_t imms;
};
Logical_Imm logical(uint32_t value);

void a64_imp_ldst(Asm& a, Reg reg, std::string_view name, bool store, int32_t offset, Width width, bool is_signed);
void a64_mov_cache(Asm& a, Reg reg, int index, bool into_cache);
void a64_call_imp(Asm& a, int64_t index, std::initializer_list<Reg> args);
// Whether functions hold RAM and the code-page table (the 64-byte frame).
bool a64_fastmem(const Asm& a);
void a64_prologue(Asm& a, int64_t state_index);
void a64_epilogue(Asm& a, bool with_return);
void a64_ret(Asm& a);

// Guest memory: the RAM test of the address in w9 (leaving its RAM offset,
// aligned down to alignment, in x12), the store tests (watch bytes, RAM, the
// code-page byte) and the access at [x23 + x12].
void a64_ram_check(Asm& a, Label slow, uint32_t alignment, int address = 9);
void a64_store_guard(Asm& a, uint32_t alignment, Label slow, Label watch);
void a64_fast_load(Asm& a, const Access& d);
void a64_fast_store(Asm& a, const Access& d);
// LDR/STR Qt of a 128-bit field: a state field (empty name or the
// function's state import) from x19, an import's field from x16.
void a64_vec_ldst(Asm& a, int vt, int32_t offset, std::string_view name, bool store);

// ---------------------------------------------------------------------------
// The AArch64 forms of the neutral operations (declared in native.h).
void a64_mov(Asm& a, Reg dst, Reg src);
void a64_alu(Asm& a, Alu kind, Reg dst, Reg src);
void a64_alu_imm(Asm& a, Alu kind, Reg dst, uint32_t imm);
void a64_not32(Asm& a, Reg reg);
void a64_cond_rr(Asm& a, Cond cc, Reg x, Reg y);
void a64_state_add64(Asm& a, int32_t offset, uint32_t imm, bool sub);
void a64_br_zero(Asm& a, Reg reg, Label label, bool nonzero);
void a64_br_cmp_imm(Asm& a, Cond cc, Reg reg, uint32_t imm, Label label);
void a64_br_event(Asm& a, bool due, Label label);
void a64_call_after(Asm& a, int32_t test);
void a64_float_op(Asm& a, Vop kind, Reg dst, Reg src);
void a64_float_sqrt(Asm& a);
void a64_float_from_int(Asm& a);
void a64_float_to_int(Asm& a);
void a64_mul_wide(Asm& a, bool is_signed, int32_t lo, int32_t hi);
void a64_div_wide(Asm& a, bool is_signed, int32_t lo, int32_t hi);
void a64_exact_div_sqrt(Asm& a, Label label, bool div);
void a64_vec_op(Asm& a, Vop op, Vreg dst, Vreg src);
void a64_vec_mov(Asm& a, Vreg dst, Vreg src);
void a64_vec_shuf32(Asm& a, Vreg dst, Vreg src, uint32_t sel);
void a64_vec_shuf16(Asm& a, uint32_t sel);
// Shl, Shr or Sar of 16-bit (halves) or 32-bit lanes.
void a64_vec_shift(Asm& a, Alu kind, Vreg vreg, uint32_t count, bool halves);
void a64_vec_splat_imp(Asm& a, Vreg vreg, std::string_view name, int32_t offset);
void a64_vec_imp_ldst(Asm& a, Vreg vreg, std::string_view name, bool store);
// a64_vec_shift on a vector register number 0-31.
void a64_vshift(Asm& a, Alu kind, int vreg, uint32_t count, bool halves);
// vec_op on vector register numbers 0-31 (Madd16 keeps V2 and V3 as scratch).
void a64_vop_regs(Asm& a, Vop op, int dst, int src);

// The forms that the VU lowering needs besides the Vop table, on vector
// register numbers; v16 is their scratch register.
// wR = the sign bits of v's four lanes, lane i in bit i (as movmskps).
void a64_vec_signmask(Asm& a, Reg r, int v);
// wR = lane 0 of v; v = wR in lane 0 and zero in the others.
void a64_vec_to_gpr(Asm& a, Reg r, int v);
void a64_vec_from_gpr(Asm& a, int v, Reg r);
// v = a 32-bit field in lane 0, zero in the others (a state field from x19,
// an import's field from x16).
void a64_vec_ldr32(Asm& a, int vt, int32_t offset, std::string_view name);
// Scalar single-precision operations on lane 0, d = d op s (Sqrt, Widen and
// Narrow: d = op s; Widen makes a double of the single, Narrow the single of
// the double); the other lanes of d become zero.
enum class Sop : uint8_t { Add, Sub, Mul, Div, Sqrt, Widen, Narrow };
void a64_scalar_fop(Asm& a, Sop op, int d, int s);
// to_high: d's high doubleword = s's low one (movlhps); else d's low
// doubleword = s's high one (movhlps).
void a64_vec_half(Asm& a, int d, int s, bool to_high);
// d = the four singles of s truncated to signed integers as cvttps2dq
// does: 0x80000000 for NaN and for magnitudes of 2^31 and more, where
// FCVTZS saturates (d, s below 16; v17 is a second scratch register).
void a64_vec_ftoi_indefinite(Asm& a, int d, int s);
// d = d op s of a three-register .2d word (FADD 4E60D400, FMUL 6E60DC00),
// with the sign bit set on a NaN that the operation makes from operands
// that are not NaN, as x86-64's default NaN has it (v16, v17 scratch).
void a64_vec_f64_x86(Asm& a, uint32_t word, int d, int s);
// d lane i = s lane sel_i (index i in byte i); d may be s.
void a64_vec_shuf(Asm& a, int d, int s, uint32_t sel);

// The inline RAM load with its cold call of the stub, and a stub body.
void a64_inline_load(Asm& a, const Access& d);
// The inline RAM store of w10 at w9 (8 to 32 bits), the stub called from
// the cold code.
void a64_inline_store(Asm& a, const Access& d);
void a64_emit_slow(Asm& a, const Slow_Entry& e);

}  // namespace recomp::native
