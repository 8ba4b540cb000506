// The VU instruction executors: vu_op for words in the upper format (the
// FMAC operations and the lower forms that share the format with COP2
// macro instructions), the lower executor for the rest of a pair's lower
// half, data memory with VU0's window onto VU1, and the console's float
// rules that every arithmetic result follows.
#include <bit>
#include <cmath>
#include <cstring>

#include "core/core.h"
#include "ps2/cpu/cpu_arith.h"
#include "ps2/cpu/cpu_calls.h"
#include "ps2/vu/vu_internal.h"

namespace ps2::vu {

namespace {

constexpr uint32_t SIGN = 0x80000000u;

inline uint32_t bits(float f) { return std::bit_cast<uint32_t>(f); }
inline float flt(uint32_t u) { return std::bit_cast<float>(u); }
// The vector units' operand rule on raw bits.
inline uint32_t clampu(uint32_t u) { return bits(cpu::fclamp(flt(u))); }

// A double, rounded toward zero to single precision; below 2^-126 the
// signed zero.
inline float trunc_single(double d) {
    uint64_t b = std::bit_cast<uint64_t>(d);
    // 896 is 1023 - 127, so a field of 896 or less means a magnitude below 2^-126. The sign is bit
    // 63, which lands on bit 31 after the shift.
    if (((b >> 52) & 0x7FF) <= 896) return flt(uint32_t(b >> 32) & SIGN);
    // A double has 52 fraction bits and a single 23. Clearing the 29 extra bits first leaves the
    // cast nothing to round for in-range values, so the host's rounding mode does not matter.
    b &= ~((uint64_t(1) << 29) - 1);
    return float(std::bit_cast<double>(b));
}

inline uint32_t dest_of(uint32_t w) { return (w >> 21) & 0xF; }
// The mask runs from x in bit 3 down to w in bit 0: dest 0xC selects lanes 0 and 1.
inline bool lane_on(uint32_t dest, int k) { return (dest >> (3 - k)) & 1; }

// Lanes outside dest keep their old value. There is no check for vf0 here, so callers must test
// the register number first.
void put_lanes(Vf& target, uint32_t dest, const uint32_t lanes[4]) {
    for (int k = 0; k < 4; k++)
        if (lane_on(dest, k)) target.u[k] = lanes[k];
}

bool stale_logged[2] = {false, false};

const char* reader_name(Vu_Status_Reader r) {
    switch (r) {
    case Window: return "Window";
    case Macro: return "Macro";
    case Fs: return "Fs";
    default: return "Cfc2";
    }
}

[[noreturn]] void unknown_op(const Vu& v, uint32_t word) { cpu::ee_fatal("vu%d: unknown op %08x", unit_of(v), word); }

// The divide unit: the result waits in flight until its cycle.
void q_issue(Vu& v, float result, uint32_t flags, int32_t latency) {
    v.q_next = result;
    v.q_flags = flags;
    // Q itself is not touched here. A DIV issued at cycle 100 with latency 7 is due at cycle 107,
    // and the pend bits record that a result and its flags are waiting.
    v.q_at = v.cycle + latency;
    v.pend |= PEND_Q | PEND_QFLAGS;
}

// The divide flags from the words as stored: a zero divisor gives D, or I
// when the dividend is zero too (a denormal divisor is not zero here).
uint32_t div_flags(uint32_t a, uint32_t b) { return flt(b) == 0.0f ? (flt(a) != 0.0f ? 0x20 : 0x10) : 0; }

// Works like q_issue, but P has no flags to deliver, so a single pend bit is enough.
void p_issue(Vu& v, float result, int32_t latency) {
    v.p_next = result;
    v.p_at = v.cycle + latency;
    v.pend |= PEND_P;
}

// Indexed by op - 0x70. The zeros at 7 and 11 are not used: 0x77 is rejected by op2_lower, and
// 0x7B returns there as WAITP.
constexpr int32_t EFU_LATENCY[15] = {11, 18, 18, 24, 54, 54, 12, 0, 12, 18, 12, 0, 29, 54, 44};

// Expects lanes already clamped by op2_lower. The sums and lengths use fixed lanes, while the
// one-operand functions take the lane picked by fsf. The default case is reached by 0x7E alone.
float efu(uint32_t op, const Vf& c, uint32_t fsf) {
    const float x = c.f[0], y = c.f[1], z = c.f[2], w = c.f[3], s = c.f[fsf];
    switch (op) {
    case 0x70: return cpu::fclamp((x * x + y * y) + z * z);
    case 0x71: return cpu::fdiv(1.0f, x * x + y * y + z * z);
    case 0x72: return std::sqrt(x * x + y * y + z * z);
    case 0x73: return cpu::frsqrt(1.0f, x * x + y * y + z * z);
    case 0x74: return std::atan(cpu::fdiv(y, x));
    case 0x75: return std::atan(cpu::fdiv(z, x));
    case 0x76: return cpu::fclamp(((x + y) + z) + w);
    case 0x78: return std::sqrt(std::fabs(s));
    case 0x79: return cpu::frsqrt(1.0f, s);
    case 0x7A: return cpu::fdiv(1.0f, s);
    case 0x7C: return std::sin(s);
    case 0x7D: return std::atan(s);
    default: return cpu::fclamp(std::exp(-s));
    }
}

inline void vi_set(Vu& v, uint32_t reg, uint32_t value) {
    // vi0 must stay zero, so writes to it are dropped. Other values are cut to 16 bits.
    if ((reg & 15) != 0) v.vi[reg & 15] = uint16_t(value);
}

// IADD, ISUB, IADDI, IAND and IOR skip only a field of 0: 16 reaches vi0.
inline void vi_set5(Vu& v, uint32_t field, uint32_t value) {
    if (field != 0) v.vi[field & 15] = uint16_t(value);
}

// The lower forms of the second table (numbers 0x30 and above).
void op2_lower(Vu& v, uint32_t w, uint32_t op, int32_t pc) {
    const uint32_t ft = (w >> 16) & 31, fs = (w >> 11) & 31, dest = dest_of(w);
    const uint32_t it = ft & 15, is = fs & 15;
    // These selectors share bits 21 to 24 with dest, so an operation that picks single lanes has
    // no lane mask of its own.
    const uint32_t fsf = (w >> 21) & 3, ftf = (w >> 23) & 3;
    Vf& d = v.vf[ft];
    auto load_into = [&](uint32_t n) {
        const Vf q = vu_load_qword(v, n, pc);
        if (ft != 0) put_lanes(d, dest, q.u);
    };
    auto ints = [&](uint32_t value) {
        Vf q;
        q.u[0] = q.u[1] = q.u[2] = q.u[3] = value;
        return q;
    };
    switch (op) {
    case 0x30:  // MOVE
        if (ft != 0) put_lanes(d, dest, v.vf[fs].u);
        return;
    case 0x31: {  // MR32
        const Vf s = v.vf[fs];
        // Rotates the lanes: x takes y, y takes z, z takes w and w takes x. The result is built
        // before any lane is written, so fs and ft may be the same register.
        const uint32_t r[4] = {s.u[1], s.u[2], s.u[3], s.u[0]};
        if (ft != 0) put_lanes(d, dest, r);
        return;
    }
    case 0x34:  // LQI
        // The load uses the address from before the increment.
        load_into(v.vi[is]);
        if (is != 0) v.vi[is] += 1;
        v.vi[0] = 0;
        return;
    case 0x36:  // LQD
        // The decrement comes first, so the load uses the new address. It also applies to vi0,
        // which then addresses 0xFFFF until it is set back to zero below.
        v.vi[is] -= 1;
        load_into(v.vi[is]);
        v.vi[0] = 0;
        return;
    case 0x35:  // SQI
        // In the store forms the address register is it and the data comes from fs, the reverse of
        // the loads.
        vu_store_qword(v, v.vi[it], v.vf[fs], dest);
        if (it != 0) v.vi[it] += 1;
        v.vi[0] = 0;
        return;
    case 0x37:  // SQD
        v.vi[it] -= 1;
        vu_store_qword(v, v.vi[it], v.vf[fs], dest);
        v.vi[0] = 0;
        return;
    case 0x38: {  // DIV
        const uint32_t a = v.vf[fs].u[fsf], b = v.vf[ft].u[ftf];
        // The flags are worked out from the stored words and travel with the result: 1/0 gives
        // 0x20, 0/0 gives 0x10, and a nonzero divisor gives 0.
        q_issue(v, cpu::fdiv(flt(a), flt(b)), div_flags(a, b), 7);
        return;
    }
    case 0x39: {  // SQRT
        const uint32_t b = v.vf[ft].u[ftf];
        q_issue(v, std::sqrt(std::fabs(flt(clampu(b)))), flt(b) < 0.0f ? 0x20 : 0, 7);
        return;
    }
    case 0x3A: {  // RSQRT
        const uint32_t a = v.vf[fs].u[fsf], b = v.vf[ft].u[ftf];
        q_issue(v, cpu::frsqrt(flt(a), flt(b)), div_flags(a, b), 13);
        return;
    }
    case 0x3B: return;  // WAITQ: the pair step waits
    case 0x3C: vi_set(v, it, v.vf[fs].u[fsf]); return;  // MTIR
    case 0x3D: {  // MFIR
        // The 16-bit register is sign-extended: 0xFFFF becomes 0xFFFFFFFF in each selected lane.
        // The bits stay an integer and are not converted to float.
        const uint32_t x = uint32_t(int32_t(int16_t(v.vi[is])));
        const uint32_t r[4] = {x, x, x, x};
        if (ft != 0) put_lanes(d, dest, r);
        return;
    }
    case 0x3E: {  // ILWR
        // One quadword is read, then each selected lane is written to the same register in turn.
        // With more than one lane selected, the last one stays: dest 0xC leaves y.
        const Vf q = vu_load_qword(v, v.vi[is], pc);
        for (int k = 0; k < 4; k++)
            if (lane_on(dest, k)) vi_set(v, it, q.u[k]);
        return;
    }
    case 0x3F: vu_store_qword(v, v.vi[is], ints(v.vi[it]), dest); return;  // ISWR
    case 0x40:  // RNEXT, then as RGET
        // A 23-bit shift register: everything moves up one and bit 0 becomes bit 22 xor bit 4. For
        // example, 0x10 shifts to 0x20, bit 4 was set, and the result is 0x21.
        v.r = ((v.r << 1) & 0x7FFFFE) | (((v.r >> 22) ^ (v.r >> 4)) & 1);
        [[fallthrough]];
    case 0x41: {  // RGET
        // R supplies the fraction under the exponent of 1.0, so the float lies from 1.0 up to but
        // not including 2.0: R = 0x400000 reads as 1.5.
        const uint32_t x = v.r | 0x3F800000u;
        const uint32_t r[4] = {x, x, x, x};
        if (ft != 0) put_lanes(d, dest, r);
        return;
    }
    // R must stay within 23 bits, or the OR in RGET would disturb the exponent and sign.
    case 0x42: v.r = v.vf[fs].u[fsf] & 0x7FFFFF; return;           // RINIT
    case 0x43: v.r = (v.vf[fs].u[fsf] ^ v.r) & 0x7FFFFF; return;  // RXOR
    case 0x64: {  // MFP
        // P is clamped when read, since efu returns some results, such as the square roots,
        // without clamping them.
        const uint32_t x = clampu(bits(v.p));
        const uint32_t r[4] = {x, x, x, x};
        if (ft != 0) put_lanes(d, dest, r);
        return;
    }
    case 0x68:  // XTOP
        if (unit_of(v) == 0) cpu::ee_fatal("vu0: XTOP %08x does not exist on VU0", w);
        // The unit is fixed at 1 because VU0 has already stopped above; XITOP exists on both units
        // and so indexes by unit.
        vi_set(v, it, vifs[1].top);
        return;
    case 0x69: vi_set(v, it, vifs[unit_of(v)].itop); return;  // XITOP
    case 0x6C:  // XGKICK
        if (unit_of(v) == 0) cpu::ee_fatal("vu0: XGKICK %08x does not exist on VU0", w);
        vu1_kick_issue(v.vi[is]);
        return;
    case 0x7B: return;  // WAITP: the pair step waits
    default: break;
    }
    if (op >= 0x70 && op <= 0x7E && op != 0x77) {
        Vf c;
        // The clamp works on a copy, so the source register keeps its raw bits.
        for (int k = 0; k < 4; k++) c.u[k] = clampu(v.vf[fs].u[k]);
        p_issue(v, efu(op, c, fsf), EFU_LATENCY[op - 0x70]);
        return;
    }
    unknown_op(v, w);
}

}  // namespace

// Two 24-bit significands multiply to at most 48 bits, which a double holds exactly. The
// truncation is therefore the one place where precision is lost.
float ps2_mul(float a, float b) { return trunc_single(double(a) * double(b)); }

// Before adding, the smaller operand loses the bits that fall below the larger one's last place.
// For 2^24 + (-1.0) the exponents differ by 24, so -1.0 becomes -0 and the sum stays 16777216,
// where exact arithmetic gives 16777215.
float ps2_add(float a, float b) {
    uint32_t ua = bits(a), ub = bits(b);
    // Magnitudes are compared without the sign, so d cannot be negative and the shift below stays
    // within 0 to 23.
    uint32_t& big = (ub & ~SIGN) > (ua & ~SIGN) ? ub : ua;
    uint32_t& small = &big == &ua ? ub : ua;
    const int32_t d = int32_t((big >> 23) & 0xFF) - int32_t((small >> 23) & 0xFF);
    if (d >= 24) small &= SIGN;
    else small &= ~0u << d;
    return trunc_single(double(flt(ua)) + double(flt(ub)));
}

// Final step for the FMAC results: clamps, writes the selected lanes and derives the flags from
// the clamped values. A null target drops the result but still updates the flags, which is how
// operations on vf0 behave.
void vu_put_flags(Vu& v, Vf* target, uint32_t dest, const uint32_t lanes[4]) {
    uint32_t c[4], mac = 0;
    for (int k = 0; k < 4; k++) {
        c[k] = clampu(lanes[k]);
        // Zero flags fill bits 0 to 3 and sign flags bits 4 to 7, with x highest in both. For dest
        // 0xC with x = -1.0 and y = 0, mac is 0x80 | 0x04 = 0x84.
        if ((c[k] & ~SIGN) == 0) mac |= 1u << (3 - k);
        if (c[k] & SIGN) mac |= 1u << (7 - k);
    }
    mac &= dest | dest << 4;
    if (target) put_lanes(*target, dest, c);
    v.mac = mac;
    const uint32_t r = ((mac & 0x0F) ? 1 : 0) | ((mac & 0xF0) ? 2 : 0);
    // The low four bits describe this operation alone, while the copy shifted up by six is sticky
    // and accumulates. A mac of 0x84 gives r = 3, so the low bits become 3 and 0xC0 is added.
    v.status = (v.status & ~0xFu) | r | r << 6;
    // The low four bits have just been computed, so they are no longer stale. The sticky bits also
    // hold older history and keep their mark.
    if (&v == &vu0) vu0_status_stale &= ~0xFu;
}

// Reports a read of status bits marked stale; it changes no status, and the caller goes on with
// the stored value. compat_unknown is told on every such read, the log line appears once per unit.
void status_stale_check(Vu& v, uint32_t mask, Vu_Status_Reader reader, uint32_t pc) {
    const int unit = unit_of(v);
    const uint32_t stale = unit ? vu1_status_stale : vu0_status_stale;
    if ((stale & mask) == 0) return;
    core::compat_unknown(unit ? 29 : 31, reader, pc, 0, 0, 0);
    if (stale_logged[unit]) return;
    stale_logged[unit] = true;
    core::eprintf_line("vu%d: status read (%v, pc %04x) after compiled code that does not compute it", unit,
                       reader_name(reader), pc);
}

// Decodes the word into a kind and a second operand, then runs one shared lane loop at the end.
// Conversions, CLIP, the integer forms and the second-table lower forms return early. A negative
// pc means a macro instruction, as passed by vu0_macro.
void vu_op(Vu& v, uint32_t w, int32_t pc) {
    const uint32_t funct = w & 0x3F, bc = w & 3, dest = dest_of(w);
    const uint32_t fd = (w >> 6) & 31, fs = (w >> 11) & 31, ft = (w >> 16) & 31;
    // Sources are copied before anything is written, so the target may be one of them.
    const Vf s = v.vf[fs], t = v.vf[ft];
    uint32_t cs[4], ct[4];
    // Arithmetic uses these clamped copies. MAX, MINI, CLIP and the float-to-integer conversions
    // use the raw lanes in s and t.
    for (int k = 0; k < 4; k++) cs[k] = clampu(s.u[k]), ct[k] = clampu(t.u[k]);
    const uint32_t cq = clampu(bits(v.q)), ci = clampu(bits(v.i));

    // The second operand of a lane: broadcast, Q, I or the lanes of ft.
    uint32_t op2[4];
    auto bcast = [&](uint32_t x) { op2[0] = op2[1] = op2[2] = op2[3] = x; };
    enum Kind { Add, Sub, Madd, Msub, Mul, Max, Mini };
    Kind kind;
    // ADDq MADDq ADDi MADDi SUBq MSUBq SUBi MSUBi, in both encodings.
    auto qi_form = [&](uint32_t code) {
        kind = (code & 4) ? ((code & 1) ? Msub : Sub) : ((code & 1) ? Madd : Add);
        bcast((code & 2) ? ci : cq);
    };
    bool to_acc = false;
    uint32_t op = 0;
    if (!is_op2(w)) {
        if (funct < 0x1C) {
            static constexpr Kind K[7] = {Add, Sub, Madd, Msub, Max, Mini, Mul};
            // Each group of four functs shares a kind, and the low two bits pick the broadcast
            // lane: 0x19 gives K[6], Mul, with bc = 1, the y lane.
            kind = K[funct >> 2];
            bcast(kind == Max || kind == Mini ? t.u[bc] : ct[bc]);
        } else if (funct < 0x20) {
            switch (funct) {
            case 0x1C: kind = Mul, bcast(cq); break;
            case 0x1D: kind = Max, bcast(bits(v.i)); break;
            case 0x1E: kind = Mul, bcast(ci); break;
            default: kind = Mini, bcast(bits(v.i)); break;
            }
        } else if (funct < 0x28) {
            qi_form(funct);
        } else {
            switch (funct) {
            case 0x28: kind = Add; break;
            case 0x29: kind = Madd; break;
            case 0x2A: kind = Mul; break;
            case 0x2B: kind = Max; break;
            case 0x2C: kind = Sub; break;
            case 0x2D: kind = Msub; break;
            case 0x2E: {  // OPMSUB
                // Subtracts the crossed products from ACC by flipping the sign of each truncated
                // product. After OPMULA on a and b, OPMSUB with the operands swapped completes the
                // cross product a x b.
                const uint32_t l[4] = {bits(ps2_add(v.acc.f[0], flt(bits(ps2_mul(flt(cs[1]), flt(ct[2]))) ^ SIGN))),
                                       bits(ps2_add(v.acc.f[1], flt(bits(ps2_mul(flt(cs[2]), flt(ct[0]))) ^ SIGN))),
                                       bits(ps2_add(v.acc.f[2], flt(bits(ps2_mul(flt(cs[0]), flt(ct[1]))) ^ SIGN))),
                                       0};
                // The lane mask is fixed at xyz whatever the word says, so w is neither written
                // nor flagged.
                vu_put_flags(v, fd ? &v.vf[fd] : nullptr, 0xE, l);
                return;
            }
            case 0x2F: kind = Mini; break;
            case 0x30: vi_set5(v, fd, v.vi[fs & 15] + v.vi[ft & 15]); return;  // IADD
            case 0x31: vi_set5(v, fd, v.vi[fs & 15] - v.vi[ft & 15]); return;  // ISUB
            // The fd field is the immediate here, sign-extended from five bits: 31 becomes -1, and
            // the range is -16 to 15.
            case 0x32: vi_set5(v, ft, v.vi[fs & 15] + (int32_t(fd << 27) >> 27)); return;  // IADDI
            case 0x34: vi_set5(v, fd, v.vi[fs & 15] & v.vi[ft & 15]); return;  // IAND
            case 0x35: vi_set5(v, fd, v.vi[fs & 15] | v.vi[ft & 15]); return;  // IOR
            case 0x38:  // VCALLMS
            case 0x39:  // VCALLMSR
                // COP2 only: inside a micro program it would start VU0 within its own run.
                if (unit_of(v) != 0 || pc >= 0 || vu0_in_run) unknown_op(v, w);
                // Both forms count in 8-byte pairs, hence the multiplication to get a byte
                // address. VCALLMS carries the number in the word, VCALLMSR takes it from cmsar.
                vu0_call_micro(funct == 0x38 ? ((w >> 6) & 0x7FFF) * 8 : vu0.cmsar * 8);
                return;
            default: unknown_op(v, w);
            }
            if (kind == Max || kind == Mini) std::memcpy(op2, t.u, 16);
            else std::memcpy(op2, ct, 16);
        }
    } else {
        op = op2_of(w);
        // Numbers below 0x30 that reach the shared loop write the accumulator instead of a
        // register.
        if (op >= 0x30) return op2_lower(v, w, op, pc);
        to_acc = true;
        if (op < 0x10 || (op >= 0x18 && op < 0x1C)) {
            // Entries 4 and 5 are fillers: numbers 0x10 to 0x17 are conversions and do not come
            // through this branch.
            static constexpr Kind K[7] = {Add, Sub, Madd, Msub, Add, Add, Mul};
            kind = K[op >> 2];
            bcast(ct[bc]);
        } else if (op < 0x14) {  // ITOF0, 4, 12, 15
            // The integer is read as fixed point with 0, 4, 12 or 15 fraction bits: with ITOF4, 24
            // becomes 24 / 16 = 1.5. No flags change.
            static constexpr float SCALE[4] = {1.0f, 1.0f / 16, 1.0f / 4096, 1.0f / 32768};
            uint32_t r[4];
            for (int k = 0; k < 4; k++) r[k] = clampu(bits(float(s.i[k]) * SCALE[op & 3]));
            if (ft != 0) put_lanes(v.vf[ft], dest, r);
            return;
        } else if (op < 0x18) {  // FTOI0, 4, 12, 15
            // The reverse scaling, applied to the raw lanes: FTOI4 turns 1.5 into 24.
            static constexpr float SCALE[4] = {1.0f, 16.0f, 4096.0f, 32768.0f};
            uint32_t r[4];
            for (int k = 0; k < 4; k++) r[k] = uint32_t(cpu::cvt_w(s.f[k] * SCALE[op & 3]));
            if (ft != 0) put_lanes(v.vf[ft], dest, r);
            return;
        } else {
            switch (op) {
            case 0x1C: kind = Mul, bcast(cq); break;
            case 0x1D: {  // ABS
                uint32_t r[4];
                for (int k = 0; k < 4; k++) r[k] = clampu(s.u[k] & ~SIGN);
                if (ft != 0) put_lanes(v.vf[ft], dest, r);
                return;
            }
            case 0x1E: kind = Mul, bcast(ci); break;
            case 0x1F: {  // CLIP
                // The limit is the magnitude of ft's w lane, so its sign does not matter. Each of
                // x, y and z gives two bits, above the limit and below its negative. With w = 1
                // and fs = (2, -3, 0.5), j is 1 | 8 = 9.
                const float m = flt(t.u[3] & ~SIGN);
                uint32_t j = 0;
                for (int k = 0; k < 3; k++) {
                    if (s.f[k] > m) j |= 1u << (2 * k);
                    if (s.f[k] < -m) j |= 2u << (2 * k);
                }
                // Older results move up six bits, so the 24-bit register holds the last four tests
                // with the newest lowest. A 9 followed by an all-inside test becomes 0x240.
                v.clip = ((v.clip << 6) & 0xFFFFC0) | j;
                return;
            }
            case 0x20: case 0x21: case 0x22: case 0x23: case 0x24: case 0x25: case 0x26: case 0x27: qi_form(op); break;
            case 0x28: kind = Add, std::memcpy(op2, ct, 16); break;
            case 0x29: kind = Madd, std::memcpy(op2, ct, 16); break;
            case 0x2A: kind = Mul, std::memcpy(op2, ct, 16); break;
            case 0x2C: kind = Sub, std::memcpy(op2, ct, 16); break;
            case 0x2D: kind = Msub, std::memcpy(op2, ct, 16); break;
            case 0x2E: {  // OPMULA
                const uint32_t l[4] = {bits(ps2_mul(flt(cs[1]), flt(ct[2]))), bits(ps2_mul(flt(cs[2]), flt(ct[0]))),
                                       bits(ps2_mul(flt(cs[0]), flt(ct[1]))), 0};
                // The products go to ACC and set the flags, ready for an OPMSUB to subtract the
                // other half.
                vu_put_flags(v, &v.acc, 0xE, l);
                return;
            }
            case 0x2F: return;  // NOP
            default: unknown_op(v, w);
            }
        }
    }

    uint32_t r[4];
    switch (kind) {
    case Max:
    case Mini:
        for (int k = 0; k < 4; k++) {
            const int32_t a = int32_t(s.u[k]), b = int32_t(op2[k]);
            const bool both_neg = a < 0 && b < 0;
            // Float bits compare like signed integers, except that the order reverses when both
            // are negative. For the maximum of -1.0 (0xBF800000) and -2.0 (0xC0000000), the
            // smaller integer wins, giving -1.0.
            const bool take_a = (kind == Max) != both_neg ? a >= b : a <= b;
            r[k] = uint32_t(take_a ? a : b);
        }
        // MAX and MINI leave the flags alone and have no accumulator form, so they bypass
        // vu_put_flags.
        if (fd != 0) put_lanes(v.vf[fd], dest, r);
        return;
    case Add:
        for (int k = 0; k < 4; k++) r[k] = bits(ps2_add(flt(cs[k]), flt(op2[k])));
        break;
    case Sub:
        for (int k = 0; k < 4; k++) r[k] = bits(ps2_add(flt(cs[k]), flt(op2[k] ^ SIGN)));
        break;
    case Mul:
        for (int k = 0; k < 4; k++) r[k] = bits(ps2_mul(flt(cs[k]), flt(op2[k])));
        break;
    case Madd:
        // The product is truncated before it is added, so this is two rounding steps and not a
        // fused multiply-add.
        for (int k = 0; k < 4; k++) r[k] = bits(ps2_add(v.acc.f[k], ps2_mul(flt(cs[k]), flt(op2[k]))));
        break;
    case Msub:
        for (int k = 0; k < 4; k++)
            r[k] = bits(ps2_add(v.acc.f[k], flt(bits(ps2_mul(flt(cs[k]), flt(op2[k]))) ^ SIGN)));
        break;
    }
    vu_put_flags(v, to_acc ? &v.acc : (fd ? &v.vf[fd] : nullptr), dest, r);
}

// ---------------------------------------------------------------------------
// Data memory.

Vf vu_load_qword(Vu& v, uint32_t n, int32_t pc) {
    // n counts quadwords. On VU0, bit 0x400 selects VU1's registers instead of memory; other
    // addresses wrap, so in a 4096-byte memory n = 0x101 reads from byte 16.
    if (&v == &vu0 && (n & 0x400)) return vu1_window_read(n, pc);
    Vf q;
    std::memcpy(&q, v.mem.data() + ((size_t(n) * 16) % v.mem.size()), 16);
    return q;
}

void vu_store_qword(Vu& v, uint32_t n, const Vf& value, uint32_t dest) {
    if (&v == &vu0 && (n & 0x400)) return vu1_window_write(n, value, dest);
    const size_t at = (size_t(n) * 16) % v.mem.size();
    // Must come before the write below, while memory still holds the old quadword.
    if (&v == &vu1 && v.kick != 0) vu1_kick_keep(uint32_t(at));
    Vf q;
    // The quadword is read first so that lanes outside dest go back unchanged.
    std::memcpy(&q, v.mem.data() + at, 16);
    put_lanes(q, dest, value.u);
    std::memcpy(v.mem.data() + at, &q, 16);
}

Vf vu1_window_read(uint32_t n, int32_t pc) {
    // The low six bits choose the register: 0 to 31 are vf, 32 to 47 are vi, and the rest are
    // control registers. 0x422 gives 34, which is vi2. Integer and control values arrive in x with
    // the other lanes zero, and unlisted numbers read as zero.
    const uint32_t c = n & 0x3F;
    Vf q{};
    if (c < 32) return vu1.vf[c];
    if (c < 48) {
        q.u[0] = vu1.vi[c - 32];
        return q;
    }
    switch (c) {
    case 48:
        if (pc < 0) status_stale_check(vu1, 0xFFF, Macro, 0);
        else status_stale_check(vu1, 0xFFF, Window, uint32_t(pc));
        q.u[0] = vu1.status;
        break;
    case 49: q.u[0] = vu1.mac; break;
    case 50: q.u[0] = vu1.clip; break;
    case 52: q.u[0] = vu1.r | 0x3F800000u; break;
    case 53: q.u[0] = bits(vu1.i); break;
    case 54: q.u[0] = bits(vu1.q); break;
    case 55: q.u[0] = bits(vu1.p); break;
    case 58: q.u[0] = vu1.tpc; break;
    default: break;
    }
    return q;
}

void vu1_window_write(uint32_t n, const Vf& value, uint32_t dest) {
    const uint32_t c = n & 0x3F;
    if (c < 32) {
        if (c != 0) put_lanes(vu1.vf[c], dest, value.u);
        return;
    }
    // Integer and control registers take their value from x, so a store without the x lane changes
    // nothing.
    if (!lane_on(dest, 0)) return;
    const uint32_t x = value.u[0];
    if (c < 48) {
        if (c != 32) vu1.vi[c - 32] = uint16_t(x);
        return;
    }
    // Status, mac, clip and tpc can be read through the window but have no case here, so writes to
    // them are ignored.
    switch (c) {
    case 52: vu1.r = x & 0x7FFFFF; break;
    case 53: vu1.i = flt(x); break;
    case 54: vu1.q = flt(x); break;
    case 55: vu1.p = flt(x); break;
    default: break;
    }
}

// ---------------------------------------------------------------------------
// The lower executor.

uint64_t vu_lower(Vu& v, uint32_t w, uint32_t pc) {
    const uint32_t opcode = w >> 25;
    if (opcode == LOWER_FORMS) {
        vu_op(v, w, int32_t(pc));
        return 0;
    }
    const uint32_t dest = dest_of(w), it = (w >> 16) & 15, is = (w >> 11) & 15, fs = (w >> 11) & 31;
    const uint32_t ft = (w >> 16) & 31;
    const int32_t imm11 = int32_t(w << 21) >> 21;
    // The unsigned immediate is split around the register fields: bits 21 to 24 become bits 11 to
    // 14.
    const uint32_t imm15 = ((w >> 21) & 0xF) << 11 | (w & 0x7FF);
    const uint32_t imm12 = ((w >> 21) & 1) << 11 | (w & 0x7FF);
    const uint32_t imm24 = w & 0xFFFFFF;
    // Offsets count pairs from the one after the branch: at pc 0x100, imm11 = -2 gives 0x100 + 8 -
    // 16 = 0xF8.
    const uint64_t target = uint64_t(uint32_t(int32_t(pc) + 8 + imm11 * 8)) << 32;
    auto taken = [&](bool t) { return target | (t ? 1 : 0); };
    // Conditional branches read their registers through branch_value, not straight from vi.
    auto bv = [&](uint32_t reg) { return branch_value(v, reg, pc); };
    // Flag tests read these saved copies, not the current registers that vu_put_flags, CLIP and
    // FSSET write.
    const uint32_t old_clip = v.old_clip[2], old_status = v.old_status[2], old_mac = v.old_mac[2];
    switch (opcode) {
    case 0x00: {  // LQ
        // The sum is cut to 16 bits before it is used, so vi = 0 with offset -1 addresses 0xFFFF.
        const Vf q = vu_load_qword(v, uint16_t(v.vi[is] + imm11), int32_t(pc));
        if (ft != 0) put_lanes(v.vf[ft], dest, q.u);
        return 0;
    }
    case 0x01: vu_store_qword(v, uint16_t(v.vi[it] + imm11), v.vf[fs], dest); return 0;  // SQ
    case 0x04: {                                                                            // ILW
        const Vf q = vu_load_qword(v, uint16_t(v.vi[is] + imm11), int32_t(pc));
        for (int k = 0; k < 4; k++)
            if (lane_on(dest, k)) vi_set(v, it, q.u[k]);
        return 0;
    }
    case 0x05: {  // ISW
        Vf q;
        q.u[0] = q.u[1] = q.u[2] = q.u[3] = v.vi[it];
        vu_store_qword(v, uint16_t(v.vi[is] + imm11), q, dest);
        return 0;
    }
    case 0x08: vi_set(v, it, v.vi[is] + imm15); return 0;  // IADDIU
    case 0x09: vi_set(v, it, v.vi[is] - imm15); return 0;  // ISUBIU
    // The clip tests have a 24-bit immediate that leaves no room for a target field, so their
    // result goes to vi1.
    case 0x10: v.vi[1] = (old_clip & 0xFFFFFF) == imm24; return 0;
    case 0x11: v.clip = imm24; return 0;
    case 0x12: v.vi[1] = (old_clip & imm24) != 0; return 0;
    case 0x13: v.vi[1] = ((old_clip | imm24) & 0xFFFFFF) == 0xFFFFFF; return 0;
    case 0x14:  // FSEQ
        status_stale_check(v, 0xFFF, Fs, pc);
        vi_set(v, it, (old_status & 0xFFF) == imm12);
        return 0;
    case 0x15:  // FSSET
        // Replaces the upper six bits and keeps the lower six, which belong to the most recent
        // operations.
        v.status = (imm12 & 0xFC0) | (v.status & 0x3F);
        if (&v == &vu0) vu0_status_stale &= 0x3F;
        return 0;
    case 0x16:  // FSAND
        // Just the masked bits matter here, so stale bits outside the mask are not reported. This
        // matches what micro_status_reads counts for FSAND.
        status_stale_check(v, imm12, Fs, pc);
        vi_set(v, it, old_status & imm12);
        return 0;
    case 0x17:  // FSOR
        status_stale_check(v, 0xFFF, Fs, pc);
        vi_set(v, it, ((old_status & 0xFFF) | imm12) == 0xFFF);
        return 0;
    case 0x18: vi_set(v, it, (old_mac & 0xFFFF) == v.vi[is]); return 0;               // FMEQ
    case 0x1A: vi_set(v, it, old_mac & v.vi[is]); return 0;                            // FMAND
    case 0x1B: vi_set(v, it, ((old_mac | v.vi[is]) & 0xFFFF) == 0xFFFF); return 0;    // FMOR
    case 0x1C: vi_set(v, it, old_clip & 0xFFF); return 0;                              // FCGET
    case 0x20: return taken(true);                                                     // B
    // The link skips the branch and its delay slot and is stored in pairs: from pc 0x100 it is
    // 0x110 / 8 = 0x22. JR multiplies by 8 to get the address back.
    case 0x21: vi_set(v, it, (pc + 16) >> 3); return taken(true);                      // BAL
    case 0x24:                                                                         // JR
    case 0x25: {                                                                       // JALR
        // The target is read before the link is written, so JALR works when both fields name the
        // same register.
        const uint32_t to = uint32_t(v.vi[is]) * 8;
        if (capture_active(unit_of(v))) vu_capture(unit_of(v), to, nullptr);
        if (opcode == 0x25) vi_set(v, it, (pc + 16) >> 3);
        return uint64_t(to) << 32 | 1;
    }
    case 0x28: return taken(bv(it) == bv(is));
    case 0x29: return taken(bv(it) != bv(is));
    // Bit 15 is the sign of a 16-bit register, so this tests for less than zero; the cases below
    // cast to int16_t for the same reason.
    case 0x2C: return taken((bv(is) & 0x8000) != 0);
    case 0x2D: return taken(int16_t(bv(is)) > 0);
    case 0x2E: return taken(int16_t(bv(is)) <= 0);
    case 0x2F: return taken(int16_t(bv(is)) >= 0);
    default: cpu::ee_fatal("vu%d: unknown lower op %08x at %04x", unit_of(v), w, pc);
    }
}

}  // namespace ps2::vu
