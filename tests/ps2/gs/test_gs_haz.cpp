// Page sets, the hazard tracker's counters on small draw sequences, and the
// shape overlap test against shapely's geometry.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <sstream>
#include <vector>
#include <unistd.h>

#include "draw_fixture.h"
#include "tests/guest/host_tool.h"

using namespace gstest;

namespace {

std::vector<uint32_t> pages_of(const gs::Page_Set& s) {
    std::vector<uint32_t> out;
    for (uint32_t p = 0; p < 512; p++)
        if (s.bits[p / 64] >> (p % 64) & 1) out.push_back(p);
    return out;
}

struct Mask_Case {
    const char* what;
    uint32_t psm, bp, bw, x0, y0, x1, y1;
    std::vector<uint32_t> want;
};

}  // namespace

TEST(GsPages, RectanglesMarkTheirPages) {
    std::vector<uint32_t> row0;  // x past 2048 wraps to the whole width: 32 page columns
    for (uint32_t p = 0; p < 32; p++) row0.push_back(p);
    const Mask_Case cases[] = {
        {"a base off the page boundary straddles two pages", gs::PSM_CT32, 1, 1, 0, 0, 64, 32, {0, 1}},
        {"aligned base, one page", gs::PSM_CT32, 32, 1, 0, 0, 64, 32, {1}},
        {"second page row of a 2-page-wide buffer", gs::PSM_CT32, 0, 2, 64, 32, 65, 33, {3}},
        {"x1 past 2048 covers the whole width", gs::PSM_CT32, 0, 32, 100, 0, 2049, 1, row0},
        {"x1 of exactly 2048 does not wrap", gs::PSM_CT32, 0, 32, 2047, 0, 2048, 1, {31}},
        {"empty rectangle", gs::PSM_CT32, 0, 1, 5, 5, 5, 9, {}},
        {"T8 pages are 128 x 64 and bw / 2 a row", gs::PSM_T8, 0, 4, 128, 64, 129, 65, {3}},
        {"T4 pages are 128 x 128", gs::PSM_T4, 0, 2, 0, 127, 1, 129, {0, 1}},
        {"CT16 pages are 64 x 64", gs::PSM_CT16, 0, 1, 0, 63, 1, 65, {0, 1}},
        {"T8H keeps the 32-bit page size", gs::PSM_T8H, 0, 1, 0, 31, 1, 33, {0, 1}},
        {"pages wrap at 512", gs::PSM_CT32, 511 * 32 + 16, 1, 0, 0, 1, 1, {0, 511}},
    };
    for (const Mask_Case& c : cases) {
        gs::Page_Set s{};
        gs::page_mask_rect(c.psm, c.bp, c.bw, c.x0, c.y0, c.x1, c.y1, s);
        EXPECT_EQ(pages_of(s), c.want) << c.what;
    }
    gs::Page_Set a{}, b{};
    gs::page_mask_rect(gs::PSM_CT32, 0, 1, 0, 0, 1, 1, a);
    gs::page_mask_rect(gs::PSM_CT32, 31, 1, 0, 0, 1, 1, b);
    EXPECT_TRUE(gs::pages_overlap(a, b));
    b = {};
    gs::page_mask_rect(gs::PSM_CT32, 32, 1, 0, 0, 1, 1, b);
    EXPECT_FALSE(gs::pages_overlap(a, b));
}

namespace {

// Tracking on, and a batch that nothing earlier touched: a read check over
// all of memory ends any batch that wrote, a transfer over all of it any
// batch that read.
void haz_fresh() {
    draw_clear();
    gs::haz_set(true);
    gs::haz_words_check(0, 16384);
    gs::haz_xfer(gs::PSM_CT32, 0, 16, 0, 0, 1024, 1024);
}

gs::Haz_Counts delta(const gs::Haz_Counts& a) {
    const gs::Haz_Counts& b = gs::haz_counts;
    return {b.batches - a.batches, b.raw - a.raw, b.xfer - a.xfer, b.read - a.read,
            b.hoist - a.hoist, b.snapshot - a.snapshot, b.ordered - a.ordered};
}

constexpr uint64_t PRIM_SPRITE_TEX = 6 | 1 << 4 | 1 << 8;  // sprite, TME, FST

// A CT32 texture at block bp, 64 x 64, clamped, nearest.
uint64_t tex0_at(uint32_t bp) { return uint64_t(bp) | uint64_t(1) << 14 | uint64_t(6) << 26 | uint64_t(6) << 30; }

// The flags of one textured sprite from x0 to x1 on row 0 whose u runs from
// u0 to u1, classified without drawing.
uint8_t sprite_flags(double x0, double x1, double u0, double u1) {
    regs({{gs::REG_TEX0_1, tex0_at(FB)}, {gs::REG_CLAMP_1, 1 | 1 << 2}, {gs::REG_PRIM, PRIM_SPRITE_TEX}});
    gs::Draw_State d = gs::draw_setup(PRIM_SPRITE_TEX);
    gs::vertex_queue[0] = {};
    gs::vertex_queue[0].x = float(x0), gs::vertex_queue[0].y = 0, gs::vertex_queue[0].u = float(u0);
    gs::vertex_queue[1] = gs::vertex_queue[0];
    gs::vertex_queue[1].x = float(x1), gs::vertex_queue[1].y = 1, gs::vertex_queue[1].u = float(u1),
    gs::vertex_queue[1].v = 1, gs::vertex_queue[1].q = 1;
    return gs::haz_prim(d, 6);
}

}  // namespace

TEST(GsHaz, SpriteSamplingItsOwnOutput) {
    struct Case {
        const char* what;
        double x0, x1, u0, u1;
        uint8_t flags;
        uint64_t snapshot, ordered;
    } cases[] = {
        {"every pixel samples the texel it writes", 0, 8, 0, 8, 0, 0, 0},
        {"each samples its left neighbour", 1, 9, 0, 8, 6, 1, 1},
        {"each samples its right neighbour", 0, 8, 1, 9, 2, 1, 0},
    };
    for (const Case& c : cases) {
        haz_fresh();
        gs::Haz_Counts before = gs::haz_counts;
        EXPECT_EQ(sprite_flags(c.x0, c.x1, c.u0, c.u1), c.flags) << c.what;
        gs::Haz_Counts d = delta(before);
        EXPECT_EQ(d.snapshot, c.snapshot) << c.what;
        EXPECT_EQ(d.ordered, c.ordered) << c.what;
        EXPECT_EQ(d.batches, 0u) << c.what;
    }
}

TEST(GsHaz, TriangleSamplingItsOwnFrame) {
    haz_fresh();
    constexpr uint64_t prim = 3 | 1 << 4 | 1 << 8;
    regs({{gs::REG_TEX0_1, tex0_at(FB)}, {gs::REG_CLAMP_1, 1 | 1 << 2}, {gs::REG_PRIM, prim}});
    gs::Draw_State d = gs::draw_setup(prim);
    gs::Vertex v{};
    gs::vertex_queue[0] = v;
    v.x = 16, v.u = 16;
    gs::vertex_queue[1] = v;
    v.y = 16, v.v = 16;
    gs::vertex_queue[2] = v;
    EXPECT_EQ(gs::haz_prim(d, 3), 6);
}

TEST(GsHaz, BatchesCutWhereDrawsTransfersAndReadsMeet) {
    // Draw into the texture's pages, then sample them: the second draw opens
    // a new batch.
    haz_fresh();
    gs::Haz_Counts before = gs::haz_counts;
    constexpr uint64_t flat_sprite = 6;
    regs({{gs::REG_PRIM, flat_sprite}, {gs::REG_XYZ2, xyz(0, 0)}, {gs::REG_XYZ2, xyz(8, 8)}});
    regs({{gs::REG_FRAME_1, uint64_t(TB + 1024) >> 5 | uint64_t(1) << 16},
          {gs::REG_TEX0_1, tex0_at(FB)},
          {gs::REG_PRIM, PRIM_SPRITE_TEX},
          {gs::REG_UV, uv(0, 0)},
          {gs::REG_XYZ2, xyz(0, 0)},
          {gs::REG_UV, uv(8, 8)},
          {gs::REG_XYZ2, xyz(8, 8)}});
    gs::Haz_Counts d = delta(before);
    EXPECT_EQ(d.batches, 1u);
    EXPECT_EQ(d.raw, 1u);

    // A transfer into pages no primitive of the batch touched is hoisted.
    before = gs::haz_counts;
    gs::haz_xfer(gs::PSM_CT32, 8192, 1, 0, 0, 8, 8);
    d = delta(before);
    EXPECT_EQ(d.hoist, 1u);
    EXPECT_EQ(d.batches, 0u);

    // One over the words the second draw sampled cuts the batch.
    before = gs::haz_counts;
    gs::haz_xfer(gs::PSM_CT32, FB, 1, 2, 2, 1, 1);
    d = delta(before);
    EXPECT_EQ(d.xfer, 1u);
    EXPECT_EQ(d.batches, 1u);

    // A read of what the batch wrote: the next draw writes, a read of the
    // same rectangle cuts, a read of a word beside it on the same page does
    // not.
    regs({{gs::REG_PRIM, flat_sprite}, {gs::REG_XYZ2, xyz(0, 0)}, {gs::REG_XYZ2, xyz(4, 4)}});
    before = gs::haz_counts;
    gs::haz_rect(gs::PSM_CT32, TB + 1024, 1, 8, 8, 4, 4);
    EXPECT_EQ(delta(before).read, 0u);
    gs::haz_rect(gs::PSM_CT32, TB + 1024, 1, 3, 3, 1, 1);
    EXPECT_EQ(delta(before).read, 1u);
    regs({{gs::REG_PRIM, flat_sprite}, {gs::REG_XYZ2, xyz(0, 0)}, {gs::REG_XYZ2, xyz(4, 4)}});
    before = gs::haz_counts;
    gs::haz_words_check(TB + 1024, TB + 1025);
    d = delta(before);
    EXPECT_EQ(d.read, 1u);
    EXPECT_EQ(d.batches, 1u);
}

TEST(GsOverlap, ShapesOfPrimitives) {
    gs::Vertex v[3]{};
    gs::Prim_Shape s;
    v[1].x = 10, v[1].y = 2;
    ASSERT_TRUE(gs::prim_box(v, 1, 1, s));
    const float line[4][2] = {{0, 0}, {10, 2}, {10, 3}, {0, 1}};
    for (int i = 0; i < 4; i++) {
        EXPECT_EQ(s.points[i][0], line[i][0]);
        EXPECT_EQ(s.points[i][1], line[i][1]);
    }
    EXPECT_FALSE(s.rect);
    EXPECT_EQ(s.box[3], 3.0f);

    v[0].x = 0.5f, v[0].y = 1.25f, v[1].x = 4.5f, v[1].y = 3.75f;
    ASSERT_TRUE(gs::prim_box(v, 6, 1, s));
    EXPECT_EQ(s.box[0], 0.5f);
    EXPECT_EQ(s.box[3], 3.75f);
    ASSERT_TRUE(gs::prim_box(v, 6, 2, s));
    EXPECT_EQ(s.box[0], 1.0f);
    EXPECT_EQ(s.box[3], 4.0f);
    EXPECT_TRUE(s.rect);

    v[1].x = 70000;
    EXPECT_FALSE(gs::prim_box(v, 6, 1, s));
    EXPECT_EQ(s.count, 0);
    v[1].x = NAN;
    EXPECT_FALSE(gs::prim_box(v, 3, 1, s));
    EXPECT_FALSE(gs::prim_box(v, 7, 1, s));

    // Two triangles on either side of one shared edge are apart; two
    // rectangles are never called apart, even far from each other.
    gs::Vertex t[3]{}, u[3]{};
    t[1].x = 10, t[2].y = 10;
    u[0].x = 10, u[1].y = 10, u[2].x = 10, u[2].y = 10;
    gs::Prim_Shape a, b;
    ASSERT_TRUE(gs::prim_box(t, 3, 1, a));
    ASSERT_TRUE(gs::prim_box(u, 3, 1, b));
    EXPECT_TRUE(gs::prims_separated(a, b, 1.0 / 256));
    EXPECT_TRUE(gs::boxes_overlap(gs::box_flip(a), b));
    t[0] = {}, t[1] = {}, t[1].x = 1, t[1].y = 1;
    u[0] = {}, u[0].x = 100, u[1] = u[0], u[1].x = 101, u[1].y = 1;
    ASSERT_TRUE(gs::prim_box(t, 6, 1, a));
    ASSERT_TRUE(gs::prim_box(u, 6, 1, b));
    EXPECT_FALSE(gs::prims_separated(a, b, 1.0 / 256));
    EXPECT_FALSE(gs::boxes_overlap(gs::box_flip(a), b));
}

TEST(GsOverlap, AgreesWithShapelyOnRandomShapes) {
    uint64_t seed = 45;
    auto rnd = [&](double lo, double hi) {
        seed = seed * 6364136223846793005ull + 1442695040888963407ull;
        return lo + (hi - lo) * double(seed >> 11) / double(1ull << 53);
    };
    auto random_shape = [&](gs::Prim_Shape& s) {
        gs::Vertex v[3]{};
        uint8_t kind = uint8_t(std::array<int, 4>{0, 1, 3, 6}[size_t(rnd(0, 4))]);
        for (auto& p : v) p.x = float(rnd(0, 40)), p.y = float(rnd(0, 40));
        if (kind == 6) v[1].x = v[0].x + float(rnd(0.5, 8)), v[1].y = v[0].y + float(rnd(0.5, 8));
        return gs::prim_box(v, kind, 1, s);
    };
    std::ostringstream in;
    std::vector<std::pair<gs::Prim_Shape, gs::Prim_Shape>> pairs;
    while (pairs.size() < 3000) {
        gs::Prim_Shape a, b;
        if (!random_shape(a) || !random_shape(b)) continue;
        // Slivers have no inside for either answer to talk about.
        auto area = [](const gs::Prim_Shape& s) {
            double sum = 0;
            for (int i = 0; i < s.count; i++) {
                const float* p = s.points[i];
                const float* q = s.points[(i + 1) % s.count];
                sum += double(p[0]) * q[1] - double(q[0]) * p[1];
            }
            return std::fabs(sum) / 2;
        };
        if (area(a) < 0.5 || area(b) < 0.5) continue;
        pairs.push_back({a, b});
        for (const gs::Prim_Shape* s : {&a, &b}) {
            in << int(s->count);
            for (int i = 0; i < s->count; i++) in << ' ' << s->points[i][0] << ' ' << s->points[i][1];
            in << ' ';
        }
        in << '\n';
    }
    // shapely is the Debian package: the system interpreter has it.
    std::string path = ::testing::TempDir() + "gs_overlap_cases_" + std::to_string(getpid()) + ".txt";
    std::ofstream(path) << in.str();
    int status = 0;
    std::string out = zl_test::run_tool("/usr/bin/python3 " ZL_SOURCE_DIR "/tests/ps2/gs/overlap_model.py < " + path, &status);
    std::remove(path.c_str());
    ASSERT_EQ(status, 0) << out;
    std::istringstream lines(out);
    int apart = 0, overlap = 0, wrong = 0;
    for (const auto& [a, b] : pairs) {
        std::string want;
        ASSERT_TRUE(std::getline(lines, want));
        bool sep = gs::prims_separated(a, b, 1.0 / 256);
        bool boxes = gs::boxes_overlap(gs::box_flip(a), b);
        if (want == "overlap") {
            overlap++;
            if (sep || !boxes) wrong++;
        } else if (want == "apart") {
            apart++;
            // Separating edges exist for any two convex shapes apart; only two
            // rectangles are left to the box test.
            if (boxes && !sep && !(a.rect && b.rect)) wrong++;
        }
    }
    EXPECT_EQ(wrong, 0);
    EXPECT_GT(apart, 300);
    EXPECT_GT(overlap, 300);
}
