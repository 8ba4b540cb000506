// The wasm32 forms of the 128-bit operations: each Vop on the v128 locals
// of the Vregs (d = d op s, with the x86-64 forms' lane results: the MMI
// lowering is written against those), moves, shuffles, shifts and the
// 128-bit field loads and stores. Local 22 is the scratch of the longer
// sequences.
#include "recomp/native/native_internal.h"
#include "recomp/native/native_wasm.h"

namespace recomp::native {

namespace {

void get(Asm& a, uint32_t l) { wa_local(a, WA_GET, l); }
void set(Asm& a, uint32_t l) { wa_local(a, WA_SET, l); }

// Lanes 0 to 15 pick bytes of the first operand pushed and 16 to 31 bytes of the second.
void shuffle(Asm& a, std::initializer_list<uint8_t> lanes) {
    uint8_t b[16];
    size_t i = 0;
    for (uint8_t l : lanes) b[i++] = l;
    CORE_CHECK(i == 16, "native: wasm32 shuffle of %v lanes", i);
    wa_shuffle(a, b);
}

// One SIMD instruction on d and s, the result into d.
void binary(Asm& a, uint32_t d, uint32_t s, uint32_t op) {
    get(a, d);
    get(a, s);
    wa_simd(a, op);
    set(a, d);
}

// A shuffle of d (lanes 0-15) and s (16-31) into d.
void zip(Asm& a, uint32_t d, uint32_t s, std::initializer_list<uint8_t> lanes) {
    get(a, d);
    get(a, s);
    shuffle(a, lanes);
    set(a, d);
}

// Operand order matters for two of these: ANDNOT clears the second operand's bits in the first,
// and BITSELECT takes the first operand where the mask is 1 and the second where it is 0.
constexpr uint32_t AND = 0x4E, ANDNOT = 0x4F, OR = 0x50, XOR = 0x51, BITSELECT = 0x52, NOT = 0x4D;
constexpr uint32_t I32_ADD = 0xAE, I32_SUB = 0xB1, I32_SHR_S = 0xAC;

// Saturating 32-bit add or subtract: on signed overflow the lane becomes
// 7FFFFFFF or 80000000 by the sign of d.
void adds32(Asm& a, uint32_t d, uint32_t s, bool sub) {
    get(a, d);
    get(a, s);
    wa_simd(a, sub ? I32_SUB : I32_ADD);
    set(a, WL_VSCRATCH);
    get(a, d);
    // Spreads the sign of d over the lane and flips it with 7FFFFFFF, giving 7FFFFFFF for d >= 0
    // and 80000000 for d < 0.
    wa_i32_const(a, 31);
    wa_simd(a, I32_SHR_S);
    wa_splat_i32(a, 0x7FFFFFFF);
    wa_simd(a, XOR);
    get(a, WL_VSCRATCH);
    // Only the sign bit of this mask counts. An add overflows when the result's sign differs from
    // both operands: 7FFFFFFF + 1 = 80000000 differs from both, so the lane becomes 7FFFFFFF. A
    // subtract overflows when d and s differ in sign and the result differs from d.
    if (sub) {
        get(a, d);
        get(a, s);
        wa_simd(a, XOR);
        get(a, d);
        get(a, WL_VSCRATCH);
        wa_simd(a, XOR);
    } else {
        get(a, d);
        get(a, WL_VSCRATCH);
        wa_simd(a, XOR);
        get(a, s);
        get(a, WL_VSCRATCH);
        wa_simd(a, XOR);
    }
    wa_simd(a, AND);
    // Widens the sign bit to the whole lane, so that BITSELECT takes either the full limit or the
    // full wrapped result.
    wa_i32_const(a, 31);
    wa_simd(a, I32_SHR_S);
    wa_simd(a, BITSELECT);
    set(a, d);
}

}  // namespace

void wasm_vec_op(Asm& a, Vop op, Vreg dst, Vreg src) {
    const uint32_t d = wl_vreg(dst), s = wl_vreg(src);
    // The one-instruction forms, in Vop order (0: a sequence below).
    static constexpr uint16_t ONE[VOP_COUNT] = {
        OR,   0x8E, 0xB1, 0x98, 0x96, 0x31, 0,    0,    0,    0,    0,    0,    0,    0,    AND,  0,
        0x37, 0xE4, 0xE5, 0xE6, 0xE7, 0,    0,    0x3B, XOR,  0x71, 0,    0,    0,    0x8F, 0x70, 0xAE,
        0,    0xBA, 0x91, 0x6E, 0x2D, 0,    0x6F, 0x72, 0x92, 0x90, 0x73, 0x93, 0,    0,    0,    0x27,
        0x23, 0xB8, 0xB6, 0,    0,    0,    0,    0,    0,    0,    0xF2, 0x49, AND,  OR,   XOR,
    };
    // 0 can mark a missing entry because no operation in the table has opcode 0. The table is
    // indexed by the Vop's value, so a new Vop needs its slot at the same position.
    const uint16_t one = ONE[uint8_t(op)];
    if (one) return binary(a, d, s, one);
    switch (op) {
    case Vop::Nor:
        binary(a, d, s, OR);
        get(a, d);
        wa_simd(a, NOT);
        return set(a, d);
    case Vop::Zip_Lo8: return zip(a, d, s, {0, 16, 1, 17, 2, 18, 3, 19, 4, 20, 5, 21, 6, 22, 7, 23});
    case Vop::Zip_Hi8: return zip(a, d, s, {8, 24, 9, 25, 10, 26, 11, 27, 12, 28, 13, 29, 14, 30, 15, 31});
    case Vop::Zip_Lo16: return zip(a, d, s, {0, 1, 16, 17, 2, 3, 18, 19, 4, 5, 20, 21, 6, 7, 22, 23});
    case Vop::Zip_Hi16: return zip(a, d, s, {8, 9, 24, 25, 10, 11, 26, 27, 12, 13, 28, 29, 14, 15, 30, 31});
    case Vop::Zip_Lo32: return zip(a, d, s, {0, 1, 2, 3, 16, 17, 18, 19, 4, 5, 6, 7, 20, 21, 22, 23});
    case Vop::Zip_Hi32: return zip(a, d, s, {8, 9, 10, 11, 24, 25, 26, 27, 12, 13, 14, 15, 28, 29, 30, 31});
    case Vop::Zip_Lo64: return zip(a, d, s, {0, 1, 2, 3, 4, 5, 6, 7, 16, 17, 18, 19, 20, 21, 22, 23});
    case Vop::Zip_Hi64: return zip(a, d, s, {8, 9, 10, 11, 12, 13, 14, 15, 24, 25, 26, 27, 28, 29, 30, 31});
    // The Even forms keep the low half of each double-width lane: those of d fill the low 64 bits,
    // those of s the high 64.
    case Vop::Even8: return zip(a, d, s, {0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 24, 26, 28, 30});
    case Vop::Even16: return zip(a, d, s, {0, 1, 4, 5, 8, 9, 12, 13, 16, 17, 20, 21, 24, 25, 28, 29});
    case Vop::Even32: return zip(a, d, s, {0, 1, 2, 3, 8, 9, 10, 11, 16, 17, 18, 19, 24, 25, 26, 27});
    case Vop::Dup16:
        get(a, s);
        get(a, s);
        // Each 64-bit half is filled with its own lowest halfword.
        shuffle(a, {0, 1, 0, 1, 0, 1, 0, 1, 8, 9, 8, 9, 8, 9, 8, 9});
        return set(a, d);
    case Vop::Andn:
        // x86-64's pandn: d = ~d & s.
        get(a, s);
        get(a, d);
        // The instruction inverts its second operand, so s is pushed first.
        wa_simd(a, ANDNOT);
        return set(a, d);
    case Vop::Itof:
        get(a, s);
        wa_simd(a, 0xFA);
        return set(a, d);
    case Vop::Ftoi:
        // Lanes not below 2^31, and NaN, give 80000000 as cvttps2dq does.
        get(a, s);
        // The saturating conversion alone would give 7FFFFFFF for 3e9 and 0 for NaN. Both fail the
        // compare s < 2^31 (0x4F000000 as a float), so the select takes 80000000; values below
        // -2^31 already saturate to that.
        wa_simd(a, 0xF8);
        wa_splat_i32(a, INT32_MIN);
        get(a, s);
        wa_splat_i32(a, 0x4F000000);
        wa_simd(a, 0x43);
        wa_simd(a, BITSELECT);
        return set(a, d);
    case Vop::Addu32:
        get(a, d);
        get(a, s);
        wa_simd(a, I32_ADD);
        // A sum smaller than d has wrapped, and OR with the all-ones carry mask makes it FFFFFFFF:
        // FFFFFFFF + 2 gives 1, which is below d.
        wa_local(a, WA_TEE, WL_VSCRATCH);
        get(a, WL_VSCRATCH);
        get(a, d);
        wa_simd(a, 0x3A);  // i32x4.lt_u: the carry lanes
        wa_simd(a, OR);
        return set(a, d);
    case Vop::Subu32:
        get(a, d);
        get(a, s);
        wa_simd(a, I32_SUB);
        get(a, d);
        get(a, s);
        // Where d is not above s the mask is 0 and clears the lane, so 1 - 2 gives 0 instead of
        // FFFFFFFF.
        wa_simd(a, 0x3C);  // i32x4.gt_u
        wa_simd(a, AND);
        return set(a, d);
    case Vop::Adds32: return adds32(a, d, s, false);
    case Vop::Subs32: return adds32(a, d, s, true);
    case Vop::Abs16:
        wa_splat_i32(a, 0);
        get(a, s);
        // The subtraction from 0 saturates, so 8000 negates to 7FFF and the signed maximum picks
        // that.
        wa_simd(a, 0x92);
        get(a, s);
        wa_simd(a, 0x98);
        return set(a, d);
    case Vop::Abs32:
        // 80000000 becomes 7FFFFFFF.
        get(a, s);
        // The plain abs leaves 80000000 as it is, the one result with its sign bit set. Its sign
        // mask of -1 is added, while other lanes add 0.
        wa_simd(a, 0xA0);
        wa_local(a, WA_TEE, WL_VSCRATCH);
        get(a, WL_VSCRATCH);
        wa_i32_const(a, 31);
        wa_simd(a, I32_SHR_S);
        wa_simd(a, I32_ADD);
        return set(a, d);
    case Vop::Min32p:
        get(a, d);
        get(a, s);
        get(a, d);
        get(a, s);
        // Takes d only where d < s. Equal lanes and lanes with a NaN give s, as minps does.
        wa_simd(a, 0x43);
        wa_simd(a, BITSELECT);
        return set(a, d);
    case Vop::Widen_Lo:
        get(a, s);
        wa_simd(a, 0x5F);
        return set(a, d);
    case Vop::Widen_Hi:
        get(a, s);
        get(a, s);
        // The promotion reads only the low two floats, so the halves are swapped first.
        shuffle(a, {8, 9, 10, 11, 12, 13, 14, 15, 0, 1, 2, 3, 4, 5, 6, 7});
        wa_simd(a, 0x5F);
        return set(a, d);
    case Vop::Narrow:
        get(a, d);
        // Each demotion leaves two floats in the low half and zeros above; the shuffle puts those
        // of d low and those of s high.
        wa_simd(a, 0x5E);
        get(a, s);
        wa_simd(a, 0x5E);
        shuffle(a, {0, 1, 2, 3, 4, 5, 6, 7, 16, 17, 18, 19, 20, 21, 22, 23});
        return set(a, d);
    default: break;
    }
    // Reached by a Vop that has neither a table entry nor a case above.
    CORE_STOP("native: wasm32 vector op %v", vop_name(op));
}

void wasm_vec_mov(Asm& a, Vreg dst, Vreg src) {
    get(a, wl_vreg(src));
    set(a, wl_vreg(dst));
}

void wasm_vec_shuf32(Asm& a, Vreg dst, Vreg src, uint32_t sel) {
    uint8_t lanes[16];
    // Each byte of sel holds one source lane in its low two bits, not the packed two-bit fields of
    // an x86 immediate. Sel 0x00010203 reverses the four words: result lane 0 takes bytes 12 to
    // 15.
    for (int i = 0; i < 4; i++)
        for (int j = 0; j < 4; j++) lanes[4 * i + j] = uint8_t(4 * ((sel >> (8 * i)) & 3) + j);
    get(a, wl_vreg(src));
    get(a, wl_vreg(src));
    wa_shuffle(a, lanes);
    set(a, wl_vreg(dst));
}

void wasm_vec_shuf16(Asm& a, uint32_t sel) {
    uint8_t lanes[16];
    for (int i = 0; i < 8; i++) {
        // The same four selectors serve both 64-bit halves, and i & 4 keeps each half within
        // itself: sel 0 repeats halfword 0 in the low half and halfword 4 in the high one.
        const int h = int((sel >> (8 * (i & 3))) & 3) + (i & 4);
        lanes[2 * i] = uint8_t(2 * h);
        lanes[2 * i + 1] = uint8_t(2 * h + 1);
    }
    get(a, wl_vreg(Vreg::V0));
    get(a, wl_vreg(Vreg::V0));
    wa_shuffle(a, lanes);
    set(a, wl_vreg(Vreg::V1));
}

void wasm_vec_shift(Asm& a, Alu kind, Vreg vreg, uint32_t count, bool halves) {
    const uint32_t v = wl_vreg(vreg);
    // wasm takes the count modulo the lane size; the hardware clears (or
    // sign-fills) the lanes at 16 and up, as the x86-64 form does.
    if (halves && count >= 16) {
        if (kind != Alu::Sar) {
            wa_splat_i32(a, 0);
            return set(a, v);
        }
        // Shifting right by 15 already leaves only copies of the sign, so it stands for every
        // larger count.
        count = 15;
    }
    get(a, v);
    wa_i32_const(a, int32_t(count));
    const uint32_t base = halves ? 0x8B : 0xAB;
    // The left, signed right and unsigned right shifts have consecutive opcodes from base. A word
    // count goes in unchanged, so 32 would act as 0.
    wa_simd(a, base + (kind == Alu::Shl ? 0 : kind == Alu::Sar ? 1 : 2));
    set(a, v);
}

void wasm_vec_splat_imp(Asm& a, Vreg vreg, std::string_view name, int32_t offset) {
    // An empty name means a field of the state. Its four bytes may still be held in cached locals,
    // so they are synced before the load reads memory.
    if (name.empty()) wasm_cache_sync_range(a, offset, 4, true);
    wa_global_get(a, name.empty() ? a.wasm.state_global : imp(a, name));
    wa_simd_memarg(a, 0x09, 2, uint32_t(offset));
    set(a, wl_vreg(vreg));
}

void wasm_vec_imp_ldst(Asm& a, Vreg vreg, std::string_view name, bool store) {
    // The host address is the import's value plus Reg::A, and it has to be on the stack before the
    // vector for a store. The alignment hint of 0 allows any address.
    wa_global_get(a, imp(a, name));
    get(a, wl_reg(Reg::A));
    wa_op(a, 0x6A);
    if (store) {
        get(a, wl_vreg(vreg));
        return wa_simd_memarg(a, 0x0B, 0, 0);
    }
    wa_simd_memarg(a, 0x00, 0, 0);
    set(a, wl_vreg(vreg));
}

}  // namespace recomp::native
