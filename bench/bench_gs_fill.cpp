// Fill rate of the software renderer (megapixels per second) at 640 x 448:
// flat, Gouraud and textured-bilinear triangles and sprites, drawn through
// GS register writes as the GIF hands them over, single-threaded on the
// generic pixel routine and span loops.
#include <chrono>
#include <cstdio>
#include <cstring>

#include "ps2/gs/gs.h"

namespace gs = ps2::gs;

namespace {

constexpr uint8_t PRIM = 0x00, RGBAQ = 0x01, UV = 0x03, XYZ2 = 0x05, TEX0_1 = 0x06, TEX1_1 = 0x14,
                  PRMODECONT = 0x1A, SCISSOR_1 = 0x40, TEST_1 = 0x47, FRAME_1 = 0x4C, ZBUF_1 = 0x4E;
constexpr int W = 640, H = 448;

void reg(uint8_t r, uint64_t v) { gs::gs_reg_write(r, v); }
uint64_t xy(int x, int y) { return uint64_t(y * 16) << 16 | uint64_t(x * 16); }
uint64_t rgba(uint32_t r, uint32_t g, uint32_t b) { return r | g << 8 | b << 16 | 0x80u << 24 | uint64_t(gs::Q_ONE) << 32; }
uint64_t uv(int u, int v) { return uint64_t(v * 16) << 16 | uint64_t(u * 16); }

// Draws the frame as two triangles (or one sprite) rounds times; returns
// megapixels per second.
double fill(const char* name, uint64_t prim, bool texture, int rounds) {
    auto t = std::chrono::steady_clock::now();
    for (int r = 0; r < rounds; r++) {
        reg(PRIM, prim);
        auto vertex = [&](int x, int y, uint32_t c) {
            reg(RGBAQ, rgba(c & 0xFF, (c >> 8) & 0xFF, c >> 16));
            if (texture) reg(UV, uv(x / 5, y / 5));
            reg(XYZ2, xy(x, y));
        };
        if ((prim & 7) == 6) {
            vertex(0, 0, 0x102030);
            vertex(W, H, 0x405060 + uint32_t(r));
        } else {
            vertex(0, 0, 0x0000FF);
            vertex(W, 0, 0x00FF00);
            vertex(0, H, 0xFF0000 + uint32_t(r));
            vertex(W, 0, 0x00FF00);
            vertex(0, H, 0xFF0000);
            vertex(W, H, 0xFFFFFF);
        }
    }
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
    double mp = double(W) * H * rounds / 1e6 / s;
    std::printf("%-28s %8.1f Mpixel/s\n", name, mp);
    return mp;
}

}  // namespace

int main() {
    gs::state.write = gs::sw_reg_write;
    gs::state.transfer = gs::transfer;
    reg(PRMODECONT, 1);
    reg(FRAME_1, uint64_t(W / 64) << 16);
    reg(ZBUF_1, uint64_t(140) | uint64_t(1) << 32);
    reg(SCISSOR_1, uint64_t(W - 1) << 16 | uint64_t(H - 1) << 48);
    reg(TEST_1, 0x30000);
    // A 128 x 128 CT32 texture at block 8192, bilinear.
    for (uint32_t v = 0; v < 128; v++)
        for (uint32_t u = 0; u < 128; u++) gs::texel_write(gs::PSM_CT32, 8192, 2, u, v, u * 0x010203u ^ v * 0x030201u);
    reg(TEX0_1, uint64_t(8192) | uint64_t(2) << 14 | uint64_t(7) << 26 | uint64_t(7) << 30 | uint64_t(1) << 34);
    reg(TEX1_1, 1 << 5 | 1 << 6);
    std::printf("software renderer fill rate at %dx%d, one thread, generic routines\n", W, H);
    fill("flat triangles", 3, false, 20);
    fill("Gouraud triangles", 3 | 0x08, false, 20);
    fill("textured bilinear triangles", 3 | 0x08 | 0x10 | 0x100, true, 10);
    fill("flat sprites", 6, false, 20);
    fill("textured bilinear sprites", 6 | 0x10 | 0x100, true, 10);
    return 0;
}
