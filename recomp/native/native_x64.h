// The x86-64 instruction writers that the assembler's operations compose, for
// the parts of the assembler that write x86-64 code of their own (memory
// access, slow-path stubs, the code-file writer). Register numbers are the
// ModRM/REX numbers: rax 0, rcx 1, rdx 2, rbx 3, rsp 4, rbp 5, rsi 6, rdi 7,
// r8-r15 8-15.
#pragma once

#include "recomp/native/native.h"

namespace recomp::native {

constexpr int RAX = 0, RCX = 1, RDX = 2, RBX = 3, RSP = 4, RBP = 5, RSI = 6, RDI = 7;
constexpr int R8 = 8, R9 = 9, R10 = 10, R11 = 11, R12 = 12, R13 = 13, R14 = 14, R15 = 15;

// Host register of a Reg: rax, r10, r11, r13, r14.
int x64_reg(Reg r);

// Bytes written as they stand (fixed sequences: frames, pushes, stack moves).
void emit_bytes(Asm& a, std::initializer_list<uint8_t> bytes);
// op reg, rm (register-direct ModRM); opcodes of 0x100 and up are two bytes.
void x64_rr(Asm& a, int w, int opcode, int reg, int rm);
// op r/m32, imm: 83 /digit ib when the immediate fits a signed byte, else 81 /digit id.
void x64_group1(Asm& a, int digit, int rm, uint32_t imm);
// mov r32, imm (xor r32, r32 for 0, which changes the flags).
void x64_mov_imm(Asm& a, int reg, uint32_t imm);
// op reg, [base + offset - the base's bias] (rbx: the state bias, r15: the pin bias).
void op_state(Asm& a, int w, int opcode, int reg, int32_t offset, int base);
// op reg, [rip + slot of import index]; records the import reference.
void op_imp(Asm& a, int w, int opcode, int reg, int64_t index);

// op reg, [base + index] with no displacement (mod 00, SIB scale 1); prefix
// (0x66, 0xF3) comes before REX when not 0. The base's low bits must not be 5.
void x64_sib(Asm& a, int prefix, int w, int opcode, int reg, int base, int index);
// The register that holds a named import's address for a field access: r15
// for the pinned import, else rdx, loaded from the slot unless it holds it.
int x64_imp_base(Asm& a, std::string_view name);
// Wide Asm: op reg64, the 64-bit state field (or its cache register).
void x64_field64(Asm& a, int opcode, int reg, int32_t offset);
// Wide Asm: the 64-bit field = eax sign- or zero-extended (rax may change).
void x64_field_ext(Asm& a, int32_t offset, bool is_signed);
// The register xmm12 + k that holds the function's constant at this state
// offset (x64_sysv), or -1.
int held_const(const Asm& a, int32_t offset);
// Whether a load's address may stay in its base's cache register
// (load_index): x64_sysv plain RAM with no mirror mask and no fastmem.
bool x64_indexed_loads(const Asm& a);
// Host register of cached field i: rsi, rdi, r8, r9.
int x64_cache_reg(int i);

// ldmxcsr of the constant 0x1F80 or 0xFFC0.
void x64_mxcsr(Asm& a, uint32_t value);
void x64_prologue(Asm& a, int64_t state_index);
void x64_epilogue(Asm& a, bool ret);
// x64_sysv near functions: the file's one trampoline (emitted at the first
// near function) and a near function's entry, whose result is its near body.
void x64_trampoline(Asm& a);
int64_t x64_near_entry(Asm& a);
void x64_load_consts(Asm& a);
// The bytes a function's prologue subtracts from rsp below its pushes.
int x64_frame_size(const Asm& a);
// mov reg, the function's context argument (from its frame slot).
void x64_load_context(Asm& a, int reg);

// Runtime calls: an indirect call through the import's slot, a near call of a
// label (switching MXCSR around it in a round-toward-zero function), and a
// bare near call of a stub.
void x64_call_import(Asm& a, int64_t index, std::initializer_list<Reg> args);
void x64_call_label(Asm& a, Label label);
void x64_call_stub(Asm& a, Label label);
// A memory stub's call of its field set's write-back (0) or reload (1) table
// routine, selected by the set bits of the word the variant pushed.
void x64_slow_set_call(Asm& a, int which);

}  // namespace recomp::native
