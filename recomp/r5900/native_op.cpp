// Native lowering of the R5900 instructions that the cached lowering
// (native_cached) leaves: the 64-bit, 128-bit and unaligned loads and
// stores, the COP2 quadword transfers, traps, system, COP0 and shift-amount
// kinds, straight on the guest state record. The COP1, multimedia,
// multiply-add and divide groups go through their own procedures. The
// common integer, shift, HI/LO and 32-bit memory kinds never come here. A
// kind that is declined is handed to the runtime's interpreter by the
// caller, so declining is always correct, only slower.
#include "recomp/r5900/r5900_internal.h"
#include "recomp/vu/vu.h"

namespace recomp::r5900 {

using namespace ps2::r5900;

namespace {

// Kinds whose only destination is a guest register: rd for the register
// forms, rt for the immediate forms and the loads.
uint32_t only_destination(const Decoded& d) {
    switch (d.op) {
    case MFSA: return d.rd;
    case LD: case LQ: case LWL: case LWR: case LDL: case LDR: case MFC0: return d.rt;
    default: return 32;  // other destinations, or none
    }
}

// Reg A = the effective address w0(rs) + simm.
void address(Asm& a, const Decoded& d) {
    gpr_load_word(a, Reg::A, d.rs, 0);
    if (simm(d) != 0) alu_imm(a, Alu::Add, Reg::A, uint32_t(simm(d)));
}

void imm_pair(Asm& a, int32_t v) {
    mov_imm(a, Reg::B, uint32_t(v));
    mov_imm(a, Reg::LD, uint32_t(v >> 31));
}

void trap(Asm& a, const Decoded& d) {
    uint8_t test;  // 0 signed less than, 1 unsigned less than, 2 equal
    bool invert;
    Op kind = d.op;
    if (d.op == TRAPI) {
        static constexpr Op imm_kind[7] = {TGE, TGEU, TLT, TLTU, TEQ, INVALID, TNE};
        if (d.rt < 8 || d.rt > 14 || imm_kind[d.rt - 8] == INVALID) return;
        kind = imm_kind[d.rt - 8];
        imm_pair(a, simm(d));
    } else {
        gpr_load_word(a, Reg::B, d.rt, 0);
        gpr_load_word(a, Reg::LD, d.rt, 1);
    }
    switch (kind) {
    case TLT: test = 0, invert = false; break;
    case TLTU: test = 1, invert = false; break;
    case TEQ: test = 2, invert = false; break;
    case TGE: test = 0, invert = true; break;
    case TGEU: test = 1, invert = true; break;
    default: test = 2, invert = true; break;  // TNE
    }
    if (test == 2) {
        gpr_load_word(a, Reg::A, d.rs, 0);
        alu(a, Alu::Xor, Reg::A, Reg::B);
        gpr_load_word(a, Reg::C, d.rs, 1);
        alu(a, Alu::Xor, Reg::C, Reg::LD);
        alu(a, Alu::Or, Reg::A, Reg::C);
        cond_imm(a, Cond::Eq, Reg::A, 0);
    } else {
        gpr_lt64_pair(a, d.rs, test == 0);
    }
    if (invert) alu_imm(a, Alu::Xor, Reg::A, 1);
    const Label skip = new_label(a);
    br_zero(a, Reg::A, skip, false);
    call_imm(a, "cpu.trap", d.pc);
    bind(a, skip);
}

constexpr int32_t STATUS_FIELD = int32_t(ps2::cpu::cop0_offset(ps2::cpu::COP0_STATUS));
constexpr int32_t COUNT_FIELD = int32_t(ps2::cpu::cop0_offset(ps2::cpu::COP0_COUNT));

// Count lives as an offset from the cycle counter; touching it marks the
// loop so that the spin detection does not take it for an idle loop.
void spin_dirty(Asm& a) {
    mov_imm(a, Reg::A, 1);
    imp_store(a, "cpu.spin_dirty", Reg::A, 0, Width::B32);
}

void eret(Asm& a) {
    const Label erl = new_label(a), done = new_label(a);
    state_load32(a, Reg::A, STATUS_FIELD);
    mov(a, Reg::B, Reg::A);
    alu_imm(a, Alu::And, Reg::B, 4);
    br_zero(a, Reg::B, erl, true);
    alu_imm(a, Alu::And, Reg::A, 0xFFFFFFFD);  // clear EXL
    jmp(a, done);
    bind(a, erl);
    alu_imm(a, Alu::And, Reg::A, 0xFFFFFFFB);  // clear ERL
    bind(a, done);
    state_store(a, STATUS_FIELD, Reg::A);
}

// COP2 control transfers against VU0. The status word may be stale in
// compiled code, register 29 is the runner's park state, and writes of VI
// registers, status and CMSAR1 start or resume units: those go to the
// runtime; the other cells are plain words. Every transfer counts as a
// change for the idle-loop probe, as the runtime's own transfers do.
void cop2_transfer(Asm& a, const Decoded& d) {
    const uint32_t n = d.rd & 31;
    if (d.op == CFC2 && d.rt == 0) return;
    if (!is_x64(a)) {
        imp_load(a, Reg::A, "cpu.spin_dirty", 0, Width::B32, false);
        alu_imm(a, Alu::Or, Reg::A, 1);
        imp_store(a, "cpu.spin_dirty", Reg::A, 0, Width::B32);
    } else {
        const int base = x64_imp_base(a, "cpu.spin_dirty");
        op_state(a, 0, 0x83, 1, 0, base);  // or dword [cell], 1
        emit8(a, 1);
    }
    if (d.op == CFC2) {
        if (n < 16 && !is_x64(a)) {
            // The VU writers are x86-64's: the field through the plain import load.
            imp_load(a, Reg::A, vu_import(0, Imp::Vf), int32_t(512 + 2 * n), Width::B16, false);
        } else if (n < 16) {
            recomp::vu::vi_load(a, 0, Reg::A, n, false);
        } else if (n == 16 || n == 29) {
            mov_imm(a, Reg::A, n);
            call_imp(a, "vu.ctrl_read", {Reg::A});
        } else {
            const recomp::vu::Ctrl_Cell cell = recomp::vu::ctrl_import(n, true);
            if (cell.plain) imp_load(a, Reg::A, cell.name, 0, Width::B32, false);
            else mov_imm(a, Reg::A, 0);
        }
        gpr_set32(a, d.rt);
        return;
    }
    gpr_load_word(a, Reg::B, d.rt, 0);
    if ((n >= 1 && n <= 16) || n == 31) {
        mov_imm(a, Reg::A, n);
        call_imp(a, "vu.ctrl_write", {Reg::A, Reg::B});
        return;
    }
    const recomp::vu::Ctrl_Cell cell = recomp::vu::ctrl_import(n, false);
    if (!cell.plain) return;
    if (n == 20) alu_imm(a, Alu::And, Reg::B, 0x7FFFFF);
    imp_store(a, cell.name, Reg::B, 0, Width::B32);
}

bool is_cop1(Op op) { return (op >= MFC1 && op <= CTC1) || (op >= ADD_S && op <= CVT_S_W); }
bool is_mmi(Op op) { return op == PLZCW || (op >= PMFHL && op <= PEXCW); }

}  // namespace

bool native_op(Asm& a, const Decoded& d) {
    if (only_destination(d) == 0) return true;
    if (is_cop1(d.op)) return native_cop1(a, d);
    if (is_mmi(d.op)) return native_mmi(a, d);
    if (a.arch == arm64 && (native_a64(a, d) || native_narrow(a, d))) return true;
    switch (d.op) {
    case SYNC: case CACHE: case PREF: case TLBR: case TLBWI: case TLBWR: case TLBP: return true;

    case MADD: case MADDU: case MADD1: case MADDU1: return native_mul(a, d);
    case DIV: case DIVU: case DIV1: case DIVU1: return native_div(a, d);
    case LD: case LQ:
        address(a, d);
        if (d.op == LQ) alu_imm(a, Alu::And, Reg::A, 0xFFFFFFF0);
        load_state(a, d.op == LD ? Width::B64 : Width::B128, gpr_field(d.rt), d.rt, d.op == LD ? "ps2.ld" : "ps2.lq",
                   "");
        return true;
    case SD: case SQ:
        address(a, d);
        if (d.op == SQ) alu_imm(a, Alu::And, Reg::A, 0xFFFFFFF0);
        mem_field(a, d.op == SD ? Width::B64 : Width::B128, gpr_field(d.rt), d.rt, d.op == SD ? "ps2.sd" : "ps2.sq",
                  d.rt == 0, "");
        return true;
    case LWL: case LWR: case LDL: case LDR: case SWL: case SWR: case SDL: case SDR: {
        uint8_t shape = 0;
        const char* routine = "";
        switch (d.op) {
        case LWL: shape = SHAPE_LWL, routine = "ps2.lwl"; break;
        case LWR: shape = SHAPE_LWR, routine = "ps2.lwr"; break;
        case LDL: shape = SHAPE_LDL, routine = "ps2.ldl"; break;
        case LDR: shape = SHAPE_LDR, routine = "ps2.ldr"; break;
        case SWL: shape = SHAPE_SWL, routine = "ps2.swl"; break;
        case SWR: shape = SHAPE_SWR, routine = "ps2.swr"; break;
        case SDL: shape = SHAPE_SDL, routine = "ps2.sdl"; break;
        default: shape = SHAPE_SDR, routine = "ps2.sdr"; break;
        }
        address(a, d);
        mem_load_field(a, shape, gpr_field(d.rt), d.rt, routine);
        return true;
    }
    case LQC2: case SQC2:
        if (d.op == LQC2 && d.rt == 0) return true;  // vf0 is constant
        address(a, d);
        alu_imm(a, Alu::And, Reg::A, 0xFFFFFFF0);
        if (d.op == LQC2)
            load_state(a, Width::B128, 16 * d.rt, d.rt, "ps2.lqc2", "vu.vf");
        else
            mem_field(a, Width::B128, 16 * d.rt, d.rt, "ps2.sqc2", false, "vu.vf");
        return true;

    case TGE: case TGEU: case TLT: case TLTU: case TEQ: case TNE: case TRAPI: trap(a, d); return true;
    case SYSCALL: call_imm(a, "kernel.syscall", d.pc); return true;
    case BREAK:
        mov_imm(a, Reg::A, d.pc);
        mov_imm(a, Reg::B, d.word);
        call_imp(a, "cpu.brk", {Reg::A, Reg::B});
        return true;
    case EI: call_imp(a, "kernel.ei"); return true;
    case DI:
        state_load32(a, Reg::A, STATUS_FIELD);
        alu_imm(a, Alu::And, Reg::A, 0xFFFEFFFF);  // EIE
        state_store(a, STATUS_FIELD, Reg::A);
        return true;
    case ERET: eret(a); return true;
    case MFC0:
        if (d.rd == ps2::cpu::COP0_COUNT) {
            spin_dirty(a);
            state_load32(a, Reg::A, CYCLES_OFFSET);
            state_load32(a, Reg::B, COUNT_FIELD);
            alu(a, Alu::Sub, Reg::A, Reg::B);
        } else if (d.rd == 15) {
            mov_imm(a, Reg::A, 0x2E20);  // PRId
        } else {
            state_load32(a, Reg::A, cop0_field(d.rd));
        }
        gpr_set32(a, d.rt);
        return true;
    case MTC0:
        gpr_load_word(a, Reg::A, d.rt, 0);
        if (d.rd == ps2::cpu::COP0_COUNT) {
            state_load32(a, Reg::B, CYCLES_OFFSET);
            alu(a, Alu::Sub, Reg::B, Reg::A);
            state_store(a, COUNT_FIELD, Reg::B);
            spin_dirty(a);
        } else {
            state_store(a, cop0_field(d.rd), Reg::A);
        }
        return true;
    case MFSA:
        state_load32(a, Reg::A, SA_OFFSET);
        state_store(a, gpr_field(d.rd), Reg::A);
        state_store_imm(a, gpr_field(d.rd) + 4, 0);
        return true;
    case MTSA:
        gpr_load_word(a, Reg::A, d.rs, 0);
        alu_imm(a, Alu::And, Reg::A, 0x7F);
        state_store(a, SA_OFFSET, Reg::A);
        return true;
    case MTSAB: case MTSAH:
        gpr_load_word(a, Reg::A, d.rs, 0);
        if (d.imm != 0) alu_imm(a, Alu::Xor, Reg::A, d.imm);
        alu_imm(a, Alu::And, Reg::A, d.op == MTSAB ? 15 : 7);
        alu_imm(a, Alu::Shl, Reg::A, d.op == MTSAB ? 3 : 4);
        state_store(a, SA_OFFSET, Reg::A);
        return true;

    case CFC2: case CTC2: cop2_transfer(a, d); return true;
    // The quadword transfers stay with the runtime on the targets that
    // keep the interpreter at hand; wasm32 copies the register itself.
    case QMFC2:
        if (a.arch != wasm32) return false;
        if (d.rt == 0) return true;
        vec_load(a, Vreg::V0, int32_t(16 * d.rd), "vu.vf");
        vec_store(a, gpr_field(d.rt), Vreg::V0, "");
        return true;
    case QMTC2:
        if (a.arch != wasm32) return false;
        if (d.rd == 0) return true;  // vf0 is constant
        vec_load(a, Vreg::V0, gpr_field(d.rt), "");
        vec_store(a, int32_t(16 * d.rd), Vreg::V0, "vu.vf");
        return true;
    default: return false;  // INVALID, the control transfers, BC2*, VU0
    }
}

}  // namespace recomp::r5900
