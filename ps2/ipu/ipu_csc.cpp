// Colour conversion and packing: decoded YCbCr macroblocks become RGBA32,
// RGBA16 or 4-bit indices into the VQ colour table, with integer steps fixed
// so that every movie frame comes out the same on every host. The alpha of
// each pixel comes from the two SETTH thresholds.
#include <algorithm>

#include "ps2/ipu/ipu_internal.h"

namespace ps2::ipu {

namespace {

constexpr int DITHER[4][4] = {{-4, 0, -3, 1}, {2, -2, 3, -1}, {-3, 1, -4, 0}, {3, -1, 2, -2}};

int clamp255(int v) { return std::clamp(v, 0, 255); }

}  // namespace

void ipu_csc_mb(bool sign) {
    for (int y = 0; y < 16; y++) {
        for (int x = 0; x < 16; x++) {
            int t = (std::max<int>(ipu.mb8.y[y][x], 16) * 149 - 2384) >> 6;
            int cr = ipu.mb8.cr[y / 2][x / 2] - 128;
            int cb = ipu.mb8.cb[y / 2][x / 2] - 128;
            int r = clamp255((t + ((cr * 204) >> 6) + 1) >> 1);
            int g = clamp255((t + ((cr * -104) >> 6) + ((cb * -50) >> 6) + 1) >> 1);
            int b = clamp255((t + ((cb * 258) >> 6) + 1) >> 1);
            int mx = std::max({r, g, b});
            uint32_t a = mx < ipu.th1 ? 0x40 : 0x80;
            uint32_t p = uint32_t(r) | uint32_t(g) << 8 | uint32_t(b) << 16 | a << 24;
            if (sign) p ^= 0x808080;
            if (ipu.th0 >= 1 && mx < ipu.th0) p = sign ? 0x808080 : 0;
            ipu.rgb32[y * 16 + x] = p;
        }
    }
}

void ipu_rgb16(bool dither) {
    for (int i = 0; i < 256; i++) {
        uint32_t p = ipu.rgb32[i];
        int r = p & 0xFF, g = (p >> 8) & 0xFF, b = (p >> 16) & 0xFF;
        if (dither) {
            int d = DITHER[(i >> 4) & 3][i & 3];
            r = clamp255(r + d);
            g = clamp255(g + d);
            b = clamp255(b + d);
        }
        uint32_t v = uint32_t(r >> 3) | uint32_t(g >> 3) << 5 | uint32_t(b >> 3) << 10;
        if ((p >> 24) == 0x40) v |= 0x8000;
        ipu.rgb16[i] = uint16_t(v);
    }
}

uint32_t ipu_vq_nearest(uint16_t colour) {
    uint32_t best = 0, best_d = ~0u;
    for (uint32_t k = 0; k < 16; k++) {
        uint16_t e = ipu.vqclut[k];
        uint32_t d = 0;
        for (int s = 0; s < 15; s += 5) {
            int diff = int((colour >> s) & 31) - int((e >> s) & 31);
            d += uint32_t(diff * diff);
        }
        if (d < best_d) {
            best_d = d;
            best = k;
        }
    }
    return best;
}

void ipu_vq() {
    for (int k = 0; k < 128; k++)
        ipu.indx4[k] = uint8_t(ipu_vq_nearest(ipu.rgb16[2 * k]) | ipu_vq_nearest(ipu.rgb16[2 * k + 1]) << 4);
}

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
    for (ipu_run.left = cmd & 0x7FF; ipu_run.left > 0; ipu_run.left--) {
        ipu_read_bytes(&ipu.mb8, sizeof ipu.mb8);
        ipu_out_picture(false, ofm, dte);
    }
}

void ipu_pack(uint32_t cmd) {
    bool dte = (cmd >> 26) & 1, ofm = (cmd >> 27) & 1;
    for (ipu_run.left = cmd & 0x7FF; ipu_run.left > 0; ipu_run.left--) {
        ipu_read_bytes(ipu.rgb32, sizeof ipu.rgb32);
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
