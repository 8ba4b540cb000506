// The generic pixel routine's stages and texture sampling, each on a pixel
// whose result is worked out by hand from the stage's formula.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "draw_fixture.h"

using namespace gstest;

namespace {

// One pixel at (1, 1): its setup, its old contents and what run expects afterwards. The last four
// fields have defaults, so a row that stops at want draws Z 0 over 0 and expects 0 back.
struct Pix_Case {
    const char* name;
    std::vector<std::pair<uint8_t, uint64_t>> regs;  // on top of the fixture's
    uint64_t attrs;                                  // PRIM bits
    float c[4];
    uint32_t texel;  // every texel of the 8 x 8 CT32 texture
    uint32_t dst;    // the old frame pixel
    uint32_t want;
    float fog = 0;
    double z = 0;
    uint32_t zold = 0;
    uint32_t want_z = 0;
};

constexpr uint64_t TME = 0x10, FGE = 0x20, ABE = 0x40, FST = 0x100;
// TEST is a constant here beside the gtest macro of the same name. The macro takes arguments, so
// it expands just where a parenthesis follows; in a braced pair it stays the register number.
constexpr uint8_t TEX0 = 0x06, TEST = 0x47, ALPHA = 0x42, FRAME = 0x4C, ZBUF = 0x4E;

// Describes the 8 x 8 texture that run fills: the sizes are log2 values of 3, and the format field
// left at 0 means CT32. Fields are widened first because shifting a 32-bit value by 34 is
// undefined.
uint64_t tex0(uint32_t tfx, uint32_t tcc) {
    return uint64_t(TB) | uint64_t(1) << 14 | uint64_t(3) << 26 | uint64_t(3) << 30 | uint64_t(tcc) << 34 |
           uint64_t(tfx) << 35;
}
// Selectors for ((A - B) x C >> 7) + D. In a, b and d, 0 is the source colour, 1 the frame colour
// and 2 zero; in c, 0 is source alpha, 1 frame alpha and 2 FIX. alpha(0, 1, 0, 1) packs to 0x44,
// the usual source-over blend.
uint64_t alpha(uint32_t a, uint32_t b, uint32_t c, uint32_t d, uint32_t fix = 0) {
    return a | b << 2 | c << 4 | d << 6 | uint64_t(fix) << 32;
}
uint64_t atest(uint32_t atst, uint32_t aref, uint32_t afail) { return 1 | atst << 1 | aref << 4 | afail << 12; }
uint64_t ztest(uint32_t ztst) { return 1u << 16 | ztst << 17; }
// The base field counts pages of 32 blocks, hence ZB >> 5, and ZB has to be a multiple of 32 for
// run to find Z where the draw puts it. The format keeps its low four bits: Z16 is 50, stored as
// 2.
uint64_t zbuf(uint32_t psm, bool mask) { return (ZB >> 5) | uint64_t(psm & 0xF) << 24 | uint64_t(mask) << 32; }

void run(const Pix_Case& k) {
    draw_clear();
    for (auto [r, v] : k.regs) reg(r, v);
    // The registers have to be written first, since this turns them into the state used below. The
    // old and expected pixels go through its fpsm and zpsm, so they are in the format's own bits,
    // such as 0x861F for CT16.
    gs::Draw_State ds = gs::draw_setup(k.attrs);
    for (int v = 0; v < 8; v++)
        for (int u = 0; u < 8; u++) gs::texel_write(gs::PSM_CT32, TB, 1, u, v, k.texel);
    gs::texel_write(ds.fpsm, FB, 1, 1, 1, k.dst);
    gs::texel_write(ds.zpsm, ZB, 1, 1, 1, k.zold);
    gs::fb_cursor_row(ds, 1);
    ds.pixel_fn(ds, 1, 1, k.z, k.c, 0.5f, 0.5f, 0, k.fog);
    EXPECT_EQ(gs::texel_read(ds.fpsm, FB, 1, 1, 1), k.want) << k.name;
    EXPECT_EQ(gs::texel_read(ds.zpsm, ZB, 1, 1, 1), k.want_z) << k.name;
}

}  // namespace

TEST(GsPixel, TextureFunctions) {
    const uint32_t T = 0x40FF8010;  // R 0x10, G 0x80, B 0xFF, A 0x40
    // With colour (64, 32, 200, 100) over T, modulate is colour x texel >> 7: red 64 x 16 >> 7 =
    // 8, and blue 200 x 255 >> 7 = 398, held at 255. Highlight then adds the vertex alpha, so red
    // is 8 + 100 = 0x6C. The last row pins the conversion to integers: 127.997 counts as 128 while
    // 127.99 drops to 127.
    const Pix_Case cases[] = {
        {"modulate 128 x 255", {{TEX0, tex0(0, 1)}}, TME | FST, {128, 128, 128, 128}, 0xFFFFFFFF, 0, 0xFFFFFFFF},
        {"modulate 127 x 255, alpha kept", {{TEX0, tex0(0, 0)}}, TME | FST, {127, 127, 127, 127}, 0xFFFFFFFF, 0,
         0x7FFDFDFD},
        {"modulate, clamped at 255", {{TEX0, tex0(0, 1)}}, TME | FST, {64, 32, 200, 100}, T, 0, 0x32FF2008},
        {"decal with texture alpha", {{TEX0, tex0(1, 1)}}, TME | FST, {64, 32, 200, 100}, T, 0, 0x40FF8010},
        {"decal with vertex alpha", {{TEX0, tex0(1, 0)}}, TME | FST, {64, 32, 200, 100}, T, 0, 0x64FF8010},
        {"highlight", {{TEX0, tex0(2, 1)}}, TME | FST, {64, 32, 200, 100}, T, 0, 0xA4FF846C},
        {"highlight, vertex alpha", {{TEX0, tex0(2, 0)}}, TME | FST, {64, 32, 200, 100}, T, 0, 0x64FF846C},
        {"highlight2", {{TEX0, tex0(3, 1)}}, TME | FST, {64, 32, 200, 100}, T, 0, 0x40FF846C},
        {"highlight2, vertex alpha", {{TEX0, tex0(3, 0)}}, TME | FST, {64, 32, 200, 100}, T, 0, 0x64FF846C},
        {"no texture: colour converted", {}, 0, {127.997f, 127.99f, 0.5f, 255}, 0, 0, 0xFF007F80},
    };
    for (const Pix_Case& k : cases) run(k);
}

TEST(GsPixel, Fog) {
    const uint64_t fogcol = 10 | 20 << 8 | 30 << 16;
    // A channel is (colour x F + fog colour x (255 - F)) >> 8 with F cut to an integer, and alpha
    // is left alone. For F 128.7, red is (200 x 128 + 10 x 127) >> 8 = 104 = 0x68. The ends lose
    // one as well: 10 becomes 9 at F 0.
    const Pix_Case cases[] = {
        {"fog 255 keeps 254 of 255", {{0x3D, fogcol}}, FGE, {255, 255, 255, 128}, 0, 0, 0x80FEFEFE, 255},
        {"fog 0 is the fog colour", {{0x3D, fogcol}}, FGE, {255, 255, 255, 128}, 0, 0, 0x801D1309, 0},
        {"fog 128", {{0x3D, fogcol}}, FGE, {200, 100, 0, 128}, 0, 0, 0x800E3B68, 128.7f},
    };
    for (const Pix_Case& k : cases) run(k);
}

TEST(GsPixel, AlphaTestModes) {
    // aref 0x40; alpha 0x3F, 0x40 and 0x41 under each test; a failure keeps
    // the old pixel.
    const bool pass[8][3] = {{0, 0, 0}, {1, 1, 1}, {1, 0, 0}, {1, 1, 0},
                             {0, 1, 0}, {0, 1, 1}, {0, 0, 1}, {1, 0, 1}};
    // The rows of pass are never, always, less, less or equal, equal, greater or equal, greater
    // and not equal; the columns are an alpha one below, at and one above the reference.
    for (uint32_t atst = 0; atst < 8; atst++)
        for (int i = 0; i < 3; i++) {
            float a = float(0x3F + i);
            Pix_Case k{"alpha test", {{TEST, atest(atst, 0x40, 0)}}, 0, {1, 2, 3, a}, 0, 0x11111111, 0};
            k.want = pass[atst][i] ? (uint32_t(0x3F + i) << 24 | 0x030201) : 0x11111111;
            SCOPED_TRACE(testing::Message() << "atst " << atst << " alpha " << a);
            run(k);
        }
}

TEST(GsPixel, AlphaFailModesAndDepth) {
    const uint64_t z32 = zbuf(gs::PSM_Z32, false);
    // ATST 0 fails whatever the alpha, so the first three rows exercise the fail mode alone; mode
    // 3 leaves both the old alpha 0x11 and the old Z. A row ends with fog, Z, old Z and expected
    // Z. Z16 saturates before it compares: 70000 becomes 0xFFFF and beats 0xFFFE, where cutting it
    // to 16 bits would give 4464 and fail.
    const Pix_Case cases[] = {
        {"fail: frame only", {{TEST, atest(0, 0, 1) | ztest(1)}, {ZBUF, z32}}, 0, {1, 2, 3, 4}, 0, 0x11111111,
         0x04030201, 0, 500, 7, 7},
        {"fail: Z only", {{TEST, atest(0, 0, 2) | ztest(1)}, {ZBUF, z32}}, 0, {1, 2, 3, 4}, 0, 0x11111111,
         0x11111111, 0, 500, 7, 500},
        {"fail: RGB only keeps alpha", {{TEST, atest(0, 0, 3) | ztest(1)}, {ZBUF, z32}}, 0, {1, 2, 3, 4}, 0,
         0x11111111, 0x11030201, 0, 500, 7, 7},
        {"Z always", {{TEST, ztest(1)}, {ZBUF, z32}}, 0, {1, 2, 3, 4}, 0, 0, 0x04030201, 0, 500, 900, 500},
        {"Z gequal, equal passes", {{TEST, ztest(2)}, {ZBUF, z32}}, 0, {1, 2, 3, 4}, 0, 0, 0x04030201, 0, 100, 100,
         100},
        {"Z gequal, less fails", {{TEST, ztest(2)}, {ZBUF, z32}}, 0, {1, 2, 3, 4}, 0, 0, 0, 0, 100, 101, 101},
        {"Z greater, equal fails", {{TEST, ztest(3)}, {ZBUF, z32}}, 0, {1, 2, 3, 4}, 0, 0, 0, 0, 100, 100, 100},
        {"Z greater passes", {{TEST, ztest(3)}, {ZBUF, z32}}, 0, {1, 2, 3, 4}, 0, 0, 0x04030201, 0, 100, 99, 100},
        {"Z mask: no write", {{TEST, ztest(1)}, {ZBUF, zbuf(gs::PSM_Z32, true)}}, 0, {1, 2, 3, 4}, 0, 0, 0x04030201,
         0, 100, 5, 5},
        {"Z16 saturates at 0xFFFF", {{TEST, ztest(3)}, {ZBUF, zbuf(gs::PSM_Z16, false)}}, 0, {1, 2, 3, 4}, 0, 0,
         0x04030201, 0, 70000, 0xFFFE, 0xFFFF},
        {"Z16 saturated equals 0xFFFF", {{TEST, ztest(3)}, {ZBUF, zbuf(gs::PSM_Z16, false)}}, 0, {1, 2, 3, 4}, 0, 0,
         0, 0, 70000, 0xFFFF, 0xFFFF},
        {"Z24 keeps the top byte", {{TEST, ztest(1)}, {ZBUF, zbuf(gs::PSM_Z24, false)}}, 0, {1, 2, 3, 4}, 0, 0,
         0x04030201, 0, double(0x123456), 0x654321, 0x123456},
        {"Z32 above 2^32 saturates", {{TEST, ztest(1)}, {ZBUF, z32}}, 0, {1, 2, 3, 4}, 0, 0, 0x04030201, 0, 1e12, 0,
         0xFFFFFFFF},
        // A Z that is not a number is the largest Z of the format.
        {"NaN Z32 is 0xFFFFFFFF", {{TEST, ztest(1)}, {ZBUF, z32}}, 0, {1, 2, 3, 4}, 0, 0, 0x04030201, 0, NAN, 0,
         0xFFFFFFFF},
        {"NaN Z24 is 0xFFFFFF", {{TEST, ztest(1)}, {ZBUF, zbuf(gs::PSM_Z24, false)}}, 0, {1, 2, 3, 4}, 0, 0,
         0x04030201, 0, NAN, 0, 0xFFFFFF},
        {"NaN Z16 passes gequal against 0xFFFF", {{TEST, ztest(2)}, {ZBUF, zbuf(gs::PSM_Z16, false)}}, 0,
         {1, 2, 3, 4}, 0, 0, 0x04030201, 0, NAN, 0xFFFF, 0xFFFF},
    };
    for (const Pix_Case& k : cases) run(k);
}

TEST(GsPixel, BlendChoices) {
    // Cs (200, 100, 50, 0x40) over Cd (40, 80, 120, 0x80); FIX 0x20.
    const uint32_t cd = 0x80785028;
    const float cs[4] = {200, 100, 50, 0x40};
    struct B {
        const char* name;
        uint64_t alpha;
        uint64_t extra_reg;
        uint64_t extra_val;
        float a;
        uint32_t dst;
        uint32_t want;
    };
    // The first row gives red (160 x 64 >> 7) + 40 = 120 = 0x78 and blue (-70 x 64 >> 7) + 120 =
    // 85 = 0x55. Without clamping a result keeps its low eight bits: -20 becomes 0xEC and 200 +
    // 255 = 455 becomes 0xC7. Blending changes the colour only; the stored alpha comes from the
    // source.
    const B cases[] = {
        {"(Cs - Cd) As + Cd", alpha(0, 1, 0, 1), 0, 0, 0x40, cd, 0x40555A78},
        {"(Cd - Cs) Ad + Cs", alpha(1, 0, 1, 0), 0, 0, 0x40, cd, 0x40785028},
        {"(Cs - 0) FIX + Cd", alpha(0, 2, 2, 1, 0x20), 0, 0, 0x40, cd, 0x4084695A},
        {"(0 - Cd) As + 0 wraps", alpha(2, 1, 0, 2), 0, 0, 0x40, cd, 0x40C4D8EC},
        {"(0 - Cd) As + 0 clamped", alpha(3, 1, 0, 3), 0x46, 1, 0x40, cd, 0x40000000},
        {"(Cs - 0) As + Cd overflow wraps", alpha(0, 2, 0, 1), 0, 0, 0x80, 0x80FFFFFF, 0x803163C7},
        {"(Cs - 0) As + Cd overflow clamps", alpha(0, 2, 0, 1), 0x46, 1, 0x80, 0x80FFFFFF, 0x80FFFFFF},
        {"PABE: alpha 0x7F unblended", alpha(2, 2, 2, 1), 0x49, 1, 0x7F, cd, 0x7F3264C8},
        {"PABE: alpha 0x80 blended", alpha(2, 2, 2, 1), 0x49, 1, 0x80, cd, 0x80785028},
        {"FBA sets alpha bit 7", alpha(0, 1, 0, 1), 0x4A, 1, 0x40, cd, 0xC0555A78},
    };
    for (const B& b : cases) {
        std::vector<std::pair<uint8_t, uint64_t>> r = {{ALPHA, b.alpha}};
        if (b.extra_reg) r.push_back({uint8_t(b.extra_reg), b.extra_val});
        Pix_Case k{b.name, r, ABE, {cs[0], cs[1], cs[2], b.a}, 0, b.dst, b.want};
        run(k);
    }
    // Cs 0 over Cd 255 with As 128: ((0 - 255) x 128 >> 7) + 255 = 0.
    run({"Cs 0 over Cd 255", {{ALPHA, alpha(0, 1, 0, 1)}}, ABE, {0, 0, 0, 128}, 0, 0x00FFFFFF, 0x80000000});
    // An odd difference: (0 - 255) x 64 >> 7 is -127.5 rounded down, -128, so 0x7F.
    run({"black at 0x40 over white", {{ALPHA, alpha(0, 1, 0, 1)}}, ABE, {0, 0, 0, 0x40}, 0, 0x80FFFFFF, 0x407F7F7F});
}

TEST(GsPixel, FrameFormatsMasksAndDestinationAlpha) {
    // The write mask starts at bit 32 and is given in 32-bit colour positions even for a 16-bit
    // frame; a set bit keeps the old one. Width 1 stands for 64 pixels.
    const uint64_t ct16 = uint64_t(1) << 16 | uint64_t(gs::PSM_CT16) << 24;
    const uint64_t ct24 = uint64_t(1) << 16 | uint64_t(gs::PSM_CT24) << 24;
    const uint64_t fb32 = uint64_t(1) << 16;
    // CT16 keeps the top five bits of a colour and bit 7 of alpha: 31, 16 << 5, 1 << 10 and bit 15
    // make 0x861F. A mask of 0x00070707 covers just the bits that packing drops and so protects
    // nothing. In TEST, bit 14 turns the destination alpha test on and bit 15 is the value it asks
    // for.
    const Pix_Case cases[] = {
        {"CT16 pack", {{FRAME, ct16}}, 0, {255, 128, 8, 0x80}, 0, 0, 0x861F},
        {"CT16 pack, alpha below 0x80", {{FRAME, ct16}}, 0, {255, 128, 8, 0x7F}, 0, 0xFFFF, 0x061F},
        {"CT16 with FBA", {{FRAME, ct16}, {0x4A, 1}}, 0, {255, 128, 8, 0}, 0, 0, 0x861F},
        {"CT16 as blend destination", {{FRAME, ct16}, {ALPHA, alpha(1, 2, 1, 2)}}, ABE, {0, 0, 0, 0}, 0, 0x861F,
         0x061F},
        {"CT16 frame mask 0x80F8F8F8 keeps all", {{FRAME, ct16 | uint64_t(0x80F8F8F8) << 32}}, 0, {255, 255, 255, 255},
         0, 0x1234, 0x1234},
        {"CT16 frame mask 0x00070707 keeps none", {{FRAME, ct16 | uint64_t(0x00070707) << 32}}, 0, {255, 255, 255, 255},
         0, 0x1234, 0xFFFF},
        {"CT32 frame mask", {{FRAME, fb32 | uint64_t(0xFF00FF00) << 32}}, 0, {0xDD, 0xCC, 0xBB, 0xAA}, 0, 0x11223344,
         0x11BB33DD},
        {"CT24 keeps the top byte; its Ad is 0x80", {{FRAME, ct24}, {ALPHA, alpha(0, 1, 1, 1)}}, ABE,
         {200, 100, 50, 0x40}, 0, 0x11785028, 0x3264C8},
        {"DATE, DATM 0: bit 31 clear draws", {{TEST, 1u << 14}}, 0, {1, 2, 3, 4}, 0, 0x7F000000, 0x04030201},
        {"DATE, DATM 0: bit 31 set keeps", {{TEST, 1u << 14}}, 0, {1, 2, 3, 4}, 0, 0x80000000, 0x80000000},
        {"DATE, DATM 1: bit 31 set draws", {{TEST, 3u << 14}}, 0, {1, 2, 3, 4}, 0, 0x80000000, 0x04030201},
        {"DATE on CT16 reads bit 15", {{FRAME, ct16}, {TEST, 3u << 14}}, 0, {255, 255, 255, 0}, 0, 0x0001, 0x0001},
    };
    for (const Pix_Case& k : cases) run(k);

    // 24-bit frames and Z buffers keep the stored top byte.
    draw_clear();
    regs({{FRAME, ct24}, {TEST, ztest(1)}, {ZBUF, zbuf(gs::PSM_Z24, false)}});
    gs::Draw_State ds = gs::draw_setup(0);
    // texel_read hides the top byte of a 24-bit format, so the words are addressed directly; 0x11
    // and 0x22 belong to no pixel and have to come through the draw.
    uint32_t fa = gs::addr_ct32(gs::PSM_CT24, FB, 1, 1, 1), za = gs::addr_ct32(gs::PSM_Z24, ZB, 1, 1, 1);
    gs::vram[fa] = 0x11000000;
    gs::vram[za] = 0x22000000;
    const float c[4] = {1, 2, 3, 4};
    ds.pixel_fn(ds, 1, 1, 0x123456, c, 0, 0, 0, 0);
    EXPECT_EQ(gs::vram[fa], 0x11030201u);
    EXPECT_EQ(gs::vram[za], 0x22123456u);
}

// ---------------------------------------------------------------------------
// Texture sampling.

namespace {

// Takes raw register values; left at 0 they mean nearest filtering and repeat. Callers store
// texels and palette entries after it returns, so sampling through the state has to see what is in
// memory by then.
gs::Draw_State tex_state(uint64_t tex0v, uint64_t tex1 = 0, uint64_t clamp = 0, uint64_t texa = 0) {
    draw_clear();
    regs({{0x06, tex0v}, {0x14, tex1}, {0x08, clamp}, {0x3B, texa}});
    return gs::draw_setup(TME | FST);
}

uint64_t tex0_of(uint32_t psm, uint32_t tw, uint32_t th, uint32_t cpsm = 0, uint32_t csa = 0) {
    return uint64_t(TB) | uint64_t(1) << 14 | uint64_t(psm) << 20 | uint64_t(tw) << 26 | uint64_t(th) << 30 |
           uint64_t(cpsm) << 51 | uint64_t(csa) << 56;
}

}  // namespace

TEST(GsTexture, BilinearWeightsAtCentresAndBetweenTexels) {
    gs::Draw_State ds = tex_state(tex0_of(gs::PSM_CT32, 3, 3), 1 << 5, 1);  // bilinear up, clamp
    gs::texel_write(gs::PSM_CT32, TB, 1, 0, 0, 0x00000000);
    gs::texel_write(gs::PSM_CT32, TB, 1, 1, 0, 0x000000FF);
    gs::texel_write(gs::PSM_CT32, TB, 1, 0, 1, 0x0000FF00);
    gs::texel_write(gs::PSM_CT32, TB, 1, 1, 1, 0x00FF0000);
    gs::Color4 c = gs::tex_sample(ds.tex, 0.5f, 0.5f, 0);  // the centre of texel (0, 0): weights 0
    EXPECT_EQ(c.r, 0);
    EXPECT_EQ(c.g, 0);
    // Texel centres lie at .5, so a coordinate of 1.0 becomes 0.5 after the half-texel shift and
    // mixes texels 0 and 1 equally. The halved difference is cut towards zero: 0 + 127 going up,
    // and 255 - 127 = 128 going down further below.
    c = gs::tex_sample(ds.tex, 1.0f, 0.5f, 0);  // halfway between 0 and 255
    EXPECT_EQ(c.r, 127);
    c = gs::tex_sample(ds.tex, 1.0f, 1.0f, 0);  // the middle of the four
    EXPECT_EQ(c.r, 64);  // top 127, bottom 0: 127 - 63
    EXPECT_EQ(c.g, 64);  // top 0, bottom 128
    EXPECT_EQ(c.b, 63);  // top 0, bottom 127
    gs::texel_write(gs::PSM_CT32, TB, 1, 0, 0, 0x000000FF);
    gs::texel_write(gs::PSM_CT32, TB, 1, 1, 0, 0x00000000);
    gs::tc_reset(gs::tc_main_cache);  // written past the cache's marks
    EXPECT_EQ(gs::tex_sample(ds.tex, 1.0f, 0.5f, 0).r, 128);  // 255 - 127
    // At the clamped edge both columns are the last texel.
    gs::texel_write(gs::PSM_CT32, TB, 1, 7, 0, 0x00000050);
    gs::tc_reset(gs::tc_main_cache);
    // 7.9 less half a texel is 7.4, between columns 7 and 8. Column 8 clamps back to 7, so both
    // inputs are 0x50; repeating would have mixed in the 0xFF of column 0.
    EXPECT_EQ(gs::tex_sample(ds.tex, 7.9f, 0.5f, 0).r, 0x50);
}

TEST(GsTexture, CoordinateModes) {
    struct M {
        const char* name;
        uint64_t clamp;
        float s;
        uint32_t want_u;
    };
    // CLAMP: WMS bits 0-1, MINU bits 4-13, MAXU bits 14-23.
    const M cases[] = {
        {"repeat past the end", 0, 9.5f, 1},       {"repeat below 0", 0, -0.5f, 7},
        {"clamp past the end", 1, 9.5f, 7},        {"clamp below 0", 1, -3.5f, 0},
        {"region clamp high", 2 | 2 << 4 | 5 << 14, 9.5f, 5},
        {"region clamp low", 2 | 2 << 4 | 5 << 14, 0.5f, 2},
        {"region repeat", 3 | 3 << 4 | 4 << 14, 9.5f, 5},
    };
    for (const M& m : cases) {
        gs::Draw_State ds = tex_state(tex0_of(gs::PSM_CT32, 3, 3), 0, m.clamp);
        for (uint32_t u = 0; u < 8; u++) gs::texel_write(gs::PSM_CT32, TB, 1, u, 0, u);
        EXPECT_EQ(uint32_t(gs::tex_sample(ds.tex, m.s, 0.5f, 0).r), m.want_u) << m.name;
    }
    // Region repeat on level 2 uses MINU and MAXU unshifted, region clamp
    // shifts them by the level.
    gs::Draw_State ds = tex_state(tex0_of(gs::PSM_CT32, 5, 5), 0, 3 | 3 << 4 | 4 << 14);
    gs::tex_clamp_levels(ds.tex);
    EXPECT_EQ(ds.tex.clamp[0].and_mask[0], 3u);
    ds.tex.mxl = 2;
    gs::tex_clamp_levels(ds.tex);
    EXPECT_EQ(ds.tex.clamp[2].and_mask[0], 3u);
    EXPECT_EQ(ds.tex.clamp[2].or_bits[0], 4u);
    ds = tex_state(tex0_of(gs::PSM_CT32, 5, 5), 0, 2 | 8 << 4 | 20 << 14);
    ds.tex.mxl = 2;
    gs::tex_clamp_levels(ds.tex);
    EXPECT_EQ(ds.tex.clamp[2].lo[0], 2);
    EXPECT_EQ(ds.tex.clamp[2].hi[0], 5);
}

TEST(GsTexture, PaletteAndSixteenBitFormats) {
    // T8 through a CT32 CLUT: index 0x10 with CSA 31 wraps to entry 0.
    gs::Draw_State ds = tex_state(tex0_of(gs::PSM_T8, 3, 3, 0, 31));
    gs::texel_write(gs::PSM_T8, TB, 1, 0, 0, 0x10);
    gs::clut[0] = 0x11223344;
    gs::clut[16] = 0x55555555;
    EXPECT_EQ(gs::texel_fetch(ds.tex, 0, 0, 0), 0x11223344u);
    // T4 with CSA 1: index 3 is entry 19.
    ds = tex_state(tex0_of(gs::PSM_T4, 3, 3, 0, 1));
    gs::texel_write(gs::PSM_T4, TB, 1, 2, 0, 3);
    gs::clut[19] = 0xCAFEF00D;
    EXPECT_EQ(gs::texel_fetch(ds.tex, 0, 2, 0), 0xCAFEF00Du);
    // T8 through a 16-bit CLUT: 0x801F is red 248 with alpha TA1.
    ds = tex_state(tex0_of(gs::PSM_T8, 3, 3, 2, 0), 0, 0, 0x10 | uint64_t(0x70) << 32);
    gs::texel_write(gs::PSM_T8, TB, 1, 0, 0, 5);
    // Only the low half is a 16-bit entry: bit 15 selects TA1, 0x70, and the five red bits give 31
    // << 3 = 0xF8. The 0xABCD above must have no effect.
    gs::clut[5] = 0xABCD801F;
    EXPECT_EQ(gs::texel_fetch(ds.tex, 0, 0, 0), 0x700000F8u);
    // CPSM 1 is read as 32-bit entries.
    ds = tex_state(tex0_of(gs::PSM_T8, 3, 3, 1, 0));
    gs::texel_write(gs::PSM_T8, TB, 1, 0, 0, 5);
    gs::clut[5] = 0xABCD801F;
    EXPECT_EQ(ds.tex.cpsm, 0u);
    EXPECT_EQ(gs::texel_fetch(ds.tex, 0, 0, 0), 0xABCD801Fu);

    // With AEM, a texel whose colour is 0 gets alpha 0 instead of TA0. In CT16 that holds just
    // when bit 15 is clear: 0x8000 still takes TA1, 0x99.
    const uint64_t aem = 1 << 15, ta = 0x22 | uint64_t(0x99) << 32;
    ds = tex_state(tex0_of(gs::PSM_CT24, 3, 3), 0, 0, ta | aem);
    gs::texel_write(gs::PSM_CT24, TB, 1, 0, 0, 0);
    gs::texel_write(gs::PSM_CT24, TB, 1, 1, 0, 0x010203);
    EXPECT_EQ(gs::texel_fetch(ds.tex, 0, 0, 0), 0u);  // black is transparent
    EXPECT_EQ(gs::texel_fetch(ds.tex, 0, 1, 0), 0x22010203u);
    ds = tex_state(tex0_of(gs::PSM_CT24, 3, 3), 0, 0, ta);
    EXPECT_EQ(gs::texel_fetch(ds.tex, 0, 0, 0), 0x22000000u);

    ds = tex_state(tex0_of(gs::PSM_CT16, 3, 3), 0, 0, ta | aem);
    gs::texel_write(gs::PSM_CT16, TB, 1, 0, 0, 0x8000);
    gs::texel_write(gs::PSM_CT16, TB, 1, 1, 0, 0x0000);
    gs::texel_write(gs::PSM_CT16, TB, 1, 2, 0, 0x7C00);
    EXPECT_EQ(gs::texel_fetch(ds.tex, 0, 0, 0), 0x99000000u);  // TA1 even with AEM
    EXPECT_EQ(gs::texel_fetch(ds.tex, 0, 1, 0), 0u);
    EXPECT_EQ(gs::texel_fetch(ds.tex, 0, 2, 0), 0x22F80000u);
}

TEST(GsTexture, MipLevels) {
    // Levels 1 and 2 of a 32 x 32 texture at their own bases; MXL 2.
    const uint32_t l1 = 768, l2 = 800;
    const uint64_t mip1 = uint64_t(l1) | uint64_t(1) << 14 | uint64_t(l2) << 20 | uint64_t(1) << 34;
    auto state = [&](uint32_t mmin) {
        gs::Draw_State ds = tex_state(tex0_of(gs::PSM_CT32, 5, 5), 2 << 2 | mmin << 6);
        // tex_state has already run draw_setup, so the mip bases written here need a second
        // draw_setup to reach the state.
        reg(0x34, mip1);
        ds = gs::draw_setup(TME | FST);
        for (uint32_t v = 0; v < 32; v++)
            for (uint32_t u = 0; u < 32; u++) {
                gs::texel_write(gs::PSM_CT32, TB, 1, u, v, 10);
                gs::texel_write(gs::PSM_CT32, l1, 1, u, v, 0);
                gs::texel_write(gs::PSM_CT32, l2, 1, u, v, 200);
            }
        return ds;
    };
    gs::Draw_State ds = state(5);
    EXPECT_EQ(ds.tex.fixed_filter, 0);
    // The last argument is the level in fixed point with 0x00800000 as one level, so 0x00C00000 is
    // 1.5: halfway from the 0 of level 1 to the 200 of level 2.
    EXPECT_EQ(gs::tex_sample(ds.tex, 4, 4, 0x00C00000).r, 100);  // levels 1 and 2, f 128
    EXPECT_EQ(gs::tex_sample(ds.tex, 4, 4, 0x01800000).r, 200);  // at or past MXL: level 2 only
    EXPECT_EQ(gs::tex_sample(ds.tex, 4, 4, 0).r, 10);            // level 0 with the magnification filter
    // MMIN 4 picks a single level by rounding instead of mixing two: 1.5 goes to 2, and one step
    // less goes to 1.
    ds = state(4);
    EXPECT_EQ(gs::tex_sample(ds.tex, 4, 4, 0x00C00000).r, 200);  // the nearer level is 2
    EXPECT_EQ(gs::tex_sample(ds.tex, 4, 4, 0x00BFFFFF).r, 0);    // and here 1
}
