// The IPU commands that read the compressed stream: IDEC (intra macroblocks
// of an I picture to pixels), BDEC (one macroblock to 16-bit samples), VDEC
// (one variable-length element), FDEC (fixed-length bits), SETIQ and SETVQ.
// Syntax and tables are MPEG-2 video's, with MPEG-1's variants under
// IPU_CTRL.MP1. Every read goes through the bit buffer, which yields the
// command while the stream has not arrived.
#include <algorithm>
#include <array>
#include <cstring>

#include <emmintrin.h>

#include "core/core.h"
#include "ps2/ipu/ipu_internal.h"

namespace ps2::ipu {

namespace {

// A prefix code of at most 16 bits, most significant bit first, with its value.
struct Code {
    const char* bits;
    int32_t value;
};

// A lookup table of two levels over the next 16 bits: the first 8 bits index
// the top level, whose entry holds a code of up to 8 bits or points to the
// second level that the next 8 bits index. Small enough to stay in the
// cache; length 0 marks a prefix that matches no code.
struct Vlc_Entry {
    int16_t value;
    uint8_t len;
    uint8_t sub;  // second-level table, 1 and up; 0 for none
};
constexpr size_t VLC_SUBS = 8;
struct Vlc {
    std::array<Vlc_Entry, 256 * (1 + VLC_SUBS)> e{};
};

template <size_t N>
Vlc make_vlc(const Code (&codes)[N]) {
    Vlc v;
    uint32_t subs = 0;
    for (const Code& c : codes) {
        uint32_t n = uint32_t(std::strlen(c.bits)), bits = 0;
        for (uint32_t k = 0; k < n; k++) bits = bits << 1 | uint32_t(c.bits[k] == '1');
        CORE_CHECK(n >= 1 && n <= 16 && c.value == int16_t(c.value), "ipu: code %v does not fit the tables", c.bits);
        Vlc_Entry code{int16_t(c.value), uint8_t(n), 0};
        uint32_t base = 0, lo = bits << (8 - std::min(n, 8u)), width = n <= 8 ? 8 - n : 0;
        if (n > 8) {
            Vlc_Entry& top = v.e[bits >> (n - 8)];
            CORE_CHECK(top.len == 0, "ipu: code %v has a shorter code as its prefix", c.bits);
            if (top.sub == 0) {
                CORE_CHECK(subs < VLC_SUBS, "ipu: code %v needs more second-level tables", c.bits);
                top.sub = uint8_t(++subs);
            }
            base = 256u * top.sub;
            lo = (bits << (16 - n)) & 0xFF;
            width = 16 - n;
        }
        for (uint32_t i = lo; i < lo + (1u << width); i++) {
            Vlc_Entry& e = v.e[base + i];
            CORE_CHECK(e.len == 0 && e.sub == 0, "ipu: code %v overlaps another", c.bits);
            e = code;
        }
    }
    return v;
}

// The code at the head of 16 bits: its value and length, length 0 for none.
inline Vlc_Entry vlc_look(const Vlc& v, uint32_t bits16) {
    Vlc_Entry e = v.e[bits16 >> 8];
    return e.sub ? v.e[256u * e.sub + (bits16 & 0xFF)] : e;
}

// Table B-1, macroblock_address_increment (escape and stuffing apart).
const Code MBA_CODES[] = {
    {"1", 1}, {"011", 2}, {"010", 3}, {"0011", 4}, {"0010", 5}, {"00011", 6}, {"00010", 7}, {"0000111", 8},
    {"0000110", 9}, {"00001011", 10}, {"00001010", 11}, {"00001001", 12}, {"00001000", 13}, {"00000111", 14},
    {"00000110", 15}, {"0000010111", 16}, {"0000010110", 17}, {"0000010101", 18}, {"0000010100", 19},
    {"0000010011", 20}, {"0000010010", 21}, {"00000100011", 22}, {"00000100010", 23}, {"00000100001", 24},
    {"00000100000", 25}, {"00000011111", 26}, {"00000011110", 27}, {"00000011101", 28}, {"00000011100", 29},
    {"00000011011", 30}, {"00000011010", 31}, {"00000011001", 32}, {"00000011000", 33},
};

// Macroblock modes: intra 1, pattern 2, backward 4, forward 8, quantiser 16.
const Code MBT_I[] = {{"1", 0x01}, {"01", 0x11}};
const Code MBT_P[] = {{"1", 0x0A},     {"01", 0x02},     {"001", 0x08},    {"00011", 0x01},
                      {"00010", 0x1A}, {"00001", 0x12},  {"000001", 0x11}};
const Code MBT_B[] = {{"10", 0x0C},     {"11", 0x0E},     {"010", 0x04},     {"011", 0x06},
                      {"0010", 0x08},   {"0011", 0x0A},   {"00011", 0x01},   {"00010", 0x1E},
                      {"000011", 0x1A}, {"000010", 0x16}, {"000001", 0x11}};

// Table B-9, coded_block_pattern.
const Code CBP_CODES[] = {
    {"111", 60},       {"1101", 4},       {"1100", 8},       {"1011", 16},      {"1010", 32},
    {"10011", 12},     {"10010", 48},     {"10001", 20},     {"10000", 40},     {"01111", 28},
    {"01110", 44},     {"01101", 52},     {"01100", 56},     {"01011", 1},      {"01010", 61},
    {"01001", 2},      {"01000", 62},     {"001111", 24},    {"001110", 36},    {"001101", 3},
    {"001100", 63},    {"0010111", 5},    {"0010110", 9},    {"0010101", 17},   {"0010100", 33},
    {"0010011", 6},    {"0010010", 10},   {"0010001", 18},   {"0010000", 34},   {"00011111", 7},
    {"00011110", 11},  {"00011101", 19},  {"00011100", 35},  {"00011011", 13},  {"00011010", 49},
    {"00011001", 21},  {"00011000", 41},  {"00010111", 14},  {"00010110", 50},  {"00010101", 22},
    {"00010100", 42},  {"00010011", 15},  {"00010010", 51},  {"00010001", 23},  {"00010000", 43},
    {"00001111", 25},  {"00001110", 37},  {"00001101", 26},  {"00001100", 38},  {"00001011", 29},
    {"00001010", 45},  {"00001001", 53},  {"00001000", 57},  {"00000111", 30},  {"00000110", 46},
    {"00000101", 54},  {"00000100", 58},  {"000000111", 31}, {"000000110", 47}, {"000000101", 55},
    {"000000100", 59}, {"000000011", 27}, {"000000010", 39}, {"000000001", 0},
};

// Table B-10, motion_code magnitudes without the sign bit.
const Code MOTION_CODES[] = {
    {"01", 1},          {"001", 2},         {"0001", 3},        {"000011", 4},      {"0000101", 5},
    {"0000100", 6},     {"0000011", 7},     {"000001011", 8},   {"000001010", 9},   {"000001001", 10},
    {"0000010001", 11}, {"0000010000", 12}, {"0000001111", 13}, {"0000001110", 14}, {"0000001101", 15},
    {"0000001100", 16},
};

// Tables B-12 and B-13, dct_dc_size.
const Code DC_LUMA[] = {{"100", 0},       {"00", 1},         {"01", 2},          {"101", 3},
                        {"110", 4},       {"1110", 5},       {"11110", 6},       {"111110", 7},
                        {"1111110", 8},   {"11111110", 9},   {"111111110", 10},  {"111111111", 11}};
const Code DC_CHROMA[] = {{"00", 0},        {"01", 1},          {"10", 2},           {"110", 3},
                          {"1110", 4},      {"11110", 5},       {"111110", 6},       {"1111110", 7},
                          {"11111110", 8},  {"111111110", 9},   {"1111111110", 10},  {"1111111111", 11}};

// DCT coefficients: run << 8 | level, or the two markers; the sign bit follows
// each regular code.
constexpr int32_t EOB = -1;
constexpr int32_t ESC = -2;
constexpr int32_t RL(int run, int level) { return run << 8 | level; }

// The codes of 10 bits and more that Tables B-14 and B-15 share.
#define ZL_IPU_DCT_LONG                                                                                         \
    {"000000011111", RL(17, 1)}, {"000000011010", RL(18, 1)}, {"000000011001", RL(19, 1)},                    \
    {"000000010111", RL(20, 1)}, {"000000010110", RL(21, 1)}, {"000000011100", RL(3, 3)},                     \
    {"000000010010", RL(4, 3)}, {"000000011110", RL(6, 2)}, {"000000010101", RL(7, 2)},                       \
    {"000000010001", RL(8, 2)}, {"0000000011010", RL(0, 12)}, {"0000000011001", RL(0, 13)},                   \
    {"0000000011000", RL(0, 14)}, {"0000000010111", RL(0, 15)}, {"0000000010110", RL(1, 6)},                  \
    {"0000000010101", RL(1, 7)}, {"0000000010100", RL(2, 5)}, {"0000000010011", RL(3, 4)},                    \
    {"0000000010010", RL(5, 3)}, {"0000000010001", RL(9, 2)}, {"0000000010000", RL(10, 2)},                   \
    {"0000000011111", RL(22, 1)}, {"0000000011110", RL(23, 1)}, {"0000000011101", RL(24, 1)},                 \
    {"0000000011100", RL(25, 1)}, {"0000000011011", RL(26, 1)}, {"00000000011111", RL(0, 16)},                \
    {"00000000011110", RL(0, 17)}, {"00000000011101", RL(0, 18)}, {"00000000011100", RL(0, 19)},              \
    {"00000000011011", RL(0, 20)}, {"00000000011010", RL(0, 21)}, {"00000000011001", RL(0, 22)},              \
    {"00000000011000", RL(0, 23)}, {"00000000010111", RL(0, 24)}, {"00000000010110", RL(0, 25)},              \
    {"00000000010101", RL(0, 26)}, {"00000000010100", RL(0, 27)}, {"00000000010011", RL(0, 28)},              \
    {"00000000010010", RL(0, 29)}, {"00000000010001", RL(0, 30)}, {"00000000010000", RL(0, 31)},              \
    {"000000000011000", RL(0, 32)}, {"000000000010111", RL(0, 33)}, {"000000000010110", RL(0, 34)},           \
    {"000000000010101", RL(0, 35)}, {"000000000010100", RL(0, 36)}, {"000000000010011", RL(0, 37)},           \
    {"000000000010010", RL(0, 38)}, {"000000000010001", RL(0, 39)}, {"000000000010000", RL(0, 40)},           \
    {"000000000011111", RL(1, 8)}, {"000000000011110", RL(1, 9)}, {"000000000011101", RL(1, 10)},             \
    {"000000000011100", RL(1, 11)}, {"000000000011011", RL(1, 12)}, {"000000000011010", RL(1, 13)},           \
    {"000000000011001", RL(1, 14)}, {"0000000000010011", RL(1, 15)}, {"0000000000010010", RL(1, 16)},         \
    {"0000000000010001", RL(1, 17)}, {"0000000000010000", RL(1, 18)}, {"0000000000010100", RL(6, 3)},         \
    {"0000000000011010", RL(11, 2)}, {"0000000000011001", RL(12, 2)}, {"0000000000011000", RL(13, 2)},        \
    {"0000000000010111", RL(14, 2)}, {"0000000000010110", RL(15, 2)}, {"0000000000010101", RL(16, 2)},        \
    {"0000000000011111", RL(27, 1)}, {"0000000000011110", RL(28, 1)}, {"0000000000011101", RL(29, 1)},        \
    {"0000000000011100", RL(30, 1)}, {"0000000000011011", RL(31, 1)}

// Table B-14 (the first coefficient's short code "1" is handled apart).
const Code DCT_B14[] = {
    {"10", EOB}, {"11", RL(0, 1)}, {"011", RL(1, 1)}, {"0100", RL(0, 2)}, {"0101", RL(2, 1)},
    {"00101", RL(0, 3)}, {"00111", RL(3, 1)}, {"00110", RL(4, 1)}, {"000110", RL(1, 2)}, {"000111", RL(5, 1)},
    {"000101", RL(6, 1)}, {"000100", RL(7, 1)}, {"0000110", RL(0, 4)}, {"0000100", RL(2, 2)},
    {"0000111", RL(8, 1)}, {"0000101", RL(9, 1)}, {"000001", ESC}, {"00100110", RL(0, 5)},
    {"00100001", RL(0, 6)}, {"00100101", RL(1, 3)}, {"00100100", RL(3, 2)}, {"00100111", RL(10, 1)},
    {"00100011", RL(11, 1)}, {"00100010", RL(12, 1)}, {"00100000", RL(13, 1)}, {"0000001010", RL(0, 7)},
    {"0000001100", RL(1, 4)}, {"0000001011", RL(2, 3)}, {"0000001111", RL(4, 2)}, {"0000001001", RL(5, 2)},
    {"0000001110", RL(14, 1)}, {"0000001101", RL(15, 1)}, {"0000001000", RL(16, 1)},
    {"000000011101", RL(0, 8)}, {"000000011000", RL(0, 9)}, {"000000010011", RL(0, 10)},
    {"000000010000", RL(0, 11)}, {"000000011011", RL(1, 5)}, {"000000010100", RL(2, 4)},
    ZL_IPU_DCT_LONG,
};

// Table B-15, the intra table of intra_vlc_format 1.
const Code DCT_B15[] = {
    {"0110", EOB}, {"10", RL(0, 1)}, {"010", RL(1, 1)}, {"110", RL(0, 2)}, {"00101", RL(2, 1)},
    {"0111", RL(0, 3)}, {"00111", RL(3, 1)}, {"000110", RL(4, 1)}, {"00110", RL(1, 2)}, {"000111", RL(5, 1)},
    {"0000110", RL(6, 1)}, {"0000100", RL(7, 1)}, {"11100", RL(0, 4)}, {"0000111", RL(2, 2)},
    {"0000101", RL(8, 1)}, {"1111000", RL(9, 1)}, {"000001", ESC}, {"11101", RL(0, 5)}, {"000101", RL(0, 6)},
    {"1111001", RL(1, 3)}, {"00100110", RL(3, 2)}, {"1111010", RL(10, 1)}, {"00100001", RL(11, 1)},
    {"00100101", RL(12, 1)}, {"00100100", RL(13, 1)}, {"000100", RL(0, 7)}, {"00100111", RL(1, 4)},
    {"11111100", RL(2, 3)}, {"11111101", RL(4, 2)}, {"000000100", RL(5, 2)}, {"000000101", RL(14, 1)},
    {"000000111", RL(15, 1)}, {"0000001101", RL(16, 1)}, {"1111011", RL(0, 8)}, {"1111100", RL(0, 9)},
    {"00100011", RL(0, 10)}, {"00100010", RL(0, 11)}, {"00100000", RL(1, 5)}, {"0000001100", RL(2, 4)},
    {"11111010", RL(0, 12)}, {"11111011", RL(0, 13)}, {"11111110", RL(0, 14)}, {"11111111", RL(0, 15)},
    ZL_IPU_DCT_LONG,
};
#undef ZL_IPU_DCT_LONG

struct Tables {
    Vlc mba = make_vlc(MBA_CODES);
    Vlc mbt_i = make_vlc(MBT_I);
    Vlc mbt_p = make_vlc(MBT_P);
    Vlc mbt_b = make_vlc(MBT_B);
    Vlc cbp = make_vlc(CBP_CODES);
    Vlc motion = make_vlc(MOTION_CODES);
    Vlc dc_luma = make_vlc(DC_LUMA);
    Vlc dc_chroma = make_vlc(DC_CHROMA);
    Vlc b14 = make_vlc(DCT_B14);
    Vlc b15 = make_vlc(DCT_B15);
};

const Tables& tables() {
    static const Tables* t = new Tables();
    return *t;
}

constexpr uint8_t ZIGZAG[64] = {0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,
                                12, 19, 26, 33, 40, 48, 41, 34, 27, 20, 13, 6,  7,  14, 21, 28,
                                35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23, 30, 37, 44, 51,
                                58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};
constexpr uint8_t ALTERNATE[64] = {0,  8,  16, 24, 1,  9,  2,  10, 17, 25, 32, 40, 48, 56, 57, 49,
                                   41, 33, 26, 18, 3,  11, 4,  12, 19, 27, 34, 42, 50, 58, 35, 43,
                                   51, 59, 20, 28, 5,  13, 6,  14, 21, 29, 36, 44, 52, 60, 37, 45,
                                   53, 61, 22, 30, 7,  15, 23, 31, 38, 46, 54, 62, 39, 47, 55, 63};

// The matrices are loaded in zigzag order whatever the scan: the position in
// that order of each alternate scan position's coefficient.
constexpr std::array<uint8_t, 64> ALTERNATE_WEIGHT = [] {
    std::array<uint8_t, 64> zz_of{}, w{};
    for (uint8_t k = 0; k < 64; k++) zz_of[ZIGZAG[k]] = k;
    for (size_t k = 0; k < 64; k++) w[k] = zz_of[ALTERNATE[k]];
    return w;
}();

constexpr int32_t QUANT_NONLINEAR[32] = {0,  1,  2,  3,  4,  5,  6,  7,  8,  10, 12, 14, 16, 18,  20,  22,
                                         24, 28, 32, 36, 40, 44, 48, 52, 56, 64, 72, 80, 88, 96, 104, 112};

// Looks a code up in the next 16 bits; consumes it when one matches.
bool vlc_get(const Vlc& v, int32_t& value) {
    Vlc_Entry e = vlc_look(v, ipu_peek(16));
    if (e.len == 0) return false;
    value = e.value;
    ipu_skip(e.len);
    return true;
}

int32_t quant_scale(uint32_t code) { return ipu.qst ? QUANT_NONLINEAR[code & 31] : int32_t(code & 31) * 2; }

int32_t sat(int32_t v) { return std::clamp(v, -2048, 2047); }

// Where the bits of a block come from. Stream_Bits waits for each read as
// it comes; Window_Bits reads a code at a time from 32 bits the buffer
// already holds, and moves the bit position once. Both read the same bits
// the same way, so a block decodes alike whether its stream has arrived or
// is still coming.
struct Stream_Bits {
    uint32_t peek(uint32_t n) { return ipu_peek(n); }
    int32_t peek_signed(uint32_t n) { return ipu_peek_signed(n); }
    void skip(uint32_t n) { ipu_skip(n); }
    uint32_t get(uint32_t n) { return ipu_get(n); }
};
struct Window_Bits {
    uint64_t w = ipu_bits_at(ipu.bp);
    uint32_t used = 0;
    uint32_t peek(uint32_t n) { return uint32_t((w << used) >> (64 - n)); }
    int32_t peek_signed(uint32_t n) { return int32_t(int64_t(w << used) >> (64 - n)); }
    void skip(uint32_t n) { used += n; }
    uint32_t get(uint32_t n) {
        uint32_t v = peek(n);
        used += n;
        return v;
    }
};
// No code of a block (a DC size and its bits, or a coefficient with its
// sign or its escape) is longer than this.
constexpr uint32_t WINDOW = 32;

template <typename Bits>
int32_t dc_diff(Bits& b, bool luma) {
    Vlc_Entry e = vlc_look(luma ? tables().dc_luma : tables().dc_chroma, b.peek(16));
    if (e.len == 0) return 0;
    b.skip(e.len);
    uint32_t size = uint32_t(e.value);
    if (size == 0) return 0;
    int32_t v = int32_t(b.get(size));
    return (v >> (size - 1)) == 0 ? v - ((1 << size) - 1) : v;
}

// The level after an escape code and its run: MPEG-2's 12 bits, or MPEG-1's
// 8 bits with its two long forms.
template <typename Bits>
int32_t escape_level(Bits& b) {
    if (!ipu.mpeg1) {
        int32_t l = b.peek_signed(12);
        b.skip(12);
        return l;
    }
    int32_t l = b.peek_signed(8);
    b.skip(8);
    if (l == 0) return int32_t(b.get(8));
    if (l == -128) return int32_t(b.get(8)) - 256;
    return l;
}

// What a block's coefficients are read with.
struct Coeff_Ctx {
    const Vlc* table;
    const uint8_t* scan;
    const uint8_t* weight;
    bool intra;
};

// One coefficient code at scan position i into ipu.block; false when the
// block ends.
template <typename Bits>
bool coeff_step(Bits& b, const Coeff_Ctx& x, uint32_t& i) {
    int32_t code = 0;
    int32_t v = 0;
    if (!x.intra && i == 0 && b.peek(1) == 1) {
        b.skip(1);
        code = RL(0, 1);
    } else {
        Vlc_Entry e = vlc_look(*x.table, b.peek(16));
        if (e.len == 0) return false;
        b.skip(e.len);
        code = e.value;
    }
    if (code == EOB) return false;
    if (code == ESC) {
        uint32_t run = b.get(6);
        if (i + run > 63) return false;
        i += run;
        int32_t l = escape_level(b);
        int32_t w = x.weight[ipu.alt ? ALTERNATE_WEIGHT[i] : i];
        if (x.intra) {
            int32_t p = ipu.qs * w * l;
            if (ipu.mpeg1) v = ((p >> 4) - (p >= 0 ? 1 : 0)) | 1;
            else v = p >> 4;
        } else {
            int32_t p = ipu.qs * w * (2 * l + (l > 0) - (l < 0));
            if (ipu.mpeg1) {
                int32_t q = p / 32;
                v = (q - (q >= 0 ? 1 : 0)) | 1;
            } else {
                v = p >> 5;
            }
        }
    } else {
        int32_t run = code >> 8, level = code & 0xFF;
        bool neg = b.get(1);
        i += uint32_t(run);
        if (i >= 64) return false;
        int32_t w = x.weight[ipu.alt ? ALTERNATE_WEIGHT[i] : i];
        v = x.intra ? (ipu.qs * level * w) >> 4 : ((2 * level + 1) * ipu.qs * w) >> 5;
        if (ipu.mpeg1) v = (v - 1) | 1;
        if (neg) v = -v;
    }
    ipu.block[x.scan[i]] = int16_t(sat(v));
    // A block whose last coefficient fills position 63 still ends in an
    // end-of-block code, which the next step reads.
    i += 1;
    return true;
}

// Runs one step on the buffered window when the buffer holds enough, else
// on the waiting reads.
template <typename Step>
auto with_bits(Step step) {
    if (ipu_have(WINDOW)) {
        Window_Bits w;
        auto r = step(w);
        ipu_advance(w.used);
        return r;
    }
    Stream_Bits s;
    return step(s);
}

int32_t dc_diff(bool luma) {
    return with_bits([luma](auto& b) { return dc_diff(b, luma); });
}

// The coefficients of a block into ipu.block, from scan position first.
void coeffs(bool intra) {
    Coeff_Ctx x{intra && ipu.ivf && !ipu.mpeg1 ? &tables().b15 : &tables().b14, ipu.alt ? ALTERNATE : ZIGZAG,
                intra ? ipu.iq : ipu.niq, intra};
    uint32_t i = intra ? 1 : 0;
    for (;;) {
        // With 64 bits at hand, codes follow one another in one window for
        // as long as a whole code is sure to fit what is left of it.
        if (ipu_have(64)) {
            Window_Bits w;
            bool more;
            do more = coeff_step(w, x, i);
            while (more && w.used <= 64 - WINDOW);
            ipu_advance(w.used);
            if (!more) return;
        } else if (!with_bits([&](auto& b) { return coeff_step(b, x, i); })) {
            return;
        }
    }
}

void intra_block(int component, uint8_t* dst, int stride) {
    // The predictor wraps as a 32-bit register: a hostile stream can add up
    // differentials for as long as it likes.
    ipu.dc_pred[component] = int32_t(uint32_t(ipu.dc_pred[component]) + uint32_t(dc_diff(component == 0)));
    ipu.block[0] = int16_t(ipu.dc_pred[component] << (3 - ipu.idp));
    coeffs(true);
    ipu_idct(ipu.block);
    for (int r = 0; r < 8; r++) {
        __m128i row = _mm_loadu_si128(reinterpret_cast<const __m128i*>(ipu.block + 8 * r));
        _mm_storel_epi64(reinterpret_cast<__m128i*>(dst + r * stride), _mm_packus_epi16(row, row));
    }
    std::memset(ipu.block, 0, sizeof ipu.block);
}

void nonintra_block(int16_t* dst, int stride) {
    coeffs(false);
    ipu_idct(ipu.block);
    for (int r = 0; r < 8; r++)
        for (int c = 0; c < 8; c++) dst[r * stride + c] = ipu.block[r * 8 + c];
    std::memset(ipu.block, 0, sizeof ipu.block);
}

// Where luma block k starts and how far its rows lie apart, in samples.
struct Place {
    int offset;
    int stride;
};
Place luma_place(int k) {
    if (ipu.modes & 0x20) return {(k >> 1) * 16 + (k & 1) * 8, 32};
    return {(k >> 1) * 8 * 16 + (k & 1) * 8, 16};
}

// The six blocks of an intra macroblock into mb8.
void intra_mb() {
    ipu.cbp = 63;
    for (int k = 0; k < 4; k++) {
        Place p = luma_place(k);
        intra_block(0, &ipu.mb8.y[0][0] + p.offset, p.stride);
    }
    intra_block(1, &ipu.mb8.cb[0][0], 8);
    intra_block(2, &ipu.mb8.cr[0][0], 8);
}

void reset_dc() { ipu.dc_pred[0] = ipu.dc_pred[1] = ipu.dc_pred[2] = 128 << ipu.idp; }

// After a slice: zero bytes up to the next start code (SCD), or something
// that is none (ECD). The zeros are skipped with waiting reads: a start code
// may come in a later transfer than the zeros before it, and a stream that
// stops in zeros leaves the command waiting for the rest, as any command that
// lacks input does.
void slice_end() {
    if (ipu_peek(8) == 0) {
        ipu_align();
        while (ipu_peek(24) == 0) ipu_skip(8);
        ipu.ctrl |= ipu_peek(24) == 1 ? CTRL_SCD : CTRL_ECD;
    }
    ipu.top = ipu_peek(32);
}

}  // namespace

void ipu_latch() {
    ipu.mpeg1 = (ipu.ctrl >> 23) & 1;
    ipu.ivf = (ipu.ctrl >> 21) & 1;
    ipu.alt = (ipu.ctrl >> 20) & 1;
    ipu.qst = (ipu.ctrl >> 22) & 1;
    ipu.idp = (ipu.ctrl >> 16) & 3;
    ipu.coding = 1;
}

uint32_t ipu_mb_type() {
    const Tables& t = tables();
    uint32_t c = ipu.coding;
    if (c == 4) return ipu_get(1) ? 1 | 1u << 16 : 0;
    const Vlc& v = c == 2 ? t.mbt_p : c == 3 ? t.mbt_b : t.mbt_i;
    Vlc_Entry e = vlc_look(v, ipu_peek(16));
    if (e.len == 0) return 0;
    uint32_t modes = uint32_t(e.value), len = e.len;
    ipu_skip(len);
    bool intra = modes & 1, pattern = modes & 2, fwd = modes & 8;
    if (!ipu.fpfd) {
        if (c == 2) {
            if (fwd) modes |= ipu_get(2) << 6;
            if (intra || pattern) modes |= ipu_get(1) << 5;
        } else if (c == 3) {
            if (!intra) {
                modes |= ipu_get(2) << 6;
                if (pattern) modes |= ipu_get(1) << 5;
            } else {
                modes |= ipu_get(1) << 5;
            }
        } else {
            modes |= ipu_get(1) << 5;
        }
    } else if ((c == 2 && fwd) || c == 3) {
        modes |= 0x80;
    }
    if (c == 3) modes |= len << 16;
    return modes;
}

uint32_t ipu_mba() {
    uint32_t p = ipu_peek(11);
    if (p == 0x008) {
        ipu_skip(11);
        return 0x0B0023;
    }
    if (p == 0x00F) {
        ipu_skip(11);
        return ipu.mpeg1 ? 0x0B0022 : 0;
    }
    Vlc_Entry e = vlc_look(tables().mba, ipu_peek(16));
    if (e.len == 0) return 0;
    ipu_skip(e.len);
    return uint32_t(e.value) | uint32_t(e.len) << 16;
}

namespace {

// The transform works on eight lines at once, lane k of each vector holding
// line k; a pass multiplies interleaved pairs of inputs with two weights each
// (pmaddwd) into 32-bit sums. Every step is the scalar definition's, on 32-bit
// integers that wrap, so the results are its results.
using V = __m128i;
#define ZL_IPU_INLINE inline __attribute__((always_inline))

ZL_IPU_INLINE void transpose(V* r) {
    V a0 = _mm_unpacklo_epi16(r[0], r[1]), a1 = _mm_unpackhi_epi16(r[0], r[1]);
    V a2 = _mm_unpacklo_epi16(r[2], r[3]), a3 = _mm_unpackhi_epi16(r[2], r[3]);
    V a4 = _mm_unpacklo_epi16(r[4], r[5]), a5 = _mm_unpackhi_epi16(r[4], r[5]);
    V a6 = _mm_unpacklo_epi16(r[6], r[7]), a7 = _mm_unpackhi_epi16(r[6], r[7]);
    V b0 = _mm_unpacklo_epi32(a0, a2), b1 = _mm_unpackhi_epi32(a0, a2);
    V b2 = _mm_unpacklo_epi32(a1, a3), b3 = _mm_unpackhi_epi32(a1, a3);
    V b4 = _mm_unpacklo_epi32(a4, a6), b5 = _mm_unpackhi_epi32(a4, a6);
    V b6 = _mm_unpacklo_epi32(a5, a7), b7 = _mm_unpackhi_epi32(a5, a7);
    r[0] = _mm_unpacklo_epi64(b0, b4);
    r[1] = _mm_unpackhi_epi64(b0, b4);
    r[2] = _mm_unpacklo_epi64(b1, b5);
    r[3] = _mm_unpackhi_epi64(b1, b5);
    r[4] = _mm_unpacklo_epi64(b2, b6);
    r[5] = _mm_unpackhi_epi64(b2, b6);
    r[6] = _mm_unpacklo_epi64(b3, b7);
    r[7] = _mm_unpackhi_epi64(b3, b7);
}

// a x first + b x second of each interleaved pair.
ZL_IPU_INLINE V madd(V pairs, int16_t a, int16_t b) {
    return _mm_madd_epi16(pairs, _mm_set1_epi32(int32_t(uint32_t(uint16_t(a)) | uint32_t(uint16_t(b)) << 16)));
}
ZL_IPU_INLINE V add(V a, V b) { return _mm_add_epi32(a, b); }
ZL_IPU_INLINE V sub(V a, V b) { return _mm_sub_epi32(a, b); }
// x times 181 = 128 + 32 + 16 + 4 + 1, wrapping as a 32-bit product does.
ZL_IPU_INLINE V mul181(V x) {
    return add(add(add(_mm_slli_epi32(x, 7), _mm_slli_epi32(x, 5)), add(_mm_slli_epi32(x, 4), _mm_slli_epi32(x, 2))), x);
}
// The low 16 bits of x >> n of each of two halves, as eight 16-bit lanes.
ZL_IPU_INLINE V low16(V lo, V hi, int n) {
    lo = _mm_srai_epi32(_mm_slli_epi32(_mm_srai_epi32(lo, n), 16), 16);
    hi = _mm_srai_epi32(_mm_slli_epi32(_mm_srai_epi32(hi, n), 16), 16);
    return _mm_packs_epi32(lo, hi);
}

constexpr int16_t W1 = 2841, W2 = 2676, W3 = 2408, W5 = 1609, W6 = 1108, W7 = 565;

// The row pass on four lines; x holds the interleaved pairs (0,4), (2,6),
// (1,7), (3,5).
ZL_IPU_INLINE void row_half(const V* x, V* o) {
    V e0 = add(madd(x[0], 2048, 2048), _mm_set1_epi32(128)), e1 = add(madd(x[0], 2048, -2048), _mm_set1_epi32(128));
    V l = madd(x[1], W2, W6), m = madd(x[1], W6, -W2);
    V p17 = madd(x[2], W1, W7), w = madd(x[2], W7, -W1);
    V p35 = madd(x[3], W3, W5), a = madd(x[3], -W5, W3);
    V u = add(p17, p35), v = sub(p17, p35);
    V b = _mm_srai_epi32(mul181(sub(add(v, w), a)), 8), f = _mm_srai_epi32(mul181(add(sub(v, w), a)), 8);
    V wa = add(w, a);
    o[0] = add(add(e0, l), u);
    o[1] = add(add(e1, m), b);
    o[2] = add(sub(e1, m), f);
    o[3] = add(sub(e0, l), wa);
    o[4] = sub(sub(e0, l), wa);
    o[5] = sub(sub(e1, m), f);
    o[6] = sub(add(e1, m), b);
    o[7] = sub(add(e0, l), u);
}

ZL_IPU_INLINE void col_half(const V* x, V* o) {
    V E0 = add(madd(x[0], 2048, 2048), _mm_set1_epi32(65536)), E1 = add(madd(x[0], 2048, -2048), _mm_set1_epi32(65536));
    V L = madd(x[1], W2, W6), M = madd(x[1], W6, -W2);
    V U1 = madd(x[2], W1, W7), V1 = madd(x[2], W7, -W1);
    V U2 = madd(x[3], W3, W5), V2 = madd(x[3], -W5, W3);
    V du = _mm_srai_epi32(sub(U1, U2), 8), dv = _mm_srai_epi32(sub(V1, V2), 8);
    V B = mul181(add(du, dv)), F = mul181(sub(du, dv));
    V v12 = add(V1, V2), u12 = add(U1, U2);
    o[0] = add(add(E0, L), u12);
    o[1] = add(add(E1, M), B);
    o[2] = add(sub(E1, M), F);
    o[3] = add(sub(E0, L), v12);
    o[4] = sub(sub(E0, L), v12);
    o[5] = sub(sub(E1, M), F);
    o[6] = sub(add(E1, M), B);
    o[7] = sub(add(E0, L), u12);
}

// One pass over eight lines whose elements k are in r[k]; the outputs j,
// shifted by n and cut to 16 bits, replace r[j].
template <void (*Half)(const V*, V*)>
void pass(V* r, int n) {
    V lo[4] = {_mm_unpacklo_epi16(r[0], r[4]), _mm_unpacklo_epi16(r[2], r[6]), _mm_unpacklo_epi16(r[1], r[7]),
               _mm_unpacklo_epi16(r[3], r[5])};
    V hi[4] = {_mm_unpackhi_epi16(r[0], r[4]), _mm_unpackhi_epi16(r[2], r[6]), _mm_unpackhi_epi16(r[1], r[7]),
               _mm_unpackhi_epi16(r[3], r[5])};
    V ol[8], oh[8];
    Half(lo, ol);
    Half(hi, oh);
    for (int j = 0; j < 8; j++) r[j] = low16(ol[j], oh[j], n);
}

}  // namespace

void ipu_idct(int16_t* blk) {
    V r[8];
    for (int k = 0; k < 8; k++) r[k] = _mm_loadu_si128(reinterpret_cast<const V*>(blk + 8 * k));
    transpose(r);
    pass<row_half>(r, 8);
    transpose(r);
    pass<col_half>(r, 17);
    for (int k = 0; k < 8; k++) _mm_storeu_si128(reinterpret_cast<V*>(blk + 8 * k), r[k]);
}
#undef ZL_IPU_INLINE

void ipu_idec(uint32_t cmd) {
    ipu_skip(cmd & 0x3F);
    ipu_latch();
    // QSC is the slice's quantiser_scale_code, mapped as a macroblock's own
    // code is; taken as the scale itself, a slice's first macroblocks would
    // be dequantised at half their scale.
    ipu.qs = quant_scale((cmd >> 16) & 31);
    ipu.fpfd = !((cmd >> 24) & 1);
    reset_dc();
    ipu.top = 0;
    ipu.ctrl &= ~CTRL_ECD;
    ipu_wait(32);
    bool sgn = (cmd >> 25) & 1, dte = (cmd >> 26) & 1, ofm = (cmd >> 27) & 1;
    for (;;) {
        ipu.modes = ipu_mb_type();
        if (ipu.modes & 0x10) ipu.qs = quant_scale(ipu_get(5));
        std::memset(&ipu.mb8, 0, sizeof ipu.mb8);
        intra_mb();
        ipu_out_picture(sgn, ofm, dte);
        uint32_t inc = 0;
        for (;;) {
            uint32_t p = ipu_peek(11);
            if (p == 0x00F) {
                ipu_skip(11);
            } else if (p == 0x008) {
                ipu_skip(11);
                inc += 33;
            } else {
                break;
            }
        }
        int32_t v;
        if (!vlc_get(tables().mba, v)) {
            ipu.ctrl &= ~CTRL_SCD;
            slice_end();
            return;
        }
        inc += uint32_t(v);
        if (inc > 1) reset_dc();
        ipu_wait(16);
    }
}

void ipu_bdec(uint32_t cmd) {
    ipu_skip(cmd & 0x3F);
    ipu_latch();
    ipu.qs = quant_scale((cmd >> 16) & 31);
    bool intra = (cmd >> 27) & 1;
    ipu.modes = ((cmd >> 25) & 1 ? 0x20 : 0) | (intra ? 1 : 2);
    if ((cmd >> 26) & 1) reset_dc();
    ipu.ctrl &= ~CTRL_ECD;
    ipu.top = 0;
    std::memset(&ipu.mb8, 0, sizeof ipu.mb8);
    std::memset(&ipu.mb16, 0, sizeof ipu.mb16);
    ipu_wait(32);
    if (intra) {
        intra_mb();
        const uint8_t* s = &ipu.mb8.y[0][0];
        int16_t* d = &ipu.mb16.y[0][0];
        for (size_t k = 0; k < sizeof ipu.mb8; k++) d[k] = s[k];
    } else {
        ipu_wait(16);
        int32_t v = 0;
        vlc_get(tables().cbp, v);
        ipu.cbp = uint32_t(v);
        for (int k = 0; k < 4; k++) {
            if (!(ipu.cbp & (32 >> k))) continue;
            Place p = luma_place(k);
            nonintra_block(&ipu.mb16.y[0][0] + p.offset, p.stride);
        }
        if (ipu.cbp & 2) nonintra_block(&ipu.mb16.cb[0][0], 8);
        if (ipu.cbp & 1) nonintra_block(&ipu.mb16.cr[0][0], 8);
    }
    ipu.ctrl &= ~CTRL_SCD;
    ipu_out_write(&ipu.mb16, 48);
    slice_end();
}

void ipu_vdec(uint32_t cmd) {
    ipu_skip(cmd & 0x3F);
    ipu_wait(32);
    uint32_t answer = 0;
    switch ((cmd >> 26) & 3) {
    case 0:
        ipu.mpeg1 = (ipu.ctrl >> 23) & 1;
        answer = ipu_mba();
        break;
    case 1: {
        ipu.fpfd = true;
        uint32_t pct = (ipu.ctrl >> 24) & 7;
        ipu.coding = pct == 0 ? 1 : pct;
        answer = ipu.coding <= 4 ? ipu_mb_type() : 0;
        break;
    }
    case 2: {
        if (ipu_peek(1)) {
            ipu_skip(1);
            answer = 0x10000;
            break;
        }
        Vlc_Entry e = vlc_look(tables().motion, ipu_peek(16));
        if (e.len == 0) break;
        uint32_t n = e.len;
        int32_t mag = e.value;
        ipu_skip(n);
        bool neg = ipu_get(1);
        answer = uint32_t(neg ? -mag : mag) | n << 16;
        break;
    }
    default: {
        uint32_t p = ipu_peek(2);
        if (p < 2) {
            ipu_skip(1);
            answer = 1u << 16;
        } else {
            ipu_skip(2);
            answer = (p == 2 ? 1u : 0xFFFFFFFFu) | 2u << 16;
        }
        break;
    }
    }
    ipu.data = answer;
    if (answer == 0) ipu.ctrl |= CTRL_ECD; else ipu.ctrl &= ~CTRL_ECD;
    ipu.top = ipu_peek(32);
}

void ipu_fdec(uint32_t cmd) {
    uint32_t fb = cmd & 0x3F;
    constexpr uint32_t SEQUENCE_END = 0x000001B7;
    if ((ipu_fill(32) && ipu_peek_ahead(0) == SEQUENCE_END) || (ipu_fill(fb + 32) && ipu_peek_ahead(fb) == SEQUENCE_END))
        ipu.ctrl |= CTRL_ECD;
    ipu_skip(fb);
    ipu_wait(32);
    ipu.data = ipu.top = ipu_peek(32);
}

void ipu_setiq(uint32_t cmd) {
    ipu_skip(cmd & 0x3F);
    ipu_read_bytes((cmd >> 27) & 1 ? ipu.niq : ipu.iq, 64);
}

void ipu_setvq(uint32_t) { ipu_read_bytes(ipu.vqclut, sizeof ipu.vqclut); }

}  // namespace ps2::ipu
