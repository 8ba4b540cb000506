// Shared set-up of the renderer tests: a clean GS with a 64-pixel-wide CT32
// frame at block 0, a Z32 buffer at block 256 that is not written, an 8 x 8
// CT32 texture at block 512 and a scissor over 64 x 64 pixels.
#pragma once

#include <initializer_list>
#include <utility>

#include "gs_fixture.h"
#include "ps2/gs/draw_internal.h"

namespace gstest {

constexpr uint32_t FB = 0, ZB = 256, TB = 512;

inline void reg(uint8_t r, uint64_t v) { gs::gs_reg_write(r, v); }

inline void draw_clear() {
    gst_set(false);
    const auto gen = gs::gs_gen;
    gs_clear();
    gs::gs_gen = gen + 1000000;  // never the generation of an earlier draw state
    gs::display_reset();
    gs::display = {};
    gs::display.last_base[0] = gs::display.last_base[1] = 0xFFFFFFFF;
    gs::display.vblanks_since_flip = 3;
    gs::vertex_count = 0;
    gs::vertex_cur = {};
    reg(gs::REG_PRMODECONT, 1);  // attributes from PRIM
    reg(gs::REG_FRAME_1, uint64_t(1) << 16);
    reg(gs::REG_ZBUF_1, uint64_t(ZB >> 5) | uint64_t(1) << 32);
    reg(gs::REG_SCISSOR_1, uint64_t(63) << 16 | uint64_t(63) << 48);
    reg(gs::REG_TEX0_1, uint64_t(TB) | uint64_t(1) << 14 | uint64_t(3) << 26 | uint64_t(3) << 30);
}

inline void regs(std::initializer_list<std::pair<uint8_t, uint64_t>> list) {
    for (auto [r, v] : list) reg(r, v);
}

// XYZ2 values in 1/16 pixel.
inline uint64_t xyz(double x, double y, uint32_t z = 0) {
    return uint64_t(uint16_t(x * 16)) | uint64_t(uint16_t(y * 16)) << 16 | uint64_t(z) << 32;
}
inline uint64_t rgba(uint32_t r, uint32_t g, uint32_t b, uint32_t a, float q = 1.0f) {
    uint32_t qb;
    std::memcpy(&qb, &q, 4);
    return uint64_t(r) | uint64_t(g) << 8 | uint64_t(b) << 16 | uint64_t(a) << 24 | uint64_t(qb) << 32;
}
inline uint64_t uv(double u, double v) { return uint64_t(u * 16) | uint64_t(v * 16) << 16; }

inline uint32_t frame_at(int x, int y, uint32_t psm = gs::PSM_CT32) { return gs::texel_read(psm, FB, 1, x, y); }

}  // namespace gstest
