// COP2 in native EE code: functions of macro instructions of every kind
// (the FMAC table, the second table with ITOF/FTOI/ABS/CLIP/moves, the
// integer ALU, VLQI to VSQD, VDIV/VSQRT/VRSQRT, VCALLMS and VCALLMSR) and
// CFC2/CTC2 on every control register number, each run natively and in
// the interpreter from one state: VU registers at the float edges (NaN and
// infinity patterns, denormals, both zeros, the largest value), results in
// flight, VI addresses that reach VU0's window onto VU1. The Cpu record,
// both VU records, their data memories and the stale status bits must
// agree, and only the kinds the runtime keeps may fall back. The float
// arithmetic is also checked against a GNU MPFR model of the console's
// rules, written from their definition (operand clamp, the small operand's
// cut, exact sum or product, truncation to binary32, the result clamp), so
// that a fault shared with the interpreter is caught as well.
#include <gtest/gtest.h>
#include <mpfr.h>

#include <cstring>
#include <random>
#include <set>

#include "harness.h"
#include "ps2/vu/vu.h"

namespace cpu = ps2::cpu;
namespace vu = ps2::vu;

namespace {

constexpr uint32_t BASE = 0x00100000;
constexpr uint32_t WINDOW_LO = 0x00200000, WINDOW_HI = 0x00201000;
constexpr uint32_t WORDS_PER_CASE = 8;  // six instructions, jr ra, nop

// Macro words: the first table by funct, the second by its code.
uint32_t macro(uint32_t funct, uint32_t dest, uint32_t ft, uint32_t fs, uint32_t fd) {
    return 0x4A000000u | (dest & 15) << 21 | (ft & 31) << 16 | (fs & 31) << 11 | (fd & 31) << 6 | (funct & 63);
}
uint32_t macro2(uint32_t code, uint32_t dest, uint32_t ft, uint32_t fs) {
    return macro(0x3C | (code & 3), dest, ft, fs, code >> 2);
}
constexpr uint32_t cfc2(uint32_t rt, uint32_t rd) { return 0x48400000u | rt << 16 | rd << 11; }
constexpr uint32_t ctc2(uint32_t rt, uint32_t rd) { return 0x48C00000u | rt << 16 | rd << 11; }
constexpr uint32_t JR_RA = 0x03E00008;

struct Gen {
    std::mt19937_64 rng{0xC0B2};
    uint32_t below(uint32_t n) { return uint32_t(rng() % n); }
    uint32_t flt() {
        static constexpr uint32_t edges[] = {0x00000000, 0x80000000, 0x3F800000, 0xBF800000, 0x7F7FFFFF,
                                             0xFF7FFFFF, 0x7F800000, 0xFF800000, 0x7FC00000, 0xFFC00000,
                                             0x00000001, 0x807FFFFF, 0x00800000, 0x33000000, 0x4F000000,
                                             0xCF000000, 0x4EFFFFFF, 0x3F800001, 0x34400000, 0x1F800000};
        const uint32_t r = below(8);
        if (r < 3) return edges[below(std::size(edges))];
        if (r < 5) {  // exponents near each other and near the ends
            static constexpr uint32_t exps[] = {0, 1, 2, 100, 126, 127, 128, 140, 150, 253, 254, 255};
            return uint32_t(rng() & 0x807FFFFF) | exps[below(std::size(exps))] << 23;
        }
        if (r < 7) return uint32_t(rng() & 0x807FFFFF) | (120 + below(16)) << 23;
        return uint32_t(rng());
    }
};

void random_vu(Gen& g) {
    vu::Vu& v = vu::vu0;
    for (uint32_t n = 1; n < 32; n++)
        for (uint32_t& w : v.vf[n].u) w = g.flt();
    for (uint32_t n = 1; n < 16; n++) {
        const uint32_t r = g.below(4);
        v.vi[n] = uint16_t(r == 0 ? g.rng() : r == 1 ? 0x3FF + g.below(3) : g.below(300));
    }
    for (uint32_t& w : v.acc.u) w = g.flt();
    uint32_t bits[5];
    for (uint32_t& b : bits) b = g.flt();
    std::memcpy(&v.q, &bits[0], 4);
    std::memcpy(&v.p, &bits[1], 4);
    std::memcpy(&v.i, &bits[2], 4);
    std::memcpy(&v.q_next, &bits[3], 4);
    std::memcpy(&v.p_next, &bits[4], 4);
    v.r = uint32_t(g.rng()) & 0x7FFFFF;
    v.clip = uint32_t(g.rng()) & 0xFFFFFF;
    v.status = uint32_t(g.rng()) & 0xFFF;
    v.mac = uint32_t(g.rng()) & 0xFF;
    v.q_flags = g.below(4) << 4;
    v.pend = g.below(3) == 0 ? g.below(8) : 0;
    v.q_at = int32_t(g.below(100));
    v.p_at = int32_t(g.below(100));
    v.cycle = int32_t(g.below(50));
    v.cmsar = g.below(512);
    v.fbrst = uint32_t(g.rng());
    v.tpc = g.below(512) * 8;
    vu::vu0_status_stale = g.below(3) == 0 ? 0xFFF : g.below(2) ? 0xF : 0;
    for (uint8_t& b : vu::vu0_mem) b = uint8_t(g.rng());
    for (uint32_t n = 1; n < 32; n++)
        for (uint32_t& w : vu::vu1.vf[n].u) w = g.flt();
    for (uint32_t n = 1; n < 16; n++) vu::vu1.vi[n] = uint16_t(g.rng());
}

// Every micro-program start ends at once (an E bit on every pair), apart
// from two programs that leave a divide in flight.
void micro_programs() {
    uint32_t* w0 = reinterpret_cast<uint32_t*>(vu::vu0_micro);
    uint32_t* w1 = reinterpret_cast<uint32_t*>(vu::vu1_micro);
    for (size_t i = 0; i < vu::VU0_MEM / 4; i += 2) w0[i] = 0x8000033C, w0[i + 1] = 0x400002FF;
    for (size_t i = 0; i < vu::VU1_MEM / 4; i += 2) w1[i] = 0x8000033C, w1[i + 1] = 0x400002FF;
    for (uint32_t at : {0u, 40u}) {
        w0[2 * at] = 0x80000000u | 1u << 21 | 2u << 23 | 5u << 16 | 4u << 11 | 0x3BC;  // DIV Q, vf4y, vf5z
        w0[2 * at + 1] = 0x40000000u | 15u << 21 | 3u << 16 | 2u << 11 | 1u << 6 | 0x28;  // ADD vf1, vf2, vf3 + E
    }
}

struct Case {
    std::string name;
    std::vector<uint32_t> words;  // up to six
};

std::vector<Case> cases() {
    std::mt19937_64 rng(0xFA5E);
    auto r = [&](uint32_t n) { return uint32_t(rng() % n); };
    std::vector<Case> out;
    auto fields = [&](uint32_t funct) { return macro(funct, r(16), r(32), r(32), r(32)); };
    for (uint32_t f = 0; f < 0x30; f++) {
        Case c{core::fmt("funct %02x", f), {}};
        for (int k = 0; k < 5; k++) c.words.push_back(fields(f));
        c.words.push_back(macro(f, 15, r(32), r(32), 0));  // vf0 as the target
        out.push_back(c);
    }
    for (uint32_t f : {0x30u, 0x31u, 0x32u, 0x34u, 0x35u}) {
        Case c{core::fmt("funct %02x", f), {}};
        for (int k = 0; k < 5; k++) c.words.push_back(fields(f));
        c.words.push_back(macro(f, r(16), r(32), r(32), f == 0x32 ? 0 : 16));  // the 5-bit field 16 reaches vi0
        out.push_back(c);
    }
    out.push_back({"VCALLMS", {macro(0x38, 0, 0, 0, 0), macro(0x38, 0, 0, 5, 0), macro(0x38, 0, 3, 0, 7)}});
    out.push_back({"VCALLMSR", {macro(0x39, 0, 0, 0, 0), fields(0x28), macro(0x39, 0, 0, 0, 0)}});
    for (uint32_t code = 0; code < 0x44; code++) {
        if (code == 0x2B || code == 0x32 || code == 0x33) continue;  // undefined: fatal in both
        Case c{core::fmt("code %02x", code), {}};
        for (int k = 0; k < 5; k++) c.words.push_back(macro2(code, r(16), r(32), r(32)));
        c.words.push_back(macro2(code, r(2) ? 15 : r(16), 0, r(32)));
        out.push_back(c);
    }
    // A divide and its use: Q in flight is complete at the next instruction.
    out.push_back({"VDIV then VMULq", {macro2(0x38, 9, 5, 4), macro(0x1C, 15, 0, 6, 7), macro2(0x3A, 6, 8, 9),
                                       macro(0x20, 15, 0, 1, 2), macro2(0x39, 3, 7, 0)}});
    // The oracle's cases: vf3 = vf1 op vf2 (MADD, MSUB with ACC), all lanes.
    for (uint32_t f : {0x28u, 0x2Cu, 0x2Au, 0x29u, 0x2Du})
        out.push_back({core::fmt("oracle %02x", f), {macro(f, 15, 2, 1, 3)}});
    out.push_back({"oracle FTOI0", {macro2(0x14, 15, 3, 1)}});
    out.push_back({"oracle DIV", {macro2(0x38, 0, 2, 1)}});
    for (uint32_t n = 0; n < 32; n++) {
        out.push_back({core::fmt("CFC2 %v", n), {cfc2(8, n), cfc2(0, n), cfc2(9, n)}});
        out.push_back({core::fmt("CTC2 %v", n), {ctc2(10, n), cfc2(11, n), ctc2(0, n), cfc2(12, n)}});
    }
    return out;
}

// The kinds that the runtime keeps: the random unit (the cases hold no
// undefined codes, which stop the run).
const std::set<std::string> KEPT = {"VU0 special 40", "VU0 special 41", "VU0 special 42", "VU0 special 43"};

class Cop2 : public testing::Test {
protected:
    static std::vector<Case>* list;
    static harness::Placed* placed;
    static harness::Native* native;
    static std::vector<uint32_t> entries;
    static uint32_t end;

public:
    static const std::vector<Case>& cases_run() { return *list; }
    static uint32_t entry(size_t k) { return entries[k]; }

protected:
    static void SetUpTestSuite() {
        list = new std::vector<Case>(cases());
        harness::machine_reset();
        vu::vu_init();
        micro_programs();
        std::vector<uint32_t> words;
        for (const Case& c : *list) {
            entries.push_back(BASE + uint32_t(words.size() * 4));
            std::vector<uint32_t> w = c.words;
            w.resize(WORDS_PER_CASE - 2, 0);
            w.push_back(JR_RA);
            w.push_back(0);
            words.insert(words.end(), w.begin(), w.end());
        }
        placed = new harness::Placed(harness::place(BASE, words, entries));
        native = new harness::Native(harness::build(placed->funcs, placed->labels));
        end = BASE + uint32_t(words.size() * 4);
        harness::install(*native, BASE, end);
    }
    static void TearDownTestSuite() {
        if (native) harness::release(*native);
        if (placed) harness::free_placed(*placed);
        delete native, delete placed, delete list;
        native = nullptr, placed = nullptr, list = nullptr;
        entries.clear();
    }
};
std::vector<Case>* Cop2::list = nullptr;
harness::Placed* Cop2::placed = nullptr;
harness::Native* Cop2::native = nullptr;
std::vector<uint32_t> Cop2::entries;
uint32_t Cop2::end = 0;

cpu::Cpu random_cpu(Gen& g) {
    cpu::Cpu c{};
    c.cycles = g.rng() >> 20;
    c.next_event = ~0ull;
    for (auto& s : c.r.slot)
        for (uint32_t& w : s.w) w = uint32_t(g.rng());
    c.r.slot[cpu::gpr_slot[0]].q = 0;
    // CTC2 values: small micro addresses for CMSAR1, floats for I and Q.
    c.r.slot[cpu::gpr_slot[10]].w[0] = g.below(2) ? g.below(2048) : g.flt();
    c.r.slot[cpu::gpr_slot[31]].d[0] = harness::RETURN_ADDRESS;
    c.r.slot[cpu::gpr_slot[29]].d[0] = harness::STACK_TOP;
    return c;
}

}  // namespace

TEST_F(Cop2, DecodesAndLeavesOnlyTheRuntimesKinds) {
    EXPECT_EQ(native->undecoded, "");
    EXPECT_EQ(native->loaded.error, "");
    for (const auto& [key, count] : native->tally)
        if (!KEPT.count(key)) ADD_FAILURE() << key << " falls back " << count << " times";
}

// Runs every case from random states through the installed code and the
// interpreter; the first few differences fail the test.
static void random_states_match(const char* what) {
    Gen g;
    int failures = 0;
    for (int round = 0; round < 60 && failures < 3; round++) {
        for (size_t k = 0; k < Cop2::cases_run().size() && failures < 3; k++) {
            random_vu(g);
            harness::snapshot(WINDOW_LO, WINDOW_HI);
            const cpu::Cpu init = random_cpu(g);
            const harness::Outcome want = harness::run(Cop2::entry(k), init, false);
            const harness::Outcome got = harness::run(Cop2::entry(k), init, true);
            const std::string diff = harness::compare(got, want);
            if (diff.empty()) continue;
            std::string words;
            for (uint32_t w : Cop2::cases_run()[k].words) words += core::fmt(" %08x", w);
            ADD_FAILURE() << what << ": " << Cop2::cases_run()[k].name << ":" << words << "\n" << diff;
            failures++;
        }
    }
}

TEST_F(Cop2, NativeMatchesTheInterpreterFromRandomStates) { random_states_match("native"); }

// The source text of every macro kind and of CFC2 and CTC2 0-31, built and
// registered in place of the native functions (put back after).
TEST_F(Cop2, SourceMatchesTheInterpreterFromRandomStates) {
    harness::Source src = harness::source_build(placed->funcs, placed->labels, BASE, end);
    ASSERT_EQ(src.error, "");
    for (const auto& [key, count] : src.tally)
        if (!KEPT.count(key)) ADD_FAILURE() << key << " falls back " << count << " times";
    random_states_match("source");
    harness::source_release(src);
    harness::install(*native, BASE, end);
}

// ---------------------------------------------------------------------------
// The MPFR model.

namespace {

constexpr uint32_t SIGN = 0x80000000u, FMAX = 0x7F7FFFFFu;

uint32_t clamp(uint32_t u) {
    const uint32_t e = (u >> 23) & 255;
    if (e == 255) return (u & SIGN) | FMAX;
    if (e == 0) return u & SIGN;
    return u;
}

struct Mp {
    mpfr_t v;
    explicit Mp(mpfr_prec_t prec) { mpfr_init2(v, prec); }
    ~Mp() { mpfr_clear(v); }
    Mp(const Mp&) = delete;
    Mp& operator=(const Mp&) = delete;
};

// A finite binary32 pattern (denormals included) as an exact value.
void set_bits(mpfr_t x, uint32_t u) {
    const uint32_t e = (u >> 23) & 255, m = u & 0x7FFFFF;
    ASSERT_NE(e, 255u);
    const long mant = e == 0 ? long(m) : long(m | 0x800000);
    mpfr_set_si(x, mant, MPFR_RNDN);
    mpfr_mul_2si(x, x, (e == 0 ? 1 : long(e)) - 150, MPFR_RNDN);
    if (u & SIGN) mpfr_neg(x, x, MPFR_RNDN);
    if (mant == 0) mpfr_setsign(x, x, (u & SIGN) != 0, MPFR_RNDN);
}

// An exact result to the console's binary32: below 2^-126 the signed
// zero, else truncated toward zero; 2^128 and above an infinity (which the
// result write clamps).
uint32_t to_console(const mpfr_t x) {
    const uint32_t sign = mpfr_signbit(x) ? SIGN : 0;
    if (mpfr_zero_p(x)) return sign;
    Mp t(24);
    mpfr_set(t.v, x, MPFR_RNDZ);  // 24 significant bits, toward zero
    mpfr_exp_t e2 = mpfr_get_exp(t.v);  // t = 0.1xxx * 2^e2
    if (e2 - 1 < -126) return sign;
    if (e2 - 1 > 127) return sign | 0x7F800000;
    Mp m(64);
    mpfr_abs(m.v, t.v, MPFR_RNDN);
    mpfr_mul_2si(m.v, m.v, 24 - long(e2), MPFR_RNDN);  // the 24-bit integer mantissa
    const uint32_t mant = uint32_t(mpfr_get_ui(m.v, MPFR_RNDN));
    return sign | uint32_t(e2 - 1 + 127) << 23 | (mant & 0x7FFFFF);
}

uint32_t model_mul(uint32_t a, uint32_t b) {
    Mp x(24), y(24), p(48);
    set_bits(x.v, a);
    set_bits(y.v, b);
    mpfr_mul(p.v, x.v, y.v, MPFR_RNDN);  // exact
    return to_console(p.v);
}

uint32_t model_add(uint32_t a, uint32_t b) {
    // An infinite product: the other operand is cut to its sign.
    if (((a >> 23) & 255) == 255) return a;
    if (((b >> 23) & 255) == 255) return b;
    const bool b_big = (b & ~SIGN) > (a & ~SIGN);
    uint32_t& small = b_big ? a : b;
    const uint32_t big = b_big ? b : a;
    const uint32_t d = ((big >> 23) & 255) - ((small >> 23) & 255);
    small = d >= 24 ? small & SIGN : small & (~0u << d);
    Mp x(24), y(24), s(600);
    set_bits(x.v, a);
    set_bits(y.v, b);
    mpfr_add(s.v, x.v, y.v, MPFR_RNDN);  // exact
    return to_console(s.v);
}

struct Lanes {
    uint32_t v[4];
    uint32_t mac, status;
};

// One FMAC instruction on all lanes from the raw registers, with its flags.
Lanes model(uint32_t funct, const vu::Vf& fs, const vu::Vf& ft, const vu::Vf& acc, uint32_t status) {
    Lanes r{};
    for (int k = 0; k < 4; k++) {
        const uint32_t s = clamp(fs.u[k]), t = clamp(ft.u[k]);
        uint32_t x = 0;
        switch (funct) {
        case 0x28: x = model_add(s, t); break;
        case 0x2C: x = model_add(s, t ^ SIGN); break;
        case 0x2A: x = model_mul(s, t); break;
        case 0x29: x = model_add(acc.u[k], model_mul(s, t)); break;
        default: x = model_add(acc.u[k], model_mul(s, t) ^ SIGN); break;
        }
        r.v[k] = clamp(x);
        if ((r.v[k] & ~SIGN) == 0) r.mac |= 8u >> k;
        if (r.v[k] & SIGN) r.mac |= 0x80u >> k;
    }
    const uint32_t z = (r.mac & 15) != 0, sg = (r.mac >> 4) != 0;
    const uint32_t bits = z | sg << 1;
    r.status = (status & ~0xFu) | bits | bits << 6;
    return r;
}

}  // namespace

class Cop2_Oracle : public Cop2 {
protected:
    size_t find(const std::string& name) {
        for (size_t k = 0; k < list->size(); k++)
            if ((*list)[k].name == name) return k;
        ADD_FAILURE() << "no case " << name;
        return 0;
    }
    // Runs one case natively from the VU state set now and gives VU0 after.
    vu::Vu native_run(size_t k) {
        harness::snapshot(WINDOW_LO, WINDOW_HI);
        Gen g;
        harness::run(entries[k], random_cpu(g), true);
        return vu::vu0;
    }
};

TEST_F(Cop2_Oracle, ArithmeticEqualsTheMpfrModel) {
    Gen g;
    int failures = 0;
    for (uint32_t funct : {0x28u, 0x2Cu, 0x2Au, 0x29u, 0x2Du}) {
        const size_t k = find(core::fmt("oracle %02x", funct));
        for (int round = 0; round < 1500 && failures < 5; round++) {
            random_vu(g);
            // ACC finite: the model has no NaN arithmetic; exponent gaps 0-30
            // between the two operands' lanes in a third of the rounds.
            for (uint32_t& w : vu::vu0.acc.u)
                if (((w >> 23) & 255) == 255) w &= 0xFF7FFFFF;
            if (round % 3 == 0)
                for (int l = 0; l < 4; l++) {
                    const uint32_t e = 60 + g.below(130);
                    vu::vu0.vf[1].u[l] = (vu::vu0.vf[1].u[l] & 0x807FFFFF) | e << 23;
                    vu::vu0.vf[2].u[l] = (vu::vu0.vf[2].u[l] & 0x807FFFFF) | (e - g.below(31)) << 23;
                }
            vu::vu0.pend = 0;  // nothing in flight for the macro step to complete
            const vu::Vu before = vu::vu0;
            const Lanes want = model(funct, before.vf[1], before.vf[2], before.acc, before.status);
            const vu::Vu got = native_run(k);
            bool same = got.mac == want.mac && got.status == want.status;
            for (int l = 0; l < 4; l++) same = same && got.vf[3].u[l] == want.v[l];
            if (same) continue;
            failures++;
            std::string text = core::fmt("funct %02x mac %02x/%02x status %03x/%03x\n", funct, got.mac, want.mac,
                                         got.status, want.status);
            for (int l = 0; l < 4; l++)
                text += core::fmt("  lane %v: fs %08x ft %08x acc %08x -> %08x, model %08x\n", l, before.vf[1].u[l],
                                  before.vf[2].u[l], before.acc.u[l], got.vf[3].u[l], want.v[l]);
            ADD_FAILURE() << text;
        }
    }
}

TEST_F(Cop2_Oracle, TheRulesEdgeCases) {
    struct Edge {
        uint32_t funct, fs, ft, acc, want;
        uint32_t mac_lane;  // the x lane's MAC bits (sign 0x80, zero 0x08)
    };
    const Edge edges[] = {
        {0x2C, 0x3F800000, 0x33000000, 0, 0x3F800000, 0x00},  // 1.0 - 2^-25 stays 1.0
        {0x28, 0x3F800000, 0x34400000, 0, 0x3F800001, 0x00},  // the cut, then truncation
        {0x2A, 0x3FC00000, 0x3F800001, 0, 0x3FC00001, 0x00},  // the product truncated
        {0x2A, 0x7F7FFFFF, 0x40000000, 0, 0x7F7FFFFF, 0x00},  // overflow clamps
        {0x2A, 0x8C800000, 0x0C800000, 0, 0x80000000, 0x88},  // below 2^-126: -0, Z and S
        {0x2A, 0xFFC00000, 0x3F800000, 0, 0xFF7FFFFF, 0x80},  // a negative NaN clamps to -max
        {0x28, 0x80000000, 0x80000000, 0, 0x80000000, 0x88},  // -0.0 sets Z and S
        {0x29, 0x3F800000, 0x3F800000, 0x807FFFFF, 0x3F800000, 0x00},  // a denormal ACC is cut away
    };
    for (const Edge& e : edges) {
        const size_t k = find(core::fmt("oracle %02x", e.funct));
        for (int l = 0; l < 4; l++) {
            vu::vu0.vf[1].u[l] = e.fs;
            vu::vu0.vf[2].u[l] = e.ft;
            vu::vu0.acc.u[l] = e.acc;
        }
        vu::vu0.pend = 0;
        const vu::Vf fs = vu::vu0.vf[1], ft = vu::vu0.vf[2], acc = vu::vu0.acc;
        const Lanes m = model(e.funct, fs, ft, acc, 0);
        EXPECT_EQ(m.v[0], e.want) << core::fmt("model, funct %02x of %08x, %08x", e.funct, e.fs, e.ft);
        const vu::Vu got = native_run(k);
        EXPECT_EQ(got.vf[3].u[0], e.want) << core::fmt("native, funct %02x of %08x, %08x", e.funct, e.fs, e.ft);
        EXPECT_EQ(got.mac & 0x88, e.mac_lane) << core::fmt("funct %02x of %08x, %08x", e.funct, e.fs, e.ft);
    }
    // FTOI0 of +-3e9 saturates; DIV -1.0 / +0.0 is the negative largest value.
    const size_t ftoi = find("oracle FTOI0");
    vu::vu0.vf[1].u[0] = 0x4F32D05E;  // 3e9
    vu::vu0.vf[1].u[1] = 0xCF32D05E;
    vu::vu0.vf[1].u[2] = 0xBFC00000;  // -1.5
    vu::vu0.vf[1].u[3] = 0x4F000000;  // 2^31
    vu::Vu got = native_run(ftoi);
    EXPECT_EQ(got.vf[3].u[0], 0x7FFFFFFFu);
    EXPECT_EQ(got.vf[3].u[1], 0x80000000u);
    EXPECT_EQ(got.vf[3].u[2], 0xFFFFFFFFu);
    EXPECT_EQ(got.vf[3].u[3], 0x7FFFFFFFu);
    const size_t div = find("oracle DIV");
    vu::vu0.vf[1].u[0] = 0xBF800000;
    vu::vu0.vf[2].u[0] = 0x00000000;
    vu::vu0.status = 0;
    vu::vu0.pend = 0;
    got = native_run(div);
    uint32_t q;
    std::memcpy(&q, &got.q, 4);
    EXPECT_EQ(q, 0xFF7FFFFFu);
    EXPECT_EQ(got.status & 0x30, 0x20u) << "divide by zero: D";
    EXPECT_EQ(got.status & 0xC00, 0x800u) << "and its sticky bit";
}
