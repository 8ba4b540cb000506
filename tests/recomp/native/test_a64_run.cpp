// Assembler operations of the AArch64 back end run under qemu-aarch64 in the
// run harness, against the same operations of the x64_win back end run
// in-process and against the console arithmetic the interpreter uses.
#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <random>

#include "a64_job.h"
#include "core/core.h"
#include "native_test_util.h"
#include "ps2/cpu/cpu.h"
#include "ps2/cpu/cpu_arith.h"

using namespace native_test;
using ps2::cpu::gpr_offset;

namespace {

// Operands in r1 and r2; the value, whether the special-case label was
// taken and Reg B there (the quotient's sign) in the words of r3.
const int32_t X = int32_t(gpr_offset(1)), Y = int32_t(gpr_offset(2)), Z = int32_t(gpr_offset(3));

// Two functions, exact quotient then exact root, in one Asm of the target.
Asm exact_div_sqrt_program(int32_t arch, std::vector<int64_t>* entries) {
    Asm a = make(arch, true);
    for (int div = 1; div >= 0; div--) {
        entries->push_back(func_begin(a, "cpu.state", false, {}));
        exact_div_sqrt_body(a, div == 1, X, Y, Z);
    }
    return a;
}

struct Out {
    uint32_t value, branched, sign;
    bool operator==(const Out&) const = default;
};

std::string text(const Out& o) { return core::fmt("%08x%s %08x", o.value, o.branched ? " branched" : "", o.sign); }

// A float pattern biased to the edges of the exponent and mantissa ranges.
uint32_t float_bits(std::mt19937_64& rng) {
    static constexpr uint32_t exps[] = {0, 1, 2, 63, 64, 126, 127, 128, 190, 191, 253, 254, 255};
    static constexpr uint32_t mants[] = {0, 1, 0x400000, 0x7FFFFF, 0x7FFFFE};
    const uint64_t r = rng();
    const uint32_t e = (r & 1) ? exps[(r >> 1) % std::size(exps)] : uint32_t(r >> 8) % 256;
    const uint32_t m = (r & 2) ? mants[(r >> 16) % std::size(mants)] : uint32_t(r >> 24) & 0x7FFFFF;
    return uint32_t(r >> 63) << 31 | e << 23 | m;
}

}  // namespace

// The quotient and root through double precision: the AArch64 form agrees
// with the x64_win form bit for bit (value, branch, sign) on every input,
// specials included, and with the console's arithmetic where the result is
// a normal single; the examples hold.
TEST(A64_Run, exact_division_and_root_match_x64_win_and_the_console) {
    std::vector<int64_t> x64_at, arm_at;
    Asm x64 = exact_div_sqrt_program(x64_win, &x64_at);
    Asm arm = exact_div_sqrt_program(arm64, &arm_at);
    std::vector<Blob_Entry> entries;
    for (size_t k = 0; k < arm_at.size(); k++) entries.push_back(Blob_Entry{uint32_t(0x1000 + 4 * k), uint32_t(arm_at[k])});
    A64_Machine m;
    m.file = make_blob(arm, entries, {}, {}, {});
    m.imports = arm.imp_names;
    for (uint32_t n = 0; n < 32; n++) m.gpr_field[n] = uint32_t(gpr_offset(n));
    m.spr.assign(16384, 0);
    m.code_pages.assign(8192, 0);
    m.gs.assign(8192, 0);
    Mapped mx = map_exec(x64, {{"cpu.state", &ps2::cpu::state}});

    std::mt19937_64 rng(20261220);
    std::vector<std::pair<uint32_t, uint32_t>> cases = {
        {0x3F800000, 0x40800000},  // 1 / 4
        {0x00800000, 0x7F000000},  // underflow
        {0xFF000000, 0x00800000},  // overflow, negative
        {0x40800000, 0},           // the root of 4
        {0xC0800000, 0},           // the root of a negative value
        {0, 0},
    };
    while (cases.size() < 1500) cases.emplace_back(float_bits(rng), float_bits(rng));
    std::vector<A64_Start> starts;
    std::vector<Out> want;
    for (size_t i = 0; i < cases.size(); i++) {
        const int div = i < 3 || (i >= 6 && i % 2 == 0);
        std::memset(&ps2::cpu::state, 0, sizeof ps2::cpu::state);
        std::memcpy(reinterpret_cast<uint8_t*>(&ps2::cpu::state) + X, &cases[i].first, 4);
        std::memcpy(reinterpret_cast<uint8_t*>(&ps2::cpu::state) + Y, &cases[i].second, 4);
        const uint8_t* c = reinterpret_cast<const uint8_t*>(&ps2::cpu::state);
        starts.push_back(A64_Start{uint32_t(0x1000 + 4 * (1 - div)), std::vector<uint8_t>(c, c + 848), 1000});
        reinterpret_cast<void(__attribute__((ms_abi)) *)(void*)>(mx.base + x64_at[size_t(1 - div)])(nullptr);
        Out o;
        std::memcpy(&o, reinterpret_cast<uint8_t*>(&ps2::cpu::state) + Z, sizeof o);
        want.push_back(o);
    }
    unmap(mx);
    std::string error;
    const std::vector<A64_Result> got = a64_run_job(m, starts, &error);
    ASSERT_EQ(error, "");
    ASSERT_EQ(got.size(), starts.size());
    int bad = 0, branched = 0, console = 0;
    auto normal = [](uint32_t u) { return ((u >> 23) & 255) >= 1 && ((u >> 23) & 255) <= 254; };
    for (size_t i = 0; i < got.size() && bad < 8; i++) {
        const bool div = starts[i].entry == 0x1000;
        const auto [x, y] = cases[i];
        Out o;
        std::memcpy(&o, got[i].cpu.data() + Z, sizeof o);
        if (!o.branched) o.sign = 0;  // Reg B is stored only on the branch
        Out w = want[i];
        if (!w.branched) w.sign = 0;
        const std::string what = core::fmt(div ? "div %08x %08x" : "sqrt %08x", x, y);
        if (got[i].status != A64_RAN || !(o == w)) {
            bad++;
            ADD_FAILURE() << what << ": arm64 " << text(o) << ", x64_win " << text(w);
        }
        branched += o.branched;
        if (o.branched || !normal(x) || (div && !normal(y))) continue;
        const float r = div ? ps2::cpu::fpu_div(std::bit_cast<float>(x), std::bit_cast<float>(y))
                            : ps2::cpu::fpu_sqrt(std::bit_cast<float>(x));
        console++;
        if (o.value != std::bit_cast<uint32_t>(r)) {
            bad++;
            ADD_FAILURE() << what << ": arm64 " << text(o) << ", console " << core::fmt("%08x", std::bit_cast<uint32_t>(r));
        }
    }
    Out quarter;
    std::memcpy(&quarter, got[0].cpu.data() + Z, sizeof quarter);
    EXPECT_EQ(quarter.value, 0x3E800000u);
    EXPECT_EQ(quarter.branched, 0u);
    for (size_t i : {1, 2, 4, 5}) EXPECT_EQ(got[i].cpu[size_t(Z) + 4], 1) << i;
    EXPECT_EQ(std::memcmp(got[2].cpu.data() + Z + 8, "\0\0\0\x80", 4), 0);  // the overflow's sign
    EXPECT_GT(branched, 100);
    EXPECT_GT(console, 300);
}
