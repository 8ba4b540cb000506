// The texture cache: decoded tiles against the per-texel expansion for every
// format and CLUT rule, and the cache's own cases (levels it never
// key-caches, refills after writes, CLUT generations, the levels it spares
// and the order in which a full pool gives tiles back).
#include <gtest/gtest.h>

#include <memory>

#include "draw_fixture.h"

using namespace gstest;

namespace {

// Drops the low seven bits of the generator's output and keeps the next 32. Each call advances the
// caller's seed, so adding or removing a call changes every value drawn after it.
uint32_t lcg32(uint64_t& s) { return uint32_t(lcg(s) >> 7); }

// A cache of its own, with the global CLUT, and a draw state bound to it
// whose frame lies on the last pages of memory.
struct Cache_Fixture {
    // The fixture owns the cache, and tex() hands out a bare pointer to it, so a Draw_Tex must not
    // outlive the fixture that made it.
    std::unique_ptr<gs::Tex_Cache> cache{new gs::Tex_Cache()};
    gs::Draw_State ds{};
    Cache_Fixture() {
        gs::tc_init(*cache, gs::clut, &gs::clut_gen);
        // Block 16352 is 511 * 32, the start of the last of the 512 pages. Textures at low blocks
        // therefore do not count as written by the bound draw; a case that wants that overlap puts
        // its level at 16352 or moves fbp to 0.
        ds.fbp = 16352, ds.fbw = 1, ds.fpsm = gs::PSM_CT32;
        ds.scissor[1] = ds.scissor[3] = 31;
        gs::tc_bind(cache.get(), ds);
    }
    // Fills level 0 alone, and gives its address and width twice because the base fields and the
    // mip arrays both carry them. A case that uses level 1 sets mip_tbp[1] and mip_tbw[1] itself;
    // CLUT and alpha fields stay zero until the caller sets them.
    gs::Draw_Tex tex(uint32_t psm, uint32_t tbp, uint32_t tbw, uint32_t w, uint32_t h) {
        gs::Draw_Tex t{};
        t.psm = psm, t.tbp0 = t.mip_tbp[0] = tbp, t.tbw = t.mip_tbw[0] = tbw, t.width = w, t.height = h;
        t.cache = cache.get();
        return t;
    }
    // A new draw state: level bindings are looked up again.
    void rebind() { gs::tc_bind(cache.get(), ds); }
    int32_t used() const {
        int32_t n = 0;
        for (const gs::Tc_Slot& s : cache->slots) n += s.used;
        return n;
    }
};

}  // namespace

// Fills memory and the CLUT with noise, then asks for each texel by two routes, the single lookup
// and the tile pointer, and compares both with texel_expand. The sizes cover a level smaller than
// a 16 x 16 tile, one of several tiles and one shorter than a tile.
TEST(GsTexCache, TilesEqualTheTexelExpansion) {
    draw_clear();
    uint64_t seed = 45;
    for (uint32_t i = 0; i < gs::VRAM_WORDS; i++) gs::vram[i] = lcg32(seed) ^ uint32_t(lcg(seed) << 16);
    for (uint32_t& e : gs::clut) e = lcg32(seed) ^ uint32_t(lcg(seed) << 16);
    // Zero texels, for the AEM rule.
    for (uint32_t i = 0; i < gs::VRAM_WORDS; i += 7) gs::vram[i] &= (i & 8) ? 0xFF000000 : 0xFFFF0000;
    const uint32_t psms[] = {gs::PSM_CT32, gs::PSM_CT24, gs::PSM_CT16, gs::PSM_CT16S, gs::PSM_T8,  gs::PSM_T4,
                             gs::PSM_T8H,  gs::PSM_T4HL, gs::PSM_T4HH, gs::PSM_Z32,   gs::PSM_Z24, gs::PSM_Z16,
                             gs::PSM_Z16S, 7};
    struct Size {
        uint32_t w, h;
    } sizes[] = {{8, 8}, {64, 32}, {32, 4}};
    for (uint32_t psm : psms)
        for (uint32_t cpsm : {0u, 2u, 10u})
            for (Size sz : sizes) {
                // A new cache for each combination, since memory stays the same throughout and a
                // tile decoded under other CLUT or alpha settings must not answer here.
                Cache_Fixture f;
                // Bases below block 12000 keep the level clear of the fixture's frame at 16352,
                // which would otherwise stop it from being cached.
                gs::Draw_Tex t = f.tex(psm, lcg32(seed) % 12000, 1 + lcg32(seed) % 4, sz.w, sz.h);
                t.cpsm = cpsm, t.csa = lcg32(seed) % 32, t.aem = lcg32(seed) & 1;
                t.ta0 = lcg32(seed) & 0xFF, t.ta1 = lcg32(seed) & 0xFF;
                int bad = 0;
                for (uint32_t v = 0; v < sz.h; v++)
                    for (uint32_t u = 0; u < sz.w; u++) {
                        uint32_t want = gs::texel_expand(t, 0, u, v);
                        bad += gs::tc_texel(t, 0, u, v) != want;
                        const uint32_t* tile = gs::tc_tile(t, 0, u, v, u, v);
                        // A tile is 16 x 16 texels in row order: texel (18, 5) is entry 5 * 16 + 2
                        // = 82 of its tile. The null test comes first so that a missing tile
                        // counts as an error and is not read through.
                        bad += !tile || tile[(v & 15) * 16 + (u & 15)] != want;
                    }
                EXPECT_EQ(bad, 0) << "psm " << psm << " cpsm " << cpsm << " size " << sz.w << "x" << sz.h;
            }

    // A block at the level's edge writes only the texels that exist.
    Cache_Fixture f;
    gs::Draw_Tex t = f.tex(gs::PSM_CT16, 0, 1, 8, 4);
    uint32_t tile[256];
    // The marker cannot be mistaken for a decoded texel: TA0 and TA1 are zero here, so a CT16
    // texel decodes with a zero top byte. Entry 7 must be overwritten, while entry 8 (column 8)
    // and entry 64 (row 4) must keep the marker.
    std::fill(std::begin(tile), std::end(tile), 0xDEADBEEF);
    gs::tc_decode(tile, t, 0, 0, 0, 8, 4);
    for (uint32_t i = 0; i < 256; i++)
        EXPECT_EQ(tile[i] == 0xDEADBEEF, i % 16 >= 8 || i / 16 >= 4) << "entry " << i;
}

// Calls tc_decode directly on one texel, so no cached tile can take part. TA0 is 0x40 and TA1 is
// 0x90 throughout, which makes the alpha rule applied visible in the top byte of the result.
TEST(GsTexCache, DecodingRulesAtTheirEdges) {
    draw_clear();
    Cache_Fixture f;
    struct Case {
        const char* what;
        uint32_t psm, raw, cpsm, csa;
        uint8_t aem;
        uint32_t want;
    } cases[] = {
        {"CT24 zero with AEM", gs::PSM_CT24, 0xAB000000, 0, 0, 1, 0},
        {"CT24 zero without AEM takes TA0", gs::PSM_CT24, 0xAB000000, 0, 0, 0, 0x40000000},
        {"CT16 0x8000 is black with TA1", gs::PSM_CT16, 0x8000, 0, 0, 0, 0x90000000},
        {"CT16 zero with AEM", gs::PSM_CT16, 0, 0, 0, 1, 0},
        {"CT16 0x7fff is not replicated into the low bits", gs::PSM_CT16, 0x7FFF, 0, 0, 0, 0x40F8F8F8},
        {"T8H reads only the top byte", gs::PSM_T8H, 0x05FFFFFF, 0, 0, 0, 0x1005},
        {"T4 at CSA 31 reads entry 496 + index", gs::PSM_T4, 3, 0, 31, 0, 0x1000 + 499},
        {"T8 at CSA 31 wraps past entry 511", gs::PSM_T8, 20, 0, 31, 0, 0x1000 + 4},
        {"T8 through a 16-bit CLUT", gs::PSM_T8, 2, 2, 0, 0, 0x40000010},
    };
    // Each entry holds its own index plus 0x1000, so the result tells which entry was read. T8
    // index 20 at CSA 31 gives 31 * 16 + 20 = 516, which wraps to entry 4 and reads 0x1004.
    for (uint32_t i = 0; i < 512; i++) gs::clut[i] = 0x1000 + i;
    gs::clut[2] = 0x0002;  // red 2 << 3
    for (const Case& c : cases) {
        std::memset(gs::vram, 0, 64 * 64 * 4);
        // These two formats use part of a 32-bit word. Writing the whole word also sets the bits
        // that the decode has to ignore, such as 0xAB above a zero CT24 texel.
        if (c.psm == gs::PSM_T8H || c.psm == gs::PSM_CT24)
            gs::vram[gs::addr_ct32(gs::PSM_CT32, 0, 1, 0, 0)] = c.raw;
        else
            gs::texel_write(c.psm, 0, 1, 0, 0, c.raw);
        gs::Draw_Tex t = f.tex(c.psm, 0, 1, 16, 16);
        t.cpsm = c.cpsm, t.csa = c.csa, t.aem = c.aem, t.ta0 = 0x40, t.ta1 = 0x90;
        uint32_t tile[256];
        gs::tc_decode(tile, t, 0, 0, 0, 1, 1);
        EXPECT_EQ(tile[0], c.want) << c.what;
    }
}

// Each case is a lambda without captures, run on a cleared memory and a new cache, so slot and
// tile numbers start from zero. Cases poke memory directly, which the cache does not notice; that
// is how they tell a cached answer from a fresh read.
TEST(GsTexCache, SlotsTilesAndStamps) {
    draw_clear();
    struct Step {
        const char* what;
        void (*run)(Cache_Fixture& f);
    };
    const Step cases[] = {
        {"an 8 x 8 level is never key-cached, and texels beyond it come straight from memory",
         [](Cache_Fixture& f) {
             gs::Draw_Tex t = f.tex(gs::PSM_CT32, 0, 1, 8, 8);
             gs::vram[gs::addr_ct32(0, 0, 1, 7, 7)] = 0x77;
             gs::vram[gs::addr_ct32(0, 0, 1, 8, 0)] = 0x80;
             EXPECT_EQ(gs::tc_texel(t, 0, 7, 7), 0x77u);
             EXPECT_EQ(f.cache->key, gs::TC_NO_KEY);
             // One tile has been taken from the pool. The lookup at (8, 0) lies outside the 8 x 8
             // level and must leave this count at 1.
             EXPECT_EQ(f.cache->fresh, 1u);
             EXPECT_EQ(gs::tc_texel(t, 0, 8, 0), 0x80u);
             EXPECT_EQ(f.cache->fresh, 1u);
             gs::Draw_Tex big = f.tex(gs::PSM_CT32, 64, 1, 16, 16);
             f.rebind();
             gs::tc_texel(big, 0, 3, 3);
             EXPECT_NE(f.cache->key, gs::TC_NO_KEY);
         }},
        {"a cached level is not used by a draw that writes it", [](Cache_Fixture& f) {
             gs::Draw_Tex t = f.tex(gs::PSM_CT32, 0, 1, 16, 16);
             gs::tc_texel(t, 0, 1, 1);
             EXPECT_EQ(f.cache->level_slot[0], 0);
             f.ds.fbp = 0;
             f.rebind();
             gs::vram[gs::addr_ct32(0, 0, 1, 1, 1)] = 0x13;
             EXPECT_EQ(gs::tc_texel(t, 0, 1, 1), 0x13u);
             // A slot of -2 means that the level is not cached for this draw. The tile decoded
             // earlier still exists, yet 0x13 is returned because the frame now lies on the
             // level's page and the texel comes from memory.
             EXPECT_EQ(f.cache->level_slot[0], -2);
         }},
        {"a level the draw writes is not cached", [](Cache_Fixture& f) {
             gs::Draw_Tex t = f.tex(gs::PSM_CT32, 16352, 1, 16, 16);
             gs::vram[gs::addr_ct32(0, 16352, 1, 1, 1)] = 0x11;
             EXPECT_EQ(gs::tc_texel(t, 0, 1, 1), 0x11u);
             EXPECT_EQ(f.cache->level_slot[0], -2);
             gs::vram[gs::addr_ct32(0, 16352, 1, 1, 1)] = 0x12;
             EXPECT_EQ(gs::tc_texel(t, 0, 1, 1), 0x12u);
             // With no tile to point at, callers of tc_tile get null and have to fall back on
             // single texels.
             EXPECT_EQ(gs::tc_tile(t, 0, 1, 1, 1, 1), nullptr);
         }},
        {"a draw into the level's page makes the next lookup decode again", [](Cache_Fixture& f) {
             gs::Draw_Tex t = f.tex(gs::PSM_CT32, 0, 1, 16, 16);
             gs::vram[gs::addr_ct32(0, 0, 1, 2, 2)] = 0x21;
             EXPECT_EQ(gs::tc_texel(t, 0, 2, 2), 0x21u);
             gs::Draw_State other = f.ds;
             // The write is reported for a copy of the draw state with its frame at block 0. The
             // bound state keeps its frame on the last page, so the level stays cacheable and has
             // to be decoded again instead of being bypassed.
             other.fbp = 0;
             gs::Vertex v[3]{};
             v[1].x = 4, v[1].y = 4;
             gs::tc_prim_written(f.cache.get(), other, 6, v);
             gs::vram[gs::addr_ct32(0, 0, 1, 2, 2)] = 0x22;
             f.rebind();
             EXPECT_EQ(gs::tc_texel(t, 0, 2, 2), 0x22u);
             // The stale level was refilled in its own slot; a second slot would mean that the
             // written page had been treated as a different texture.
             EXPECT_EQ(f.used(), 1);
         }},
        {"a CLUT change inside the texture's entries misses; outside them it matches",
         [](Cache_Fixture& f) {
             gs::Draw_Tex t = f.tex(gs::PSM_T4, 0, 2, 16, 16);
             t.csa = 1;
             gs::clut[16 + 0] = 0xA0;
             EXPECT_EQ(gs::tc_texel(t, 0, 0, 0), 0xA0u);
             gs::clut[16 + 0] = 0xA1;
             // The CLUT is changed by hand here, so its generation has to be moved by hand too;
             // the cache was given a pointer to this counter by tc_init.
             gs::clut_gen++;
             f.rebind();
             EXPECT_EQ(gs::tc_texel(t, 0, 0, 0), 0xA1u);
             EXPECT_EQ(f.used(), 2);
             EXPECT_EQ(f.cache->level_slot[0], 1);
             // A T4 texture at CSA 1 uses entries 16 to 31, so entry 100 lies outside them. The
             // slot still matches, and clut_seen moves up to the new generation.
             gs::clut[100] ^= 1;
             gs::clut_gen++;
             f.rebind();
             EXPECT_EQ(gs::tc_texel(t, 0, 0, 0), 0xA1u);
             EXPECT_EQ(f.used(), 2);
             EXPECT_EQ(f.cache->slots[1].clut_seen, gs::clut_gen);
         }},
        {"bound levels are spared when a full cache takes a slot", [](Cache_Fixture& f) {
             gs::Draw_Tex t = f.tex(gs::PSM_CT32, 0, 1, 16, 16);
             t.mip_tbp[1] = 32, t.mip_tbw[1] = 1;
             gs::tc_texel(t, 0, 0, 0);
             gs::tc_texel(t, 1, 0, 0);
             ASSERT_EQ(f.cache->level_slot[0], 0);
             ASSERT_EQ(f.cache->level_slot[1], 1);
             // Levels 0 and 1 hold slots 0 and 1, and these 62 lookups at distinct bases fill the
             // other slots up to 64. The next lookup must then take slot 2, the first one that is
             // not bound.
             for (uint32_t i = 0; i < 62; i++) gs::tc_lookup(f.tex(gs::PSM_CT32, 64 + 32 * i, 1, 16, 16), 0);
             EXPECT_EQ(f.used(), 64);
             EXPECT_EQ(gs::tc_lookup(f.tex(gs::PSM_CT32, 4000, 1, 16, 16), 0), 2);
             EXPECT_EQ(f.cache->slots[0].k.tbp, 0u);
             EXPECT_EQ(f.cache->slots[1].k.tbp, 32u);
         }},
        {"a full pool gives its tiles back in pool order", [](Cache_Fixture& f) {
             gs::Draw_Tex big = f.tex(gs::PSM_T8, 0, 16, 1024, 1024);
             // One texel in each 16 x 16 square is enough to decode its tile: 64 * 64 = 4096
             // lookups, which leave the pool with no fresh tile.
             for (uint32_t v = 0; v < 1024; v += 16)
                 for (uint32_t u = 0; u < 1024; u += 16) gs::tc_texel(big, 0, u, v);
             ASSERT_EQ(f.cache->fresh, gs::TC_TILES);
             const gs::Tc_Slot& s = f.cache->slots[0];
             EXPECT_EQ(s.tile_count, gs::TC_TILES);
             gs::Draw_Tex other = f.tex(gs::PSM_CT32, 8192, 1, 64, 64);
             f.rebind();
             gs::tc_texel(other, 0, 0, 0);
             // The map holds the pool index plus one, with 0 for no tile. The first new texel
             // takes pool tile 0 away from square 0, while square 1 still has tile 1, stored as 2.
             EXPECT_EQ(s.map[0], 0);
             EXPECT_EQ(s.map[1], 2);
             gs::tc_texel(other, 0, 16, 0);
             EXPECT_EQ(s.map[1], 0);
             EXPECT_EQ(s.tile_count, gs::TC_TILES - 2);
             EXPECT_EQ(f.cache->evict, 2u);
             // The evicted block decodes again into the next pool tile.
             f.rebind();
             gs::tc_texel(big, 0, 0, 0);
             EXPECT_EQ(s.map[0], 3);
         }},
    };
    for (const Step& c : cases) {
        SCOPED_TRACE(c.what);
        std::memset(gs::vram, 0, sizeof gs::vram);
        Cache_Fixture f;
        c.run(f);
    }
}

namespace {

// Copies the value straight into the register memory at a byte offset, without going through a
// register write handler.
void priv(uint32_t offset, uint64_t v) { std::memcpy(ps2::mem::gsregs + offset, &v, 8); }

// FRAME counts in pages, so the block number is divided by 32: block 2048 becomes page 64, and a
// base inside a page would be rounded down. The second XYZ2 write completes the sprite.
void flat_sprite(uint32_t fbp, uint32_t color) {
    regs({{gs::REG_FRAME_1, uint64_t(fbp >> 5) | uint64_t(1) << 16},
          {gs::REG_PRIM, 6},
          {gs::REG_RGBAQ, color},
          {gs::REG_XYZ2, xyz(0, 0)},
          {gs::REG_XYZ2, xyz(16, 16)}});
}

}  // namespace

// Alternates writes and display_frame calls; hints.fresh tells whether the picture was converted
// in the latest call. The sampled output at OUT_W + 1 is pixel (1, 1), whose alpha comes out as
// 0xFF whatever was drawn.
TEST(GsDisplayStamps, OnlyAWrittenPictureIsConvertedAgain) {
    draw_clear();
    priv(0x00, 1);
    priv(0x20, 0);
    priv(0x70, uint64_t(1) << 9);                    // block 0, 64 wide, CT32
    priv(0x80, uint64_t(63) << 32 | uint64_t(31) << 44);  // 64 x 32
    flat_sprite(FB, 0x112233);
    gs::display_frame();
    EXPECT_TRUE(gs::display_hints.fresh);
    EXPECT_EQ(gs::sw_output[gs::OUT_W + 1], 0xFF112233u);
    gs::display_frame();
    EXPECT_FALSE(gs::display_hints.fresh) << "nothing was written";
    flat_sprite(FB + 2048, 0x445566);
    gs::display_frame();
    EXPECT_FALSE(gs::display_hints.fresh) << "a draw elsewhere";
    flat_sprite(FB, 0x778899);
    gs::display_frame();
    EXPECT_TRUE(gs::display_hints.fresh) << "a draw into the shown buffer";
    EXPECT_EQ(gs::sw_output[gs::OUT_W + 1], 0xFF778899u);
    gs::display_frame();
    EXPECT_FALSE(gs::display_hints.fresh);
    // A one-pixel transfer to (5, 5) of the buffer at block 0. Its bytes 1, 2, 3, 4 form the word
    // 0x04030201, shown as 0xFF030201.
    regs({{gs::REG_BITBLTBUF, uint64_t(1) << 48},
          {gs::REG_TRXPOS, uint64_t(5) << 32 | uint64_t(5) << 48},
          {gs::REG_TRXREG, 1 | uint64_t(1) << 32},
          {gs::REG_TRXDIR, 0}});
    const uint8_t px[4] = {1, 2, 3, 4};
    gs::gs_image_write(px);
    gs::display_frame();
    EXPECT_TRUE(gs::display_hints.fresh) << "a transfer into the shown buffer";
    EXPECT_EQ(gs::sw_output[5 * gs::OUT_W + 5], 0xFF030201u);
}
