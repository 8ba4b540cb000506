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
#include "recomp/native/native_a64.h"
#include "recomp/native/native_x64.h"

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

// The machine of a file whose functions' entries are guest addresses 0x1000,
// 0x1004 ... in order, with no RAM.
A64_Machine machine_of(Asm& arm, const std::vector<int64_t>& at) {
    std::vector<Blob_Entry> entries;
    for (size_t k = 0; k < at.size(); k++) entries.push_back(Blob_Entry{uint32_t(0x1000 + 4 * k), uint32_t(at[k])});
    A64_Machine m;
    m.file = make_blob(arm, entries, {}, {}, {});
    m.imports = arm.imp_names;
    for (uint32_t n = 0; n < 32; n++) m.gpr_field[n] = uint32_t(gpr_offset(n));
    m.spr.assign(16384, 0);
    m.code_pages.assign(8192, 0);
    m.gs.assign(8192, 0);
    return m;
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
    const A64_Machine m = machine_of(arm, arm_at);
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

namespace {

// One form of the VU lowering: the SSE instruction it stands for and its
// AArch64 form, with V0 and V1 (xmm0 and xmm1) and Reg A as operands.
enum Keep { FULL, LANE0, LOW64, GPR };
struct Vu_Form {
    const char* name;
    std::vector<uint8_t> sse;  // with xmm0, xmm1, eax
    std::function<void(Asm&)> arm;
    Keep keep;
};

const int32_t IN0 = int32_t(gpr_offset(4)), IN1 = int32_t(gpr_offset(5)), OUT = int32_t(gpr_offset(8)),
              OUT_A = int32_t(gpr_offset(9));

std::vector<Vu_Form> vu_forms() {
    auto shuf = [](uint32_t sel) {
        return [sel](Asm& a) { a64_vec_shuf(a, 0, sel == 0x00010203 ? 0 : 1, sel); };
    };
    return {
        {"movmskps", {0x0F, 0x50, 0xC0}, [](Asm& a) { a64_vec_signmask(a, Reg::A, 0); }, GPR},
        {"movd eax, xmm1", {0x66, 0x0F, 0x7E, 0xC8}, [](Asm& a) { a64_vec_to_gpr(a, Reg::A, 1); }, GPR},
        {"movd xmm0, eax", {0x66, 0x0F, 0x6E, 0xC0}, [](Asm& a) { a64_vec_from_gpr(a, 0, Reg::A); }, FULL},
        {"addss", {0xF3, 0x0F, 0x58, 0xC1}, [](Asm& a) { a64_scalar_fop(a, Sop::Add, 0, 1); }, LANE0},
        {"subss", {0xF3, 0x0F, 0x5C, 0xC1}, [](Asm& a) { a64_scalar_fop(a, Sop::Sub, 0, 1); }, LANE0},
        {"mulss", {0xF3, 0x0F, 0x59, 0xC1}, [](Asm& a) { a64_scalar_fop(a, Sop::Mul, 0, 1); }, LANE0},
        {"divss", {0xF3, 0x0F, 0x5E, 0xC1}, [](Asm& a) { a64_scalar_fop(a, Sop::Div, 0, 1); }, LANE0},
        {"sqrtss", {0xF3, 0x0F, 0x51, 0xC1}, [](Asm& a) { a64_scalar_fop(a, Sop::Sqrt, 0, 1); }, LANE0},
        {"cvtss2sd", {0xF3, 0x0F, 0x5A, 0xC1}, [](Asm& a) { a64_scalar_fop(a, Sop::Widen, 0, 1); }, LOW64},
        {"cvtsd2ss", {0xF2, 0x0F, 0x5A, 0xC1}, [](Asm& a) { a64_scalar_fop(a, Sop::Narrow, 0, 1); }, LANE0},
        {"cvttps2dq", {0xF3, 0x0F, 0x5B, 0xC1}, [](Asm& a) { a64_vec_ftoi_indefinite(a, 0, 1); }, FULL},
        {"cvttps2dq in place", {0xF3, 0x0F, 0x5B, 0xC0}, [](Asm& a) { a64_vec_ftoi_indefinite(a, 0, 0); }, FULL},
        {"addpd", {0x66, 0x0F, 0x58, 0xC1}, [](Asm& a) { a64_vec_f64_x86(a, 0x4E60D400, 0, 1); }, FULL},
        {"mulpd", {0x66, 0x0F, 0x59, 0xC1}, [](Asm& a) { a64_vec_f64_x86(a, 0x6E60DC00, 0, 1); }, FULL},
        {"movhlps", {0x0F, 0x12, 0xC1}, [](Asm& a) { a64_vec_half(a, 0, 1, false); }, FULL},
        {"movlhps", {0x0F, 0x16, 0xC1}, [](Asm& a) { a64_vec_half(a, 0, 1, true); }, FULL},
        {"pshufd xmm0, xmm0, 1B", {0x66, 0x0F, 0x70, 0xC0, 0x1B}, shuf(0x00010203), FULL},
        {"pshufd xmm0, xmm1, 9C", {0x66, 0x0F, 0x70, 0xC1, 0x9C}, shuf(0x02010300), FULL},
        {"pshufd xmm0, xmm1, 55", {0x66, 0x0F, 0x70, 0xC1, 0x55}, shuf(0x01010101), FULL},
    };
}

// One function per form: V0, V1 and Reg A from the state, the form, then V0
// and Reg A back; the movd load of a field comes last.
Asm vu_forms_program(int32_t arch, const std::vector<Vu_Form>& forms, std::vector<int64_t>* entries) {
    Asm a = make(arch, true);
    for (size_t k = 0; k <= forms.size(); k++) {
        entries->push_back(func_begin(a, "cpu.state", false, {}));
        vec_load(a, Vreg::V0, IN0, "");
        vec_load(a, Vreg::V1, IN1, "");
        state_load32(a, Reg::A, IN1 + 4);
        if (k == forms.size() && arch == arm64) {
            a64_vec_ldr32(a, 0, IN1 + 8, "");
        } else if (k == forms.size()) {
            emit8(a, 0x66);
            op_state(a, 0, 0x0F6E, 0, IN1 + 8, RBX);  // movd xmm0, [field]
        } else if (arch == arm64) {
            forms[k].arm(a);
        } else {
            for (uint8_t b : forms[k].sse) emit8(a, b);
        }
        vec_store(a, OUT, Vreg::V0, "");
        state_store(a, OUT_A, Reg::A);
        func_end(a, "");
    }
    return a;
}

bool is_nan32(uint32_t u) { return (u & 0x7FFFFFFF) > 0x7F800000; }

}  // namespace

// The forms the VU lowering uses besides the vector operations give what the
// SSE instructions they stand for give, on edge-biased lanes. A NaN result
// counts as equal to any NaN: the hosts' default NaNs differ in sign, and the
// lowering clamps NaNs away before any of these sees them.
TEST(A64_Run, vu_forms_match_the_sse_instructions) {
    const std::vector<Vu_Form> forms = vu_forms();
    std::vector<int64_t> x64_at, arm_at;
    Asm x64 = vu_forms_program(x64_win, forms, &x64_at);
    Asm arm = vu_forms_program(arm64, forms, &arm_at);
    const A64_Machine m = machine_of(arm, arm_at);
    Mapped mx = map_exec(x64, {{"cpu.state", &ps2::cpu::state}});
    uint8_t* const st = reinterpret_cast<uint8_t*>(&ps2::cpu::state);

    std::mt19937_64 rng(20261221);
    constexpr int PER_FORM = 48;
    std::vector<A64_Start> starts;
    std::vector<std::vector<uint8_t>> want;
    for (size_t k = 0; k < x64_at.size(); k++) {
        for (int i = 0; i < PER_FORM; i++) {
            std::memset(st, 0, 848);
            uint32_t lanes[8];
            for (uint32_t& l : lanes) l = float_bits(rng);
            if (i == 0) std::fill(std::begin(lanes), std::end(lanes), 0x80000000u);  // every sign bit alone
            if (i == 1) for (int j = 0; j < 8; j++) lanes[j] = j % 3 ? 0x7FFFFFFF : 0xFFFFFFFF;
            // cvtsd2ss reads a double: half of them with an exponent near the single range
            if (k < forms.size() && std::strcmp(forms[k].name, "cvtsd2ss") == 0 && i % 2)
                lanes[5] = (lanes[5] & 0x800FFFFF) | (uint32_t(0x380 + rng() % 0x100) << 20);
            std::memcpy(st + IN0, lanes, 16);
            std::memcpy(st + IN1, lanes + 4, 16);
            starts.push_back(A64_Start{uint32_t(0x1000 + 4 * k), std::vector<uint8_t>(st, st + 848), 1000});
            reinterpret_cast<void(__attribute__((ms_abi)) *)(void*)>(mx.base + x64_at[k])(nullptr);
            want.emplace_back(st, st + 848);
        }
    }
    unmap(mx);
    std::string error;
    const std::vector<A64_Result> got = a64_run_job(m, starts, &error);
    ASSERT_EQ(error, "");
    ASSERT_EQ(got.size(), starts.size());
    int bad = 0;
    for (size_t i = 0; i < got.size() && bad < 12; i++) {
        const size_t k = i / PER_FORM;
        const Keep keep = k < forms.size() ? forms[k].keep : FULL;
        const char* name = k < forms.size() ? forms[k].name : "movd xmm0, [field]";
        uint32_t g[5], w[5];
        std::memcpy(g, got[i].cpu.data() + OUT, 16);
        std::memcpy(w, want[i].data() + OUT, 16);
        std::memcpy(g + 4, got[i].cpu.data() + OUT_A, 4);
        std::memcpy(w + 4, want[i].data() + OUT_A, 4);
        const int from = keep == GPR ? 4 : 0;
        const int to = keep == GPR ? 5 : keep == LANE0 ? 1 : keep == LOW64 ? 2 : 4;
        bool same = got[i].status == A64_RAN;
        for (int j = from; j < to; j++) {
            const bool nans = keep == LANE0 && is_nan32(g[j]) && is_nan32(w[j]);
            const bool nan64 = keep == LOW64 && (g[1] & 0x7FF00000) == 0x7FF00000 && (w[1] & 0x7FF00000) == 0x7FF00000 &&
                               ((g[1] & 0xFFFFF) | g[0]) && ((w[1] & 0xFFFFF) | w[0]);
            same &= g[j] == w[j] || nans || nan64;
        }
        if (!same) {
            bad++;
            uint32_t in[8];
            std::memcpy(in, starts[i].cpu.data() + IN0, 16);
            std::memcpy(in + 4, starts[i].cpu.data() + IN1, 16);
            ADD_FAILURE() << name << " of " << core::fmt("%08x %08x %08x %08x | %08x %08x %08x %08x", in[0], in[1], in[2],
                                                          in[3], in[4], in[5], in[6], in[7])
                          << ": arm64 " << core::fmt("%08x %08x %08x %08x / %08x", g[0], g[1], g[2], g[3], g[4])
                          << ", sse " << core::fmt("%08x %08x %08x %08x / %08x", w[0], w[1], w[2], w[3], w[4]);
        }
    }
    EXPECT_EQ(bad, 0);
}
