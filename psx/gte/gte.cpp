// The geometry transformation engine: registers kept unpacked and packed
// on each read, the FLAG bits set by the shared arithmetic steps (44-bit
// sums checked and cut after every term, the limits of IR, colour, z and
// screen values), the projection division through its reciprocal table,
// and the commands built from those steps.
#include "psx/gte/gte.h"

#include <algorithm>
#include <cmath>
#include <initializer_list>

#include "core/core.h"
#include "psx/cpu/cpu.h"

namespace psx::gte {

// The one register block behind every function here. Registers stay unpacked, so gte_read and
// gte_write do all the packing, sign extension and FIFO shifting.
Gte_State state;
// Null when unused; otherwise gte_write stores what it returns in place of the value written to
// registers 32-39.
uint32_t (*matrix_filter)(uint32_t reg, uint32_t value);
// Null when unused. It only receives a report: the projection commands compute the same registers
// with or without it.
void (*vertex_hook)(uint32_t sx, uint32_t sy, uint32_t z, uint32_t frac);
// Entries 0-8 are three rows and 9-11 a translation, applied by sub_pixel on top of the vertex
// already transformed by RT and TR.
double precise_matrix[12];
// The present at which precise_matrix was last valid; 0 turns the refinement off.
int64_t precise_stamp;

namespace {

// Bits 30-23 and 18-13, the ones that raise bit 31. The limits of IR3 (22), the colours (21-19)
// and IR0 (12) are left out, so they never raise it alone.
constexpr uint32_t FLAG_ERRORS = 0x7F87E000;

Gte_State& g = state;

// The low half is masked because a negative value would otherwise spill its sign bits over the
// high half.
uint32_t pack16(int32_t lo, int32_t hi) { return uint32_t(hi) << 16 | (uint32_t(lo) & 0xFFFF); }
int32_t low16s(uint32_t v) { return int16_t(v & 0xFFFF); }

void set(uint32_t bit) { g.flag |= 1u << bit; }

// Moves bit 43 up to the sign position and back, so a sum past the range wraps: 0x80000000000
// comes out as -0x80000000000.
int64_t trunc44(int64_t v) { return int64_t(uint64_t(v) << 20) >> 20; }

// A MAC sum for component i (1-3): checked against 44 bits and cut to them
// after every term.
int64_t sum44(int32_t i, std::initializer_list<int64_t> terms) {
    int64_t acc = 0;
    for (int64_t t : terms) {
        acc += t;
        // Overflow sets bits 30, 29, 28 for components 1, 2, 3, and underflow sets bits 27, 26,
        // 25. A later term may bring the sum back in range, but the bit stays, so the order of the
        // terms shows in FLAG.
        if (acc > 0x7FFFFFFFFFFll) set(uint32_t(31 - i));
        if (acc < -0x80000000000ll) set(uint32_t(28 - i));
        acc = trunc44(acc);
    }
    return acc;
}

// Bit 19 of the command word gives sf, which drops 12 fraction bits from a sum; bit 10 gives lm,
// which raises the lower limit of IR from -0x8000 to 0.
struct Fields {
    bool sf, lm;
};
// MAC1-MAC3 take the low 32 bits; a value cut here raises no flag, since only the 44-bit check in
// sum44 reports.
int32_t shifted(int64_t sum, const Fields& f) { return int32_t(f.sf ? sum >> 12 : sum); }

// Limits for IR1-IR3, reported in bits 24, 23 and 22. The bit is also set when lm turns a plain
// negative value into 0.
int32_t ir_limit(int32_t i, int64_t v, bool lm) {
    const int64_t lower = lm ? 0 : -0x8000;
    if (v < lower) {
        set(uint32_t(25 - i));
        return int32_t(lower);
    }
    if (v > 0x7FFF) {
        set(uint32_t(25 - i));
        return 0x7FFF;
    }
    return int32_t(v);
}

uint8_t colour_limit(int32_t i, int32_t mac) {
    // Colours carry four fraction bits in MAC, so 0x800 gives 0x80, while 0x1000 gives 256, which
    // is cut to 255 and reported in bit 21, 20 or 19.
    const int32_t c = mac >> 4;
    if (c < 0) {
        set(uint32_t(22 - i));
        return 0;
    }
    if (c > 255) {
        set(uint32_t(22 - i));
        return 255;
    }
    return uint8_t(c);
}

void colour_push() {
    const uint8_t c[4] = {colour_limit(1, g.mac[1]), colour_limit(2, g.mac[2]), colour_limit(3, g.mac[3]), g.rgbc[3]};
    // The entries move oldest first, or entry 1 would be overwritten before it is copied. The new
    // entry takes its fourth byte from RGBC unchanged.
    std::copy(g.rgb[1], g.rgb[1] + 4, g.rgb[0]);
    std::copy(g.rgb[2], g.rgb[2] + 4, g.rgb[1]);
    std::copy(c, c + 4, g.rgb[2]);
}

// MAC0 wraps to 32 bits, but callers go on using the full v for their own limits, so those see the
// true size.
void mac0_check(int64_t v) {
    if (v > 0x7FFFFFFFll) set(16);
    if (v < -0x80000000ll) set(15);
    g.mac[0] = int32_t(uint32_t(uint64_t(v)));
}

// Shared by the z FIFO and the average z commands; both report through bit 18.
int32_t z_limit(int64_t v) {
    if (v < 0 || v > 0xFFFF) {
        set(18);
        return v < 0 ? 0 : 0xFFFF;
    }
    return int32_t(v);
}

void z_push(int64_t v) {
    g.sz[0] = g.sz[1];
    g.sz[1] = g.sz[2];
    g.sz[2] = g.sz[3];
    g.sz[3] = z_limit(v);
}

int32_t screen_limit(int64_t v, uint32_t bit) {
    // The sum has 16 fraction bits, so 0x4000000 is 0x400, one past the limit, and becomes 0x3FF.
    const int64_t s = v >> 16;
    if (s < -0x400 || s > 0x3FF) {
        set(bit);
        return s < 0 ? -0x400 : 0x3FF;
    }
    return int32_t(s);
}

void ir0_limit(int64_t v) {
    // IR0 runs from 0 to 0x1000, where 0x1000 stands for one in the interpolation of dpc.
    const int64_t s = v >> 12;
    if (s < 0 || s > 0x1000) {
        set(12);
        g.ir[0] = s < 0 ? 0 : 0x1000;
        return;
    }
    g.ir[0] = int32_t(s);
}

struct Vec {
    int64_t x, y, z;
};
Vec vertex(int32_t n) { return {g.v[n][0], g.v[n][1], g.v[n][2]}; }
Vec ir_vec() { return {g.ir[1], g.ir[2], g.ir[3]}; }

// IR = M x v + T, row by row.
void transform(const int16_t* m, const Vec& v, const int32_t* t, const Fields& f) {
    // The vector must be a copy, not a view of the registers: row 1 writes IR1 while rows 2 and 3
    // still need the old one. ir_vec provides that copy.
    for (int32_t i = 1; i <= 3; ++i) {
        const int16_t* r = m + 3 * (i - 1);
        // The matrix entries have 12 fraction bits, so the translation is scaled by 0x1000 to
        // match the products. A null t adds nothing.
        const int64_t tr = t ? int64_t(t[i - 1]) * 0x1000 : 0;
        g.mac[i] = shifted(sum44(i, {tr, r[0] * v.x, r[1] * v.y, r[2] * v.z}), f);
        g.ir[i] = ir_limit(i, g.mac[i], f.lm);
    }
}

// Interpolates from in towards the far colour by IR0. With sf set, far colour 0, IR0 0x800 and in
// 0x800000, the first step gives IR -0x800, the second leaves MAC 0x400, and the pushed colour is
// 0x40, half of 0x80.
void dpc(const int64_t (&in)[3], const Fields& f) {
    for (int32_t i = 1; i <= 3; ++i) {
        g.mac[i] = shifted(sum44(i, {int64_t(g.fc[i - 1]) * 0x1000 - in[i - 1]}), f);
        // The difference keeps its sign whatever lm says; otherwise a far colour darker than the
        // input could never pull it down. Any bit set here stays in FLAG.
        g.ir[i] = ir_limit(i, g.mac[i], false);
        g.mac[i] = shifted(sum44(i, {int64_t(g.ir[i]) * g.ir[0] + in[i - 1]}), f);
        g.ir[i] = ir_limit(i, g.mac[i], f.lm);
    }
    colour_push();
}

// Leaves its result in IR1-IR3, where colour_matrix picks it up, so the two must run in this
// order.
void light(int32_t n, const Fields& f) { transform(g.llm, vertex(n), nullptr, f); }
void colour_matrix(const Fields& f) { transform(g.lcm, ir_vec(), g.bk, f); }

void colour_multiply(const Fields& f) {
    for (int32_t i = 1; i <= 3; ++i) {
        // The product is at most 255 x 0x8000 x 16, far inside 44 bits, so it needs no sum44. With
        // sf set, colour 0x80 and IR 0x1000 give MAC 0x800 and come out as 0x80 again.
        g.mac[i] = shifted(int64_t(g.rgbc[i - 1]) * g.ir[i] * 16, f);
        g.ir[i] = ir_limit(i, g.mac[i], f.lm);
    }
    colour_push();
}

void cdp(const Fields& f) {
    colour_matrix(f);
    // Taken after colour_matrix has set IR and before dpc overwrites it.
    const int64_t in[3] = {(int64_t(g.rgbc[0]) * g.ir[1]) << 4, (int64_t(g.rgbc[1]) * g.ir[2]) << 4,
                           (int64_t(g.rgbc[2]) * g.ir[3]) << 4};
    dpc(in, f);
}

// The tolerance admits small differences between the double result and the integer one; anything
// wider means a limit or rounding moved the vertex.
bool within(double v) { return v >= -0.1 && v <= 1.1; }
uint32_t fraction(double v) {
    if (!within(v)) return 0;
    // Sixteenths of a pixel, rounded: 0.5 gives 8, and 0.97 rounds to 16 but is held at 15.
    return uint32_t(std::clamp<int64_t>(int64_t(16 * v + 0.5), 0, 15));
}
// A signed count of sixteenths in one byte, from -32 to 48, so the refined position may lie
// outside the pixel: -0.5 gives 0xF8.
uint32_t precise_fraction(double v) { return uint32_t(int64_t(std::floor(16 * std::clamp(v, -2.0, 3.0) + 0.5))) & 0xFF; }

// One projected vertex's report for the host: the screen position's
// sub-pixel fractions, when a hook wants them.
struct Report {
    uint32_t sx, sy, z, frac;
};
Report sub_pixel(const Vec& v, int64_t third) {
    // Reads the newest screen entry, so project must have pushed it already. The z reported is the
    // whole part before the limit to 16 bits.
    Report r{uint32_t(g.sxy[2][0]), uint32_t(g.sxy[2][1]), uint32_t(int32_t(third >> 12)), 0};
    const int64_t w = trunc44(third);
    // A vertex at or behind the eye has no usable quotient and reports a zero fraction.
    if (w <= 0) return r;
    const double qf = double(g.h) / double(w);
    // The transform again in doubles, without the IR limits. Both x and w carry the factor 4096,
    // so it cancels in the projection.
    const double x = double(g.tr[0]) * 4096 + double(g.rt[0]) * double(v.x) + double(g.rt[1]) * double(v.y) +
                     double(g.rt[2]) * double(v.z);
    const double y = double(g.tr[1]) * 4096 + double(g.rt[3]) * double(v.x) + double(g.rt[4]) * double(v.y) +
                     double(g.rt[5]) * double(v.z);
    const double fx = qf * x + double(g.ofx) / 65536 - g.sxy[2][0];
    const double fy = qf * y + double(g.ofy) / 65536 - g.sxy[2][1];
    uint32_t ux = fraction(fx), uy = fraction(fy);
    // The matrix counts only in the present it was stamped for or the next one; a stamp ahead of
    // the present wraps to a huge unsigned number and fails. The plain fractions must be plausible
    // too.
    if (precise_stamp != 0 && uint64_t(cpu::present - precise_stamp) <= 1 && within(fx) && within(fy)) {
        const double* p = precise_matrix;
        const double c[3] = {x, y, double(w)};
        auto dot = [&](int32_t row) { return p[3 * row] * c[0] + p[3 * row + 1] * c[1] + p[3 * row + 2] * c[2]; };
        // The vertex is still scaled by 4096 here, so the translation is scaled to match.
        const double zp = dot(2) + p[11] * 4096;
        if (zp <= 0) {
            ux = uy = 0;
        } else {
            const double q = double(g.h) / zp;
            ux = precise_fraction((dot(0) + p[9] * 4096) * q + double(g.ofx) / 65536 - g.sxy[2][0]);
            uy = precise_fraction((dot(1) + p[10] * 4096) * q + double(g.ofy) / 65536 - g.sxy[2][1]);
        }
    }
    r.frac = ux | uy << 8;
    return r;
}

// One vertex of RTPS and RTPT; the quotient for the depth cue.
uint32_t project(int32_t n, const Fields& f, Report& report) {
    const Vec v = vertex(n);
    int64_t sum[3];
    for (int32_t i = 1; i <= 3; ++i) {
        const int16_t* r = g.rt + 3 * (i - 1);
        // Kept unshifted because z and its limit need the sum shifted by 12 even when sf is clear
        // and MAC3 is not.
        sum[i - 1] = sum44(i, {int64_t(g.tr[i - 1]) * 0x1000, r[0] * v.x, r[1] * v.y, r[2] * v.z});
        g.mac[i] = shifted(sum[i - 1], f);
    }
    g.ir[1] = ir_limit(1, g.mac[1], f.lm);
    g.ir[2] = ir_limit(2, g.mac[2], f.lm);
    // IR3's limit reports only a z that leaves 16 bits, whatever the shift.
    g.ir[3] = int32_t(std::clamp<int64_t>(g.mac[3], f.lm ? 0 : -0x8000, 0x7FFF));
    // With sf clear, a sum of 0x7000000 limits IR3 to 0x7FFF but sets no bit, since its z is only
    // 0x7000.
    if ((sum[2] >> 12) < -0x8000 || (sum[2] >> 12) > 0x7FFF) set(22);
    // Must come before the division, which uses the limited z just pushed.
    z_push(sum[2] >> 12);
    const uint32_t q = gte_divide(g.h, uint32_t(g.sz[3]));
    // The quotient has 16 fraction bits, as do OFX and OFY, so the sum goes straight to
    // screen_limit.
    const int64_t x = int64_t(q) * g.ir[1] + g.ofx;
    mac0_check(x);
    const int32_t sx = screen_limit(x, 14);
    const int64_t y = int64_t(q) * g.ir[2] + g.ofy;
    mac0_check(y);
    const int32_t sy = screen_limit(y, 13);
    g.sxy[0][0] = g.sxy[1][0], g.sxy[0][1] = g.sxy[1][1];
    g.sxy[1][0] = g.sxy[2][0], g.sxy[1][1] = g.sxy[2][1];
    g.sxy[2][0] = sx, g.sxy[2][1] = sy;
    if (vertex_hook) report = sub_pixel(v, sum[2]);
    return q;
}

void depth_cue(uint32_t q) {
    // The unlimited 64-bit sum feeds IR0, so a MAC0 that wrapped does not disturb it.
    const int64_t v = int64_t(q) * g.dqa + g.dqb;
    mac0_check(v);
    ir0_limit(v);
}

uint32_t finish() {
    if (g.flag & FLAG_ERRORS) g.flag |= 1u << 31;
    return g.flag;
}

Fields fields(uint32_t word) { return {((word >> 19) & 1) != 0, ((word >> 10) & 1) != 0}; }

// One mark per command number, so an unknown command is logged once rather than on each use.
bool said[64];

}  // namespace

uint32_t gte_divide(uint32_t h, uint32_t sz) {
    // The quotient would reach 2.0 or more. This also takes sz 0, since any h passes the test
    // then.
    if (uint64_t(h) >= 2 * uint64_t(sz)) {
        set(17);
        return 0x1FFFF;
    }
    CORE_CHECK(sz <= 0xFFFF, "gte: division by %d", sz);
    // Leading zeros of sz as a 16-bit number; shifting by them puts d in 0x8000-0xFFFF, which
    // keeps the table index in 0-256.
    const uint32_t z = uint32_t(__builtin_clz(sz << 16 | 0x8000) & 15);
    const uint64_t n = uint64_t(h) << z;
    uint32_t d = sz << z;
    const uint32_t u = recip_table[(d - 0x7FC0) >> 7] + 0x101u;
    // Two steps refine the table's estimate of the reciprocal. For h 0x100 and sz 0x200, z is 6, n
    // 0x4000, d 0x8000 and u 0x200; d becomes 0x10000, then 0x20000, and the result is 0x8000, or
    // 0.5.
    d = (0x2000080u - d * u) >> 8;
    d = (0x80u + d * u) >> 8;
    // Rounding can still pass the top value; it is capped here without setting bit 17.
    return uint32_t(std::min<uint64_t>(0x1FFFF, (n * d + 0x8000) >> 16));
}

uint32_t gte_read(uint32_t reg) {
    switch (reg) {
    case 0: case 2: case 4: return pack16(g.v[reg / 2][0], g.v[reg / 2][1]);
    case 1: case 3: case 5: return uint32_t(int32_t(g.v[reg / 2][2]));
    case 6: return uint32_t(g.rgbc[0]) | uint32_t(g.rgbc[1]) << 8 | uint32_t(g.rgbc[2]) << 16 | uint32_t(g.rgbc[3]) << 24;
    case 7: return g.otz;
    case 8: case 9: case 10: case 11: return uint32_t(g.ir[reg - 8]);
    case 12: case 13: case 14: return pack16(g.sxy[reg - 12][0], g.sxy[reg - 12][1]);
    case 15: return pack16(g.sxy[2][0], g.sxy[2][1]);
    case 16: case 17: case 18: case 19: return uint32_t(g.sz[reg - 16]);
    case 20: case 21: case 22: {
        const uint8_t* c = g.rgb[reg - 20];
        return uint32_t(c[0]) | uint32_t(c[1]) << 8 | uint32_t(c[2]) << 16 | uint32_t(c[3]) << 24;
    }
    case 23: return uint32_t(g.res1);
    case 24: case 25: case 26: case 27: return uint32_t(g.mac[reg - 24]);
    case 28: case 29: {
        // Five bits per component, limited without touching FLAG: 0x1000 >> 7 is 32 and reads as
        // 31.
        auto c = [](int32_t v) { return uint32_t(std::clamp(v >> 7, 0, 31)); };
        return c(g.ir[1]) | c(g.ir[2]) << 5 | c(g.ir[3]) << 10;
    }
    case 30: return uint32_t(g.lzcs);
    case 31: return uint32_t(g.lzcr);
    default: break;
    }
    auto matrix = [](const int16_t* m, uint32_t k) {
        // Nine entries fill five registers, two in each, with the last one alone and
        // sign-extended.
        return k == 4 ? uint32_t(int32_t(m[8])) : pack16(m[2 * k], m[2 * k + 1]);
    };
    if (reg >= 32 && reg <= 36) return matrix(g.rt, reg - 32);
    if (reg >= 40 && reg <= 44) return matrix(g.llm, reg - 40);
    if (reg >= 48 && reg <= 52) return matrix(g.lcm, reg - 48);
    switch (reg) {
    case 37: case 38: case 39: return uint32_t(g.tr[reg - 37]);
    case 45: case 46: case 47: return uint32_t(g.bk[reg - 45]);
    case 53: case 54: case 55: return uint32_t(g.fc[reg - 53]);
    case 56: return uint32_t(g.ofx);
    case 57: return uint32_t(g.ofy);
    // Read back sign-extended although the division takes H unsigned: 0x8000 reads as 0xFFFF8000.
    case 58: return uint32_t(int32_t(int16_t(g.h)));
    case 59: return uint32_t(int32_t(g.dqa));
    case 60: return uint32_t(g.dqb);
    case 61: return uint32_t(int32_t(g.zsf3));
    case 62: return uint32_t(int32_t(g.zsf4));
    case 63: return g.flag;
    default: return 0;
    }
}

void gte_write(uint32_t reg, uint32_t value) {
    if (reg >= 32 && reg <= 39 && matrix_filter) value = matrix_filter(reg, value);
    auto pair = [value](int16_t* m, uint32_t k) {
        if (k == 4) {
            m[8] = int16_t(low16s(value));
            return;
        }
        m[2 * k] = int16_t(low16s(value));
        m[2 * k + 1] = int16_t(int32_t(value) >> 16);
    };
    if (reg >= 32 && reg <= 36) return pair(g.rt, reg - 32);
    if (reg >= 40 && reg <= 44) return pair(g.llm, reg - 40);
    if (reg >= 48 && reg <= 52) return pair(g.lcm, reg - 48);
    switch (reg) {
    case 0: case 2: case 4:
        g.v[reg / 2][0] = int16_t(low16s(value));
        g.v[reg / 2][1] = int16_t(int32_t(value) >> 16);
        break;
    case 1: case 3: case 5: g.v[reg / 2][2] = int16_t(low16s(value)); break;
    case 6: for (int32_t i = 0; i < 4; ++i) g.rgbc[i] = uint8_t(value >> (8 * i)); break;
    case 7: g.otz = uint16_t(value); break;
    case 8: case 9: case 10: case 11: g.ir[reg - 8] = low16s(value); break;
    // A write to 15 pushes the FIFO and then stores in its last entry; writes to 12-14 replace an
    // entry in place.
    case 15:
        g.sxy[0][0] = g.sxy[1][0], g.sxy[0][1] = g.sxy[1][1];
        g.sxy[1][0] = g.sxy[2][0], g.sxy[1][1] = g.sxy[2][1];
        [[fallthrough]];
    case 12: case 13: case 14: {
        int32_t* s = g.sxy[reg == 15 ? 2 : reg - 12];
        s[0] = low16s(value);
        s[1] = int32_t(value) >> 16;
        break;
    }
    case 16: case 17: case 18: case 19: g.sz[reg - 16] = int32_t(value & 0xFFFF); break;
    case 20: case 21: case 22:
        for (int32_t i = 0; i < 4; ++i) g.rgb[reg - 20][i] = uint8_t(value >> (8 * i));
        break;
    case 23: g.res1 = int32_t(value); break;
    case 24: case 25: case 26: case 27: g.mac[reg - 24] = int32_t(value); break;
    case 28:
        g.ir[1] = int32_t(value & 0x1F) << 7;
        g.ir[2] = int32_t((value >> 5) & 0x1F) << 7;
        g.ir[3] = int32_t((value >> 10) & 0x1F) << 7;
        break;
    case 30: {
        g.lzcs = int32_t(value);
        const uint32_t x = (value & 0x80000000u) ? ~value : value;
        // Counts the leading bits equal to the sign bit: 0xFFFF0000 inverts to 0xFFFF and gives
        // 16. Zero is handled apart because __builtin_clz is undefined for it.
        g.lzcr = x == 0 ? 32 : __builtin_clz(x);
        break;
    }
    case 37: case 38: case 39: g.tr[reg - 37] = int32_t(value); break;
    case 45: case 46: case 47: g.bk[reg - 45] = int32_t(value); break;
    case 53: case 54: case 55: g.fc[reg - 53] = int32_t(value); break;
    case 56: g.ofx = int32_t(value); break;
    case 57: g.ofy = int32_t(value); break;
    case 58: g.h = uint16_t(value); break;
    case 59: g.dqa = int16_t(low16s(value)); break;
    case 60: g.dqb = int32_t(value); break;
    case 61: g.zsf3 = int16_t(low16s(value)); break;
    case 62: g.zsf4 = int16_t(low16s(value)); break;
    // Bits 0-11 stay zero, and bit 31 is worked out from the error bits instead of being taken
    // from the value.
    case 63: g.flag = (value & 0x7FFFF000u) | ((value & FLAG_ERRORS) ? 0x80000000u : 0); break;
    default: break;  // 29, 31 and numbers past 63
    }
}

uint32_t cmd_rtps(uint32_t word) {
    const Fields f = fields(word);
    g.flag = 0;
    Report r{};
    const uint32_t q = project(0, f, r);
    if (vertex_hook) vertex_hook(r.sx, r.sy, r.z, r.frac);
    depth_cue(q);
    return finish();
}

uint32_t cmd_rtpt(uint32_t word) {
    const Fields f = fields(word);
    g.flag = 0;
    Report r[3]{};
    uint32_t q = 0;
    for (int32_t n = 0; n < 3; ++n) q = project(n, f, r[n]);
    // The hook runs only after all three vertices are projected, so it sees the final FIFOs. The
    // depth cue uses the last vertex's quotient.
    for (int32_t n = 0; n < 3; ++n) {
        if (!vertex_hook) break;
        vertex_hook(r[n].sx, r[n].sy, r[n].z, r[n].frac);
    }
    depth_cue(q);
    return finish();
}

uint32_t cmd_mvmva(uint32_t word) {
    const Fields f = fields(word);
    g.flag = 0;
    const uint32_t mx = (word >> 17) & 3, vx = (word >> 15) & 3, tx = (word >> 13) & 3;
    int16_t odd[9];
    const int16_t* m = mx == 0 ? g.rt : mx == 1 ? g.llm : mx == 2 ? g.lcm : odd;
    if (mx == 3) {
        const int16_t r4 = int16_t(g.rgbc[0] << 4);
        // Selection 3 builds a matrix from other registers: red times 16 with both signs and IR0,
        // then RT entry 2 three times, then RT entry 4 three times.
        const int16_t row[9] = {int16_t(-r4), r4, int16_t(g.ir[0]), g.rt[2], g.rt[2], g.rt[2], g.rt[4], g.rt[4], g.rt[4]};
        std::copy(row, row + 9, odd);
    }
    const Vec v = vx == 3 ? ir_vec() : vertex(int32_t(vx));
    if (tx != 2) {
        transform(m, v, tx == 0 ? g.tr : tx == 1 ? g.bk : nullptr, f);
        return finish();
    }
    // With the far colour as translation, the first sum only leaves its FLAG bits; MAC and IR are
    // then overwritten by the y and z terms alone.
    for (int32_t i = 1; i <= 3; ++i) {
        const int16_t* r = m + 3 * (i - 1);
        g.mac[i] = shifted(sum44(i, {int64_t(g.fc[i - 1]) * 0x1000, r[0] * v.x}), f);
        g.ir[i] = ir_limit(i, g.mac[i], false);
        g.mac[i] = shifted(sum44(i, {r[1] * v.y, r[2] * v.z}), f);
        g.ir[i] = ir_limit(i, g.mac[i], f.lm);
    }
    return finish();
}

uint32_t gte_cmd(uint32_t word) {
    const uint32_t op = word & 0x3F;
    if (op == 0x01) return cmd_rtps(word);
    if (op == 0x30) return cmd_rtpt(word);
    if (op == 0x12) return cmd_mvmva(word);
    const Fields f = fields(word);
    g.flag = 0;
    switch (op) {
    case 0x06:
        // Twice the signed area of the screen triangle, so its sign tells the winding: (0,0),
        // (1,0), (0,1) gives 1.
        mac0_check(int64_t(g.sxy[0][0]) * g.sxy[1][1] + int64_t(g.sxy[1][0]) * g.sxy[2][1] +
                   int64_t(g.sxy[2][0]) * g.sxy[0][1] - int64_t(g.sxy[0][0]) * g.sxy[2][1] -
                   int64_t(g.sxy[1][0]) * g.sxy[0][1] - int64_t(g.sxy[2][0]) * g.sxy[1][1]);
        break;
    case 0x0C: {
        const int64_t i1 = g.ir[1], i2 = g.ir[2], i3 = g.ir[3], r11 = g.rt[0], r22 = g.rt[4], r33 = g.rt[8];
        g.mac[1] = shifted(sum44(1, {r22 * i3, -(r33 * i2)}), f);
        g.mac[2] = shifted(sum44(2, {r33 * i1, -(r11 * i3)}), f);
        g.mac[3] = shifted(sum44(3, {r11 * i2, -(r22 * i1)}), f);
        for (int32_t i = 1; i <= 3; ++i) g.ir[i] = ir_limit(i, g.mac[i], f.lm);
        break;
    }
    case 0x10: {
        const int64_t in[3] = {int64_t(g.rgbc[0]) << 16, int64_t(g.rgbc[1]) << 16, int64_t(g.rgbc[2]) << 16};
        dpc(in, f);
        break;
    }
    case 0x11: {
        const int64_t in[3] = {int64_t(g.ir[1]) << 12, int64_t(g.ir[2]) << 12, int64_t(g.ir[3]) << 12};
        dpc(in, f);
        break;
    }
    case 0x29: {
        const int64_t in[3] = {(int64_t(g.rgbc[0]) * g.ir[1]) << 4, (int64_t(g.rgbc[1]) * g.ir[2]) << 4,
                               (int64_t(g.rgbc[2]) * g.ir[3]) << 4};
        dpc(in, f);
        break;
    }
    case 0x14: cdp(f); break;
    case 0x13: light(0, f), cdp(f); break;
    // Each pass pushes one colour, so the FIFO ends with those of V0, V1 and V2 in order.
    case 0x16: for (int32_t n = 0; n < 3; ++n) light(n, f), cdp(f); break;
    case 0x1C: colour_matrix(f), colour_multiply(f); break;
    case 0x1B: light(0, f), colour_matrix(f), colour_multiply(f); break;
    case 0x3F: for (int32_t n = 0; n < 3; ++n) light(n, f), colour_matrix(f), colour_multiply(f); break;
    case 0x1E: light(0, f), colour_matrix(f), colour_push(); break;
    case 0x20: for (int32_t n = 0; n < 3; ++n) light(n, f), colour_matrix(f), colour_push(); break;
    case 0x28:
        for (int32_t i = 1; i <= 3; ++i) {
            g.mac[i] = shifted(sum44(i, {int64_t(g.ir[i]) * g.ir[i]}), f);
            g.ir[i] = ir_limit(i, g.mac[i], f.lm);
        }
        break;
    case 0x2A:
        for (int32_t n = 0; n < 3; ++n) {
            // Entry 0 is read on each pass because dpc pushes its result: the pushes bring the
            // three old colours to the front in turn.
            const int64_t in[3] = {int64_t(g.rgb[0][0]) << 16, int64_t(g.rgb[0][1]) << 16, int64_t(g.rgb[0][2]) << 16};
            dpc(in, f);
        }
        break;
    case 0x2D:
    case 0x2E: {
        const int64_t sum = op == 0x2D ? int64_t(g.zsf3) * (int64_t(g.sz[1]) + g.sz[2] + g.sz[3])
                                       : int64_t(g.zsf4) * (int64_t(g.sz[0]) + g.sz[1] + g.sz[2] + g.sz[3]);
        mac0_check(sum);
        g.otz = uint16_t(z_limit(sum >> 12));
        break;
    }
    case 0x3D:
    case 0x3E:
        for (int32_t i = 1; i <= 3; ++i) {
            // MAC was shifted down if sf is set, so it is scaled back up before the product is
            // added: MAC 0x100, IR0 0x800 and IR 0x200 give 0x200.
            const int64_t base = op == 0x3D ? 0 : f.sf ? int64_t(g.mac[i]) << 12 : g.mac[i];
            const int64_t prod = int64_t(g.ir[0]) * g.ir[i];
            g.mac[i] = shifted(op == 0x3D ? sum44(i, {prod}) : sum44(i, {base, prod}), f);
            g.ir[i] = ir_limit(i, g.mac[i], f.lm);
        }
        colour_push();
        break;
    default:
        if (!said[op]) {
            said[op] = true;
            core::eprintf_line("gte: unknown command %#02x (ra %#08x) at present %d", op, uint32_t(cpu::state.r[31]),
                               cpu::present);
        }
        break;
    }
    return finish();
}

}  // namespace psx::gte
