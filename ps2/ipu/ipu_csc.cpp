// Colour conversion and packing: decoded YCbCr macroblocks become RGBA32,
// RGBA16 or 4-bit indices into the VQ colour table, with integer steps fixed
// so that every movie frame comes out the same on every host. The alpha of
// each pixel comes from the two SETTH thresholds.
#include <algorithm>

#include <emmintrin.h>

#include "ps2/ipu/ipu_internal.h"

namespace ps2::ipu {

namespace {

// Indexed by the low two bits of row and column. The offsets run from -4 to 3, within one step of
// 8 between 5-bit levels, because ipu_rgb16 drops the low three bits of each channel right after
// adding them.
constexpr int DITHER[4][4] = {{-4, 0, -3, 1}, {2, -2, 3, -1}, {-3, 1, -4, 0}, {3, -1, 2, -2}};

int clamp255(int v) { return std::clamp(v, 0, 255); }

}  // namespace

// Sixteen pixels of a row at a time, in 16-bit lanes. Every intermediate of
// the definition fits them: 149 Y - 2384 as an unsigned lane, and 258 Cb >> 6
// as 129 Cb >> 5, which is the same value without leaving 16 bits.
void ipu_csc_mb(bool sign) {
    using V = __m128i;
    const V zero = _mm_setzero_si128(), c128 = _mm_set1_epi16(128), one = _mm_set1_epi16(1);
    const V th1 = _mm_set1_epi16(int16_t(ipu.th1)), th0 = _mm_set1_epi16(int16_t(ipu.th0));
    const bool cut = ipu.th0 >= 1;
    // XOR with 0x80 moves R, G and B to a signed range around zero; the top byte of the constant
    // is 0, so alpha stays as it is.
    const V flip = _mm_set1_epi32(sign ? 0x808080 : 0);
    const V a40 = _mm_set1_epi8(0x40), a80 = _mm_set1_epi8(char(0x80));
    auto clamp = [zero](V v) { return _mm_max_epi16(_mm_min_epi16(v, _mm_set1_epi16(255)), zero); };
    for (int y = 0; y < 16; y++) {
        V yb = _mm_loadu_si128(reinterpret_cast<const V*>(ipu.mb8.y[y]));
        V cbb = _mm_loadl_epi64(reinterpret_cast<const V*>(ipu.mb8.cb[y / 2]));
        V crb = _mm_loadl_epi64(reinterpret_cast<const V*>(ipu.mb8.cr[y / 2]));
        cbb = _mm_unpacklo_epi8(cbb, cbb);  // each chroma sample serves two columns
        crb = _mm_unpacklo_epi8(crb, crb);
        V r16[2], g16[2], b16[2], mx16[2];
        for (int h = 0; h < 2; h++) {
            V yy = h ? _mm_unpackhi_epi8(yb, zero) : _mm_unpacklo_epi8(yb, zero);
            V cb = _mm_sub_epi16(h ? _mm_unpackhi_epi8(cbb, zero) : _mm_unpacklo_epi8(cbb, zero), c128);
            V cr = _mm_sub_epi16(h ? _mm_unpackhi_epi8(crb, zero) : _mm_unpacklo_epi8(crb, zero), c128);
            // Raising Y to 16 keeps the next product from going below zero: 149 * 16 is exactly
            // 2384. At Y = 255 the difference is 35611, too big for a signed lane, so the shift
            // that follows must be the logical one.
            yy = _mm_max_epi16(yy, _mm_set1_epi16(16));
            V t = _mm_srli_epi16(_mm_sub_epi16(_mm_mullo_epi16(yy, _mm_set1_epi16(149)), _mm_set1_epi16(2384)), 6);
            V rr = _mm_srai_epi16(_mm_mullo_epi16(cr, _mm_set1_epi16(204)), 6);
            V g1 = _mm_srai_epi16(_mm_mullo_epi16(cr, _mm_set1_epi16(-104)), 6);
            V g2 = _mm_srai_epi16(_mm_mullo_epi16(cb, _mm_set1_epi16(-50)), 6);
            V bb = _mm_srai_epi16(_mm_mullo_epi16(cb, _mm_set1_epi16(129)), 5);
            // The terms still carry one fraction bit, so adding one and halving rounds to nearest.
            // Y = 235 with neutral chroma gives 32631 >> 6 = 509, then 510 >> 1 = 255.
            r16[h] = clamp(_mm_srai_epi16(_mm_add_epi16(_mm_add_epi16(t, rr), one), 1));
            g16[h] = clamp(_mm_srai_epi16(_mm_add_epi16(_mm_add_epi16(_mm_add_epi16(t, g1), g2), one), 1));
            b16[h] = clamp(_mm_srai_epi16(_mm_add_epi16(_mm_add_epi16(t, bb), one), 1));
            // The thresholds are compared with the brightest clamped channel, so a pixel counts as
            // below one only when R, G and B all are.
            mx16[h] = _mm_max_epi16(r16[h], _mm_max_epi16(g16[h], b16[h]));
        }
        V r = _mm_packus_epi16(r16[0], r16[1]), g = _mm_packus_epi16(g16[0], g16[1]);
        V b = _mm_packus_epi16(b16[0], b16[1]);
        // The signed pack is needed here: it keeps a mask of -1 as 0xFF, where the unsigned pack
        // would turn it into 0.
        V below1 = _mm_packs_epi16(_mm_cmplt_epi16(mx16[0], th1), _mm_cmplt_epi16(mx16[1], th1));
        V a = _mm_or_si128(_mm_and_si128(below1, a40), _mm_andnot_si128(below1, a80));
        V below0 = cut ? _mm_packs_epi16(_mm_cmplt_epi16(mx16[0], th0), _mm_cmplt_epi16(mx16[1], th0)) : zero;
        V rg[2] = {_mm_unpacklo_epi8(r, g), _mm_unpackhi_epi8(r, g)};
        V ba[2] = {_mm_unpacklo_epi8(b, a), _mm_unpackhi_epi8(b, a)};
        // Doubling each mask byte here and each pair again below spreads it over all four bytes of
        // its pixel, so a pixel under TH0 loses its alpha too.
        V m8[2] = {_mm_unpacklo_epi8(below0, below0), _mm_unpackhi_epi8(below0, below0)};
        for (int q = 0; q < 4; q++) {
            V px = q & 1 ? _mm_unpackhi_epi16(rg[q >> 1], ba[q >> 1]) : _mm_unpacklo_epi16(rg[q >> 1], ba[q >> 1]);
            V m = q & 1 ? _mm_unpackhi_epi16(m8[q >> 1], m8[q >> 1]) : _mm_unpacklo_epi16(m8[q >> 1], m8[q >> 1]);
            // A pixel below TH0 becomes black (flipped when signed).
            px = _mm_xor_si128(_mm_andnot_si128(m, px), flip);
            _mm_storeu_si128(reinterpret_cast<V*>(&ipu.rgb32[y * 16 + q * 4]), px);
        }
    }
}

void ipu_rgb16(bool dither) {
    for (int i = 0; i < 256; i++) {
        uint32_t p = ipu.rgb32[i];
        int r = p & 0xFF, g = (p >> 8) & 0xFF, b = (p >> 16) & 0xFF;
        if (dither) {
            // Pixels lie row by row, 16 to a row, so i >> 4 is the row and the low bits of i the
            // column.
            int d = DITHER[(i >> 4) & 3][i & 3];
            r = clamp255(r + d);
            g = clamp255(g + d);
            b = clamp255(b + d);
        }
        // Red takes the lowest five bits. R 255, G 128, B 0 gives 31 | 16 << 5 = 0x21F.
        uint32_t v = uint32_t(r >> 3) | uint32_t(g >> 3) << 5 | uint32_t(b >> 3) << 10;
        // Only an alpha of exactly 0x40 sets the top bit; 0x80 and 0 both leave it clear.
        if ((p >> 24) == 0x40) v |= 0x8000;
        ipu.rgb16[i] = uint16_t(v);
    }
}

// Takes the smallest sum of squared differences over the three 5-bit channels; bit 15 plays no
// part.
uint32_t ipu_vq_nearest(uint16_t colour) {
    uint32_t best = 0, best_d = ~0u;
    for (uint32_t k = 0; k < 16; k++) {
        uint16_t e = ipu.vqclut[k];
        uint32_t d = 0;
        for (int s = 0; s < 15; s += 5) {
            int diff = int((colour >> s) & 31) - int((e >> s) & 31);
            d += uint32_t(diff * diff);
        }
        // The strict comparison lets the lowest index win a tie, such as between duplicate table
        // entries.
        if (d < best_d) {
            best_d = d;
            best = k;
        }
    }
    return best;
}

// Needs ipu.rgb16 filled first. Two pixels share a byte, the left one in the low nibble.
void ipu_vq() {
    for (int k = 0; k < 128; k++)
        ipu.indx4[k] = uint8_t(ipu_vq_nearest(ipu.rgb16[2 * k]) | ipu_vq_nearest(ipu.rgb16[2 * k + 1]) << 4);
}

// The conversion goes first because ipu_rgb16 reads the rgb32 it fills. Sizes are in quadwords:
// 256 pixels take 512 bytes (32) or 1024 bytes (64). Dithering has no effect on RGBA32 output.
void ipu_out_picture(bool sign, bool rgb16, bool dither) {
    ipu_csc_mb(sign);
    if (rgb16) {
        ipu_rgb16(dither);
        ipu_out_write(ipu.rgb16, 32);
    } else {
        ipu_out_write(ipu.rgb32, 64);
    }
}

void ipu_csc(uint32_t cmd) {
    bool dte = (cmd >> 26) & 1, ofm = (cmd >> 27) & 1;
    // The count is the low 11 bits, so 0 converts nothing and 2047 is the most. It runs down in
    // ipu_run rather than in a local.
    for (ipu_run.left = cmd & 0x7FF; ipu_run.left > 0; ipu_run.left--) {
        ipu_read_bytes(&ipu.mb8, sizeof ipu.mb8);
        ipu_out_picture(false, ofm, dte);
    }
}

void ipu_pack(uint32_t cmd) {
    bool dte = (cmd >> 26) & 1, ofm = (cmd >> 27) & 1;
    for (ipu_run.left = cmd & 0x7FF; ipu_run.left > 0; ipu_run.left--) {
        ipu_read_bytes(ipu.rgb32, sizeof ipu.rgb32);
        // Both output formats start from the 16-bit pixels, so dithering also affects which
        // indices ipu_vq picks.
        ipu_rgb16(dte);
        if (ofm) {
            ipu_out_write(ipu.rgb16, 32);
        } else {
            ipu_vq();
            ipu_out_write(ipu.indx4, 8);
        }
    }
}

}  // namespace ps2::ipu
