// Native lowering of the 128-bit multimedia kinds and of the multiply and
// multiply-add kinds of both pipelines. The guest registers are 128-bit
// state fields that the vector operations load and store whole; V0, V1 and
// V4 are the working registers (V2 and V3 are the vector operations' own
// scratch). The multiply-accumulate family and the rarer PMFHL forms call
// the runtime's routines, which work on the registers in the state.
#include "recomp/native/native_wasm.h"
#include "recomp/r5900/native_fpu_internal.h"
#include "recomp/r5900/r5900_internal.h"

namespace recomp::r5900 {

using namespace ps2::r5900;

namespace {

constexpr const char* FUNNEL = "ps2.funnel";

int32_t hi_field(int pipe) { return HI_OFFSET + 8 * pipe; }
int32_t lo_field(int pipe) { return LO_OFFSET + 8 * pipe; }

void load(Asm& a, Vreg v, uint32_t n) { vec_load(a, v, gpr_field(n), ""); }
void store(Asm& a, uint32_t n, Vreg v) { vec_store(a, gpr_field(n), v, ""); }

// rd = op(x, y) for one vector operation.
void vector_op(Asm& a, uint32_t rd, Vop op, uint32_t x, uint32_t y) {
    load(a, Vreg::V0, x);
    load(a, Vreg::V1, y);
    vec_op(a, op, Vreg::V0, Vreg::V1);
    store(a, rd, Vreg::V0);
}

struct One_Op {
    Op op;
    Vop vop;
    bool swapped;  // the operands are rt, rs
};
constexpr One_Op ONE_OPS[] = {
    {PADDW, Vop::Add32, false},   {PSUBW, Vop::Sub32, false},   {PCGTW, Vop::Gt32, false},
    {PMAXW, Vop::Max32, false},   {PMINW, Vop::Min32, false},   {PCEQW, Vop::Eq32, false},
    {PADDH, Vop::Add16, false},   {PSUBH, Vop::Sub16, false},   {PCGTH, Vop::Gt16, false},
    {PMAXH, Vop::Max16, false},   {PMINH, Vop::Min16, false},   {PCEQH, Vop::Eq16, false},
    {PADDB, Vop::Add8, false},    {PSUBB, Vop::Sub8, false},    {PCGTB, Vop::Gt8, false},
    {PCEQB, Vop::Eq8, false},     {PADDSW, Vop::Adds32, false}, {PSUBSW, Vop::Subs32, false},
    {PADDSH, Vop::Adds16, false}, {PSUBSH, Vop::Subs16, false}, {PADDSB, Vop::Adds8, false},
    {PSUBSB, Vop::Subs8, false},  {PADDUW, Vop::Addu32, false}, {PSUBUW, Vop::Subu32, false},
    {PADDUH, Vop::Addu16, false}, {PSUBUH, Vop::Subu16, false}, {PADDUB, Vop::Addu8, false},
    {PSUBUB, Vop::Subu8, false},  {PAND, Vop::And, false},      {POR, Vop::Or, false},
    {PXOR, Vop::Xor, false},      {PNOR, Vop::Nor, false},      {PCPYUD, Vop::Zip_Hi64, false},
    {PEXTLW, Vop::Zip_Lo32, true}, {PEXTUW, Vop::Zip_Hi32, true}, {PEXTLH, Vop::Zip_Lo16, true},
    {PEXTUH, Vop::Zip_Hi16, true}, {PEXTLB, Vop::Zip_Lo8, true},  {PEXTUB, Vop::Zip_Hi8, true},
    {PPACW, Vop::Even32, true},   {PPACH, Vop::Even16, true},   {PPACB, Vop::Even8, true},
    {PCPYLD, Vop::Zip_Lo64, true},
};

const One_Op* one_op(Op op) {
    for (const One_Op& o : ONE_OPS)
        if (o.op == op) return &o;
    return nullptr;
}

void shift16(Asm& a, const Decoded& d, Alu kind) {
    load(a, Vreg::V0, d.rt);
    vec_shift16(a, kind, d.sa & 15);
    store(a, d.rd, Vreg::V0);
}

void shift32(Asm& a, const Decoded& d, Alu kind) {
    load(a, Vreg::V0, d.rt);
    vec_shift32(a, kind, Vreg::V0, d.sa);
    store(a, d.rd, Vreg::V0);
}

// PSLLVW and its kin: per doubleword, the 32-bit shift of the even word by
// the low five bits of rs's even word, sign-extended.
void shift_var(Asm& a, const Decoded& d, Alu kind) {
    for (int w = 0; w < 4; w += 2) {
        gpr_load_word(a, Reg::A, d.rt, w);
        gpr_load_word(a, Reg::B, d.rs, w);
        alu(a, kind, Reg::A, Reg::B);
        state_store(a, gpr_field(d.rd) + 4 * w, Reg::A);
        alu_imm(a, Alu::Sar, Reg::A, 31);
        state_store(a, gpr_field(d.rd) + 4 * w + 4, Reg::A);
    }
}

void shuffle(Asm& a, const Decoded& d, bool words, uint32_t sel) {
    load(a, Vreg::V0, d.rt);
    if (words) vec_shuf32(a, Vreg::V1, Vreg::V0, sel);
    else vec_shuf16(a, sel);
    store(a, d.rd, Vreg::V1);
}

// A bit field of every word, from bit s (n bits) to bit t, into v.
void field_move(Asm& a, Vreg v, uint32_t s, uint32_t n, uint32_t t) {
    vec_mov(a, v, Vreg::V0);
    vec_shift32(a, Alu::Shl, v, 32 - (s + n));
    vec_shift32(a, Alu::Shr, v, 32 - n);
    vec_shift32(a, Alu::Shl, v, t);
}

void pack5(Asm& a, const Decoded& d, const uint32_t (&moves)[4][3]) {
    load(a, Vreg::V0, d.rt);
    for (int i = 0; i < 4; i++) {
        field_move(a, i == 0 ? Vreg::V1 : Vreg::V4, moves[i][0], moves[i][1], moves[i][2]);
        if (i) vec_op(a, Vop::Or, Vreg::V1, Vreg::V4);
    }
    store(a, d.rd, Vreg::V1);
}

void phmadh(Asm& a, const Decoded& d) {
    load(a, Vreg::V0, d.rs);
    load(a, Vreg::V1, d.rt);
    vec_mov(a, Vreg::V4, Vreg::V0);
    vec_shift32(a, Alu::Shr, Vreg::V4, 16);
    vec_op(a, Vop::Madd16, Vreg::V0, Vreg::V1);  // per word the sum of both products
    vec_shift32(a, Alu::Shr, Vreg::V1, 16);
    vec_op(a, Vop::Madd16, Vreg::V4, Vreg::V1);  // per word the upper product alone
    if (d.rd) store(a, d.rd, Vreg::V0);
    vec_mov(a, Vreg::V1, Vreg::V0);
    vec_op(a, Vop::Zip_Lo32, Vreg::V1, Vreg::V4);
    vec_op(a, Vop::Zip_Hi32, Vreg::V0, Vreg::V4);
    vec_mov(a, Vreg::V4, Vreg::V1);
    vec_op(a, Vop::Zip_Lo64, Vreg::V4, Vreg::V0);
    vec_op(a, Vop::Zip_Hi64, Vreg::V1, Vreg::V0);
    vec_store(a, LO_OFFSET, Vreg::V4, "");
    vec_store(a, HI_OFFSET, Vreg::V1, "");
}

// The number of bits after the sign bit that equal it, for words 0 and 1.
void plzcw(Asm& a, const Decoded& d) {
    const Reg regs[2] = {Reg::A, Reg::B};
    for (int w = 0; w < 2; w++) {
        const Reg x = regs[w];
        gpr_load_word(a, x, d.rs, w);
        mov(a, Reg::C, x);
        alu_imm(a, Alu::Sar, Reg::C, 31);
        alu(a, Alu::Xor, x, Reg::C);
        if (a.arch == arm64) {
            const uint32_t r = uint32_t(a64_reg(x));
            emit32(a, 0x5AC01000 | r << 5 | r);  // CLZ x, x
        } else if (a.arch == wasm32) {
            wa_local(a, WA_GET, wl_reg(x));
            wa_op(a, 0x67);  // i32.clz
            wa_local(a, WA_SET, wl_reg(x));
        } else {
            const int r = x64_reg(x);
            x64_mov_imm(a, RCX, 0xFFFFFFFF);
            x64_rr(a, 0, 0x0FBD, r, r);    // bsr x, x
            x64_rr(a, 0, 0x0F44, r, RCX);  // cmove x, ecx: a zero word counts 32
            x64_rr(a, 0, 0xF7, 3, r);      // neg x
            x64_group1(a, 0, r, 31);       // add x, 31
        }
        alu_imm(a, Alu::Sub, x, 1);
    }
    state_store(a, gpr_field(d.rd), Reg::A);
    state_store(a, gpr_field(d.rd) + 4, Reg::B);
}

// rd = the 128 bits of rs:rt shifted right by SA bits. Whole bytes read the
// funnel (rt, then rs) at the byte offset; other counts combine words.
void qfsrv(Asm& a, const Decoded& d) {
    const Label words = new_label(a), zero = new_label(a), end = new_label(a);
    state_load32(a, Reg::A, SA_OFFSET);
    br_cmp_imm(a, Cond::Geu, Reg::A, 0x81, zero);
    mov(a, Reg::C, Reg::A);
    alu_imm(a, Alu::And, Reg::C, 7);
    br_zero(a, Reg::C, words, true);
    alu_imm(a, Alu::Shr, Reg::A, 3);
    load(a, Vreg::V0, d.rt);
    vec_store(a, 0, Vreg::V0, FUNNEL);
    load(a, Vreg::V0, d.rs);
    vec_store(a, 16, Vreg::V0, FUNNEL);
    vec_imp_ldst(a, Vreg::V0, FUNNEL, false);
    store(a, d.rd, Vreg::V0);
    jmp(a, end);

    bind(a, words);
    load(a, Vreg::V0, d.rt);
    vec_store(a, 0, Vreg::V0, FUNNEL);
    load(a, Vreg::V0, d.rs);
    vec_store(a, 16, Vreg::V0, FUNNEL);
    mov(a, Reg::LD, Reg::A);
    alu_imm(a, Alu::And, Reg::LD, 31);
    mov(a, Reg::C, Reg::LD);
    not32(a, Reg::C);
    alu_imm(a, Alu::Shr, Reg::A, 5);
    alu_imm(a, Alu::Shl, Reg::A, 2);
    vec_imp_ldst(a, Vreg::V1, FUNNEL, false);
    alu_imm(a, Alu::Add, Reg::A, 4);
    vec_imp_ldst(a, Vreg::V2, FUNNEL, false);
    vec_store(a, 0, Vreg::V1, FUNNEL);
    vec_store(a, 16, Vreg::V2, FUNNEL);
    for (int i = 0; i < 4; i++) {
        imp_load(a, Reg::A, FUNNEL, 4 * i, Width::B32, false);
        imp_load(a, Reg::B, FUNNEL, 16 + 4 * i, Width::B32, false);
        alu(a, Alu::Shr, Reg::A, Reg::LD);
        alu_imm(a, Alu::Shl, Reg::B, 1);
        alu(a, Alu::Shl, Reg::B, Reg::C);  // by 32 - LD in two steps, so that LD = 0 gives 0
        alu(a, Alu::Or, Reg::A, Reg::B);
        state_store(a, gpr_field(d.rd) + 4 * i, Reg::A);
    }
    jmp(a, end);

    bind(a, zero);
    for (int i = 0; i < 4; i++) state_store_imm(a, gpr_field(d.rd) + 4 * i, 0);
    bind(a, end);
}

void pmthl(Asm& a, const Decoded& d) {
    static constexpr int32_t to[4] = {LO_OFFSET, HI_OFFSET, LO_OFFSET + 8, HI_OFFSET + 8};
    for (int w = 0; w < 4; w++) {
        gpr_load_word(a, Reg::A, d.rs, w);
        state_store(a, to[w], Reg::A);
    }
}

bool pmfhl(Asm& a, const Decoded& d) {
    if (d.sa >= 2) {
        mov_imm(a, Reg::A, d.rd);
        mov_imm(a, Reg::B, d.sa);
        call_imp(a, "cpu.pmfhl", {Reg::A, Reg::B});
        return true;
    }
    const int w = d.sa;  // 0: LW, the even words; 1: UW, the odd ones
    const int32_t from[4] = {LO_OFFSET + 4 * w, HI_OFFSET + 4 * w, LO_OFFSET + 8 + 4 * w, HI_OFFSET + 8 + 4 * w};
    for (int i = 0; i < 4; i++) {
        state_load32(a, Reg::A, from[i]);
        state_store(a, gpr_field(d.rd) + 4 * i, Reg::A);
    }
    return true;
}

void pdivw(Asm& a, const Decoded& d, bool is_signed) {
    for (int half = 0; half < 2; half++) {
        gpr_load_word(a, Reg::A, d.rs, 2 * half);
        gpr_load_word(a, Reg::B, d.rt, 2 * half);
        div_lohi(a, is_signed, lo_field(half), hi_field(half));
        hilo_extend(a, half);
    }
}

void runtime3(Asm& a, const Decoded& d, std::string_view name) {
    mov_imm(a, Reg::A, d.rd);
    mov_imm(a, Reg::B, d.rs);
    mov_imm(a, Reg::C, d.rt);
    call_leave(a, std::nullopt, name, {Reg::A, Reg::B, Reg::C});
}

// The kinds that write HI or LO, emitted even when rd is r0.
bool writes_hilo(Op op) {
    switch (op) {
    case PMTHI: case PMTLO: case PMTHL: case PDIVW: case PDIVUW: case PDIVBW: case PMADDW: case PMSUBW:
    case PMULTW: case PMADDUW: case PMULTUW: case PMADDH: case PMSUBH: case PHMSBH: case PMULTH: case PHMADH:
        return true;
    default: return false;
    }
}

}  // namespace

bool native_mmi(Asm& a, const Decoded& d) {
    // The x86-64, AArch64 and wasm32 forms are built; elsewhere the runtime
    // runs them.
    if (!is_x64(a) && a.arch != arm64 && a.arch != wasm32) return false;
    if (d.rd == 0 && !writes_hilo(d.op)) return true;
    if (const One_Op* o = one_op(d.op)) {
        vector_op(a, d.rd, o->vop, o->swapped ? d.rt : d.rs, o->swapped ? d.rs : d.rt);
        return true;
    }
    switch (d.op) {
    case PCPYH: vector_op(a, d.rd, Vop::Dup16, d.rt, d.rt); return true;
    case PABSW: case PABSH:
        load(a, Vreg::V1, d.rt);
        vec_op(a, d.op == PABSW ? Vop::Abs32 : Vop::Abs16, Vreg::V0, Vreg::V1);
        store(a, d.rd, Vreg::V0);
        return true;
    case PSLLH: shift16(a, d, Alu::Shl); return true;
    case PSRLH: shift16(a, d, Alu::Shr); return true;
    case PSRAH: shift16(a, d, Alu::Sar); return true;
    case PSLLW: shift32(a, d, Alu::Shl); return true;
    case PSRLW: shift32(a, d, Alu::Shr); return true;
    case PSRAW: shift32(a, d, Alu::Sar); return true;
    case PSLLVW: shift_var(a, d, Alu::Shl); return true;
    case PSRLVW: shift_var(a, d, Alu::Shr); return true;
    case PSRAVW: shift_var(a, d, Alu::Sar); return true;
    case PEXEH: shuffle(a, d, false, 0x03000102); return true;
    case PREVH: shuffle(a, d, false, 0x00010203); return true;
    case PEXCH: shuffle(a, d, false, 0x03010200); return true;
    case PEXEW: shuffle(a, d, true, 0x03000102); return true;
    case PEXCW: shuffle(a, d, true, 0x03010200); return true;
    case PROT3W: shuffle(a, d, true, 0x03000201); return true;
    case PINTH:
        load(a, Vreg::V0, d.rt);
        load(a, Vreg::V1, d.rs);
        vec_op(a, Vop::Zip_Hi64, Vreg::V1, Vreg::V1);
        vec_op(a, Vop::Zip_Lo16, Vreg::V0, Vreg::V1);
        store(a, d.rd, Vreg::V0);
        return true;
    case PINTEH:
        load(a, Vreg::V0, d.rt);
        load(a, Vreg::V1, d.rs);
        vec_shift32(a, Alu::Shl, Vreg::V0, 16);
        vec_shift32(a, Alu::Shr, Vreg::V0, 16);
        vec_shift32(a, Alu::Shl, Vreg::V1, 16);
        vec_op(a, Vop::Or, Vreg::V0, Vreg::V1);
        store(a, d.rd, Vreg::V0);
        return true;
    case PADSBH:
        load(a, Vreg::V0, d.rs);
        load(a, Vreg::V1, d.rt);
        vec_mov(a, Vreg::V4, Vreg::V0);
        vec_op(a, Vop::Sub16, Vreg::V0, Vreg::V1);
        vec_op(a, Vop::Add16, Vreg::V4, Vreg::V1);
        vec_op(a, Vop::Zip_Hi64, Vreg::V4, Vreg::V4);
        vec_op(a, Vop::Zip_Lo64, Vreg::V0, Vreg::V4);
        store(a, d.rd, Vreg::V0);
        return true;
    case PEXT5: {
        static constexpr uint32_t moves[4][3] = {{0, 5, 3}, {5, 5, 11}, {10, 5, 19}, {15, 1, 31}};
        pack5(a, d, moves);
        return true;
    }
    case PPAC5: {
        static constexpr uint32_t moves[4][3] = {{3, 5, 0}, {11, 5, 5}, {19, 5, 10}, {31, 1, 15}};
        pack5(a, d, moves);
        return true;
    }
    case PHMADH: phmadh(a, d); return true;
    case PMFHI: vec_load(a, Vreg::V0, HI_OFFSET, ""); store(a, d.rd, Vreg::V0); return true;
    case PMFLO: vec_load(a, Vreg::V0, LO_OFFSET, ""); store(a, d.rd, Vreg::V0); return true;
    case PMTHI: load(a, Vreg::V0, d.rs); vec_store(a, HI_OFFSET, Vreg::V0, ""); return true;
    case PMTLO: load(a, Vreg::V0, d.rs); vec_store(a, LO_OFFSET, Vreg::V0, ""); return true;
    case PMTHL: pmthl(a, d); return true;
    case PMFHL: return pmfhl(a, d);
    case PLZCW: plzcw(a, d); return true;
    case QFSRV: qfsrv(a, d); return true;
    case PDIVW: pdivw(a, d, true); return true;
    case PDIVUW: pdivw(a, d, false); return true;
    case PDIVBW:
        mov_imm(a, Reg::A, d.rs);
        mov_imm(a, Reg::B, d.rt);
        call_imp(a, "cpu.pdivbw", {Reg::A, Reg::B});
        return true;
    case PMADDW: runtime3(a, d, "cpu.pmaddw"); return true;
    case PMSUBW: runtime3(a, d, "cpu.pmsubw"); return true;
    case PMULTW: runtime3(a, d, "cpu.pmultw"); return true;
    case PMADDUW: runtime3(a, d, "cpu.pmadduw"); return true;
    case PMULTUW: runtime3(a, d, "cpu.pmultuw"); return true;
    case PMADDH: runtime3(a, d, "cpu.pmaddh"); return true;
    case PMSUBH: runtime3(a, d, "cpu.pmsubh"); return true;
    case PHMSBH: runtime3(a, d, "cpu.phmsbh"); return true;
    case PMULTH: runtime3(a, d, "cpu.pmulth"); return true;
    default: return false;
    }
}

// MULT and MADD with their unsigned and pipeline-1 forms: the 64-bit product
// (plus the old {HI, LO} pair for MADD) into the pipeline's LO and HI words,
// each sign-extended; rd gets LO.
bool native_mul(Asm& a, const Decoded& d) {
    const int pipe = d.op == MULT1 || d.op == MULTU1 || d.op == MADD1 || d.op == MADDU1;
    const bool is_signed = d.op == MULT || d.op == MULT1 || d.op == MADD || d.op == MADD1;
    const bool accumulate = d.op == MADD || d.op == MADDU || d.op == MADD1 || d.op == MADDU1;
    const int32_t lo = lo_field(pipe), hi = hi_field(pipe);
    gpr_load_word(a, Reg::A, d.rs, 0);
    gpr_load_word(a, Reg::B, d.rt, 0);
    if (a.arch == wasm32 && !accumulate) {
        // The product's words stay in locals: LO, HI and rd are written
        // from them, never read back from the record.
        wasm_mul_words(a, is_signed);
        state_store(a, lo, Reg::A);
        mov(a, Reg::LD, Reg::A);
        alu_imm(a, Alu::Sar, Reg::LD, 31);
        state_store(a, lo + 4, Reg::LD);
        state_store(a, hi, Reg::C);
        alu_imm(a, Alu::Sar, Reg::C, 31);
        state_store(a, hi + 4, Reg::C);
        if (d.rd != 0) {
            state_store(a, gpr_field(d.rd), Reg::A);
            state_store(a, gpr_field(d.rd) + 4, Reg::LD);
        }
        return true;
    }
    if (accumulate) {
        state_load32(a, Reg::C, lo);
        state_load32(a, Reg::LD, hi);
    }
    mul_wide(a, is_signed, lo, hi);
    if (accumulate) {
        state_load32(a, Reg::A, lo);
        alu(a, Alu::Add, Reg::A, Reg::C);
        state_store(a, lo, Reg::A);
        cond(a, Cond::Ltu, Reg::A, Reg::C);  // the carry out of the low words
        state_load32(a, Reg::B, hi);
        alu(a, Alu::Add, Reg::B, Reg::LD);
        alu(a, Alu::Add, Reg::B, Reg::A);
        state_store(a, hi, Reg::B);
    }
    hilo_extend(a, pipe);
    if (d.rd != 0) state_copy64(a, gpr_field(d.rd), lo);
    return true;
}

}  // namespace recomp::r5900
