// The geometry transformation engine against a Python model written from
// its published description (random registers, command words and writes,
// every register and FLAG compared), and the hand-worked edges: the
// register forms, the division and its table, RTPS's IR3 flag and its
// limits, AVSZ3, MVMVA with the far colour, NCLIP's sign and an unknown
// command logged once.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "psx/gte/gte.h"

namespace {

using namespace psx::gte;

// Writing 15 pushes the 12 to 14 queue and writing 28 rewrites 9 to 11, so loading these in the
// register sweep would disturb values already set. Their random words still go into the case line,
// which keeps it at 64 columns.
constexpr uint32_t SKIP[] = {15, 28, 29, 31};
bool skipped(uint32_t r) { return std::find(std::begin(SKIP), std::end(SKIP), r) != std::end(SKIP); }

// The filter and the hook are globals that outlive the test which sets them, so they are cleared
// here together with the registers.
void fresh() {
    state = Gte_State{};
    matrix_filter = nullptr;
    vertex_hook = nullptr;
}

// Values that reach the limits more often than plain random words.
uint32_t pick(std::mt19937& rng) {
    static const uint32_t edges[] = {0,          1,          0x7FFF,     0x8000,     0xFFFF,     0x10000, 0x7FFFFFFF,
                                     0x80000000, 0xFFFFFFFF, 0xFFFF8000, 0x00007FFF, 0x1000,     0xFFF,   0x3FF0000};
    // Each source is drawn a quarter of the time: a listed edge, a 16-bit word, a small value, or
    // a full random word.
    switch (rng() % 4) {
    case 0: return edges[rng() % std::size(edges)];
    case 1: return rng() & 0xFFFF;
    case 2: return uint32_t(int32_t(int16_t(rng() & 0x1FFF)));
    default: return rng();
    }
}

// Command numbers for the low six bits of a command word; the random test keeps the other 26 bits
// random, so the option bits vary too.
const uint32_t OPS[] = {0x01, 0x06, 0x0C, 0x10, 0x11, 0x12, 0x13, 0x14, 0x16, 0x1B, 0x1C, 0x1E,
                        0x20, 0x28, 0x29, 0x2A, 0x2D, 0x2E, 0x30, 0x3D, 0x3E, 0x3F};

TEST(Gte, AgreesWithTheModelOnEveryRegisterAndFlag) {
    // The seed is fixed, so a case number in a failure message names the same case on the next
    // run.
    std::mt19937 rng(132);
    std::ostringstream cases, ours;
    const char* tmp = std::getenv("TEST_TMPDIR");
    const std::string path = std::string(tmp ? tmp : "/tmp") + "/gte_cases_" + std::to_string(::getpid());
    // Of the 8000 cases, 2000 are bare divisions (n % 4 == 1), 1000 are single writes (n % 8 == 7)
    // and the other 5000 are commands.
    for (int32_t n = 0; n < 8000; ++n) {
        fresh();
        uint32_t regs[64];
        for (uint32_t r = 0; r < 64; ++r) regs[r] = pick(rng);
        regs[58] &= rng() % 2 ? 0xFFFF : 0x3FF;  // H: often a small projection distance
        for (uint32_t r = 0; r < 64; ++r) {
            cases << std::hex << regs[r] << ' ';
            if (!skipped(r)) gte_write(r, regs[r]);
        }
        uint32_t result = 0;
        if (n % 4 == 1) {
            // The division alone, over the whole range of its table.
            const uint32_t sz = 1 + rng() % 0xFFFF, h = rng() % (2 * sz + 2);
            cases << "D " << h << ' ' << sz << '\n';
            // gte_divide raises its overflow bit in the flag, which the register sweep has just
            // filled through register 63. Clearing it leaves the division's own effect for the
            // comparison.
            state.flag = 0;
            result = gte_divide(h, sz);
        } else if (n % 8 == 7) {
            // Numbers 64 to 69 lie past the register file, and the registers left out of the sweep
            // are reached here as well.
            const uint32_t reg = rng() % 70, value = pick(rng);
            cases << "W " << reg << ' ' << value << '\n';
            gte_write(reg, value);
        } else {
            const uint32_t word = (rng() & ~0x3Fu) | OPS[rng() % std::size(OPS)];
            cases << "C " << word << '\n';
            result = gte_cmd(word);
        }
        // One line per case: 64 registers in hexadecimal, then the result, which stays 0 for a
        // plain write. The model's output is compared as text, so the format must match exactly.
        for (uint32_t r = 0; r < 64; ++r) ours << std::hex << gte_read(r) << ' ';
        ours << result << '\n';
    }
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the model opens it.
    std::ofstream(path) << cases.str();
    const std::string cmd = "python3 " ZL_SOURCE_DIR "/tests/psx/gte/gte_model.py " + path;
    FILE* p = ::popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string model;
    char buf[65536];
    // The pipe is read to its end before pclose, so the model cannot block on a full pipe while
    // the test waits for it to exit.
    for (size_t got; (got = std::fread(buf, 1, sizeof buf, p)) > 0;) model.append(buf, got);
    // A failure here returns before the remove below, so the case file stays on disk for a run by
    // hand.
    ASSERT_EQ(::pclose(p), 0) << "the model failed";
    std::remove(path.c_str());
    std::istringstream a(ours.str()), b(model), c(cases.str());
    std::string la, lb, lc;
    int32_t line = 0, diffs = 0;
    while (std::getline(a, la)) {
        ASSERT_TRUE(std::getline(b, lb)) << "the model stopped at case " << line;
        std::getline(c, lc);
        // The counter goes up for each differing line, but the first five alone are printed in
        // full.
        if (la != lb && diffs++ < 5) ADD_FAILURE() << "case " << line << ": " << lc << "\n ours  " << la << "\n model " << lb;
        ++line;
    }
    EXPECT_EQ(diffs, 0);
}

TEST(Gte, RegisterForms) {
    struct Case {
        uint32_t reg, value, reads;
    };
    // Signed 16-bit registers drop the upper half and extend the sign, so 0x12348000 in 36 reads
    // 0xFFFF8000, while 7 and 16 extend with zeros. Register 63 drops its low 12 bits, and a
    // number past 63 reads 0.
    const Case cases[] = {
        {32, 0x89ABCDEF, 0x89ABCDEF}, {36, 0x12348000, 0xFFFF8000}, {58, 0xFFFF, 0xFFFFFFFF},
        {63, 0xFFFFFFFF, 0xFFFFF000}, {63, 0x1000, 0x1000},         {8, 0x00018000, 0xFFFF8000},
        {16, 0xFFFF1234, 0x1234},     {7, 0x12345678, 0x5678},      {1, 0x0000FFFE, 0xFFFFFFFE},
        {100, 5, 0},
    };
    for (const Case& c : cases) {
        fresh();
        gte_write(c.reg, c.value);
        EXPECT_EQ(gte_read(c.reg), c.reads) << c.reg;
    }
    // The count is of leading bits equal to the top bit: 0x00FFFFFF has eight zeros, 0xFF000000
    // eight ones.
    for (auto [lzcs, lzcr] : {std::pair{0u, 32u}, {0xFFFFFFFFu, 32u}, {0x00FFFFFFu, 8u}, {0xFF000000u, 8u}}) {
        gte_write(30, lzcs);
        EXPECT_EQ(gte_read(31), lzcr) << lzcs;
    }
    fresh();
    // 0x7FFF holds three 5-bit fields of 31. Each is scaled by 0x80 into 9 to 11, giving 31 * 128
    // = 0xF80, and reading 28 or 29 packs them again.
    gte_write(28, 0x7FFF);
    EXPECT_EQ(gte_read(9), 0xF80u);
    EXPECT_EQ(gte_read(11), 0xF80u);
    EXPECT_EQ(gte_read(28), 0x7FFFu);
    EXPECT_EQ(gte_read(29), 0x7FFFu);
    for (uint32_t w : {0x10001u, 0x20002u, 0x30003u}) gte_write(15, w);
    EXPECT_EQ(gte_read(12), 0x10001u);
    EXPECT_EQ(gte_read(13), 0x20002u);
    EXPECT_EQ(gte_read(14), 0x30003u);
    matrix_filter = [](uint32_t reg, uint32_t value) { return reg == 37 ? value + 1 : value; };
    gte_write(37, 41);
    gte_write(40, 41);
    EXPECT_EQ(gte_read(37), 42u) << "the filter sees rotation and translation writes";
    EXPECT_EQ(gte_read(40), 41u);
}

TEST(Gte, TheDivisionAndItsTable) {
    EXPECT_EQ(recip_table[0], 0xFF);
    EXPECT_EQ(recip_table[256], 0);
    struct Case {
        uint32_t h, sz, q;
        bool overflow;
    };
    // The quotient has 16 fraction bits, so 0x100 / 0x100 is 0x10000. A ratio of 2 or more
    // overflows to 0x1FFFF, as 0x100 / 0x80 does; the approximation gives 0xFFFF for 0xFFFF /
    // 0xFFFF.
    const Case cases[] = {{0x100, 0x80, 0x1FFFF, true}, {0x100, 0x100, 0x10000, false}, {0, 1, 0, false},
                          {0, 0, 0x1FFFF, true},        {0xFFFF, 0xFFFF, 0xFFFF, false}, {1, 0xFFFF, 1, false}};
    for (const Case& c : cases) {
        state.flag = 0;
        EXPECT_EQ(gte_divide(c.h, c.sz), c.q) << c.h << " / " << c.sz;
        EXPECT_EQ((state.flag >> 17) & 1, c.overflow ? 1u : 0u) << c.h << " / " << c.sz;
    }
}

TEST(Gte, ProjectionEdges) {
    // H = 0: the quotient is 0, the screen position the offsets.
    fresh();
    gte_write(58, 0);
    gte_write(39, 5);  // TRZ: SZ3 = 5
    gte_write(56, 0x1230000);
    gte_write(57, uint32_t(-0x50000000));
    gte_write(60, 0x2345000);
    // With a zero vertex and quotient, SX is 0x1230000 >> 16 = 0x123 and SY is -0x5000 before its
    // limit.
    gte_cmd(0x01);
    EXPECT_EQ(gte_read(14), 0xFC000123u) << "SY limited to -0x400";
    EXPECT_EQ(gte_read(8), 0x1000u) << "IR0 = DQB >> 12 limited to 0x1000";
    // Behind the screen: SZ3 limited to 0, the division overflows.
    fresh();
    gte_write(58, 100);
    gte_write(39, uint32_t(-5));
    const uint32_t flag = gte_cmd(0x01);
    EXPECT_EQ(flag & (1u << 18 | 1u << 17 | 1u << 31), 1u << 18 | 1u << 17 | 1u << 31);
    // IR3's flag follows the z, not its own limit.
    struct Case {
        uint32_t word;
        int32_t trz;
        uint32_t ir3;
        bool bit22;
    };
    const Case cases[] = {
        {0x01, 0x10, 0x7FFF, false},                  // sum 0x10000 unshifted: IR3 limited, z fits
        {0x01, 0x8000, 0x7FFF, true},                 // z = 0x8000 leaves 16 bits
        {0x01 | 1u << 19 | 1u << 10, -5, 0, false},  // sf, lm: z -5, IR3 0
    };
    for (const Case& c : cases) {
        fresh();
        gte_write(58, 1);
        gte_write(39, uint32_t(c.trz));
        const uint32_t f = gte_cmd(c.word);
        EXPECT_EQ(gte_read(11), c.ir3) << c.trz;
        EXPECT_EQ((f >> 22) & 1, c.bit22 ? 1u : 0u) << c.trz;
    }
}

TEST(Gte, AverageZNclipAndMvmvaWithFarColour) {
    for (auto [zsf3, otz, limited] : {std::tuple{0x555u, 0xFFEFu, false}, {0x1000u, 0xFFFFu, true}}) {
        fresh();
        for (uint32_t r : {17u, 18u, 19u}) gte_write(r, 0xFFFF);
        // Three times 0xFFFF is 0x2FFFD. Times 0x555 it is 0xFFEF001, which shifted by 12 gives
        // 0xFFEF; times 0x1000 it gives 0x2FFFD, past the 16-bit limit.
        gte_write(61, zsf3);
        const uint32_t f = gte_cmd(0x2D);
        EXPECT_EQ(gte_read(7), otz);
        EXPECT_EQ((f >> 18) & 1, limited ? 1u : 0u);
    }
    fresh();
    auto nclip = [](std::initializer_list<uint32_t> sxy) {
        // Three pushes replace the whole queue, so no corner of an earlier triangle remains.
        for (uint32_t w : sxy) gte_write(15, w);
        gte_cmd(0x06);
        return int32_t(gte_read(24));
    };
    const int32_t cw = nclip({0x00000000, 0x00000010, 0x00100000});
    const int32_t ccw = nclip({0x00000000, 0x00100000, 0x00000010});
    // The two orders of the same corners give 256 and -256; the product is taken in 64 bits so it
    // cannot overflow.
    EXPECT_LT(int64_t(cw) * ccw, 0);
    EXPECT_EQ(nclip({0x00010001, 0x00020002, 0x00030003}), 0);
    // Far colour: MAC from the second and third products, the flag from the first.
    fresh();
    gte_write(53, 0x100);       // RFC: 0x100000 in the first stage
    gte_write(32, 0x00020001);  // RT11 1, RT12 2
    gte_write(0, 0x00030000);   // VX0 0, VY0 3
    const uint32_t f = gte_cmd(0x12 | 2u << 13);
    EXPECT_EQ(int32_t(gte_read(25)), 6);
    EXPECT_EQ(gte_read(9), 6u);
    EXPECT_NE(f & (1u << 24), 0u) << "IR1 was limited in the first stage";
}

TEST(Gte, AnUnknownCommandIsLoggedOnceAndChangesNothing) {
    fresh();
    gte_write(24, 77);
    testing::internal::CaptureStderr();
    EXPECT_EQ(gte_cmd(0x00), 0u);
    EXPECT_EQ(gte_cmd(0x00), 0u);
    const std::string err = testing::internal::GetCapturedStderr();
    char want[80];
    // The number of the present varies, so just the text before it is compared. The expected ra is
    // 0, so register 31 must not have been set in this process.
    std::snprintf(want, sizeof want, "gte: unknown command %#02x (ra %#08x) at present ", 0u, 0u);
    EXPECT_EQ(err.find(want), 0u) << err;
    EXPECT_EQ(err.find("gte:", 1), std::string::npos) << "once";
    EXPECT_EQ(gte_read(24), 77u);
}

TEST(Gte, TheVertexHookReportsEachVertexInOrder) {
    fresh();
    // A lambda without captures is needed for the function pointer, so the list it fills must have
    // static storage.
    static std::vector<uint32_t> seen;
    seen.clear();
    vertex_hook = [](uint32_t sx, uint32_t, uint32_t z, uint32_t) {
        seen.push_back(sx);
        seen.push_back(z);
    };
    // H equals each vertex's z of 0x100, so the quotient is 1.0 and the reported x is the vertex's
    // own, 0x10, 0x20 and 0x30. Bit 19 of the command shifts out the matrix's 12 fraction bits.
    gte_write(58, 0x100);
    gte_write(32, 0x1000);  // RT11 1.0
    gte_write(34, 0x1000);  // RT22
    gte_write(36, 0x1000);  // RT33
    gte_write(0, 0x10), gte_write(1, 0x100);
    gte_write(2, 0x20), gte_write(3, 0x100);
    gte_write(4, 0x30), gte_write(5, 0x100);
    gte_cmd(0x30 | 1u << 19);
    EXPECT_EQ(seen, (std::vector<uint32_t>{0x10, 0x100, 0x20, 0x100, 0x30, 0x100}));
}

}  // namespace
