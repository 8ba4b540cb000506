// The EE's multiply/divide units, parallel multiplies and console float
// rules. The float procedures take the host's IEEE result whenever neither
// the operands nor the result are special (a denormal or exponent 255) and
// only then fall back to the slower exact forms, so the common case costs one
// host operation and a few compares.
#include "ps2/cpu/cpu_arith.h"

#include <bit>
#include <cmath>

namespace ps2::cpu {

namespace {

constexpr uint32_t SIGN = 0x80000000u;
// The largest finite host float. The vector-unit forms at the end clamp to it, while the FPU forms
// saturate to FMAX.
constexpr uint32_t IEEE_MAX = 0x7F7FFFFFu;

uint32_t exp_of(uint32_t u) { return (u >> 23) & 255; }
// The new exponent must lie in 0 to 255, since a larger one would spill into the sign bit.
uint32_t with_exp(uint32_t u, uint32_t e) { return (u & ~0x7F800000u) | (e << 23); }

// Zero is not special. For the rest one compare catches both ends: a denormal wraps to a huge
// value (1 becomes 0xFF800001), and exponent 255 starts at exactly 0x7F000000 after the
// subtraction.
bool fspecial(uint32_t u) {
    uint32_t t = u & 0x7FFFFFFFu;
    return t != 0 && t - 0x00800000u >= 0x7F000000u;
}

// Reads a float by the console's rules: exponent 0 is a signed zero, and exponent 255 is an
// ordinary number. The latter is taken at exponent 254 and doubled, so 0x7F800000 becomes 2^127 *
// 2 = 2^128 instead of infinity.
double widen(uint32_t u) {
    uint32_t e = exp_of(u);
    if (e == 0) return (u & SIGN) ? -0.0 : 0.0;
    if (e == 255) return 2.0 * double(from_bits(with_exp(u, 254)));
    return double(from_bits(u));
}

float narrow(double d) {
    uint64_t db = std::bit_cast<uint64_t>(d);
    uint32_t sign = uint32_t(db >> 32) & SIGN;
    uint32_t e = uint32_t(db >> 52) & 0x7FF;
    // The double's exponent is biased by 1023, so 1152 means 2^129 and up. Host infinities and
    // NaNs carry 2047 and saturate here too.
    if (e >= 1152) return from_bits(sign | FMAX);
    // 896 stands for 2^-127, so everything below the smallest normal float, 2^-126, becomes a
    // signed zero.
    if (e <= 896) return from_bits(sign);
    if (e == 1151) {  // [2^128, 2^129): only the console's exponent 255 holds it
        // Halving brings the value into float range, and the exponent is raised again in the bits:
        // 2^128 gives 2^127 with exponent 254, then 255. If the halved value rounds up to 2^128,
        // the result saturates.
        uint32_t h = bits(float(d / 2));
        if (exp_of(h) == 255) return from_bits(sign | FMAX);
        return from_bits(with_exp(h, exp_of(h) + 1));
    }
    // A value just under 2^128 may round up to the host's infinity. Its bits, 0x7F800000, are what
    // widen reads as 2^128, so this needs no case of its own.
    return float(d);
}

Gpr& reg(uint32_t n) { return *gpr(n); }

// The unit, 0 or 1, picks the 64-bit half of lo and hi. Each 32-bit half of the product is
// extended on its own, so the full product has to be rebuilt from the low words, as madd does.
void write_lo_hi(uint32_t unit, uint64_t p) {
    state.lo.d[unit] = sx32(uint32_t(p));
    state.hi.d[unit] = sx32(uint32_t(p >> 32));
}

enum class Word_Mul { Signed, Unsigned, Add_Signed, Add_Unsigned, Sub };

void word_multiply(uint32_t rd, uint32_t rs, uint32_t rt, Word_Mul kind) {
    // The sources are copied first because rd may name the same register as rs or rt.
    const Gpr s = reg(rs), t = reg(rt);
    Gpr out = reg(rd);
    for (int k = 0; k < 2; k++) {
        // Only words 0 and 2 take part, one for each 64-bit half of the result.
        uint32_t a = s.w[2 * k], b = t.w[2 * k];
        uint64_t p = (kind == Word_Mul::Unsigned || kind == Word_Mul::Add_Unsigned)
                         ? uint64_t(a) * b
                         : uint64_t(int64_t(int32_t(a)) * int32_t(b));
        // The accumulator is read before write_lo_hi replaces it. Sums and differences are
        // unsigned, so they wrap modulo 2^64.
        uint64_t acc = uint64_t(state.hi.w[2 * k]) << 32 | state.lo.w[2 * k];
        if (kind == Word_Mul::Add_Signed || kind == Word_Mul::Add_Unsigned) p += acc;
        if (kind == Word_Mul::Sub) p = acc - p;
        write_lo_hi(k, p);
        // rd receives the whole 64-bit result, not just the part that went to lo.
        out.d[k] = p;
    }
    if (rd) reg(rd) = out;
}

// The multiply results as the halfword forms put them in rd.
void rd_from_lo_hi_even(uint32_t rd) {
    if (!rd) return;
    Gpr& d = reg(rd);
    d.w[0] = state.lo.w[0];
    d.w[1] = state.hi.w[0];
    d.w[2] = state.lo.w[2];
    d.w[3] = state.hi.w[2];
}

enum class Half_Mul { Set, Add, Sub };

void half_multiply(uint32_t rd, uint32_t rs, uint32_t rt, Half_Mul kind) {
    const Gpr s = reg(rs), t = reg(rt);
    uint32_t p[8];
    // The product of two signed halfwords fits 32 bits: the extreme, -32768 squared, is 2^30.
    for (int i = 0; i < 8; i++) p[i] = uint32_t(int32_t(s.sh[i]) * int32_t(t.sh[i]));
    // Products 0, 1, 4 and 5 go to lo and 2, 3, 6 and 7 to hi. Since rd then takes words 0 and 2
    // of each, it ends up with products 0, 2, 4 and 6.
    const uint32_t lo[4] = {p[0], p[1], p[4], p[5]}, hi[4] = {p[2], p[3], p[6], p[7]};
    for (int j = 0; j < 4; j++) {
        switch (kind) {
        case Half_Mul::Set: state.lo.w[j] = lo[j]; state.hi.w[j] = hi[j]; break;
        // The accumulating forms work on unsigned words, so they wrap around and do not saturate.
        case Half_Mul::Add: state.lo.w[j] += lo[j]; state.hi.w[j] += hi[j]; break;
        case Half_Mul::Sub: state.lo.w[j] -= lo[j]; state.hi.w[j] -= hi[j]; break;
        }
    }
    rd_from_lo_hi_even(rd);
}

void horizontal_multiply(uint32_t rd, uint32_t rs, uint32_t rt, bool subtract) {
    const Gpr s = reg(rs), t = reg(rt);
    for (int j = 0; j < 4; j++) {
        uint32_t l = uint32_t(int32_t(s.sh[2 * j]) * int32_t(t.sh[2 * j]));
        uint32_t h = uint32_t(int32_t(s.sh[2 * j + 1]) * int32_t(t.sh[2 * j + 1]));
        // Even pairs land in lo and odd ones in hi, at word 0 or 2. Pair 3, halfwords 6 and 7,
        // thus goes to words 2 and 3 of hi.
        Gpr& dst = (j & 1) ? state.hi : state.lo;
        int w = (j >> 1) * 2;
        dst.w[w] = subtract ? h - l : h + l;
        // The neighbouring word keeps the odd halfword's product, complemented when subtracting.
        // It stays in lo or hi, because rd takes only words 0 and 2.
        dst.w[w + 1] = subtract ? ~h : h;
    }
    rd_from_lo_hi_even(rd);
}

// Counts the bits below the sign bit that repeat it. Negative words are complemented so that one
// count serves both signs: 0x0000FFFF has 16 leading zeros and gives 15, while 0 and 0xFFFFFFFF
// both give 31.
uint32_t plzw(uint32_t w) {
    if (w & SIGN) w = ~w;
    return w == 0 ? 31 : uint32_t(std::countl_zero(w)) - 1;
}

// Signed 32-bit division as the divider gives it, including division by
// zero and the one overflowing quotient.
void signed_divide(int32_t n, int32_t d, uint32_t* q, uint32_t* r) {
    // The two special cases must be caught before the host division, which is undefined in C++ for
    // both. Otherwise the quotient truncates toward zero and the remainder takes the dividend's
    // sign: -7 / 2 gives -3 and -1.
    if (d == 0) {
        *q = n < 0 ? 1 : 0xFFFFFFFFu;
        *r = uint32_t(n);
    } else if (n == INT32_MIN && d == -1) {
        *q = 0x80000000u;
        *r = 0;
    } else {
        *q = uint32_t(n / d);
        *r = uint32_t(n % d);
    }
}

}  // namespace

// ---------------------------------------------------------------------------
// Multiply and divide

void mult(uint32_t rd, uint32_t a, uint32_t b, uint32_t unit) {
    write_lo_hi(unit, uint64_t(int64_t(int32_t(a)) * int32_t(b)));
    // Whichever unit did the work, the result goes to the low half of rd; the upper half is left
    // alone.
    if (rd) reg(rd).d[0] = state.lo.d[unit];
}

void multu(uint32_t rd, uint32_t a, uint32_t b, uint32_t unit) {
    write_lo_hi(unit, uint64_t(a) * b);
    if (rd) reg(rd).d[0] = state.lo.d[unit];
}

void madd(uint32_t rd, uint32_t a, uint32_t b, uint32_t unit, bool is_signed) {
    uint64_t acc = uint64_t(state.hi.w[2 * unit]) << 32 | state.lo.w[2 * unit];
    // Signedness matters only for the product; the addition to the accumulator is the same modulo
    // 2^64 either way.
    uint64_t p = is_signed ? uint64_t(int64_t(int32_t(a)) * int32_t(b)) : uint64_t(a) * b;
    write_lo_hi(unit, acc + p);
    if (rd) reg(rd).d[0] = state.lo.d[unit];
}

ZL_MS_ABI void div(uint32_t a, uint32_t b, uint32_t unit) {
    uint32_t q, r;
    signed_divide(int32_t(a), int32_t(b), &q, &r);
    state.lo.d[unit] = sx32(q);
    state.hi.d[unit] = sx32(r);
}

ZL_MS_ABI void divu(uint32_t a, uint32_t b, uint32_t unit) {
    // Division by zero gives a quotient of all ones and leaves the dividend as the remainder.
    state.lo.d[unit] = b ? sx32(a / b) : ~uint64_t(0);
    state.hi.d[unit] = sx32(b ? a % b : a);
}

// ---------------------------------------------------------------------------
// Parallel procedures

ZL_MS_ABI void plzcw(uint32_t w0, uint32_t w1, uint32_t rd) {
    if (rd) reg(rd).d[0] = uint64_t(plzw(w1)) << 32 | plzw(w0);
}

ZL_MS_ABI void pmultw(uint32_t rd, uint32_t rs, uint32_t rt) { word_multiply(rd, rs, rt, Word_Mul::Signed); }
ZL_MS_ABI void pmultuw(uint32_t rd, uint32_t rs, uint32_t rt) { word_multiply(rd, rs, rt, Word_Mul::Unsigned); }
ZL_MS_ABI void pmaddw(uint32_t rd, uint32_t rs, uint32_t rt) { word_multiply(rd, rs, rt, Word_Mul::Add_Signed); }
ZL_MS_ABI void pmadduw(uint32_t rd, uint32_t rs, uint32_t rt) { word_multiply(rd, rs, rt, Word_Mul::Add_Unsigned); }
ZL_MS_ABI void pmsubw(uint32_t rd, uint32_t rs, uint32_t rt) { word_multiply(rd, rs, rt, Word_Mul::Sub); }
ZL_MS_ABI void pmulth(uint32_t rd, uint32_t rs, uint32_t rt) { half_multiply(rd, rs, rt, Half_Mul::Set); }
ZL_MS_ABI void pmaddh(uint32_t rd, uint32_t rs, uint32_t rt) { half_multiply(rd, rs, rt, Half_Mul::Add); }
ZL_MS_ABI void pmsubh(uint32_t rd, uint32_t rs, uint32_t rt) { half_multiply(rd, rs, rt, Half_Mul::Sub); }
void phmadh(uint32_t rd, uint32_t rs, uint32_t rt) { horizontal_multiply(rd, rs, rt, false); }
ZL_MS_ABI void phmsbh(uint32_t rd, uint32_t rs, uint32_t rt) { horizontal_multiply(rd, rs, rt, true); }

ZL_MS_ABI void pdivbw(uint32_t rs, uint32_t rt) {
    const Gpr s = reg(rs);
    const int32_t d = reg(rt).sh[0];
    // All four words share one divisor, the lowest signed halfword of rt. Quotients and remainders
    // stay 32 bits wide, one for each word of lo and hi.
    for (int i = 0; i < 4; i++) signed_divide(s.sw[i], d, &state.lo.w[i], &state.hi.w[i]);
}

ZL_MS_ABI void pmfhl(uint32_t rd, uint32_t format) {
    if (!rd) return;
    const Gpr lo = state.lo, hi = state.hi;
    Gpr out{};
    switch (format) {
    case 0: out.w[0] = lo.w[0]; out.w[1] = hi.w[0]; out.w[2] = lo.w[2]; out.w[3] = hi.w[2]; break;
    case 1: out.w[0] = lo.w[1]; out.w[1] = hi.w[1]; out.w[2] = lo.w[3]; out.w[3] = hi.w[3]; break;
    case 2:
        // Each 64-bit accumulator is clamped to the signed 32-bit range and stored sign-extended:
        // 0x100000000 becomes 0x7FFFFFFF.
        for (int k = 0; k < 2; k++)
            out.sd[k] = sat<int32_t>(int64_t(uint64_t(hi.w[2 * k]) << 32 | lo.w[2 * k]));
        break;
    case 3: {
        // Keeps the low halfword of each word and simply cuts off the rest, unlike format 4.
        const uint16_t h[8] = {lo.h[0], lo.h[2], hi.h[0], hi.h[2], lo.h[4], lo.h[6], hi.h[4], hi.h[6]};
        for (int i = 0; i < 8; i++) out.h[i] = h[i];
        break;
    }
    case 4: {
        // Takes the words in the same order as format 3 but saturates each one, so 70000 becomes
        // 32767.
        const int32_t w[8] = {lo.sw[0], lo.sw[1], hi.sw[0], hi.sw[1], lo.sw[2], lo.sw[3], hi.sw[2], hi.sw[3]};
        for (int i = 0; i < 8; i++) out.sh[i] = sat<int16_t>(w[i]);
        break;
    }
    default: break;  // unknown sub-forms write zero
    }
    reg(rd) = out;
}

// ---------------------------------------------------------------------------
// FPU

ZL_MS_ABI float fpu_slow(Fpu_Op op, float a, float b) {
    // Doubles have room for operands and results beyond the float range, so nothing overflows
    // before narrow applies the console's limits. Sqrt ignores b.
    const double x = widen(bits(a)), y = widen(bits(b));
    switch (op) {
    case Fpu_Op::Add: return narrow(x + y);
    case Fpu_Op::Sub: return narrow(x - y);
    case Fpu_Op::Mul: return narrow(x * y);
    case Fpu_Op::Div: return narrow(x / y);
    case Fpu_Op::Sqrt: return narrow(std::sqrt(std::fabs(x)));
    }
    return 0.0f;
}

float fpu_wide(uint32_t ua, uint32_t ub) {
    // Both operands are halved through their exponents so that the host sum stays clear of
    // infinity where it can. Exponents 0 and 1 cannot be lowered within the normal range and
    // become signed zeros.
    auto halve = [](uint32_t u) { return exp_of(u) >= 2 ? with_exp(u, exp_of(u) - 1) : (u & SIGN); };
    // For 2^127 + 2^127 the halves add up to 2^127, exponent 254, and the last line raises it to
    // 255, the console's 2^128.
    uint32_t r = bits(from_bits(halve(ua)) + from_bits(halve(ub)));
    uint32_t e = exp_of(r);
    if (e == 0) return from_bits(r);
    // The halved sum has already reached 2^128, so the true one is at least 2^129 and saturates.
    if (e == 255) return from_bits((r & SIGN) | FMAX);
    return from_bits(with_exp(r, e + 1));
}

namespace {

uint32_t max_exp(uint32_t a, uint32_t b, uint32_t c) {
    uint32_t e = exp_of(a) > exp_of(b) ? exp_of(a) : exp_of(b);
    return e > exp_of(c) ? e : exp_of(c);
}

}  // namespace

float fpu_add(float a, float b) {
    const float r = a + b;
    const uint32_t ua = bits(a), ub = bits(b), ur = bits(r);
    if (!fspecial(ua) && !fspecial(ub) && !fspecial(ur)) return r;
    // Exponent 255 in an operand or the result needs the halving path. What remains involves only
    // denormals, which fpu_slow turns into zeros.
    if (max_exp(ua, ub, ur) == 255) return fpu_wide(ua, ub);
    return fpu_slow(Fpu_Op::Add, a, b);
}

float fpu_sub(float a, float b) {
    const float r = a - b;
    const uint32_t ua = bits(a), ub = bits(b), ur = bits(r);
    if (!fspecial(ua) && !fspecial(ub) && !fspecial(ur)) return r;
    // Flipping the sign of b lets fpu_wide, which only adds, do the subtraction.
    if (max_exp(ua, ub, ur) == 255) return fpu_wide(ua, ub ^ SIGN);
    return fpu_slow(Fpu_Op::Sub, a, b);
}

float fpu_mul(float a, float b) {
    const float r = a * b;
    const uint32_t ua = bits(a), ub = bits(b), ur = bits(r);
    if (!fspecial(ua) && !fspecial(ub) && !fspecial(ur)) return r;
    const uint32_t sign = (ua ^ ub) & SIGN;
    // This must come before the exponent is lowered, and it also covers zero times an exponent-255
    // operand, for which the host yields a NaN.
    if (exp_of(ua) == 0 || exp_of(ub) == 0 || exp_of(ur) == 0) return from_bits(sign);
    // Halve the larger operand so the host product stays finite, then double.
    const uint32_t x = exp_of(ub) == 255 ? ub : ua, y = exp_of(ub) == 255 ? ua : ub;
    // For 2^100 * 2^28 the host product is infinite; with one operand halved it is 2^127, and
    // raising exponent 254 to 255 gives the console's 2^128.
    const uint32_t h = bits(from_bits(with_exp(x, exp_of(x) - 1)) * from_bits(y));
    if (exp_of(h) == 255) return from_bits(sign | FMAX);
    return from_bits(with_exp(h, exp_of(h) + 1));
}

float fpu_div(float a, float b) {
    const uint32_t ua = bits(a), ub = bits(b);
    // A zero or denormal divisor gives the signed maximum whatever the dividend is, even for 0 /
    // 0.
    if (exp_of(ub) == 0) return from_bits(((ua ^ ub) & SIGN) | FMAX);
    const float r = a / b;
    if (fspecial(ua) || fspecial(ub) || fspecial(bits(r))) return fpu_slow(Fpu_Op::Div, a, b);
    return r;
}

float fpu_sqrt(float x) {
    // The sign is dropped, so a negative input gives the root of its magnitude.
    const uint32_t u = bits(x) & 0x7FFFFFFFu;
    const uint32_t e = exp_of(u);
    if (e == 0) return 0.0f;
    if (e == 255) {
        // Exponent 253 stands for a quarter of the value, whose root is half the wanted one. For
        // 2^128 that is the root of 2^126, 2^63, and one exponent step makes it 2^64.
        const uint32_t r = bits(std::sqrt(from_bits(with_exp(u, 253))));
        return from_bits(with_exp(r, exp_of(r) + 1));
    }
    return narrow(std::sqrt(double(from_bits(u))));
}

float fpu_rsqrt(float a, float b) {
    const uint32_t ua = bits(a), ub = bits(b);
    // The root carries no sign, so only the sign of a counts.
    if (exp_of(ub) == 0) return from_bits((ua & SIGN) | FMAX);
    return fpu_div(a, fpu_sqrt(b));
}

int32_t cvt_w(float x) {
    const uint32_t u = bits(x);
    // Exponent 158 means a magnitude of 2^31 or more, where the C++ cast would be undefined.
    // Smaller values truncate toward zero, so -1.5 gives -1.
    if (exp_of(u) >= 158) return (u & SIGN) ? INT32_MIN : INT32_MAX;
    return int32_t(x);
}

void fcond(bool t) {
    if (t) state.fcr31 |= FCR31_C;
    else state.fcr31 &= ~FCR31_C;
}

// Maps floats to integers that sort in the console's order, so exponent 255 compares as a large
// number and not as a NaN. Denormals and both zeros share the key 0, and -1.0 becomes -0x3F800000,
// below it.
int32_t fkey(float x) {
    const uint32_t u = bits(x);
    if (exp_of(u) == 0) return 0;
    const int32_t t = int32_t(u & 0x7FFFFFFFu);
    return (u & SIGN) ? -t : t;
}

// ---------------------------------------------------------------------------
// Vector-unit forms

float fclamp(float x) {
    // The test is on the bits, so NaNs are clamped to the signed maximum just like infinities.
    const uint32_t u = bits(x);
    if (exp_of(u) == 255) return from_bits((u & SIGN) | IEEE_MAX);
    if (exp_of(u) == 0) return from_bits(u & SIGN);
    return x;
}

float fdiv(float a, float b) {
    const float x = fclamp(a), y = fclamp(b);
    if (exp_of(bits(y)) == 0) return from_bits(((bits(x) ^ bits(y)) & SIGN) | IEEE_MAX);
    // Clamped operands can still give a quotient that overflows or is denormal, hence the second
    // clamp.
    return fclamp(x / y);
}

float frsqrt(float a, float b) {
    const float x = fclamp(a), s = std::sqrt(std::fabs(fclamp(b)));
    // Only a zero root gets here: even the smallest normal input, 2^-126, has the root 2^-63.
    if (exp_of(bits(s)) == 0) return from_bits((bits(x) & SIGN) | IEEE_MAX);
    return fclamp(x / s);
}

}  // namespace ps2::cpu
