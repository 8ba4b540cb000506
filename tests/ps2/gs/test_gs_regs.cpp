// The register intake: state-change counting, SIGNAL, FINISH and LABEL on
// the EE side, PACKED decoding and Q, and one GIF call list applied with the
// GS thread and without it.
#include <gtest/gtest.h>

#include "gs_fixture.h"

namespace {

using namespace gstest;

TEST(GsRegs, StateChangesAreCountedByRegister) {
    gst_set(false);
    gs_clear();
    gs::state.write = nullptr;
    struct Step {
        uint8_t reg;
        uint64_t value;
        uint64_t gen_step;
    } steps[] = {
        {0x53, 0, 1}, {0x53, 0, 1},            // TRXDIR always counts
        {0x06, 5, 1}, {0x06, 5, 0},            // TEX0_1: a repeat adds nothing
        {0x05, 9, 0}, {0x04, 9, 0},            // XYZ2, XYZF2 never
        {0x00, 3, 0}, {0x0A, 1, 0}, {0x0D, 1, 0}, {0x54, 7, 0},
        {0x60, 1, 1}, {0x60, 1, 0},            // SIGNAL counts like the others
        {0x63, 2, 1},
        {0x64, 1, 0}, {0xFF, 1, 0},            // dropped
    };
    for (const Step& s : steps) {
        uint64_t g = gs::gs_gen;
        gs::gs_reg_write(s.reg, s.value);
        EXPECT_EQ(gs::gs_gen - g, s.gen_step) << "register " << int(s.reg);
    }
    EXPECT_EQ(gs::state.regs[0x54], 7u);
    ps2::cpu::debug_level = 3;
    testing::internal::CaptureStderr();
    gs::gs_reg_write(0x64, 1);
    gs::gs_reg_write(0x01, 0x80);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "gs: 01 = 0000000000000080\n");
}

TEST(GsRegs, SignalFinishAndLabelActOnTheEeSide) {
    gst_set(false);
    gs_clear();
    gs::state.siglbl = 0x0000AAAA00005555ull;
    gs::gs_reg_write(gs::REG_SIGNAL, 0x0000FF0000001234ull);
    EXPECT_EQ(gs::state.siglbl, 0x0000AAAA00001255ull);
    EXPECT_EQ(ps2::mem::gs_csr, 1u);
    // The initial IMR masks both: bits set, no interrupt.
    EXPECT_EQ(ps2::mem::intc_stat, 0u);
    gs::gs_reg_write(gs::REG_LABEL, 0x0000FFFF00000077ull);
    EXPECT_EQ(gs::state.siglbl, 0x0000007700001255ull);
    EXPECT_EQ(ps2::mem::gs_csr, 1u);
    ps2::mem::gs_imr = 0x7F00 & ~0x200u;
    gs::gs_reg_write(gs::REG_FINISH, 0);
    EXPECT_EQ(ps2::mem::gs_csr, 3u);
    EXPECT_EQ(ps2::mem::intc_stat, 1u);
    // The trace of a raise is written when it is masked too.
    ps2::mem::intc_stat = 0;
    ps2::cpu::debug_level = 2;
    testing::internal::CaptureStderr();
    gs::gs_reg_write(gs::REG_SIGNAL, 0);
    gs::gs_reg_write(gs::REG_LABEL, 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "gs: raise 1 imr 7d00\n");
    EXPECT_EQ(ps2::mem::intc_stat, 0u);
    // The EE reads SIGLBLID from the register state.
    EXPECT_EQ(gs::gs_priv_read(0x70), 0u);
}

TEST(GsRegs, PackedDecoding) {
    gs_clear();
    struct Case {
        uint8_t desc;
        uint64_t lo, hi;
        uint8_t reg;
        uint64_t value;
        bool ok;
    } cases[] = {
        {0x0, 0xFFFF, 0, 0x00, 0x7FF, true},
        {0x3, 0xFFFF0000FFFFull, 0, 0x03, 0x3FFF | 0x3FFFull << 16, true},
        {0x4, 0x0000222200001111ull, 0x00000AB000000120ull | 1ull << 47 | 0xFFull << 36, 0x0C,
         0x22221111ull | 0x12ull << 32 | 0xFFull << 56, true},
        {0x4, 0x0000222200001111ull, 0x0000000000000120ull, 0x04, 0x22221111ull | 0x12ull << 32, true},
        {0x5, 0x0000222200001111ull, 0xDEADBEEFull | 1ull << 47, 0x0D, 0x22221111ull | 0xDEADBEEFull << 32, true},
        {0xA, 0, 0x5Aull << 36, 0x0A, 0x5Aull << 56, true},
        {0xE, 0x1234, 0x47, 0x47, 0x1234, true},
        {0xE, 0x1234, 0x65, 0x65, 0x1234, true},
        {0x7, 0x99, 0x1, 0x07, 0x99, true},
        {0xF, 1, 1, 0, 0, false},
    };
    for (const Case& c : cases) {
        gs::Packed_Reg r = gs::packed_decode(c.desc, c.lo, c.hi);
        EXPECT_EQ(r.ok, c.ok) << "desc " << int(c.desc);
        EXPECT_EQ(r.reg, c.reg) << "desc " << int(c.desc);
        EXPECT_EQ(r.value, c.value) << "desc " << int(c.desc);
    }
    // ST carries Q into the next RGBAQ; a new tag resets it to 1.0.
    gs::packed_decode(0x2, 0x11, 0x40400000);
    gs::Packed_Reg rgbaq = gs::packed_decode(0x1, 0x0000002000000010ull, 0x0000004000000030ull);
    EXPECT_EQ(rgbaq.value, 0x4040000040302010ull);
    gs::gs_q_reset();
    EXPECT_EQ(gs::packed_decode(0x1, 0, 0).value >> 32, gs::Q_ONE);
}

TEST(GsRegs, ADSignalInAQueuedBlockReachesCsrBeforeTheGsThreadRuns) {
    gst_set(true);
    gs_clear();
    ps2::cpu::debug_level = 3;
    std::vector<uint8_t> d;
    qword(d, 0, 0);
    EXPECT_FALSE(gs::gs_packed_write(0xE00, 3, 0, d));  // not queued at debug level 3
    ps2::cpu::debug_level = 0;
    d.clear();
    qword(d, 1, 0);
    qword(d, 2, 0);
    qword(d, 0, gs::REG_FINISH);  // slot 2 is A+D
    qword(d, 3, 0);
    uint64_t before = gs::gst_counts.flushes;
    ASSERT_TRUE(gs::gs_packed_write(0xE00, 3, 0, d));
    EXPECT_EQ(gs::gst_counts.flushes, before);  // nothing published yet
    EXPECT_EQ(ps2::mem::gs_csr, 2u);
    gs::gst_join(gs::Gst_Join::Probe);
    EXPECT_EQ(gs::state.regs[gs::REG_FINISH], 0u);
    gst_set(false);
}

// A GIF call list as a game's frame sends it: transfers with IMAGE data,
// A+D and REGLIST writes, PACKED vertices with Q, SIGNAL, FINISH and LABEL,
// a CLUT load, a copy and a read back.
std::vector<Gif_Call> frame_calls() {
    std::vector<Gif_Call> calls;
    auto reg = [&](uint8_t r, uint64_t v) { calls.push_back({Call::Reg, r, v}); };
    auto ad = [&](std::vector<std::pair<uint8_t, uint64_t>> w) {
        Gif_Call c{Call::Packed, 0xE, 1};
        for (auto& [r, v] : w) qword(c.data, v, r);
        calls.push_back(std::move(c));
    };
    uint64_t seed = 99;
    calls.push_back({Call::Imr, 0x7C00});
    calls.push_back({Call::Q_Reset});
    ad({{gs::REG_BITBLTBUF, bitbltbuf(0, 0, 0, 0, 4, 0)},
        {gs::REG_TRXPOS, trxpos(0, 0, 3, 1)},
        {gs::REG_TRXREG, trxreg(40, 20)},
        {gs::REG_TRXDIR, 0}});
    for (int i = 0; i < 5; i++) {
        Gif_Call img{Call::Image};
        img.data.resize(i == 4 ? 40 * 20 * 4 - 4 * 640 : 640);
        for (uint8_t& c : img.data) c = uint8_t(lcg(seed));
        calls.push_back(std::move(img));
    }
    // REGLIST writes of a T4 upload, its data split mid-row.
    reg(gs::REG_BITBLTBUF, bitbltbuf(0, 0, 0, 640, 2, 20));
    reg(gs::REG_TRXPOS, trxpos(0, 0, 0, 0));
    reg(gs::REG_TRXREG, trxreg(33, 16));
    reg(gs::REG_TRXDIR, 0);
    for (int part : {101, 163}) {
        Gif_Call img{Call::Image};
        img.data.resize(size_t(part));
        for (uint8_t& c : img.data) c = uint8_t(lcg(seed));
        calls.push_back(std::move(img));
    }
    // A CLUT load from the CT32 upload, and TEXCLUT for it.
    ad({{gs::REG_TEXCLUT, 4}, {gs::REG_TEX0_1, uint64_t(19) << 20 | uint64_t(0) << 37 | uint64_t(1) << 61}});
    // PACKED vertices: PRIM, then ST, RGBAQ, XYZF2 per vertex, NREG 3.
    reg(gs::REG_PRIM, 6);
    Gif_Call v{Call::Packed, 0x412, 3, 0};
    for (int k = 0; k < 30; k++) {
        qword(v.data, 0x3F000000u + k, 0x3F800000u + 7 * k);
        qword(v.data, uint64_t(k) | uint64_t(k + 1) << 32, uint64_t(k + 2) | uint64_t(0x80) << 32);
        qword(v.data, uint64_t(16 * k) | uint64_t(16 * k) << 32, uint64_t(k) << 4 | (k % 2 ? 1ull << 47 : 0));
    }
    calls.push_back(v);
    calls.push_back({Call::Q_Reset});
    Gif_Call w{Call::Packed, 0x1, 1, 0};  // RGBAQ right after the reset carries 1.0
    qword(w.data, 5, 6);
    calls.push_back(w);
    // SIGNAL, LABEL and FINISH inside a PACKED block with A+D in slot 1 of 2.
    Gif_Call s{Call::Packed, 0xE1, 2, 1};
    qword(s.data, 0x0000FFFF00001234ull, gs::REG_SIGNAL);
    qword(s.data, 9, 9);
    qword(s.data, 0xFFFFFFFF00000042ull, gs::REG_LABEL);
    qword(s.data, 10, 10);
    qword(s.data, 0, gs::REG_FINISH);
    calls.push_back(s);
    calls.push_back({Call::Imr, 0x7F00});
    reg(gs::REG_SIGNAL, 0x000000FF00000099ull);
    // A copy between the two uploads, then a local-to-host read of it.
    ad({{gs::REG_BITBLTBUF, bitbltbuf(0, 4, 0, 1280, 2, 2)},
        {gs::REG_TRXPOS, trxpos(2, 2, 5, 7)},
        {gs::REG_TRXREG, trxreg(30, 10)},
        {gs::REG_TRXDIR, 2}});
    ad({{gs::REG_BITBLTBUF, bitbltbuf(1280, 2, 2, 0, 0, 0)},
        {gs::REG_TRXPOS, trxpos(4, 6, 0, 0)},
        {gs::REG_TRXREG, trxreg(20, 8)},
        {gs::REG_TRXDIR, 1}});
    calls.push_back({Call::Read, 200});
    calls.push_back({Call::Read, 200});
    reg(gs::REG_FINISH, 1);
    return calls;
}

struct Outcome {
    std::vector<uint64_t> regs;
    std::vector<uint32_t> vram, clut;
    uint32_t csr, intc;
    uint64_t siglbl;
    float q;
    std::string raises;
    std::vector<uint8_t> reads;
    std::vector<std::pair<uint8_t, uint64_t>> writes;
};

std::vector<std::pair<uint8_t, uint64_t>> seen_writes;
void record_write(uint8_t reg, uint64_t value) {
    seen_writes.push_back({reg, value});
    gs::sw_reg_write(reg, value);
}

Outcome run_calls(bool thread) {
    gst_set(thread);
    gs_clear();
    seen_writes.clear();
    gs::state.write = record_write;
    ps2::cpu::debug_level = 2;
    Outcome o;
    testing::internal::CaptureStderr();
    gif_apply(frame_calls(), &o.reads);
    // The raise trace, without the stand-ins' first-use notes.
    std::string err = testing::internal::GetCapturedStderr();
    for (size_t at = 0; at < err.size();) {
        size_t end = err.find('\n', at);
        std::string line = err.substr(at, end - at + 1);
        if (line.rfind("gs: raise", 0) == 0) o.raises += line;
        at = end + 1;
    }
    o.regs.assign(std::begin(gs::state.regs), std::end(gs::state.regs));
    o.vram.assign(gs::vram, gs::vram + gs::VRAM_WORDS);
    o.clut.assign(std::begin(gs::clut), std::end(gs::clut));
    o.csr = ps2::mem::gs_csr;
    o.intc = ps2::mem::intc_stat;
    o.siglbl = gs::state.siglbl;
    o.q = gs::state.q;
    o.writes = seen_writes;
    ps2::cpu::debug_level = 0;
    gst_set(false);
    return o;
}

TEST(GsRegs, AGifCallListGivesTheSameMachineWithAndWithoutTheGsThread) {
    Outcome off = run_calls(false);
    uint64_t spans = gs::gst_counts.spans;
    Outcome on = run_calls(true);
    EXPECT_GT(gs::gst_counts.spans, spans);  // the PACKED blocks went through the ring
    EXPECT_EQ(on.regs, off.regs);
    EXPECT_TRUE(on.vram == off.vram);
    EXPECT_EQ(on.clut, off.clut);
    EXPECT_EQ(on.csr, off.csr);
    EXPECT_EQ(on.intc, off.intc);
    EXPECT_EQ(on.siglbl, off.siglbl);
    EXPECT_EQ(on.q, off.q);
    EXPECT_EQ(on.raises, off.raises);
    EXPECT_EQ(on.reads, off.reads);
    EXPECT_EQ(on.writes, off.writes);
    // What the list means, so that two equal wrong answers do not pass.
    EXPECT_EQ(off.siglbl, 0x0000004200001299ull);
    EXPECT_EQ(off.csr, 3u);
    EXPECT_EQ(off.intc, 1u);
    EXPECT_EQ(off.raises, "gs: raise 1 imr 7c00\ngs: raise 2 imr 7c00\ngs: raise 1 imr 7f00\ngs: raise 2 imr 7f00\n");
    EXPECT_EQ(off.regs[0x01] >> 32, gs::Q_ONE);
    EXPECT_EQ(off.regs[0x0C] & 0xFFFF, 16u * 29);
    EXPECT_EQ(off.clut[11], off.vram[gs::addr_ct32(0, 0, 4, 3, 1)]);
    EXPECT_NE(off.clut[11], 0u);
    ASSERT_EQ(off.reads.size(), 400u);
    EXPECT_EQ(off.reads[0] | off.reads[1] << 8, gs::texel_read(2, 1280, 2, 4, 6));
    bool q_in_rgbaq = false;
    for (auto& [r, v] : off.writes)
        if (r == 0x01 && (v >> 32) == 0x3F800000u + 7 * 29) q_in_rgbaq = true;
    EXPECT_TRUE(q_in_rgbaq);
}

}  // namespace
