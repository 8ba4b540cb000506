// GS local memory: the swizzle tables against the layout rules, the worked
// addresses, every format's placement against an independent model, one
// page as a bijection, the read-modify-write formats, and the row cursor.
#include <gtest/gtest.h>

#include <bit>
#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>
#include <unistd.h>

#include "gs_fixture.h"
#include "tests/guest/host_tool.h"

namespace {

using namespace gstest;
// The random placement test indexes this list with i % 13, so the list and that modulus must keep
// the same length: a shorter list would be read past its end, a longer one would leave its tail
// out of the cycle.
constexpr uint32_t ALL_PSMS[] = {0, 1, 2, 10, 19, 20, 27, 36, 44, 48, 49, 50, 58};

uint32_t b(uint32_t v, int n) { return (v >> n) & 1; }

TEST(GsMem, BlockTablesFollowTheirBitRules) {
    // A page of 32-bit blocks is 8 wide and 4 high, and the block number interleaves the bits of
    // bx and by. Column 5, row 2 gives 1 + 16 from bx and 8 from by, so block 25.
    for (uint32_t by = 0; by < 4; by++)
        for (uint32_t bx = 0; bx < 8; bx++)
            EXPECT_EQ(gs::block_table32[by][bx], b(bx, 0) + 4 * b(bx, 1) + 16 * b(bx, 2) + 2 * b(by, 0) + 8 * b(by, 1));
    for (uint32_t by = 0; by < 8; by++)
        for (uint32_t bx = 0; bx < 4; bx++) {
            EXPECT_EQ(gs::block_table16[by][bx], 2 * b(bx, 0) + 8 * b(bx, 1) + b(by, 0) + 4 * b(by, 1) + 16 * b(by, 2));
            // The s variant takes the same bits with other weights: column 2 of row 0 is block 8
            // in the plain table and 16 here, and row 4 of column 0 is block 16 there and 4 here.
            EXPECT_EQ(gs::block_table16s[by][bx],
                      2 * b(bx, 0) + 16 * b(bx, 1) + b(by, 0) + 8 * b(by, 1) + 4 * b(by, 2));
        }
}

TEST(GsMem, ColumnTablesHoldThePublishedRowsAndArePermutations) {
    const uint8_t row32[8] = {0, 1, 4, 5, 8, 9, 12, 13};
    const uint8_t row16[16] = {0, 2, 8, 10, 16, 18, 24, 26, 1, 3, 9, 11, 17, 19, 25, 27};
    const uint8_t row8_0[16] = {0, 4, 16, 20, 32, 36, 48, 52, 2, 6, 18, 22, 34, 38, 50, 54};
    const uint8_t row8_2[16] = {33, 37, 49, 53, 1, 5, 17, 21, 35, 39, 51, 55, 3, 7, 19, 23};
    const uint16_t row4_0[10] = {0, 8, 32, 40, 64, 72, 96, 104, 2, 10};
    for (int i = 0; i < 8; i++) EXPECT_EQ(gs::column_table32[0][i], row32[i]);
    for (int i = 0; i < 16; i++) EXPECT_EQ(gs::column_table16[0][i], row16[i]);
    for (int i = 0; i < 16; i++) EXPECT_EQ(gs::column_table8[0][i], row8_0[i]) << i;
    for (int i = 0; i < 16; i++) EXPECT_EQ(gs::column_table8[2][i], row8_2[i]) << i;
    for (int i = 0; i < 10; i++) EXPECT_EQ(gs::column_table4[0][i], row4_0[i]) << i;
    // Each table places every unit of a block exactly once.
    std::set<uint32_t> s32, s16, s8, s4;
    for (auto& r : gs::column_table32) s32.insert(std::begin(r), std::end(r));
    for (auto& r : gs::column_table16) s16.insert(std::begin(r), std::end(r));
    for (auto& r : gs::column_table8) s8.insert(std::begin(r), std::end(r));
    for (auto& r : gs::column_table4) s4.insert(std::begin(r), std::end(r));
    // A set drops duplicates, so 64 distinct unsigned entries with a largest of 63 can only be 0
    // to 63, once each. The size alone would let an entry out of range through, the largest alone
    // a duplicate.
    EXPECT_EQ(s32.size(), 64u);
    EXPECT_EQ(*s32.rbegin(), 63u);
    EXPECT_EQ(s16.size(), 128u);
    EXPECT_EQ(*s16.rbegin(), 127u);
    EXPECT_EQ(s8.size(), 256u);
    EXPECT_EQ(*s8.rbegin(), 255u);
    EXPECT_EQ(s4.size(), 512u);
    EXPECT_EQ(*s4.rbegin(), 511u);
}

TEST(GsMem, WorkedAddresses) {
    struct Case {
        const char* what;
        // Addresses count units of the format, not bytes: words for CT32 and Z32, halfwords for
        // Z16, bytes for T8 and nibbles for T4. So a Z buffer's first texel, in block 24, is at 24
        // x 64 = 1536 in words but at 24 x 128 = 3072 in halfwords.
        uint32_t got, want;
    } cases[] = {
        {"CT32 (0,0)", gs::addr_ct32(0, 0, 1, 0, 0), 0},
        {"CT32 (1,0)", gs::addr_ct32(0, 0, 1, 1, 0), 1},
        {"CT32 (2,0)", gs::addr_ct32(0, 0, 1, 2, 0), 4},
        {"CT32 (0,1)", gs::addr_ct32(0, 0, 1, 0, 1), 2},
        {"CT32 (8,0)", gs::addr_ct32(0, 0, 1, 8, 0), 64},
        {"Z32 (0,0)", gs::addr_ct32(48, 0, 1, 0, 0), 1536},
        {"Z16 (0,0)", gs::addr_ct16(50, 0, 1, 0, 0), 3072},
        {"T4 (0,0)", gs::addr_t4(0, 1, 0, 0), 0},
        {"T4 (1,0)", gs::addr_t4(0, 1, 1, 0), 8},
        // A base at the last block wraps its later blocks to the bottom.
        {"CT32 at 16383, (8,0)", gs::addr_ct32(0, 16383, 1, 8, 0), 0},
        {"CT32 at 16383, (0,0)", gs::addr_ct32(0, 16383, 1, 0, 0), 16383 * 64},
        // A T8 buffer of width 1 has no whole page per row: every page row
        // starts at the base.
        {"T8 bw 1, (0,64)", gs::addr_t8(0, 1, 0, 64), 0},
        {"T8 bw 2, (0,64)", gs::addr_t8(0, 2, 0, 64), 32 * 256},
    };
    for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.what;
    EXPECT_EQ(gs::texel_word(50, 0, 1, 0, 0), 1536u);
    EXPECT_EQ(gs::texel_word(20, 0, 1, 1, 0), 1u);
}

// Where a write of all ones landed, as the model prints it.
std::string landed(uint32_t psm, uint32_t bp, uint32_t bw, uint32_t x, uint32_t y) {
    // Local memory must be all zero on entry, or old bits would be counted as part of this write.
    // The loop below zeroes what it finds, which leaves memory ready for the next call.
    gs::texel_write(psm, bp, bw, x, y, 0xFFFFFFFF);
    std::string where = "none";
    int set = 0;
    uint32_t first_bit = 0;
    for (uint32_t w = 0; w < gs::VRAM_WORDS; w++) {
        if (!gs::vram[w]) continue;
        // Words are scanned upwards, so the first nonzero one holds the lowest bit set. T4 texel
        // (1, 0) at base 0 is nibble 8: word 1, bit address 32, printed as "4 0 4" for byte 4, bit
        // 0, four bits.
        if (set == 0) first_bit = w * 32 + uint32_t(std::countr_zero(gs::vram[w]));
        set += std::popcount(gs::vram[w]);
        gs::vram[w] = 0;
    }
    if (set) where = std::to_string(first_bit / 8) + " " + std::to_string(first_bit % 8) + " " + std::to_string(set);
    return where;
}

TEST(GsMem, EveryFormatPlacesTexelsAsTheModelDoes) {
    gs_clear();
    std::ostringstream in;
    std::vector<std::array<uint32_t, 5>> cases;
    uint64_t seed = 27;
    for (int i = 0; i < 400; i++) {
        // One case in ten draws a raw format number from 0 to 63, so numbers outside the list can
        // come up too; landed answers "none" for a format that stores nothing.
        uint32_t psm = i % 10 == 9 ? uint32_t(lcg(seed) % 64) : ALL_PSMS[i % 13];
        std::array<uint32_t, 5> c{psm, uint32_t(lcg(seed) % 16384), uint32_t(lcg(seed) % 64),
                                  uint32_t(lcg(seed) % 2048), uint32_t(lcg(seed) % 2048)};
        cases.push_back(c);
        in << c[0] << ' ' << c[1] << ' ' << c[2] << ' ' << c[3] << ' ' << c[4] << '\n';
    }
    std::string path = ::testing::TempDir() + "gs_swizzle_cases_" + std::to_string(getpid()) + ".txt";
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the tool opens it.
    std::ofstream(path) << in.str();
    int status = 0;
    std::string out =
        zl_test::run_tool("python3 " ZL_SOURCE_DIR "/tests/ps2/gs/swizzle_model.py < " + path, &status);
    std::remove(path.c_str());
    ASSERT_EQ(status, 0) << out;
    std::istringstream lines(out);
    std::string want;
    for (const auto& c : cases) {
        // A failed getline at the end of the output would leave the line of the previous case in
        // want, so an answer that is too short must stop the test here.
        ASSERT_TRUE(std::getline(lines, want));
        EXPECT_EQ(landed(c[0], c[1], c[2], c[3], c[4]), want)
            << "psm " << c[0] << " bp " << c[1] << " bw " << c[2] << " at " << c[3] << "," << c[4];
    }
}

TEST(GsMem, OnePageOfEveryFormatCoversItsBytesOnce) {
    for (uint32_t psm : ALL_PSMS) {
        gs::Page_Geometry g = gs::page_geometry(psm, 2);
        uint32_t bw = g.width == 128 ? 2 : 1;
        std::set<uint64_t> seen;
        for (uint32_t y = 0; y < g.height; y++)
            for (uint32_t x = 0; x < g.width; x++) {
                uint32_t bpp = gs::psm_bpp(psm);
                uint64_t at;
                // Psm 27, 36 and 44 keep their few bits inside a 32-bit word and are addressed as
                // CT32, so they must be caught before the depth decides: psm 27 reports 8 bits and
                // would otherwise go to addr_t8.
                if (bpp == 32 || bpp == 24 || psm == 27 || psm == 36 || psm == 44) at = gs::addr_ct32(psm, 0, bw, x, y);
                else if (bpp == 16) at = gs::addr_ct16(psm, 0, bw, x, y);
                else if (bpp == 8) at = gs::addr_t8(0, bw, x, y);
                else at = gs::addr_t4(0, bw, x, y);
                seen.insert(at);
            }
        // As many distinct addresses as texels, with the highest below that count, means the page
        // is filled without gap or overlap. For CT32 that is 64 x 32 = 2048 words.
        uint64_t units = uint64_t(g.width) * g.height;
        EXPECT_EQ(seen.size(), units) << "psm " << psm;
        EXPECT_LT(*seen.rbegin(), units) << "psm " << psm;
    }
}

TEST(GsMem, PartialWordFormatsKeepTheOtherBits) {
    gs_clear();
    struct Case {
        uint32_t psm, old, value, stored, read;
    } cases[] = {
        {1, 0xAB000000, 0xFF123456, 0xAB123456, 0x123456},   // CT24 keeps the top byte
        {49, 0xCD000000, 0x00654321, 0xCD654321, 0x654321},  // Z24 likewise
        {27, 0x00123456, 0x1FF, 0xFF123456, 0xFF},           // T8H: byte 3
        {36, 0xFF123456, 0x1A, 0xFA123456, 0xA},             // T4HL: bits 24-27
        {44, 0x00123456, 0x1F, 0xF0123456, 0xF},             // T4HH: bits 28-31
    };
    for (const Case& c : cases) {
        uint32_t w = gs::addr_ct32(c.psm, 0, 1, 3, 5);
        gs::vram[w] = c.old;
        gs::texel_write(c.psm, 0, 1, 3, 5, c.value);
        EXPECT_EQ(gs::vram[w], c.stored) << "psm " << c.psm;
        EXPECT_EQ(gs::texel_read(c.psm, 0, 1, 3, 5), c.read) << "psm " << c.psm;
        gs::vram[w] = 0;
    }
    // T4: two texels share a byte.
    gs::texel_write(20, 0, 1, 0, 0, 0x5);
    gs::texel_write(20, 0, 1, 1, 0, 0xA);
    // Replaces the 0x5 in nibble 0. Merging without clearing the nibble first would leave 0x5 |
    // 0xC = 0xD.
    gs::texel_write(20, 0, 1, 0, 0, 0xC);
    EXPECT_EQ(gs::local_mem8()[0], 0x0C);
    EXPECT_EQ(gs::local_mem8()[4], 0x0A);
    // Formats without a layout read as 0 and store nothing.
    gs::texel_write(3, 0, 1, 0, 0, 0xFFFFFFFF);
    EXPECT_EQ(gs::texel_read(3, 0, 1, 0, 0), 0u);
    EXPECT_EQ(gs::vram[0], 0x0Cu);
}

TEST(GsMem, FormatProperties) {
    gs::Row_Cursor t8 = gs::psm_info(19), r3 = gs::psm_info(3), z24 = gs::psm_info(49), z16s = gs::psm_info(58);
    EXPECT_FALSE(t8.valid);
    EXPECT_EQ(t8.mask, 0u);
    EXPECT_FALSE(r3.valid);
    EXPECT_TRUE(z24.valid && z24.wide);
    // XORed into the block number, 24 moves block 0 of a Z buffer to block 24, which is where the
    // 1536 = 24 x 64 of the worked addresses comes from.
    EXPECT_EQ(z24.zxor, 24u);
    EXPECT_EQ(z24.mask, 0x00FFFFFFu);
    EXPECT_TRUE(z16s.valid && !z16s.wide && z16s.s16);
    // No row is loaded yet; -1 stands for no y, so the first cursor_row is not taken for a repeat.
    EXPECT_EQ(z16s.row, -1);
    gs::Page_Geometry odd = gs::page_geometry(5, 7);
    EXPECT_EQ(odd.width, 128u);
    EXPECT_EQ(odd.height, 128u);
    // A page 128 pixels wide spans two 64-pixel units of the buffer width, so 7 / 2 leaves 3 whole
    // pages; at 64 pixels, as for psm 44 below, the count stays 7.
    EXPECT_EQ(odd.per_row, 3u);
    gs::Page_Geometry t4hh = gs::page_geometry(44, 7);
    EXPECT_EQ(t4hh.width, 64u);
    EXPECT_EQ(t4hh.per_row, 7u);
    EXPECT_EQ(gs::psm_bpp(5), 4u);
    EXPECT_EQ(gs::psm_bpp(27), 8u);
    EXPECT_TRUE(gs::psm_is_z(58));
    EXPECT_FALSE(gs::psm_is_z(44));
}

TEST(GsMem, RowCursorAddressesAsTheFormatRule) {
    gs_clear();
    for (uint32_t psm : {0u, 1u, 2u, 10u, 48u, 49u, 50u, 58u}) {
        gs::Row_Cursor c = gs::psm_info(psm);
        uint32_t bp = 96, bw = 5;
        for (uint32_t y : {0u, 7u, 33u, 64u, 65u, 200u}) {
            gs::cursor_row(c, bp, bw, y);
            for (uint32_t x = 0; x < 320; x += 3) {
                uint32_t a = gs::cursor_addr(c, x);
                uint32_t want = c.wide ? gs::addr_ct32(psm, bp, bw, x, y) : gs::addr_ct16(psm, bp, bw, x, y);
                ASSERT_EQ(a, want) << "psm " << psm << " at " << x << "," << y;
                gs::cursor_write(c, a, 0xFFFFFFFF);
                ASSERT_EQ(gs::cursor_read(c, a), gs::texel_read(psm, bp, bw, x, y));
            }
        }
    }
    // The same row again leaves the cursor as it was.
    gs::Row_Cursor c = gs::psm_info(0);
    gs::cursor_row(c, 0, 1, 40);
    gs::Row_Cursor before = c;
    // The repeat is recognised by y alone: the different base and width are ignored. Code that
    // changes either for the same row needs a fresh cursor from psm_info.
    gs::cursor_row(c, 999, 9, 40);
    EXPECT_EQ(c.row_base, before.row_base);
    EXPECT_EQ(c.block_row, before.block_row);
    // CT24 through the cursor keeps the top byte.
    gs::Row_Cursor c24 = gs::psm_info(1);
    gs::cursor_row(c24, 0, 1, 0);
    gs::vram[0] = 0x77000000;
    gs::cursor_write(c24, 0, 0x11223344);
    EXPECT_EQ(gs::vram[0], 0x77223344u);
}

}  // namespace
