// The wasm32 back end's writers, shared by its function layer (wasm.cpp), the
// structuring pass (wasm_layout.cpp), the module (wasm_module.cpp) and guest
// memory access (wasm_mem.cpp); the operations of the target-neutral files
// call the wasm_* forms below on a wasm32 Asm.
#pragma once

#include "recomp/native/native.h"

namespace recomp::native {

constexpr uint8_t WA_I32 = 0x7F, WA_I64 = 0x7E, WA_V128 = 0x7B;
constexpr uint8_t WA_GET = 0x20, WA_SET = 0x21, WA_TEE = 0x22;
// Locals of a native function.
constexpr uint32_t WL_PC = 0, WL_CTX = 1, WL_DISPATCH = 11, WL_DIV0 = 12, WL_I64 = 14, WL_STUB = 15, WL_CYCLES = 16,
                   WL_VSCRATCH = 22;
inline uint32_t wl_reg(Reg r) { return uint32_t(r) + 2; }
// Held state words: the first four in locals 7 to 10, the rest after the
// vector locals, from 23.
constexpr uint32_t WL_HELD = 7, WL_HELD_MORE = 23, WL_HELD_MAX = 48;
inline uint32_t wl_vreg(Vreg v) { return uint32_t(v) + 17; }

void wa_uleb(std::vector<uint8_t>& b, uint64_t v);
void wa_sleb(std::vector<uint8_t>& b, int64_t v);
// The number of bytes of v's unsigned LEB128.
int wa_uleb_size(uint64_t v);
// Plain bytes of code: ends the local.tee window like every other emission.
void wa_op(Asm& a, uint8_t op);
void wa_ops(Asm& a, std::initializer_list<uint8_t> ops);
void wa_local(Asm& a, uint8_t opcode, uint32_t index);
void wa_global_get(Asm& a, int64_t index);
void wa_i32_const(Asm& a, int32_t v);
void wa_i64_const(Asm& a, int64_t v);
void wa_memarg(Asm& a, uint8_t opcode, uint32_t align, uint32_t offset);
void wa_simd_memarg(Asm& a, uint32_t opcode, uint32_t align, uint32_t offset);
void wa_simd(Asm& a, uint32_t opcode);
void wa_shuffle(Asm& a, const uint8_t lanes[16]);
void wa_splat_i32(Asm& a, int32_t v);
void wa_call_label(Asm& a, Label label);
void wa_call_indirect(Asm& a, int32_t type);
int32_t wa_type(Asm& a, const uint8_t* params, size_t count, uint8_t result);
inline int32_t wa_type(Asm& a, std::initializer_list<uint8_t> params, uint8_t result) {
    return wa_type(a, params.begin(), params.size(), result);
}
void wa_section(std::vector<uint8_t>& b, uint8_t id, const std::vector<uint8_t>& contents);
// Closes the current code piece.
void wa_flush(Asm& a);
// A conditional branch: wa_cond_begin, then the code that leaves the i32
// condition, then wa_cond_end.
void wa_cond_begin(Asm& a);
void wa_cond_end(Asm& a, Label label);
// The context local: 1, or 0 in a context-only function.
uint32_t wa_ctx(const Asm& a);

// State words that the next native function holds in locals for its whole
// length (distinct multiples of 4, at most WL_HELD_MAX): the record is
// current only after a write-back (cache_sync, cache_sync_range), which
// every call, exit and access of the record's bytes as memory makes.
// written has bit i set for each word the function's code stores to; only
// those are written back, and a store to another stops the tool.
void wasm_hold(Asm& a, std::vector<int32_t> offsets, uint64_t written);
// The local of a held state word, or -1.
int64_t wa_held(const Asm& a, int32_t offset);
void wasm_cache_sync_range(Asm& a, int32_t offset, int32_t length, bool store);
// The cycle counter's local alone.
void wasm_cache_sync_cycles(Asm& a, bool store);

// Field accesses.
void wa_state_load32(Asm& a, Reg r, int32_t offset);
// Pushes the i64 of the state doubleword at offset.
void wa_state_load64(Asm& a, int32_t offset);
void wa_state_store32(Asm& a, int32_t offset, Reg r);
void wasm_imp_ldst(Asm& a, Reg r, std::string_view name, bool store, int32_t offset, Width width, bool is_signed);
void wa_vec_ldst(Asm& a, Vreg v, int32_t offset, bool store, std::string_view name);

// The wasm32 sides of the neutral operations.
int64_t wasm_func_begin(Asm& a, std::string_view state_name);
void wasm_func_end(Asm& a);
void wasm_bind(Asm& a, Label label);
void wasm_jmp(Asm& a, Label label);
void wasm_call(Asm& a, std::string_view name, std::initializer_list<Reg> args);
void wasm_call_leave(Asm& a, std::string_view name, std::initializer_list<Reg> args);
void wasm_cache_sync(Asm& a, bool store);
void wasm_mov(Asm& a, Reg dst, Reg src);
void wasm_mov_imm(Asm& a, Reg dst, uint32_t imm);
void wasm_alu(Asm& a, Alu kind, Reg dst, Reg src);
void wasm_alu_imm(Asm& a, Alu kind, Reg dst, uint32_t imm);
void wasm_cond(Asm& a, Cond cc, Reg x, Reg y);
void wasm_state_load32(Asm& a, Reg dst, int32_t offset);
void wasm_state_store_imm(Asm& a, int32_t offset, uint32_t imm);
void wasm_state_add64(Asm& a, int32_t offset, uint32_t imm, bool sub);
void wasm_br_zero(Asm& a, Reg reg, Label label, bool nonzero);
void wasm_br_cmp_imm(Asm& a, Cond cc, Reg reg, uint32_t imm, Label label);
void wasm_br_event(Asm& a, bool before, Label label);
void wasm_float_op(Asm& a, Vop kind, Reg dst, Reg src);
void wasm_float_sqrt(Asm& a);
void wasm_float_from_int(Asm& a);
void wasm_float_to_int(Asm& a);
void wasm_mul_wide(Asm& a, bool is_signed, int32_t lo, int32_t hi);
// Splits the i64 on the stack (through local 15): Reg A = its low word, its
// high word stays on the stack.
void wa_split64(Asm& a);
// Reg A, Reg C = the low and high words of the product of Reg A and Reg B.
void wasm_mul_words(Asm& a, bool is_signed);
void wasm_div_wide(Asm& a, bool is_signed, int32_t lo, int32_t hi);

// Vector operations (wasm_vec.cpp).
void wasm_vec_op(Asm& a, Vop op, Vreg dst, Vreg src);
void wasm_vec_mov(Asm& a, Vreg dst, Vreg src);
void wasm_vec_shuf32(Asm& a, Vreg dst, Vreg src, uint32_t sel);
void wasm_vec_shuf16(Asm& a, uint32_t sel);
// halves: the 16-bit lanes of vec_shift16, else the 32-bit lanes.
void wasm_vec_shift(Asm& a, Alu kind, Vreg vreg, uint32_t count, bool halves);
void wasm_vec_splat_imp(Asm& a, Vreg vreg, std::string_view name, int32_t offset);
void wasm_vec_imp_ldst(Asm& a, Vreg vreg, std::string_view name, bool store);

// Guest memory access (wasm_mem.cpp).
void wa_guest_load(Asm& a, const Access& d);
void wa_slow_call(Asm& a, const Access& d);
// With the Asm's inline_stores: a narrow store's RAM tests and store in place.
void wa_inline_store(Asm& a, const Access& d);
void wa_slow_stub(Asm& a, const Slow_Entry& e);

// The module's routines (wasm_module.cpp).
void wa_fn_lookup(Asm& a, uint32_t r, uint32_t la, uint32_t lb, std::string_view table, std::string_view text);
void wa_count64(Asm& a, std::string_view name);
void wa_add32(Asm& a, std::string_view name, int32_t k);

}  // namespace recomp::native
