// The helper procedures that every source package carries, compiled here
// from the same file the generator writes into the packages, against the
// interpreter's own arithmetic and memory merges.
#include <gtest/gtest.h>

#include <random>

#include "ps2/cpu/cpu_arith.h"
#include "ps2/native/native_source.h"

namespace helpers {
using namespace ::lw::types;
namespace cpu = ::lw::cpu;
namespace mem = ::lw::mem;
#include "recomp/r5900/emit_helpers.inc"
}  // namespace helpers

namespace pc = ps2::cpu;
namespace pm = ps2::mem;

namespace {

struct Source_Memory : testing::Test {
    void SetUp() override {
        pm::ram_init();
        std::memset(pm::ram_base, 0, pm::RAM_SIZE);
        std::memset(pm::code_pages, 0, sizeof pm::code_pages);
        pm::fast_lim = pm::FAST_LIM_OPEN;
        pm::store_probe = false;
        pm::watch_len = 0;
        pc::state = pc::Cpu{};
    }
    void TearDown() override {
        pm::fast_lim = pm::FAST_LIM_OPEN;
        pm::store_probe = false;
    }
};

uint32_t float_pattern(std::mt19937_64& rng) {
    static constexpr uint32_t exps[] = {0, 1, 2, 3, 100, 126, 127, 128, 157, 158, 200, 253, 254, 255};
    static constexpr uint32_t mants[] = {0, 1, 0x7FFFFF, 0x400000, 0x3FFFFF};
    const uint64_t r = rng();
    const uint32_t e = (r & 3) ? exps[(r >> 2) % std::size(exps)] : uint32_t(r >> 8) % 256;
    const uint32_t m = (r & 0x30) ? mants[(r >> 12) % std::size(mants)] : uint32_t(r >> 32) & 0x7FFFFF;
    return uint32_t(r >> 63) << 31 | e << 23 | m;
}

uint32_t bits(float f) { return std::bit_cast<uint32_t>(f); }
float flt(uint32_t u) { return std::bit_cast<float>(u); }

}  // namespace

TEST(Source_Helpers, float_arithmetic_equals_the_interpreter_on_edge_and_random_operands) {
    std::mt19937_64 rng(56);
    int failures = 0;
    for (int i = 0; i < 200000 && failures < 5; i++) {
        const float a = flt(float_pattern(rng)), b = flt(float_pattern(rng));
        const struct {
            const char* name;
            uint32_t got, want;
        } checks[] = {
            {"fadd", bits(helpers::fadd(a, b)), bits(pc::fpu_add(a, b))},
            {"fsub", bits(helpers::fsub(a, b)), bits(pc::fpu_sub(a, b))},
            {"fmul", bits(helpers::fmul(a, b)), bits(pc::fpu_mul(a, b))},
            {"fpdiv", bits(helpers::fpdiv(a, b)), bits(pc::fpu_div(a, b))},
            {"fprsqrt", bits(helpers::fprsqrt(a, b)), bits(pc::fpu_rsqrt(a, b))},
            {"fsqrt", bits(helpers::fsqrt(a)), bits(pc::fpu_sqrt(a))},
            {"fcvtw", uint32_t(helpers::fcvtw(a)), uint32_t(pc::cvt_w(a))},
            {"fkey", uint32_t(helpers::fkey(a)), uint32_t(pc::fkey(a))},
        };
        for (const auto& c : checks)
            if (c.got != c.want && ++failures <= 5)
                ADD_FAILURE() << c.name << "(" << std::hex << bits(a) << ", " << bits(b) << ") = " << c.got
                              << ", the interpreter gives " << c.want;
    }
}

TEST(Source_Helpers, float_edge_cases) {
    const uint32_t big = 0x7F7FFFFF, top = 0x7FFFFFFF;
    EXPECT_EQ(bits(helpers::fadd(flt(top), flt(top))), 0x7FFFFFFFu);   // never an infinity
    EXPECT_EQ(bits(helpers::fadd(flt(top | 0x80000000u), flt(top | 0x80000000u))), 0xFFFFFFFFu);
    EXPECT_EQ(bits(helpers::fmul(flt(1), flt(big))), 0u);              // a denormal is a zero
    EXPECT_EQ(bits(helpers::fmul(flt(0x80000001u), flt(big))), 0x80000000u);
    EXPECT_EQ(bits(helpers::fpdiv(1.0f, 0.0f)), 0x7FFFFFFFu);
    EXPECT_EQ(bits(helpers::fpdiv(-1.0f, 0.0f)), 0xFFFFFFFFu);
    EXPECT_EQ(bits(helpers::fprsqrt(-1.0f, 0.0f)), 0xFFFFFFFFu);
    EXPECT_EQ(helpers::fcvtw(3.0e9f), 2147483647);
    EXPECT_EQ(helpers::fcvtw(-3.0e9f), -2147483647 - 1);
    EXPECT_EQ(helpers::fcvtw(-1.5f), -1);
    EXPECT_EQ(helpers::fkey(0.0f), 0);
    EXPECT_EQ(helpers::fkey(-0.0f), 0);
    EXPECT_EQ(helpers::fkey(flt(5)), 0);
}

TEST_F(Source_Memory, integer_helpers_equal_the_interpreter) {
    EXPECT_EQ(helpers::plzw(0), 31u);
    EXPECT_EQ(helpers::plzw(0xFFFFFFFF), 31u);
    EXPECT_EQ(helpers::plzw(1), 30u);
    EXPECT_EQ(helpers::plzw(0x40000000), 0u);
    std::mt19937_64 rng(57);
    static constexpr uint32_t edges[] = {0, 1, 2, 5, 7, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFF, 0xFFFFFFFB, 0xFFFFFFF9};
    for (int i = 0; i < 20000; i++) {
        const uint32_t a = i % 3 ? edges[rng() % std::size(edges)] : uint32_t(rng());
        const uint32_t b = i % 5 ? edges[rng() % std::size(edges)] : uint32_t(rng());
        const int unit = int(rng() & 1);
        for (bool is_signed : {true, false}) {
            pc::state.lo.q = pc::state.hi.q = 0;
            if (is_signed) pc::div(a, b, uint32_t(unit));
            else pc::divu(a, b, uint32_t(unit));
            const pc::Gpr lo = pc::state.lo, hi = pc::state.hi;
            pc::state.lo.q = pc::state.hi.q = 0;
            if (is_signed) helpers::divw(a, b, unit);
            else helpers::divuw(a, b, unit);
            ASSERT_EQ(pc::state.lo.d[unit], lo.d[unit]) << std::hex << a << " / " << b << (is_signed ? " signed" : "");
            ASSERT_EQ(pc::state.hi.d[unit], hi.d[unit]) << std::hex << a << " % " << b << (is_signed ? " signed" : "");
        }
        const uint64_t v = uint64_t(a) << 32 | b;
        pc::plzcw(b, a, 4);
        EXPECT_EQ(helpers::plzw(b) | helpers::plzw(a) << 32, pc::gpr(4)->d[0]) << std::hex << v;
    }
    helpers::divw(0x80000000, 0xFFFFFFFF, 0);
    EXPECT_EQ(pc::state.lo.d[0], 0xFFFFFFFF80000000ull);
    EXPECT_EQ(pc::state.hi.d[0], 0u);
    helpers::divw(5, 0, 0);
    EXPECT_EQ(pc::state.lo.d[0], ~0ull);
    EXPECT_EQ(pc::state.hi.d[0], 5u);
    helpers::divw(0xFFFFFFFB, 0, 0);
    EXPECT_EQ(pc::state.lo.d[0], 1u);
}

// Every unaligned merge at every offset, loads and stores, in RAM and in the
// scratchpad, against the bus's own merges.
TEST_F(Source_Memory, unaligned_merges_equal_the_interpreter_at_every_offset) {
    std::mt19937_64 rng(58);
    for (uint32_t base : {0x00001000u, 0x70000100u}) {
        for (int round = 0; round < 50; round++) {
            uint8_t bytes[16];
            for (uint8_t& b : bytes) b = uint8_t(rng());
            const uint64_t rt = rng();
            for (uint32_t s = 0; s < 8; s++) {
                const uint32_t a = base + s;
                auto fill = [&] {
                    for (uint32_t k = 0; k < 16; k++) pm::wr8(base + k, bytes[k]);
                };
                auto snap = [&] {
                    std::vector<uint8_t> v;
                    for (uint32_t k = 0; k < 16; k++) v.push_back(pm::rd8(base + k));
                    return v;
                };
                fill();
                EXPECT_EQ(helpers::lwl(a, rt), pm::LWL(a, rt)) << std::hex << a;
                EXPECT_EQ(helpers::lwr(a, rt), pm::LWR(a, rt)) << std::hex << a;
                EXPECT_EQ(helpers::ldl(a, rt), pm::LDL(a, rt)) << std::hex << a;
                EXPECT_EQ(helpers::ldr(a, rt), pm::LDR(a, rt)) << std::hex << a;
                using Store = void (*)(uint32_t, uint64_t);
                const struct {
                    const char* name;
                    Store got, want;
                } stores[] = {{"swl", helpers::swl, pm::SWL}, {"swr", helpers::swr, pm::SWR},
                              {"sdl", helpers::sdl, pm::SDL}, {"sdr", helpers::sdr, pm::SDR}};
                for (const auto& st : stores) {
                    fill();
                    st.want(a, rt);
                    const std::vector<uint8_t> want = snap();
                    fill();
                    st.got(a, rt);
                    EXPECT_EQ(snap(), want) << st.name << " at " << std::hex << a;
                }
            }
        }
    }
    // lwr at offset 0 sign-extends; at 1 it keeps bits 32-63.
    pm::wr32(0x2000, 0x80000000);
    EXPECT_EQ(helpers::lwr(0x2000, 0x1234567800000000ull), 0xFFFFFFFF80000000ull);
    EXPECT_EQ(helpers::lwr(0x2001, 0x1234567800000000ull) >> 32, 0x12345678u);
}

TEST_F(Source_Memory, memory_helpers_take_host_memory_only_where_the_runtime_does) {
    // A quadword load aligns down, from host memory below fast_lim.
    for (uint32_t k = 0; k < 16; k++) pm::ram_base[0x1000 + k] = uint8_t(k + 1);
    EXPECT_EQ(uint8_t(helpers::rd128(0x1008)), 1u);
    // An rd64 at the last byte of RAM reads the byte and runs on into the
    // guard bytes behind it, never further.
    pm::ram_base[pm::RAM_SIZE - 1] = 0xAB;
    std::memset(pm::ram_base + pm::RAM_SIZE, 0x5A, pm::GUARD_BYTES);
    EXPECT_EQ(helpers::rd64(pm::RAM_SIZE - 1), 0x5A5A5A5A5A5A5AABull);
    // A store to a page of compiled code goes through the bus, which clears
    // nothing of the store and sees it.
    pm::code_pages[0x3000 >> pm::CODE_PAGE_SHIFT] = pm::CODE_PAGE_TEXT;
    EXPECT_EQ(helpers::fast_store(0x3000), nullptr);
    EXPECT_NE(helpers::fast_store(0x4000), nullptr);
    helpers::wr32(0x3004, 0xCAFEF00D);
    EXPECT_EQ(pm::rd32(0x3004), 0xCAFEF00Du);
    // While a watch or the store probe has fast_lim at 0, a scratchpad store
    // goes through the bus too, so the probe sees it change memory.
    pm::fast_lim = 0;
    pm::store_probe = true;
    pc::spin_dirty = 0;
    EXPECT_EQ(helpers::fast_store(0x70000010), nullptr);
    helpers::wr32(0x70000010, pm::rd32(0x70000010) + 1);
    EXPECT_NE(pc::spin_dirty & 1, 0u);
    pc::spin_dirty = 0;
    helpers::wr128(0x70000020, helpers::rd128(0x70000020) + 1);
    EXPECT_NE(pc::spin_dirty & 1, 0u);
    EXPECT_NE(helpers::fast(0x70000010), nullptr);  // loads stay in host memory
}

// A function that keeps guest registers in locals hands the helpers its
// write-back and reload: off the fast path the bus access runs between the
// two (the write-back here puts a pattern into guest memory that a load must
// return; the reload reads what a store left there), on it neither runs.
TEST_F(Source_Memory, memory_helpers_leave_the_fast_path_between_write_back_and_reload) {
    constexpr uint64_t PATTERN = 0x1122334455667788ull;
    struct Locals {
        uint32_t at = 0;
        uint64_t seen = 0;
        std::string calls;
        void operator()(bool back) {
            calls += back ? 'w' : 'r';
            if (back) pm::wr64(at & ~15u, PATTERN);
            else seen = pm::rd64(at & ~15u);
        }
        uint32_t lim() const { return pm::fast_lim; }
        uint8_t* ram() const { return pm::ram_base; }
    };
    using Access = uint64_t (*)(Locals&, uint32_t);
    const struct {
        const char* name;
        Access run;
        uint64_t want;  // a load's result, or the low doubleword a store leaves
    } cases[] = {
        {"rd8", [](Locals& s, uint32_t a) { return uint64_t(helpers::rd8(s, a)); }, 0x88},
        {"rd16", [](Locals& s, uint32_t a) { return uint64_t(helpers::rd16(s, a)); }, 0x7788},
        {"rd32", [](Locals& s, uint32_t a) { return uint64_t(helpers::rd32(s, a)); }, 0x55667788},
        {"rd64", [](Locals& s, uint32_t a) { return helpers::rd64(s, a); }, PATTERN},
        {"rd128", [](Locals& s, uint32_t a) { return uint64_t(helpers::rd128(s, a + 4)); }, PATTERN},
        {"ldr", [](Locals& s, uint32_t a) { return helpers::ldr(s, a, 0); }, PATTERN},
        {"wr8", [](Locals& s, uint32_t a) { helpers::wr8(s, a, 0xEE); return s.seen; }, 0x11223344556677EEull},
        {"wr32", [](Locals& s, uint32_t a) { helpers::wr32(s, a, 0xCAFEF00D); return s.seen; }, 0x11223344CAFEF00Dull},
        {"wr64", [](Locals& s, uint32_t a) { helpers::wr64(s, a, 7); return s.seen; }, 7},
        {"wr128", [](Locals& s, uint32_t a) { helpers::wr128(s, a + 4, helpers::u128(9)); return s.seen; }, 9},
        {"sdr", [](Locals& s, uint32_t a) { helpers::sdr(s, a, 5); return s.seen; }, 5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The scratchpad, and RAM while a watch holds fast_lim at 0.
        for (const auto& [a, lim] : {std::pair{0x70000100u, pm::FAST_LIM_OPEN}, std::pair{0x2000u, 0u}}) {
            pm::fast_lim = lim;
            Locals s;
            s.at = a;
            pm::wr64(a, 0);
            EXPECT_EQ(c.run(s, a), c.want) << std::hex << a;
            // A merge store reads before it writes: two bus accesses.
            EXPECT_EQ(s.calls, std::string(c.name) == "sdr" ? "wrwr" : "wr") << std::hex << a;
        }
        pm::fast_lim = pm::FAST_LIM_OPEN;
        Locals s;
        s.at = 0x2000;
        (void)c.run(s, 0x2000);
        EXPECT_EQ(s.calls, "") << "the fast path";
    }
}

// The bounds a function holds in locals follow the runtime after every path
// out of line: when the bus arms the store probe there (fast_lim to 0), the
// next RAM store goes through the bus too, where the probe sees it.
TEST_F(Source_Memory, held_bounds_are_reloaded_after_the_path_out_of_line) {
    int backs = 0;
    const auto back = [&] {
        backs++;
        pm::store_probe = true;
        pm::fast_lim = 0;
        pc::spin_dirty = 0;
    };
    helpers::Held_Bus<decltype(back)> bus{back};
    EXPECT_EQ(bus.lim(), pm::FAST_LIM_OPEN);
    helpers::wr32(bus, 0x2000, 1);  // below the bound: host memory, no write-back
    EXPECT_EQ(backs, 0);
    helpers::wr32(bus, 0x70000010, 2);  // the scratchpad leaves the fast path
    EXPECT_EQ(backs, 1);
    EXPECT_EQ(bus.lim(), 0u);
    pc::spin_dirty = 0;
    helpers::wr32(bus, 0x2000, 3);
    EXPECT_NE(pc::spin_dirty & 1, 0u);
    EXPECT_EQ(pm::rd32(0x2000), 3u);
    EXPECT_EQ(backs, 2);
}
