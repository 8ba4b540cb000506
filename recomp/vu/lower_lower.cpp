// Native lowering of the VU lower instructions of micro programs (memory
// with VU0's window onto VU1, the integer and flag-reading instructions,
// the divide unit and the EFU with their results in flight, MFP, XTOP,
// XITOP, XGKICK), and of the lower forms that COP2 macro instructions reach
// as well: the integer ALU and the micro-program calls, the loads and
// stores with increment or decrement, VILWR/VISWR and the divide unit, with
// the completion of results in flight that every COP2 instruction performs.
#include "core/core.h"
#include "recomp/native/native_a64.h"
#include "recomp/vu/lower_internal.h"

namespace recomp::vu {

using namespace recomp::native;

namespace {

void vi_store(Asm& a, const Ctx& c, uint32_t n, Reg r) { rec_store(a, c.vf, r, vi_off(n), Width::B16); }

// The interpreter runs the whole instruction: a COP2 word through the macro
// step, a micro-program word at its pc (an upper-format word in its lower
// form, with opcode 0x40 in place of the upper half's flag bits).
void lower_in_interpreter(Asm& a, const Ctx& c, uint32_t word, bool upper_format) {
    if (c.cop2) {
        mov_imm(a, Reg::A, word);
        call_imp(a, "vu.macro", {Reg::A});
        return;
    }
    mov_imm(a, Reg::A, upper_format ? (word & 0x01FFFFFF) | 0x40u << 25 : word);
    mov_imm(a, Reg::B, uint32_t(c.pc));
    call_imp(a, vu_import(c.unit, Imp::Lower), {Reg::A, Reg::B});
}

// On arm64: x16 = the unit's memory + the byte offset in A.
void arm_mem_at(Asm& a, const Ctx& c) {
    load_imp(a, 16, imp(a, vu_import(c.unit, Imp::Mem)));
    emit32(a, 0x8B204210 | uint32_t(a64_reg(Reg::A)) << 16);  // ADD x16, x16, wA, UXTW
}

/* movdqu/pandn xmm, [memory + rax] */
void mem_op(Asm& a, const Ctx& c, int prefix, int opcode, int x) {
    if (a.arch == arm64) {
        arm_mem_at(a, c);
        const uint32_t q = uint32_t(x);
        if (prefix == 0xF3 && opcode == 0x0F6F) return emit32(a, 0x3DC00200 | q);  // LDR q, [x16]
        if (prefix == 0xF3 && opcode == 0x0F7F) return emit32(a, 0x3D800200 | q);  // STR q, [x16]
        CORE_CHECK(prefix == 0x66 && opcode == PANDN, "vu: no arm64 memory form of %v %v", prefix, opcode);
        emit32(a, 0x3DC00211);  // LDR q17, [x16]
        return a64_vop_regs(a, Vop::Andn, x, 17);
    }
    const int base = x64_imp_base(a, vu_import(c.unit, Imp::Mem));
    x64_sib(a, prefix, 0, opcode, x, base, RAX);
}

// VU1 stores into a packet that a pending XGKICK has not sent yet go
// through the runtime first (A = the byte offset; it comes back unchanged).
// The call leaves no vector register intact, so it comes before the value.
void kick_store_check(Asm& a, const Ctx& c) {
    if (c.unit != 1) return;
    const Label none = new_label(a);
    rec_load(a, Reg::C, c.vf, 668, Width::B32, false);
    br_zero(a, Reg::C, none, false);
    call_imp(a, vu_import(1, Imp::Kick_Store), {Reg::A});
    bind(a, none);
}

void commit_cold(Asm& a) { commit_pending(a, vu_import(0, Imp::Vf)); }

constexpr int32_t VU_CYCLE = 664, VU_OLD_MAC2 = 596, VU_OLD_STATUS2 = 608, VU_OLD_CLIP2 = 620;

// A result of the divide unit or the EFU is in flight until cycle + latency
// (COP2 completes it at once after the instruction).
void pend_issue(Asm& a, const Ctx& c, uint32_t bits, int32_t at_field, uint32_t latency) {
    if (!c.cop2) {
        rec_load(a, Reg::C, c.vf, VU_CYCLE, Width::B32, false);
        alu_imm(a, Alu::Add, Reg::C, latency);
        rec_store(a, c.vf, Reg::C, at_field, Width::B32);
    }
    rec_load(a, Reg::C, c.vf, VU_PEND, Width::B32, false);
    alu_imm(a, Alu::Or, Reg::C, bits);
    rec_store(a, c.vf, Reg::C, VU_PEND, Width::B32);
}

}  // namespace

// ---------------------------------------------------------------------------
// Micro-program lower instructions.

namespace {

struct Lower {
    Asm& a;
    const Ctx& c;
    uint32_t word;
    uint32_t dest, it, is, ft, fs;
    int32_t imm11;
    bool upper_format = false;  // a word of the forms that vu_op decodes
};

// A = the byte offset of quadword vi[base] + imm in the unit's memory; on
// VU0 a quadword number with bit 10 branches to window instead.
void vu_addr(Lower& l, uint32_t base, int32_t imm, Label window) {
    Asm& a = l.a;
    vi_load(a, l.c.unit, Reg::A, base, false);
    if (imm != 0) alu_imm(a, Alu::Add, Reg::A, uint32_t(imm));
    if (l.c.unit == 0) {
        mov(a, Reg::C, Reg::A);
        alu_imm(a, Alu::And, Reg::C, 0x400);
        br_zero(a, Reg::C, window, true);
    }
    alu_imm(a, Alu::And, Reg::A, l.c.unit == 0 ? 255 : 1023);
    alu_imm(a, Alu::Shl, Reg::A, 4);
}

// The window path of VU0: the whole instruction in the interpreter.
void window_end(Lower& l, Label window) {
    Asm& a = l.a;
    if (l.c.unit != 0) return bind(a, window);  // never taken
    const Label done = new_label(a);
    jmp(a, done);
    bind(a, window);
    lower_in_interpreter(a, l.c, l.word, l.upper_format);
    bind(a, done);
    if (!l.c.cop2) vu_counters[0].left["vu.lower VU0 window"]++;
}

/* op xmm, [memory + rax] */
void mem_at(Lower& l, int prefix, int opcode, int x) { mem_op(l.a, l.c, prefix, opcode, x); }

// SQ and ISW: xmm0 into the quadword at A under dest (after
// kick_store_check).
void store_quad(Lower& l, uint32_t dest) {
    Asm& a = l.a;
    if (dest != 15) {
        xload(a, 2, K, k_lanes(dest));
        xr(a, 0x66, PAND, 0, 2);
        mem_at(l, 0x66, PANDN, 2);
        xr(a, 0x66, POR, 0, 2);
    }
    mem_at(l, 0xF3, 0x0F7F, 0);
}

void vi_set(Lower& l, uint32_t n, Reg r) { vi_store(l.a, l.c, n, r); }

// vi[it] = the low 16 bits of the last dest lane of the quadword at A.
void int_load(Lower& l, uint32_t dest) {
    const int32_t lane = (dest & 1) ? 3 : (dest & 2) ? 2 : (dest & 4) ? 1 : 0;
    if (l.a.arch == arm64) {
        arm_mem_at(l.a, l.c);
        const uint32_t r = uint32_t(a64_reg(Reg::A));
        emit32(l.a, 0xB9400200 | uint32_t(lane) << 10 | r);  // LDR wA, [x16, #4 * lane]
        return vi_set(l, l.it, Reg::A);
    }
    const int base = x64_imp_base(l.a, vu_import(l.c.unit, Imp::Mem));
    // mov eax, [base + rax + 4 * lane]
    if (base >= 8) emit8(l.a, 0x41);
    emit8(l.a, 0x8B);
    emit8(l.a, 0x44);
    emit8(l.a, uint8_t((RAX & 7) << 3 | (base & 7)));
    emit8(l.a, uint8_t(4 * lane));
    vi_set(l, l.it, Reg::A);
}

// vi[t] = cond ? 1 : 0 of a flag word test already in Reg A.
void flag_test(Lower& l, uint32_t t, Cond cc, uint32_t value) {
    cond_imm(l.a, cc, Reg::A, value);
    vi_set(l, t, Reg::A);
}

void flag_read(Lower& l, int32_t field, uint32_t mask) {
    rec_load(l.a, Reg::A, l.c.vf, field, Width::B32, false);
    if (mask != 0xFFFFFFFF) alu_imm(l.a, Alu::And, Reg::A, mask);
}

// The EFU operand: component k of vf[fs], clamped, into xmm register x.
void efu_operand(Lower& l, int x, uint32_t k) {
    rec_load(l.a, Reg::A, l.c.vf, vf_off(l.fs) + int32_t(4 * k), Width::B32, false);
    xfrom_gpr(l.a, x, Reg::A);
    clamp_vec(l.a, x, 3, 4, 5);
}

constexpr uint32_t ONE = 0x3F800000;
constexpr uint8_t EFU_LATENCY[15] = {11, 18, 18, 24, 54, 54, 12, 0, 12, 18, 12, 0, 29, 54, 44};

// Reg A = the EFU result of code (0x70-0x7E but 0x77, 0x7B) in host single
// precision, operation by operation as the interpreter computes it.
void efu_value(Lower& l, uint32_t code) {
    Asm& a = l.a;
    const uint32_t fsf = (l.word >> 21) & 3;
    constexpr int MULSS = 0x0F59, ADDSS = 0x0F58;
    auto sum_sq = [&] {  // (x*x + y*y) + z*z into xmm0
        efu_operand(l, 0, 0);
        xr(a, 0xF3, MULSS, 0, 0);
        efu_operand(l, 1, 1);
        xr(a, 0xF3, MULSS, 1, 1);
        xr(a, 0xF3, ADDSS, 0, 1);
        efu_operand(l, 1, 2);
        xr(a, 0xF3, MULSS, 1, 1);
        xr(a, 0xF3, ADDSS, 0, 1);
    };
    auto divide = [&](uint32_t what) {  // A = 1.0 or A, B = xmm0; DIV or RSQRT
        xto_gpr(a, Reg::B, 0);
        float_op_clamped(a, what);
    };
    switch (code) {
    case 0x70: case 0x76:
        if (code == 0x70) {
            sum_sq();
        } else {
            efu_operand(l, 0, 0);
            for (uint32_t k = 1; k < 4; k++) {
                efu_operand(l, 1, k);
                xr(a, 0xF3, ADDSS, 0, 1);
            }
        }
        clamp_vec(a, 0, 2, 3, 4);
        xto_gpr(a, Reg::A, 0);
        return;
    case 0x71: case 0x73:
        sum_sq();
        mov_imm(a, Reg::A, ONE);
        return divide(code == 0x71 ? 0x38 : 0x3A);
    case 0x72:
        sum_sq();
        xr(a, 0xF3, 0x0F51, 0, 0);  // sqrtss
        xto_gpr(a, Reg::A, 0);
        return;
    case 0x74: case 0x75:  // y or z over x, in the manner of DIV
        efu_operand(l, 1, 0);
        efu_operand(l, 0, code == 0x74 ? 1 : 2);
        xto_gpr(a, Reg::A, 0);
        xto_gpr(a, Reg::B, 1);
        float_op_clamped(a, 0x38);
        mov(a, Reg::B, Reg::A);
        break;
    case 0x78:
        efu_operand(l, 0, fsf);
        xm(a, 0x66, PAND, 0, K, K_MAG);
        xr(a, 0xF3, 0x0F51, 0, 0);
        xto_gpr(a, Reg::A, 0);
        return;
    case 0x79: case 0x7A:
        efu_operand(l, 0, fsf);
        mov_imm(a, Reg::A, ONE);
        return divide(code == 0x7A ? 0x38 : 0x3A);
    default:  // ESIN, EATAN, EEXP
        efu_operand(l, 0, fsf);
        xto_gpr(a, Reg::B, 0);
        break;
    }
    mov_imm(a, Reg::A, code);
    call_imp(a, "vu.efu", {Reg::A, Reg::B});
}

bool special(Lower& l, uint32_t code) {
    Asm& a = l.a;
    switch (code) {
    case 0x30: case 0x31: case 0x34: case 0x35: case 0x36: case 0x37: case 0x3B: case 0x3C: case 0x3D:
        return upper(a, l.c, l.word, 0, nullptr, false);
    case 0x38: case 0x39: case 0x3A: return div_op(a, l.c, l.word, code);
    case 0x3E: case 0x3F: return int_mem_reg(a, l.c, l.word, code);
    case 0x64:  // MFP
        if (l.ft == 0 || l.dest == 0) return true;
        xm(a, 0x66, 0x0F6E, 0, l.c.vf, VU_P);
        clamp_vec(a, 0, 2, 3, 4);
        xshuf(a, 0, 0, 0);
        vf_store_masked(a, l.c.vf, vf_off(l.ft), l.dest);
        return true;
    case 0x68:  // XTOP
        if (l.c.unit == 0) return false;
        if (l.it == 0) return true;
        rec_load(a, Reg::A, vu_import(1, Imp::Top), 0, Width::B32, false);
        vi_set(l, l.it, Reg::A);
        return true;
    case 0x69:  // XITOP
        if (l.it == 0) return true;
        rec_load(a, Reg::A, vu_import(l.c.unit, Imp::Itop), 0, Width::B32, false);
        vi_set(l, l.it, Reg::A);
        return true;
    case 0x6C:  // XGKICK
        if (l.c.unit == 0) return false;
        vi_load(a, 1, Reg::A, l.is, false);
        call_imp(a, vu_import(1, Imp::Xgkick), {Reg::A});
        return true;
    case 0x7B: return true;  // WAITP: the wait is the pair step's
    default: break;
    }
    if (code >= 0x70 && code <= 0x7E && code != 0x77) {
        // The EFU's host arithmetic rounds to nearest, as the interpreter's.
        near_begin(a);
        efu_value(l, code);
        near_end(a);
        rec_store(a, l.c.vf, Reg::A, VU_P_NEXT, Width::B32);
        pend_issue(a, l.c, PEND_P, VU_P_AT, EFU_LATENCY[code - 0x70]);
        return true;
    }
    return false;
}

}  // namespace

bool int_mem_reg(Asm& a, const Ctx& c, uint32_t word, uint32_t code) {
    Lower l{a, c, word, (word >> 21) & 15, (word >> 16) & 15, (word >> 11) & 15, (word >> 16) & 31,
            (word >> 11) & 31, 0, true};
    const Label window = new_label(a);
    if (code == 0x3E) {  // ILWR
        if (l.dest == 0 || l.it == 0) return true;
        vu_addr(l, l.is, 0, window);
        int_load(l, l.dest);
    } else {  // ISWR
        if (l.dest == 0) return true;
        vu_addr(l, l.is, 0, window);
        kick_store_check(a, c);
        vi_load(a, c.unit, Reg::B, l.it, false);
        xfrom_gpr(a, 0, Reg::B);
        xshuf(a, 0, 0, 0);
        store_quad(l, l.dest);
    }
    window_end(l, window);
    return true;
}

bool native_lower(Asm& a, uint32_t unit, uint32_t word, uint32_t pc, uint8_t* known) {
    const Ctx c = ctx_of(unit, false, int32_t(pc & 0x7FFFFFFF));
    Lower l{a, c, word, (word >> 21) & 15, (word >> 16) & 15, (word >> 11) & 15, (word >> 16) & 31,
            (word >> 11) & 31, int32_t(word << 21) >> 21};
    if (known && lower_writes_vf(word)) known[l.ft] &= uint8_t(~l.dest);
    const uint32_t opcode = word >> 25;
    const uint32_t imm15 = ((word >> 21) & 15) << 11 | (word & 0x7FF);
    const uint32_t imm12 = ((word >> 21) & 1) << 11 | (word & 0x7FF);
    const uint32_t imm24 = word & 0xFFFFFF;
    const Label window = new_label(a);
    switch (opcode) {
    case 0x00:  // LQ
        if (l.ft == 0 || l.dest == 0) return true;
        vu_addr(l, l.is, l.imm11, window);
        mem_at(l, 0xF3, 0x0F6F, 0);
        vf_store_masked(a, c.vf, vf_off(l.ft), l.dest);
        window_end(l, window);
        return true;
    case 0x01:  // SQ
        if (l.dest == 0) return true;
        vu_addr(l, l.it, l.imm11, window);
        kick_store_check(a, c);
        xload(a, 0, c.vf, vf_off(l.fs));
        store_quad(l, l.dest);
        window_end(l, window);
        return true;
    case 0x04:  // ILW
        if (l.dest == 0 || l.it == 0) return true;
        vu_addr(l, l.is, l.imm11, window);
        int_load(l, l.dest);
        window_end(l, window);
        return true;
    case 0x05:  // ISW
        if (l.dest == 0) return true;
        vu_addr(l, l.is, l.imm11, window);
        kick_store_check(a, c);
        vi_load(a, unit, Reg::B, l.it, false);
        xfrom_gpr(a, 0, Reg::B);
        xshuf(a, 0, 0, 0);
        store_quad(l, l.dest);
        window_end(l, window);
        return true;
    case 0x08: case 0x09:  // IADDIU ISUBIU
        if (l.it == 0) return true;
        vi_load(a, unit, Reg::A, l.is, false);
        alu_imm(a, opcode == 0x08 ? Alu::Add : Alu::Sub, Reg::A, imm15);
        vi_set(l, l.it, Reg::A);
        return true;
    case 0x10: flag_read(l, VU_OLD_CLIP2, 0xFFFFFF); flag_test(l, 1, Cond::Eq, imm24); return true;  // FCEQ
    case 0x11: mov_imm(a, Reg::A, imm24); rec_store(a, c.vf, Reg::A, VU_CLIP, Width::B32); return true;  // FCSET
    case 0x12: flag_read(l, VU_OLD_CLIP2, imm24); flag_test(l, 1, Cond::Ne, 0); return true;  // FCAND
    case 0x13:  // FCOR
        flag_read(l, VU_OLD_CLIP2, 0xFFFFFFFF);
        alu_imm(a, Alu::Or, Reg::A, imm24);
        alu_imm(a, Alu::And, Reg::A, 0xFFFFFF);
        flag_test(l, 1, Cond::Eq, 0xFFFFFF);
        return true;
    case 0x14:  // FSEQ
        if (l.it == 0) return true;
        flag_read(l, VU_OLD_STATUS2, 0xFFF);
        flag_test(l, l.it, Cond::Eq, imm12);
        return true;
    case 0x16:  // FSAND
        if (l.it == 0) return true;
        flag_read(l, VU_OLD_STATUS2, imm12);
        vi_set(l, l.it, Reg::A);
        return true;
    case 0x17:  // FSOR
        if (l.it == 0) return true;
        flag_read(l, VU_OLD_STATUS2, 0xFFF);
        alu_imm(a, Alu::Or, Reg::A, imm12);
        flag_test(l, l.it, Cond::Eq, 0xFFF);
        return true;
    case 0x18: case 0x1A: case 0x1B:  // FMEQ FMAND FMOR
        if (l.it == 0) return true;
        flag_read(l, VU_OLD_MAC2, 0xFFFF);
        vi_load(a, unit, Reg::B, l.is, false);
        if (opcode == 0x18) {
            cond(a, Cond::Eq, Reg::A, Reg::B);
        } else if (opcode == 0x1A) {
            alu(a, Alu::And, Reg::A, Reg::B);
        } else {
            alu(a, Alu::Or, Reg::A, Reg::B);
            cond_imm(a, Cond::Eq, Reg::A, 0xFFFF);
        }
        vi_set(l, l.it, Reg::A);
        return true;
    case 0x1C:  // FCGET
        if (l.it == 0) return true;
        flag_read(l, VU_OLD_CLIP2, 0xFFF);
        vi_set(l, l.it, Reg::A);
        return true;
    case 0x40:
        if ((word & 0x3C) != 0x3C) return (word & 0x3F) >= 0x30 && int_alu(a, c, word);
        return special(l, ((word >> 6) & 0x1F) << 2 | (word & 3));
    default: return false;  // branches, FSSET and undefined opcodes
    }
}

bool int_alu(Asm& a, const Ctx& c, uint32_t word) {
    const uint32_t funct = word & 0x3F, fd = (word >> 6) & 31, fs = (word >> 11) & 31, ft = (word >> 16) & 31;
    switch (funct) {
    case 0x30: case 0x31: case 0x34: case 0x35: {  // IADD ISUB IAND IOR
        if (fd == 0) return true;
        static constexpr Alu ALU[6] = {Alu::Add, Alu::Sub, Alu::Add, Alu::Add, Alu::And, Alu::Or};
        vi_load(a, c.unit, Reg::A, fs, false);
        vi_load(a, c.unit, Reg::B, ft, false);
        alu(a, ALU[funct - 0x30], Reg::A, Reg::B);
        vi_store(a, c, fd, Reg::A);
        return true;
    }
    case 0x32:  // IADDI
        if (ft == 0) return true;
        vi_load(a, c.unit, Reg::A, fs, false);
        alu_imm(a, Alu::Add, Reg::A, uint32_t(int32_t(fd << 27) >> 27));
        vi_store(a, c, ft, Reg::A);
        return true;
    case 0x38: case 0x39: {  // VCALLMS VCALLMSR
        if (c.unit != 0 || !c.cop2) return false;
        if (funct == 0x38) {
            mov_imm(a, Reg::A, ((word >> 6) << 3) & 0x3FFF8);
        } else {
            rec_load(a, Reg::A, vu_import(0, Imp::Cmsar), 0, Width::B32, false);
            alu_imm(a, Alu::Shl, Reg::A, 3);
        }
        // The macro step keeps the divide and EFU timing of the EE across
        // the program it starts: q_at and p_at wait in Reg LD's two halves.
        const bool arm = a.arch == arm64;
        const uint32_t ld = arm ? uint32_t(a64_reg(Reg::LD)) : 0, ld2 = ld << 5 | ld;
        rec_load(a, Reg::LD, c.vf, VU_P_AT, Width::B32, false);
        if (arm) emit32(a, 0xD3607C00 | ld2);  // LSL xLD, xLD, #32
        else for (uint8_t b : {0x49, 0xC1, 0xE6, 0x20}) emit8(a, b);  // shl r14, 32
        rec_load(a, Reg::B, c.vf, VU_Q_AT, Width::B32, false);
        if (arm) emit32(a, 0xAA000000 | uint32_t(a64_reg(Reg::B)) << 16 | ld2);  // ORR xLD, xLD, xB
        else x64_rr(a, 1, 0x09, x64_reg(Reg::B), x64_reg(Reg::LD));  // or r14, r10
        call_imp(a, vu_import(0, Imp::Call_Micro), {Reg::A});
        rec_store(a, c.vf, Reg::LD, VU_Q_AT, Width::B32);
        if (arm) emit32(a, 0xD360FC00 | ld2);  // LSR xLD, xLD, #32
        else for (uint8_t b : {0x49, 0xC1, 0xEE, 0x20}) emit8(a, b);  // shr r14, 32
        rec_store(a, c.vf, Reg::LD, VU_P_AT, Width::B32);
        return true;
    }
    default: return false;
    }
}

bool vec_mem_step(Asm& a, const Ctx& c, uint32_t word, uint32_t code) {
    const bool store = code & 1, dec = code >= 0x36;
    const uint32_t d = ((word >> (store ? 16 : 11)) & 15), reg = (word >> (store ? 11 : 16)) & 31;
    const uint32_t dest = (word >> 21) & 15;
    const Label window = new_label(a), done = new_label(a);
    vi_load(a, c.unit, Reg::A, d, false);
    if (dec) alu_imm(a, Alu::Sub, Reg::A, 1);
    if (c.unit == 0) {
        // VU0's addresses with bit 10 reach VU1's registers.
        mov(a, Reg::C, Reg::A);
        alu_imm(a, Alu::And, Reg::C, 0x400);
        br_zero(a, Reg::C, window, true);
    }
    if (dec && d != 0) vi_store(a, c, d, Reg::A);
    mov(a, Reg::LD, Reg::A);
    alu_imm(a, Alu::And, Reg::A, c.unit == 0 ? 255 : 1023);
    alu_imm(a, Alu::Shl, Reg::A, 4);
    if (store) {
        if (dest != 0) {
            kick_store_check(a, c);
            xload(a, 0, c.vf, vf_off(reg));
            if (dest != 15) {
                xload(a, 2, K, k_lanes(dest));
                xr(a, 0x66, PAND, 0, 2);
                mem_op(a, c, 0x66, PANDN, 2);
                xr(a, 0x66, POR, 0, 2);
            }
            mem_op(a, c, 0xF3, 0x0F7F, 0);
        }
    } else if (reg != 0 && dest != 0) {
        mem_op(a, c, 0xF3, 0x0F6F, 0);
        vf_store_masked(a, c.vf, vf_off(reg), dest);
    }
    if (!dec && d != 0) {
        alu_imm(a, Alu::Add, Reg::LD, 1);
        vi_store(a, c, d, Reg::LD);
    }
    mov_imm(a, Reg::A, 0);
    vi_store(a, c, 0, Reg::A);
    if (c.unit == 0) {
        jmp(a, done);
        bind(a, window);
        lower_in_interpreter(a, c, word, true);
    }
    bind(a, done);
    return true;
}

bool div_op(Asm& a, const Ctx& c, uint32_t word, uint32_t code) {
    const uint32_t fs = (word >> 11) & 31, ft = (word >> 16) & 31, fsf = (word >> 21) & 3, ftf = (word >> 23) & 3;
    rec_load(a, Reg::A, c.vf, vf_off(fs) + int32_t(4 * fsf), Width::B32, false);
    rec_load(a, Reg::B, c.vf, vf_off(ft) + int32_t(4 * ftf), Width::B32, false);
    // The flags from the words as stored: SQRT of a negative (not -0, not
    // a NaN) is invalid; a zero divisor divides by zero, or is invalid with
    // a zero dividend.
    const Label flags_done = new_label(a);
    mov_imm(a, Reg::LD, 0);
    mov(a, Reg::C, Reg::B);
    if (code == 0x39) {
        br_cmp_imm(a, Cond::Ge, Reg::C, 0, flags_done);
        alu_imm(a, Alu::And, Reg::C, 0x7FFFFFFF);
        alu_imm(a, Alu::Sub, Reg::C, 1);
        br_cmp_imm(a, Cond::Geu, Reg::C, 0x7F800000, flags_done);
        mov_imm(a, Reg::LD, 0x20);
    } else {
        alu_imm(a, Alu::And, Reg::C, 0x7FFFFFFF);
        br_zero(a, Reg::C, flags_done, true);
        mov_imm(a, Reg::LD, 0x10);
        mov(a, Reg::C, Reg::A);
        alu_imm(a, Alu::And, Reg::C, 0x7FFFFFFF);
        br_zero(a, Reg::C, flags_done, false);
        mov_imm(a, Reg::LD, 0x20);
    }
    bind(a, flags_done);
    float_op_clamped(a, code);
    rec_store(a, c.vf, Reg::A, VU_Q_NEXT, Width::B32);
    rec_store(a, c.vf, Reg::LD, VU_Q_FLAGS, Width::B32);
    pend_issue(a, c, PEND_Q | PEND_QFLAGS, VU_Q_AT, code == 0x3A ? 13 : 7);
    if (c.cop2) commit_pending(a, c.vf);
    return true;
}

void commit_pending(Asm& a, std::string_view vf) {
    const Label no_flags = new_label(a), no_q = new_label(a), no_p = new_label(a);
    rec_load(a, Reg::C, vf, VU_PEND, Width::B32, false);
    mov(a, Reg::A, Reg::C);
    alu_imm(a, Alu::And, Reg::A, PEND_QFLAGS);
    br_zero(a, Reg::A, no_flags, false);
    rec_load(a, Reg::B, vf, VU_Q_FLAGS, Width::B32, false);
    mov(a, Reg::A, Reg::B);
    alu_imm(a, Alu::Shl, Reg::A, 6);
    alu(a, Alu::Or, Reg::A, Reg::B);
    rec_load(a, Reg::B, vf, VU_STATUS, Width::B32, false);
    alu_imm(a, Alu::And, Reg::B, ~0x30u);
    alu(a, Alu::Or, Reg::B, Reg::A);
    rec_store(a, vf, Reg::B, VU_STATUS, Width::B32);
    bind(a, no_flags);
    mov(a, Reg::A, Reg::C);
    alu_imm(a, Alu::And, Reg::A, PEND_Q);
    br_zero(a, Reg::A, no_q, false);
    rec_load(a, Reg::A, vf, VU_Q_NEXT, Width::B32, false);
    rec_store(a, vf, Reg::A, VU_Q, Width::B32);
    bind(a, no_q);
    alu_imm(a, Alu::And, Reg::C, PEND_P);
    br_zero(a, Reg::C, no_p, false);
    rec_load(a, Reg::A, vf, VU_P_NEXT, Width::B32, false);
    rec_store(a, vf, Reg::A, VU_P, Width::B32);
    bind(a, no_p);
    mov_imm(a, Reg::A, 0);
    rec_store(a, vf, Reg::A, VU_PEND, Width::B32);
}

void commit_check(Asm& a) {
    rec_load(a, Reg::C, vu_import(0, Imp::Vf), VU_PEND, Width::B32, false);
    const Cold_Entry cold = out_of_line(a, commit_cold);
    br_zero(a, Reg::C, cold.entry, true);
    bind(a, cold.resume);
}

void spin_dirty(Asm& a) {
    if (a.arch == native::arm64) return arm_cell_logical(a, "cpu.spin_dirty", 0x32000000, 1);  // ORR
    const int base = x64_imp_base(a, "cpu.spin_dirty");
    op_state(a, 0, 0x83, 1, 0, base);  // or dword [cell], 1
    emit8(a, 1);
}

}  // namespace recomp::vu
