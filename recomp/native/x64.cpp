// x86-64 encodings of the assembler: small writers that compose (REX and
// opcode with a register ModRM, a state or import memory operand, group-1
// immediates), then one procedure per operation. Both x86-64 targets share
// them; where x64_sysv differs (argument registers, frame size) the tables
// below say so, and its wide paths are its own back end's.
#include "recomp/native/native_a64.h"
#include "recomp/native/native_internal.h"
#include "recomp/native/native_x64.h"
#include "recomp/native/native_wasm.h"

namespace recomp::native {

#define X64_ONLY(a, what)                            \
    do {                                             \
        if (!is_x64(a)) NATIVE_NOT_BUILT(a, what);   \
    } while (0)

int x64_reg(Reg r) {
    static constexpr uint8_t host[REG_COUNT] = {RAX, R10, R11, R13, R14};
    CORE_CHECK(uint8_t(r) < REG_COUNT, "native: Reg %v out of range", uint8_t(r));
    return host[uint8_t(r)];
}

static void emit_rex_opcode(Asm& a, int w, int reg, int rm, int opcode) {
    const int rex = 0x40 | w << 3 | (reg >= 8) << 2 | (rm >= 8);
    if (rex != 0x40) emit8(a, uint8_t(rex));
    if (opcode >= 0x100) emit8(a, uint8_t(opcode >> 8));
    emit8(a, uint8_t(opcode));
}

/* op reg, rm */
void x64_rr(Asm& a, int w, int opcode, int reg, int rm) {
    emit_rex_opcode(a, w, reg, rm, opcode);
    emit8(a, uint8_t(0xC0 | (reg & 7) << 3 | (rm & 7)));
}

static bool fits8(int64_t v) { return v >= -128 && v <= 127; }

/* op r/m32, imm8 | imm32 */
void x64_group1(Asm& a, int digit, int rm, uint32_t imm) {
    if (fits8(int32_t(imm))) {
        x64_rr(a, 0, 0x83, digit, rm);
        emit8(a, uint8_t(imm));
    } else {
        x64_rr(a, 0, 0x81, digit, rm);
        emit32(a, imm);
    }
}

/* mov r32, imm32 | xor r32, r32 */
void x64_mov_imm(Asm& a, int reg, uint32_t imm) {
    if (imm == 0) return x64_rr(a, 0, 0x31, reg, reg);
    if (reg >= 8) emit8(a, 0x41);
    emit8(a, uint8_t(0xB8 + (reg & 7)));
    emit32(a, imm);
}

/* op reg, [base + offset - bias] */
void op_state(Asm& a, int w, int opcode, int reg, int32_t offset, int base) {
    CORE_CHECK((base & 7) != 4, "native: state base register");
    int64_t disp = offset;
    if (base == RBX) {
        disp -= a.bias;
    } else if (base == R15) {
        CORE_CHECK(!a.pin_name.empty(), "native: r15 as a field base with no pinned import");
        disp -= a.pin_bias;
    }
    CORE_CHECK(disp >= INT32_MIN && disp <= INT32_MAX, "native: state displacement %v", disp);
    if (base == RBX && !a.cache_raw)
        for (int i = 0; i < a.cached_count; i++)
            CORE_CHECK(!(offset >= int32_t(a.cached[i]) && offset < int32_t(a.cached[i]) + 8),
                       "native: the state field at %v is held in a register", offset);
    emit_rex_opcode(a, w, reg, base, opcode);
    const int modrm = (reg & 7) << 3 | (base & 7);
    if (fits8(disp)) {
        emit8(a, uint8_t(0x40 | modrm));
        emit8(a, uint8_t(int8_t(disp)));
    } else {
        emit8(a, uint8_t(0x80 | modrm));
        emit32(a, uint32_t(int32_t(disp)));
    }
}

/* op reg, [rip + slot] */
void op_imp(Asm& a, int w, int opcode, int reg, int64_t index) {
    CORE_CHECK(index >= 0 && uint64_t(index) < a.imp_names.size(), "native: import %v out of range", index);
    CORE_CHECK(opcode < 0x100, "native: op_imp opcode %v", opcode);
    emit_rex_opcode(a, w, reg, 0, opcode);
    emit8(a, uint8_t((reg & 7) << 3 | 5));
    a.imp_refs.push_back(Branch{code_pos(a), index, BRANCH_REL32});
    emit32(a, 0);
}

/* op reg, [base + index] */
void x64_sib(Asm& a, int prefix, int w, int opcode, int reg, int base, int index) {
    CORE_CHECK((base & 7) != 5 && index != RSP, "native: x64_sib registers");
    if (prefix) emit8(a, uint8_t(prefix));
    const int rex = 0x40 | w << 3 | (reg >= 8) << 2 | (index >= 8) << 1 | (base >= 8);
    // A byte register above bl needs a REX prefix even when it adds no bits.
    if (rex != 0x40 || (opcode == 0x88 && reg >= 4)) emit8(a, uint8_t(rex));
    if (opcode >= 0x10000) emit8(a, uint8_t(opcode >> 16));
    if (opcode >= 0x100) emit8(a, uint8_t(opcode >> 8));
    emit8(a, uint8_t(opcode));
    emit8(a, uint8_t((reg & 7) << 3 | 4));
    emit8(a, uint8_t((index & 7) << 3 | (base & 7)));
}

// ---------------------------------------------------------------------------
// Function frame.

/* ldmxcsr [rip + constant] */
void x64_mxcsr(Asm& a, uint32_t value) {
    CORE_CHECK(!(value > MXCSR_NEAREST && value < MXCSR_ZERO), "native: mxcsr value");
    if (!a.mxcsr_used) {
        a.mxcsr_labels[0] = new_label(a);
        a.mxcsr_labels[1] = new_label(a);
        a.mxcsr_used = true;
    }
    emit8(a, 0x0F);
    emit8(a, 0xAE);
    emit8(a, 0x15);
    a.branches.push_back(Branch{code_pos(a), a.mxcsr_labels[value == MXCSR_NEAREST ? 0 : 1], BRANCH_REL32});
    emit32(a, 0);
}

static void call_rel32(Asm& a, Label label);

static bool saves_r15_rbp(const Asm& a) { return !a.ram_import.empty() || !a.pin_name.empty(); }
// rsi and rdi are the callee's to keep on Windows only; a System V caller
// expects them changed.
static bool saves_rsi_rdi(const Asm& a) { return a.cache_pushes && a.arch == x64_win; }

// Stack bytes below the pushes: Windows wants 32 bytes of shadow space; both
// leave rsp a multiple of 16 after the prologue.
int x64_frame_size(const Asm& a) { return a.arch == x64_win ? 0x28 : 0x08; }

// The context argument lives in the frame's last 8 bytes below the pushes
// (above the Windows shadow space, which a callee may overwrite), so that
// r12 is free for a cached guest register. Code that runs below the
// function's frame (the memory stubs) sets ctx_depth to the bytes it has
// added to rsp.
static int context_disp(const Asm& a) { return x64_frame_size(a) - 8 + a.ctx_depth; }

/* op reg, [rsp + the context slot] */
static void context_op(Asm& a, int opcode, int reg) {
    const int disp = context_disp(a);
    CORE_CHECK(disp >= 0 && disp <= 127, "native: context slot %v", disp);
    emit8(a, uint8_t(0x48 | (reg >= 8) << 2));
    emit8(a, uint8_t(opcode));
    emit8(a, uint8_t(0x44 | (reg & 7) << 3));  // mod 01, rm = SIB
    emit8(a, 0x24);                            // base rsp, no index
    emit8(a, uint8_t(disp));
}

void x64_load_context(Asm& a, int reg) { context_op(a, 0x8B, reg); }

void emit_bytes(Asm& a, std::initializer_list<uint8_t> bytes) {
    a.code.insert(a.code.end(), bytes.begin(), bytes.end());
}

static int first_arg_reg(const Asm& a) { return a.arch == x64_win ? RCX : RDI; }

void x64_prologue(Asm& a, int64_t state_index) {
    emit_bytes(a, {0x53, 0x41, 0x54, 0x41, 0x55, 0x41, 0x56});  // push rbx, r12, r13, r14
    if (saves_r15_rbp(a)) emit_bytes(a, {0x41, 0x57, 0x55});    // push r15, rbp
    if (saves_rsi_rdi(a)) emit_bytes(a, {0x56, 0x57});           // push rsi, rdi
    emit_bytes(a, {0x48, 0x83, 0xEC, uint8_t(x64_frame_size(a))});  // sub rsp, n
    context_op(a, 0x89, first_arg_reg(a));                      // mov [rsp + slot], context
    op_imp(a, 1, 0x8B, RBX, state_index);                        // mov rbx, [state slot]
    if (!a.pin_name.empty()) {
        CORE_CHECK((a.pin_bias != 0) == !a.pin_biased.empty(), "native: pin bias without its slot");
        op_imp(a, 1, 0x8B, R15, imp(a, a.pin_bias != 0 ? a.pin_biased : a.pin_name));
    } else if (!a.ram_import.empty()) {
        CORE_CHECK(a.pin_bias == 0, "native: a pin bias on RAM's register");
        op_imp(a, 1, 0x8B, R15, imp(a, a.ram_import));
        op_imp(a, 1, 0x8B, RBP, imp(a, a.code_pages_import));
    }
    if (a.round_zero) x64_mxcsr(a, MXCSR_ZERO);
    x64_load_consts(a);
}

void x64_epilogue(Asm& a, bool ret) {
    if (a.near_func) {
        emit_bytes(a, {0x59, 0x41, 0x5E, 0x41, 0x5D});  // pop rcx (the context), r14, r13
        if (ret) emit8(a, 0xC3);
        return;
    }
    if (a.round_zero && a.near_depth == 0) x64_mxcsr(a, MXCSR_NEAREST);
    emit_bytes(a, {0x48, 0x83, 0xC4, uint8_t(x64_frame_size(a))});  // add rsp, n
    if (saves_rsi_rdi(a)) emit_bytes(a, {0x5F, 0x5E});           // pop rdi, rsi
    if (saves_r15_rbp(a)) emit_bytes(a, {0x5D, 0x41, 0x5F});     // pop rbp, r15
    emit_bytes(a, {0x41, 0x5E, 0x41, 0x5D, 0x41, 0x5C, 0x5B});   // pop r14, r13, r12, rbx
    if (ret) emit8(a, 0xC3);
}

// A near function's outside callers come in through its entry's call of the
// trampoline, which saves the callee-saved registers that near bodies share
// (rbx, r12, r15, rbp), sets up the state base, RAM and code-page table once,
// and calls the near body right after the entry's call and ret. The context
// argument stays in rdi: the near body pushes it into its frame's context
// slot, where every function keeps it (r12 is a cache register).
void x64_trampoline(Asm& a) {
    align_code(a);
    a.tramp_label = new_label(a);
    a.tramp_done = true;
    bind(a, a.tramp_label);
    emit_bytes(a, {0x53, 0x41, 0x54, 0x41, 0x57, 0x55});  // push rbx, r12, r15, rbp
    const int32_t bias = a.bias;
    op_imp(a, 1, 0x8B, RBX, imp_biased(a, a.near_state));  // mov rbx, [state slot]
    a.bias = bias;
    op_imp(a, 1, 0x8B, R15, imp(a, a.ram_import));         // mov r15, [mem.ram slot]
    op_imp(a, 1, 0x8B, RBP, imp(a, a.code_pages_import));  // mov rbp, [code-page slot]
    emit_bytes(a, {0x48, 0x8B, 0x44, 0x24, 0x20,           // mov rax, [rsp + 0x20]: the entry's ret
                   0x48, 0xFF, 0xC0,                       // inc rax: the near body
                   0xFF, 0xD0,                             // call rax
                   0x5D, 0x41, 0x5F, 0x41, 0x5C, 0x5B,     // pop rbp, r15, r12, rbx
                   0xC3});
    a.imp_in_reg = 0;
}

// The entry (call of the trampoline, ret) and the near body's own frame:
// r13 and r14 saved, the context in the slot at [rsp]. Near callers enter at
// the body with rsp 8 below a multiple of 16, as the trampoline's call
// leaves it, so rsp is a multiple of 16 after the three pushes.
int64_t x64_near_entry(Asm& a) {
    CORE_CHECK(a.tramp_done, "native: a near entry without the trampoline");
    call_rel32(a, a.tramp_label);
    emit8(a, 0xC3);
    const int64_t body = code_pos(a);
    emit_bytes(a, {0x41, 0x55, 0x41, 0x56, 0x57});  // push r13, r14, rdi
    a.imp_in_reg = 0;
    return body;
}

/* movdqu xmm(12 + i), [rbx + consts[i] - bias] */
void x64_load_consts(Asm& a) {
    for (int i = 0; i < a.const_count; i++) {
        emit8(a, 0xF3);
        op_state(a, 0, 0x0F6F, 12 + i, a.consts[i], RBX);
    }
}

// ---------------------------------------------------------------------------
// Calls.

static int arg_reg(const Asm& a, size_t i) {
    static constexpr uint8_t win[4] = {RCX, RDX, R8, R9};
    static constexpr uint8_t sysv[4] = {RDI, RSI, RDX, RCX};
    return a.arch == x64_win ? win[i] : sysv[i];
}

static bool switches_mxcsr(const Asm& a) { return a.round_zero && a.near_depth == 0; }

void x64_call_import(Asm& a, int64_t index, std::initializer_list<Reg> args) {
    CORE_CHECK(args.size() <= 3, "native: too many arguments");
    size_t i = 0;
    for (Reg r : args) x64_rr(a, 0, 0x89, x64_reg(r), arg_reg(a, i++));  // mov argreg32, reg32
    x64_load_context(a, arg_reg(a, i));                                   // mov argreg, context
    if (switches_mxcsr(a)) x64_mxcsr(a, MXCSR_NEAREST);
    op_imp(a, 0, 0xFF, 2, index);  // call [rip + slot]
    if (switches_mxcsr(a)) x64_mxcsr(a, MXCSR_ZERO);
    a.imp_in_reg = 0;
    x64_load_consts(a);
}

static void call_rel32(Asm& a, Label label) {
    emit8(a, 0xE8);
    a.branches.push_back(Branch{code_pos(a), label, BRANCH_REL32});
    emit32(a, 0);
}

void x64_call_label(Asm& a, Label label) {
    if (switches_mxcsr(a)) x64_mxcsr(a, MXCSR_NEAREST);
    call_rel32(a, label);
    if (switches_mxcsr(a)) x64_mxcsr(a, MXCSR_ZERO);
    a.imp_in_reg = 0;
    x64_load_consts(a);
}

void x64_call_stub(Asm& a, Label label) {
    call_rel32(a, label);
    // A stub is free to use rdx like any call.
    a.imp_in_reg = 0;
}

// ---------------------------------------------------------------------------
// Scalar operations.

static constexpr int ALU_RR[5] = {0x01, 0x29, 0x21, 0x09, 0x31};  // Add Sub And Or Xor
static constexpr int ALU_DIGIT[ALU_COUNT] = {0, 5, 4, 1, 6, 4, 5, 7};

static int alu_index(Alu kind) {
    CORE_CHECK(uint8_t(kind) < ALU_COUNT, "native: Alu %v out of range", uint8_t(kind));
    return uint8_t(kind);
}
static bool is_shift(Alu kind) { return kind == Alu::Shl || kind == Alu::Shr || kind == Alu::Sar; }

void mov(Asm& a, Reg dst, Reg src) {
    if (a.arch == wasm32) return wasm_mov(a, dst, src);
    if (a.arch == arm64) return a64_mov(a, dst, src);
    X64_ONLY(a, "mov");
    if (dst == src) return;
    x64_rr(a, 0, 0x89, x64_reg(src), x64_reg(dst));
}

void mov_imm(Asm& a, Reg dst, uint32_t imm) {
    if (a.arch == wasm32) return wasm_mov_imm(a, dst, imm);
    if (a.arch == arm64) return a64_mov_imm(a, a64_reg(dst), imm);
    X64_ONLY(a, "mov_imm");
    x64_mov_imm(a, x64_reg(dst), imm);
}

void alu(Asm& a, Alu kind, Reg dst, Reg src) {
    if (a.arch == wasm32) return wasm_alu(a, kind, dst, src);
    if (a.arch == arm64) return a64_alu(a, kind, dst, src);
    X64_ONLY(a, "alu");
    const int k = alu_index(kind);
    if (is_shift(kind)) {
        x64_rr(a, 0, 0x89, x64_reg(src), RCX);            // mov ecx, src
        x64_rr(a, 0, 0xD3, ALU_DIGIT[k], x64_reg(dst));   // shift dst, cl
    } else {
        x64_rr(a, 0, ALU_RR[k], x64_reg(src), x64_reg(dst));
    }
}

void alu_imm(Asm& a, Alu kind, Reg dst, uint32_t imm) {
    if (a.arch == wasm32) return wasm_alu_imm(a, kind, dst, imm);
    if (a.arch == arm64) return a64_alu_imm(a, kind, dst, imm);
    X64_ONLY(a, "alu_imm");
    const int k = alu_index(kind);
    if (is_shift(kind)) {
        CORE_CHECK(imm < 32, "native: shift count");
        x64_rr(a, 0, 0xC1, ALU_DIGIT[k], x64_reg(dst));
        emit8(a, uint8_t(imm));
    } else {
        x64_group1(a, ALU_DIGIT[k], x64_reg(dst), imm);
    }
}

void not32(Asm& a, Reg reg) {
    if (a.arch == wasm32) return wasm_alu_imm(a, Alu::Xor, reg, 0xFFFFFFFF);
    if (a.arch == arm64) return a64_not32(a, reg);
    X64_ONLY(a, "not32");
    x64_rr(a, 0, 0xF7, 2, x64_reg(reg));
}

void cond(Asm& a, Cond cc, Reg x, Reg y) {
    if (a.arch == wasm32) return wasm_cond(a, cc, x, y);
    if (a.arch == arm64) return a64_cond_rr(a, cc, x, y);
    X64_ONLY(a, "cond");
    const int rx = x64_reg(x);
    x64_rr(a, 0, 0x39, x64_reg(y), rx);          // cmp x, y
    x64_rr(a, 0, 0x0F90 | cond_cc(cc), 0, rx);   // setcc x8
    x64_rr(a, 0, 0x0FB6, rx, rx);                // movzx x32, x8
}

void cond_imm(Asm& a, Cond cc, Reg x, uint32_t imm) {
    // Loading the immediate into C would overwrite the operand itself.
    CORE_CHECK(x != Reg::C, "native: cond_imm of Reg C");
    mov_imm(a, Reg::C, imm);
    cond(a, cc, x, Reg::C);
}

// ---------------------------------------------------------------------------
// State fields. A narrow Asm has no cached fields, so every access is memory.

static void check_wasm_local(const Asm& a, int32_t o) {
    CORE_CHECK(!(a.wasm_cycles >= 0 && (o == a.wasm_cycles || o == a.wasm_cycles + 4)),
               "native: 32-bit store into the cached 64-bit field");
}

// A wide Asm's 32-bit access to a cached doubleword: the cache register,
// and whether the access is its high half; -1 when the word is in memory.
static int cached_half(const Asm& a, int32_t o, bool& high) {
    if (!a.wide) return -1;
    for (int i = 0; i < a.cached_count; i++) {
        const int64_t c = a.cached[i];
        if (c == o || c + 4 == o) {
            high = c + 4 == o;
            return a.cached_reg[i];
        }
    }
    return -1;
}

/* ecx into the low or high half of cache register c */
static void half_merge(Asm& a, int c, bool high) {
    if (high) {
        x64_rr(a, 0, 0x89, c, c);    // mov c32, c32
        x64_rr(a, 1, 0xC1, 4, RCX);  // shl rcx, 32
        emit8(a, 32);
    } else {
        x64_rr(a, 1, 0xC1, 5, c);  // shr c, 32
        emit8(a, 32);
        x64_rr(a, 1, 0xC1, 4, c);  // shl c, 32
        emit8(a, 32);
    }
    x64_rr(a, 1, 0x09, RCX, c);  // or c, rcx
}

void state_load32(Asm& a, Reg dst, int32_t offset) {
    if (a.arch == wasm32) return wasm_state_load32(a, dst, offset);
    if (a.arch == arm64) return ldst(a, 0xB9400000, a64_reg(dst), offset, 4);
    X64_ONLY(a, "state_load32");
    bool high = false;
    if (const int c = cached_half(a, offset, high); c >= 0) {
        if (!high) return x64_rr(a, 0, 0x89, c, x64_reg(dst));  // mov dst32, c32
        x64_rr(a, 1, 0x89, c, x64_reg(dst));                    // mov dst, c
        x64_rr(a, 1, 0xC1, 5, x64_reg(dst));                    // shr dst, 32
        return emit8(a, 32);
    }
    op_state(a, 0, 0x8B, x64_reg(dst), offset, RBX);
}

void state_store(Asm& a, int32_t offset, Reg src) {
    check_wasm_local(a, offset);
    if (a.arch == wasm32) return wa_state_store32(a, offset, src);
    if (a.arch == arm64) return ldst(a, 0xB9000000, a64_reg(src), offset, 4);
    X64_ONLY(a, "state_store");
    bool high = false;
    if (const int c = cached_half(a, offset, high); c >= 0) {
        x64_rr(a, 0, 0x89, x64_reg(src), RCX);  // mov ecx, src32
        return half_merge(a, c, high);
    }
    op_state(a, 0, 0x89, x64_reg(src), offset, RBX);
}

void state_store_imm(Asm& a, int32_t offset, uint32_t imm) {
    check_wasm_local(a, offset);
    if (a.arch == wasm32) return wasm_state_store_imm(a, offset, imm);
    if (a.arch == arm64) {
        a64_mov_imm(a, a64_reg(Reg::C), imm);
        return ldst(a, 0xB9000000, a64_reg(Reg::C), offset, 4);
    }
    X64_ONLY(a, "state_store_imm");
    bool high = false;
    if (const int c = cached_half(a, offset, high); c >= 0) {
        if (imm != 0) {
            x64_mov_imm(a, RCX, imm);
            return half_merge(a, c, high);
        }
        if (high) return x64_rr(a, 0, 0x89, c, c);  // mov c32, c32
        x64_rr(a, 1, 0xC1, 5, c);                    // shr c, 32
        emit8(a, 32);
        x64_rr(a, 1, 0xC1, 4, c);  // shl c, 32
        return emit8(a, 32);
    }
    op_state(a, 0, 0xC7, 0, offset, RBX);
    emit32(a, imm);
}

void state_add64(Asm& a, int32_t offset, uint32_t imm, bool sub) {
    // A field held whole in a register (the cycle counter) is added there.
    const int held = cached_field_reg(a, offset);
    for (int i = 0; i < a.cached_count && held < 0; i++) {
        const int64_t c = a.cached[i];
        CORE_CHECK(c != offset && c != int64_t(offset) + 4 && c + 4 != offset, "native: add64 of a cached field");
    }
    if (a.arch == wasm32) return wasm_state_add64(a, offset, imm, sub);
    if (a.arch == arm64) return a64_state_add64(a, offset, imm, sub);
    X64_ONLY(a, "state_add64");
    CORE_CHECK(int32_t(imm) >= 0, "native: add64 immediate");
    const int digit = sub ? 5 : 0;
    if (held >= 0) {
        x64_rr(a, 1, imm < 128 ? 0x83 : 0x81, digit, held);
        if (imm < 128) return emit8(a, uint8_t(imm));
        return emit32(a, imm);
    }
    if (a.wide && imm < 128) {
        op_state(a, 1, 0x83, digit, offset, RBX);
        emit8(a, uint8_t(imm));
    } else {
        op_state(a, 1, 0x81, digit, offset, RBX);
        emit32(a, imm);
    }
}

// One 64-bit instruction between a host register and the state field at
// offset: register to register when the field is cached, else the state
// operand. A 64-bit access starting at a cached doubleword's high word
// would straddle the register and the record.
void x64_field64(Asm& a, int opcode, int reg, int32_t offset) {
    CORE_CHECK(a.wide, "native: 64-bit operation off a wide Asm");
    for (int i = 0; i < a.cached_count; i++)
        CORE_CHECK(int64_t(a.cached[i]) + 4 != offset, "native: 64-bit field at a cached one's high word");
    const int held = cached_field_reg(a, offset);
    if (held < 0) return op_state(a, 1, opcode, reg, offset, RBX);
    x64_rr(a, 1, opcode, reg, held);
}

/* movsxd | mov32 of eax into the 64-bit field at offset */
void x64_field_ext(Asm& a, int32_t offset, bool is_signed) {
    CORE_CHECK(a.wide, "native: 64-bit operation off a wide Asm");
    for (int i = 0; i < a.cached_count; i++)
        CORE_CHECK(int64_t(a.cached[i]) + 4 != offset, "native: 64-bit field at a cached one's high word");
    const int held = cached_field_reg(a, offset);
    if (held >= 0) {
        if (is_signed) return x64_rr(a, 1, 0x63, held, RAX);  // movsxd cache, eax
        return x64_rr(a, 0, 0x89, RAX, held);                 // mov cache32, eax
    }
    if (is_signed) x64_rr(a, 1, 0x63, RAX, RAX);  // movsxd rax, eax
    else x64_rr(a, 0, 0x89, RAX, RAX);            // mov eax, eax
    op_state(a, 1, 0x89, RAX, offset, RBX);
}

void state_store64(Asm& a, int32_t offset) {
    CORE_CHECK(a.wide, "native: 64-bit operation off a wide Asm");
    x64_field64(a, 0x89, RAX, offset);
}

void state_alu64(Asm& a, Alu kind, int32_t offset) {
    CORE_CHECK(a.wide && int(kind) <= int(Alu::Xor), "native: 64-bit state alu");
    static constexpr int OPS[5] = {0x03, 0x2B, 0x23, 0x0B, 0x33};
    x64_field64(a, OPS[int(kind)], RAX, offset);
}

void cond64_imm(Asm& a, Cond cc, Reg dst, Reg src, uint32_t imm) {
    CORE_CHECK(a.wide && dst != src, "native: cond64");
    const int d = x64_reg(dst), s = x64_reg(src);
    x64_rr(a, 0, 0x31, d, d);  // xor dst32, dst32
    const int32_t v = int32_t(imm);
    if (v == 0) {
        x64_rr(a, 1, 0x85, s, s);  // test src, src
    } else if (v >= -128 && v <= 127) {
        x64_rr(a, 1, 0x83, 7, s);  // cmp src, imm8
        emit8(a, uint8_t(v));
    } else {
        x64_rr(a, 1, 0x81, 7, s);  // cmp src, imm32
        emit32(a, imm);
    }
    x64_rr(a, 0, 0x0F90 | cond_cc(cc), 0, d);  // setcc dst8
}

void state_copy64(Asm& a, int32_t dst_offset, int32_t src_offset) {
    if (a.wide) {
        x64_field64(a, 0x8B, RAX, src_offset);
        return x64_field64(a, 0x89, RAX, dst_offset);
    }
    state_load32(a, Reg::A, src_offset);
    state_store(a, dst_offset, Reg::A);
    state_load32(a, Reg::A, src_offset + 4);
    state_store(a, dst_offset + 4, Reg::A);
}

// The base register and offset of a field of a named import: the pinned
// import through r15, any other through rdx, loaded from its slot unless rdx
// still holds it.
int x64_imp_base(Asm& a, std::string_view name) {
    if (!a.pin_name.empty() && name == a.pin_name) return R15;
    const int64_t index = imp(a, name);
    if (a.imp_in_reg != index + 1) {
        op_imp(a, 1, 0x8B, RDX, index);
        a.imp_in_reg = index + 1;
    }
    return RDX;
}

void imp_load(Asm& a, Reg dst, std::string_view name, int32_t offset, Width width, bool is_signed) {
    if (a.arch == wasm32) return wasm_imp_ldst(a, dst, name, false, offset, width, is_signed);
    CORE_CHECK(width == Width::B16 || width == Width::B32, "native: import field width");
    if (a.arch == arm64) return a64_imp_ldst(a, dst, name, false, offset, width, is_signed);
    X64_ONLY(a, "imp_load");
    const int base = x64_imp_base(a, name);
    const int opcode = width == Width::B32 ? 0x8B : is_signed ? 0x0FBF : 0x0FB7;
    op_state(a, 0, opcode, x64_reg(dst), offset, base);
}

void imp_store(Asm& a, std::string_view name, Reg src, int32_t offset, Width width) {
    if (a.arch == wasm32) return wasm_imp_ldst(a, src, name, true, offset, width, false);
    CORE_CHECK(width == Width::B16 || width == Width::B32, "native: import field width");
    if (a.arch == arm64) return a64_imp_ldst(a, src, name, true, offset, width, false);
    X64_ONLY(a, "imp_store");
    const int base = x64_imp_base(a, name);
    if (width == Width::B16) emit8(a, 0x66);
    op_state(a, 0, 0x89, x64_reg(src), offset, base);
}

// ---------------------------------------------------------------------------
// Branches.

void jmp(Asm& a, Label label) {
    if (a.arch == wasm32) return wasm_jmp(a, label);
    if (a.arch == arm64) return branch(a, 0x14000000, BRANCH_A64_B, label);
    X64_ONLY(a, "jmp");
    jump(a, -1, label);
}

void br_zero(Asm& a, Reg reg, Label label, bool nonzero) {
    if (a.arch == wasm32) return wasm_br_zero(a, reg, label, nonzero);
    if (a.arch == arm64) return a64_br_zero(a, reg, label, nonzero);
    X64_ONLY(a, "br_zero");
    const int r = x64_reg(reg);
    x64_rr(a, 0, 0x85, r, r);
    jump(a, cond_cc(nonzero ? Cond::Ne : Cond::Eq), label);
}

void br_cmp_imm(Asm& a, Cond cc, Reg reg, uint32_t imm, Label label) {
    if (a.arch == wasm32) return wasm_br_cmp_imm(a, cc, reg, imm, label);
    if (a.arch == arm64) return a64_br_cmp_imm(a, cc, reg, imm, label);
    X64_ONLY(a, "br_cmp_imm");
    x64_group1(a, 7, x64_reg(reg), imm);
    jump(a, cond_cc(cc), label);
}

// The unsigned compare of the cycle counter with the next event time, then
// a branch on cc (below: no event due; above or equal: one is).
static void branch_on_event(Asm& a, Cond cc, Label label) {
    if (a.arch == wasm32) return wasm_br_event(a, cc == Cond::Ltu, label);
    if (a.arch == arm64) return a64_br_event(a, cc == Cond::Geu, label);
    X64_ONLY(a, "br_before_event");
    const int held = cached_field_reg(a, CYCLES_FIELD);
    if (held >= 0) {
        op_state(a, 1, 0x3B, held, NEXT_EVENT_FIELD, RBX);  // cmp cycles, [next_event]
        return jump(a, cond_cc(cc), label);
    }
    op_state(a, 1, 0x8B, RCX, NEXT_EVENT_FIELD, RBX);  // mov rcx, [next_event]
    op_state(a, 1, 0x39, RCX, CYCLES_FIELD, RBX);      // cmp [cycles], rcx
    jump(a, cond_cc(cc), label);
}

void br_before_event(Asm& a, Label label) { branch_on_event(a, Cond::Ltu, label); }
void br_event_due(Asm& a, Label label) { branch_on_event(a, Cond::Geu, label); }

void br_double_zero(Asm& a, Reg src, Label label) {
    CORE_CHECK(!a.wide || is_x64(a), "native: br_double_zero is x86-64");
    const Label skip = new_label(a);
    mov(a, Reg::C, src);
    uint32_t d, e;
    if (a.wide) {
        // Doubling shifts the sign out; zero of either sign is then 0.
        x64_rr(a, 0, 0x01, R11, R11);
        jump(a, cond_cc(Cond::Eq), skip);
        d = 0xFE000000, e = 0x01000000;
    } else {
        alu_imm(a, Alu::And, Reg::C, 0x7FFFFFFF);
        br_zero(a, Reg::C, skip, false);
        d = 0x7F000000, e = 0x00800000;
    }
    // Exponent 0 wraps to the top and exponent 255 lands at or above d.
    alu_imm(a, Alu::Sub, Reg::C, e);
    br_cmp_imm(a, Cond::Geu, Reg::C, d, label);
    bind(a, skip);
}

}  // namespace recomp::native
