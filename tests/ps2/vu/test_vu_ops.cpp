// The VU instructions one word at a time: the float rules of the FMAC
// operations against an exact oracle (GNU MPFR: the exact result, then
// truncation toward zero to 24 bits, with the console's clamps worked out
// here from the published definition), the flags, the integer and memory
// forms, and the divide unit and EFU against correctly rounded references.
#include <mpfr.h>

#include <bit>
#include <cmath>
#include <random>

#include "tests/ps2/vu/vu_asm.h"
#include "tests/ps2/vu/vu_fixture.h"

namespace {

using namespace vu_fixture;
using namespace vu_asm;

using VuOps = Machine;

uint32_t fb(float f) { return std::bit_cast<uint32_t>(f); }
float bf(uint32_t u) { return std::bit_cast<float>(u); }

// ---------------------------------------------------------------------------
// The oracle: inputs clamped (exponent 0 is a signed zero, exponent 255 the
// largest finite value), results truncated toward zero to binary32, below
// the smallest normal a signed zero, at or above 2^128 the largest finite.

uint32_t o_clamp(uint32_t u) {
    const uint32_t e = (u >> 23) & 0xFF;
    if (e == 0) return u & 0x80000000u;
    if (e == 255) return (u & 0x80000000u) | 0x7F7FFFFFu;
    return u;
}

struct Exact {
    mpfr_t v;
    Exact() { mpfr_init2(v, 400); }
    ~Exact() { mpfr_clear(v); }
};

uint32_t o_round(mpfr_t x, bool zero_negative) {
    if (mpfr_zero_p(x)) return zero_negative ? 0x80000000u : 0;
    const bool neg = mpfr_signbit(x) != 0;
    Exact a;
    mpfr_abs(a.v, x, MPFR_RNDN);
    if (mpfr_cmp_ui_2exp(a.v, 1, -126) < 0) return neg ? 0x80000000u : 0;
    if (mpfr_cmp_ui_2exp(a.v, 1, 128) >= 0) return (neg ? 0x80000000u : 0) | 0x7F7FFFFFu;
    mpfr_prec_round(a.v, 24, MPFR_RNDZ);
    const float f = mpfr_get_flt(a.v, MPFR_RNDZ);
    return fb(f) | (neg ? 0x80000000u : 0);
}

void o_set(mpfr_t x, uint32_t u) { mpfr_set_flt(x, bf(u), MPFR_RNDN); }

// The product alone: an overflow is an infinity, which only the result
// write clamps (so MADD adds an infinite product to ACC).
uint32_t o_mul(uint32_t a, uint32_t b) {
    a = o_clamp(a), b = o_clamp(b);
    Exact x, y, r;
    o_set(x.v, a), o_set(y.v, b);
    mpfr_mul(r.v, x.v, y.v, MPFR_RNDN);
    const uint32_t out = o_round(r.v, ((a ^ b) & 0x80000000u) != 0);
    return (out & 0x7FFFFFFF) == 0x7F7FFFFF && mpfr_cmpabs_ui(r.v, 0) > 0 && mpfr_get_exp(r.v) > 128
               ? (out & 0x80000000u) | 0x7F800000u
               : out;
}

// The add by the definition: the operand of larger magnitude keeps its
// bits, the other loses the bits below the first one's exponent.
uint32_t o_add_raw(uint32_t a, uint32_t b) {
    uint32_t big = a, small = b;
    if ((b & 0x7FFFFFFF) > (a & 0x7FFFFFFF)) big = b, small = a;
    const int d = int((big >> 23) & 0xFF) - int((small >> 23) & 0xFF);
    if (d >= 24) small &= 0x80000000u;
    else small &= ~0u << d;
    Exact x, y, r;
    o_set(x.v, big), o_set(y.v, small);
    mpfr_add(r.v, x.v, y.v, MPFR_RNDN);
    // An exact zero sum is +0 unless both addends are -0.
    return o_round(r.v, (big & small & 0x80000000u) != 0);
}
uint32_t o_add(uint32_t a, uint32_t b) { return o_add_raw(o_clamp(a), o_clamp(b)); }
uint32_t o_sub(uint32_t a, uint32_t b) { return o_add(a, b ^ 0x80000000u); }

// Random floats weighted towards the awkward: near-equal exponents, tiny
// and huge values, zeros, denormals, infinities and NaN patterns.
uint32_t random_float(std::mt19937& g) {
    const uint32_t sign = (g() & 1) << 31;
    switch (g() % 8) {
    case 0: return sign | (g() % 3 == 0 ? 0 : g() % 3 == 1 ? 0x7F800000u : 0x7FC00000u);
    case 1: return sign | (g() & 0x7FFFFF);                              // denormal
    case 2: return sign | (uint32_t(1 + g() % 4) << 23) | (g() & 0x7FFFFF);  // near 2^-126
    case 3: return sign | (uint32_t(250 + g() % 5) << 23) | (g() & 0x7FFFFF);  // near the top
    default: return sign | (uint32_t(120 + g() % 16) << 23) | (g() & 0x7FFFFF);
    }
}

void set_lanes(vu::Vf& r, uint32_t a, uint32_t b, uint32_t c, uint32_t d) {
    r.u[0] = a, r.u[1] = b, r.u[2] = c, r.u[3] = d;
}

TEST_F(VuOps, FmacResultsEqualTheExactOracleOnRandomOperands) {
    std::mt19937 g(20261219);
    vu::Vu& v = vu::vu1;
    for (int n = 0; n < 20000; n++) {
        uint32_t a[4], b[4], acc[4];
        for (int k = 0; k < 4; k++) a[k] = random_float(g), b[k] = random_float(g), acc[k] = o_clamp(random_float(g));
        set_lanes(v.vf[1], a[0], a[1], a[2], a[3]);
        set_lanes(v.vf[2], b[0], b[1], b[2], b[3]);
        struct Case {
            uint32_t word;
            uint32_t (*want)(uint32_t, uint32_t, uint32_t);
        };
        static const Case cases[] = {
            {up(ADD, XYZW, 3, 1, 2), [](uint32_t x, uint32_t y, uint32_t) { return o_add(x, y); }},
            {up(SUB, XYZW, 3, 1, 2), [](uint32_t x, uint32_t y, uint32_t) { return o_sub(x, y); }},
            {up(MUL, XYZW, 3, 1, 2), [](uint32_t x, uint32_t y, uint32_t) { return o_mul(x, y); }},
            {up(MADD, XYZW, 3, 1, 2), [](uint32_t x, uint32_t y, uint32_t c) { return o_add_raw(c, o_mul(x, y)); }},
            {up(MSUB, XYZW, 3, 1, 2),
             [](uint32_t x, uint32_t y, uint32_t c) { return o_add_raw(c, o_mul(x, y) ^ 0x80000000u); }},
        };
        for (const Case& c : cases) {
            set_lanes(v.acc, acc[0], acc[1], acc[2], acc[3]);
            vu::vu_op(v, c.word, -1);
            for (int k = 0; k < 4; k++) {
                const uint32_t want = o_clamp(c.want(a[k], b[k], acc[k]));
                ASSERT_EQ(v.vf[3].u[k], want) << std::hex << "word " << c.word << " lane " << k << " a " << a[k]
                                              << " b " << b[k] << " acc " << acc[k];
            }
        }
    }
}

struct Edge {
    const char* what;
    uint32_t word, a, b, want;
};

TEST_F(VuOps, FloatRulesOnTheEdgeCases) {
    const Edge edges[] = {
        {"1 + 2^-24 keeps 1", up(ADD, X, 3, 1, 2), 0x3F800000, 0x33800000, 0x3F800000},
        {"1 + 1.5*2^-23 truncates", up(ADD, X, 3, 1, 2), 0x3F800000, 0x34400000, 0x3F800001},
        {"(1 + ulp) - 1", up(ADD, X, 3, 1, 2), 0x3F800001, 0xBF800000, 0x34000000},
        {"1.5 * (1 + ulp) truncates", up(MUL, X, 3, 1, 2), 0x3FC00000, 0x3F800001, 0x3FC00001},
        {"2^-100 squared is +0", up(MUL, X, 3, 1, 2), 0x0D800000, 0x0D800000, 0},
        {"-2^-100 * 2^-100 is -0", up(MUL, X, 3, 1, 2), 0x8D800000, 0x0D800000, 0x80000000},
        {"max * 2 clamps", up(MUL, X, 3, 1, 2), 0x7F7FFFFF, 0x40000000, 0x7F7FFFFF},
        {"inf + 1 clamps the input", up(ADD, X, 3, 1, 2), 0x7F800000, 0x3F800000, 0x7F7FFFFF},
        {"MAX of two tiny negatives", up(MAX, X, 3, 1, 2), 0x80000001, 0x80000002, 0x80000001},
        {"MAX keeps a NaN", up(MAX, X, 3, 1, 2), 0x7FC00000, 0x3F800000, 0x7FC00000},
        {"MAX(+0, -0)", up(MAX, X, 3, 1, 2), 0x00000000, 0x80000000, 0},
        {"MINI(+0, -0)", up(MINI, X, 3, 1, 2), 0x00000000, 0x80000000, 0x80000000},
        {"FTOI0 2^31 saturates", up2(FTOI0, X, 3, 1), 0x4F000000, 0, 0x7FFFFFFF},
        {"FTOI0 -2^31", up2(FTOI0, X, 3, 1), 0xCF000000, 0, 0x80000000},
        {"FTOI0 -1.5", up2(FTOI0, X, 3, 1), 0xBFC00000, 0, 0xFFFFFFFF},
        {"FTOI4 1.5", up2(FTOI4, X, 3, 1), 0x3FC00000, 0, 24},
        {"ITOF12 4096", up2(ITOF12, X, 3, 1), 4096, 0, 0x3F800000},
        {"ITOF0 -3", up2(ITOF0, X, 3, 1), 0xFFFFFFFD, 0, 0xC0400000},
        {"ABS of -inf clamps", up2(ABS, X, 3, 1), 0xFF800000, 0, 0x7F7FFFFF},
    };
    vu::Vu& v = vu::vu0;
    for (const Edge& e : edges) {
        v.vf[3].u[0] = 0xDEADBEEF;
        v.vf[1].u[0] = e.a;
        v.vf[2].u[0] = e.b;
        vu::vu_op(v, e.word, -1);
        EXPECT_EQ(v.vf[3].u[0], e.want) << e.what;
    }
}

TEST_F(VuOps, FlagsDescribeTheDestLanesOfEachResult) {
    vu::Vu& v = vu::vu0;
    set_lanes(v.vf[1], 0x3F800000, 0x80000000, 0xBF800000, 0);
    set_lanes(v.vf[2], 0, 0x80000000, 0, 0);
    v.vf[3] = {};
    v.status = 0xFFFFF00F;  // bits 0-3 are recomputed, the rest stays
    vu::vu0_status_stale = 0xFFF;
    vu::vu_op(v, up(ADD, X | Y, 0, 1, 2), -1);  // fd 0: vf0 unchanged
    EXPECT_EQ(v.vf[0].u[3], 0x3F800000u);
    EXPECT_EQ(v.vf[0].u[0], 0u);
    EXPECT_EQ(v.mac, 0x44u) << "y is -0: zero and sign; x 1.0 neither; z and w are not in dest";
    EXPECT_EQ(v.status, 0xFFFFF0C3u);
    EXPECT_EQ(vu::vu0_status_stale, 0xFF0u);

    // MUL of 2^-100 * -2^-100: -0, Z and S with their sticky copies.
    v.status = 0;
    set_lanes(v.vf[1], 0x0D800000, 0, 0, 0);
    set_lanes(v.vf[2], 0x8D800000, 0, 0, 0);
    vu::vu_op(v, up(MUL, X, 3, 1, 2), -1);
    EXPECT_EQ(v.vf[3].u[0], 0x80000000u);
    EXPECT_EQ(v.mac, 0x88u);
    EXPECT_EQ(v.status, 0xC3u);

    // MADD and MSUB read ACC as stored, an infinity or a denormal included;
    // only the result clamps. A clamped ACC would give the second column.
    struct Acc_Case {
        const char* what;
        uint32_t word, acc, a, b, want;
    } acc_cases[] = {
        {"inf + 1", up(MADD, X, 3, 1, 2), 0x7F800000, 0x3F800000, 0x3F800000, 0x7F7FFFFF},
        {"inf + -max stays huge (clamped: 0)", up(MADD, X, 3, 1, 2), 0x7F800000, 0xFF7FFFFF, 0x3F800000, 0x7F7FFFFF},
        {"inf - max stays huge (clamped: 0)", up(MSUB, X, 3, 1, 2), 0x7F800000, 0x7F7FFFFF, 0x3F800000, 0x7F7FFFFF},
        {"-inf - -max stays huge (clamped: 0)", up(MSUB, X, 3, 1, 2), 0xFF800000, 0xFF7FFFFF, 0x3F800000, 0xFF7FFFFF},
        {"2^-127 + 2^-126 (clamped: 2^-126)", up(MADD, X, 3, 1, 2), 0x00400000, 0x00800000, 0x3F800000, 0x00C00000},
        {"MADDA 2^-127 - 2^-126 is -0 (clamped: -2^-126)", up2(MADDA, X, 2, 1), 0x00400000, 0x80800000, 0x3F800000,
         0x80000000},
    };
    for (const Acc_Case& c : acc_cases) {
        set_lanes(v.acc, c.acc, 0, 0, 0);
        set_lanes(v.vf[1], c.a, 0, 0, 0);
        set_lanes(v.vf[2], c.b, 0, 0, 0);
        v.vf[3].u[0] = 0xDEADBEEF;
        vu::vu_op(v, c.word, -1);
        EXPECT_EQ((c.word & 0x3C) == 0x3C ? v.acc.u[0] : v.vf[3].u[0], c.want) << c.what;
    }

    // OPMULA writes x, y and z of ACC whatever dest says.
    set_lanes(v.acc, 0, 0, 0, 0x12345678);
    set_lanes(v.vf[1], fb(1), fb(2), fb(3), 0);
    set_lanes(v.vf[2], fb(4), fb(5), fb(6), 0);
    vu::vu_op(v, up2(OPMULA, X, 2, 1), -1);
    EXPECT_EQ(v.acc.f[0], 12.0f);  // fs.y * ft.z
    EXPECT_EQ(v.acc.f[1], 12.0f);  // fs.z * ft.x
    EXPECT_EQ(v.acc.f[2], 5.0f);   // fs.x * ft.y
    EXPECT_EQ(v.acc.u[3], 0x12345678u);
    EXPECT_EQ(v.mac, 0x0u);
    vu::vu_op(v, up(OPMSUB, X, 4, 2, 1), -1);  // ACC - (ft.y*fs.z ...): 12 - 5*3, 12 - 6*1, 5 - 4*2
    EXPECT_EQ(v.vf[4].f[0], -3.0f);
    EXPECT_EQ(v.vf[4].f[1], 6.0f);
    EXPECT_EQ(v.vf[4].f[2], -3.0f);
    EXPECT_EQ(v.mac, 0xA0u) << "signs of x and z";

    // CLIP: (2, -2, 0.5) against |-1| gives 0b001001; older judgements move up.
    v.clip = 0x3F;
    set_lanes(v.vf[1], fb(2), fb(-2), fb(0.5f), 0);
    set_lanes(v.vf[2], 0, 0, 0, fb(-1));
    vu::vu_op(v, up2(CLIP, XYZW, 2, 1), -1);
    EXPECT_EQ(v.clip, 0xFC9u);

    // Broadcast, Q and I operands.
    set_lanes(v.vf[1], fb(1), fb(2), fb(3), fb(4));
    set_lanes(v.vf[2], 0, fb(10), 0, 0);
    vu::vu_op(v, up(ADDbc | 1, XYZW, 3, 1, 2), -1);
    EXPECT_EQ(v.vf[3].f[3], 14.0f);
    v.q = 0.5f;
    vu::vu_op(v, up(MULq, XYZW, 3, 1, 0), -1);
    EXPECT_EQ(v.vf[3].f[1], 1.0f);
    v.i = 100.0f;
    vu::vu_op(v, up(ADDi, X, 3, 1, 0), -1);
    EXPECT_EQ(v.vf[3].f[0], 101.0f);
}

TEST_F(VuOps, UnknownOperationsStopTheMachineNamingTheUnit) {
    EXPECT_DEATH(vu::vu_op(vu::vu0, 0x33, -1), "vu0: unknown op 00000033");
    EXPECT_DEATH(vu::vu_op(vu::vu1, up2(0x2B, 0, 0, 0), -1), "vu1: unknown op");
    EXPECT_DEATH(vu::vu_lower(vu::vu1, 0x82000000, 0x40), "vu1: unknown lower op 82000000 at 0040");
    EXPECT_DEATH(vu::vu_op(vu::vu0, lop2(0x68, 0, 1, 0), -1), "vu0: XTOP .* does not exist on VU0");
    EXPECT_DEATH(vu::vu_op(vu::vu0, xgkick(1), -1), "vu0: XGKICK .* does not exist on VU0");
    EXPECT_DEATH(vu::vu_op(vu::vu1, efu(0x77, 1, 0), -1), "vu1: unknown op");
    EXPECT_DEATH(vu::vu_lower(vu::vu0, lf(0x38), 0x10), "vu0: unknown op 80000038") << "VCALLMS in a micro program";
}

// ---------------------------------------------------------------------------
// Lower instructions.

TEST_F(VuOps, IntegerFormsWrapAt16BitsAndSkipVi0) {
    vu::Vu& v = vu::vu1;
    for (uint16_t& r : v.vi) r = 0;
    vu::vu_lower(v, iaddiu(1, 0, 0x7FFF), 0);
    EXPECT_EQ(v.vi[1], 0x7FFF);
    vu::vu_lower(v, isubiu(2, 0, 1), 0);
    EXPECT_EQ(v.vi[2], 0xFFFF);
    vu::vu_lower(v, iop(IADD, 3, 1, 2), 0);
    EXPECT_EQ(v.vi[3], 0x7FFE);
    vu::vu_lower(v, iop(ISUB, 4, 0, 1), 0);
    EXPECT_EQ(v.vi[4], 0x8001);
    vu::vu_lower(v, iop(IAND, 5, 2, 1), 0);
    EXPECT_EQ(v.vi[5], 0x7FFF);
    vu::vu_lower(v, iop(IOR, 0, 2, 1), 0);
    EXPECT_EQ(v.vi[0], 0);
    vu::vu_lower(v, iaddi(6, 1, -16), 0);
    EXPECT_EQ(v.vi[6], 0x7FEF);
    vu::vu_lower(v, iop(IADD, 16, 1, 1), 0);  // a field of 16 reaches vi0
    EXPECT_EQ(v.vi[0], 0xFFFE);
    v.vi[0] = 0;
    // BAL and JALR link (pc + 16) / 8; B at 0x10 with -3 lands at 0.
    EXPECT_EQ(vu::vu_lower(v, b(-3), 0x10), 1u);
    EXPECT_EQ(vu::vu_lower(v, low(0x21, 0, 7, 0, 4), 0x20), (uint64_t(0x48) << 32) | 1);
    EXPECT_EQ(v.vi[7], 6);
    EXPECT_EQ(vu::vu_lower(v, low(0x25, 0, 8, 7, 0), 0x40), (uint64_t(0x30) << 32) | 1);
    EXPECT_EQ(v.vi[8], 0xA);
    // RINIT, RNEXT, RGET.
    v.vf[1].u[0] = 0x12345678;
    vu::vu_lower(v, lop2(0x42, 0, 0, 1), 0);
    EXPECT_EQ(v.r, 0x345678u);
    v.r = 1;
    vu::vu_lower(v, lop2(0x40, X, 2, 0), 0);
    EXPECT_EQ(v.r, 2u);
    v.r = 0x400000;
    vu::vu_lower(v, lop2(0x40, X, 2, 0), 0);
    EXPECT_EQ(v.r, 1u);
    v.r = 0;
    vu::vu_lower(v, lop2(0x41, X, 2, 0), 0);
    EXPECT_EQ(v.vf[2].f[0], 1.0f);
    // MFIR sign-extends, MTIR keeps 16 bits.
    v.vi[9] = 0x8000;
    vu::vu_lower(v, mfir(Y, 3, 9), 0);
    EXPECT_EQ(v.vf[3].u[1], 0xFFFF8000u);
    v.vf[4].u[2] = 0xABCD1234;
    vu::vu_lower(v, lop2(0x3C, 2 /* fsf z */, 10, 4), 0);
    EXPECT_EQ(v.vi[10], 0x1234);
    // FSSET keeps bits 0-5, takes 6-11, clears the rest.
    v.status = 0xFFFFF02A;
    vu::vu_lower(v, fsset(0xFFF), 0);
    EXPECT_EQ(v.status, 0xFEAu);
}

TEST_F(VuOps, MemoryWrapsAndVu0ReachesVu1ThroughItsWindow) {
    vu::Vu& v0 = vu::vu0;
    vu::Vu& v1 = vu::vu1;
    for (uint16_t& r : v0.vi) r = 0;
    for (uint16_t& r : v1.vi) r = 0;
    vu::vu0_mem[0] = 0x11;
    vu::vu1_mem[0] = 0x22;
    v0.vi[1] = 0x100;
    vu::vu_lower(v0, lq(XYZW, 2, 1, 0), 0);
    EXPECT_EQ(v0.vf[2].u[0], 0x11u) << "VU0 wraps at 256 qwords";
    v1.vi[1] = 0x400;
    vu::vu_lower(v1, lq(XYZW, 2, 1, 0), 0);
    EXPECT_EQ(v1.vf[2].u[0], 0x22u) << "VU1 wraps at 1024 qwords";

    // The window: vf of VU1, its STATUS in x, R written through x.
    v0.vi[1] = 0x400;
    v1.vf[0].u[3] = 0x3F800000;
    vu::vu_lower(v0, lq(XYZW, 3, 1, 0), 0);
    EXPECT_EQ(v0.vf[3].u[3], 0x3F800000u);
    v1.status = 0x123;
    vu::vu_lower(v0, lq(XYZW, 3, 1, 0x30), 0);
    EXPECT_EQ(v0.vf[3].u[0], 0x123u);
    v0.vf[4].u[0] = 0xFFFFFFFF;
    vu::vu_lower(v0, sq(X, 4, 1, 0x34), 0);
    EXPECT_EQ(v1.r, 0x7FFFFFu);
    vu::vu_lower(v0, sq(X, 4, 1, 0x25), 0);
    EXPECT_EQ(v1.vi[5], 0xFFFF);

    // LQI with vi0 leaves vi0 at 0; LQD with vi0 reads qword 0xFFFF.
    std::memset(vu::vu1_mem + 0x3FF * 16, 0x5A, 16);
    vu::vu_lower(v1, lop2(0x34, XYZW, 5, 0), 0);
    EXPECT_EQ(v1.vi[0], 0);
    vu::vu_lower(v1, lop2(0x36, XYZW, 5, 0), 0);
    EXPECT_EQ(v1.vf[5].u[0], 0x5A5A5A5Au);
    EXPECT_EQ(v1.vi[0], 0);
    vu::vu_lower(v0, lop2(0x36, XYZW, 5, 0), 0);  // VU0: the window's entry 63 reads 0
    EXPECT_EQ(v0.vf[5].u[0], 0u);
    // SQI steps its register; ILW takes the last named lane.
    v1.vi[2] = 0x10;
    v1.vf[6].u[0] = 7, v1.vf[6].u[3] = 9;
    vu::vu_lower(v1, lop2(0x35, X | W, 2, 6), 0);
    EXPECT_EQ(v1.vi[2], 0x11);
    EXPECT_EQ(mem_word(vu::vu1_mem, 0x10, 3), 9u);
    vu::vu_lower(v1, low(0x04, X | W, 3, 0, 0x10), 0);
    EXPECT_EQ(v1.vi[3], 9);
}

// The divide unit and the EFU leave their results in flight with the
// latencies of the hardware.
TEST_F(VuOps, DivideUnitResultsFlagsAndLatencies) {
    vu::Vu& v = vu::vu1;
    struct Case {
        uint32_t op;
        float a, b;
        uint32_t want, flags;
        int32_t latency;
    } cases[] = {
        {DIV, 1.0f, 0.0f, 0x7F7FFFFF, 0x20, 7},  {DIV, 0.0f, 0.0f, 0x7F7FFFFF, 0x10, 7},
        {DIV, -1.0f, 0.0f, 0xFF7FFFFF, 0x20, 7}, {DIV, 3.0f, 2.0f, 0x3FC00000, 0, 7},
        {SQRT, 0, -4.0f, 0x40000000, 0x20, 7},   {RSQRT, 1.0f, 0.0f, 0x7F7FFFFF, 0x20, 13},
        {RSQRT, 2.0f, 4.0f, 0x3F800000, 0, 13},  {RSQRT, 1.0f, -4.0f, 0x3F000000, 0, 13},
    };
    for (const Case& c : cases) {
        v.pend = 0;
        v.cycle = 100;
        v.vf[1].f[1] = c.a;
        v.vf[2].f[3] = c.b;
        vu::vu_lower(v, qop(c.op, 1, 1, 2, 3), 0);
        EXPECT_EQ(fb(v.q_next), c.want) << c.op << " " << c.a << " " << c.b;
        EXPECT_EQ(v.q_flags, c.flags) << c.op << " " << c.a << " " << c.b;
        EXPECT_EQ(v.q_at, 100 + c.latency);
        EXPECT_EQ(v.pend, 3u);
    }
    // A denormal divisor is not zero for the flags.
    v.vf[2].u[3] = 1;
    vu::vu_lower(v, qop(DIV, 1, 1, 2, 3), 0);
    EXPECT_EQ(v.q_flags, 0u);
}

uint32_t correctly_rounded(int (*f)(mpfr_ptr, mpfr_srcptr, mpfr_rnd_t), float x, bool negate) {
    mpfr_t a, r;
    mpfr_init2(a, 24), mpfr_init2(r, 24);
    mpfr_set_flt(a, negate ? -x : x, MPFR_RNDN);
    f(r, a, MPFR_RNDN);
    const uint32_t out = fb(mpfr_get_flt(r, MPFR_RNDN));
    mpfr_clear(a), mpfr_clear(r);
    return out;
}

TEST_F(VuOps, ElementaryFunctionsAgainstCorrectlyRoundedReferences) {
    vu::Vu& v = vu::vu1;
    std::mt19937 g(7);
    struct Fn {
        uint32_t op;
        int (*ref)(mpfr_ptr, mpfr_srcptr, mpfr_rnd_t);
        bool negate;
        float lo, hi;
        int32_t latency;
    } fns[] = {
        {0x7C, mpfr_sin, false, -3.14159f, 3.14159f, 29},
        {0x7D, mpfr_atan, false, -100.0f, 100.0f, 54},
        {0x7E, mpfr_exp, true, -20.0f, 20.0f, 44},
        {0x78, mpfr_sqrt, false, 0.0f, 1e6f, 12},
    };
    for (const Fn& f : fns)
        for (int n = 0; n < 2000; n++) {
            const float x = std::uniform_real_distribution<float>(f.lo, f.hi)(g);
            v.vf[1].f[2] = x;
            v.cycle = 10;
            vu::vu_lower(v, efu(f.op, 1, 2), 0);
            const int64_t ulps = int64_t(fb(v.p_next)) - int64_t(correctly_rounded(f.ref, x, f.negate));
            ASSERT_LE(std::llabs(ulps), 1) << std::hex << f.op << " of " << x;
            ASSERT_EQ(v.p_at, 10 + f.latency);
        }
    // ESUM, ESADD, ERCPR worked by hand; EEXP of 0 is 1.
    v.vf[1].u[0] = fb(1), v.vf[1].u[1] = fb(2), v.vf[1].u[2] = fb(3), v.vf[1].u[3] = fb(4);
    vu::vu_lower(v, efu(0x76, 1, 0), 0);
    EXPECT_EQ(v.p_next, 10.0f);
    EXPECT_EQ(v.p_at, v.cycle + 12);
    vu::vu_lower(v, efu(0x70, 1, 0), 0);
    EXPECT_EQ(v.p_next, 14.0f);
    vu::vu_lower(v, efu(0x7A, 1, 3), 0);
    EXPECT_EQ(v.p_next, 0.25f);
    v.vf[1].u[0] = 0;
    vu::vu_lower(v, efu(0x7E, 1, 0), 0);
    EXPECT_EQ(v.p_next, 1.0f);

    // The latency of every EFU operation.
    const std::pair<uint32_t, int32_t> latencies[] = {{0x70, 11}, {0x71, 18}, {0x72, 18}, {0x73, 24}, {0x74, 54},
                                                      {0x75, 54}, {0x76, 12}, {0x78, 12}, {0x79, 18}, {0x7A, 12},
                                                      {0x7C, 29}, {0x7D, 54}, {0x7E, 44}};
    for (auto [op, latency] : latencies) {
        v.pend = 0;
        v.cycle = 40;
        vu::vu_lower(v, efu(op, 1, 0), 0);
        EXPECT_EQ(v.p_at, 40 + latency) << "EFU op " << op;
        EXPECT_EQ(v.pend, vu::PEND_P) << "EFU op " << op;
    }
}

}  // namespace
