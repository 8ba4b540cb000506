// The register writer and vertex queue, primitive set-up (which pixels a
// primitive covers) and the display read-out, through GS register writes
// as the GIF makes them.
#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "draw_fixture.h"

using namespace gstest;

namespace {

constexpr uint8_t PRIM = 0x00, RGBAQ = 0x01, UV = 0x03, XYZ2 = 0x05, XYZ3 = 0x0D, XYOFFSET = 0x18, TEST = 0x47,
                  FRAME = 0x4C;

// The pixels of the frame that hold a given colour.
std::set<std::pair<int, int>> covered(uint32_t colour, int size = 64) {
    std::set<std::pair<int, int>> s;
    for (int y = 0; y < size; y++)
        for (int x = 0; x < size; x++)
            if (frame_at(x, y) == colour) s.insert({x, y});
    return s;
}

std::set<std::pair<int, int>> rows(std::initializer_list<std::pair<int, int>> spans_by_row) {
    std::set<std::pair<int, int>> s;
    int y = 0;
    for (auto [x0, x1] : spans_by_row) {
        for (int x = x0; x <= x1; x++) s.insert({x, y});
        y++;
    }
    return s;
}

void tri(double x0, double y0, double x1, double y1, double x2, double y2, uint64_t colour = rgba(255, 0, 0, 128)) {
    regs({{PRIM, 3}, {RGBAQ, colour}, {XYZ2, xyz(x0, y0)}, {XYZ2, xyz(x1, y1)}, {XYZ2, xyz(x2, y2)}});
}

}  // namespace

TEST(GsSetup, TriangleFillRuleAndWinding) {
    const uint32_t red = 0x800000FF;
    draw_clear();
    tri(0, 0, 4, 0, 0, 4);
    auto want = rows({{0, 3}, {0, 2}, {0, 1}, {0, 0}});
    EXPECT_EQ(covered(red), want);
    draw_clear();
    tri(0, 0, 0, 4, 4, 0);  // the other winding
    EXPECT_EQ(covered(red), want);
    draw_clear();
    tri(0, 0, 4, 4, 8, 8);  // no area
    tri(100, 100, 104, 100, 100, 104);  // outside the scissor
    EXPECT_TRUE(covered(red).empty());
}

TEST(GsSetup, SharedEdgesAreDrawnOnce) {
    // Two triangles of a quad with a diagonal, drawn additively: a pixel on
    // the shared edge drawn twice would show 2.
    draw_clear();
    regs({{0x42, 0 | 2 << 2 | 2 << 4 | 1 << 6 | uint64_t(0x80) << 32}});  // Cs + Cd
    const double quads[][8] = {{0.5, 0.25, 13.3, 2.1, 3.7, 11.9, 15.2, 14.6}, {20, 20, 40, 20, 20, 40, 40, 40}};
    for (const auto& q : quads) {
        regs({{PRIM, 3 | 0x40}, {RGBAQ, rgba(1, 0, 0, 0x80)}});
        for (int i : {0, 1, 2, 1, 2, 3}) reg(XYZ2, xyz(q[2 * i], q[2 * i + 1]));
    }
    for (int y = 0; y < 64; y++)
        for (int x = 0; x < 64; x++) EXPECT_LE(frame_at(x, y) & 0xFF, 1u) << x << "," << y;
    // The second quad covers exactly its 20 x 20 pixels.
    int n = 0;
    for (int y = 20; y < 40; y++)
        for (int x = 20; x < 40; x++) n += (frame_at(x, y) & 0xFF) == 1;
    EXPECT_EQ(n, 400);
}

TEST(GsSetup, SpritesLinesAndPoints) {
    const uint32_t red = 0x800000FF;
    draw_clear();
    regs({{PRIM, 6}, {RGBAQ, rgba(255, 0, 0, 128)}, {XYZ2, xyz(0, 0)}, {XYZ2, xyz(4, 4)}});
    EXPECT_EQ(covered(red), rows({{0, 3}, {0, 3}, {0, 3}, {0, 3}}));
    draw_clear();
    regs({{PRIM, 6}, {RGBAQ, rgba(255, 0, 0, 128)}, {XYZ2, xyz(4.5, 4.5)}, {XYZ2, xyz(0.5, 0.5)}});
    std::set<std::pair<int, int>> want;
    for (int y = 1; y <= 4; y++)
        for (int x = 1; x <= 4; x++) want.insert({x, y});
    EXPECT_EQ(covered(red), want);
    draw_clear();
    regs({{PRIM, 1}, {RGBAQ, rgba(255, 0, 0, 128)}, {XYZ2, xyz(0, 0)}, {XYZ2, xyz(4, 2)}});
    EXPECT_EQ(covered(red), (std::set<std::pair<int, int>>{{0, 0}, {1, 0}, {2, 1}, {3, 1}}));
    draw_clear();
    regs({{PRIM, 1}, {RGBAQ, rgba(255, 0, 0, 128)}, {XYZ2, xyz(5, 5)}, {XYZ2, xyz(5.5, 5.9)}});
    regs({{PRIM, 0}, {XYZ2, xyz(7.9, 9.2)}});
    EXPECT_EQ(covered(red), (std::set<std::pair<int, int>>{{7, 9}}));
}

TEST(GsSetup, ShadingAndTexturedSprite) {
    // Gouraud: each vertex pixel takes its own colour; flat takes the last
    // vertex's.
    draw_clear();
    regs({{PRIM, 3 | 0x08}, {RGBAQ, rgba(255, 0, 0, 128)}, {XYZ2, xyz(0, 0)}, {RGBAQ, rgba(0, 255, 0, 128)},
          {XYZ2, xyz(32, 0)}, {RGBAQ, rgba(0, 0, 255, 128)}, {XYZ2, xyz(0, 32)}});
    EXPECT_EQ(frame_at(0, 0), 0x800000FFu);
    EXPECT_EQ(frame_at(8, 8), 0x803F3F7Fu);  // weights 1/2, 1/4, 1/4: 127.5, 63.75, 63.75
    draw_clear();
    regs({{PRIM, 3}, {RGBAQ, rgba(255, 0, 0, 128)}, {XYZ2, xyz(0, 0)}, {RGBAQ, rgba(0, 255, 0, 128)},
          {XYZ2, xyz(32, 0)}, {RGBAQ, rgba(0, 0, 255, 128)}, {XYZ2, xyz(0, 32)}});
    EXPECT_EQ(frame_at(0, 0), 0x80FF0000u);
    EXPECT_EQ(frame_at(8, 8), 0x80FF0000u);

    // A decal sprite with texel coordinates maps texel (x, y) to pixel (x, y).
    draw_clear();
    for (uint32_t v = 0; v < 8; v++)
        for (uint32_t u = 0; u < 8; u++) gs::texel_write(gs::PSM_CT32, TB, 1, u, v, 0xFF000000 | v << 8 | u);
    reg(0x06, uint64_t(TB) | uint64_t(1) << 14 | uint64_t(3) << 26 | uint64_t(3) << 30 | uint64_t(1) << 34 |
                  uint64_t(1) << 35);
    regs({{PRIM, 6 | 0x10 | 0x100}, {RGBAQ, rgba(0, 0, 0, 0)}, {UV, uv(0, 0)}, {XYZ2, xyz(0, 0)}, {UV, uv(8, 8)},
          {XYZ2, xyz(8, 8)}});
    for (uint32_t y = 0; y < 8; y++)
        for (uint32_t x = 0; x < 8; x++) EXPECT_EQ(frame_at(x, y), 0xFF000000 | y << 8 | x) << x << "," << y;
    // The same with ST and q = 2: coordinates halve.
    draw_clear();
    for (uint32_t v = 0; v < 8; v++)
        for (uint32_t u = 0; u < 8; u++) gs::texel_write(gs::PSM_CT32, TB, 1, u, v, 0xFF000000 | v << 8 | u);
    reg(0x06, uint64_t(TB) | uint64_t(1) << 14 | uint64_t(3) << 26 | uint64_t(3) << 30 | uint64_t(1) << 34 |
                  uint64_t(1) << 35);
    auto st = [](float s, float t) {
        uint32_t a, b;
        std::memcpy(&a, &s, 4);
        std::memcpy(&b, &t, 4);
        return uint64_t(a) | uint64_t(b) << 32;
    };
    regs({{PRIM, 6 | 0x10}, {RGBAQ, rgba(0, 0, 0, 0, 2.0f)}, {0x02, st(0, 0)}, {XYZ2, xyz(0, 0)}, {0x02, st(2, 2)},
          {XYZ2, xyz(8, 8)}});
    EXPECT_EQ(frame_at(4, 6), 0xFF000604u);  // s 1 and t 1.5, over q 2, times 8
}

TEST(GsSetup, VertexQueueStripsFansAndKicks) {
    const uint32_t red = 0x800000FF;
    draw_clear();
    // A strip whose middle triangle ends on XYZ3 draws only the others.
    regs({{PRIM, 4}, {RGBAQ, rgba(255, 0, 0, 128)}, {XYZ2, xyz(0, 0)}, {XYZ2, xyz(0, 8)}, {XYZ2, xyz(8, 0)},
          {XYZ3, xyz(8, 8)}});
    EXPECT_EQ(gs::vertex_count, 2);
    EXPECT_EQ(gs::vertex_queue[0].x, 8.0f);
    EXPECT_EQ(gs::vertex_queue[0].y, 0.0f);
    EXPECT_EQ(gs::vertex_queue[1].y, 8.0f);
    EXPECT_EQ(frame_at(1, 1), red);
    EXPECT_EQ(frame_at(6, 6), 0u);
    // A fan keeps its centre.
    draw_clear();
    regs({{PRIM, 5}, {RGBAQ, rgba(255, 0, 0, 128)}, {XYZ2, xyz(10, 10)}, {XYZ2, xyz(20, 10)}, {XYZ2, xyz(20, 20)},
          {XYZ2, xyz(10, 20)}});
    EXPECT_EQ(gs::vertex_queue[0].x, 10.0f);
    EXPECT_EQ(gs::vertex_queue[0].y, 10.0f);
    EXPECT_EQ(gs::vertex_queue[1].y, 20.0f);
    EXPECT_EQ(covered(red).size(), 100u);
    // The context's offset, and X below it.
    draw_clear();
    regs({{XYOFFSET, 0xFFFF}, {PRIM, 0}, {XYZ3, 0}});
    EXPECT_EQ(gs::vertex_queue[0].x, -4095.9375f);
    // Changing only AA1 keeps the draw state: a frame base slipped in without
    // a generation change is not seen.
    draw_clear();
    tri(0, 0, 4, 0, 0, 4);
    gs::state.regs[FRAME] = uint64_t(1) << 16 | 64;  // frame at block 2048
    regs({{PRIM, 3 | 0x80}, {XYZ2, xyz(10, 10)}, {XYZ2, xyz(14, 10)}, {XYZ2, xyz(10, 14)}});
    EXPECT_EQ(frame_at(10, 10), red);
    // Depth test NEVER draws nothing.
    draw_clear();
    regs({{TEST, 1 << 16}});
    tri(0, 0, 4, 0, 0, 4);
    EXPECT_TRUE(covered(red).empty());
}

TEST(GsSetup, HugeAndFarPrimitivesStayInsideTheScissor) {
    // The words of local memory written since the last clear, as pixels of
    // the 64-wide frame at block 0; a word that is no such pixel is (-1, -1).
    auto written = [] {
        std::set<std::pair<int, int>> pixels;
        std::vector<int> pixel_of(gs::VRAM_WORDS, -1);
        for (int y = 0; y < 64; y++)
            for (int x = 0; x < 64; x++) pixel_of[gs::addr_ct32(gs::PSM_CT32, FB, 1, x, y)] = y * 64 + x;
        for (uint32_t i = 0; i < gs::VRAM_WORDS; i++) {
            const int p = pixel_of[i];
            if (gs::vram[i] != 0) pixels.insert(p < 0 ? std::pair(-1, -1) : std::pair(p % 64, p / 64));
        }
        return pixels;
    };
    const uint64_t scissor = 8 | uint64_t(23) << 16 | uint64_t(4) << 32 | uint64_t(11) << 48;  // x 8-23, y 4-11
    std::set<std::pair<int, int>> box;
    for (int y = 4; y <= 11; y++)
        for (int x = 8; x <= 23; x++) box.insert({x, y});
    // Corners at the far ends of the coordinate space, a sprite over all of
    // it, a line across it: each draws what lies inside the scissor and
    // nothing else anywhere in local memory.
    draw_clear();
    regs({{0x40, scissor}, {PRIM, 3}, {RGBAQ, rgba(1, 2, 3, 4)}, {XYZ2, 0}, {XYZ2, 0xFFFF},
          {XYZ2, uint64_t(0xFFFF) << 16}});
    EXPECT_EQ(written(), box) << "the triangle covers the whole scissor";
    draw_clear();
    regs({{0x40, scissor}, {PRIM, 6}, {RGBAQ, rgba(1, 2, 3, 4)}, {XYZ2, 0}, {XYZ2, 0xFFFFFFFF}});
    EXPECT_EQ(written(), box) << "the sprite covers the whole scissor";
    draw_clear();
    regs({{0x40, scissor}, {PRIM, 1}, {RGBAQ, rgba(1, 2, 3, 4)}, {XYZ2, 0}, {XYZ2, 0xFFFFFFFF}});
    const std::set<std::pair<int, int>> line = written();
    EXPECT_FALSE(line.empty());
    for (const auto& p : line) EXPECT_TRUE(box.count(p) && p.first == p.second) << p.first << "," << p.second;
    draw_clear();
    regs({{0x40, scissor}, {XYOFFSET, 0xFFFF | uint64_t(0xFFFF) << 32}, {PRIM, 3}, {RGBAQ, rgba(1, 2, 3, 4)},
          {XYZ2, 0}, {XYZ2, 16}, {XYZ2, 16 << 16}});
    EXPECT_TRUE(written().empty()) << "far above and left of the frame";

    // The same over the whole coordinate space with the frame at the top of
    // local memory: the addresses wrap inside it, and the far corner is drawn.
    draw_clear();
    regs({{0x40, uint64_t(2047) << 16 | uint64_t(2047) << 48}, {FRAME, uint64_t(1) << 16 | uint64_t(0x1FF)}});
    regs({{PRIM, 3}, {RGBAQ, rgba(1, 2, 3, 4)}, {XYZ2, 0}, {XYZ2, 0xFFFF}, {XYZ2, uint64_t(0xFFFF) << 16}});
    EXPECT_EQ(gs::texel_read(gs::PSM_CT32, 0x1FF * 32, 1, 2047, 0), 0x04030201u);
    regs({{PRIM, 6}, {RGBAQ, rgba(5, 6, 7, 8)}, {XYZ2, 0}, {XYZ2, 0xFFFFFFFF}});
    EXPECT_EQ(gs::texel_read(gs::PSM_CT32, 0x1FF * 32, 1, 2047, 2047), 0x08070605u);
    regs({{PRIM, 1}, {XYZ2, 0}, {XYZ2, 0xFFFFFFFF}});

    // Texture coordinates that are not numbers, and q of 0, infinity and
    // NaN, on a bilinear, mipmapped texture of the largest size at the top
    // of local memory: the texels come from inside it, and the primitives
    // write their own 8 x 8 pixels only.
    draw_clear();
    regs({{0x06, 0x3FFF | uint64_t(63) << 14 | uint64_t(15) << 26 | uint64_t(15) << 30}, {0x14, 6 << 2 | 5 << 6 | 1 << 5}});
    for (uint64_t st : {0x7FC000007FC00000ull, 0x7F8000007F800000ull, 0xFF80000000000000ull}) {
        for (uint32_t q : {0u, 0x7F800000u, 0x7FC00000u, 0x00000001u}) {
            regs({{PRIM, 6 | 0x10}, {RGBAQ, uint64_t(q) << 32 | 0x80808080}, {0x02, st}, {XYZ2, xyz(0, 0)},
                  {XYZ2, xyz(8, 8)}});
            regs({{PRIM, 3 | 0x10}, {XYZ2, xyz(0, 0)}, {XYZ2, xyz(8, 0)}, {XYZ2, xyz(0, 8)}});
        }
    }
    std::set<std::pair<int, int>> square;
    for (int y = 0; y < 8; y++)
        for (int x = 0; x < 8; x++) square.insert({x, y});
    EXPECT_EQ(written(), square);
}

TEST(GsSetup, BandsOwnStripesOf32Rows) {
    gs::Draw_State ds{};
    ds.band_count = 2;
    for (int y : {0, 31, 64, 95}) EXPECT_TRUE(gs::band_owns_row(ds, y)) << y;
    for (int y : {32, 63}) EXPECT_FALSE(gs::band_owns_row(ds, y)) << y;
    ds.band_index = 1;
    EXPECT_TRUE(gs::band_owns_row(ds, 40));
}

TEST(GsSetup, LevelOfDetailRule) {
    gs::Lod_Params lod{{8, 8, 1, 1}, 0, 0, 0, 0};
    const float stuv[4] = {0.5f, 0.25f, 0, 0};
    float s, t;
    EXPECT_EQ(gs::texcoord_at(lod, stuv, 0.0f, s, t), 0x8000000);  // q 0: 16 levels
    EXPECT_EQ(s, 4.0f);
    EXPECT_EQ(t, 2.0f);
    EXPECT_EQ(gs::texcoord_at(lod, stuv, 0.5f, s, t), 0x800000);  // 1/q = 2: one level
    EXPECT_EQ(s, 8.0f);
    lod.l = 1;
    lod.k19 = -(1 << 19);
    EXPECT_EQ(gs::tex_lod(lod, 0.5f), 0x1000000 - (1 << 19));
    lod.lod_const = 1;
    EXPECT_EQ(gs::tex_lod(lod, 0.5f), -(1 << 19));
}

// ---------------------------------------------------------------------------
// Display read-out.

namespace {

void priv(uint32_t offset, uint64_t v) { std::memcpy(ps2::mem::gsregs + offset, &v, 8); }

uint64_t dispfb(uint32_t fbp, uint32_t fbw, uint32_t psm, uint32_t dbx = 0, uint32_t dby = 0) {
    return fbp | fbw << 9 | psm << 15 | uint64_t(dbx) << 32 | uint64_t(dby) << 43;
}
uint64_t display(uint32_t dw, uint32_t dh, uint32_t magh, uint32_t magv = 0) {
    return uint64_t(magh) << 23 | uint64_t(magv) << 27 | uint64_t(dw) << 32 | uint64_t(dh) << 44;
}

}  // namespace

TEST(GsDisplay, SizesAndFormats) {
    draw_clear();
    priv(0x00, 0);
    gs::Display_Size d = gs::display_frame();
    EXPECT_EQ(d.width, 0);
    EXPECT_EQ(d.height, 0);
    priv(0x00, 1);
    priv(0x20, 0);
    priv(0x70, dispfb(0, 1, gs::PSM_CT24));
    priv(0x80, display(2559, 447, 3));
    d = gs::display_frame();
    EXPECT_EQ(d.width, 640);
    EXPECT_EQ(d.height, 448);
    priv(0x80, display(2559, 447, 1));
    EXPECT_EQ(gs::display_frame().width, 640);  // 1280, limited
    priv(0x20, 3);
    EXPECT_EQ(gs::display_frame().height, 224);  // one field of an interlaced picture
    priv(0x20, 0);

    // A CT24 buffer shows alpha 0xFF and its low 24 bits.
    priv(0x80, display(63, 7, 0));
    gs::vram[gs::addr_ct32(gs::PSM_CT32, 0, 1, 3, 2)] = 0x12345678;
    gs::display_frame();
    EXPECT_EQ(gs::sw_output[2 * gs::OUT_W + 3], 0xFF345678u);
    EXPECT_TRUE(gs::display_hints.fresh);

    // CT16 rows: 0xFFFF and 0x8000.
    priv(0x70, dispfb(0, 1, gs::PSM_CT16));
    gs::texel_write(gs::PSM_CT16, 0, 1, 0, 0, 0xFFFF);
    gs::texel_write(gs::PSM_CT16, 0, 1, 1, 0, 0x8000);
    gs::texel_write(gs::PSM_CT16, 0, 1, 2, 0, 0x7C1F);
    gs::display_frame();
    EXPECT_EQ(gs::sw_output[0], 0xFFF8F8F8u);
    EXPECT_EQ(gs::sw_output[1], 0xFF000000u);
    EXPECT_EQ(gs::sw_output[2], 0xFFF800F8u);
}

TEST(GsDisplay, RowRoutinesMatchTheTexelReadAtAnyStart) {
    draw_clear();
    for (uint32_t i = 0; i < 64 * 64; i++) gs::texel_write(gs::PSM_CT32, 0, 2, i % 128, i / 128, i * 2654435761u);
    for (uint32_t i = 0; i < 128 * 64; i++) gs::texel_write(gs::PSM_CT16, 512, 2, i % 128, i / 128, i * 40503u);
    struct R {
        uint32_t x0, count;
    };
    for (R r : {R{5, 20}, R{5, 2}, R{0, 64}, R{61, 9}, R{8, 8}}) {
        gs::Row_Cursor c = gs::psm_info(gs::PSM_CT32);
        gs::display_rows32(c, 0, 2, r.x0, 3, r.count, 0, 2);
        gs::Row_Cursor c16 = gs::psm_info(gs::PSM_CT16);
        for (uint32_t e = 0; e < 2; e++)
            for (uint32_t i = 0; i < r.count; i++)
                EXPECT_EQ(gs::sw_output[e * gs::OUT_W + i], gs::texel_read(gs::PSM_CT32, 0, 2, r.x0 + i, 3 + e) |
                                                                0xFF000000u)
                    << r.x0 << "+" << i;
        gs::display_rows16(c16, 512, 2, r.x0, 3, r.count, 0, 2);
        for (uint32_t e = 0; e < 2; e++)
            for (uint32_t i = 0; i < r.count; i++)
                EXPECT_EQ(gs::sw_output[e * gs::OUT_W + i],
                          gs::display_rgba(gs::texel_read(gs::PSM_CT16, 512, 2, r.x0 + i, 3 + e), true));
    }
}

TEST(GsDisplay, ShownBufferList) {
    draw_clear();
    priv(0x00, 1);
    priv(0x80, display(2559, 447, 3));
    priv(0x70, dispfb(0, 10, 0));
    gs::display_frame();
    priv(0x70, dispfb(70, 10, 0));
    gs::display_frame();
    EXPECT_EQ(gs::display.count, 2);  // flipping between two buffers keeps both
    EXPECT_EQ(gs::display.vblanks_since_flip, 0);
    gs::display_frame();
    EXPECT_EQ(gs::display.count, 2);
    // A draw into a shown buffer is flagged.
    EXPECT_EQ(gs::draw_setup(0).frame_shown, 1);
    priv(0x80, display(2559, 223, 3));  // another height empties the list
    gs::display_frame();
    EXPECT_EQ(gs::display.count, 1);
    // A read-back from a shown buffer turns the headless skip off.
    gs::display_touch(70 * 32 + 5, 70 * 32 + 6);
    EXPECT_EQ(gs::display.overwritten, 1);
    gs::gs_reset_apply();
    EXPECT_EQ(gs::display.overwritten, 0);
    EXPECT_EQ(gs::display.count, 0);
}

TEST(GsAccess, CursorAddressesAndMaskedStores) {
    // Each fixed-XOR address function against the general address rule of
    // its format, across pages and block-table columns.
    struct F {
        uint32_t psm;
        uint32_t (*addr)(const gs::Row_Cursor&, uint32_t);
    };
    const F forms[] = {{gs::PSM_CT32, gs::cursor_addr32}, {gs::PSM_Z32, gs::cursor_addr32z},
                       {gs::PSM_CT16, gs::cursor_addr16}, {gs::PSM_Z16, gs::cursor_addr16z},
                       {gs::PSM_Z16S, gs::cursor_addr16x}, {gs::PSM_Z24, gs::cursor_addr_ct32}};
    for (const F& f : forms)
        for (uint32_t y : {0u, 9u, 37u, 70u})
            for (uint32_t x = 0; x < 200; x += 3) {
                gs::Row_Cursor c = gs::psm_info(f.psm);
                gs::cursor_row(c, 96, 4, y);
                uint32_t want = gs::psm_bpp(f.psm) == 16 ? gs::addr_ct16(f.psm, 96, 4, x, y)
                                                          : gs::addr_ct32(f.psm, 96, 4, x, y);
                ASSERT_EQ(f.addr(c, x), want) << "psm " << f.psm << " at " << x << "," << y;
            }
    gs::vram[5] = 0xAB000000;
    gs::vram_write24(5, 0xFF123456);
    EXPECT_EQ(gs::vram[5], 0xAB123456u);
    EXPECT_EQ(gs::vram_read24(5), 0x123456u);
    gs::Row_Cursor c24 = gs::psm_info(gs::PSM_CT24);
    gs::vram_write_masked(c24, 5, 0x11654321);
    EXPECT_EQ(gs::vram[5], 0xAB654321u);
    EXPECT_TRUE(gs::cmp_gequal(0x80, 0x80) && !gs::cmp_greater(0x80, 0x80) && gs::cmp_notequal(1, 0x80000001));
}
