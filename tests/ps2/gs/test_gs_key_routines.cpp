// The specialised routines against the generic ones: for every render-state
// key, random states that reduce to it, random local memory and random
// points, lines, triangles and sprites, drawn once through the routines the
// lookup picks and once through the generic routines, must leave the same
// bytes in local memory. And the lookup's fall-backs, state by state.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "draw_fixture.h"
#include "ps2/gs/keys_internal.h"

using namespace gstest;
using gs::Render_Key;
using gs::RENDER_KEYS;

namespace {

constexpr uint8_t TEX0 = 0x06, CLAMP = 0x08, TEX1 = 0x14, MIPTBP1 = 0x34, MIPTBP2 = 0x36, TEXA = 0x3B, FOGCOL = 0x3D,
                  SCISSOR = 0x40, ALPHA = 0x42, COLCLAMP = 0x46, TEST = 0x47, PABE = 0x49, FBA = 0x4A, FRAME = 0x4C,
                  ZBUF = 0x4E;
constexpr uint64_t IIP = 0x08, TME = 0x10, FGE = 0x20, ABE = 0x40, FST = 0x100;

struct Rng {
    std::mt19937_64 g;
    explicit Rng(uint64_t seed) : g(seed) {}
    uint32_t below(uint32_t n) { return uint32_t(g() % n); }
    bool chance(uint32_t percent) { return below(100) < percent; }
    uint64_t bits() { return g(); }
    float unit() { return float(g() >> 40) / float(1 << 24); }
};

const float NAN_F = std::numeric_limits<float>::quiet_NaN(), INF_F = std::numeric_limits<float>::infinity();

// Register values that reduce to key k, with every field the key leaves
// open drawn at random. Returns the PRIM attributes.
uint64_t key_regs(const Render_Key& k, Rng& r) {
    const bool depth = !(k.ztst == 1 && k.zmsk);
    const bool tme = k.tfx >= 0;
    uint64_t attrs = (r.chance(50) ? IIP : 0) | (tme ? TME : 0) | (k.fge ? FGE : 0) | (k.blend != 255 ? ABE : 0) |
                     (r.chance(50) ? FST : 0);
    static const uint32_t TEX_PSMS[] = {gs::PSM_CT32, gs::PSM_CT24, gs::PSM_CT16, gs::PSM_CT16S, gs::PSM_T8,
                                        gs::PSM_T4,   gs::PSM_T8H,  gs::PSM_T4HL, gs::PSM_T4HH};
    uint64_t tfx = tme ? uint64_t(k.tfx) : r.below(4), tcc = tme ? uint64_t(k.tcc) : r.below(2);
    reg(TEX0, uint64_t(r.below(16384)) | uint64_t(1 + r.below(4)) << 14 | uint64_t(TEX_PSMS[r.below(9)]) << 20 |
                  uint64_t(r.below(8)) << 26 | uint64_t(r.below(8)) << 30 | tcc << 34 | tfx << 35 |
                  uint64_t(r.chance(50) ? 0 : 2) << 51 | uint64_t(r.below(32)) << 56);
    reg(TEX1, uint64_t(r.below(2)) | uint64_t(r.below(4)) << 2 | uint64_t(r.below(2)) << 5 |
                  uint64_t(r.below(6)) << 6 | uint64_t(r.below(4)) << 19 | uint64_t(r.below(4096)) << 32);
    reg(CLAMP, r.bits() & 0xFFFFFFFFFFFull);
    reg(MIPTBP1, r.bits());
    reg(MIPTBP2, r.bits());
    reg(TEXA, r.bits());
    reg(FOGCOL, r.bits() & 0xFFFFFF);

    uint64_t fbmsk = k.fbmsk ? (r.chance(20) ? 0xFFFFFFFF : r.chance(30) ? 0xFF000000 : (r.bits() | 1)) & 0xFFFFFFFF
                             : 0;
    if (k.fbmsk && fbmsk == 0) fbmsk = 1;
    reg(FRAME, uint64_t(r.below(48)) | uint64_t(1 + r.below(4)) << 16 | uint64_t(k.fpsm) << 24 | fbmsk << 32);
    static const uint32_t Z_PSMS[] = {0, 1, 2, 10};
    uint64_t zpsm = depth ? uint64_t(k.zpsm & 0xF) : Z_PSMS[r.below(4)];
    bool zmsk = depth ? k.zmsk : true;
    bool zte = depth || r.chance(50);
    uint64_t ztst = depth ? uint64_t(k.ztst) : zte ? 1 : r.below(4);
    if (!zte && r.chance(50)) zmsk = r.chance(50);  // ZBUF's own bits do not count without ZTE
    reg(ZBUF, uint64_t(r.below(48)) | zpsm << 24 | uint64_t(zmsk) << 32);

    bool ate = k.atst != 1 || r.chance(50);
    uint64_t atst = k.atst != 1 ? uint64_t(k.atst) : ate ? 1 : r.below(8);
    uint64_t afail = k.atst != 1 ? uint64_t(k.afail) : r.below(4);
    // Alphas of 0, 128 and 255 are common, so that EQUAL passes now and then.
    static const uint64_t COMMON_ALPHAS[] = {0, 0x80, 0xFF};
    uint64_t aref = r.chance(40) ? COMMON_ALPHAS[r.below(3)] : r.below(256);
    reg(TEST, uint64_t(ate) | atst << 1 | aref << 4 | afail << 12 | uint64_t(k.date != 0) << 14 |
                  uint64_t(k.date == 2) << 15 | uint64_t(zte) << 16 | ztst << 17);
    uint64_t blend = k.blend != 255 ? uint64_t(k.blend) : r.below(256);
    reg(ALPHA, blend | uint64_t(r.chance(30) ? 0x80 : r.below(256)) << 32);
    reg(COLCLAMP, 1);
    reg(PABE, 0);
    reg(FBA, 0);
    uint32_t sx0 = r.below(40), sy0 = r.below(40);
    reg(SCISSOR, uint64_t(sx0) | uint64_t(sx0 + r.below(90)) << 16 | uint64_t(sy0) << 32 |
                     uint64_t(sy0 + r.below(70)) << 48);
    return attrs;
}

float pick_float(Rng& r, float lo, float hi) {
    switch (r.below(40)) {
    case 0: return NAN_F;
    case 1: return INF_F;
    case 2: return -INF_F;
    case 3: return 0.0f;
    case 4: return -1e30f;
    default: return lo + (hi - lo) * r.unit();
    }
}

gs::Vertex random_vertex(Rng& r, const gs::Draw_State& ds) {
    gs::Vertex v{};
    // Positions as the register writer makes them: 1/16 pixel steps,
    // around the scissor.
    auto pos = [&](uint32_t lo, uint32_t hi) {
        int32_t p = int32_t(lo) * 16 - 96 + int32_t(r.below((hi - lo) * 16 + 192));
        if (r.chance(10)) p = int32_t(r.chance(50) ? lo : hi + 1) * 16;  // on the scissor edge
        return float(p) * 0.0625f;
    };
    v.x = pos(ds.scissor[0], ds.scissor[1]);
    v.y = pos(ds.scissor[2], ds.scissor[3]);
    if (r.chance(30)) {
        // Positions off the 1/16 grid, whose edge values round, so that
        // the order of the edge arithmetic shows.
        v.x += r.unit() * 0.0625f;
        v.y += r.unit() * 0.0625f;
    }
    switch (r.below(8)) {
    case 0: v.z = std::numeric_limits<double>::quiet_NaN(); break;
    case 1: v.z = -double(r.below(100000)); break;
    case 2: v.z = 4294967296.0 * 3; break;
    case 3: v.z = double(r.below(0x20000)); break;
    default: v.z = double(uint32_t(r.bits())); break;
    }
    for (float& c : v.c) c = r.chance(30) ? float(r.chance(50) ? 255 : r.chance(50) ? 128 : 0) : float(r.below(256));
    v.s = pick_float(r, -2.0f, 2.0f);
    v.t = pick_float(r, -2.0f, 2.0f);
    switch (r.below(6)) {
    case 0: v.q = 0.0f; break;
    case 1: v.q = -pick_float(r, 0.01f, 4.0f); break;
    case 2: v.q = 1.0f; break;
    default: v.q = pick_float(r, 0.01f, 4.0f); break;
    }
    v.u = float(r.below(16 * 300)) * 0.0625f;
    v.v = float(r.below(16 * 300)) * 0.0625f;
    v.fog = float(r.below(256));
    return v;
}

struct Prim {
    uint8_t type;
    gs::Vertex v[3];
};

Prim random_prim(Rng& r, const gs::Draw_State& ds) {
    static const uint8_t TYPES[] = {0, 1, 3, 3, 3, 6, 6, 6};
    Prim p{TYPES[r.below(8)], {random_vertex(r, ds), random_vertex(r, ds), random_vertex(r, ds)}};
    if (p.type == 6 && r.chance(60)) {
        // A short sprite row of 1 to 8 pixels.
        p.v[1].x = std::ceil(p.v[0].x) + float(r.below(8)) + float(r.below(16)) * 0.0625f;
        p.v[1].y = p.v[0].y + 1 + float(r.below(4));
    }
    return p;
}

void draw(gs::Draw_State& ds, const Prim& p) {
    switch (p.type) {
    case 0: gs::point_setup(ds, p.v[0]); break;
    case 1: gs::line_setup(ds, p.v[0], p.v[1]); break;
    case 3: gs::tri_setup(ds, p.v[0], p.v[1], p.v[2]); break;
    default: gs::sprite_setup(ds, p.v[0], p.v[1]); break;
    }
}

void fill_random(uint32_t* words, size_t count, uint64_t seed) {
    uint64_t x = seed | 1;
    for (size_t i = 0; i < count; i++) {
        x ^= x << 13, x ^= x >> 7, x ^= x << 17;
        words[i] = uint32_t(x >> 16);
    }
}

gs::Draw_State build(uint64_t attrs, bool generic) {
    gs::sw_force_generic = generic;
    gs::Draw_State ds = gs::draw_setup(attrs);
    gs::sw_force_generic = false;
    return ds;
}

}  // namespace

TEST(GsSpecial, EveryKeyStoresWhatTheGenericRoutinesStore) {
    draw_clear();
    std::vector<uint32_t> start(gs::VRAM_WORDS), special(gs::VRAM_WORDS);
    int reached[gs::KEY_COUNT] = {}, drawn[gs::KEY_COUNT] = {};
    for (int key = 0; key < gs::KEY_COUNT; key++) {
        Rng r(0x5eed0000 + uint64_t(key));
        for (int round = 0; round < 16; round++) {
            uint64_t attrs = key_regs(RENDER_KEYS[key], r);
            fill_random(gs::clut, 512, r.bits());
            gs::Draw_State spec = build(attrs, false), gen = build(attrs, true);
            int got = gs::key_index(spec);
            ASSERT_EQ(got, key) << "round " << round;
            ASSERT_EQ(spec.tri_span_fn, gs::KEY_TRI_SPANS[size_t(key)]);
            ASSERT_EQ(gen.tri_span_fn, gs::sw_tri_span);
            reached[got]++;
            std::vector<Prim> prims;
            for (int i = 0; i < 6; i++) prims.push_back(random_prim(r, spec));
            fill_random(start.data(), start.size(), r.bits());
            std::memcpy(gs::vram, start.data(), sizeof gs::vram);
            for (const Prim& p : prims) draw(spec, p);
            std::memcpy(special.data(), gs::vram, sizeof gs::vram);
            std::memcpy(gs::vram, start.data(), sizeof gs::vram);
            for (const Prim& p : prims) draw(gen, p);
            drawn[key] += std::memcmp(start.data(), gs::vram, sizeof gs::vram) != 0;
            if (std::memcmp(special.data(), gs::vram, sizeof gs::vram) != 0) {
                size_t i = 0;
                while (special[i] == gs::vram[i]) i++;
                size_t n = 0;
                for (size_t j = 0; j < special.size(); j++) n += special[j] != gs::vram[j];
                FAIL() << "key " << key << " round " << round << ": " << n << " words differ, first at " << i
                       << ": specialised " << std::hex << special[i] << " generic " << gs::vram[i]
                       << (start[i] == gs::vram[i] ? " (generic left it)" : "");
            }
        }
    }
    // Every key is reached and stores something, and most rounds do.
    int all_drawn = 0;
    for (int key = 0; key < gs::KEY_COUNT; key++) {
        EXPECT_GT(reached[key], 0) << "key " << key;
        EXPECT_GE(drawn[key], 2) << "key " << key;
        all_drawn += drawn[key];
    }
    EXPECT_GE(all_drawn, gs::KEY_COUNT * 16 * 3 / 4);
}

namespace {

// A state of key 7 (MODULATE with TCC clear into CT32, no depth work, no
// blending, fog or alpha test), changed by one register write.
struct Lookup_Case {
    const char* name;
    uint8_t reg;
    uint64_t value;
    uint64_t attrs_xor;
    int want;  // key index, -1 for the generic routines
};

void key7_state() {
    draw_clear();
    reg(TEX0, uint64_t(TB) | uint64_t(1) << 14 | uint64_t(3) << 26 | uint64_t(3) << 30);
    reg(COLCLAMP, 1);
}

}  // namespace

TEST(GsSpecial, LookupFallsBackOutsideTheTable) {
    const uint64_t z16s = uint64_t(ZB >> 5) | uint64_t(0xA) << 24;
    const Lookup_Case cases[] = {
        {"the plain state", 0, 0, 0, 7},
        {"PABE", PABE, 1, 0, -1},
        {"FBA", FBA, 1, 0, -1},
        {"COLCLAMP clear", COLCLAMP, 0, 0, -1},
        {"HIGHLIGHT", TEX0, uint64_t(TB) | uint64_t(1) << 14 | uint64_t(2) << 35, 0, -1},
        {"HIGHLIGHT2", TEX0, uint64_t(TB) | uint64_t(1) << 14 | uint64_t(3) << 35, 0, -1},
        {"ZTST NEVER", TEST, 1u << 16, 0, -1},
        {"PSMZ16 in use", ZBUF, uint64_t(ZB >> 5) | uint64_t(2) << 24, 0, -1},
        {"a Z format without a cursor", ZBUF, uint64_t(ZB >> 5) | uint64_t(5) << 24, 0, -1},
        {"alpha test LESS", TEST, 1 | 2 << 1, 0, -1},
        {"alpha test LEQUAL", TEST, 1 | 3 << 1, 0, -1},
        {"a CT16S frame", FRAME, uint64_t(1) << 16 | uint64_t(10) << 24, 0, -1},
        {"a T8 frame", FRAME, uint64_t(1) << 16 | uint64_t(19) << 24, 0, -1},
        // ZBUF's format and mask do not count without depth work.
        {"ZTE clear over any ZBUF", ZBUF, uint64_t(ZB >> 5) | uint64_t(2) << 24, 0, 7},
        {"ZTST ALWAYS with ZMSK", TEST, 1u << 16 | 1u << 17, 0, 7},
        {"ATST ALWAYS with AFAIL", TEST, 1 | 1 << 1 | 3 << 12, 0, 7},
        {"TME clear with TCC set", TEX0, uint64_t(TB) | uint64_t(1) << 34, TME, 60},
        {"ZTST ALWAYS writing Z16S", ZBUF, z16s, 0, -1},  // the no-Z-read store form has no MODULATE TCC 0 key
    };
    for (const Lookup_Case& c : cases) {
        key7_state();
        if (c.reg) reg(c.reg, c.value);
        if (c.reg == ZBUF && c.value == z16s) reg(TEST, 1u << 16 | 1u << 17);
        if (c.reg == ZBUF && (c.value >> 24 & 0xF) != 2 && c.value != z16s) reg(TEST, 1u << 16 | 2u << 17);
        if (c.reg == ZBUF && (c.value >> 24 & 0xF) == 2 && c.want < 0) reg(TEST, 1u << 16 | 2u << 17);
        gs::Draw_State ds = gs::draw_setup(TME ^ c.attrs_xor);
        EXPECT_EQ(gs::key_index(ds), c.want) << c.name;
        if (c.want < 0) {
            EXPECT_EQ(ds.pixel_fn, gs::sw_pixel) << c.name;
            EXPECT_EQ(ds.tri_span_fn, gs::sw_tri_span) << c.name;
            EXPECT_EQ(ds.sprite_span_fn, gs::sw_sprite_span) << c.name;
        } else {
            EXPECT_EQ(ds.pixel_fn, gs::KEY_PIXELS[size_t(c.want)]) << c.name;
            EXPECT_EQ(ds.sprite_span_fn, gs::KEY_SPRITE_SPANS[size_t(c.want)]) << c.name;
        }
    }
}

TEST(GsSpecial, DestinationAlphaTestSelectsByDatm) {
    // Key 21: untextured, Z24 written under ALWAYS, blend (Cs - Cd) * FIX + Cd,
    // NEVER with FB_ONLY, DATE with DATM 1.
    draw_clear();
    reg(COLCLAMP, 1);
    reg(ZBUF, uint64_t(ZB >> 5) | uint64_t(1) << 24);
    reg(ALPHA, 0 | 1 << 2 | 2 << 4 | 1 << 6);
    const uint64_t test = 1 | 0 << 1 | 1 << 12 | 1 << 14 | 1u << 16 | 1u << 17;
    reg(TEST, test | 1 << 15);
    EXPECT_EQ(gs::key_index(gs::draw_setup(ABE)), 21);
    reg(TEST, test);
    EXPECT_EQ(gs::key_index(gs::draw_setup(ABE)), -1);
}

namespace {

// Words that differ after drawing the triangles once through the state's
// specialised routines and once through the generic ones, from the same
// memory.
size_t special_generic_diff(uint64_t attrs, const std::vector<Prim>& prims) {
    std::vector<uint32_t> special(gs::VRAM_WORDS);
    gs::Draw_State spec = build(attrs, false), gen = build(attrs, true);
    fill_random(gs::vram, gs::VRAM_WORDS, 99);
    for (const Prim& p : prims) draw(spec, p);
    std::memcpy(special.data(), gs::vram, sizeof gs::vram);
    fill_random(gs::vram, gs::VRAM_WORDS, 99);
    for (const Prim& p : prims) draw(gen, p);
    size_t n = 0;
    for (size_t j = 0; j < special.size(); j++) n += special[j] != gs::vram[j];
    return n;
}

// A 640 x 448 CT32 frame with a Z32 buffer behind it: key 60 (colours only)
// without depth work, key 32 (Z32 written under ALWAYS) with it.
void wide_frame(bool z_written) {
    draw_clear();
    reg(COLCLAMP, 1);
    reg(FRAME, uint64_t(10) << 16);
    reg(ZBUF, uint64_t(280) | uint64_t(!z_written) << 32);
    reg(TEST, z_written ? 1u << 16 | 1u << 17 : 0);
    reg(SCISSOR, uint64_t(639) << 16 | uint64_t(447) << 48);
}

}  // namespace

TEST(GsSpecial, WideGouraudRowsOnAndOffTheGrid) {
    // Full-width Gouraud triangles on the 1/16 grid, where each row's edge
    // steps are exact, rows starting at every column of a block.
    for (bool z_written : {false, true}) {
        wide_frame(z_written);
        ASSERT_EQ(gs::key_index(build(IIP, false)), z_written ? 32 : 60);
        Rng r(0x6a0 + uint64_t(z_written));
        std::vector<Prim> prims;
        for (int i = 0; i < 24; i++) {
            Prim p{3, {}};
            for (gs::Vertex& v : p.v) {
                v.x = float(r.below(640 * 16)) * 0.0625f;
                v.y = float(r.below(448 * 16)) * 0.0625f;
                v.z = double(0xC0000000u + r.below(0x3FFFFFFF));
                for (float& ch : v.c) ch = float(r.below(256));
                v.q = 1.0f;
            }
            prims.push_back(p);
        }
        EXPECT_EQ(special_generic_diff(IIP, prims), 0u) << (z_written ? "Z32" : "colour");
    }
    // Off the grid: the edge between the first two vertices has a dy of
    // about 1.4e-6, with finer bits than its edge values (about 1e5) keep,
    // so that each step of a row rounds and stepping by multiples of dy
    // would give other values; the Z plane crosses the Z32 range along row
    // 200 only, steeply enough that the edge values' last bits show in the
    // Z words.
    wide_frame(true);
    const double A = 2e9 + 1e15, B = 2e9 - 1e15;
    Prim sliver{3, {}};
    const float xs[3] = {0.0001234f, 639.0f, 320.0f}, ys[3] = {0.0000567f, 0.0000581f, 400.0f};
    for (int i = 0; i < 3; i++) {
        sliver.v[i].x = xs[i];
        sliver.v[i].y = ys[i];
        sliver.v[i].z = i < 2 ? A : B;
        sliver.v[i].c[0] = sliver.v[i].c[1] = sliver.v[i].c[2] = 40.0f * float(i);
        sliver.v[i].q = 1.0f;
    }
    EXPECT_EQ(special_generic_diff(IIP, {sliver}), 0u) << "off the grid";
}
