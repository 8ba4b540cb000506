// Fill rate of the software renderer (megapixels per second) at 640 x 448:
// flat, Gouraud and textured triangles and sprites, drawn through GS
// register writes as the GIF hands them over, single-threaded, through the
// generic pixel routine and span loops and through the specialised routines
// of the same render state, measured alternately in one run (the median of
// five of each).
#include <cstdio>
#include <cstring>
#include <vector>

#include "bench_util.h"
#include "ps2/gs/gs.h"

namespace gs = ps2::gs;

namespace {

constexpr uint8_t PRIM = 0x00, RGBAQ = 0x01, UV = 0x03, XYZ2 = 0x05, TEX0_1 = 0x06, TEX1_1 = 0x14,
                  PRMODECONT = 0x1A, SCISSOR_1 = 0x40, COLCLAMP = 0x46, TEST_1 = 0x47, FRAME_1 = 0x4C, ZBUF_1 = 0x4E;
constexpr int W = 640, H = 448;

void reg(uint8_t r, uint64_t v) { gs::gs_reg_write(r, v); }
uint64_t xy(int x, int y) { return uint64_t(y * 16) << 16 | uint64_t(x * 16); }
uint64_t rgba(uint32_t r, uint32_t g, uint32_t b) { return r | g << 8 | b << 16 | 0x80u << 24 | uint64_t(gs::Q_ONE) << 32; }
uint64_t uv(int u, int v) { return uint64_t(v * 16) << 16 | uint64_t(u * 16); }

// Draws the frame as two triangles (or one sprite) rounds times; returns
// megapixels per second.
double fill(uint64_t prim, bool texture, int rounds) {
    double t = cpu_seconds();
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
    double s = cpu_seconds() - t;
    return double(W) * H * rounds / 1e6 / s;
}

// One family, generic and specialised runs alternating.
void family(const char* name, uint64_t prim, bool texture, uint64_t tex1, int rounds) {
    reg(TEX1_1, tex1);
    std::vector<double> generic, special;
    for (int run = 0; run < 5; run++) {
        for (bool force : {true, false}) {
            gs::sw_force_generic = force;
            gs::gs_gen++;  // the next draw builds its draw state again
            (force ? generic : special).push_back(fill(prim, texture, rounds));
        }
    }
    gs::sw_force_generic = false;
    double g = median(generic), k = median(special);
    std::printf("%-30s %8.1f %12.1f %8.1fx %9.2f ms\n", name, g, k, k / g, double(W) * H / 1e3 / k);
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
    reg(COLCLAMP, 1);
    const uint64_t bilinear = 1 << 5 | 1 << 6, nearest = 0;
    std::printf("software renderer fill rate at %dx%d, one thread, Mpixel/s\n", W, H);
    std::printf("%-30s %8s %12s %9s %12s\n", "", "generic", "specialised", "ratio", "layer");
    family("flat triangles", 3, false, nearest, 20);
    family("Gouraud triangles", 3 | 0x08, false, nearest, 20);
    family("textured bilinear triangles", 3 | 0x08 | 0x10 | 0x100, true, bilinear, 5);
    family("flat sprites", 6, false, nearest, 20);
    family("textured bilinear sprites", 6 | 0x10 | 0x100, true, bilinear, 5);
    family("textured nearest sprites", 6 | 0x10 | 0x100, true, nearest, 10);
    return 0;
}
