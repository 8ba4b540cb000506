// The EE interpreter proper: the semantics of every non-transfer instruction
// kind, with the console's departures from the published set (no exceptions,
// loads into register 0 never reach the bus, fixed PRId and FPU revision,
// the console float rules). Multiply, divide and FPU arithmetic go through
// the cpu package's procedures so that interpreted and native code agree to
// the bit.
#include <cmath>

#include "ps2/interp/interp_internal.h"

namespace ps2::interp {

namespace {

using enum r5900::Op;

// Being noreturn matters to the callers: the list of transfer kinds in exec ends in this call and
// would otherwise run on into the default case.
[[noreturn]] void refuse(const Inst& i, const char* why) {
    cpu::ee_fatal_text(core::fmt("exec: %v at %08x %s", r5900::op_name(i.op), i.pc, why));
}

// The raw bits of an FPU register, for moves, loads and sign changes that must keep the pattern
// intact. ff reads the same register as a float for arithmetic.
inline uint32_t& fr(uint32_t n) { return cpu::state.f[n & 31].u; }
inline float ff(uint32_t n) { return cpu::state.f[n & 31].f; }

using cpu::sat;
using cpu::usat;

// Lane-wise operations over the 128-bit values; L picks the lane view.
#define LANES(view, n, expr)                 \
    for (int k = 0; k < (n); k++) {          \
        r.view[k] = (expr);                  \
    }

// The parallel kinds computed here: true when the kind was one of them and r
// holds its result for rd.
bool mmi_inline(const Inst& i, const Gpr& s, const Gpr& t, Gpr& r) {
    const uint32_t sa = i.sa;
    switch (i.op) {
    // Halfword shifts use the low four bits of the amount, so a field of 17 shifts by 1. The word
    // shifts below can use all five bits of sa.
    case PSLLH: LANES(h, 8, uint16_t(t.h[k] << (sa & 15))); return true;
    case PSRLH: LANES(h, 8, uint16_t(t.h[k] >> (sa & 15))); return true;
    case PSRAH: LANES(sh, 8, int16_t(t.sh[k] >> (sa & 15))); return true;
    case PSLLW: LANES(w, 4, t.w[k] << sa); return true;
    case PSRLW: LANES(w, 4, t.w[k] >> sa); return true;
    case PSRAW: LANES(sw, 4, t.sw[k] >> sa); return true;
    // The variable shifts work on words 0 and 2 alone and widen each result to a doubleword with
    // its sign. Shifting 1 left by 31 gives 0x80000000, stored as 0xFFFFFFFF80000000.
    case PSLLVW: LANES(d, 2, cpu::sx32(t.w[2 * k] << (s.w[2 * k] & 31))); return true;
    case PSRLVW: LANES(d, 2, cpu::sx32(t.w[2 * k] >> (s.w[2 * k] & 31))); return true;
    case PSRAVW: LANES(d, 2, cpu::sx32(uint32_t(t.sw[2 * k] >> (s.w[2 * k] & 31)))); return true;
    case PADDW: LANES(w, 4, s.w[k] + t.w[k]); return true;
    case PSUBW: LANES(w, 4, s.w[k] - t.w[k]); return true;
    case PCGTW: LANES(w, 4, s.sw[k] > t.sw[k] ? 0xFFFFFFFFu : 0u); return true;
    case PMAXW: LANES(sw, 4, s.sw[k] > t.sw[k] ? s.sw[k] : t.sw[k]); return true;
    case PMINW: LANES(sw, 4, s.sw[k] < t.sw[k] ? s.sw[k] : t.sw[k]); return true;
    case PADDH: LANES(h, 8, uint16_t(s.h[k] + t.h[k])); return true;
    case PSUBH: LANES(h, 8, uint16_t(s.h[k] - t.h[k])); return true;
    case PCGTH: LANES(h, 8, uint16_t(s.sh[k] > t.sh[k] ? 0xFFFF : 0)); return true;
    case PMAXH: LANES(sh, 8, s.sh[k] > t.sh[k] ? s.sh[k] : t.sh[k]); return true;
    case PMINH: LANES(sh, 8, s.sh[k] < t.sh[k] ? s.sh[k] : t.sh[k]); return true;
    case PADDB: LANES(b, 16, uint8_t(s.b[k] + t.b[k])); return true;
    case PSUBB: LANES(b, 16, uint8_t(s.b[k] - t.b[k])); return true;
    case PCGTB: LANES(b, 16, uint8_t(s.sb[k] > t.sb[k] ? 0xFF : 0)); return true;
    // The sum is formed in 64 bits, where it cannot overflow, and is clamped afterwards:
    // 0x7FFFFFFF plus 1 stays 0x7FFFFFFF.
    case PADDSW: LANES(sw, 4, sat<int32_t>(int64_t(s.sw[k]) + t.sw[k])); return true;
    case PSUBSW: LANES(sw, 4, sat<int32_t>(int64_t(s.sw[k]) - t.sw[k])); return true;
    case PADDSH: LANES(sh, 8, sat<int16_t>(int64_t(s.sh[k]) + t.sh[k])); return true;
    case PSUBSH: LANES(sh, 8, sat<int16_t>(int64_t(s.sh[k]) - t.sh[k])); return true;
    case PADDSB: LANES(sb, 16, sat<int8_t>(int64_t(s.sb[k]) + t.sb[k])); return true;
    case PSUBSB: LANES(sb, 16, sat<int8_t>(int64_t(s.sb[k]) - t.sb[k])); return true;
    // The unsigned forms also go through a signed 64-bit value, so a difference below zero can be
    // seen and clamped. 1 minus 2 gives 0, and 0xFFFFFFFF plus 1 stays 0xFFFFFFFF.
    case PADDUW: LANES(w, 4, usat<uint32_t>(int64_t(s.w[k]) + t.w[k])); return true;
    case PSUBUW: LANES(w, 4, usat<uint32_t>(int64_t(s.w[k]) - t.w[k])); return true;
    case PADDUH: LANES(h, 8, usat<uint16_t>(int64_t(s.h[k]) + t.h[k])); return true;
    case PSUBUH: LANES(h, 8, usat<uint16_t>(int64_t(s.h[k]) - t.h[k])); return true;
    case PADDUB: LANES(b, 16, usat<uint8_t>(int64_t(s.b[k]) + t.b[k])); return true;
    case PSUBUB: LANES(b, 16, usat<uint8_t>(int64_t(s.b[k]) - t.b[k])); return true;
    // Even result lanes come from rt and odd ones from rs, giving t0, s0, t1, s1 from the lowest
    // word up. The U forms interleave the upper halves in the same way.
    case PEXTLW: LANES(w, 4, (k & 1) ? s.w[k >> 1] : t.w[k >> 1]); return true;
    case PEXTUW: LANES(w, 4, (k & 1) ? s.w[2 + (k >> 1)] : t.w[2 + (k >> 1)]); return true;
    case PEXTLH: LANES(h, 8, (k & 1) ? s.h[k >> 1] : t.h[k >> 1]); return true;
    case PEXTUH: LANES(h, 8, (k & 1) ? s.h[4 + (k >> 1)] : t.h[4 + (k >> 1)]); return true;
    case PEXTLB: LANES(b, 16, (k & 1) ? s.b[k >> 1] : t.b[k >> 1]); return true;
    case PEXTUB: LANES(b, 16, (k & 1) ? s.b[8 + (k >> 1)] : t.b[8 + (k >> 1)]); return true;
    // The even lanes of rt fill the lower half of the result and those of rs the upper half: t0,
    // t2, s0, s2.
    case PPACW: LANES(w, 4, k < 2 ? t.w[2 * k] : s.w[2 * (k - 2)]); return true;
    case PPACH: LANES(h, 8, k < 4 ? t.h[2 * k] : s.h[2 * (k - 4)]); return true;
    case PPACB: LANES(b, 16, k < 8 ? t.b[2 * k] : s.b[2 * (k - 8)]); return true;
    case PEXT5:
        // Spreads a 1-5-5-5 value over four bytes, with each field at the top of its byte and
        // zeros beneath. 0x7FFF becomes 0x00F8F8F8, and bit 15 moves to bit 31.
        LANES(w, 4,
              ((t.w[k] & 0x1F) << 3) | ((t.w[k] & 0x3E0) << 6) | ((t.w[k] & 0x7C00) << 9) |
                  ((t.w[k] & 0x8000) << 16));
        return true;
    case PPAC5:
        // The reverse of PEXT5, dropping the low three bits of each colour byte and all but the
        // top bit of the highest byte: 0x80FFFFFF becomes 0xFFFF.
        LANES(w, 4,
              ((t.w[k] >> 3) & 0x1F) | ((t.w[k] >> 6) & 0x3E0) | ((t.w[k] >> 9) & 0x7C00) |
                  ((t.w[k] >> 16) & 0x8000));
        return true;
    case PABSW:
        // The most negative value has no positive counterpart, and negating it would overflow, so
        // it is clamped to 0x7FFFFFFF.
        LANES(sw, 4, t.sw[k] == INT32_MIN ? INT32_MAX : t.sw[k] < 0 ? -t.sw[k] : t.sw[k]);
        return true;
    case PABSH:
        LANES(sh, 8, int16_t(t.sh[k] == INT16_MIN ? INT16_MAX : t.sh[k] < 0 ? -t.sh[k] : t.sh[k]));
        return true;
    case PCEQW: LANES(w, 4, s.w[k] == t.w[k] ? 0xFFFFFFFFu : 0u); return true;
    case PCEQH: LANES(h, 8, uint16_t(s.h[k] == t.h[k] ? 0xFFFF : 0)); return true;
    case PCEQB: LANES(b, 16, uint8_t(s.b[k] == t.b[k] ? 0xFF : 0)); return true;
    // The lower four halfwords are subtracted and the upper four added.
    case PADSBH: LANES(h, 8, uint16_t(k < 4 ? s.h[k] - t.h[k] : s.h[k] + t.h[k])); return true;
    case QFSRV: {
        // Shifts the 256-bit value with rs above rt right by sa bits and keeps the low half. At 32
        // the result is words 1 to 3 of rt with word 0 of rs on top. Zero needs its own case
        // because shifting a 128-bit value by 128 is undefined in C++.
        const uint32_t n = cpu::state.sa & 127;
        r.q = n == 0 ? t.q : (t.q >> n) | (s.q << (128 - n));
        return true;
    }
    case PMFHI: r = cpu::state.hi; return true;
    case PMFLO: r = cpu::state.lo; return true;
    // Pairs the lower halfwords of rt with the upper ones of rs, whereas PINTEH below pairs the
    // even halfwords of both.
    case PINTH: LANES(h, 8, (k & 1) ? s.h[4 + (k >> 1)] : t.h[k >> 1]); return true;
    case PINTEH: LANES(h, 8, (k & 1) ? s.h[k - 1] : t.h[k]); return true;
    case PCPYLD: r.d[0] = t.d[0]; r.d[1] = s.d[0]; return true;
    case PCPYUD: r.d[0] = s.d[1]; r.d[1] = t.d[1]; return true;
    case PAND: r.q = s.q & t.q; return true;
    case POR: r.q = s.q | t.q; return true;
    case PXOR: r.q = s.q ^ t.q; return true;
    case PNOR: r.q = ~(s.q | t.q); return true;
    case PEXEH: {
        // In this and the following tables m[k] is the source lane for result lane k. Here
        // halfwords 0 and 2 of each doubleword change places.
        static constexpr uint8_t m[8] = {2, 1, 0, 3, 6, 5, 4, 7};
        LANES(h, 8, t.h[m[k]]);
        return true;
    }
    case PREVH: {
        static constexpr uint8_t m[8] = {3, 2, 1, 0, 7, 6, 5, 4};
        LANES(h, 8, t.h[m[k]]);
        return true;
    }
    case PEXCH: {
        static constexpr uint8_t m[8] = {0, 2, 1, 3, 4, 6, 5, 7};
        LANES(h, 8, t.h[m[k]]);
        return true;
    }
    case PCPYH: LANES(h, 8, t.h[k < 4 ? 0 : 4]); return true;
    case PEXEW: {
        static constexpr uint8_t m[4] = {2, 1, 0, 3};
        LANES(w, 4, t.w[m[k]]);
        return true;
    }
    case PROT3W: {
        // Rotates the three lower words down by one place, with word 0 moving up to word 2, and
        // leaves word 3 where it was.
        static constexpr uint8_t m[4] = {1, 2, 0, 3};
        LANES(w, 4, t.w[m[k]]);
        return true;
    }
    case PEXCW: {
        static constexpr uint8_t m[4] = {0, 2, 1, 3};
        LANES(w, 4, t.w[m[k]]);
        return true;
    }
    default: return false;
    }
}
#undef LANES

// Compares all 64 bits, with signed and unsigned views of the same two values.
bool trap_holds(const Inst& i, uint64_t a, uint64_t b) {
    const int64_t sa = int64_t(a), sb = int64_t(b);
    switch (i.op) {
    case TGE: return sa >= sb;
    case TGEU: return a >= b;
    case TLT: return sa < sb;
    case TLTU: return a < b;
    case TEQ: return a == b;
    case TNE: return a != b;
    case TRAPI: {
        // The immediate is sign-extended even for the unsigned conditions. With 0xFFFF, code 9
        // compares against 0xFFFFFFFFFFFFFFFF, so just that one value traps. For these kinds the
        // rt field selects the condition and names no register.
        const uint64_t imm = uint64_t(int64_t(imm_signed(i.imm)));
        switch (i.rt) {
        case 8: return sa >= int64_t(imm);
        case 9: return a >= imm;
        case 10: return sa < int64_t(imm);
        case 11: return a < imm;
        case 12: return a == imm;
        case 14: return a != imm;
        default: return false;  // 13 and the rest never trap
        }
    }
    default: return false;
    }
}

// Interlocked CFC2 and CTC2 do not wait for a parked VU0 program; the note
// tells the developer that they ran ahead of it.
void interlock_note(const Inst& i) {
    if ((i.word & 1) && vu::vu0_parked) vu::vu0_park_note(vu::PARK_INTERLOCK);
}

}  // namespace

// Kinds handled by exec_common are finished on the first line, and the switch covers the rest of
// the base set. A kind found in neither place stops the run in refuse.
void exec_base(const Inst& i) {
    if (exec_common(i)) return;
    cpu::Cpu& c = cpu::state;
    switch (i.op) {
    case SLLV: set32(i.rd, reg32(i.rt) << (reg32(i.rs) & 31)); return;
    case SRLV: set32(i.rd, reg32(i.rt) >> (reg32(i.rs) & 31)); return;
    case SRAV: set32(i.rd, uint32_t(int32_t(reg32(i.rt)) >> (reg32(i.rs) & 31))); return;
    // The trapping and non-trapping forms share one case, here and for DSUB and DADDI, so overflow
    // simply wraps: 0x80000000 minus 1 gives 0x7FFFFFFF.
    case SUB:
    case SUBU: set32(i.rd, reg32(i.rs) - reg32(i.rt)); return;
    case DSUB:
    case DSUBU: set64(i.rd, reg64(i.rs) - reg64(i.rt)); return;
    case DADDI:
    case DADDIU: set64(i.rt, reg64(i.rs) + uint64_t(int64_t(imm_signed(i.imm)))); return;
    case XOR: set64(i.rd, reg64(i.rs) ^ reg64(i.rt)); return;
    case NOR: set64(i.rd, ~(reg64(i.rs) | reg64(i.rt))); return;
    // The logical immediate is zero-extended, unlike the arithmetic and comparing ones around it,
    // which go through imm_signed.
    case XORI: set64(i.rt, reg64(i.rs) ^ i.imm); return;
    case SLTI: set64(i.rt, int64_t(reg64(i.rs)) < int64_t(imm_signed(i.imm))); return;
    // Sign extension comes first and the unsigned comparison second, so an immediate of 0xFFFF
    // stands for the largest 64-bit value and any other register value is below it.
    case SLTIU: set64(i.rt, reg64(i.rs) < uint64_t(int64_t(imm_signed(i.imm)))); return;
    case DSLL: set64(i.rd, reg64(i.rt) << i.sa); return;
    case DSRL: set64(i.rd, reg64(i.rt) >> i.sa); return;
    case DSRA: set64(i.rd, uint64_t(int64_t(reg64(i.rt)) >> i.sa)); return;
    // The field holds five bits, and the 32 forms add 32 to reach the upper shift amounts: a field
    // of 4 shifts by 36.
    case DSLL32: set64(i.rd, reg64(i.rt) << (i.sa + 32)); return;
    case DSRL32: set64(i.rd, reg64(i.rt) >> (i.sa + 32)); return;
    case DSRA32: set64(i.rd, uint64_t(int64_t(reg64(i.rt)) >> (i.sa + 32))); return;
    case DSLLV: set64(i.rd, reg64(i.rt) << (reg32(i.rs) & 63)); return;
    case DSRLV: set64(i.rd, reg64(i.rt) >> (reg32(i.rs) & 63)); return;
    case DSRAV: set64(i.rd, uint64_t(int64_t(reg64(i.rt)) >> (reg32(i.rs) & 63))); return;
    case MOVZ:
        // The whole 64-bit register is tested, and when the test fails rd keeps its old value.
        if (reg64(i.rt) == 0) set64(i.rd, reg64(i.rs));
        return;
    case MOVN:
        if (reg64(i.rt) != 0) set64(i.rd, reg64(i.rs));
        return;
    case MFHI: set64(i.rd, c.hi.d[0]); return;
    case MFLO: set64(i.rd, c.lo.d[0]); return;
    case MFHI1: set64(i.rd, c.hi.d[1]); return;
    case MFLO1: set64(i.rd, c.lo.d[1]); return;
    case MTHI: c.hi.d[0] = reg64(i.rs); return;
    case MTLO: c.lo.d[0] = reg64(i.rs); return;
    // The last argument picks the HI and LO pair, 0 for the lower doublewords that MFHI and MFLO
    // read and 1 for the upper ones that MFHI1 and MFLO1 read.
    case MULT: cpu::mult(i.rd, reg32(i.rs), reg32(i.rt), 0); return;
    case MULTU: cpu::multu(i.rd, reg32(i.rs), reg32(i.rt), 0); return;
    case MULT1: cpu::mult(i.rd, reg32(i.rs), reg32(i.rt), 1); return;
    case MULTU1: cpu::multu(i.rd, reg32(i.rs), reg32(i.rt), 1); return;
    case DIV: cpu::div(reg32(i.rs), reg32(i.rt), 0); return;
    case DIVU: cpu::divu(reg32(i.rs), reg32(i.rt), 0); return;
    case DIV1: cpu::div(reg32(i.rs), reg32(i.rt), 1); return;
    case DIVU1: cpu::divu(reg32(i.rs), reg32(i.rt), 1); return;
    case SYSCALL: kernel::syscall(i.pc); return;
    case BREAK: cpu::brk(i.pc, i.word);
    // Accepted and ignored, since the interpreter runs one instruction at a time straight against
    // the bus and keeps no data cache.
    case SYNC:
    case CACHE:
    case PREF: return;

    case LH:
        // The chain of casts carries the sign up to 64 bits: 0x8000 is stored as
        // 0xFFFFFFFFFFFF8000. LWU below leaves the upper half zero.
        if (i.rt) set64(i.rt, uint64_t(int64_t(int16_t(mem::rd16(ea(i))))));
        return;
    case LWU:
        if (i.rt) set64(i.rt, mem::rd32(ea(i)));
        return;
    case LWL:
        // The partial loads replace just some bytes of the register, so its old value goes in as
        // well and the merged one comes back.
        if (i.rt) set64(i.rt, mem::LWL(ea(i), reg64(i.rt)));
        return;
    case LWR:
        if (i.rt) set64(i.rt, mem::LWR(ea(i), reg64(i.rt)));
        return;
    case LDL:
        if (i.rt) set64(i.rt, mem::LDL(ea(i), reg64(i.rt)));
        return;
    case LDR:
        if (i.rt) set64(i.rt, mem::LDR(ea(i), reg64(i.rt)));
        return;
    case SH: mem::wr16(ea(i), uint16_t(reg32(i.rt))); return;
    case SWL: mem::SWL(ea(i), reg64(i.rt)); return;
    case SWR: mem::SWR(ea(i), reg64(i.rt)); return;
    case SDL: mem::SDL(ea(i), reg64(i.rt)); return;
    case SDR: mem::SDR(ea(i), reg64(i.rt)); return;
    // There is no test for register 0, because f0 is an ordinary register.
    case LWC1: fr(i.rt) = mem::rd32(ea(i)); return;
    case SWC1: mem::wr32(ea(i), fr(i.rt)); return;
    case LQC2: {
        const u128 v = mem::rd128(ea(i));
        vu::vu0_vf_set(i.rt, &v);
        return;
    }
    case SQC2: mem::wr128(ea(i), vu::vu0_vf(i.rt)); return;

    // COP1: fs is rd, ft is rt, fd is sa.
    case MFC1: set32(i.rt, fr(i.rd)); return;
    case MTC1: fr(i.rd) = reg32(i.rt); return;
    // The cpu procedures return a float, and bits turns it into the pattern to store.
    case ADD_S: fr(i.sa) = cpu::bits(cpu::fpu_add(ff(i.rd), ff(i.rt))); return;
    case SUB_S: fr(i.sa) = cpu::bits(cpu::fpu_sub(ff(i.rd), ff(i.rt))); return;
    case MUL_S: fr(i.sa) = cpu::bits(cpu::fpu_mul(ff(i.rd), ff(i.rt))); return;
    case DIV_S: fr(i.sa) = cpu::bits(cpu::fpu_div(ff(i.rd), ff(i.rt))); return;
    case ADDA_S: c.acc.f = cpu::fpu_add(ff(i.rd), ff(i.rt)); return;
    case SUBA_S: c.acc.f = cpu::fpu_sub(ff(i.rd), ff(i.rt)); return;
    case MULA_S: c.acc.f = cpu::fpu_mul(ff(i.rd), ff(i.rt)); return;
    // The product goes through fpu_mul before fpu_add sees it, so this is two operations and not
    // one fused step. Folding them together could change the low bits of the result.
    case MADD_S: fr(i.sa) = cpu::bits(cpu::fpu_add(c.acc.f, cpu::fpu_mul(ff(i.rd), ff(i.rt)))); return;
    case MSUB_S: fr(i.sa) = cpu::bits(cpu::fpu_sub(c.acc.f, cpu::fpu_mul(ff(i.rd), ff(i.rt)))); return;
    case MADDA_S: c.acc.f = cpu::fpu_add(c.acc.f, cpu::fpu_mul(ff(i.rd), ff(i.rt))); return;
    case MSUBA_S: c.acc.f = cpu::fpu_sub(c.acc.f, cpu::fpu_mul(ff(i.rd), ff(i.rt))); return;
    // Works on the sign bit alone, so every other bit survives whatever the pattern means as a
    // host float.
    case ABS_S: fr(i.sa) = fr(i.rd) & 0x7FFFFFFF; return;
    case NEG_S: fr(i.sa) = fr(i.rd) ^ 0x80000000; return;
    case MOV_S: fr(i.sa) = fr(i.rd); return;
    case CVT_W_S: fr(i.sa) = uint32_t(cpu::cvt_w(ff(i.rd))); return;
    // The register holds an integer pattern here, which must be read as int32_t and not as a
    // float: 0x00000002 becomes 2.0, stored as 0x40000000.
    case CVT_S_W: fr(i.sa) = cpu::bits(float(int32_t(fr(i.rd)))); return;
    case MAX_S:
        // Ordering is by fkey, but what is copied is the raw pattern of the winner. When the keys
        // are equal fs is kept, here and in MIN_S.
        fr(i.sa) = cpu::fkey(ff(i.rt)) > cpu::fkey(ff(i.rd)) ? fr(i.rt) : fr(i.rd);
        return;
    case MIN_S:
        fr(i.sa) = cpu::fkey(ff(i.rt)) < cpu::fkey(ff(i.rd)) ? fr(i.rt) : fr(i.rd);
        return;
    case C_F_S: c.fcr31 &= ~cpu::FCR31_C; return;
    // Comparing keys instead of host floats keeps the host's unordered NaN results out of the
    // condition flag.
    case C_EQ_S: cpu::fcond(cpu::fkey(ff(i.rd)) == cpu::fkey(ff(i.rt))); return;
    case C_LT_S: cpu::fcond(cpu::fkey(ff(i.rd)) < cpu::fkey(ff(i.rt))); return;
    case C_LE_S: cpu::fcond(cpu::fkey(ff(i.rd)) <= cpu::fkey(ff(i.rt))); return;
    default: refuse(i, "is not a base instruction");
    }
}

void exec(const Inst& i) {
    // Counts once for all the paths below, which is why exec_base counts nothing and callers that
    // go through exec_common directly add one themselves.
    core::interp_insns++;
    cpu::Cpu& c = cpu::state;
    // Copies are taken so that rd may name the same register as rs or rt without a lane being
    // overwritten before it is read.
    const Gpr s = *cpu::gpr(i.rs), t = *cpu::gpr(i.rt);
    Gpr r;
    if (mmi_inline(i, s, t, r)) {
        // This write goes through the register pointer, so the test is what keeps register 0 from
        // being changed.
        if (i.rd) *cpu::gpr(i.rd) = r;
        return;
    }
    switch (i.op) {
    case MFSA: set64(i.rd, c.sa); return;
    case MTSA: c.sa = s.w[0] & 0x7F; return;
    // sa is kept as a number of bits, ready for QFSRV. The byte form multiplies by 8 and the
    // halfword form by 16: a register value of 5 with an immediate of 3 gives 6 bytes, stored as
    // 48.
    case MTSAB: c.sa = ((s.w[0] ^ i.imm) & 15) * 8; return;
    case MTSAH: c.sa = ((s.w[0] ^ i.imm) & 7) * 16; return;
    case TGE:
    case TGEU:
    case TLT:
    case TLTU:
    case TEQ:
    case TNE:
    case TRAPI:
        if (trap_holds(i, s.d[0], t.d[0])) cpu::trap(i.pc);
        return;

    case MTHI1: c.hi.d[1] = s.d[0]; return;
    case MTLO1: c.lo.d[1] = s.d[0]; return;
    case PMTHI: c.hi = s; return;
    case PMTLO: c.lo = s; return;
    case PMTHL:
        // The four words of rs go alternately to LO and HI, at words 0 and 2 of each. Words 1 and
        // 3 of both keep their contents.
        c.lo.w[0] = s.w[0];
        c.hi.w[0] = s.w[1];
        c.lo.w[2] = s.w[2];
        c.hi.w[2] = s.w[3];
        return;
    case PMFHL: cpu::pmfhl(i.rd, i.sa); return;
    case MADD: cpu::madd(i.rd, s.w[0], t.w[0], 0, true); return;
    case MADDU: cpu::madd(i.rd, s.w[0], t.w[0], 0, false); return;
    case MADD1: cpu::madd(i.rd, s.w[0], t.w[0], 1, true); return;
    case MADDU1: cpu::madd(i.rd, s.w[0], t.w[0], 1, false); return;
    case PLZCW: cpu::plzcw(s.w[0], s.w[1], i.rd); return;
    // The kinds from here to PDIVBW receive register numbers and not the copies above, so the
    // called procedures read their operands from the CPU state.
    case PMULTW: cpu::pmultw(i.rd, i.rs, i.rt); return;
    case PMULTUW: cpu::pmultuw(i.rd, i.rs, i.rt); return;
    case PMADDW: cpu::pmaddw(i.rd, i.rs, i.rt); return;
    case PMADDUW: cpu::pmadduw(i.rd, i.rs, i.rt); return;
    case PMSUBW: cpu::pmsubw(i.rd, i.rs, i.rt); return;
    case PMULTH: cpu::pmulth(i.rd, i.rs, i.rt); return;
    case PMADDH: cpu::pmaddh(i.rd, i.rs, i.rt); return;
    case PMSUBH: cpu::pmsubh(i.rd, i.rs, i.rt); return;
    case PHMADH: cpu::phmadh(i.rd, i.rs, i.rt); return;
    case PHMSBH: cpu::phmsbh(i.rd, i.rs, i.rt); return;
    case PDIVBW: cpu::pdivbw(i.rs, i.rt); return;
    case PDIVW:
        // Words 0 and 2 are divided separately, each with its own HI and LO pair. Words 1 and 3
        // take no part.
        cpu::div(s.w[0], t.w[0], 0);
        cpu::div(s.w[2], t.w[2], 1);
        return;
    case PDIVUW:
        cpu::divu(s.w[0], t.w[0], 0);
        cpu::divu(s.w[2], t.w[2], 1);
        return;

    // COP0: the register number is rd.
    case MFC0:
        if (i.rd == 15) {
            set32(i.rt, 0x2E20);
        } else if (i.rd == cpu::COP0_COUNT) {
            cpu::spin_dirty |= 1;
            set32(i.rt, cpu::count_get(c));
        } else {
            set32(i.rt, c.cop0[i.rd]);
        }
        return;
    case MTC0:
        if (i.rd == cpu::COP0_COUNT) {
            cpu::count_set(c, t.w[0]);
            cpu::spin_dirty |= 1;
        } else {
            c.cop0[i.rd] = t.w[0];
        }
        return;
    // TLB instructions change nothing and report nothing.
    case TLBR:
    case TLBWI:
    case TLBWR:
    case TLBP: return;
    case ERET: {
        uint32_t& status = c.cop0[cpu::COP0_STATUS];
        // If bit 2 is set it alone is cleared and bit 1 survives; otherwise bit 1 is cleared. A
        // status of 6 becomes 2, and a status of 2 becomes 0. The return itself is left to
        // interp_loop, which ends the run.
        status &= (status & 4) ? ~4u : ~6u;
        return;
    }
    case EI: kernel::ei(); return;
    case DI: c.cop0[cpu::COP0_STATUS] &= ~0x10000u; return;

    // Register 0 reads as a fixed value, and any other number reads fcr31. Writes take effect for
    // register 31 alone.
    case CFC1: set32(i.rt, i.rd == 0 ? 0x2E30 : c.fcr31); return;
    case CTC1:
        if (i.rd == 31) c.fcr31 = t.w[0];
        return;
    case SQRT_S: fr(i.sa) = cpu::bits(cpu::fpu_sqrt(ff(i.rt))); return;
    case RSQRT_S: fr(i.sa) = cpu::bits(cpu::fpu_rsqrt(ff(i.rd), ff(i.rt))); return;

    case QMFC2:
        // Copies all 128 bits at once, past the 32-bit and 64-bit setters, so register 0 has to be
        // excluded here.
        if (i.rt) std::memcpy(cpu::gpr(i.rt), vu::vu0_vf(i.rd), 16);
        return;
    case QMTC2: vu::vu0_vf_set(i.rd, &t); return;
    case CFC2:
        interlock_note(i);
        if (i.rt) set32(i.rt, vu::vu0_ctrl_read(i.rd));
        return;
    case CTC2:
        interlock_note(i);
        vu::vu0_ctrl_write(i.rd, t.w[0]);
        return;
    case VU0: vu::vu0_macro(i.word); return;

    case INVALID:
    case JR:
    case JALR:
    case J:
    case JAL:
    case BLTZ:
    case BGEZ:
    case BLTZL:
    case BGEZL:
    case BLTZAL:
    case BGEZAL:
    case BLTZALL:
    case BGEZALL:
    case BEQ:
    case BNE:
    case BLEZ:
    case BGTZ:
    case BEQL:
    case BNEL:
    case BLEZL:
    case BGTZL:
    case BC0F:
    case BC0T:
    case BC0FL:
    case BC0TL:
    case BC1F:
    case BC1T:
    case BC1FL:
    case BC1TL:
    case BC2F:
    case BC2T:
    case BC2FL:
    // Transfers need the loop's pc, call records and delay slot handling, none of which exist
    // here. One can still arrive from a delay slot or through exec_op, and it stops the run with
    // its name and address.
    case BC2TL: refuse(i, "is handled by the recompiler");
    // exec_base tries exec_common again, which is how a common kind handed directly to exec, as
    // exec_op does, gets carried out.
    default: exec_base(i); return;
    }
}

bool exec_fast(const Inst& i) {
    if (!exec_common(i)) return false;
    core::interp_insns++;
    return true;
}

void exec_step(const Inst& i) {
    if (exec_common(i)) {
        core::interp_insns++;
        return;
    }
    exec(i);
}

// The caller supplies the kind, so just the operand fields are taken from the word. For 0x8FBF0010
// rs is 29, rt is 31 and imm is 0x10. Flow, target and link stay zero, which does no harm because
// exec refuses the transfers that would need them. A kind out of range is replaced by 0 to keep it
// within the enumeration.
ZL_MS_ABI void exec_op(uint32_t pc, uint32_t word, uint32_t op) {
    cpu::spin_dirty |= 1;
    Inst i{};
    i.pc = pc;
    i.word = word;
    i.op = Op(op < r5900::OP_COUNT ? op : 0);
    i.rs = (word >> 21) & 31;
    i.rt = (word >> 16) & 31;
    i.rd = (word >> 11) & 31;
    i.sa = (word >> 6) & 31;
    i.funct = word & 63;
    i.imm = uint16_t(word);
    exec(i);
}

bool cop_cond(uint32_t word) {
    // Bit 16 tells the true form from the false one, and the tested opcode bits are clear for
    // COP0. 0x41010000, a BC0T, gives true directly, and 0x49000000, a BC2F, gives true through
    // the negation. Native code asking here therefore gets the same answer as taken gives the
    // loop.
    const bool tf = (word >> 16) & 1;
    return (word & 0x0C000000) == 0 ? tf : !tf;
}

ZL_MS_ABI bool bc_cond(uint32_t word) { return cop_cond(word); }

}  // namespace ps2::interp
