// The GPU renderer's decisions that need no picture: device choice over
// made-up devices, memory type choice, the cache header check, the footprint
// test, the block walk against a per-pixel brute force, the pass rules for
// primitives, and (on a Vulkan device) the batch flush's skips, clips and
// pipeline binds, the scaled-content marks of host writes and copies, and
// the barriers that let the host read what a transfer wrote.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>

#include "ps2/gs/hw_internal.h"
#include "tests/ps2/gs/hw_fixture.h"

namespace gs = ps2::gs;

namespace {

constexpr uint32_t V13 = VK_MAKE_API_VERSION(0, 1, 3, 0);
constexpr VkQueueFlags GC = VK_QUEUE_GRAPHICS_BIT | VK_QUEUE_COMPUTE_BIT;

// Family 0 can present but only does transfers; family 1 does graphics and compute. The expected
// family is therefore 1 wherever a device is chosen, and a result of 0 would mean the queue flags
// were ignored.
gs::Vk_Candidate dev(VkPhysicalDeviceType type, bool interlock, bool present = true, uint32_t api = V13) {
    return {"d", api, type, true, true, true, interlock, {{VK_QUEUE_TRANSFER_BIT, true}, {GC, present}}};
}

TEST(HwDevice, ChoiceScoresTypesInterlockAndPresentation) {
    auto D = VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU, I = VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU,
         C = VK_PHYSICAL_DEVICE_TYPE_CPU;
    // A discrete device with interlock would otherwise score well, so the missing feature alone
    // has to rule it out.
    gs::Vk_Candidate no_sync2 = dev(D, true);
    no_sync2.sync2 = false;
    struct Case {
        const char* what;
        std::vector<gs::Vk_Candidate> devices;
        bool refused;
        int device;
        uint32_t family;
    } cases[] = {
        {"equal scores: the first wins", {dev(D, false), dev(D, false)}, false, 0, 1},
        {"discrete beats integrated", {dev(I, false), dev(D, false)}, false, 1, 1},
        {"integrated with interlock beats discrete", {dev(D, false), dev(I, true)}, false, 1, 1},
        {"refused interlock: discrete again", {dev(D, false), dev(I, true)}, true, 0, 1},
        {"a family that cannot present is passed over", {dev(I, false), dev(D, true, false)}, false, 0, 1},
        {"below 1.3 is skipped", {dev(D, false, true, VK_MAKE_API_VERSION(0, 1, 2, 0)), dev(C, false)}, false, 1, 1},
        {"a CPU gets no interlock bonus", {dev(C, true), dev(VK_PHYSICAL_DEVICE_TYPE_OTHER, false)}, false, 1, 1},
        {"missing synchronization2 is skipped", {no_sync2}, false, -1, 0},
    };
    for (const Case& c : cases) {
        // The second argument makes interlock a requirement, which the last check of this test
        // turns on. The fourth says interlock was refused, which takes its bonus away: the same
        // two devices give 1 without it and 0 with it.
        gs::Vk_Choice ch = gs::vk_choose(c.devices, false, true, c.refused);
        EXPECT_EQ(ch.device, c.device) << c.what;
        // With no device chosen (-1) there is no family worth comparing.
        if (c.device >= 0) {
            EXPECT_EQ(ch.family, c.family) << c.what;
        }
    }
    // Required interlock drops devices without it.
    std::vector<gs::Vk_Candidate> two{dev(D, false), dev(I, true)};
    EXPECT_EQ(gs::vk_choose(two, true, true, false).device, 1);
}

TEST(HwDevice, MemoryTypeChoice) {
    // Three types that differ in one respect each: 0 is device local, 1 is host visible and
    // coherent, 2 is host visible and cached but not coherent.
    VkPhysicalDeviceMemoryProperties p{};
    p.memoryTypeCount = 3;
    p.memoryTypes[0].propertyFlags = VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT;
    p.memoryTypes[1].propertyFlags = VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
    p.memoryTypes[2].propertyFlags = VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_CACHED_BIT;
    auto host = VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
    EXPECT_EQ(gs::vk_mem_pick(p, 0x7, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT), 0);
    // The second argument is a bit mask of allowed types. 0x6 leaves out type 0, the only device
    // local one, so the search fails with -1.
    EXPECT_EQ(gs::vk_mem_pick(p, 0x6, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT), -1);
    // No coherent cached type: the coherent one without HOST_CACHED.
    EXPECT_EQ(gs::vk_mem_pick(p, 0x7, host | VK_MEMORY_PROPERTY_HOST_CACHED_BIT), 1);
    // Type 2 is the only one allowed and has exactly the flags asked for, so no fallback is
    // needed.
    EXPECT_EQ(gs::vk_mem_pick(p, 0x4, VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_CACHED_BIT), 2);
    p.memoryTypeCount = 32;
    // The highest possible index. Its bit is the top bit of the mask, and type 31 has no flags,
    // which is enough when none are asked for.
    EXPECT_EQ(gs::vk_mem_pick(p, 0x80000000u, 0), 31);
    EXPECT_EQ(gs::vk_mem_flags_text(VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT | VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT),
              "{DEVICE_LOCAL,HOST_VISIBLE}");
}

TEST(HwDevice, CacheHeaderNamesThisDevice) {
    uint8_t uuid[VK_UUID_SIZE];
    for (uint32_t i = 0; i < VK_UUID_SIZE; i++) uuid[i] = uint8_t(i * 7);
    // The data is longer than the 32-byte header, so a good cache may carry a payload after it,
    // and the length test below needs 65 to exceed the size.
    std::vector<uint8_t> good(64, 0xAB);
    // Header layout: four 32-bit words for length, version, vendor and device, then the 16-byte
    // UUID from byte 16, 32 bytes in all.
    uint32_t head[4] = {32, VK_PIPELINE_CACHE_HEADER_VERSION_ONE, 0x10005, 0x1234};
    std::memcpy(good.data(), head, 16);
    std::memcpy(good.data() + 16, uuid, VK_UUID_SIZE);
    EXPECT_TRUE(gs::vk_cache_header_ok(good, 0x10005, 0x1234, uuid));
    // 31 bytes end one byte before the UUID does, so the size must be tested before the fields are
    // compared.
    EXPECT_FALSE(gs::vk_cache_header_ok(std::span(good).first(31), 0x10005, 0x1234, uuid)) << "truncated";
    EXPECT_FALSE(gs::vk_cache_header_ok(good, 0x10DE, 0x1234, uuid)) << "another vendor";
    EXPECT_FALSE(gs::vk_cache_header_ok(good, 0x10005, 0x1235, uuid)) << "another device";
    uint8_t other[VK_UUID_SIZE] = {};
    EXPECT_FALSE(gs::vk_cache_header_ok(good, 0x10005, 0x1234, other)) << "another driver build";
    std::vector<uint8_t> big = good;
    // The data holds 64 bytes, so a claimed length of 65 is the smallest that runs past the end.
    // All other fields still match.
    uint32_t huge = 65;
    std::memcpy(big.data(), &huge, 4);
    EXPECT_FALSE(gs::vk_cache_header_ok(big, 0x10005, 0x1234, uuid)) << "header longer than the data";
    std::vector<uint8_t> empty;
    EXPECT_FALSE(gs::vk_cache_header_ok(empty, 0x10005, 0x1234, uuid));
}

// One bit per page in 64-bit words: page 70 is bit 6 of word 1. The page must be below 512.
void page_add(gs::Page_Set& s, uint32_t p) { s.bits[p / 64] |= uint64_t(1) << (p % 64); }

TEST(HwRecord, FootprintConflicts) {
    gs::Hw_Footprint w5{}, r5{}, r6{}, x5{}, span{}, clut{};
    page_add(w5.writes, 5);
    page_add(r5.reads, 5);
    page_add(r6.reads, 6);
    page_add(x5.excl, 5);
    span.span = {100, 200};
    clut.clut = true;
    struct Case {
        const char* what;
        gs::Hw_Footprint before, job;
        bool draws, due_incomplete, conflict;
    } cases[] = {
        {"reads after reads", r5, r5, false, false, false},
        {"read of a written page", w5, r5, false, false, true},
        {"write of a read page", r5, w5, false, false, true},
        {"write after write", w5, w5, false, false, true},
        {"disjoint pages", w5, r6, false, false, false},
        {"any draw since the barrier", r6, r5, true, false, true},
        {"a barrier due with no footprint", r6, r5, false, true, true},
        {"shared exclusive pages", x5, x5, false, false, true},
        {"overlapping spans", span, span, false, false, true},
        {"both use the CLUT", clut, clut, false, false, true},
    };
    // The cases overwrite parts of the global renderer state, which the GPU tests further down
    // also use, so it is saved here and put back at the end.
    gs::Hw_State saved = gs::hw;
    for (const Case& c : cases) {
        // Each case starts with an empty footprint and all three flags down, so nothing carries
        // over from the case before.
        gs::hw.pass_fp = gs::Hw_Footprint{};
        gs::hw.barrier_due = false;
        gs::hw.footprint_complete = false;
        gs::hw.draws_since_barrier = false;
        gs::hw_footprint_add(c.before);
        gs::hw.draws_since_barrier = c.draws;
        // The flags of the case are set after hw_footprint_add, so they hold whatever the add did
        // to them. An incomplete footprint cannot prove the pages disjoint, so pages 6 and 5
        // conflict here although they do not meet.
        if (c.due_incomplete) gs::hw.footprint_complete = false;
        EXPECT_EQ(gs::hw_conflicts(c.job), c.conflict) << c.what;
    }
    gs::Hw_Footprint lo{}, hi{};
    // Spans are half open: [0, 100) and [100, 101) touch but share nothing, and a comparison with
    // <= would report a conflict.
    lo.span = {0, 100};
    hi.span = {100, 101};
    gs::hw.pass_fp = gs::Hw_Footprint{};
    gs::hw.draws_since_barrier = false;
    gs::hw_footprint_add(lo);
    EXPECT_FALSE(gs::hw_conflicts(hi)) << "adjacent half-open spans";
    gs::hw = saved;
}

// The blocks a rectangle covers, pixel by pixel, through the software
// renderer's own address functions.
void brute_blocks(uint32_t psm, uint32_t bp, uint32_t bw, int x0, int y0, int x1, int y1,
                  std::vector<uint32_t>& masks) {
    masks.assign(512, 0);
    for (int y = y0; y <= y1; y++)
        for (int x = x0; x <= x1; x++) {
            // The address gives a 32-bit word. 64 words make a block and 32 blocks a page, so word
            // 2112 is block 33, which is bit 1 of page 1. Pages wrap at 512. Both corners of the
            // rectangle are included.
            uint32_t word = gs::texel_word(psm, bp, bw, uint32_t(x), uint32_t(y));
            uint32_t block = word / 64;
            masks[(block / 32) % 512] |= 1u << (block % 32);
        }
}

TEST(HwHazard, RectBlocksAgainstPerPixelWalk) {
    const uint32_t psms[] = {0, 1, 2, 10, 19, 20, 27, 36, 44, 48, 49, 50, 58};
    // A fixed seed gives the same 300 rectangles on each run, so a failure can be repeated.
    std::mt19937 rng(48);
    for (int n = 0; n < 300; n++) {
        uint32_t psm = psms[rng() % 13];
        bool aligned = n % 2 == 0;
        // 32 blocks make a page, so a multiple of 32 is page aligned, and the added 1 to 31 moves
        // the base inside a page. Wide rectangles have n % 4 == 1 and are therefore all unaligned.
        uint32_t bp = (rng() % 400) * 32 + (aligned ? 0 : 1 + rng() % 31);
        uint32_t bw = 2 + rng() % 8;
        int w = int(bw * 64);
        // Every fourth rectangle reaches past the buffer's width.
        bool wide = n % 4 == 1;
        // The corners are inclusive: x1 is at most w - 1, so a rectangle that is not wide stays
        // inside the buffer's width.
        int x0 = int(rng() % uint32_t(w - 1)), x1 = x0 + int(rng() % uint32_t(w - x0));
        if (wide) x1 = std::min(2047, x0 + w + int(rng() % 200));
        int y0 = int(rng() % 300), y1 = y0 + int(rng() % 100);
        std::vector<uint32_t> want;
        brute_blocks(psm, bp, bw, x0, y0, x1, y1, want);
        // The marks accumulate in the global pass, so it is emptied before each rectangle.
        gs::pass = gs::Hw_Pass{};
        // With null masks and pages this is the marking form: it ors the given bits, here all 32,
        // into pass.written for the blocks it touches.
        gs::hw_rect_blocks(psm, bp, bw, x0, y0, x1, y1, ~0u, nullptr, nullptr);
        for (uint32_t p = 0; p < 512; p++) {
            // The page bit decides whether blocks[p] counts. A page without it is taken as having
            // no marks, whatever its word holds.
            bool in = gs::pass.written.pages.bits[p / 64] >> (p % 64) & 1;
            uint32_t got = in ? gs::pass.written.blocks[p] : 0;
            SCOPED_TRACE(testing::Message() << "psm " << psm << " bp " << bp << " bw " << bw << " rect " << x0 << ","
                                            << y0 << "-" << x1 << "," << y1 << " page " << p);
            // Every touched block is marked; with a page-aligned base the
            // walk marks no more than that.
            ASSERT_EQ(got & want[p], want[p]);
            if (aligned && !wide) {
                ASSERT_EQ(got, want[p]);
            }
        }
        // The query form hits exactly where the marks are.
        std::vector<uint32_t> masks(512, 0);
        gs::Page_Set pages{};
        for (uint32_t p = 0; p < 512; p++)
            if (want[p]) {
                // w & -w keeps the lowest set bit: 0b1100 gives 0b0100. A single block on the
                // first touched page is the smallest overlap the query has to find.
                masks[p] = want[p] & (0u - want[p]);  // one touched block
                page_add(pages, p);
                break;
            }
        EXPECT_TRUE(gs::hw_rect_blocks(psm, bp, bw, x0, y0, x1, y1, 0, masks.data(), &pages));
    }
    // Past the buffer width the walk covers whole pages, up to the page
    // that the rectangle's last column reaches.
    gs::pass = gs::Hw_Pass{};
    // The buffer is 64 pixels wide and column 100 lies in the second page column, so pages 0 and 1
    // are marked in full and the page bits are 0b11.
    gs::hw_rect_blocks(0, 0, 1, 0, 0, 100, 0, ~0u, nullptr, nullptr);
    EXPECT_EQ(gs::pass.written.blocks[0], ~0u);
    EXPECT_EQ(gs::pass.written.blocks[1], ~0u);
    EXPECT_EQ(gs::pass.written.pages.bits[0], 3u);
    gs::pass = gs::Hw_Pass{};
}

// A 640-pixel-wide frame with its Z buffer placed elsewhere. The scissor bounds are inclusive, so
// 639 is the last column inside the ten 64-pixel units of fbw.
gs::Draw_State buffer_state(uint32_t fpsm) {
    gs::Draw_State ds{};
    ds.fbp = 0, ds.fbw = 10, ds.fpsm = fpsm, ds.zpsm = 48, ds.zbp = 0x1000;
    ds.scissor[0] = 0, ds.scissor[1] = 639, ds.scissor[2] = 0, ds.scissor[3] = 447;
    return ds;
}

// Two opposite corners are enough for a sprite; the third vertex stays zero. A failed prim_box
// marks the calling test as failed but the shape is still returned.
gs::Prim_Shape sprite(float x0, float y0, float x1, float y1) {
    gs::Vertex v[3]{};
    v[0].x = x0, v[0].y = y0, v[1].x = x1, v[1].y = y1;
    gs::Prim_Shape s;
    EXPECT_TRUE(gs::prim_box(v, 6, 1, s));
    return s;
}

TEST(HwHazard, PassKeepsSeparatePrimitives) {
    gs::pass = gs::Hw_Pass{};
    gs::hw_stats = gs::Hw_Stats{};
    // The edge test depends on this setting, so it is fixed at 1/256 for the test and restored at
    // the end.
    double bias = gs::hw.edge_bias;
    gs::hw.edge_bias = 1.0 / 256;
    gs::Draw_State ds = buffer_state(0);
    // a and b meet at x = 32 without sharing area; c spans 16 to 48 and so covers part of both.
    gs::Prim_Shape a = sprite(0, 0, 32, 32), b = sprite(32, 0, 64, 32), c = sprite(16, 16, 48, 48);
    EXPECT_FALSE(gs::hw_pass_keep(ds, a)) << "an empty list keeps nothing";
    // hw_pass_keep does not add to the list; a primitive that stays must be noted separately, as
    // is done here for a and b.
    gs::hw_pass_note_prim(ds, a, true);
    EXPECT_TRUE(gs::hw_pass_keep(ds, b)) << "side by side";
    gs::hw_pass_note_prim(ds, b, true);
    EXPECT_FALSE(gs::hw_pass_keep(ds, c)) << "overlapping the first";
    EXPECT_EQ(gs::hw_stats.kept, 1u);
    // The refusal on the empty list is not counted as a split: of the three questions so far, one
    // was kept and one split by overlap.
    EXPECT_EQ(gs::hw_stats.overlap_splits, 1u);
    gs::hw.overlap_off = true;
    EXPECT_FALSE(gs::hw_pass_keep(ds, b)) << "OVERLAP=0: the second sprite already ends the pass";
    gs::hw.overlap_off = false;
    // A triangle beside another, sharing an edge, stays.
    gs::Vertex t1[3]{}, t2[3]{};
    // The two triangles share the edge from (200, 100) to (100, 200) and have the same bounding
    // box, 100 to 200 on both axes. A box test would call them overlapping; only the shared edge
    // separates them.
    t1[0].x = 100, t1[0].y = 100, t1[1].x = 200, t1[1].y = 100, t1[2].x = 100, t1[2].y = 200;
    t2[0].x = 200, t2[0].y = 100, t2[1].x = 200, t2[1].y = 200, t2[2].x = 100, t2[2].y = 200;
    gs::Prim_Shape s1, s2;
    ASSERT_TRUE(gs::prim_box(t1, 3, 1, s1));
    ASSERT_TRUE(gs::prim_box(t2, 3, 1, s2));
    gs::pass = gs::Hw_Pass{};
    gs::hw_pass_note_prim(ds, s1, true);
    EXPECT_TRUE(gs::hw_pass_keep(ds, s2));
    // Another frame buffer is not this pass's list.
    gs::Draw_State other = ds;
    other.fbp = 0x80;
    EXPECT_FALSE(gs::hw_pass_keep(other, s2));
    // A scissor reaching the buffer's right edge.
    gs::Draw_State edge = ds;
    // Column 640 is the first one outside the 640-pixel buffer, so the same primitive that was
    // kept above is now refused.
    edge.scissor[1] = 640;
    EXPECT_FALSE(gs::hw_pass_keep(edge, s2));
    gs::pass = gs::Hw_Pass{};
    gs::hw.edge_bias = bias;
}

TEST(HwHazard, ListAbandonedAfter128) {
    gs::pass = gs::Hw_Pass{};
    gs::Draw_State ds = buffer_state(0);
    // Sprites four pixels wide placed side by side: 128 of them end at x = 512, inside the
    // 640-pixel scissor, and none overlaps another, so nothing but their number can end the list.
    for (int i = 0; i < 128; i++) gs::hw_pass_note_prim(ds, sprite(float(i * 4), 0, float(i * 4 + 4), 4), true);
    EXPECT_FALSE(gs::pass.prims_off);
    EXPECT_EQ(gs::pass.prim_count, 128u);
    // The full list still answers, and since asking adds nothing, the next noted sprite is number
    // 129.
    EXPECT_TRUE(gs::hw_pass_keep(ds, sprite(0, 100, 4, 104)));
    gs::hw_pass_note_prim(ds, sprite(0, 200, 4, 204), true);
    EXPECT_TRUE(gs::pass.prims_off) << "the 129th";
    EXPECT_FALSE(gs::hw_pass_keep(ds, sprite(0, 300, 4, 304))) << "overlaps nothing, but the list is gone";
    gs::pass = gs::Hw_Pass{};
    // The last argument says whether the outline is valid. One primitive without an outline is
    // enough to give up the list, because later ones could not be compared with it.
    gs::hw_pass_note_prim(ds, sprite(0, 0, 4, 4), false);
    EXPECT_TRUE(gs::pass.prims_off) << "an invalid outline";
    gs::pass = gs::Hw_Pass{};
}

TEST(HwHazard, TargetStamps) {
    gs::pass = gs::Hw_Pass{};
    // Pages 10 to 13. A stamp joins the target's base, width and format, and a conflict means that
    // a page of the range was already used in this pass under an incompatible layout.
    gs::Page_Range r{10, 4};
    gs::hw_rt_note(r, gs::target_stamp(320, 10, gs::PSM_CT32));
    // CT24 places its pixels exactly as CT32 does and leaves out the top byte, so the two may
    // share a pass.
    EXPECT_FALSE(gs::hw_rt_conflict(r, gs::target_stamp(320, 10, gs::PSM_CT24))) << "CT24 after CT32";
    EXPECT_TRUE(gs::hw_rt_conflict(r, gs::target_stamp(320, 10, gs::PSM_CT16))) << "CT16 after CT32";
    // Page 13 is the last of the noted range, so one shared page is enough; the range in the next
    // check starts right after it.
    EXPECT_TRUE(gs::hw_rt_conflict({13, 1}, gs::target_stamp(320, 5, gs::PSM_CT32))) << "another width";
    EXPECT_FALSE(gs::hw_rt_conflict({14, 3}, gs::target_stamp(320, 5, gs::PSM_CT16))) << "pages not used";
    gs::hw_pass_reset();
    EXPECT_FALSE(gs::hw_rt_conflict(r, gs::target_stamp(320, 10, gs::PSM_CT16))) << "a pass break forgets";
    gs::pass = gs::Hw_Pass{};
}

TEST(HwHazard, PageSpan) {
    // A span covers whole page rows, so one pixel in a buffer of width 10 still counts 10 pages.
    // In the third case base 64 is page 2 and y = 64 is the second page row, so the first page is
    // 2 + 10 = 12. Rectangles past the width (60 + 5 > 64) or past row 2047 (2040 + 9 > 2048) fall
    // back to all 512 pages.
    struct Case {
        uint32_t psm, bp, bw, x, y, w, h, first, count;
    } cases[] = {
        {0, 0, 10, 0, 0, 640, 448, 0, 140},      // 10 pages a row, 14 rows
        {0, 5, 10, 0, 0, 64, 1, 0, 11},          // unaligned base: one more
        {2, 64, 10, 0, 64, 10, 64, 12, 10},      // 16-bit pages are 64 high
        {20, 0, 2, 0, 0, 128, 128, 0, 1},        // T4: one 128 x 128 page
        {0, 0, 1, 60, 0, 5, 1, 0, 512},          // past the width
        {0, 0, 10, 0, 2040, 1, 9, 0, 512},       // past row 2047
        {0, 16352, 10, 0, 0, 1, 1, 511, 10},     // first page wraps into the ring
    };
    for (const Case& c : cases) {
        // The result packs the first page in the low half and the count in the high half. The
        // range may run past page 511: first 511 with count 10 means pages 511 and then 0 to 8.
        uint64_t s = gs::page_span(c.psm, c.bp, c.bw, c.x, c.y, c.w, c.h);
        EXPECT_EQ(uint32_t(s), c.first) << c.psm << " " << c.bp;
        EXPECT_EQ(uint32_t(s >> 32), c.count) << c.psm << " " << c.bp;
    }
}

using hw_fixture::gpu;
using hw_fixture::Gpu_On;

TEST(HwGpu, BatchesSkippedClippedAndBound) {
    if (!gpu()) GTEST_SKIP() << "no Vulkan device";
    Gpu_On on;
    // Each batch gives its first vertex, vertex count, bounds x0, y0, x1, y1 and pipe. Skipped
    // batches must not count as drawn or cause a bind.
    struct Case {
        const char* what;
        std::vector<gs::Hw_Batch> batches;
        uint64_t drawn, binds;
    } cases[] = {
        {"x1 below x0 is skipped", {{0, 3, 10, 0, 9, 5, 0}}, 0, 0},
        {"left of and above the origin", {{0, 3, -20, -20, -2, -1, 0}}, 0, 0},
        {"beyond 2047 is clipped and drawn", {{0, 3, 2000, 2000, 5000, 5000, 1}}, 1, 1},
        {"same pipe twice binds once", {{0, 3, 0, 0, 9, 9, 1}, {3, 3, 0, 0, 9, 9, 1}}, 2, 1},
        {"a change of pipe binds again", {{0, 3, 0, 0, 9, 9, 0}, {3, 3, 0, 0, 9, 9, 1}, {6, 3, 0, 0, 9, 9, 0}}, 3, 3},
    };
    for (const Case& c : cases) {
        // Running totals of the renderer, so each case compares against their values before its
        // batches.
        uint64_t drawn = gs::hw.batches_drawn, binds = gs::hw.pipe_binds, passes = gs::hw.pass_count;
        for (const gs::Hw_Batch& b : c.batches) gs::hw_push_batch(b);
        gs::hw_flush_pass();
        EXPECT_EQ(gs::hw.batches_drawn - drawn, c.drawn) << c.what;
        EXPECT_EQ(gs::hw.pipe_binds - binds, c.binds) << c.what;
        // A pass is counted even when every batch in it was skipped, since pushing a batch opens
        // it.
        EXPECT_EQ(gs::hw.pass_count - passes, 1u) << c.what;
        EXPECT_FALSE(gs::hw.pass_open);
    }
    // A compute job right after a draw gets a barrier even on other pages.
    gs::hw_push_batch({0, 3, 0, 0, 9, 9, 0});
    // The draw is flushed before the barrier count is read, so barriers that belong to the pass
    // itself are not counted.
    gs::hw_flush_pass();
    uint64_t barriers = gs::hw.barrier_count;
    gs::hw_copy(0, 1, 0, 0x2000, 1, 0, 0, 0, 0, 0, 8, 8);
    EXPECT_EQ(gs::hw.barrier_count - barriers, 1u);
    // Two copies that only read the same pages need none between them; one
    // that reads what the last wrote does.
    barriers = gs::hw.barrier_count;
    // Both copies read page 0 but write different pages, 0x2000 / 32 = 256 and 0x3000 / 32 = 384,
    // so no write meets a read or another write.
    gs::hw_copy(0, 1, 0, 0x3000, 1, 0, 0, 0, 0, 0, 8, 8);
    EXPECT_EQ(gs::hw.barrier_count, barriers);
    // Its source at 0x3000 is the destination of the copy just before.
    gs::hw_copy(0x3000, 1, 0, 0x3800, 1, 0, 0, 0, 0, 0, 8, 8);
    EXPECT_EQ(gs::hw.barrier_count - barriers, 1u);
    // A copy of nothing records nothing.
    uint64_t dispatches = gs::hw.dispatches;
    // Zero width and zero height are tried separately, as either one alone makes the copy empty.
    gs::hw_copy(0, 1, 0, 0x3000, 1, 0, 0, 0, 0, 0, 0, 8);
    gs::hw_copy(0, 1, 0, 0x3000, 1, 0, 0, 0, 0, 0, 8, 0);
    EXPECT_EQ(gs::hw.dispatches, dispatches);
}

TEST(HwGpu, PacketsOfOneTransferShareADispatch) {
    if (!gpu()) GTEST_SKIP() << "no Vulkan device";
    Gpu_On on;
    std::vector<uint32_t> px(100, 0x11223344);
    uint64_t dispatches = gs::hw.dispatches;
    // The rectangle is 10 pixels wide and the argument before the data is the offset in the
    // transfer: the first packet covers pixels 0 to 39, four rows, and the second continues at 40.
    gs::hw_upload(0, 0, 1, 0, 0, 10, 0, std::span(px).first(40));
    gs::hw_upload(0, 0, 1, 0, 0, 10, 40, std::span(px).subspan(40));
    gs::hw_flush_uploads();
    EXPECT_EQ(gs::hw.dispatches - dispatches, 1u);
    // A packet of another transfer in between splits them.
    dispatches = gs::hw.dispatches;
    gs::hw_upload(0, 0, 1, 0, 0, 10, 0, std::span(px).first(40));
    // Another base makes this a different transfer. The packet after it does continue the first at
    // pixel 40 but no longer follows it directly, so three dispatches result.
    gs::hw_upload(0, 64, 1, 0, 0, 10, 0, std::span(px).first(10));
    gs::hw_upload(0, 0, 1, 0, 0, 10, 40, std::span(px).subspan(40));
    gs::hw_flush_uploads();
    EXPECT_EQ(gs::hw.dispatches - dispatches, 3u);
    // A destination past the buffer width writes all 512 pages.
    gs::hw_upload(0, 0, 1, 60, 0, 10, 0, std::span(px).first(10));
    gs::hw_flush_uploads();
    // Read after the flush, so it is the epoch of this upload, and every page must carry it.
    uint64_t e = gs::write_epoch;
    for (uint32_t p = 0; p < 512; p++) ASSERT_EQ(gs::page_stamp[p], e) << p;
}

}  // namespace

namespace {

// A device buffer's words, through a host-visible copy of its own.
std::vector<uint32_t> read_buffer(const gs::Vk_Buf& b, size_t words) {
    // Created on first use and kept for later calls. The host buffer holds DISP_BYTES * 4 bytes,
    // so words * 4 must not exceed that.
    static gs::Vk_Buf host;
    static gs::Vk_Cmd cmd;
    if (!host.buffer) {
        host = gs::vk_buf_create(gs::DISP_BYTES * 4, VK_BUFFER_USAGE_TRANSFER_DST_BIT,
                                 VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT);
        cmd = gs::vk_cmd_create();
    }
    gs::vk_begin(cmd.cmd, cmd.fence);
    // The barrier before the copy makes earlier writes to the buffer visible to it; the one after
    // the copy does the same for its result. The fence wait then ensures that the copy is done
    // before the mapping is read.
    gs::vk_barrier(cmd.cmd);
    VkBufferCopy region{0, 0, words * 4};
    gs::vkf::vkCmdCopyBuffer(cmd.cmd, b.buffer, host.buffer, 1, &region);
    gs::vk_barrier(cmd.cmd);
    gs::vk_submit(cmd.cmd, cmd.fence, VK_NULL_HANDLE, VK_NULL_HANDLE);
    gs::vkf::vkWaitForFences(gs::vk.device, 1, &cmd.fence, VK_TRUE, UINT64_MAX);
    const uint32_t* p = static_cast<const uint32_t*>(host.mapped);
    // Returns a copy of the words, because the next call overwrites the mapped memory.
    return std::vector<uint32_t>(p, p + words);
}

// The per-byte average rounded down, from its definition.
uint32_t byte_average(uint32_t a, uint32_t b) {
    uint32_t r = 0;
    // Each byte is added on its own, so no carry reaches its neighbour: 0xFF and 0x00 give 0x7F,
    // while two opaque alphas stay 0xFF.
    for (int k = 0; k < 32; k += 8) r |= (((a >> k & 0xFF) + (b >> k & 0xFF)) / 2) << k;
    return r;
}

TEST(HwGpu, FieldsBlendAndScreenshotsReadTheCurrentField) {
    if (!gpu()) GTEST_SKIP() << "no Vulkan device";
    Gpu_On on;
    // The field buffers exist only with a window; this test makes them.
    uint64_t bytes = uint64_t(gs::hw.scale) * gs::hw.scale * gs::DISP_BYTES;
    // Buffers that already exist are used as they are. Only field_blend gets the transfer source
    // usage, since read_buffer copies from it.
    if (!gs::hw.field_blend.buffer) {
        gs::hw.field_last = gs::vk_buf_create(bytes, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT,
                                              VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT);
        gs::hw.field_blend = gs::vk_buf_create(bytes, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT |
                                                          VK_BUFFER_USAGE_TRANSFER_SRC_BIT,
                                               VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT);
    }
    const uint32_t w = 16, h = 8, s = gs::hw.scale;
    // Uploads one picture and presents it as a field. The flag is raised only around the present,
    // so the empty present at the end of this test is not treated as a field.
    auto field = [&](uint32_t seed, uint32_t width) {
        std::vector<uint32_t> px(width * h);
        // CT24 has no alpha, so only 24 bits are kept; the seed makes the fields differ, which
        // lets the blend be told from either input.
        for (uint32_t i = 0; i < px.size(); i++) px[i] = (i * 2654435761u + seed) & 0xFFFFFF;
        gs::hw_upload(gs::PSM_CT24, 0x2000, 1, 0, 0, width, 0, px);
        gs::display_field = true;
        gs::hw_present(gs::PSM_CT24, 0x2000, 1, 0, 0, width, h);
        gs::display_field = false;
        return px;
    };
    // The pixel expected at an output position: each source pixel fills an s x s square, so at
    // scale 2 column 5 shows source column 2. The alpha is opaque.
    auto shown = [&](const std::vector<uint32_t>& px, uint32_t width, uint32_t X, uint32_t Y) {
        return px[(Y / s) * width + X / s] | 0xFF000000u;
    };
    std::vector<uint32_t> a = field(1, w);
    gs::Readback r = gs::hw_readback();
    ASSERT_EQ(r.width, int32_t(w * s));
    ASSERT_EQ(r.height, int32_t(h * s));
    std::vector<uint32_t> blend = read_buffer(gs::hw.field_blend, size_t(r.width) * size_t(r.height));
    for (uint32_t Y = 0; Y < h * s; Y++)
        for (uint32_t X = 0; X < w * s; X++)
            ASSERT_EQ(blend[Y * w * s + X], shown(a, w, X, Y)) << "the first field is shown unblended";
    std::vector<uint32_t> b = field(77, w);
    r = gs::hw_readback();
    blend = read_buffer(gs::hw.field_blend, size_t(r.width) * size_t(r.height));
    for (uint32_t Y = 0; Y < h * s; Y++)
        for (uint32_t X = 0; X < w * s; X++) {
            // The two results differ on purpose: the readback gives field b alone, while the blend
            // buffer holds the average of a and b.
            ASSERT_EQ(r.pixels[Y * w * s + X], shown(b, w, X, Y)) << "screenshots read the current field";
            ASSERT_EQ(blend[Y * w * s + X], byte_average(shown(a, w, X, Y), shown(b, w, X, Y)));
        }
    // After a change of size the next field is unblended again.
    std::vector<uint32_t> c = field(5, w / 2);
    r = gs::hw_readback();
    blend = read_buffer(gs::hw.field_blend, size_t(r.width) * size_t(r.height));
    // The rows are packed at the width of the picture, so the stride shrinks to w / 2 * s along
    // with it.
    for (uint32_t Y = 0; Y < h * s; Y++)
        for (uint32_t X = 0; X < w / 2 * s; X++) ASSERT_EQ(blend[Y * w / 2 * s + X], shown(c, w / 2, X, Y));
    // No enabled circuit: nothing composed, an empty picture.
    gs::hw_present(0, 0, 0, 0, 0, 0, 0);
    r = gs::hw_readback();
    EXPECT_EQ(r.width, 0);
    EXPECT_EQ(r.height, 0);
    EXPECT_TRUE(r.pixels.empty());
}

}  // namespace

namespace {

using hw_fixture::gpu;
using hw_fixture::Gpu_On;

void reg(uint8_t r, uint64_t v) { gs::gs_reg_write(r, v); }

// A 64 x 64 CT32 sprite into the frame at page fbp (width 64), textured
// from the 64 x 64 CT32 texture at block tbp when tbp is not ~0.
void sprite(uint32_t fbp, uint32_t tbp = ~0u) {
    reg(0x1A, 1);
    reg(0x18, 0);
    reg(0x4C, fbp | 1u << 16);
    // The scissor bounds are inclusive: 0 to 63 on both axes keeps the draw inside its two pages.
    reg(0x40, 63ull << 16 | 63ull << 48);
    reg(0x47, 0);
    bool tme = tbp != ~0u;
    if (tme) reg(0x06, tbp | 1ull << 14 | 6ull << 26 | 6ull << 30 | 1ull << 34);
    reg(0x00, 6 | (tme ? 1 << 4 | 1 << 8 : 0));
    reg(0x01, 0x80204060ull);
    reg(0x03, 8 | 8 << 16);
    reg(0x05, 0);
    reg(0x03, (64 * 16 + 8) | (64 * 16 + 8) << 16);
    reg(0x05, uint64_t(64 * 16) << 16 | 64 * 16);
}

// Whether the last draw record samples its texture as scaled content.
bool last_draw_hires() {
    // Looks at the newest record of the current slot, so it has to be called right after the draw.
    // There must be at least one record, since the index is records_used - 1.
    const gs::Hw_Slot& s = gs::hw_slot();
    return static_cast<const gs::Hw_Draw*>(s.draw_records.mapped)[s.records_used - 1].flags & gs::F_HIRES;
}

TEST(HwGpu, HostWritesClearScaledMarksAndCopiesCarryThem) {
    if (!gpu()) GTEST_SKIP() << "no Vulkan device";
    ASSERT_GE(gs::hw.scale, 2u) << "scaled content needs a scale of 2 or more";
    Gpu_On on;
    // Marks left by earlier tests would make the checks for plain content fail.
    std::memset(gs::hires_blocks, 0, sizeof gs::hires_blocks);
    const uint32_t src = 64 * 32, dst = 128 * 32, plain = 192 * 32;  // base blocks of pages 64, 128, 192
    auto marked = [](uint32_t bp, int32_t x, int32_t y, int32_t w, int32_t h) {
        return gs::hires_test(gs::PSM_CT32, bp, 1, x, y, w, h);
    };
    // Page 64 is block 2048, the same place as src, so this draw produces the texture that the
    // next one samples.
    sprite(64);
    ASSERT_TRUE(marked(src, 0, 0, 64, 64)) << "a draw at the internal scale marks its blocks";
    sprite(160, src);
    EXPECT_TRUE(last_draw_hires());
    // One row of ten pixels clears the blocks of that row only: columns 0-1
    // of block row 0.
    std::vector<uint32_t> px(64 * 64, 0x11223344);
    // Offset 64 * 3 + 5 is row 3, column 5, so ten pixels cover columns 5 to 14. These lie in the
    // 8-pixel block columns 0 and 1; column 2 starts at 16.
    gs::hw_upload(gs::PSM_CT32, src, 1, 0, 0, 64, 64 * 3 + 5, std::span(px).first(10));
    gs::hw_flush_uploads();
    EXPECT_FALSE(marked(src, 0, 0, 16, 4));
    EXPECT_TRUE(marked(src, 16, 0, 8, 4)) << "block column 2 of that row was not written";
    EXPECT_TRUE(marked(src, 0, 8, 8, 8)) << "other block rows were not written";
    // A run over several rows clears their full width.
    gs::hw_upload(gs::PSM_CT32, src, 1, 0, 0, 64, 0, px);
    gs::hw_flush_uploads();
    EXPECT_FALSE(marked(src, 0, 0, 64, 64));
    sprite(160, src);
    EXPECT_FALSE(last_draw_hires()) << "uploaded texels are sampled as plain texels";
    // A local-to-local copy carries the marks of its source.
    sprite(64);
    gs::hw_copy(src, 1, gs::PSM_CT32, dst, 1, gs::PSM_CT32, 0, 0, 0, 0, 64, 64);
    EXPECT_TRUE(marked(dst, 0, 0, 64, 64));
    sprite(160, dst);
    EXPECT_TRUE(last_draw_hires());
    // Copying marks works both ways: page 192 has none, so the marks that dst got from the first
    // copy must go.
    gs::hw_copy(plain, 1, gs::PSM_CT32, dst, 1, gs::PSM_CT32, 0, 0, 0, 0, 64, 64);
    EXPECT_FALSE(marked(dst, 0, 0, 64, 64)) << "a copy of plain pixels leaves plain pixels";
    // The last sprite is still in an open pass; flushing it keeps it out of the next test.
    gs::hw_flush_pass();
}

// Uploads wrap at 2048 on both axes, and so do the marks they clear.
TEST(HwMarks, RectanglesWrapAtTheEdgesOfLocalMemory) {
    std::memset(gs::hires_blocks, 0, sizeof gs::hires_blocks);
    auto marked = [](int32_t x, int32_t y, int32_t w, int32_t h) {
        return gs::hires_test(gs::PSM_CT32, 0, 32, x, y, w, h);
    };
    // The buffer is 32 * 64 = 2048 pixels wide. Columns 2040 to 2055 wrap to 0 to 7 and rows 2044
    // to 2051 wrap to 0 to 3, which makes four pieces.
    gs::hires_mark(gs::PSM_CT32, 0, 32, 2040, 2044, 16, 8, true);
    EXPECT_TRUE(marked(2040, 2044, 8, 4));
    EXPECT_TRUE(marked(0, 2044, 8, 4)) << "the part past the right edge";
    EXPECT_TRUE(marked(2040, 0, 8, 4)) << "the part past the bottom edge";
    EXPECT_TRUE(marked(0, 0, 8, 4)) << "the part past both";
    // Marks are kept per 8 x 8 block, so the nearest places that must stay unmarked are the next
    // block to the right and the next one below.
    EXPECT_FALSE(marked(8, 0, 8, 8));
    EXPECT_FALSE(marked(0, 8, 8, 8));
    gs::hires_mark(gs::PSM_CT32, 0, 32, 2040, 2044, 16, 8, false);
    EXPECT_FALSE(marked(0, 0, 2048, 2048)) << "clearing the same rectangle clears every piece";
}

// Every vkCmdCopyBuffer and vkCmdPipelineBarrier recorded, per command
// buffer since it began; at each submission, whether the last copy of each
// submitted buffer is followed by a barrier that makes transfer writes
// visible to host reads. The device behind (lavapipe) is coherent and reads
// right without that barrier: only the recorded commands show it.
struct Host_Read_Watch {
    struct Cmd_Event {
        VkCommandBuffer cmd;
        bool copy;
        VkPipelineStageFlags src_stage, dst_stage;
        VkAccessFlags src_access, dst_access;
    };
    struct Submitted {
        bool copied, visible;
    };
    // The replacements are lambdas without captures, as plain function pointers require, so
    // everything they use has to be static. Only one watch may exist at a time: a second would
    // save the first one's hooks as the real functions, and each hook would then call itself
    // without end.
    static inline std::vector<Cmd_Event> events;
    static inline std::vector<Submitted> submitted;
    static inline PFN_vkCmdCopyBuffer real_copy;
    static inline PFN_vkCmdPipelineBarrier real_barrier;
    static inline PFN_vkBeginCommandBuffer real_begin;
    static inline PFN_vkQueueSubmit real_submit;

    Host_Read_Watch() {
        using namespace gs::vkf;
        // The real pointers are saved before they are replaced, because every hook ends by calling
        // the real function. Vulkan behaves as usual while the watch is alive.
        real_copy = vkCmdCopyBuffer, real_barrier = vkCmdPipelineBarrier;
        real_begin = vkBeginCommandBuffer, real_submit = vkQueueSubmit;
        vkCmdCopyBuffer = [](VkCommandBuffer c, VkBuffer a, VkBuffer b, uint32_t n, const VkBufferCopy* r) {
            events.push_back({c, true, 0, 0, 0, 0});
            real_copy(c, a, b, n, r);
        };
        vkCmdPipelineBarrier = [](VkCommandBuffer c, VkPipelineStageFlags ss, VkPipelineStageFlags ds,
                                  VkDependencyFlags f, uint32_t nm, const VkMemoryBarrier* m, uint32_t nb,
                                  const VkBufferMemoryBarrier* b, uint32_t ni, const VkImageMemoryBarrier* i) {
            VkAccessFlags sa = 0, da = 0;
            // The masks of all global memory barriers in the call are combined. Buffer and image
            // barriers are passed on but add nothing here, so visibility given through them would
            // not be recognised.
            for (uint32_t k = 0; k < nm; k++) sa |= m[k].srcAccessMask, da |= m[k].dstAccessMask;
            events.push_back({c, false, ss, ds, sa, da});
            real_barrier(c, ss, ds, f, nm, m, nb, b, ni, i);
        };
        vkBeginCommandBuffer = [](VkCommandBuffer c, const VkCommandBufferBeginInfo* info) {
            // Beginning a command buffer discards what was recorded in it, so its events go too;
            // those of other buffers stay until they are begun again.
            std::erase_if(events, [c](const Cmd_Event& e) { return e.cmd == c; });
            return real_begin(c, info);
        };
        vkQueueSubmit = [](VkQueue q, uint32_t n, const VkSubmitInfo* info, VkFence fence) {
            for (uint32_t k = 0; k < n; k++)
                for (uint32_t j = 0; j < info[k].commandBufferCount; j++) {
                    Submitted s{false, false};
                    for (const Cmd_Event& e : events) {
                        if (e.cmd != info[k].pCommandBuffers[j]) continue;
                        // A later copy drops the visibility gained so far, because a barrier
                        // covers only the commands before it. Copy, barrier, copy therefore ends
                        // as not visible.
                        if (e.copy) s = {true, false};
                        else if (s.copied && (e.src_stage & VK_PIPELINE_STAGE_TRANSFER_BIT) &&
                                 (e.dst_stage & VK_PIPELINE_STAGE_HOST_BIT) &&
                                 (e.src_access & VK_ACCESS_TRANSFER_WRITE_BIT) && (e.dst_access & VK_ACCESS_HOST_READ_BIT))
                            s.visible = true;
                    }
                    submitted.push_back(s);
                }
            return real_submit(q, n, info, fence);
        };
    }
    // Puts the real functions back before later tests call them, and empties the shared lists so
    // that the next watch starts from nothing.
    ~Host_Read_Watch() {
        using namespace gs::vkf;
        vkCmdCopyBuffer = real_copy, vkCmdPipelineBarrier = real_barrier;
        vkBeginCommandBuffer = real_begin, vkQueueSubmit = real_submit;
        events.clear();
        submitted.clear();
    }
    // Whether the work since the last call submitted a copy, every submitted
    // copy being made visible to the host.
    static bool copies_reach_the_host() {
        // Without any copy the answer is false, so a step that submitted nothing cannot pass by
        // accident. The list is emptied on each call, which ties every answer to the step just
        // before it.
        bool any = false, all = true;
        for (const Submitted& s : submitted)
            if (s.copied) any = true, all = all && s.visible;
        submitted.clear();
        return any && all;
    }
};

TEST(HwGpu, HostReadsWaitForTheTransferWrites) {
    if (!gpu()) GTEST_SKIP() << "no Vulkan device";
    Gpu_On on;
    // Declared after the fixture object, so it is destroyed first and the real functions are back
    // before that object goes.
    Host_Read_Watch watch;
    std::vector<uint32_t> px(16 * 8, 0x00405060);
    gs::hw_upload(gs::PSM_CT24, 0x2000, 1, 0, 0, 16, 0, px);
    gs::hw_present(gs::PSM_CT24, 0x2000, 1, 0, 0, 16, 8);
    // Drops the submissions made by the upload and the present, so the first check sees just the
    // download.
    Host_Read_Watch::submitted.clear();
    std::vector<uint8_t> layer(gs::LAYER_BYTES);
    gs::hw_download_layer(0, layer);
    EXPECT_TRUE(Host_Read_Watch::copies_reach_the_host()) << "a download of local memory";
    gs::Readback r = gs::hw_readback();
    // The readback has to return the presented picture at the internal scale; an empty one would
    // say nothing about the copy.
    ASSERT_EQ(r.width, int32_t(16 * gs::hw.scale));
    EXPECT_TRUE(Host_Read_Watch::copies_reach_the_host()) << "a readback of the shown picture";
    std::vector<uint8_t> state;
    gs::hw_state_put(state);
    EXPECT_TRUE(Host_Read_Watch::copies_reach_the_host()) << "a state save";
}

}  // namespace
