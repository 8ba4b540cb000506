// The emitted console float rules and divider cases run in-process against
// the procedures the interpreter executes for ADD.S ... DIV.S, SQRT.S, the
// compares, DIV and DIVU, on the interpreter's own register record. Operands
// come from the edges of the float encoding (zeros, denormal patterns,
// exponent 1, 254 and 255, all-ones mantissas) and at random.
#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "core/core.h"
#include "native_test_util.h"
#include "ps2/cpu/cpu.h"
#include "ps2/cpu/cpu_arith.h"
#include "recomp/r5900/native_fpu_internal.h"

using namespace native_test;
using ps2::cpu::state;

namespace {

using ps2::cpu::bits;
using ps2::cpu::from_bits;
// Counts entries to the slow routine. HandWorkedResults clears it before each row and then expects
// exactly 0 or 1; the other tests let it run on unread.
int slow_calls;

}  // namespace

// cpu.fpu_slow as the code file names it: (a, b, operation) in, result out.
extern "C" __attribute__((ms_abi, used)) uint32_t zl_body_fpu_slow(uint32_t a, uint32_t b, uint32_t op, void*) {
    // Counting comes first, then the interpreter's own fpu_slow supplies the result. On this path
    // a test therefore checks that the emitted code passes the operands and operation correctly
    // and stores what comes back.
    slow_calls++;
    return bits(ps2::cpu::fpu_slow(ps2::cpu::Fpu_Op(op), from_bits(a), from_bits(b)));
}
ZL_THUNK(fpu_slow)

namespace {

// The emitted code follows the Windows x64 convention. Called through a plain pointer on a System
// V host, it would look for its argument in the wrong register and lack the 32 bytes of shadow
// space a caller must reserve.
typedef __attribute__((ms_abi)) void (*Native_Fn)(void* ctx);

// Byte offsets from cpu.state, which build() binds to the interpreter's record. Operands go in F0
// and F1, results come back in F2.
const int32_t F0 = int32_t(ps2::cpu::fpr_offset(0)), F1 = int32_t(ps2::cpu::fpr_offset(1)),
              F2 = int32_t(ps2::cpu::fpr_offset(2));
// Unlike F0 to F2 these are literals. They have to stay the offsets of state.lo and state.hi,
// because the division test reads its results from those members.
const int32_t LO = 560, HI = 544;
// The position here is the operation number used by Program::arith, by the console table and by
// Case::n: 0 add, 1 subtract, 2 multiply, 3 divide. Reordering one of them alone would compare
// different operations.
constexpr Vop KINDS[4] = {Vop::Fadd, Vop::Fsub, Vop::Fmul, Vop::Fdiv};
// Same order as the want array in the compare test: equal, less, less or equal.
constexpr Cond COMPARES[3] = {Cond::Eq, Cond::Lt, Cond::Le};

// One code buffer, its executable mapping and the offset of each function in it. An offset becomes
// callable only once m is filled, since call() adds it to the mapping's base.
struct Program {
    Asm a = make();
    Mapped m;
    int64_t arith[4], sqrt, compare[3], div[2];
    void call(int64_t e) const { reinterpret_cast<Native_Fn>(m.base + e)(nullptr); }
};

// Emits ten small functions into one buffer, noting where each begins, and maps the buffer once at
// the end. Each function takes its operands from the register record and writes its result there,
// so nothing is passed in the call itself.
Program build() {
    using namespace recomp::r5900;
    Program p;
    Asm& a = p.a;
    for (int n = 0; n < 4; n++) {
        p.arith[n] = func_begin(a, "cpu.state", false, {});
        fpu_binop_fields(a, KINDS[n], n, F2, F0, F1);
        func_end(a, "");
    }
    p.sqrt = func_begin(a, "cpu.state", false, {});
    state_load32(a, Reg::A, F1);
    fpu_sqrt(a);
    state_store(a, F2, Reg::A);
    func_end(a, "");
    for (int c = 0; c < 3; c++) {
        p.compare[c] = func_begin(a, "cpu.state", false, {});
        fpu_compare(a, COMPARES[c], F0, F1);
        func_end(a, "");
    }
    // Index 0 is the unsigned division and index 1 the signed one. The integer operands borrow the
    // slots of F0 and F1 as plain 32-bit storage.
    for (int s = 0; s < 2; s++) {
        p.div[s] = func_begin(a, "cpu.state", false, {});
        state_load32(a, Reg::A, F0);
        state_load32(a, Reg::B, F1);
        div_lohi(a, s == 1, LO, HI);
        func_end(a, "");
    }
    // The functions built here do no guest loads or stores, so the two mem names merely need an
    // address to bind to.
    p.m = map_exec(a, {{"cpu.state", &state},
                       {"cpu.fpu_slow", reinterpret_cast<const void*>(zl_thunk_fpu_slow)},
                       {"mem.ram", &state},
                       {"mem.code_pages", &state}});
    return p;
}

// Cuts one 64-bit draw into sign, exponent and mantissa, taking the exponent and the mantissa from
// the edge tables about three times in four each. For r = 0x10005, (r >> 2) % 13 is 5, which picks
// exponent 126, and r >> 20 is 0, which picks mantissa 0, giving 0x3F000000, or 0.5.
uint32_t edge_float(std::mt19937_64& rng) {
    static constexpr uint32_t exps[] = {0, 1, 2, 3, 25, 126, 127, 128, 140, 252, 253, 254, 255};
    static constexpr uint32_t mants[] = {0, 1, 0x7FFFFF, 0x400000, 0x7FFFFE};
    const uint64_t r = rng();
    const uint32_t e = (r & 3) ? exps[(r >> 2) % std::size(exps)] : uint32_t(r >> 8) % 256;
    const uint32_t m = (r & 0x30000) ? mants[(r >> 20) % std::size(mants)] : uint32_t(r >> 32) & 0x7FFFFF;
    return uint32_t(r >> 63) << 31 | e << 23 | m;
}

class Fpu_Rules : public Program_Suite<Program, build> {
protected:
    void SetUp() override {
        // The record is global and shared with the interpreter, so it is cleared to keep one
        // test's registers out of the next.
        std::memset(&state, 0, sizeof state);
        zl_misaligned_calls = 0;
    }
    void TearDown() override { EXPECT_EQ(zl_misaligned_calls, 0); }
    uint32_t arith(int n, uint32_t x, uint32_t y) {
        // The result slot is filled with a marker first, so that a function that stores nothing
        // does not pass on the previous result.
        state.f[0].u = x, state.f[1].u = y, state.f[2].u = 0xDEADBEEF;
        p->call(p->arith[n]);
        return state.f[2].u;
    }
};

}  // namespace

// A million operand pairs through ADD.S, SUB.S, MUL.S and DIV.S.
TEST_F(Fpu_Rules, ArithmeticMatchesTheInterpreter) {
    using namespace ps2::cpu;
    float (*const console[4])(float, float) = {fpu_add, fpu_sub, fpu_mul, fpu_div};
    std::mt19937_64 rng(77);
    int bad = 0;
    for (int i = 0; i < 250000; i++) {
        // x is wholly random at multiples of 5 and y at multiples of 7, so both are random
        // together once in 35 rounds.
        const uint32_t x = i % 5 ? edge_float(rng) : uint32_t(rng()), y = i % 7 ? edge_float(rng) : uint32_t(rng());
        for (int n = 0; n < 4; n++) {
            // Encodings are compared, not floats: +0 and -0 would compare equal as floats, and
            // patterns the host takes for NaN would never match.
            const uint32_t got = arith(n, x, y), want = bits(console[n](from_bits(x), from_bits(y)));
            // Each mismatch is counted but only the first ten are printed; the check after the
            // loop reports the total.
            if (got != want && ++bad <= 10)
                ADD_FAILURE() << core::fmt("op %d of %08x, %08x: %08x, interpreter %08x", n, x, y, got, want);
        }
    }
    EXPECT_EQ(bad, 0);
}

// Values worked out by hand from the console's rules.
TEST_F(Fpu_Rules, HandWorkedResults) {
    // slow says whether the row must reach the slow routine. A right value obtained by the wrong
    // path fails too.
    struct Case {
        int n;
        uint32_t x, y, want;
        bool slow;
    };
    const Case cases[] = {
        {0, 0x3F800000, 0x40000000, 0x40400000, false},  // 1 + 2 = 3 on the fast path
        {0, 0x7F800000, 0x7F800000, 0x7FFFFFFF, false},  // beyond exponent 255: the largest value
        {0, 0x7F000000, 0x7F000000, 0x7F800000, false},  // 2^128 is an ordinary value
        {1, 0x7F800000, 0xFF800000, 0x7FFFFFFF, false},
        {0, 0x00000001, 0x3F800000, 0x3F800000, true},   // a denormal pattern reads as zero
        {2, 0x00400000, 0x3F800000, 0x00000000, false},
        {2, 0x80400000, 0x3F800000, 0x80000000, false},
        {2, 0x7F800000, 0x40000000, 0x7FFFFFFF, false},
        {2, 0x7F800000, 0x3F000000, 0x7F000000, false},
        {2, 0x3F000000, 0x7F800000, 0x7F000000, false},  // the exponent-255 operand second
        {3, 0x3F800000, 0x00000000, 0x7FFFFFFF, false},  // division by +0
        {3, 0xBF800000, 0x00000001, 0xFFFFFFFF, false},  // by a denormal pattern
        {3, 0x3F800000, 0x40800000, 0x3E800000, false},
        {3, 0x7F800000, 0x3F000000, 0x7FFFFFFF, true},
    };
    for (const Case& c : cases) {
        slow_calls = 0;
        EXPECT_EQ(arith(c.n, c.x, c.y), c.want) << c.n << " " << std::hex << c.x << " " << c.y;
        EXPECT_EQ(slow_calls, c.slow ? 1 : 0) << c.n << " " << std::hex << c.x << " " << c.y;
    }
}

TEST_F(Fpu_Rules, SquareRoot) {
    std::mt19937_64 rng(5);
    for (int i = 0; i < 100000; i++) {
        const uint32_t x = i % 3 ? edge_float(rng) : uint32_t(rng());
        state.f[1].u = x;
        p->call(p->sqrt);
        ASSERT_EQ(state.f[2].u, bits(ps2::cpu::fpu_sqrt(from_bits(x)))) << std::hex << x;
    }
    // 0xC0800000 is -4 with exponent field 129. The last row shows that -0 gives +0, so the sign
    // is dropped even for zero.
    const std::pair<uint32_t, uint32_t> hand[] = {
        {0xC0800000, 0x40000000},  // the root of |-4| is 2
        {0x7F800000, 0x5F800000},  // of 2^128, 2^64
        {0x00000005, 0x00000000},  // a denormal pattern gives +0
        {0x80000000, 0x00000000},
    };
    for (auto [x, want] : hand) {
        state.f[1].u = x;
        p->call(p->sqrt);
        EXPECT_EQ(state.f[2].u, want) << std::hex << x;
    }
}

TEST_F(Fpu_Rules, ComparesSetOnlyTheConditionBit) {
    std::mt19937_64 rng(9);
    for (int i = 0; i < 60000; i++) {
        // Every fourth y is x with its sign and lowest bit each flipped at random, which yields
        // equal values, neighbours and opposite signs that independent draws would seldom give.
        const uint32_t x = edge_float(rng), y = i % 4 ? edge_float(rng) : (x ^ (rng() & 0x80000001));
        // The expected answers come from integer keys, so the host's float compare, with its
        // infinities and NaNs, plays no part.
        const int32_t kx = ps2::cpu::fkey(from_bits(x)), ky = ps2::cpu::fkey(from_bits(y));
        const bool want[3] = {kx == ky, kx < ky, kx <= ky};
        for (int c = 0; c < 3; c++) {
            const uint32_t other = uint32_t(rng()) & ~ps2::cpu::FCR31_C;
            state.f[0].u = x, state.f[1].u = y;
            // The condition bit starts set on odd rounds and clear on even ones, so code that
            // could only set it, or only clear it, is caught.
            state.fcr31 = other | (i & 1 ? ps2::cpu::FCR31_C : 0);
            p->call(p->compare[c]);
            ASSERT_EQ(state.fcr31, other | (want[c] ? ps2::cpu::FCR31_C : 0)) << c << std::hex << " " << x << " " << y;
        }
    }
    // By hand: +0 equals -0 and a denormal pattern; -2 < -1.
    const struct {
        int c;
        uint32_t x, y;
        bool set;
    } hand[] = {{0, 0x00000000, 0x80000000, true}, {0, 0x00000001, 0x00000000, true},
                {1, 0xC0000000, 0xBF800000, true}, {1, 0xBF800000, 0xC0000000, false},
                {2, 0x80000000, 0x00000000, true}, {1, 0x80000000, 0x00000000, false}};
    for (const auto& h : hand) {
        state.f[0].u = h.x, state.f[1].u = h.y, state.fcr31 = 0;
        p->call(p->compare[h.c]);
        EXPECT_EQ(state.fcr31, h.set ? ps2::cpu::FCR31_C : 0u) << h.c << std::hex << " " << h.x << " " << h.y;
    }
}

TEST_F(Fpu_Rules, DivisionMatchesTheDivider) {
    std::mt19937_64 rng(3);
    auto run = [&](bool is_signed, uint32_t x, uint32_t y) {
        state.f[0].u = x, state.f[1].u = y;
        state.lo.q = ~ps2::cpu::u128(0), state.hi.q = ~ps2::cpu::u128(0);
        p->call(p->div[is_signed]);
        return std::pair{state.lo.w[0], state.hi.w[0]};
    };
    static constexpr uint32_t edges[] = {0, 1, 2, 7, 0xFFFFFFFF, 0xFFFFFFF9, 0x80000000, 0x7FFFFFFF};
    for (int i = 0; i < 40000; i++) {
        const uint32_t x = i % 2 ? edges[rng() % 8] : uint32_t(rng()), y = i % 3 ? edges[rng() % 8] : uint32_t(rng());
        for (int s = 0; s < 2; s++) {
            // The emitted result is copied out before the interpreter runs on the same record. Its
            // last argument, 1, sends its result to the second 64-bit half, which is why words 2
            // are compared with words 0.
            const auto got = run(s, x, y);
            (s ? ps2::cpu::div : ps2::cpu::divu)(x, y, 1);
            ASSERT_EQ(got, std::pair(state.lo.w[2], state.hi.w[2])) << s << std::hex << " " << x << " " << y;
        }
    }
    // By hand from the divider's rules.
    EXPECT_EQ(run(true, 7, 0), std::pair(0xFFFFFFFFu, 7u));
    // Dividing by zero leaves the dividend as remainder, and the quotient is 1 for a negative
    // dividend but -1 for a positive one.
    EXPECT_EQ(run(true, uint32_t(-7), 0), std::pair(1u, uint32_t(-7)));
    // The true quotient, 2^31, does not fit and wraps to 0x80000000. The host's own signed divide
    // would trap on this pair.
    EXPECT_EQ(run(true, 0x80000000, 0xFFFFFFFF), std::pair(0x80000000u, 0u));
    EXPECT_EQ(run(true, 9, 0xFFFFFFFF), std::pair(uint32_t(-9), 0u));
    EXPECT_EQ(run(false, 7, 0), std::pair(0xFFFFFFFFu, 7u));
    // The quotient truncates toward zero and the remainder takes the dividend's sign: -3 * 2 - 1 =
    // -7.
    EXPECT_EQ(run(true, uint32_t(-7), 2), std::pair(uint32_t(-3), uint32_t(-1)));
}

TEST_F(Fpu_Rules, EveryByteDecodes) {
    // The buffer ends with one 8-byte slot for each import name. Those are data, so decoding stops
    // before them; three names would take off 24 bytes.
    const int64_t code_size = int64_t(p->a.code.size()) - 8 * int64_t(p->a.imp_names.size());
    EXPECT_FALSE(decode(p->a, 0, code_size).empty());
}
