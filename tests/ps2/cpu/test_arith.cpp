// The EE arithmetic rules as tables of cases: the multiply/divide units with
// both pipelines, the parallel multiplies and their saturations, and the
// console float rules (no infinities or NaNs, denormals as zero, FMAX on
// overflow) with the vector units' clamping.
#include "ps2/cpu/cpu_arith.h"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>

using namespace ps2::cpu;

namespace {

// Also what 0xFFFFFFFF becomes when a 32-bit result is sign-extended into a 64-bit half of HI or
// LO.
constexpr uint64_t ONES = ~uint64_t(0);


TEST(Arith, MultiplyAndDivide) {
    // The lambdas capture nothing, so they convert to plain function pointers. They give the
    // multiplies, which also take a destination register, the same shape as the divides;
    // destination 0 leaves HI and LO as the results to check.
    struct Case {
        const char* what;
        void (*op)(uint32_t a, uint32_t b, uint32_t unit);
        uint32_t a, b;
        uint64_t hi, lo;
    };
    // HI and LO receive sign-extended 32-bit values, even from the unsigned forms: 0x7FFFFFFF * 2
    // is 0xFFFFFFFE, stored in LO as 0xFFFFFFFFFFFFFFFE. Division truncates toward zero and the
    // remainder takes the dividend's sign, so -7 / 2 gives -3 and -1. Dividing by zero leaves the
    // dividend in HI and puts -1 in LO, or 1 for a negative signed dividend. 0x80000000 / -1 keeps
    // 0x80000000 as the quotient.
    const Case cases[] = {
        {"mult", [](uint32_t a, uint32_t b, uint32_t u) { mult(0, a, b, u); }, 0x7FFFFFFF, 2, 0, 0xFFFFFFFFFFFFFFFE},
        {"mult", [](uint32_t a, uint32_t b, uint32_t u) { mult(0, a, b, u); }, 0xFFFFFFFF, 0xFFFFFFFF, 0, 1},
        {"mult", [](uint32_t a, uint32_t b, uint32_t u) { mult(0, a, b, u); }, 0x80000000, 0x80000000, 0x40000000, 0},
        {"multu", [](uint32_t a, uint32_t b, uint32_t u) { multu(0, a, b, u); }, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFFFFFFFFFE, 1},
        {"div", [](uint32_t a, uint32_t b, uint32_t u) { div(a, b, u); }, uint32_t(-7), 2, ONES, uint64_t(-3)},
        {"div", [](uint32_t a, uint32_t b, uint32_t u) { div(a, b, u); }, 5, 0, 5, ONES},
        {"div", [](uint32_t a, uint32_t b, uint32_t u) { div(a, b, u); }, uint32_t(-5), 0, uint64_t(-5), 1},
        {"div", [](uint32_t a, uint32_t b, uint32_t u) { div(a, b, u); }, 0x80000000, 0xFFFFFFFF, 0, 0xFFFFFFFF80000000},
        {"div", [](uint32_t a, uint32_t b, uint32_t u) { div(a, b, u); }, 7, uint32_t(-2), 1, uint64_t(-3)},
        {"divu", [](uint32_t a, uint32_t b, uint32_t u) { divu(a, b, u); }, 7, 0, 7, ONES},
        {"divu", [](uint32_t a, uint32_t b, uint32_t u) { divu(a, b, u); }, 0x80000000, 0, 0xFFFFFFFF80000000, ONES},
        {"divu", [](uint32_t a, uint32_t b, uint32_t u) { divu(a, b, u); }, 0xFFFFFFFF, 2, 1, 0x7FFFFFFF},
        {"divu", [](uint32_t a, uint32_t b, uint32_t u) { divu(a, b, u); }, 0xFFFFFFFF, 1, 0, ONES},
    };
    for (const Case& c : cases) {
        for (uint32_t unit : {0u, 1u}) {
            SCOPED_TRACE(testing::Message() << c.what << " " << std::hex << c.a << " " << c.b << " unit " << unit);
            // The procedures work on this one global state, so it has to be cleared before the
            // registers are seeded, not after.
            state = Cpu{};
            state.hi.d[unit ^ 1] = 0x1234;  // the other pipeline is untouched
            state.lo.d[unit ^ 1] = 0x5678;
            c.op(c.a, c.b, unit);
            EXPECT_EQ(state.hi.d[unit], c.hi);
            EXPECT_EQ(state.lo.d[unit], c.lo);
            EXPECT_EQ(state.hi.d[unit ^ 1], 0x1234u);
            EXPECT_EQ(state.lo.d[unit ^ 1], 0x5678u);
        }
    }
}

// The pipeline number selects the half of HI and LO, but not the half of the destination: pipeline
// 1 writes lo.d[1], yet the product lands in d[0] of register 4.
TEST(Arith, MultiplyWritesRdAndSkipsRegisterZero) {
    state = Cpu{};
    gpr(4)->d[1] = 0xAAAA;
    mult(4, 3, uint32_t(-5), 1);
    EXPECT_EQ(gpr(4)->d[0], uint64_t(-15));
    EXPECT_EQ(gpr(4)->d[1], 0xAAAAu);  // d[1] keeps its value
    EXPECT_EQ(state.lo.d[1], uint64_t(-15));
    // The product 15 must not reach register 0, which has to read as zero afterwards.
    multu(0, 3, 5, 0);
    EXPECT_EQ(gpr(0u)->q, u128(0));
}

TEST(Arith, MultiplyAdd) {
    struct Case {
        uint64_t hi, lo;  // before
        uint32_t a, b;
        bool is_signed;
        uint64_t want_hi, want_lo;
    };
    // The accumulator is the low word of HI joined to the low word of LO. In the third case 2 *
    // 0xFFFFFFFD is 0x1FFFFFFFA, and adding 5 gives 0x1FFFFFFFF: HI becomes 1 and LO is
    // 0xFFFFFFFF, sign-extended to all ones.
    const Case cases[] = {
        {0, 0xFFFFFFFF, 1, 1, true, 1, 0},                              // carry into HI
        {0, 5, 2, uint32_t(-3), true, 0xFFFFFFFFFFFFFFFF, 0xFFFFFFFFFFFFFFFF},  // 5 - 6 = -1
        {0, 5, 2, uint32_t(-3), false, 1, 0xFFFFFFFFFFFFFFFF},          // 5 + 2 * 0xFFFFFFFD
        {0xFFFFFFFF7FFFFFFF, 0xFFFFFFFF00000000, 0, 0, true, 0x7FFFFFFF, 0},  // only the low words count
        {0x7FFFFFFF, 0xFFFFFFFF, 1, 1, true, 0xFFFFFFFF80000000, 0},    // wraps at 64 bits
    };
    for (const Case& c : cases) {
        for (uint32_t unit : {0u, 1u}) {
            SCOPED_TRACE(testing::Message() << std::hex << c.hi << ":" << c.lo << " unit " << unit);
            state = Cpu{};
            state.hi.d[unit] = c.hi;
            state.lo.d[unit] = c.lo;
            madd(7, c.a, c.b, unit, c.is_signed);
            EXPECT_EQ(state.hi.d[unit], c.want_hi);
            EXPECT_EQ(state.lo.d[unit], c.want_lo);
            // The destination gets the new LO in its lower half, whichever pipeline did the work.
            EXPECT_EQ(gpr(7)->d[0], c.want_lo);
            EXPECT_EQ(state.hi.d[unit ^ 1], 0u);
        }
    }
}

TEST(Arith, Plzcw) {
    struct Case {
        uint32_t w, want;
    };
    // The count is of leading bits equal to the sign bit, less one. 0x00008000 starts with 16
    // zeros and gives 15; 0xC0000000 starts with two ones and gives 1; both 0 and 0xFFFFFFFF give
    // 31.
    const Case cases[] = {{0, 31}, {0xFFFFFFFF, 31}, {1, 30}, {0x7FFFFFFF, 0}, {0x80000000, 0},
                          {0xC0000000, 1}, {0x00008000, 15}, {0xFFFF0000, 15}};
    for (const Case& c : cases) {
        state = Cpu{};
        gpr(3)->d[1] = 0xBEEF;
        plzcw(c.w, 1, 3);
        // The second operand word is 1, whose 31 leading zeros give the 30 in the upper word. The
        // two counts share d[0], and d[1] must keep its old value.
        EXPECT_EQ(gpr(3)->d[0], uint64_t(30) << 32 | c.want) << std::hex << c.w;
        EXPECT_EQ(gpr(3)->d[1], 0xBEEFu);
    }
}

// Takes the words lowest first. It writes into the global state, so call it after the reset.
void set_q(uint32_t r, uint32_t w0, uint32_t w1, uint32_t w2, uint32_t w3) {
    Gpr* g = gpr(r);
    g->w[0] = w0, g->w[1] = w1, g->w[2] = w2, g->w[3] = w3;
}

TEST(Arith, ParallelWordMultiplies) {
    struct Case {
        const char* what;
        decltype(&pmultw) op;  // the runtime imports share one signature
        uint32_t a0, b0, a2, b2;
        uint32_t hi0, lo0, hi2, lo2;  // HI and LO words 0 and 2 before
        uint64_t rd0, rd1;            // the 64-bit products (after accumulation)
    };
    // Words 0 and 2 give two independent 64-bit results. For pmaddw the first accumulator is 1:0,
    // or 0x100000000, and adding 2 * 3 gives 0x100000006; the second is 0 + -1, all ones. In
    // pmadduw's second lane all ones plus 1 wraps to 0.
    const Case cases[] = {
        {"pmultw", pmultw, uint32_t(-2), 3, 0x80000000, 0x80000000, 0, 0, 0, 0, uint64_t(-6), 0x4000000000000000},
        {"pmultuw", pmultuw, 0xFFFFFFFF, 0xFFFFFFFF, 2, 3, 0, 0, 0, 0, 0xFFFFFFFE00000001, 6},
        {"pmaddw", pmaddw, 2, 3, uint32_t(-1), 1, 1, 0, 0, 0, 0x100000006, ONES},
        {"pmadduw", pmadduw, 0xFFFFFFFF, 2, 1, 1, 0, 1, 0xFFFFFFFF, 0xFFFFFFFF, 0x1FFFFFFFF, 0},
        {"pmsubw", pmsubw, 2, 3, 1, 1, 1, 0, 0, 0, 0xFFFFFFFA, ONES},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        state = Cpu{};
        set_q(1, c.a0, 0xDEAD, c.a2, 0xDEAD);  // odd words are ignored
        set_q(2, c.b0, 0xBEEF, c.b2, 0xBEEF);
        state.hi.w[0] = c.hi0, state.lo.w[0] = c.lo0, state.hi.w[2] = c.hi2, state.lo.w[2] = c.lo2;
        c.op(3, 1, 2);
        EXPECT_EQ(gpr(3)->d[0], c.rd0);
        EXPECT_EQ(gpr(3)->d[1], c.rd1);
        // The destination holds the whole 64-bit result, while LO and HI hold its two halves, each
        // sign-extended. For pmsubw 0x100000000 - 6 is 0xFFFFFFFA, so LO becomes
        // 0xFFFFFFFFFFFFFFFA and HI 0.
        EXPECT_EQ(state.lo.d[0], sx32(uint32_t(c.rd0)));
        EXPECT_EQ(state.hi.d[0], sx32(uint32_t(c.rd0 >> 32)));
        EXPECT_EQ(state.lo.d[1], sx32(uint32_t(c.rd1)));
        EXPECT_EQ(state.hi.d[1], sx32(uint32_t(c.rd1 >> 32)));
    }
    // The destination may be a source, and register 0 is never written.
    state = Cpu{};
    set_q(1, 5, 0, 7, 0);
    pmultw(1, 1, 1);
    EXPECT_EQ(gpr(1)->d[0], 25u);
    EXPECT_EQ(gpr(1)->d[1], 49u);
    pmultw(0, 1, 1);
    EXPECT_EQ(gpr(0u)->q, u128(0));
    // 625 is 25 * 25: the second multiply read the 25 that the first had written over its own
    // source, and LO is updated even though destination 0 discards the product.
    EXPECT_EQ(state.lo.d[0], 625u);
}

// Fills halfwords from the lowest up; more than eight values would run past the register.
void set_h(uint32_t r, std::initializer_list<int16_t> v) {
    int i = 0;
    for (int16_t x : v) gpr(r)->sh[i++] = x;
}

TEST(Arith, ParallelHalfwordMultiplies) {
    state = Cpu{};
    set_h(1, {1, 2, 3, 4, 5, 6, 7, -32768});
    set_h(2, {10, 20, 30, 40, 50, 60, 70, -32768});
    pmulth(3, 1, 2);
    // P = {10, 40, 90, 160, 250, 360, 490, 2^30}
    const uint32_t lo[4] = {10, 40, 250, 360}, hi[4] = {90, 160, 490, 0x40000000};
    for (int j = 0; j < 4; j++) {
        EXPECT_EQ(state.lo.w[j], lo[j]);
        EXPECT_EQ(state.hi.w[j], hi[j]);
    }
    EXPECT_EQ(gpr(3)->w[0], 10u);
    EXPECT_EQ(gpr(3)->w[1], 90u);
    EXPECT_EQ(gpr(3)->w[2], 250u);
    EXPECT_EQ(gpr(3)->w[3], 490u);
    pmaddh(4, 1, 2);  // adds the same products again
    EXPECT_EQ(state.hi.w[3], 0x80000000u);  // wraps at 32 bits
    EXPECT_EQ(state.lo.w[2], 500u);
    EXPECT_EQ(gpr(4)->w[1], 180u);
    // Two subtractions undo the multiply and the add before them, so every accumulator word
    // returns to zero, including the one that had wrapped to 0x80000000.
    pmsubh(5, 1, 2);
    pmsubh(5, 1, 2);
    EXPECT_EQ(state.lo.w[0], 0u);
    EXPECT_EQ(state.hi.w[3], 0u);
    EXPECT_EQ(gpr(5)->q, u128(0));
}

TEST(Arith, HorizontalMultiplies) {
    state = Cpu{};
    set_h(1, {1, 2, 3, 4, 5, 6, -32768, -32768});
    set_h(2, {10, 20, 30, 40, 50, 60, -32768, -32768});
    phmadh(3, 1, 2);
    // pairs (L, H): (10, 40) (90, 160) (250, 360) (2^30, 2^30)
    EXPECT_EQ(state.lo.w[0], 50u);
    EXPECT_EQ(state.lo.w[1], 40u);
    EXPECT_EQ(state.hi.w[0], 250u);
    EXPECT_EQ(state.hi.w[1], 160u);
    EXPECT_EQ(state.lo.w[2], 610u);
    EXPECT_EQ(state.lo.w[3], 360u);
    EXPECT_EQ(state.hi.w[2], 0x80000000u);
    EXPECT_EQ(state.hi.w[3], 0x40000000u);
    EXPECT_EQ(gpr(3)->w[0], 50u);
    EXPECT_EQ(gpr(3)->w[1], 250u);
    EXPECT_EQ(gpr(3)->w[2], 610u);
    EXPECT_EQ(gpr(3)->w[3], 0x80000000u);
    // Works from fresh products, not from the sums left above: the higher product less the lower,
    // 40 - 10 = 30. The odd words get the bitwise complement of the higher product, not its
    // negative.
    phmsbh(4, 1, 2);
    EXPECT_EQ(state.lo.w[0], 30u);
    EXPECT_EQ(state.lo.w[1], ~40u);
    EXPECT_EQ(state.hi.w[0], 70u);
    EXPECT_EQ(state.hi.w[1], ~160u);
    EXPECT_EQ(state.lo.w[2], 110u);
    EXPECT_EQ(state.hi.w[2], 0u);
    EXPECT_EQ(state.hi.w[3], ~0x40000000u);
    EXPECT_EQ(gpr(4)->w[1], 70u);
}

TEST(Arith, Pdivbw) {
    struct Case {
        int16_t d;
        uint32_t lo[4], hi[4];
    };
    const int32_t w[4] = {7, -7, INT32_MIN, 100};
    // The quotients go to LO and the remainders to HI, one per word. By zero, the quotient is -1,
    // or 1 for a negative dividend, and the remainder is the dividend. INT32_MIN / -32768 is
    // 65536, the 0x10000 in the last case.
    const Case cases[] = {
        {2, {3, uint32_t(-3), 0xC0000000, 50}, {1, uint32_t(-1), 0, 0}},
        {-1, {uint32_t(-7), 7, 0x80000000, uint32_t(-100)}, {0, 0, 0, 0}},
        {0, {0xFFFFFFFF, 1, 1, 0xFFFFFFFF}, {7, uint32_t(-7), 0x80000000, 100}},
        {-32768, {0, 0, 0x10000, 0}, {7, uint32_t(-7), 0, 100}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.d);
        state = Cpu{};
        for (int i = 0; i < 4; i++) gpr(1)->sw[i] = w[i];
        gpr(2)->sh[0] = c.d;
        // If the whole word were read as the divisor, 2 would become 0x77770002 and the quotients
        // would come out wrong.
        gpr(2)->sh[1] = 0x7777;  // only halfword 0 is the divisor
        pdivbw(1, 2);
        for (int i = 0; i < 4; i++) {
            EXPECT_EQ(state.lo.w[i], c.lo[i]) << i;
            EXPECT_EQ(state.hi.w[i], c.hi[i]) << i;
        }
    }
}

TEST(Arith, Pmfhl) {
    state = Cpu{};
    // HI.w0:LO.w0 = 1:0 (saturates), HI.w2:LO.w2 = -2:0 (saturates low).
    state.lo.w[0] = 0, state.hi.w[0] = 1;
    state.lo.w[1] = 0x11111111, state.hi.w[1] = 0x22222222;
    state.lo.w[2] = 0, state.hi.w[2] = 0xFFFFFFFE;
    state.lo.w[3] = 0x33333333, state.hi.w[3] = 0x44444444;
    // The second argument picks the format. Format 0 interleaves the even words of LO and HI, and
    // format 1 below does the same with the odd ones.
    pmfhl(5, 0);
    EXPECT_EQ(gpr(5)->w[0], 0u);
    EXPECT_EQ(gpr(5)->w[1], 1u);
    EXPECT_EQ(gpr(5)->w[2], 0u);
    EXPECT_EQ(gpr(5)->w[3], 0xFFFFFFFEu);
    pmfhl(5, 1);
    EXPECT_EQ(gpr(5)->w[0], 0x11111111u);
    EXPECT_EQ(gpr(5)->w[1], 0x22222222u);
    EXPECT_EQ(gpr(5)->w[2], 0x33333333u);
    EXPECT_EQ(gpr(5)->w[3], 0x44444444u);
    pmfhl(5, 2);
    // The pair 1:0 is 2^32, too large for 32 bits, so it becomes INT32_MAX; -2:0 becomes
    // INT32_MIN. Both are sign-extended to 64 bits.
    EXPECT_EQ(gpr(5)->d[0], 0x7FFFFFFFu);
    EXPECT_EQ(gpr(5)->d[1], 0xFFFFFFFF80000000u);
    state.lo.w[0] = 0xFFFFFFFB, state.hi.w[0] = 0xFFFFFFFF;  // -5 stays -5
    pmfhl(5, 2);
    EXPECT_EQ(gpr(5)->d[0], uint64_t(-5));

    state.lo.w[0] = 0x00020001, state.lo.w[1] = 0x00040003, state.lo.w[2] = 0x00060005, state.lo.w[3] = 0x00080007;
    state.hi.w[0] = 0x000B000A, state.hi.w[1] = 0x000D000C, state.hi.w[2] = 0x000F000E, state.hi.w[3] = 0x00110010;
    pmfhl(5, 3);
    // Format 3 keeps the low halfword of each word, in the order LO 0 and 1, HI 0 and 1, then LO 2
    // and 3, HI 2 and 3. The high halfwords set above must not appear.
    const uint16_t lh[8] = {1, 3, 0xA, 0xC, 5, 7, 0xE, 0x10};
    for (int i = 0; i < 8; i++) EXPECT_EQ(gpr(5)->h[i], lh[i]) << i;

    state.lo.w[0] = 0x12345, state.lo.w[1] = uint32_t(-0x12345), state.hi.w[0] = 7, state.hi.w[1] = uint32_t(-7);
    state.lo.w[2] = 32767, state.lo.w[3] = uint32_t(-32768), state.hi.w[2] = 32768, state.hi.w[3] = uint32_t(-32769);
    pmfhl(5, 4);
    // Format 4 uses the same order but saturates: 0x12345 becomes 32767, where plain truncation
    // would give 0x2345. 32768 and -32769 lie one step outside the range.
    const int16_t sh[8] = {32767, -32768, 7, -7, 32767, -32768, 32767, -32768};
    for (int i = 0; i < 8; i++) EXPECT_EQ(gpr(5)->sh[i], sh[i]) << i;

    // A format number past the known ones clears the destination, which still held the saturated
    // values.
    pmfhl(5, 5);
    EXPECT_EQ(gpr(5)->q, u128(0));
    pmfhl(0, 1);
    EXPECT_EQ(gpr(0u)->q, u128(0));
}

TEST(Arith, Saturations) {
    EXPECT_EQ(sat<int8_t>(200), 127);
    EXPECT_EQ(sat<int8_t>(-200), -128);
    EXPECT_EQ(sat<int8_t>(-5), -5);
    EXPECT_EQ(sat<int16_t>(40000), 32767);
    EXPECT_EQ(sat<int16_t>(-40000), -32768);
    EXPECT_EQ(sat<int32_t>(int64_t(1) << 40), INT32_MAX);
    EXPECT_EQ(sat<int32_t>(-(int64_t(1) << 40)), INT32_MIN);
    EXPECT_EQ(sat<int32_t>(-1), -1);
}

struct Float_Case {
    const char* what;
    uint32_t a, b, want;
};

// Bit patterns, not float values. NEG serves both as the sign bit to combine with others and as
// the pattern of -0.
constexpr uint32_t ONE = 0x3F800000, TWO = 0x40000000, HALF = 0x3F000000, NEG = 0x80000000;
constexpr uint32_t E255 = 0x7F800000;  // 2^128 on the console, not infinity
constexpr uint32_t DENORMAL = 0x00000005;

TEST(Arith, FpuRules) {
    // Doubling 0x7F7FFFFF raises its exponent to 255 and gives FMAX exactly, with no overflow. The
    // tiny case is 2^-126 less a slightly larger number: the difference is below the smallest
    // normal value and leaves just its sign, -0.
    const Float_Case add[] = {
        {"host sum", ONE, ONE, TWO},
        {"sum above the IEEE range", 0x7F7FFFFF, 0x7F7FFFFF, FMAX},
        {"FMAX + FMAX overflows", FMAX, FMAX, FMAX},
        {"negative overflow", 0xFFFFFFFF, 0xFF7FFFFF, 0xFFFFFFFF},
        {"exponent 255 is a number", E255, ONE, E255},
        {"2^128 - 2^128", E255, E255 | NEG, 0},
        {"denormal counts as zero", DENORMAL, ONE, ONE},
        {"denormal plus denormal", DENORMAL, DENORMAL, 0},
        {"tiny results are zero of their sign", 0x00800000, 0x80800001, NEG},
        {"2^127 + 2^127 = 2^128", 0x7F000000, 0x7F000000, E255},
    };
    for (const Float_Case& c : add)
        EXPECT_EQ(bits(fpu_add(from_bits(c.a), from_bits(c.b))), c.want) << c.what;
    const Float_Case sub[] = {
        {"host difference", TWO, ONE, ONE},
        {"FMAX - -FMAX", FMAX, 0xFFFFFFFF, FMAX},
        {"exponent 255 minus itself", FMAX, FMAX, 0},
        {"denormal minus one", DENORMAL, ONE, ONE | NEG},
    };
    for (const Float_Case& c : sub)
        EXPECT_EQ(bits(fpu_sub(from_bits(c.a), from_bits(c.b))), c.want) << c.what;
    const Float_Case mul[] = {
        {"host product", TWO, HALF, ONE},
        {"denormal times anything", DENORMAL, 0xC0000000, NEG},
        {"negative denormal times negative", 0x80000005, 0xC0000000, 0},
        {"times denormal", E255, 0x80000001, NEG},
        {"2^128 * 2 overflows", E255, TWO, FMAX},
        {"2^128 * 0.5", E255, HALF, 0x7F000000},
        {"0.5 * 2^128", HALF, E255, 0x7F000000},
        {"2^127 * 2 = 2^128", 0x7F000000, TWO, E255},
        {"1e30 * -1e30 overflows", 0x7149F2CA, 0xF149F2CA, 0xFFFFFFFF},
        {"underflow", 0x00800000, HALF, 0},
    };
    for (const Float_Case& c : mul)
        EXPECT_EQ(bits(fpu_mul(from_bits(c.a), from_bits(c.b))), c.want) << c.what;
    // A zero or denormal divisor gives FMAX with the sign of the quotient, so -1 by -0 is
    // positive. 0 by 0 follows the same rule, as there is no NaN.
    const Float_Case dv[] = {
        {"host quotient", 0x40C00000, 0x40400000, TWO},
        {"by +0", ONE, 0, FMAX},
        {"by -0", ONE, NEG, 0xFFFFFFFF},
        {"-1 by -0", ONE | NEG, NEG, FMAX},
        {"by a denormal", ONE, DENORMAL, FMAX},
        {"0 by 0", 0, 0, FMAX},
        {"2^128 / 2", E255, TWO, 0x7F000000},
        {"1 / 2^128 is below the range", ONE, E255, 0},
        {"denormal / 1", DENORMAL, ONE, 0},
        {"FMAX / 0.5 overflows", FMAX, HALF, FMAX},
    };
    for (const Float_Case& c : dv)
        EXPECT_EQ(bits(fpu_div(from_bits(c.a), from_bits(c.b))), c.want) << c.what;
    const Float_Case sq[] = {
        {"sqrt 4", 0x40800000, 0, TWO},
        {"sqrt of a negative is of its magnitude", 0xC0800000, 0, TWO},
        {"sqrt -0", NEG, 0, 0},
        {"sqrt denormal", DENORMAL, 0, 0},
        {"sqrt 2^128", E255, 0, 0x5F800000},
        {"sqrt 2^-126", 0x00800000, 0, 0x20000000},
    };
    for (const Float_Case& c : sq) EXPECT_EQ(bits(fpu_sqrt(from_bits(c.a))), c.want) << c.what;
    // Computes a / sqrt(b) with b's sign dropped. That is why dividing by sqrt -0 keeps a's sign,
    // while fpu_div by -0 flips it.
    const Float_Case rsq[] = {
        {"1 / sqrt 4", ONE, 0x40800000, HALF},
        {"by sqrt 0", ONE | NEG, 0, 0xFFFFFFFF},
        {"by sqrt -0 keeps a's sign", ONE, NEG, FMAX},
        {"by sqrt denormal", ONE, DENORMAL, FMAX},
        {"of negative b", ONE, 0xC0800000, HALF},
    };
    for (const Float_Case& c : rsq) EXPECT_EQ(bits(fpu_rsqrt(from_bits(c.a), from_bits(c.b))), c.want) << c.what;
}

// Calls the procedure that takes the operation as a code, with operands at the edges of the range.
// In the second case FMAX is 2^129 - 2^105 and 0x73800000 is 2^104, half a step: the tie rounds to
// even, up to 2^129, and has to come back as FMAX.
TEST(Arith, FpuSlowPath) {
    const struct {
        Fpu_Op op;
        uint32_t a, b, want;
    } cases[] = {
        {Fpu_Op::Mul, FMAX, ONE, FMAX},             // [2^128, 2^129) narrows through exponent 255
        {Fpu_Op::Add, FMAX, 0x73800000, FMAX},      // rounds up past FMAX
        {Fpu_Op::Add, E255, E255, FMAX},            // 2^129 is too large
        {Fpu_Op::Sub, 0, E255, E255 | NEG},
        {Fpu_Op::Div, E255, TWO, 0x7F000000},
        {Fpu_Op::Sqrt, 0xC0800000, 0, TWO},
        {Fpu_Op::Mul, 0x00800000, HALF, 0},         // below 2^-126
        {Fpu_Op::Sub, DENORMAL | NEG, 0, NEG},      // denormal widens to a zero of its sign
        {Fpu_Op(7), ONE, ONE, 0},                   // an unknown code returns 0
    };
    for (const auto& c : cases)
        EXPECT_EQ(bits(fpu_slow(c.op, from_bits(c.a), from_bits(c.b))), c.want) << int(c.op) << " " << std::hex << c.a;
}

TEST(Arith, ConvertAndCompare) {
    const struct {
        uint32_t x;
        int32_t want;
    } cvt[] = {
        {bits(3.0e9f), INT32_MAX}, {bits(-3.0e9f), INT32_MIN}, {bits(-1.5f), -1}, {bits(1.99f), 1},
        {0x4F000000, INT32_MAX}, {0xCF000000, INT32_MIN},  // exactly 2^31 and -2^31
        {0x4EFFFFFF, 2147483520}, {E255, INT32_MAX}, {0xFFFFFFFF, INT32_MIN}, {DENORMAL, 0},
    };
    for (const auto& c : cvt) EXPECT_EQ(cvt_w(from_bits(c.x)), c.want) << std::hex << c.x;

    // The key lets an integer comparison order floats: a negative number maps to minus its
    // magnitude bits, and zeros and denormals of either sign map to 0, so they compare equal.
    EXPECT_EQ(fkey(from_bits(0)), 0);
    EXPECT_EQ(fkey(from_bits(NEG)), 0);
    EXPECT_EQ(fkey(from_bits(DENORMAL)), 0);
    EXPECT_EQ(fkey(from_bits(0x80000005)), 0);
    EXPECT_EQ(fkey(from_bits(ONE | NEG)), -int32_t(ONE));
    EXPECT_LT(fkey(from_bits(E255)), fkey(from_bits(FMAX)));  // exponent 255 orders as large numbers
    EXPECT_LT(fkey(from_bits(0xFFFFFFFF)), fkey(from_bits(ONE | NEG)));

    state = Cpu{};
    // Other bits are set beforehand to show that fcond changes the condition bit alone.
    state.fcr31 = 0x01000003;
    fcond(true);
    EXPECT_EQ(state.fcr31, 0x01000003u | FCR31_C);
    fcond(false);
    EXPECT_EQ(state.fcr31, 0x01000003u);
}

// The vector rules differ from the FPU's above: the limit is 0x7F7FFFFF, the largest finite IEEE
// value, instead of FMAX, and operands are clamped first. So 2^128 / 2 gives 0x7EFFFFFF, half the
// clamped value, where fpu_div gives 0x7F000000.
TEST(Arith, VectorUnitClamping) {
    EXPECT_EQ(bits(fclamp(from_bits(E255))), 0x7F7FFFFFu);
    EXPECT_EQ(bits(fclamp(from_bits(0xFFFFFFFF))), 0xFF7FFFFFu);
    EXPECT_EQ(bits(fclamp(from_bits(0x80000001))), NEG);
    EXPECT_EQ(bits(fclamp(from_bits(ONE))), ONE);
    const Float_Case dv[] = {
        {"by +0", ONE, 0, 0x7F7FFFFF},
        {"-1 by +0", ONE | NEG, 0, 0xFF7FFFFF},
        {"by a denormal", ONE, DENORMAL | NEG, 0xFF7FFFFF},
        {"plain", ONE, TWO, HALF},
        {"overflow clamps", 0x7F7FFFFF, HALF, 0x7F7FFFFF},
        {"exponent 255 clamps first", E255, TWO, 0x7EFFFFFF},
        {"underflow", 0x00800000, 0x7F000000, 0},
    };
    for (const Float_Case& c : dv) EXPECT_EQ(bits(fdiv(from_bits(c.a), from_bits(c.b))), c.want) << c.what;
    const Float_Case rsq[] = {
        {"1 / sqrt 4", ONE, 0x40800000, HALF},
        {"by sqrt 0", 0xC0000000, 0, 0xFF7FFFFF},
        {"of negative b", ONE, 0xC0800000, HALF},
    };
    for (const Float_Case& c : rsq) EXPECT_EQ(bits(frsqrt(from_bits(c.a), from_bits(c.b))), c.want) << c.what;
}

}  // namespace

namespace {

// The console value of a pattern: exponent 0 is a zero of its sign, exponent
// 255 an ordinary binade. Exact in a double.
double console_value(uint32_t u) {
    const uint32_t e = (u >> 23) & 255;
    const double sign = (u & NEG) ? -1.0 : 1.0;
    // The product keeps the sign of zero, which console_round later reads back with signbit.
    if (e == 0) return sign * 0.0;
    return sign * std::ldexp(1.0 + double(u & 0x7FFFFF) / 8388608.0, int(e) - 127);
}

// A value rounded to 24 bits (nearest, ties to even) and encoded with the
// console's exponent range; nullopt near the underflow boundary, where the
// host's denormal rounding decides.
std::optional<uint32_t> console_round(double r) {
    const uint32_t sign = std::signbit(r) ? NEG : 0;
    const double a = std::fabs(r);
    if (a == 0) return sign;
    // The limit is 2^-125, twice the smallest normal value, which leaves a margin above the
    // boundary itself.
    if (a < std::ldexp(1.0, -125)) return std::nullopt;
    int e;
    const double f = std::frexp(a, &e);  // a = f * 2^e, f in [0.5, 1)
    // Scales the fraction to a 24-bit integer and rounds it there. For 3, f is 0.75 and e is 2, so
    // m is 0xC00000 and exp is 1; the result is 128 << 23 with 0x400000, or 0x40400000.
    double m = std::nearbyint(std::ldexp(f, 24));
    int exp = e - 1;
    // Rounding up can carry to 2^24, one bit too many; halve it and raise the exponent. This must
    // precede the range check, since the carry can push exp from 128 to 129.
    if (m == 16777216.0) m = 8388608.0, exp++;
    if (exp >= 129) return sign | FMAX;
    return sign | uint32_t(exp + 127) << 23 | (uint32_t(m) - 0x800000);
}

// A fixed seed makes each run try the same patterns. It must not be zero, because the shifts and
// xors below would then yield zero forever.
uint64_t float_rng = 0x6A09E667F3BCC909ull;

// Patterns biased toward the edges: exponents 0, 1, 2, the middle and the top.
uint32_t edge_pattern() {
    float_rng ^= float_rng << 13, float_rng ^= float_rng >> 7, float_rng ^= float_rng << 17;
    const uint32_t r = uint32_t(float_rng >> 16);
    uint32_t e;
    // Three bits that r does not contain choose the class: one in 8 gets exponent 0, one in 8 gets
    // 1 or 2, a quarter gets 100 to 154, a quarter 250 to 255, and the rest any exponent.
    switch ((float_rng >> 8) & 7) {
    case 0: e = 0; break;
    case 1: e = 1 + (r & 1); break;
    case 2: case 3: e = 100 + (r >> 24) % 55; break;
    case 4: case 5: e = 250 + (r >> 24) % 6; break;
    default: e = (r >> 24) & 255; break;
    }
    return (uint32_t(float_rng >> 3) & NEG) | e << 23 | (r & 0x7FFFFF);
}

// Wherever the console rules call for exact results (every path except the
// underflow boundary and the division by zero rule), each procedure gives the
// correctly rounded value of the console operands.
TEST(Arith, FpuMatchesExactRounding) {
    for (int i = 0; i < 1000000; i++) {
        const uint32_t a = edge_pattern(), b = edge_pattern();
        const double x = console_value(a), y = console_value(b);
        SCOPED_TRACE(testing::Message() << std::hex << a << " " << b);
        // Rounding twice, to a double and then to 24 bits, does no harm here: 53 bits are enough
        // for the sum, product, quotient or square root of 24-bit operands to round as if once.
        if (auto want = console_round(x + y)) {
            // Asserting stops at the first mismatch, instead of reporting up to a million of them.
            ASSERT_EQ(bits(fpu_add(from_bits(a), from_bits(b))), *want) << "add";
        }
        if (auto want = console_round(x - y)) {
            ASSERT_EQ(bits(fpu_sub(from_bits(a), from_bits(b))), *want) << "sub";
        }
        if (auto want = console_round(x * y)) {
            ASSERT_EQ(bits(fpu_mul(from_bits(a), from_bits(b))), *want) << "mul";
        }
        if (auto want = console_round(x / y); want && y != 0) {
            ASSERT_EQ(bits(fpu_div(from_bits(a), from_bits(b))), *want) << "div";
        }
        // Takes the magnitude first, as fpu_sqrt does, so -0 is expected to give +0.
        if (auto want = console_round(std::sqrt(std::fabs(x)))) {
            ASSERT_EQ(bits(fpu_sqrt(from_bits(a))), *want) << "sqrt";
        }
    }
}

}  // namespace
