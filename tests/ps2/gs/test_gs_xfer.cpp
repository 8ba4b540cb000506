// Transfers and CLUT loads: every format round-trips through chunked
// host-to-local and local-to-host transfers, split pixels, the end of a
// transfer, overlapping local-to-local copies, and the CLUT load rules.
#include <gtest/gtest.h>

#include "gs_fixture.h"

namespace {

using namespace gstest;
constexpr uint32_t ALL_PSMS[] = {0, 1, 2, 10, 19, 20, 27, 36, 44, 48, 49, 50, 58};

void regs(uint64_t bitblt, uint64_t pos, uint64_t reg, uint32_t dir) {
    gs::gs_reg_write(gs::REG_BITBLTBUF, bitblt);
    gs::gs_reg_write(gs::REG_TRXPOS, pos);
    gs::gs_reg_write(gs::REG_TRXREG, reg);
    gs::gs_reg_write(gs::REG_TRXDIR, dir);
}

void send_chunks(const std::vector<uint8_t>& data, uint64_t& seed, uint32_t max_chunk) {
    for (size_t at = 0; at < data.size();) {
        size_t n = std::min<size_t>(1 + lcg(seed) % max_chunk, data.size() - at);
        gs::gs_image_write(std::span<const uint8_t>(data.data() + at, n));
        at += n;
    }
}

std::vector<uint8_t> read_chunks(size_t len, uint64_t& seed) {
    std::vector<uint8_t> out(len);
    for (size_t at = 0; at < len;) {
        size_t n = std::min<size_t>(1 + lcg(seed) % 100, len - at);
        gs::transfer_read(std::span<uint8_t>(out.data() + at, n));
        at += n;
    }
    return out;
}

uint32_t pixel_of(const std::vector<uint8_t>& d, uint64_t k, uint32_t bpp) {
    uint64_t bit = k * bpp, v = 0;
    for (uint32_t i = 0; i < bpp; i++) v |= uint64_t((d[(bit + i) / 8] >> ((bit + i) % 8)) & 1) << i;
    return uint32_t(v);
}

TEST(GsXfer, EveryFormatRoundTripsThroughChunkedTransfers) {
    gs_clear();
    uint64_t seed = 0x27;
    for (uint32_t psm : ALL_PSMS) {
        for (int round = 0; round < 6; round++) {
            uint32_t bw = 2 * (1 + uint32_t(lcg(seed) % 4)), bp = uint32_t(lcg(seed) % 16384);
            uint32_t w = 1 + uint32_t(lcg(seed) % 90), h = 1 + uint32_t(lcg(seed) % 40);
            uint32_t x0 = uint32_t(lcg(seed) % (bw * 64 - w + 1)), y0 = uint32_t(lcg(seed) % 200);
            if (round < 2) {
                // Aligned rows long enough for the writers' grouped stores.
                x0 &= ~31u;
                w = std::max(w, 64u);
                if (x0 + w > bw * 64) x0 = 0;
            }
            uint32_t bpp = gs::psm_bpp(psm);
            uint64_t bits = uint64_t(w) * h * bpp;
            std::vector<uint8_t> data((bits + 7) / 8);
            for (uint8_t& c : data) c = uint8_t(lcg(seed));
            regs(bitbltbuf(0, 0, 0, bp, bw, psm), trxpos(0, 0, x0, y0), trxreg(w, h), 0);
            send_chunks(data, seed, round % 2 ? 7 : 300);
            EXPECT_FALSE(gs::xfer.active) << "psm " << psm;
            for (uint32_t y = 0; y < h; y++)
                for (uint32_t x = 0; x < w; x++)
                    ASSERT_EQ(gs::texel_read(psm, bp, bw, x0 + x, y0 + y), pixel_of(data, uint64_t(y) * w + x, bpp))
                        << "psm " << psm << " round " << round << " pixel " << x << "," << y;
            regs(bitbltbuf(bp, bw, psm, 0, 0, 0), trxpos(x0, y0, 0, 0), trxreg(w, h), 1);
            std::vector<uint8_t> back = read_chunks(data.size(), seed);
            if (bits % 8) data.back() &= uint8_t((1u << (bits % 8)) - 1);
            ASSERT_EQ(back, data) << "psm " << psm << " round " << round;
        }
    }
}

TEST(GsXfer, APixelSplitBetweenChunksWaitsForItsLastByte) {
    gs_clear();
    regs(bitbltbuf(0, 0, 0, 0, 1, 0), trxpos(0, 0, 0, 0), trxreg(4, 1), 0);
    std::vector<uint8_t> d(19);
    for (size_t i = 0; i < d.size(); i++) d[i] = uint8_t(0x10 + i);
    gs::gs_image_write(std::span<const uint8_t>(d.data(), 3));
    EXPECT_EQ(gs::vram[0], 0u);
    gs::gs_image_write(std::span<const uint8_t>(d.data() + 3, 3));
    EXPECT_EQ(gs::vram[0], 0x13121110u);
    gs::gs_image_write(std::span<const uint8_t>(d.data() + 6, 3));
    EXPECT_EQ(gs::vram[1], 0x17161514u);
    EXPECT_TRUE(gs::xfer.active);
    gs::gs_image_write(std::span<const uint8_t>(d.data() + 9, 10));
    EXPECT_EQ(gs::vram[4], 0x1B1A1918u);
    EXPECT_EQ(gs::vram[5], 0x1F1E1D1Cu);
    EXPECT_FALSE(gs::xfer.active);
    EXPECT_EQ(gs::vram[8], 0u);
    EXPECT_EQ(gs::vram[2], 0u);
}

TEST(GsXfer, T4RowsOfOddWidthSplitABetweenRows) {
    gs_clear();
    regs(bitbltbuf(0, 0, 0, 0, 2, 20), trxpos(0, 0, 0, 0), trxreg(3, 2), 0);
    const uint8_t d[3] = {0x21, 0x43, 0x65};
    gs::gs_image_write(d);
    EXPECT_EQ(gs::texel_read(20, 0, 2, 2, 0), 3u);
    EXPECT_EQ(gs::texel_read(20, 0, 2, 0, 1), 4u);
    EXPECT_EQ(gs::texel_read(20, 0, 2, 2, 1), 6u);
    EXPECT_FALSE(gs::xfer.active);
}

TEST(GsXfer, LocalToLocalCopiesForwardOverOverlaps) {
    gs_clear();
    for (uint32_t y = 0; y < 4; y++)
        for (uint32_t x = 0; x < 8; x++) gs::texel_write(0, 0, 1, x, y, 100 * y + x);
    // The destination one row below the source: each source row has been
    // overwritten before it is read, so every row receives row 0.
    regs(bitbltbuf(0, 1, 0, 0, 1, 0), trxpos(0, 0, 0, 1), trxreg(8, 3), 2);
    for (uint32_t y = 0; y < 4; y++)
        for (uint32_t x = 0; x < 8; x++) EXPECT_EQ(gs::texel_read(0, 0, 1, x, y), x) << x << "," << y;
    // Across formats the value goes unconverted: CT32 into CT16 keeps the low
    // half; coordinates past 2047 wrap.
    gs::texel_write(0, 0, 1, 0, 0, 0xABCD1234);
    regs(bitbltbuf(0, 1, 0, 640, 1, 2), trxpos(0, 0, 2047, 0), trxreg(2, 1), 2);
    EXPECT_EQ(gs::texel_read(2, 640, 1, 2047, 0), 0x1234u);
    EXPECT_EQ(gs::texel_read(2, 640, 1, 0, 0), 1u);
}

TEST(GsXfer, DataWithNoTransferArmedIsDroppedAndReadsEndInZeros) {
    gs_clear();
    gs::texel_write(0, 0, 1, 0, 0, 0x11223344);
    gs::texel_write(0, 0, 1, 1, 0, 0x55667788);
    // TRXDIR 1 then image data: the data is dropped.
    regs(bitbltbuf(0, 1, 0, 0, 1, 0), trxpos(0, 0, 0, 0), trxreg(2, 1), 1);
    const uint8_t junk[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    gs::gs_image_write(junk);
    EXPECT_EQ(gs::vram[0], 0x11223344u);
    std::vector<uint8_t> out(12, 0xEE);
    gs::transfer_read(out);
    EXPECT_EQ(out, (std::vector<uint8_t>{0x44, 0x33, 0x22, 0x11, 0x88, 0x77, 0x66, 0x55, 0, 0, 0, 0}));
    // A zero-sized rectangle never becomes active.
    for (uint64_t reg : {trxreg(0, 5), trxreg(5, 0)}) {
        regs(bitbltbuf(0, 1, 0, 0, 1, 0), trxpos(0, 0, 0, 0), reg, 0);
        EXPECT_FALSE(gs::xfer.active);
    }
    // TRXDIR 3 cancels.
    regs(bitbltbuf(0, 1, 0, 0, 1, 0), trxpos(0, 0, 0, 0), trxreg(2, 1), 0);
    gs::gs_reg_write(gs::REG_TRXDIR, 3);
    gs::gs_image_write(junk);
    EXPECT_EQ(gs::vram[0], 0x11223344u);
}

TEST(GsXfer, AReadDuringAnUploadLeavesTheSplitPixelAlone) {
    gs_clear();
    regs(bitbltbuf(0, 0, 0, 0, 1, 0), trxpos(0, 0, 0, 0), trxreg(1, 1), 0);
    const uint8_t a[2] = {0x11, 0x22}, b[2] = {0x33, 0x44};
    gs::gs_image_write(a);
    std::vector<uint8_t> out(4, 0xEE);
    gs::transfer_read(out);
    EXPECT_EQ(out, std::vector<uint8_t>(4, 0));
    gs::gs_image_write(b);
    EXPECT_EQ(gs::vram[0], 0x44332211u);
}

TEST(GsXfer, TransfersStayInsideLocalMemory) {
    gs_clear();
    // A 2047 x 2047 CT32 rectangle from the last block, through the writers'
    // grouped stores and the byte feeder, for every format: addresses wrap
    // inside the 4 MiB (the sanitizer pass sees any access outside).
    uint64_t seed = 5;
    std::vector<uint8_t> row(2047 * 4 + 3);
    for (uint8_t& c : row) c = uint8_t(lcg(seed));
    for (uint32_t psm : {0u, 1u, 19u, 20u, 2u, 3u, 63u}) {
        regs(bitbltbuf(0, 0, 0, 16383, 63, psm), trxpos(0, 0, 2040, 2040), trxreg(2047, 9), 0);
        for (int i = 0; i < 9; i++) gs::gs_image_write(row);
    }
    regs(bitbltbuf(16383, 63, 0, 16383, 63, 20), trxpos(2000, 2000, 2047, 2047), trxreg(4095, 3), 2);
    regs(bitbltbuf(16383, 63, 0, 0, 0, 0), trxpos(2047, 2047, 0, 0), trxreg(4095, 2), 1);
    std::vector<uint8_t> out(4095 * 8 + 16);
    gs::transfer_read(out);
    EXPECT_FALSE(gs::xfer.active);
}

uint64_t tex0(uint32_t psm, uint32_t cbp, uint32_t cpsm, bool csm2, uint32_t csa, uint32_t cld) {
    return uint64_t(psm) << 20 | uint64_t(cbp) << 37 | uint64_t(cpsm) << 51 | uint64_t(csm2) << 55 |
           uint64_t(csa) << 56 | uint64_t(cld) << 61;
}

TEST(GsClut, CsmOneTablesAndLoads) {
    const uint8_t t32[24] = {0, 1, 4, 5, 8, 9, 12, 13, 2, 3, 6, 7, 10, 11, 14, 15, 64, 65, 68, 69, 72, 73, 76, 77};
    const uint8_t t16[24] = {0, 2, 8, 10, 16, 18, 24, 26, 4, 6, 12, 14, 20, 22, 28, 30, 1, 3, 9, 11, 17, 19, 25, 27};
    for (int i = 0; i < 24; i++) {
        EXPECT_EQ(gs::clut_table32[i], t32[i]) << i;
        EXPECT_EQ(gs::clut_table16[i], t16[i]) << i;
    }
    gs_clear();
    for (uint32_t w = 0; w < 4 * 64; w++) gs::vram[64 * 10 + w] = 0x01000000u * (w & 0xFF) + w;
    // T8 with CT32: 256 entries at CSA 16 fill 256-511; entry 16 is word 64.
    gs::gs_reg_write(gs::REG_TEX0_1, tex0(19, 10, 0, false, 16, 1));
    EXPECT_EQ(gs::clut[256 + 16], gs::vram[640 + 64]);
    EXPECT_EQ(gs::clut[256 + 8], gs::vram[640 + 2]);
    EXPECT_EQ(gs::clut[255], 0u);
    EXPECT_EQ(gs::clut_gen, 1u);
    // T8H loads 256 entries too.
    std::memset(gs::clut, 0, sizeof gs::clut);
    gs::gs_reg_write(gs::REG_TEX0_1, tex0(27, 10, 0, false, 0, 1));
    EXPECT_EQ(gs::clut[255], gs::vram[640 + gs::clut_table32[255]]);
    EXPECT_NE(gs::clut[255], 0u);
    // CT32 with CLD 1 loads 16 entries; CSA 31 fills 496-511; CPSM 1 loads
    // words like CPSM 0.
    std::memset(gs::clut, 0, sizeof gs::clut);
    gs::gs_reg_write(gs::REG_TEX0_1, tex0(0, 10, 1, false, 31, 1));
    EXPECT_EQ(gs::clut[496], gs::vram[640]);
    EXPECT_EQ(gs::clut[511], gs::vram[640 + 15]);
    EXPECT_EQ(gs::clut[495], 0u);
    EXPECT_EQ(gs::clut[0], 0u);
    // CT16: entry 8 comes from 16-bit unit 4.
    gs::gs_reg_write(gs::REG_TEX0_1, tex0(20, 10, 2, false, 0, 1));
    EXPECT_EQ(gs::clut[8], gs::local_mem16()[640 * 2 + 4]);
    // A table at the last block wraps to the bottom of local memory.
    gs::vram[0] = 0xC0FFEE;
    gs::gs_reg_write(gs::REG_TEX0_1, tex0(19, 16383, 0, false, 0, 1));
    EXPECT_EQ(gs::clut[16], 0xC0FFEEu);
    EXPECT_EQ(gs::clut[0], gs::vram[16383 * 64]);
    // A reserved CPSM under CSM1 clears the range.
    gs::gs_reg_write(gs::REG_TEX0_1, tex0(20, 10, 9, false, 0, 1));
    EXPECT_EQ(gs::clut[8], 0u);
}

TEST(GsClut, LoadControlAndChangeCounting) {
    gs_clear();
    for (uint32_t w = 0; w < 1024; w++) gs::vram[w] = w + 1;
    struct Step {
        uint32_t cbp, cld;
        bool loads;
    } steps[] = {
        {4, 0, false},  // CLD 0: nothing
        {4, 2, true},   // latches cbp0
        {4, 4, false},  // CBP equals cbp0
        {8, 4, true},   // differs: latches and loads
        {8, 2, true},   // CLD 2 loads again, the same colours change nothing below
        {4, 3, true},   // latches cbp1
        {4, 5, false},
        {0, 5, true},
        {0, 6, false},
        {0, 7, false},
    };
    uint32_t last_cbp = ~0u;
    for (const Step& s : steps) {
        uint64_t gen = gs::gs_gen, cgen = gs::clut_gen;
        uint64_t v = tex0(0, s.cbp, 0, false, 0, s.cld);
        gs::gs_reg_write(gs::REG_TEX0_1, v);
        uint64_t reg_change = gs::gs_gen - gen - (gs::clut_gen - cgen);
        bool changed = gs::clut_gen != cgen;
        EXPECT_EQ(changed, s.loads && s.cbp != last_cbp) << "cbp " << s.cbp << " cld " << s.cld;
        EXPECT_LE(reg_change, 1u);
        if (s.loads) last_cbp = s.cbp;
    }
    EXPECT_EQ(gs::cbp0, 8u);
    EXPECT_EQ(gs::cbp1, 0u);
}

TEST(GsClut, CsmTwoReadsARowOfTheBuffer) {
    gs_clear();
    for (uint32_t x = 0; x < 64; x++) gs::texel_write(2, 300, 2, x, 5, 0x8000 + x);
    // TEXCLUT: CBW 2, COU 1 (16 pixels in), COV 5.
    gs::gs_reg_write(gs::REG_TEXCLUT, 2 | 1 << 6 | 5 << 12);
    gs::gs_reg_write(gs::REG_TEX0_2, tex0(20, 300, 2, true, 2, 1));
    for (uint32_t i = 0; i < 16; i++) EXPECT_EQ(gs::clut[32 + i], 0x8000u + 16 + i);
    // TEX2 merges its CLUT fields into TEX0 and loads.
    gs::gs_reg_write(gs::REG_TEXCLUT, 2 | 2 << 6 | 5 << 12);
    gs::gs_reg_write(gs::REG_TEX2_2, tex0(20, 300, 2, true, 3, 1));
    EXPECT_EQ(gs::clut[48], 0x8000u + 32);
    EXPECT_EQ((gs::state.regs[gs::REG_TEX0_2] >> 56) & 31, 3u);
}

}  // namespace
