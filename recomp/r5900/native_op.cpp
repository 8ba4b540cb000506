// Native lowering of one R5900 instruction that is not a control transfer:
// the integer, 64-bit, shift, HI/LO move, load and store, trap, system,
// COP0 and shift-amount kinds, straight on the guest state record. The COP1,
// multimedia, multiply and divide groups go through their own procedures.
// A kind that is declined is handed to the runtime's interpreter by the
// caller, so declining is always correct, only slower.
#include "recomp/r5900/r5900_internal.h"

namespace recomp::r5900 {

using namespace ps2::r5900;

namespace {

int32_t hi_field(int pipe) { return HI_OFFSET + 8 * pipe; }
int32_t lo_field(int pipe) { return LO_OFFSET + 8 * pipe; }

// Kinds whose only destination is a guest register: rd for the register
// forms, rt for the immediate forms and the loads.
uint32_t only_destination(const Decoded& d) {
    switch (d.op) {
    case SLL: case SRL: case SRA: case SLLV: case SRLV: case SRAV: case MOVZ: case MOVN: case MFHI: case MFLO:
    case MFHI1: case MFLO1: case ADD: case ADDU: case SUB: case SUBU: case AND: case OR: case XOR: case NOR:
    case SLT: case SLTU: case DADD: case DADDU: case DSUB: case DSUBU: case DSLL: case DSRL: case DSRA: case DSLL32:
    case DSRL32: case DSRA32: case DSLLV: case DSRLV: case DSRAV: case MFSA: return d.rd;
    case ADDI: case ADDIU: case SLTI: case SLTIU: case ANDI: case ORI: case XORI: case LUI: case DADDI: case DADDIU:
    case LB: case LH: case LW: case LBU: case LHU: case LWU: case LD: case LQ: case LWL: case LWR: case LDL:
    case LDR: case MFC0: return d.rt;
    default: return 32;  // other destinations, or none
    }
}

// Reg A = the effective address w0(rs) + simm.
void address(Asm& a, const Decoded& d) {
    gpr_load_word(a, Reg::A, d.rs, 0);
    if (simm(d) != 0) alu_imm(a, Alu::Add, Reg::A, uint32_t(simm(d)));
}

void store_pair(Asm& a, uint32_t rd) {
    state_store(a, gpr_field(rd), Reg::A);
    state_store(a, gpr_field(rd) + 4, Reg::B);
}

void alu32(Asm& a, const Decoded& d, Alu kind) {
    gpr_load_word(a, Reg::A, d.rs, 0);
    gpr_load_word(a, Reg::B, d.rt, 0);
    alu(a, kind, Reg::A, Reg::B);
    gpr_set32(a, d.rd);
}

void shift_imm(Asm& a, const Decoded& d, Alu kind) {
    gpr_load_word(a, Reg::A, d.rt, 0);
    if (d.sa != 0) alu_imm(a, kind, Reg::A, d.sa);
    gpr_set32(a, d.rd);
}

void shift_var(Asm& a, const Decoded& d, Alu kind) {
    gpr_load_word(a, Reg::A, d.rt, 0);
    gpr_load_word(a, Reg::B, d.rs, 0);
    alu(a, kind, Reg::A, Reg::B);  // the count is taken modulo 32
    gpr_set32(a, d.rd);
}

void dadd(Asm& a, const Decoded& d, bool sub) {
    if (d.rt == 0) return gpr_move64(a, d.rd, d.rs);
    if (d.rs == 0 && !sub) return gpr_move64(a, d.rd, d.rt);
    gpr_load_word(a, Reg::B, d.rt, 0);
    gpr_load_word(a, Reg::LD, d.rt, 1);
    gpr_add64_pair(a, d.rd, d.rs, sub);
}

void imm_pair(Asm& a, int32_t v) {
    mov_imm(a, Reg::B, uint32_t(v));
    mov_imm(a, Reg::LD, uint32_t(v >> 31));
}

void logic_imm(Asm& a, const Decoded& d, Alu kind) {
    if (d.rs == 0) return gpr_set_imm(a, d.rt, int32_t(d.imm));
    gpr_load_word(a, Reg::A, d.rs, 0);
    if (d.imm != 0) alu_imm(a, kind, Reg::A, d.imm);
    state_store(a, gpr_field(d.rt), Reg::A);
    if (d.rt != d.rs) {
        state_load32(a, Reg::A, gpr_field(d.rs) + 4);
        state_store(a, gpr_field(d.rt) + 4, Reg::A);
    }
}

void dshift(Asm& a, const Decoded& d) {
    if (d.sa == 0) return gpr_move64(a, d.rd, d.rt);
    gpr_load_word(a, Reg::A, d.rt, 0);
    gpr_load_word(a, Reg::B, d.rt, 1);
    if (d.op == DSLL) {
        mov(a, Reg::C, Reg::A);
        alu_imm(a, Alu::Shr, Reg::C, 32u - d.sa);
        alu_imm(a, Alu::Shl, Reg::B, d.sa);
        alu(a, Alu::Or, Reg::B, Reg::C);
        alu_imm(a, Alu::Shl, Reg::A, d.sa);
    } else {
        mov(a, Reg::C, Reg::B);
        alu_imm(a, Alu::Shl, Reg::C, 32u - d.sa);
        alu_imm(a, Alu::Shr, Reg::A, d.sa);
        alu(a, Alu::Or, Reg::A, Reg::C);
        alu_imm(a, d.op == DSRL ? Alu::Shr : Alu::Sar, Reg::B, d.sa);
    }
    store_pair(a, d.rd);
}

void dshift32(Asm& a, const Decoded& d) {
    const int32_t f = gpr_field(d.rd);
    if (d.op == DSLL32) {
        gpr_load_word(a, Reg::A, d.rt, 0);
        if (d.sa) alu_imm(a, Alu::Shl, Reg::A, d.sa);
        state_store(a, f + 4, Reg::A);
        state_store_imm(a, f, 0);
    } else if (d.op == DSRL32) {
        gpr_load_word(a, Reg::A, d.rt, 1);
        if (d.sa) alu_imm(a, Alu::Shr, Reg::A, d.sa);
        state_store(a, f, Reg::A);
        state_store_imm(a, f + 4, 0);
    } else {
        gpr_load_word(a, Reg::A, d.rt, 1);
        mov(a, Reg::B, Reg::A);
        if (d.sa) alu_imm(a, Alu::Sar, Reg::A, d.sa);
        alu_imm(a, Alu::Sar, Reg::B, 31);
        store_pair(a, d.rd);
    }
}

// DSLLV, DSRLV, DSRAV on the word pair: counts 0 to 31 move the bits that
// cross between the words through LD, counts 32 to 63 move one word.
void dshift_var(Asm& a, const Decoded& d) {
    const bool left = d.op == DSLLV;
    gpr_load_word(a, Reg::A, d.rt, 0);
    gpr_load_word(a, Reg::B, d.rt, 1);
    gpr_load_word(a, Reg::C, d.rs, 0);
    const Label high = new_label(a), done = new_label(a);
    mov(a, Reg::LD, Reg::C);
    alu_imm(a, Alu::And, Reg::LD, 32);
    br_zero(a, Reg::LD, high, true);
    if (left) {
        mov(a, Reg::LD, Reg::A);
        alu_imm(a, Alu::Shr, Reg::LD, 1);
        alu(a, Alu::Shl, Reg::A, Reg::C);
        alu(a, Alu::Shl, Reg::B, Reg::C);
    } else {
        mov(a, Reg::LD, Reg::B);
        alu_imm(a, Alu::Shl, Reg::LD, 1);
        alu(a, Alu::Shr, Reg::A, Reg::C);
        alu(a, d.op == DSRLV ? Alu::Shr : Alu::Sar, Reg::B, Reg::C);
    }
    // The pre-shift by 1 and the count 31 - c move the 32 - c crossing bits,
    // and nothing when c is 0.
    not32(a, Reg::C);
    alu(a, left ? Alu::Shr : Alu::Shl, Reg::LD, Reg::C);
    alu(a, Alu::Or, left ? Reg::B : Reg::A, Reg::LD);
    jmp(a, done);
    bind(a, high);
    if (left) {
        mov(a, Reg::B, Reg::A);
        alu(a, Alu::Shl, Reg::B, Reg::C);
        mov_imm(a, Reg::A, 0);
    } else if (d.op == DSRLV) {
        mov(a, Reg::A, Reg::B);
        alu(a, Alu::Shr, Reg::A, Reg::C);
        mov_imm(a, Reg::B, 0);
    } else {
        mov(a, Reg::A, Reg::B);
        alu(a, Alu::Sar, Reg::A, Reg::C);
        alu_imm(a, Alu::Sar, Reg::B, 31);
    }
    bind(a, done);
    store_pair(a, d.rd);
}

void movzn(Asm& a, const Decoded& d) {
    const Label skip = new_label(a);
    gpr_load_word(a, Reg::A, d.rt, 0);
    gpr_load_word(a, Reg::B, d.rt, 1);
    alu(a, Alu::Or, Reg::A, Reg::B);
    br_zero(a, Reg::A, skip, d.op == MOVZ);
    gpr_move64(a, d.rd, d.rs);
    bind(a, skip);
}

void load32(Asm& a, const Decoded& d, Width w, bool sign_load, const char* routine, bool sign_result) {
    address(a, d);
    load(a, w, sign_load, routine, false);
    if (sign_result)
        gpr_set32(a, d.rt);
    else
        gpr_set32u(a, d.rt);
}

void store32(Asm& a, const Decoded& d, Width w, const char* routine, bool fpu) {
    address(a, d);
    if (fpu)
        state_load32(a, Reg::B, fpr_field(d.rt));
    else
        gpr_load_word(a, Reg::B, d.rt, 0);
    mem_call(a, w, routine);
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

bool is_cop1(Op op) { return (op >= MFC1 && op <= CTC1) || (op >= ADD_S && op <= CVT_S_W); }
bool is_mmi(Op op) { return op == PLZCW || (op >= PMFHL && op <= PEXCW); }

}  // namespace

bool native_op(Asm& a, const Decoded& d) {
    if (only_destination(d) == 0) return true;
    if (is_cop1(d.op)) return native_cop1(a, d);
    if (is_mmi(d.op)) return native_mmi(a, d);
    switch (d.op) {
    case SYNC: case CACHE: case PREF: case TLBR: case TLBWI: case TLBWR: case TLBP: return true;

    case ADD: case ADDU: alu32(a, d, Alu::Add); return true;
    case SUB: case SUBU: alu32(a, d, Alu::Sub); return true;
    case ADDI: case ADDIU:
        if (d.rs == 0) {
            gpr_set_imm(a, d.rt, simm(d));
            return true;
        }
        gpr_load_word(a, Reg::A, d.rs, 0);
        if (simm(d) != 0) alu_imm(a, Alu::Add, Reg::A, uint32_t(simm(d)));
        gpr_set32(a, d.rt);
        return true;
    case SLL: shift_imm(a, d, Alu::Shl); return true;
    case SRL: shift_imm(a, d, Alu::Shr); return true;
    case SRA: shift_imm(a, d, Alu::Sar); return true;
    case SLLV: shift_var(a, d, Alu::Shl); return true;
    case SRLV: shift_var(a, d, Alu::Shr); return true;
    case SRAV: shift_var(a, d, Alu::Sar); return true;
    case ANDI:
        gpr_load_word(a, Reg::A, d.rs, 0);
        alu_imm(a, Alu::And, Reg::A, d.imm);
        gpr_set32u(a, d.rt);
        return true;
    case LUI: gpr_set_imm(a, d.rt, int32_t(uint32_t(d.imm) << 16)); return true;

    case DADD: case DADDU: dadd(a, d, false); return true;
    case DSUB: case DSUBU: dadd(a, d, true); return true;
    case DADDI: case DADDIU:
        if (d.rs == 0) {
            gpr_set_imm(a, d.rt, simm(d));
        } else if (simm(d) == 0) {
            gpr_move64(a, d.rt, d.rs);
        } else {
            imm_pair(a, simm(d));
            gpr_add64_pair(a, d.rt, d.rs, false);
        }
        return true;
    case AND: gpr_alu64(a, Alu::And, d.rd, d.rs, d.rt, false); return true;
    case XOR: gpr_alu64(a, Alu::Xor, d.rd, d.rs, d.rt, false); return true;
    case OR:
        if (d.rt == 0) {
            gpr_move64(a, d.rd, d.rs);
        } else if (d.rs == 0) {
            gpr_move64(a, d.rd, d.rt);
        } else {
            gpr_alu64(a, Alu::Or, d.rd, d.rs, d.rt, false);
        }
        return true;
    case NOR: gpr_alu64(a, Alu::Or, d.rd, d.rs, d.rt, true); return true;
    case ORI: logic_imm(a, d, Alu::Or); return true;
    case XORI: logic_imm(a, d, Alu::Xor); return true;
    case SLT: case SLTU:
        gpr_load_word(a, Reg::B, d.rt, 0);
        gpr_load_word(a, Reg::LD, d.rt, 1);
        gpr_slt64(a, d.rd, d.rs, d.op == SLT);
        return true;
    case SLTI: case SLTIU:
        imm_pair(a, simm(d));
        gpr_slt64(a, d.rt, d.rs, d.op == SLTI);
        return true;
    case MOVZ: case MOVN: movzn(a, d); return true;

    case DSLL: case DSRL: case DSRA: dshift(a, d); return true;
    case DSLL32: case DSRL32: case DSRA32: dshift32(a, d); return true;
    case DSLLV: case DSRLV: case DSRAV: dshift_var(a, d); return true;

    case MULT: case MULTU: case MULT1: case MULTU1: case MADD: case MADDU: case MADD1: case MADDU1:
        return native_mul(a, d);
    case DIV: case DIVU: case DIV1: case DIVU1: return native_div(a, d);
    case MFHI: case MFHI1: state_copy64(a, gpr_field(d.rd), hi_field(d.op == MFHI1)); return true;
    case MFLO: case MFLO1: state_copy64(a, gpr_field(d.rd), lo_field(d.op == MFLO1)); return true;
    case MTHI: case MTHI1: case MTLO: case MTLO1: {
        const int pipe = d.op == MTHI1 || d.op == MTLO1;
        const int32_t f = d.op == MTHI || d.op == MTHI1 ? hi_field(pipe) : lo_field(pipe);
        if (d.rs == 0) {
            state_store_imm(a, f, 0);
            state_store_imm(a, f + 4, 0);
        } else {
            state_copy64(a, f, gpr_field(d.rs));
        }
        return true;
    }

    case LB: load32(a, d, Width::B8, true, "ps2.rd8s", true); return true;
    case LH: load32(a, d, Width::B16, true, "ps2.rd16s", true); return true;
    case LW: load32(a, d, Width::B32, false, "ps2.rd32", true); return true;
    case LBU: load32(a, d, Width::B8, false, "ps2.rd8", false); return true;
    case LHU: load32(a, d, Width::B16, false, "ps2.rd16", false); return true;
    case LWU: load32(a, d, Width::B32, false, "ps2.rd32", false); return true;
    case LWC1:
        address(a, d);
        load(a, Width::B32, false, "ps2.rd32", false);
        state_store(a, fpr_field(d.rt), Reg::A);
        return true;
    case SB: store32(a, d, Width::B8, "ps2.wr8", false); return true;
    case SH: store32(a, d, Width::B16, "ps2.wr16", false); return true;
    case SW: store32(a, d, Width::B32, "ps2.wr32", false); return true;
    case SWC1: store32(a, d, Width::B32, "ps2.wr32", true); return true;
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

    // The COP2 transfers need the vector and VU register operations, which
    // the assembler does not have yet; the runtime does them meanwhile.
    case QMFC2: case QMTC2: case CFC2: case CTC2: return false;
    default: return false;  // INVALID, the control transfers, BC2*, VU0
    }
}

}  // namespace recomp::r5900
