// 64-bit GPR operations and the small register emitters of the instruction
// lowering. A guest register's 64-bit value is its low word w0 at the state
// field and its high word w1 four bytes above; the narrow forms here work on
// the two words with 32-bit operations and carry between them; the wide
// (x64_sysv) Asm writes a register's doubleword with one 64-bit operation.
// The branch compare uses 64-bit memory compares on every x86-64 Asm.
#include "recomp/native/native_wasm.h"
#include "recomp/r5900/r5900_internal.h"

namespace recomp::r5900 {

void gpr_load_word(Asm& a, Reg reg, uint32_t n, int w) {
    if ((n & 31) == 0) return mov_imm(a, reg, 0);
    state_load32(a, reg, gpr_field(n) + 4 * w);
}

bool gpr_known_sext(const Asm& a, uint32_t n) {
    n &= 31;
    return n == 0 || (a.arch == wasm32 && (a.wasm.sext_regs >> n & 1));
}

void gpr_set32(Asm& a, uint32_t n) {
    if (a.wide) return x64_field_ext(a, gpr_field(n), true);
    state_store(a, gpr_field(n), Reg::A);
    alu_imm(a, Alu::Sar, Reg::A, 31);
    state_store(a, gpr_field(n) + 4, Reg::A);
}

void hilo_extend(Asm& a, int pipe) {
    for (int32_t base : {LO_OFFSET, HI_OFFSET}) {
        const int32_t f = base + 8 * pipe;
        if (a.wide) {
            op_state(a, 1, 0x63, RAX, f, RBX);  // movsxd rax, dword [f]
            op_state(a, 1, 0x89, RAX, f, RBX);
            continue;
        }
        state_load32(a, Reg::A, f);
        alu_imm(a, Alu::Sar, Reg::A, 31);
        state_store(a, f + 4, Reg::A);
    }
}

void call_imm(Asm& a, std::string_view name, uint32_t imm) {
    mov_imm(a, Reg::A, imm);
    call_leave(a, std::nullopt, name, {Reg::A});
}

void gpr_lt64_pair(Asm& a, uint32_t rs, bool is_signed) {
    gpr_load_word(a, Reg::A, rs, 1);
    mov(a, Reg::C, Reg::A);
    cond(a, is_signed ? Cond::Lt : Cond::Ltu, Reg::C, Reg::LD);  // high words less
    cond(a, Cond::Eq, Reg::A, Reg::LD);                           // high words equal
    gpr_load_word(a, Reg::LD, rs, 0);
    cond(a, Cond::Ltu, Reg::LD, Reg::B);  // low words less, always unsigned
    alu(a, Alu::And, Reg::A, Reg::LD);
    alu(a, Alu::Or, Reg::A, Reg::C);
}

static bool holds(Cond cc, int64_t x, int64_t y) {
    switch (cc) {
    case Cond::Eq: return x == y;
    case Cond::Ne: return x != y;
    case Cond::Lt: return x < y;
    case Cond::Ge: return x >= y;
    case Cond::Le: return x <= y;
    case Cond::Gt: return x > y;
    case Cond::Ltu: return uint64_t(x) < uint64_t(y);
    case Cond::Geu: return uint64_t(x) >= uint64_t(y);
    }
    return false;
}

void gpr_cmp64(Asm& a, Cond cc, uint32_t x, uint32_t y) {
    x &= 31, y &= 31;
    if (x == 0 && y == 0) return mov_imm(a, Reg::T, holds(cc, 0, 0) ? 1 : 0);
    for (int i = 0; i < a.cached_count; i++)
        for (uint32_t n : {x, y}) {
            const int64_t f = gpr_field(n);
            CORE_CHECK(!(int64_t(a.cached[i]) == f || int64_t(a.cached[i]) == f + 4),
                       "native: 64-bit compare of a cached field");
        }
    for (uint32_t n : {x, y})
        CORE_CHECK(!(a.wasm_cycles >= 0 && n != 0 && (gpr_field(n) == a.wasm_cycles || gpr_field(n) == a.wasm_cycles + 4)),
                   "native: 64-bit compare of a cached field");
    CORE_CHECK(x != 0, "native: gpr_cmp64 with r0 first");
    if (a.arch == wasm32 && gpr_known_sext(a, x) && gpr_known_sext(a, y)) {
        // Sign-extended values compare as their low words do, signed or
        // unsigned alike.
        gpr_load_word(a, Reg::T, x, 0);
        gpr_load_word(a, Reg::C, y, 0);
        return cond(a, cc, Reg::T, Reg::C);
    }
    if (a.arch == wasm32 && (cc == Cond::Eq || cc == Cond::Ne)) {
        // Equality on 32-bit words: no doubleword is put together.
        gpr_load_word(a, Reg::T, x, 0);
        gpr_load_word(a, Reg::C, y, 0);
        alu(a, Alu::Xor, Reg::T, Reg::C);
        gpr_load_word(a, Reg::C, x, 1);
        gpr_load_word(a, Reg::LD, y, 1);
        alu(a, Alu::Xor, Reg::C, Reg::LD);
        alu(a, Alu::Or, Reg::T, Reg::C);
        return cond_imm(a, cc, Reg::T, 0);
    }
    if (a.arch == wasm32) {
        static constexpr uint8_t I64_CMP[COND_COUNT] = {0x51, 0x52, 0x53, 0x59, 0x57, 0x55, 0x54, 0x5A};
        wa_state_load64(a, gpr_field(x));
        if (y == 0) {
            wa_i64_const(a, 0);
        } else {
            wa_state_load64(a, gpr_field(y));
        }
        wa_op(a, I64_CMP[uint8_t(cc)]);
        wa_local(a, WA_SET, wl_reg(Reg::T));
        return;
    }
    if (a.arch == arm64) {
        ldst(a, 0xF9400000, 12, gpr_field(x), 8);  // LDR X12, [x]
        if (y == 0) {
            emit32(a, 0xEB1F019F);  // CMP X12, XZR
        } else {
            ldst(a, 0xF9400000, 13, gpr_field(y), 8);
            emit32(a, 0xEB0D019F);  // CMP X12, X13
        }
        emit32(a, 0x1A9F07E0 | (a64_cond(cc) ^ 1) << 12 | uint32_t(a64_reg(Reg::T)));  // CSET W21, cc
        return;
    }
    if (!is_x64(a)) CORE_STOP("native: gpr_cmp64 off x86-64: not built yet");
    x64_rr(a, 0, 0x31, R13, R13);  // xor r13d, r13d
    if (y == 0) {
        op_state(a, 1, 0x83, 7, gpr_field(x), RBX);  // cmp qword [x], 0
        emit8(a, 0);
    } else {
        op_state(a, 1, 0x8B, R10, gpr_field(x), RBX);  // mov r10, [x]
        op_state(a, 1, 0x3B, R10, gpr_field(y), RBX);  // cmp r10, [y]
    }
    x64_rr(a, 0, 0x0F90 | cond_cc(cc), 0, R13);  // setcc r13b
}

}  // namespace recomp::r5900
