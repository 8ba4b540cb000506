// GS local memory: the 4 MiB word array, the block and column tables of the
// console's swizzled layouts, the address rule of every storage format, texel
// reads and writes, and the row cursor the draw path walks buffers with.
// Every address wraps inside the 4 MiB, so no base, width or coordinate can
// reach outside the array.
#include <cstdlib>

#include "ps2/gs/gs.h"

namespace ps2::gs {

// With this alignment every 64-byte column, two rows of a block in the 32-bit layout, starts on a
// 64-byte boundary.
alignas(64) uint32_t vram[VRAM_WORDS];

// Indexed by block row, then block column, within a page. The 8-bit layout shares this table, as
// its pages are also eight blocks wide and four high.
const uint8_t block_table32[4][8] = {{0, 1, 4, 5, 16, 17, 20, 21},
                                     {2, 3, 6, 7, 18, 19, 22, 23},
                                     {8, 9, 12, 13, 24, 25, 28, 29},
                                     {10, 11, 14, 15, 26, 27, 30, 31}};
// The 4-bit layout shares this table too: its pages are four blocks wide and eight high, like the
// 16-bit ones.
const uint8_t block_table16[8][4] = {{0, 2, 8, 10},    {1, 3, 9, 11},    {4, 6, 12, 14},   {5, 7, 13, 15},
                                     {16, 18, 24, 26}, {17, 19, 25, 27}, {20, 22, 28, 30}, {21, 23, 29, 31}};
// Same page shape as the table above in another block order: the pixel at x 32, y 0 lies in block
// 16 here and in block 8 there.
const uint8_t block_table16s[8][4] = {{0, 2, 16, 18},  {1, 3, 17, 19},  {8, 10, 24, 26},  {9, 11, 25, 27},
                                      {4, 6, 20, 22},  {5, 7, 21, 23},  {12, 14, 28, 30}, {13, 15, 29, 31}};

namespace {

// The column tables are the hardware's column arrangement: in the 8- and
// 4-bit layouts every other column of four rows has its halves swapped.
constexpr uint32_t col_x8(uint32_t x, uint32_t y) {
    uint32_t c = y / 4, r = y % 4;
    // Swaps for rows 2 and 3 of an even column and rows 0 and 1 of an odd one. Row 2 gives 1 ^ 0,
    // so x 1 becomes 5; row 4 gives 0 ^ 1 and swaps as well.
    return ((r / 2) ^ (c % 2)) ? x ^ 4 : x;
}

struct Column_Tables {
    uint8_t t32[8][8];
    uint8_t t16[8][16];
    uint8_t t8[16][16];
    // Nibble positions run to 511, past what a byte holds; the other three tables end at 255 or
    // below.
    uint16_t t4[16][32];
};

constexpr Column_Tables make_columns() {
    Column_Tables t{};
    for (uint32_t y = 0; y < 8; y++)
        for (uint32_t x = 0; x < 8; x++) t.t32[y][x] = uint8_t((y / 2) * 16 + (y % 2) * 2 + (x / 2) * 4 + (x % 2));
    // Pixels 0 to 7 take the even halfwords and 8 to 15 the odd ones, so x / 8 picks the half of a
    // word. For x 9, y 1 the sum is 4 + 2 + 1 = 7.
    for (uint32_t y = 0; y < 8; y++)
        for (uint32_t x = 0; x < 16; x++)
            t.t16[y][x] = uint8_t((y / 2) * 32 + (y % 2) * 4 + ((x % 8) / 2) * 8 + (x % 2) * 2 + x / 8);
    for (uint32_t y = 0; y < 16; y++)
        for (uint32_t x = 0; x < 16; x++) {
            // The swapped x feeds every x term below, while the row terms keep the true y. For x
            // 1, y 2, xx is 5 and the byte position is 1 + 4 + 32 = 37.
            uint32_t c = y / 4, r = y % 4, xx = col_x8(x, y);
            t.t8[y][x] = uint8_t(c * 64 + r / 2 + (r % 2) * 8 + (xx % 2) * 4 + ((xx / 2) % 4) * 16 + (xx / 8) * 2);
        }
    for (uint32_t y = 0; y < 16; y++)
        for (uint32_t x = 0; x < 32; x++) {
            uint32_t c = y / 4, r = y % 4, xx = col_x8(x, y);
            t.t4[y][x] = uint16_t(c * 128 + r / 2 + (r % 2) * 16 + (xx % 2) * 8 + ((xx / 2) % 4) * 32 +
                                  ((xx / 8) % 4) * 2);
        }
    return t;
}

// Built at compile time, so the tables are complete before any run-time initialiser, including the
// self-check below, reads them.
constexpr Column_Tables columns = make_columns();

// Flipping bits 3 and 4 of a block number reorders the blocks of a depth page without leaving it:
// 0 becomes 24, 31 becomes 7.
uint32_t zxor_of(uint32_t psm) { return psm_is_z(psm) ? 24 : 0; }

// The formats kept in the top byte of a word count as 32-bit here, because their texels are
// addressed like 32-bit pixels.
bool layout32(uint32_t psm) {
    switch (psm) {
    case PSM_CT32: case PSM_CT24: case PSM_T8H: case PSM_T4HL: case PSM_T4HH: case PSM_Z32: case PSM_Z24:
        return true;
    default:
        return false;
    }
}

// The swizzle self-check runs among the package initialisers.
[[maybe_unused]] const bool swizzle_checked = (swizzle_check(), true);

}  // namespace

const uint8_t (&column_table32)[8][8] = columns.t32;
const uint8_t (&column_table16)[8][16] = columns.t16;
const uint8_t (&column_table8)[16][16] = columns.t8;
const uint16_t (&column_table4)[16][32] = columns.t4;

void swizzle_check() {
    // Each row must be four pairs of adjacent words starting 0, 4, 8 and 12 words after its first.
    // Only these offsets within a row are checked, not where a row starts.
    for (const uint8_t* p : columns.t32) {
        if (p[1] != p[0] + 1 || p[2] != p[0] + 4 || p[3] != p[2] + 1 || p[4] != p[0] + 8 || p[5] != p[4] + 1 ||
            p[6] != p[0] + 12 || p[7] != p[6] + 1)
            std::abort();
    }
}

// Counts the bits a texel holds, not the word it occupies: 8 for T8H, although it sits in a 32-bit
// word. Any format not listed yields 4.
uint32_t psm_bpp(uint32_t psm) {
    switch (psm) {
    case PSM_CT32: case PSM_Z32: return 32;
    case PSM_CT24: case PSM_Z24: return 24;
    case PSM_CT16: case PSM_CT16S: case PSM_Z16: case PSM_Z16S: return 16;
    case PSM_T8: case PSM_T8H: return 8;
    default: return 4;
    }
}

// Returns a word index. bp counts blocks of 64 words and bw counts pages of 64 pixels. With bp 0,
// bw 10, x 70, y 40: page 11, block 352 + 2 = 354, word 354 * 64 + 12 = 22668.
uint32_t addr_ct32(uint32_t psm, uint32_t bp, uint32_t bw, uint32_t x, uint32_t y) {
    x &= 0xFFFF, y &= 0xFFFF;
    uint32_t page = (y / 32) * bw + x / 64;
    // The exclusive-or applies to the block number within the page only. Applied after adding bp,
    // it would give other blocks whenever bp has bit 3 or 4 set.
    uint32_t block = page * 32 + bp + (block_table32[(y / 8) % 4][(x / 8) % 8] ^ zxor_of(psm));
    return (block * 64 + columns.t32[y % 8][x % 8]) & (VRAM_WORDS - 1);
}

// Returns a halfword index, hence 128 units to a block and a wrap at twice the word count.
uint32_t addr_ct16(uint32_t psm, uint32_t bp, uint32_t bw, uint32_t x, uint32_t y) {
    x &= 0xFFFF, y &= 0xFFFF;
    const uint8_t (&table)[8][4] = (psm == PSM_CT16S || psm == PSM_Z16S) ? block_table16s : block_table16;
    uint32_t page = (y / 64) * bw + x / 64;
    uint32_t block = page * 32 + bp + (table[(y / 8) % 8][(x / 16) % 4] ^ zxor_of(psm));
    return (block * 128 + columns.t16[y % 8][x % 16]) & (2 * VRAM_WORDS - 1);
}

uint32_t addr_t8(uint32_t bp, uint32_t bw, uint32_t x, uint32_t y) {
    x &= 0xFFFF, y &= 0xFFFF;
    // Pages here are 128 pixels wide but bw still counts 64, so it is halved. An odd bw rounds
    // down, and bw 1 puts all page rows on the first.
    uint32_t page = (y / 64) * (bw / 2) + x / 128;
    uint32_t block = page * 32 + bp + block_table32[(y / 16) % 4][(x / 16) % 8];
    return (block * 256 + columns.t8[y % 16][x % 16]) & (4 * VRAM_WORDS - 1);
}

// Returns a nibble index: halve it for the byte, and the low bit then selects the half.
uint32_t addr_t4(uint32_t bp, uint32_t bw, uint32_t x, uint32_t y) {
    x &= 0xFFFF, y &= 0xFFFF;
    uint32_t page = (y / 128) * (bw / 2) + x / 128;
    uint32_t block = page * 32 + bp + block_table16[(y / 16) % 8][(x / 32) % 4];
    return (block * 512 + columns.t4[y % 16][x % 32]) & (8 * VRAM_WORDS - 1);
}

// Reduces each format's own unit to the index of the word holding the texel; nibble 21 lies in
// word 2.
uint32_t texel_word(uint32_t psm, uint32_t bp, uint32_t bw, uint32_t x, uint32_t y) {
    switch (psm) {
    case PSM_CT16: case PSM_CT16S: case PSM_Z16: case PSM_Z16S: return addr_ct16(psm, bp, bw, x, y) / 2;
    case PSM_T8: return addr_t8(bp, bw, x, y) / 4;
    case PSM_T4: return addr_t4(bp, bw, x, y) / 8;
    default: return addr_ct32(psm, bp, bw, x, y);
    }
}

// Returns the stored bits unexpanded: 16-bit colours stay packed and indexed formats give the raw
// index. An unknown format reads as 0, and texel_write ignores it.
uint32_t texel_read(uint32_t psm, uint32_t bp, uint32_t bw, uint32_t x, uint32_t y) {
    switch (psm) {
    case PSM_CT32: case PSM_Z32: return vram[addr_ct32(psm, bp, bw, x, y)];
    case PSM_CT24: case PSM_Z24: return vram[addr_ct32(psm, bp, bw, x, y)] & 0x00FFFFFF;
    case PSM_CT16: case PSM_CT16S: case PSM_Z16: case PSM_Z16S: return local_mem16()[addr_ct16(psm, bp, bw, x, y)];
    case PSM_T8: return local_mem8()[addr_t8(bp, bw, x, y)];
    case PSM_T4: {
        uint32_t n = addr_t4(bp, bw, x, y);
        // Even nibbles are the low half of their byte: n 5 reads the high half of byte 2.
        return (local_mem8()[n / 2] >> ((n & 1) * 4)) & 0xF;
    }
    case PSM_T8H: return vram[addr_ct32(psm, bp, bw, x, y)] >> 24;
    case PSM_T4HL: return (vram[addr_ct32(psm, bp, bw, x, y)] >> 24) & 0xF;
    case PSM_T4HH: return vram[addr_ct32(psm, bp, bw, x, y)] >> 28;
    default: return 0;
    }
}

void texel_write(uint32_t psm, uint32_t bp, uint32_t bw, uint32_t x, uint32_t y, uint32_t value) {
    switch (psm) {
    case PSM_CT32: case PSM_Z32: vram[addr_ct32(psm, bp, bw, x, y)] = value; return;
    case PSM_CT24: case PSM_Z24: {
        uint32_t& w = vram[addr_ct32(psm, bp, bw, x, y)];
        // The top byte must survive, since T8H, T4HL and T4HH texels can share the word with a
        // 24-bit pixel.
        w = (value & 0x00FFFFFF) | (w & 0xFF000000);
        return;
    }
    case PSM_CT16: case PSM_CT16S: case PSM_Z16: case PSM_Z16S:
        local_mem16()[addr_ct16(psm, bp, bw, x, y)] = uint16_t(value);
        return;
    case PSM_T8: local_mem8()[addr_t8(bp, bw, x, y)] = uint8_t(value); return;
    case PSM_T4: {
        uint32_t n = addr_t4(bp, bw, x, y);
        uint8_t& b = local_mem8()[n / 2];
        b = (n & 1) ? uint8_t((b & 0x0F) | ((value & 0xF) << 4)) : uint8_t((b & 0xF0) | (value & 0xF));
        return;
    }
    // Byte 3 is the top byte of a little-endian word, the one texel_read gets by shifting right
    // 24.
    case PSM_T8H: local_mem8()[addr_ct32(psm, bp, bw, x, y) * 4 + 3] = uint8_t(value); return;
    case PSM_T4HL: {
        uint32_t& w = vram[addr_ct32(psm, bp, bw, x, y)];
        w = (w & 0xF0FFFFFF) | ((value & 0xF) << 24);
        return;
    }
    case PSM_T4HH: {
        uint32_t& w = vram[addr_ct32(psm, bp, bw, x, y)];
        // The shift itself drops all but the low four bits of value, so no mask is needed.
        w = (w & 0x0FFFFFFF) | (value << 28);
        return;
    }
    default: return;
    }
}

Page_Geometry page_geometry(uint32_t psm, uint32_t bw) {
    // Must come before the switch on psm_bpp, which would give these formats the larger pages of
    // T8 and T4.
    if (psm == PSM_T8H || psm == PSM_T4HL || psm == PSM_T4HH) return {64, 32, bw};
    switch (psm_bpp(psm)) {
    case 4: return {128, 128, bw / 2};
    case 8: return {128, 64, bw / 2};
    case 16: return {64, 64, bw};
    default: return {64, 32, bw};
    }
}

Row_Cursor psm_info(uint32_t psm) {
    Row_Cursor c{};
    switch (psm) {
    case PSM_CT32: case PSM_CT24: case PSM_CT16: case PSM_CT16S: case PSM_Z32: case PSM_Z24: case PSM_Z16:
    case PSM_Z16S:
        c.valid = true;
        break;
    default:
        break;
    }
    // Formats that are not valid for a cursor stay false here even when layout32 accepts them, as
    // with T8H.
    c.wide = c.valid && layout32(psm);
    c.zxor = c.valid ? zxor_of(psm) : 0;
    // Left at 0 for 16-bit formats, whose cursor reads and writes never consult it.
    c.mask = (psm == PSM_CT32 || psm == PSM_Z32) ? 0xFFFFFFFF : (psm == PSM_CT24 || psm == PSM_Z24) ? 0x00FFFFFF : 0;
    c.s16 = psm == PSM_CT16S || psm == PSM_Z16S;
    // No row is loaded yet, so cursor_row has to run before cursor_addr, which follows the row
    // pointers set there.
    c.row = -1;
    c.row_base = 0;
    return c;
}

void cursor_row(Row_Cursor& c, uint32_t bp, uint32_t bw, uint32_t y) {
    // Only y is compared. A cursor must therefore keep one bp and bw; for another buffer, start
    // from a new psm_info result.
    if (int32_t(y) == c.row) return;
    c.row = int32_t(y);
    if (c.wide) {
        c.row_base = int32_t(bp + bw * 32 * (y / 32));
        c.block_row = block_table32[(y / 8) % 4];
        c.column_row = columns.t32[y % 8];
    } else {
        c.row_base = int32_t(bp + bw * 32 * (y / 64));
        c.block_row = c.s16 ? block_table16s[(y / 8) % 8] : block_table16[(y / 8) % 8];
        c.column_row = columns.t16[y % 8];
    }
}

// Gives the same index as addr_ct32 or addr_ct16 for coordinates below 65536, with the row's share
// already worked out. The unit is words for a wide cursor, halfwords otherwise.
uint32_t cursor_addr(const Row_Cursor& c, uint32_t x) {
    if (c.wide)
        return (((x / 64) * 32 + uint32_t(c.row_base) + (c.zxor ^ c.block_row[(x / 8) % 8])) * 64 +
                c.column_row[x % 8]) &
               (VRAM_WORDS - 1);
    return (((x / 64) * 32 + uint32_t(c.row_base) + (c.zxor ^ c.block_row[(x / 16) % 4])) * 128 +
            c.column_row[x % 16]) &
           (2 * VRAM_WORDS - 1);
}

uint32_t cursor_read(const Row_Cursor& c, uint32_t address) {
    if (c.wide) return vram[address & (VRAM_WORDS - 1)] & c.mask;
    return local_mem16()[address & (2 * VRAM_WORDS - 1)];
}

void cursor_write(const Row_Cursor& c, uint32_t address, uint32_t value) {
    if (c.wide) {
        uint32_t& w = vram[address & (VRAM_WORDS - 1)];
        // Takes the masked bits from value and keeps the rest of w: with mask 0x00FFFFFF,
        // 0x00445566 over 0xAA112233 stores 0xAA445566.
        w = ((value ^ w) & c.mask) ^ w;
    } else {
        local_mem16()[address & (2 * VRAM_WORDS - 1)] = uint16_t(value);
    }
}

}  // namespace ps2::gs
