// The assembler's 128-bit operations on the five vector registers: the lane-
// wise Vops, moves, shuffles, shifts, 128-bit field loads and stores, and the
// single-precision quotient and square root computed through double. The
// MMI and VU lowerings build on them. The wasm32 forms are wasm_vec.cpp's,
// the AArch64 forms a64.cpp's.
#include "recomp/native/native_a64.h"
#include "recomp/native/native_internal.h"
#include "recomp/native/native_wasm.h"
#include "recomp/native/native_x64.h"

namespace recomp::native {

namespace {

constexpr int V2 = 2, V3 = 3;

// A single SSE instruction d, s: its mandatory prefix (0 for none) and opcode.
struct Sse {
    uint8_t prefix;
    uint16_t opcode;  // 0: the op is a sequence of its own
};

// In Vop order.
constexpr Sse VOP_SSE[VOP_COUNT] = {
    {0x66, 0x0FEB}, {0x66, 0x0FFD}, {0x66, 0x0FFA}, {0x66, 0x0FEE}, {0x66, 0x0FEA},  // Or Add16 Sub32 Max16 Min16
    {0x66, 0x0F65}, {0, 0},         {0x66, 0x0F60}, {0x66, 0x0F68}, {0x66, 0x0F6C},  // Gt16 Nor Zip_Lo8 Zip_Hi8 Zip_Lo64
    {0x66, 0x0F6D}, {0x66, 0x0F61}, {0, 0},         {0, 0},                          // Zip_Hi64 Zip_Lo16 Even8 Even16
    {0x66, 0x0FDB}, {0x66, 0x0FDF}, {0x66, 0x0F76},                                  // And Andn Eq32
    {0, 0x0F58},    {0, 0x0F5C},    {0, 0x0F59},    {0, 0x0F5E},                     // Fadd Fsub Fmul Fdiv
    {0, 0x0F5B},    {0xF3, 0x0F5B}, {0x66, 0x0F66}, {0x66, 0x0FEF}, {0x66, 0x0FF8},  // Itof Ftoi Gt32 Xor Sub8
    {0x66, 0x0F62}, {0x66, 0x0F6A}, {0, 0},         {0x66, 0x0FED}, {0x66, 0x0FDC},  // Zip_Lo32 Zip_Hi32 Dup16 Adds16 Addu8
    {0x66, 0x0FFE}, {0, 0},         {0x66, 0x0FF5}, {0x66, 0x0FF9}, {0x66, 0x0FFC},  // Add32 Addu32 Madd16 Sub16 Add8
    {0x66, 0x0F75}, {0x66, 0x0F69}, {0x66, 0x0FEC}, {0x66, 0x0FE8}, {0x66, 0x0FE9},  // Eq16 Zip_Hi16 Adds8 Subs8 Subs16
    {0x66, 0x0FDD}, {0x66, 0x0FD8}, {0x66, 0x0FD9},                                  // Addu16 Subu8 Subu16
    {0, 0},         {0, 0},         {0, 0},                                          // Subu32 Adds32 Subs32
    {0x66, 0x0F64}, {0x66, 0x0F74}, {0, 0},         {0, 0},                          // Gt8 Eq8 Max32 Min32
    {0, 0},         {0, 0},         {0, 0},         {0, 0x0F5D},                     // Abs16 Abs32 Even32 Min32p
    {0, 0x0F5A},    {0, 0},         {0, 0},         {0x66, 0x0F59},                  // Widen_Lo Widen_Hi Narrow Fmul64
    {0, 0},         {0, 0x0F54},    {0, 0x0F56},    {0, 0x0F57},                     // Lt64f Andf Orf Xorf
};

constexpr const char* VOP_NAME[VOP_COUNT] = {
    "Or",     "Add16",  "Sub32",  "Max16",    "Min16",    "Gt16",     "Nor",      "Zip_Lo8",  "Zip_Hi8",
    "Zip_Lo64", "Zip_Hi64", "Zip_Lo16", "Even8", "Even16", "And",      "Andn",     "Eq32",     "Fadd",
    "Fsub",   "Fmul",   "Fdiv",   "Itof",     "Ftoi",     "Gt32",     "Xor",      "Sub8",     "Zip_Lo32",
    "Zip_Hi32", "Dup16", "Adds16", "Addu8",   "Add32",    "Addu32",   "Madd16",   "Sub16",    "Add8",
    "Eq16",   "Zip_Hi16", "Adds8", "Subs8",   "Subs16",   "Addu16",   "Subu8",    "Subu16",   "Subu32",
    "Adds32", "Subs32", "Gt8",    "Eq8",      "Max32",    "Min32",    "Abs16",    "Abs32",    "Even32",
    "Min32p", "Widen_Lo", "Widen_Hi", "Narrow", "Fmul64", "Lt64f",    "Andf",     "Orf",      "Xorf",
};

int vop_index(Vop op) {
    CORE_CHECK(uint8_t(op) < VOP_COUNT, "native: Vop %v out of range", uint8_t(op));
    return uint8_t(op);
}

int vreg_index(Vreg v) {
    CORE_CHECK(uint8_t(v) <= 4, "native: Vreg %v out of range", uint8_t(v));
    return uint8_t(v);
}

/* [prefix] op xmm_reg, xmm_rm */
void sse(Asm& a, int prefix, int opcode, int reg, int rm) {
    if (prefix) emit8(a, uint8_t(prefix));
    x64_rr(a, 0, opcode, reg, rm);
}

/* [prefix] op xmm_rm, imm8 (opcode extension digit) */
void sse_imm(Asm& a, int prefix, int opcode, int digit, int rm, uint8_t imm) {
    sse(a, prefix, opcode, digit, rm);
    emit8(a, imm);
}

// The immediate shift forms of 66 0F 71 (16-bit) and 66 0F 72 (32-bit).
constexpr int PSLL = 6, PSRL = 2, PSRA = 4;
void pshift32(Asm& a, int digit, int reg, uint8_t count) { sse_imm(a, 0x66, 0x0F72, digit, reg, count); }

void movdqa(Asm& a, int dst, int src) { sse(a, 0x66, 0x0F6F, dst, src); }
void pxor(Asm& a, int d, int s) { sse(a, 0x66, 0x0FEF, d, s); }
void pand(Asm& a, int d, int s) { sse(a, 0x66, 0x0FDB, d, s); }
void pandn(Asm& a, int d, int s) { sse(a, 0x66, 0x0FDF, d, s); }
void por(Asm& a, int d, int s) { sse(a, 0x66, 0x0FEB, d, s); }
void pcmpeqd(Asm& a, int d, int s) { sse(a, 0x66, 0x0F76, d, s); }
void pcmpgtd(Asm& a, int d, int s) { sse(a, 0x66, 0x0F66, d, s); }
void psrad31(Asm& a, int reg) { pshift32(a, PSRA, reg, 31); }
// reg = 80000000 hex in every lane
void sign_bits(Asm& a, int reg) {
    pcmpeqd(a, reg, reg);
    pshift32(a, PSLL, reg, 31);
}

// The 32-bit saturating add and subtract: on signed overflow the lane becomes
// 7FFFFFFF or 80000000 by the sign of d.
void adds32(Asm& a, int d, int s, bool sub) {
    movdqa(a, V2, d);
    if (sub) {
        sse(a, 0x66, 0x0FFA, d, s);  // psubd d, s
        pxor(a, s, V2);
    } else {
        sse(a, 0x66, 0x0FFE, d, s);  // paddd d, s
        pxor(a, s, d);
    }
    movdqa(a, V3, d);
    pxor(a, V3, V2);
    pand(a, V3, s);
    psrad31(a, V3);
    psrad31(a, V2);
    pcmpeqd(a, s, s);
    pshift32(a, PSRL, s, 1);
    pxor(a, V2, s);
    pand(a, V2, V3);
    pandn(a, V3, d);
    por(a, V2, V3);
    movdqa(a, d, V2);
}

// Max32 and Min32: the mask of the lanes where d wins (d > s for the
// maximum, s > d for the minimum) picks d there and s elsewhere.
void select32(Asm& a, int d, int s, bool max) {
    movdqa(a, V2, max ? d : s);
    pcmpgtd(a, V2, max ? s : d);
    pand(a, d, V2);
    pandn(a, V2, s);
    por(a, d, V2);
}

void x64_vec_op(Asm& a, Vop op, int d, int s) {
    const Sse& f = VOP_SSE[vop_index(op)];
    if (f.opcode) return sse(a, f.prefix, f.opcode, d, s);
    switch (op) {
    case Vop::Nor:
        por(a, d, s);
        pcmpeqd(a, V2, V2);
        pxor(a, d, V2);
        return;
    case Vop::Even8:
        sse(a, 0x66, 0x0F75, V2, V2);             // pcmpeqw V2, V2
        sse_imm(a, 0x66, 0x0F71, PSRL, V2, 8);    // psrlw V2, 8
        pand(a, d, V2);
        pand(a, s, V2);
        sse(a, 0x66, 0x0F67, d, s);               // packuswb d, s
        return;
    case Vop::Even16:
        pshift32(a, PSLL, d, 16);
        pshift32(a, PSRA, d, 16);
        pshift32(a, PSLL, s, 16);
        pshift32(a, PSRA, s, 16);
        sse(a, 0x66, 0x0F6B, d, s);               // packssdw d, s
        return;
    case Vop::Dup16:
        sse_imm(a, 0xF2, 0x0F70, d, s, 0);        // pshuflw d, s, 0
        sse_imm(a, 0xF3, 0x0F70, d, d, 0);        // pshufhw d, d, 0
        return;
    case Vop::Addu32:
        movdqa(a, V2, d);
        sse(a, 0x66, 0x0FFE, d, s);               // paddd d, s
        sign_bits(a, V3);
        pxor(a, V2, V3);
        pxor(a, V3, d);
        pcmpgtd(a, V2, V3);                       // the carry lanes
        por(a, d, V2);
        return;
    case Vop::Subu32:
        sign_bits(a, V3);
        movdqa(a, V2, V3);
        pxor(a, V2, d);
        pxor(a, V3, s);
        pcmpgtd(a, V2, V3);                       // d above s, unsigned
        sse(a, 0x66, 0x0FFA, d, s);               // psubd d, s
        pand(a, d, V2);
        return;
    case Vop::Adds32: return adds32(a, d, s, false);
    case Vop::Subs32: return adds32(a, d, s, true);
    case Vop::Max32: return select32(a, d, s, true);
    case Vop::Min32: return select32(a, d, s, false);
    case Vop::Abs16:
        pxor(a, d, d);
        sse(a, 0x66, 0x0FE9, d, s);               // psubsw d, s
        sse(a, 0x66, 0x0FEE, d, s);               // pmaxsw d, s
        return;
    case Vop::Abs32:
        movdqa(a, V2, s);
        psrad31(a, V2);
        if (d != s) movdqa(a, d, s);
        pxor(a, d, V2);
        sse(a, 0x66, 0x0FFA, d, V2);              // psubd d, V2
        movdqa(a, V2, d);
        psrad31(a, V2);
        sse(a, 0x66, 0x0FFE, d, V2);              // paddd d, V2: 80000000 becomes 7FFFFFFF
        return;
    case Vop::Even32:
        sse_imm(a, 0, 0x0FC6, d, s, 0x88);        // shufps d, s, 88h
        return;
    case Vop::Widen_Hi:
        sse(a, 0, 0x0F12, d, s);                  // movhlps d, s
        sse(a, 0, 0x0F5A, d, d);                  // cvtps2pd d, d
        return;
    case Vop::Narrow:
        sse(a, 0x66, 0x0F5A, d, d);               // cvtpd2ps d, d
        sse(a, 0x66, 0x0F5A, s, s);
        sse(a, 0, 0x0F16, d, s);                  // movlhps d, s
        return;
    case Vop::Lt64f:
        sse_imm(a, 0x66, 0x0FC2, d, s, 1);        // cmpltpd d, s
        return;
    default: break;
    }
    CORE_STOP("native: vector op %v has no form", VOP_NAME[vop_index(op)]);
}

bool is_state_name(const Asm& a, std::string_view name) { return name.empty() || name == a.state_name; }

// The base register of a 128-bit field, after the state checks and the
// write-back of overlapping cached fields.
int field_base(Asm& a, int32_t offset, std::string_view name, bool store) {
    if (!is_state_name(a, name)) return x64_imp_base(a, name);
    vec_check(a, offset);
    if (!store) cache_sync_range(a, offset, 16, true);
    return RBX;
}

}  // namespace

const char* vop_name(Vop op) { return VOP_NAME[vop_index(op)]; }

int held_const(const Asm& a, int32_t offset) {
    for (int k = 0; k < a.const_count; k++)
        if (a.consts[k] == offset) return 12 + k;
    return -1;
}

void vec_op(Asm& a, Vop op, Vreg dst, Vreg src) {
    const int d = vreg_index(dst), s = vreg_index(src);
    const bool scratch = d == V2 || d == V3 || s == V2 || s == V3;
    switch (op) {
    case Vop::Even8: CORE_CHECK(d != V2 && s != V2, "native: Even8 of V2"); break;
    case Vop::Addu32: case Vop::Madd16: case Vop::Subu32: case Vop::Adds32: case Vop::Subs32:
    case Vop::Max32: case Vop::Min32: case Vop::Abs32:
        CORE_CHECK(!scratch, "native: vector op of V2 or V3");
        break;
    // pcmpeqd V2, V2 would wipe a destination held in V2.
    case Vop::Nor: CORE_CHECK(d != V2, "native: vector op of V2 or V3"); break;
    case Vop::Abs16: CORE_CHECK(d != s, "native: Abs16 in place"); break;
    case Vop::Narrow: CORE_CHECK(d != s, "native: Narrow in place"); break;
    default: vop_index(op); break;
    }
    if (a.arch == wasm32) return wasm_vec_op(a, op, dst, src);
    if (a.arch == arm64) return a64_vec_op(a, op, dst, src);
    if (!is_x64(a)) NATIVE_NOT_BUILT(a, "vec_op");
    x64_vec_op(a, op, d, s);
}

void vec_check(Asm& a, int32_t offset) {
    CORE_CHECK(offset % 16 == 0, "native: vector state offset");
    for (int64_t o = offset; o < int64_t(offset) + 16; o += 4) {
        for (int i = 0; i < a.cached_count; i++)
            CORE_CHECK(int64_t(a.cached[i]) != o, "native: vector of a cached field");
        CORE_CHECK(!(a.wasm_cycles >= 0 && (o == a.wasm_cycles || o == int64_t(a.wasm_cycles) + 4)),
                   "native: vector of a cached field");
    }
}

void vec_load(Asm& a, Vreg vreg, int32_t offset, std::string_view name) {
    const int v = vreg_index(vreg);
    if (is_state_name(a, name)) vec_check(a, offset);
    if (a.arch == wasm32) return wa_vec_ldst(a, vreg, offset, false, is_state_name(a, name) ? "" : name);
    if (a.arch == arm64) return a64_vec_ldst(a, v, offset, name, false);
    if (!is_x64(a)) NATIVE_NOT_BUILT(a, "vec_load");
    if (is_state_name(a, name)) {
        const int held = held_const(a, offset);
        if (held >= 0) return movdqa(a, v, held);
    }
    const int base = field_base(a, offset, name, false);
    emit8(a, 0xF3);
    op_state(a, 0, 0x0F6F, v, offset, base);  // movdqu v, [field]
}

void vec_store(Asm& a, int32_t offset, Vreg vreg, std::string_view name) {
    const int v = vreg_index(vreg);
    const bool state = is_state_name(a, name);
    if (state) {
        vec_check(a, offset);
        CORE_CHECK(held_const(a, offset) < 0, "native: a store to a field held in a register");
    }
    if (a.arch == wasm32) return wa_vec_ldst(a, vreg, offset, true, state ? "" : name);
    if (a.arch == arm64) return a64_vec_ldst(a, v, offset, name, true);
    if (!is_x64(a)) NATIVE_NOT_BUILT(a, "vec_store");
    const int base = field_base(a, offset, name, true);
    emit8(a, 0xF3);
    op_state(a, 0, 0x0F7F, v, offset, base);  // movdqu [field], v
    if (state) cache_sync_range(a, offset, 16, false);
}

void vec_op_field(Asm& a, Vop op, Vreg dst, Vreg scratch, int32_t offset, std::string_view name) {
    const int k = vop_index(op);
    CORE_CHECK(k < int(Vop::Widen_Lo) || k > int(Vop::Lt64f), "native: vec_op_field op");
    if (a.arch == wasm32 || a.arch == arm64) {
        vec_load(a, scratch, offset, name);
        return vec_op(a, op, dst, scratch);
    }
    if (!is_x64(a)) NATIVE_NOT_BUILT(a, "vec_op_field");
    const Sse& f = VOP_SSE[k];
    // Sequences (and the ops whose form writes s) take the field through the scratch register.
    if (!f.opcode) {
        vec_load(a, scratch, offset, name);
        return vec_op(a, op, dst, scratch);
    }
    const int d = vreg_index(dst);
    if (is_state_name(a, name)) {
        vec_check(a, offset);
        const int held = held_const(a, offset);
        if (held >= 0) return sse(a, f.prefix, f.opcode, d, held);
    }
    const int base = field_base(a, offset, name, false);
    if (f.prefix) emit8(a, f.prefix);
    op_state(a, 0, f.opcode, d, offset, base);
}

void vec_mov(Asm& a, Vreg dst, Vreg src) {
    const int d = vreg_index(dst), s = vreg_index(src);
    if (a.arch == wasm32) return wasm_vec_mov(a, dst, src);
    if (a.arch == arm64) return a64_vec_mov(a, dst, src);
    if (!is_x64(a)) NATIVE_NOT_BUILT(a, "vec_mov");
    movdqa(a, d, s);
}

static uint8_t shuffle_imm(uint32_t sel) {
    uint32_t imm = 0;
    for (int i = 0; i < 4; i++) {
        const uint32_t lane = (sel >> (8 * i)) & 0xFF;
        CORE_CHECK(lane < 4, "native: shuffle lane %v", lane);
        imm |= lane << (2 * i);
    }
    return uint8_t(imm);
}

void vec_shuf32(Asm& a, Vreg dst, Vreg src, uint32_t sel) {
    const int d = vreg_index(dst), s = vreg_index(src);
    CORE_CHECK(d != s, "native: shuffle in place");
    const uint8_t imm = shuffle_imm(sel);
    if (a.arch == wasm32) return wasm_vec_shuf32(a, dst, src, sel);
    if (a.arch == arm64) return a64_vec_shuf32(a, dst, src, sel);
    if (!is_x64(a)) NATIVE_NOT_BUILT(a, "vec_shuf32");
    sse_imm(a, 0x66, 0x0F70, d, s, imm);  // pshufd d, s, imm
}

void vec_shuf16(Asm& a, uint32_t sel) {
    const uint8_t imm = shuffle_imm(sel);
    if (a.arch == wasm32) return wasm_vec_shuf16(a, sel);
    if (a.arch == arm64) return a64_vec_shuf16(a, sel);
    if (!is_x64(a)) NATIVE_NOT_BUILT(a, "vec_shuf16");
    sse_imm(a, 0xF2, 0x0F70, 1, 0, imm);  // pshuflw xmm1, xmm0, imm
    sse_imm(a, 0xF3, 0x0F70, 1, 1, imm);  // pshufhw xmm1, xmm1, imm
}

static int shift_digit(Alu kind) {
    switch (kind) {
    case Alu::Shl: return PSLL;
    case Alu::Shr: return PSRL;
    case Alu::Sar: return PSRA;
    default: break;
    }
    CORE_STOP("native: vector shift kind %v", uint8_t(kind));
}

void vec_shift16(Asm& a, Alu kind, uint32_t count) {
    const int digit = shift_digit(kind);
    if (count == 0) return;
    if (a.arch == wasm32) return wasm_vec_shift(a, kind, Vreg::V0, count, true);
    if (a.arch == arm64) return a64_vec_shift(a, kind, Vreg::V0, count, true);
    if (!is_x64(a)) NATIVE_NOT_BUILT(a, "vec_shift16");
    // The hardware clears (or sign-fills) every lane for counts of 16 and up.
    sse_imm(a, 0x66, 0x0F71, digit, 0, uint8_t(count > 255 ? 255 : count));
}

void vec_shift32(Asm& a, Alu kind, Vreg vreg, uint32_t count) {
    const int digit = shift_digit(kind), v = vreg_index(vreg);
    CORE_CHECK(count < 32, "native: vector shift count");
    if (count == 0) return;
    if (a.arch == wasm32) return wasm_vec_shift(a, kind, vreg, count, false);
    if (a.arch == arm64) return a64_vec_shift(a, kind, vreg, count, false);
    if (!is_x64(a)) NATIVE_NOT_BUILT(a, "vec_shift32");
    pshift32(a, digit, v, uint8_t(count));
}

void vec_splat_imp(Asm& a, Vreg vreg, std::string_view name, int32_t offset) {
    const int v = vreg_index(vreg);
    if (a.arch == wasm32) return wasm_vec_splat_imp(a, vreg, is_state_name(a, name) ? "" : name, offset);
    if (a.arch == arm64) return a64_vec_splat_imp(a, vreg, name, offset);
    if (!is_x64(a)) NATIVE_NOT_BUILT(a, "vec_splat_imp");
    const int base = is_state_name(a, name) ? RBX : x64_imp_base(a, name);
    emit8(a, 0x66);
    op_state(a, 0, 0x0F6E, v, offset, base);  // movd v, [field]
    sse_imm(a, 0x66, 0x0F70, v, v, 0);        // pshufd v, v, 0
}

void vec_imp_ldst(Asm& a, Vreg vreg, std::string_view name, bool store) {
    const int v = vreg_index(vreg);
    if (a.arch == wasm32) return wasm_vec_imp_ldst(a, vreg, name, store);
    if (a.arch == arm64) return a64_vec_imp_ldst(a, vreg, name, store);
    if (!is_x64(a)) NATIVE_NOT_BUILT(a, "vec_imp_ldst");
    const bool pinned = !a.pin_name.empty() && name == a.pin_name;
    // [r15 + rax] carries no bias, so a biased pin would address the wrong bytes.
    CORE_CHECK(!pinned || a.pin_bias == 0, "native: vec_imp_ldst of a biased pinned import");
    const int base = x64_imp_base(a, name);
    x64_sib(a, 0xF3, 0, store ? 0x0F7F : 0x0F6F, v, base, RAX);
}

void exact_div_sqrt(Asm& a, Label label, bool div) {
    if (a.arch == arm64) return a64_exact_div_sqrt(a, label, div);
    if (!is_x64(a)) NATIVE_NOT_BUILT(a, "exact_div_sqrt");
    sse(a, 0x66, 0x0F6E, 0, RAX);            // movd xmm0, eax
    sse(a, 0xF3, 0x0F5A, 2, 0);              // cvtss2sd xmm2, xmm0
    if (div) {
        sse(a, 0x66, 0x0F6E, 1, R10);        // movd xmm1, r10d
        sse(a, 0xF3, 0x0F5A, 3, 1);          // cvtss2sd xmm3, xmm1
        sse(a, 0xF2, 0x0F5E, 2, 3);          // divsd xmm2, xmm3
        x64_rr(a, 0, 0x31, RAX, R10);        // xor r10d, eax
        x64_group1(a, 4, R10, 0x80000000);   // and r10d, 80000000h: the quotient's sign
    } else {
        sse(a, 0xF2, 0x0F51, 2, 2);          // sqrtsd xmm2, xmm2
    }
    // Rebias the exponent by -896 and add half of the 29 bits the shift drops.
    emit8(a, 0x49);
    emit8(a, 0xBB);                          // mov r11, imm64
    emit32(a, 0x10000000);
    emit32(a, 0xC8000000);
    emit8(a, 0x66);
    x64_rr(a, 1, 0x0F7E, 2, RAX);            // movq rax, xmm2
    x64_rr(a, 1, 0x01, R11, RAX);            // add rax, r11
    x64_rr(a, 1, 0xC1, 5, RAX);              // shr rax, 29
    emit8(a, 29);
    x64_rr(a, 1, 0x89, RAX, R11);            // mov r11, rax
    x64_rr(a, 1, 0xC1, 5, R11);              // shr r11, 23
    emit8(a, 23);
    if (div) x64_group1(a, 4, R11, 0x7FF);   // and r11d, 7FFh: drop the sign
    x64_group1(a, 5, R11, 1);                // sub r11d, 1
    x64_group1(a, 7, R11, 0xFE);             // cmp r11d, FEh
    jump(a, cond_cc(Cond::Geu), label);
    if (div) x64_rr(a, 0, 0x09, R10, RAX);   // or eax, r10d
}

}  // namespace recomp::native
