// Native lowering of the VU upper (FMAC) instructions, shared by the COP2
// macro instructions of EE code and by the pairs of micro programs, with
// the vector routines the console's float rules need: the operand clamp,
// the exact multiply and the cut add (both computed in double precision and
// truncated toward zero, as the interpreter does), the flag words and the
// masked store. The double forms give the console's results bit for bit
// under either rounding for clamped operands; what depends on the rounding
// or reads raw denormals (the multiply-adds with ACC, ITOF, the divide unit)
// runs in a near region, so a round-toward-zero function switches to 0x1F80
// there. A code this file does not know is declined and goes to the
// interpreter.
#include "core/core.h"
#include "recomp/native/native_a64.h"
#include "recomp/vu/lower_internal.h"

namespace recomp::vu {

using namespace recomp::native;

// ---------------------------------------------------------------------------
// SSE2 writers.

// On arm64 the writers below give each SSE form its AArch64 equivalent on
// the vector registers of the same numbers; v17 holds a memory operand.
// The scalar forms clear lanes 1-3 where SSE keeps them: their callers read
// lane 0 only.
namespace {

constexpr int A64_OPERAND = 17;

bool on_arm(const Asm& a) { return a.arch == native::arm64; }

void arm_rr(Asm& a, int prefix, int opcode, int d, int s) {
    switch (uint32_t(prefix) << 16 | uint32_t(opcode)) {
    case 0x660FDB: return a64_vop_regs(a, Vop::And, d, s);
    case 0x660FDF: return a64_vop_regs(a, Vop::Andn, d, s);
    case 0x660FEB: return a64_vop_regs(a, Vop::Or, d, s);
    case 0x660FEF: return a64_vop_regs(a, Vop::Xor, d, s);
    case 0x660F66: return a64_vop_regs(a, Vop::Gt32, d, s);
    case 0x660F76: return a64_vop_regs(a, Vop::Eq32, d, s);
    case 0x660FFE: return a64_vop_regs(a, Vop::Add32, d, s);
    case 0x660FFA: return a64_vop_regs(a, Vop::Sub32, d, s);
    case 0x660F62: return a64_vop_regs(a, Vop::Zip_Lo32, d, s);
    case 0x660F6A: return a64_vop_regs(a, Vop::Zip_Hi32, d, s);
    case 0x660F59: return a64_vec_f64_x86(a, 0x6E60DC00, d, s);  // FMUL .2d
    case 0x660F58: return a64_vec_f64_x86(a, 0x4E60D400, d, s);  // FADD .2d
    case 0x660F6F: return emit32(a, 0x4EA01C00 | uint32_t(s) << 16 | uint32_t(s) << 5 | uint32_t(d));  // ORR (mov)
    case 0x660F5A: return emit32(a, 0x0E616800 | uint32_t(s) << 5 | uint32_t(d));  // FCVTN Vd.2s, Vs.2d
    case 0x000F5A: return a64_vop_regs(a, Vop::Widen_Lo, d, s);
    case 0x000F12: return a64_vec_half(a, d, s, false);
    case 0x000F16: return a64_vec_half(a, d, s, true);
    case 0x000F58: return a64_vop_regs(a, Vop::Fadd, d, s);
    case 0x000F5C: return a64_vop_regs(a, Vop::Fsub, d, s);
    case 0x000F59: return a64_vop_regs(a, Vop::Fmul, d, s);
    case 0x000F5B: return a64_vop_regs(a, Vop::Itof, d, s);
    case 0xF30F5B: return a64_vec_ftoi_indefinite(a, d, s);
    case 0xF30F58: return a64_scalar_fop(a, Sop::Add, d, s);
    case 0xF30F5C: return a64_scalar_fop(a, Sop::Sub, d, s);
    case 0xF30F59: return a64_scalar_fop(a, Sop::Mul, d, s);
    case 0xF30F5E: return a64_scalar_fop(a, Sop::Div, d, s);
    case 0xF30F51: return a64_scalar_fop(a, Sop::Sqrt, d, s);
    default: break;
    }
    CORE_STOP("vu: no arm64 form of %v %v", prefix, opcode);
}

uint32_t sel_of(uint8_t imm) {
    return uint32_t(imm & 3) | uint32_t((imm >> 2) & 3) << 8 | uint32_t((imm >> 4) & 3) << 16 |
           uint32_t((imm >> 6) & 3) << 24;
}

// ldst word of a 16- or 32-bit record field.
void arm_field(Asm& a, Reg r, std::string_view name, int32_t offset, uint32_t word16, uint32_t word32, Width width) {
    const bool wide = width == Width::B32;
    if (name == a.state_name) return ldst(a, wide ? word32 : word16, a64_reg(r), offset, wide ? 4 : 2);
    load_imp(a, 16, imp(a, name));
    CORE_CHECK(offset >= 0 && offset % (wide ? 4 : 2) == 0 && offset / (wide ? 4 : 2) < 4096, "vu: record offset");
    emit32(a, (wide ? word32 : word16) | uint32_t(offset / (wide ? 4 : 2)) << 10 | 16u << 5 | uint32_t(a64_reg(r)));
}

}  // namespace

// A 32-bit cell of an import read, changed by one logical immediate, and
// written back (w12 the scratch register).
void arm_cell_logical(Asm& a, std::string_view name, uint32_t and_or, uint32_t value) {
    load_imp(a, 16, imp(a, name));
    emit32(a, 0xB940020C);  // LDR w12, [x16]
    const Logical_Imm l = logical(value);
    emit32(a, and_or | l.immr << 16 | l.imms << 10 | 12 << 5 | 12);
    emit32(a, 0xB900020C);  // STR w12, [x16]
}

int field_reg(Asm& a, std::string_view name) {
    if (!a.state_name.empty() && name == a.state_name) return RBX;
    return x64_imp_base(a, name);
}

void rec_load(Asm& a, Reg r, std::string_view name, int32_t offset, Width width, bool is_signed) {
    if (on_arm(a)) {
        CORE_CHECK(width == Width::B16 || width == Width::B32, "vu: record field width");
        return arm_field(a, r, name, offset, is_signed ? 0x79C00000 : 0x79400000, 0xB9400000, width);
    }
    CORE_CHECK(width == Width::B16 || width == Width::B32, "vu: record field width");
    const int base = field_reg(a, name);
    op_state(a, 0, width == Width::B32 ? 0x8B : is_signed ? 0x0FBF : 0x0FB7, x64_reg(r), offset, base);
}

void rec_store(Asm& a, std::string_view name, Reg r, int32_t offset, Width width) {
    if (on_arm(a)) {
        CORE_CHECK(width == Width::B16 || width == Width::B32, "vu: record field width");
        return arm_field(a, r, name, offset, 0x79000000, 0xB9000000, width);
    }
    CORE_CHECK(width == Width::B16 || width == Width::B32, "vu: record field width");
    const int base = field_reg(a, name);
    if (width == Width::B16) emit8(a, 0x66);
    op_state(a, 0, 0x89, x64_reg(r), offset, base);
}

void xr(Asm& a, int prefix, int opcode, int d, int s) {
    if (on_arm(a)) return arm_rr(a, prefix, opcode, d, s);
    if (prefix) emit8(a, uint8_t(prefix));
    x64_rr(a, 0, opcode, d, s);
}

// A constant of the function's own import that x64_sysv holds in
// xmm12-xmm15: its register, else -1.
static int held(const Asm& a, std::string_view name, int32_t offset) {
    return !a.state_name.empty() && name == a.state_name ? held_const(a, offset) : -1;
}

void xm(Asm& a, int prefix, int opcode, int d, std::string_view name, int32_t offset) {
    if (on_arm(a)) {
        if (prefix == 0x66 && opcode == 0x0F6E) return a64_vec_ldr32(a, d, offset, name);  // movd
        a64_vec_ldst(a, A64_OPERAND, offset, name, false);
        return arm_rr(a, prefix, opcode, d, A64_OPERAND);
    }
    if (const int r = held(a, name, offset); r >= 0) return xr(a, prefix, opcode, d, r);
    const int base = field_reg(a, name);
    if (prefix) emit8(a, uint8_t(prefix));
    op_state(a, 0, opcode, d, offset, base);
}

void xshift(Asm& a, int digit, int d, uint8_t count) {
    if (on_arm(a)) return a64_vshift(a, digit == PSLL ? Alu::Shl : digit == PSRA ? Alu::Sar : Alu::Shr, d, count, false);
    xr(a, 0x66, 0x0F72, digit, d);
    emit8(a, count);
}

void xshuf(Asm& a, int d, int s, uint8_t imm) {
    if (on_arm(a)) return a64_vec_shuf(a, d, s, sel_of(imm));
    xr(a, 0x66, 0x0F70, d, s);
    emit8(a, imm);
}

void xshuf_m(Asm& a, int d, std::string_view name, int32_t offset, uint8_t imm) {
    if (on_arm(a)) {
        a64_vec_ldst(a, A64_OPERAND, offset, name, false);
        return a64_vec_shuf(a, d, A64_OPERAND, sel_of(imm));
    }
    xm(a, 0x66, 0x0F70, d, name, offset);
    emit8(a, imm);
}

void xmov(Asm& a, int d, int s) {
    if (d != s) xr(a, 0x66, 0x0F6F, d, s);
}
void xload(Asm& a, int d, std::string_view name, int32_t offset) {
    if (on_arm(a)) return a64_vec_ldst(a, d, offset, name, false);
    if (const int r = held(a, name, offset); r >= 0) return xr(a, 0x66, 0x0F6F, d, r);  // movdqa d, xmm12 + k
    xm(a, 0xF3, 0x0F6F, d, name, offset);
}
void xstore(Asm& a, std::string_view name, int32_t offset, int s) {
    if (on_arm(a)) return a64_vec_ldst(a, s, offset, name, true);
    CORE_CHECK(held(a, name, offset) < 0, "native: a store to a field held in a register");
    xm(a, 0xF3, 0x0F7F, s, name, offset);
}
void xfrom_gpr(Asm& a, int d, Reg r) {
    if (on_arm(a)) return a64_vec_from_gpr(a, d, r);
    xr(a, 0x66, 0x0F6E, d, x64_reg(r));
}
void xto_gpr(Asm& a, Reg r, int s) {
    if (on_arm(a)) return a64_vec_to_gpr(a, r, s);
    xr(a, 0x66, 0x0F7E, s, x64_reg(r));
}
void xmask(Asm& a, Reg r, int s) {
    if (on_arm(a)) return a64_vec_signmask(a, r, s);
    xr(a, 0, 0x0F50, x64_reg(r), s);
}

// ---------------------------------------------------------------------------
// Vector routines.

namespace {
void float_op_nearest(Asm& a, uint32_t code);
}  // namespace

namespace {

// The four-lane clamp; where the code runs with flush to zero and
// denormals are zero (an arithmetic operand in a round-toward-zero
// function), the hardware reads denormals as zero and only the largest
// magnitude needs setting.
void clamp_lanes(Asm& a, int va, int vb, int vc, int vd, bool denormals) {
    xmov(a, vb, va);
    xm(a, 0x66, PAND, vb, K, K_SIGN);
    xr(a, 0x66, PXOR, va, vb);  // va = the magnitudes
    xmov(a, vc, va);
    xm(a, 0x66, PCMPGTD, vc, K, K_MAX);
    xmov(a, vd, va);
    xm(a, 0x66, PXOR, vd, K, K_MAX);
    xr(a, 0x66, PAND, vd, vc);
    xr(a, 0x66, PXOR, va, vd);  // infinities and NaNs: the largest finite magnitude
    if (denormals) {
        xload(a, vc, K, K_NORMAL);
        xr(a, 0x66, PCMPGTD, vc, va);
        xr(a, 0x66, PANDN, vc, va);  // denormals: zero
        xr(a, 0x66, POR, vc, vb);
        xmov(a, va, vc);
    } else {
        xr(a, 0x66, POR, va, vb);
    }
}

}  // namespace

void clamp_vec(Asm& a, int va, int vb, int vc, int vd) { clamp_lanes(a, va, vb, vc, vd, true); }

bool toward_zero(const Asm& a) { return a.round_zero && a.near_depth == 0; }

namespace {

// Truncation of the two doubles in xmm x toward zero to single precision
// (the low 29 bits go), magnitudes below 2^-126 to their signed zero.
void trunc_doubles(Asm& a, int x, int t, int c) {
    xmov(a, t, x);
    xm(a, 0x66, PAND, t, K, K_MAG64);
    xload(a, c, K, K_TINY64);
    if (on_arm(a)) {
        a64_vop_regs(a, Vop::Lt64f, t, c);
    } else {
        xr(a, 0x66, 0x0FC2, t, c);  // cmpltpd t, c
        emit8(a, 1);
    }
    xm(a, 0x66, PAND, t, K, K_MAG64);
    xr(a, 0x66, PANDN, t, x);
    xm(a, 0x66, PAND, t, K, K_TRUNC);
    xmov(a, x, t);
}

// xmm0 = xmm0 op xmm1 lane by lane in double precision (exact for the
// console's operands), truncated back to four singles.
void wide_op(Asm& a, int opcode) {
    xr(a, 0, 0x0F5A, 2, 0);  // cvtps2pd
    xr(a, 0, 0x0F5A, 3, 1);
    xr(a, 0x66, opcode, 2, 3);
    xr(a, 0, 0x0F12, 3, 0);  // movhlps
    xr(a, 0, 0x0F5A, 3, 3);
    xr(a, 0, 0x0F12, 4, 1);
    xr(a, 0, 0x0F5A, 4, 4);
    xr(a, 0x66, opcode, 3, 4);
    trunc_doubles(a, 2, 4, 5);
    trunc_doubles(a, 3, 4, 5);
    xr(a, 0x66, 0x0F5A, 0, 2);  // cvtpd2ps
    xr(a, 0x66, 0x0F5A, 3, 3);
    xr(a, 0, 0x0F16, 0, 3);  // movlhps
}

constexpr int MULPD = 0x0F59, ADDPD = 0x0F58;
constexpr int ADDPS = 0x0F58, SUBPS = 0x0F5C, MULPS = 0x0F59;

}  // namespace

void fmul_exact(Asm& a) { wide_op(a, MULPD); }

void add_cut(Asm& a) {
    // The operand with the smaller magnitude loses the mantissa bits below
    // the other's last one: mask -(2^d) for an exponent gap d below 24, the
    // sign alone from 24 up (2^31 converts to 0x80000000).
    xmov(a, 2, 0);
    xm(a, 0x66, PAND, 2, K, K_MAG);
    xmov(a, 3, 1);
    xm(a, 0x66, PAND, 3, K, K_MAG);
    xmov(a, 4, 3);
    xr(a, 0x66, PCMPGTD, 4, 2);  // xmm4: the second operand is the larger
    xshift(a, PSRL, 2, 23);
    xshift(a, PSRL, 3, 23);
    xr(a, 0x66, PSUBD, 3, 2);
    xmov(a, 2, 3);
    xshift(a, PSRA, 2, 31);
    xr(a, 0x66, PXOR, 3, 2);
    xr(a, 0x66, PSUBD, 3, 2);  // xmm3: the exponent gap
    xmov(a, 2, 3);
    xm(a, 0x66, PCMPGTD, 2, K, K_23);
    xmov(a, 5, 2);
    xshift(a, PSRL, 5, 27);
    xr(a, 0x66, PANDN, 2, 3);
    xr(a, 0x66, POR, 2, 5);  // gaps above 23 become 31
    xshift(a, PSLL, 2, 23);
    xm(a, 0x66, PADDD, 2, K, K_ONE);
    xr(a, 0xF3, 0x0F5B, 2, 2);  // cvttps2dq: 2^gap
    xr(a, 0x66, PXOR, 3, 3);
    xr(a, 0x66, PSUBD, 3, 2);  // xmm3: the cut mask
    xmov(a, 2, 3);
    xr(a, 0x66, POR, 2, 4);
    xr(a, 0x66, PAND, 1, 2);
    xr(a, 0x66, PCMPEQD, 5, 5);
    xr(a, 0x66, PXOR, 4, 5);
    xr(a, 0x66, POR, 3, 4);
    xr(a, 0x66, PAND, 0, 3);
    wide_op(a, ADDPD);
}

// The console add where the code runs toward zero with flush to zero:
// each operand is cut to the last mantissa bit of the other where the
// other's exponent is the greater, by adding and taking away the power of
// two of that exponent, and the final add's own rounding truncates. The
// operands are clamped (denormals read as zero).
void add_cut_rtz(Asm& a) {
    xmov(a, 2, 0);
    xm(a, 0x66, PAND, 2, K, K_EXP);
    xmov(a, 3, 1);
    xm(a, 0x66, PAND, 3, K, K_EXP);
    xmov(a, 4, 3);
    xr(a, 0x66, PCMPGTD, 4, 2);  // the second operand's exponent is the greater
    xmov(a, 5, 2);
    xr(a, 0x66, PCMPGTD, 5, 3);  // the first operand's is
    xr(a, 0x66, PAND, 4, 3);     // the power of two that cuts the first operand
    xr(a, 0x66, PAND, 5, 2);     // and the second
    for (const auto& [v, cut] : {std::pair{0, 4}, std::pair{1, 5}}) {
        xmov(a, 2, v);
        xm(a, 0x66, PAND, 2, K, K_SIGN);
        xr(a, 0x66, PXOR, v, 2);
        xr(a, 0, ADDPS, v, cut);
        xr(a, 0, SUBPS, v, cut);
        xr(a, 0x66, POR, v, 2);
    }
    xr(a, 0, ADDPS, 0, 1);
}

void vf_store_masked(Asm& a, std::string_view name, int32_t offset, uint32_t dest) {
    dest &= 15;
    if (dest == 0) return;
    if (dest != 15) {
        xload(a, 2, K, k_lanes(dest));
        xr(a, 0x66, PAND, 0, 2);
        xm(a, 0x66, PANDN, 2, name, offset);
        xr(a, 0x66, POR, 0, 2);
    }
    xstore(a, name, offset, 0);
}

// The quotients and roots round to nearest, as the interpreter's do: a
// round-toward-zero function switches for them.
void float_op_clamped(Asm& a, uint32_t code) {
    near_begin(a);
    float_op_nearest(a, code);
    near_end(a);
}

namespace {

void float_op_nearest(Asm& a, uint32_t code) {
    constexpr uint32_t SIGN = 0x80000000u, MAX = 0x7F7FFFFFu;
    xfrom_gpr(a, 0, Reg::A);
    xfrom_gpr(a, 1, Reg::B);
    if (code != 0x39) clamp_vec(a, 0, 2, 3, 4);
    clamp_vec(a, 1, 2, 3, 4);
    if (code == 0x39) {
        xm(a, 0x66, PAND, 1, K, K_MAG);
        xr(a, 0xF3, 0x0F51, 0, 1);  // sqrtss
        xto_gpr(a, Reg::A, 0);
        return;
    }
    const Label special = new_label(a), done = new_label(a);
    if (code == 0x3A) {
        xm(a, 0x66, PAND, 1, K, K_MAG);
        xr(a, 0xF3, 0x0F51, 1, 1);
        xto_gpr(a, Reg::C, 1);  // a root of a clamped value is 0 or normal
    } else {
        xto_gpr(a, Reg::C, 1);
        alu_imm(a, Alu::And, Reg::C, 0x7F800000);
    }
    br_zero(a, Reg::C, special, false);
    xr(a, 0xF3, 0x0F5E, 0, 1);  // divss
    clamp_vec(a, 0, 2, 3, 4);
    xto_gpr(a, Reg::A, 0);
    jmp(a, done);
    bind(a, special);
    if (code == 0x38) alu(a, Alu::Xor, Reg::A, Reg::B);
    alu_imm(a, Alu::And, Reg::A, SIGN);
    alu_imm(a, Alu::Or, Reg::A, MAX);
    bind(a, done);
}

}  // namespace

void status_stale_clear(Asm& a) {
    if (on_arm(a)) return arm_cell_logical(a, "vu.status_stale", 0x12000000, 0xFFFFFFF0);  // AND
    const int base = x64_imp_base(a, "vu.status_stale");
    op_state(a, 0, 0x83, 4, 0, base);  // and dword [cell], -16
    emit8(a, 0xF0);
}

Ctx ctx_of(uint32_t unit, bool cop2, int32_t pc) {
    CORE_CHECK(unit <= 1, "vu: native lowering of unit %v", unit);
    return Ctx{unit, cop2, pc, vu_import(unit, Imp::Vf)};
}

// ---------------------------------------------------------------------------
// The upper instructions.

namespace {

enum class Kind : uint8_t { Add, Sub, Mul, Madd, Msub, Max, Mini, Opmul, Opmsub, Move, Mr32, Nop, Itof, Ftoi, Abs };
enum class Src : uint8_t { Vec, Bc, Q, I };

struct Op {
    Kind kind;
    Src src;
    bool acc;  // the result goes to ACC
};

constexpr uint8_t OUTER_FS = 0xC9;  // y z x w
constexpr uint8_t OUTER_FT = 0xD2;  // z x y w
constexpr uint8_t ROTATE = 0x39;    // y z w x
constexpr uint8_t REVERSE = 0x1B;   // w z y x

// The ADDq .. MSUBi block of both tables.
Op qi_form(uint32_t c, bool acc) {
    const Kind k = (c & 4) ? ((c & 1) ? Kind::Msub : Kind::Sub) : ((c & 1) ? Kind::Madd : Kind::Add);
    return Op{k, (c & 2) ? Src::I : Src::Q, acc};
}

bool first_table(uint32_t c, Op& op) {
    static constexpr Kind BC[7] = {Kind::Add, Kind::Sub, Kind::Madd, Kind::Msub, Kind::Max, Kind::Mini, Kind::Mul};
    if (c < 0x1C) return op = Op{BC[c >> 2], Src::Bc, false}, true;
    switch (c) {
    case 0x1C: op = Op{Kind::Mul, Src::Q, false}; return true;
    case 0x1D: op = Op{Kind::Max, Src::I, false}; return true;
    case 0x1E: op = Op{Kind::Mul, Src::I, false}; return true;
    case 0x1F: op = Op{Kind::Mini, Src::I, false}; return true;
    case 0x28: op = Op{Kind::Add, Src::Vec, false}; return true;
    case 0x29: op = Op{Kind::Madd, Src::Vec, false}; return true;
    case 0x2A: op = Op{Kind::Mul, Src::Vec, false}; return true;
    case 0x2B: op = Op{Kind::Max, Src::Vec, false}; return true;
    case 0x2C: op = Op{Kind::Sub, Src::Vec, false}; return true;
    case 0x2D: op = Op{Kind::Msub, Src::Vec, false}; return true;
    case 0x2E: op = Op{Kind::Opmsub, Src::Vec, false}; return true;
    case 0x2F: op = Op{Kind::Mini, Src::Vec, false}; return true;
    default: break;
    }
    if (c >= 0x20 && c < 0x28) return op = qi_form(c, false), true;
    return false;
}

bool second_table(uint32_t c, Op& op) {
    static constexpr Kind BC[4] = {Kind::Add, Kind::Sub, Kind::Madd, Kind::Msub};
    if (c < 0x10) return op = Op{BC[c >> 2], Src::Bc, true}, true;
    if (c < 0x14) return op = Op{Kind::Itof, Src::Vec, false}, true;
    if (c < 0x18) return op = Op{Kind::Ftoi, Src::Vec, false}, true;
    if (c < 0x1C) return op = Op{Kind::Mul, Src::Bc, true}, true;
    switch (c) {
    case 0x1C: op = Op{Kind::Mul, Src::Q, true}; return true;
    case 0x1D: op = Op{Kind::Abs, Src::Vec, false}; return true;
    case 0x1E: op = Op{Kind::Mul, Src::I, true}; return true;
    case 0x28: op = Op{Kind::Add, Src::Vec, true}; return true;
    case 0x29: op = Op{Kind::Madd, Src::Vec, true}; return true;
    case 0x2A: op = Op{Kind::Mul, Src::Vec, true}; return true;
    case 0x2C: op = Op{Kind::Sub, Src::Vec, true}; return true;
    case 0x2D: op = Op{Kind::Msub, Src::Vec, true}; return true;
    case 0x2E: op = Op{Kind::Opmul, Src::Vec, true}; return true;
    case 0x2F: op = Op{Kind::Nop, Src::Vec, false}; return true;
    case 0x30: op = Op{Kind::Move, Src::Vec, false}; return true;
    case 0x31: op = Op{Kind::Mr32, Src::Vec, false}; return true;
    default: break;
    }
    if (c >= 0x20 && c < 0x28) return op = qi_form(c, true), true;
    return false;
}

struct Upper {
    Asm& a;
    const Ctx& c;
    uint32_t word;
    int32_t work;
    uint8_t* known;
    bool stale;
    uint32_t dest, ft, fs, fd, bc;
};

bool covered(const Upper& u, uint32_t reg, uint32_t lanes) {
    return u.known != nullptr && (u.known[reg & 31] & lanes) == lanes;
}

// The lanes of vf[reg] that now hold clamped floats: set gains them, the
// others in dest lose their mark.
void known_set(Upper& u, uint32_t reg, uint32_t dest, uint32_t set) {
    if (u.known == nullptr || reg == 0) return;
    u.known[reg] = uint8_t((u.known[reg] & ~dest) | (set & dest));
}

// xmm1 = the second operand; raw for MAX and MINI.
void second_operand(Upper& u, Src src) {
    Asm& a = u.a;
    switch (src) {
    case Src::Vec: xload(a, 1, u.c.vf, vf_off(u.ft)); return;
    case Src::Bc: xshuf_m(a, 1, u.c.vf, vf_off(u.ft), uint8_t(u.bc * 0x55)); return;
    case Src::Q:
    case Src::I:
        xm(a, 0x66, 0x0F6E, 1, u.c.vf, src == Src::Q ? VU_Q : VU_I);  // movd
        xshuf(a, 1, 1, 0);
        return;
    }
}

// MAC and status from the final result in xmm0.
void flag_words(Upper& u, uint32_t dest) {
    Asm& a = u.a;
    if (u.work != 0) {
        xshuf(a, 2, 0, REVERSE);
        xmask(a, Reg::A, 2);  // the signs, x in bit 3
        xm(a, 0x66, PAND, 2, K, K_MAG);
        xm(a, 0x66, PCMPEQD, 2, K, K_ZERO);
        xmask(a, Reg::B, 2);  // the zeros
        alu_imm(a, Alu::And, Reg::A, dest);
        alu_imm(a, Alu::And, Reg::B, dest);
        mov(a, Reg::C, Reg::A);
        alu_imm(a, Alu::Shl, Reg::C, 4);
        alu(a, Alu::Or, Reg::C, Reg::B);
        rec_store(a, u.c.vf, Reg::C, VU_MAC, Width::B32);
        if (u.work >= 2) {
            cond_imm(a, Cond::Ne, Reg::A, 0);
            cond_imm(a, Cond::Ne, Reg::B, 0);
            alu_imm(a, Alu::Shl, Reg::A, 1);
            alu(a, Alu::Or, Reg::A, Reg::B);
            if (u.work == 2) {
                mov(a, Reg::C, Reg::A);
                alu_imm(a, Alu::Shl, Reg::C, 6);
                alu(a, Alu::Or, Reg::A, Reg::C);
            }
            rec_load(a, Reg::B, u.c.vf, VU_STATUS, Width::B32, false);
            alu_imm(a, Alu::And, Reg::B, 0xFFFFFFF0);
            alu(a, Alu::Or, Reg::B, Reg::A);
            rec_store(a, u.c.vf, Reg::B, VU_STATUS, Width::B32);
        }
    }
    if (u.stale) status_stale_clear(a);
}

// The multiply-adds where the code runs toward zero: the product by the
// hardware's own rounding, then ACC + product by the cut add. A product
// at the largest magnitude may have overflowed, and ACC may hold a pattern
// no arithmetic leaves (a denormal, an infinity or a NaN, from a loaded
// state), which the interpreter uses as it stands: those lanes in dest
// send the whole instruction to the exact form out of line.
void madd_exact_cold(Asm& a) {
    const std::string_view vf = vu_import(a.cold_arg & 1, Imp::Vf);
    near_begin(a);
    xmov(a, 0, 2);
    clamp_vec(a, 0, 2, 3, 4);
    clamp_vec(a, 1, 2, 3, 4);
    fmul_exact(a);
    if (a.cold_arg & 2) xm(a, 0x66, PXOR, 0, K, K_SIGN);
    xmov(a, 1, 0);
    xload(a, 0, vf, VU_ACC);
    add_cut(a);
    near_end(a);
    clamp_vec(a, 0, 2, 3, 4);
}

void madd_rtz(Upper& u, bool negate, uint32_t dest) {
    Asm& a = u.a;
    xmov(a, 2, 0);  // the operands stay for the exact form
    xr(a, 0, MULPS, 0, 1);
    xmov(a, 3, 0);
    xm(a, 0x66, PAND, 3, K, K_MAG);
    xm(a, 0x66, PCMPEQD, 3, K, K_MAX);
    xload(a, 4, u.c.vf, VU_ACC);
    xm(a, 0x66, PAND, 4, K, K_MAG);
    xmov(a, 5, 4);
    xm(a, 0x66, PCMPGTD, 5, K, K_MAX);
    xr(a, 0x66, POR, 3, 5);
    xload(a, 5, K, K_NORMAL);
    xr(a, 0x66, PCMPGTD, 5, 4);
    xm(a, 0x66, PCMPEQD, 4, K, K_ZERO);
    xr(a, 0x66, PANDN, 4, 5);  // ACC's denormal lanes
    xr(a, 0x66, POR, 3, 4);
    xm(a, 0x66, PAND, 3, K, k_lanes(dest));
    xmask(a, Reg::C, 3);
    const Cold_Entry cold = out_of_line(a, madd_exact_cold, u.c.unit | (negate ? 2u : 0u));
    br_zero(a, Reg::C, cold.entry, true);
    if (negate) xm(a, 0x66, PXOR, 0, K, K_SIGN);
    xmov(a, 1, 0);
    xload(a, 0, u.c.vf, VU_ACC);
    add_cut_rtz(a);
    bind(a, cold.resume);
}

void arith(Upper& u, const Op& op) {
    Asm& a = u.a;
    const bool outer = op.kind == Kind::Opmul || op.kind == Kind::Opmsub;
    const uint32_t dest = outer ? 14 : u.dest;
    if (outer) {
        xshuf_m(a, 0, u.c.vf, vf_off(u.fs), OUTER_FS);
        xshuf_m(a, 1, u.c.vf, vf_off(u.ft), OUTER_FT);
    } else {
        xload(a, 0, u.c.vf, vf_off(u.fs));
        second_operand(u, op.src);
    }
    // Toward zero with flush to zero the hardware gives the console's
    // products and sums of clamped operands itself: truncated, the largest
    // magnitude on overflow, signed zero below the smallest normal.
    const bool fast = toward_zero(a);
    if (!covered(u, u.fs, dest)) clamp_lanes(a, 0, 2, 3, 4, !fast);
    const uint32_t ft_lanes = op.src == Src::Bc ? 8u >> u.bc : outer ? 14u : dest;
    if (op.src == Src::Q || op.src == Src::I || !covered(u, u.ft, ft_lanes)) clamp_lanes(a, 1, 2, 3, 4, !fast);
    switch (op.kind) {
    case Kind::Sub: xm(a, 0x66, PXOR, 1, K, K_SIGN); [[fallthrough]];
    case Kind::Add: fast ? add_cut_rtz(a) : add_cut(a); break;
    case Kind::Mul:
    case Kind::Opmul: fast ? xr(a, 0, MULPS, 0, 1) : fmul_exact(a); break;
    default:  // the multiply-adds: the product, then ACC + product
        if (fast) {
            madd_rtz(u, op.kind != Kind::Madd, dest);
            break;
        }
        // ACC is used as stored, denormals too, and an infinite product
        // must stay one: in a round-toward-zero function (flush to zero,
        // denormals are zero) this runs with the default rounding.
        near_begin(a);
        fmul_exact(a);
        if (op.kind != Kind::Madd) xm(a, 0x66, PXOR, 0, K, K_SIGN);
        xmov(a, 1, 0);
        xload(a, 0, u.c.vf, VU_ACC);
        add_cut(a);
        near_end(a);
        break;
    }
    if (!fast) clamp_vec(a, 0, 2, 3, 4);
    flag_words(u, dest);
    if (op.acc || op.kind == Kind::Opmul) {
        vf_store_masked(a, u.c.vf, VU_ACC, dest);
    } else if (u.fd != 0) {
        vf_store_masked(a, u.c.vf, vf_off(u.fd), dest);
        known_set(u, u.fd, dest, dest);
    }
}

// MAX and MINI on ordered keys: a negative word has its low 31 bits
// inverted, and the keys compare as signed integers.
void max_mini(Upper& u, const Op& op) {
    Asm& a = u.a;
    if (u.fd == 0 || u.dest == 0) return;
    xload(a, 0, u.c.vf, vf_off(u.fs));
    second_operand(u, op.src);
    for (int r : {0, 1}) {
        const int k = 2 + r;
        xmov(a, k, r);
        xshift(a, PSRA, k, 31);
        xshift(a, PSRL, k, 1);
        xr(a, 0x66, PXOR, k, r);
    }
    const int g = op.kind == Kind::Max ? 2 : 3;
    xr(a, 0x66, PCMPGTD, g, op.kind == Kind::Max ? 3 : 2);  // the lanes where fs wins
    xr(a, 0x66, PAND, 0, g);
    xr(a, 0x66, PANDN, g, 1);
    xr(a, 0x66, POR, 0, g);
    vf_store_masked(a, u.c.vf, vf_off(u.fd), u.dest);
    // Clamped where both operands' lanes were (the raw I never counts).
    if (u.known != nullptr) {
        const uint32_t t = op.src == Src::Vec ? u.known[u.ft]
                           : op.src == Src::Bc ? ((u.known[u.ft] >> (3 - u.bc)) & 1 ? 15u : 0u)
                                               : 0u;
        known_set(u, u.fd, u.dest, u.known[u.fs] & t);
    }
}

// xmm0 = the four integers of xmm1 converted with the default rounding.
void itof_cold(Asm& a) {
    near_begin(a);
    xr(a, 0, 0x0F5B, 0, 1);
    near_end(a);
}

void convert(Upper& u, const Op& op, uint32_t code) {
    Asm& a = u.a;
    if (u.ft == 0 || u.dest == 0) return;
    const uint32_t scale = code & 3;
    xload(a, 0, u.c.vf, vf_off(u.fs));
    if (op.kind == Kind::Itof && toward_zero(a)) {
        // Integers below 2^24 in magnitude convert exactly under any
        // rounding; a larger one in dest converts out of line to nearest.
        xmov(a, 1, 0);
        xr(a, 0, 0x0F5B, 0, 0);  // cvtdq2ps
        xmov(a, 2, 1);
        xm(a, 0x66, PADDD, 2, K, K_ITOF_BIAS);
        xm(a, 0x66, PCMPGTD, 2, K, K_ITOF_EXACT);
        xm(a, 0x66, PAND, 2, K, k_lanes(u.dest));
        xmask(a, Reg::C, 2);
        const Cold_Entry cold = out_of_line(a, itof_cold);
        br_zero(a, Reg::C, cold.entry, true);
        bind(a, cold.resume);
        if (scale) xm(a, 0, 0x0F59, 0, K, K_ITOF + 16 * int32_t(scale - 1));  // mulps by a power of two: exact
    } else if (op.kind == Kind::Itof) {
        near_begin(a);
        xr(a, 0, 0x0F5B, 0, 0);  // cvtdq2ps, to nearest
        if (scale) xm(a, 0, 0x0F59, 0, K, K_ITOF + 16 * int32_t(scale - 1));  // mulps
        near_end(a);
    } else if (op.kind == Kind::Ftoi) {
        if (scale) xm(a, 0, 0x0F59, 0, K, K_FTOI + 16 * int32_t(scale - 1));
        xmov(a, 1, 0);
        xr(a, 0xF3, 0x0F5B, 0, 0);  // cvttps2dq: 0x80000000 out of range
        xmov(a, 2, 1);
        xm(a, 0x66, PAND, 2, K, K_MAG);
        xm(a, 0x66, PCMPGTD, 2, K, K_FTOI_MAX);
        xshift(a, PSRA, 1, 31);
        xr(a, 0x66, PANDN, 1, 2);
        xr(a, 0x66, PXOR, 0, 1);  // positive lanes out of range: 0x7FFFFFFF
    } else {  // ABS
        xm(a, 0x66, PAND, 0, K, K_MAG);
        clamp_vec(a, 0, 2, 3, 4);
    }
    vf_store_masked(a, u.c.vf, vf_off(u.ft), u.dest);
    known_set(u, u.ft, u.dest, op.kind == Kind::Ftoi ? 0 : u.dest);
}

// CLIP of fs.xyz against |ft.w|, on the raw words' magnitudes: a NaN
// component is never beyond, and a NaN w makes every component a NaN or
// within it.
void clip(Upper& u) {
    Asm& a = u.a;
    xload(a, 0, u.c.vf, vf_off(u.fs));
    xshuf_m(a, 1, u.c.vf, vf_off(u.ft), 0xFF);
    xm(a, 0x66, PAND, 1, K, K_MAG);
    xmov(a, 2, 0);
    xm(a, 0x66, PAND, 2, K, K_MAG);
    xmov(a, 3, 2);
    xm(a, 0x66, PCMPGTD, 3, K, K_EXP);  // NaN components
    xr(a, 0x66, PCMPGTD, 2, 1);
    xr(a, 0x66, PANDN, 3, 2);  // xmm3: beyond |w|
    xshift(a, PSRA, 0, 31);
    xmov(a, 1, 0);
    xr(a, 0x66, PANDN, 1, 3);  // positive and beyond
    xr(a, 0x66, PAND, 0, 3);   // negative and beyond
    xmov(a, 2, 1);
    xr(a, 0x66, PUNPCKLDQ, 1, 0);  // x+ x- y+ y-
    xr(a, 0x66, PUNPCKHDQ, 2, 0);  // z+ z- w+ w-
    xmask(a, Reg::A, 1);
    xmask(a, Reg::B, 2);
    alu_imm(a, Alu::And, Reg::B, 3);
    alu_imm(a, Alu::Shl, Reg::B, 4);
    alu(a, Alu::Or, Reg::A, Reg::B);
    rec_load(a, Reg::B, u.c.vf, VU_CLIP, Width::B32, false);
    alu_imm(a, Alu::Shl, Reg::B, 6);
    alu(a, Alu::Or, Reg::B, Reg::A);
    alu_imm(a, Alu::And, Reg::B, 0xFFFFFF);
    rec_store(a, u.c.vf, Reg::B, VU_CLIP, Width::B32);
}

void moves(Upper& u, const Op& op) {
    Asm& a = u.a;
    if (u.ft == 0 || u.dest == 0) return;
    if (op.kind == Kind::Move) xload(a, 0, u.c.vf, vf_off(u.fs));
    else xshuf_m(a, 0, u.c.vf, vf_off(u.fs), ROTATE);
    vf_store_masked(a, u.c.vf, vf_off(u.ft), u.dest);
}

// MFIR (0x3D) and MTIR (0x3C).
void int_moves(Upper& u, uint32_t code) {
    Asm& a = u.a;
    if (code == 0x3D) {
        if (u.ft == 0 || u.dest == 0) return;
        vi_load(a, u.c.unit, Reg::A, u.fs, true);
        xfrom_gpr(a, 0, Reg::A);
        xshuf(a, 0, 0, 0);
        vf_store_masked(a, u.c.vf, vf_off(u.ft), u.dest);
        return;
    }
    if ((u.ft & 15) == 0) return;
    const uint32_t fsf = (u.word >> 21) & 3;
    rec_load(a, Reg::A, u.c.vf, vf_off(u.fs) + int32_t(4 * fsf), Width::B32, false);
    rec_store(a, u.c.vf, Reg::A, vi_off(u.ft), Width::B16);
}

}  // namespace

bool upper(Asm& a, const Ctx& c, uint32_t word, int32_t work, uint8_t* known, bool stale) {
    Upper u{a, c, word, work, known, stale, (word >> 21) & 15, (word >> 16) & 31, (word >> 11) & 31,
            (word >> 6) & 31, word & 3};
    const uint32_t funct = word & 0x3F;
    Op op{};
    if (funct < 0x3C) {
        if (funct >= 0x30) return int_alu(a, c, word);
        first_table(funct, op);
    } else {
        const uint32_t code = ((word >> 6) & 0x1F) << 2 | (word & 3);
        if (code >= 0x34 && code <= 0x37) return vec_mem_step(a, c, word, code);
        if (code == 0x3E || code == 0x3F) return int_mem_reg(a, c, word, code);
        if (code >= 0x38 && code <= 0x3A) return div_op(a, c, word, code);
        if (code == 0x3B) return true;  // WAITQ: the wait is the pair step's
        if (code == 0x3C || code == 0x3D) return int_moves(u, code), true;
        if (code == 0x1F) return clip(u), true;
        if (!second_table(code, op)) return false;
        if (op.kind == Kind::Itof || op.kind == Kind::Ftoi || op.kind == Kind::Abs) return convert(u, op, code), true;
    }
    switch (op.kind) {
    case Kind::Nop: return true;
    case Kind::Max:
    case Kind::Mini: max_mini(u, op); return true;
    case Kind::Move:
    case Kind::Mr32: moves(u, op); return true;
    default: arith(u, op); return true;
    }
}

bool native_upper(Asm& a, uint32_t unit, uint32_t word, int32_t stage, void* table, int32_t slot, bool macro) {
    CORE_CHECK(stage >= 0 && stage <= 3, "vu: flag work %v", stage);
    // The R5900 recompiler's COP2 entry: VU0 with no pc; a micro program's
    // halves pass their pair's.
    const bool cop2 = unit == 0 && slot < 0;
    const Ctx c = ctx_of(unit, cop2, slot);
    if (!upper(a, c, word, stage, static_cast<uint8_t*>(table), macro)) return false;
    if (cop2) {
        commit_check(a);
        spin_dirty(a);
    }
    return true;
}

}  // namespace recomp::vu
