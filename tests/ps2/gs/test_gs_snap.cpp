// GS state in snapshots: what is registered under which name, and a save and
// load between two transfers (one of them cut inside a pixel) that ends with
// the same local memory as a run without the interruption.
#include <gtest/gtest.h>

#include "core/core_snap.h"
#include "gs_fixture.h"

namespace {

using namespace gstest;

void visit(void* p, size_t len, std::string_view name, const core::Type_Desc* elem) {
    core::snap_add_bytes(p, len, name, elem);
}

void machine() {
    static bool done = false;
    if (done) return;
    done = true;
    if (!core::snap_heap.head) core::snap_init(core::SNAP_HEAP_SIZE);
    gs::gs_snap();
    gs::gs_state_fields(visit);
    gs::gs_vram_area();
}

const core::Snap_Entry* entry(std::string_view name, size_t* len) {
    for (size_t i = 0; i < core::snap_entries.size(); i++)
        if (core::snap_entries[i].name == name || core::snap_entries[i].name.ends_with(name)) {
            *len = core::snap_values[i].len;
            return &core::snap_entries[i];
        }
    return nullptr;
}

TEST(GsSnap, RegistersTheStateAndTheNamedFields) {
    machine();
    struct Want {
        const char* name;
        size_t len;
    } want[] = {{":&state", sizeof(gs::State)}, {"gs:xfer", 56},  {"gs:clut", 2048}, {"gs:cbp0", 4},
                {"gs:cbp1", 4},                 {"gs:cur", 56},   {"gs:queue", 168}, {"gs:nq", 8}};
    for (const Want& w : want) {
        size_t len = 0;
        EXPECT_NE(entry(w.name, &len), nullptr) << w.name;
        EXPECT_EQ(len, w.len) << w.name;
    }
}

void upload(uint32_t bp, uint32_t bw, uint32_t psm, uint32_t w, uint32_t h) {
    gs::gs_reg_write(gs::REG_BITBLTBUF, bitbltbuf(0, 0, 0, bp, bw, psm));
    gs::gs_reg_write(gs::REG_TRXPOS, trxpos(0, 0, 1, 2));
    gs::gs_reg_write(gs::REG_TRXREG, trxreg(w, h));
    gs::gs_reg_write(gs::REG_TRXDIR, 0);
}

std::vector<uint8_t> bytes(size_t n, uint64_t seed) {
    std::vector<uint8_t> d(n);
    for (uint8_t& c : d) c = uint8_t(lcg(seed));
    return d;
}

std::vector<uint32_t> run(bool interrupted, bool thread) {
    machine();
    gst_set(thread);
    gs_clear();
    std::vector<uint8_t> first = bytes(64 * 32 * 4, 1), second = bytes(129 * 20 * 3, 2);
    upload(0, 1, gs::PSM_CT32, 64, 32);
    gs::gs_image_write(first);
    // The CT24 upload is cut one byte into a pixel.
    upload(640, 4, gs::PSM_CT24, 129, 20);
    size_t cut = 4001;
    gs::gs_image_write(std::span<const uint8_t>(second.data(), cut));
    if (interrupted) {
        core::Snap_Slot slot{3, {}};
        core::snap_save(slot);
        // Whatever happens next is undone by the load.
        upload(600, 4, gs::PSM_CT32, 200, 30);
        gs::gs_image_write(bytes(200 * 30 * 4, 3));
        gs::gs_reg_write(gs::REG_SIGNAL, 0x0000FFFF0000BEEFull);
        gs::gs_reg_write(gs::REG_TEX0_1, uint64_t(1) << 61);
        uint64_t gen = gs::gs_gen;
        core::snap_load(slot);
        EXPECT_GT(gs::gs_gen, gen);
        EXPECT_EQ(gs::state.siglbl, 0u);
        EXPECT_EQ(gs::xfer.nbits, 16u);
    }
    gs::gs_image_write(std::span<const uint8_t>(second.data() + cut, second.size() - cut));
    gs::gst_join(gs::Gst_Join::Probe);
    EXPECT_FALSE(gs::xfer.active);
    gst_set(false);
    return std::vector<uint32_t>(gs::vram, gs::vram + gs::VRAM_WORDS);
}

TEST(GsSnap, SaveAndLoadBetweenTransfersGivesTheUninterruptedMemory) {
    std::vector<uint32_t> plain = run(false, false);
    EXPECT_TRUE(run(true, false) == plain);
    EXPECT_TRUE(run(true, true) == plain);
    // The upload's last pixel holds its last three bytes.
    std::vector<uint8_t> second = bytes(129 * 20 * 3, 2);
    size_t n = second.size();
    EXPECT_EQ(plain[gs::addr_ct32(1, 640, 4, 1 + 128, 2 + 19)] & 0xFFFFFF,
              uint32_t(second[n - 3]) | uint32_t(second[n - 2]) << 8 | uint32_t(second[n - 1]) << 16);
}

}  // namespace

namespace {

// A 16 x 16 CT32 texture of one colour at block 512, uploaded.
void texture_of(uint32_t color) {
    upload(512, 1, gs::PSM_CT32, 16, 16);
    gs::gs_reg_write(gs::REG_TRXPOS, 0);
    gs::gs_reg_write(gs::REG_TRXDIR, 0);
    std::vector<uint8_t> d(16 * 16 * 4);
    for (size_t i = 0; i < d.size(); i++) d[i] = uint8_t(color >> (8 * (i % 4)));
    gs::gs_image_write(d);
}

// A sprite over 8 x 8 pixels at block 0 that decals the texture.
uint32_t draw_textured() {
    constexpr uint64_t prim = 6 | 1 << 4 | 1 << 8;
    gs::gs_reg_write(gs::REG_FRAME_1, uint64_t(1) << 16);
    gs::gs_reg_write(gs::REG_SCISSOR_1, uint64_t(63) << 16 | uint64_t(63) << 48);
    gs::gs_reg_write(gs::REG_TEX0_1, 512 | uint64_t(1) << 14 | uint64_t(4) << 26 | uint64_t(4) << 30 |
                                         uint64_t(1) << 34 | uint64_t(1) << 35);
    gs::gs_reg_write(gs::REG_PRIM, prim);
    gs::gs_reg_write(0x03, 0);
    gs::gs_reg_write(0x05, 0);
    gs::gs_reg_write(0x03, uint64_t(8 * 16) | uint64_t(8 * 16) << 16);
    gs::gs_reg_write(0x05, uint64_t(8 * 16) | uint64_t(8 * 16) << 16);
    return gs::texel_read(gs::PSM_CT32, 0, 1, 3, 3);
}

}  // namespace

TEST(GsSnap, NoDecodedTextureSurvivesALoad) {
    machine();
    gst_set(false);
    gs_clear();
    gs::gs_reg_write(0x1A, 1);  // attributes from PRIM
    texture_of(0x80102030);
    core::Snap_Slot slot{4, {}};
    core::snap_save(slot);
    EXPECT_EQ(draw_textured(), 0x80102030u);
    texture_of(0x80405060);
    EXPECT_EQ(draw_textured(), 0x80405060u);
    core::snap_load(slot);
    EXPECT_EQ(draw_textured(), 0x80102030u) << "the restored texture is decoded again";
}

// The rollback buffer's marks of local memory, in 4 KiB pages: a transfer
// marks its destination's pages, a draw its primitive's pages in the frame,
// and nothing else is reported once the marks are reset.
TEST(GsSnap, RollbackMarksCoverWhatTransfersAndDrawsWrote) {
    machine();
    gst_set(false);
    gs_clear();
    std::vector<uint32_t> got;
    gs::vram_pages_written(true, got);
    struct Step {
        const char* what;
        void (*act)();
        std::vector<uint32_t> pages;
    } steps[] = {
        // 64 x 32 pixels from (1, 2) in a buffer one page wide at page 1:
        // columns 0 and 1, rows 0 and 1, so pages 1 + {0, 1} + {0, 1}.
        {"an upload to block 32",
         [] {
             upload(32, 1, gs::PSM_CT32, 64, 32);
             gs::gs_image_write(bytes(64 * 32 * 4, 4));
         },
         {2, 3, 4, 5, 6, 7}},
        {"a texture to block 512", [] { texture_of(0x11223344); }, {32, 33}},
        {"a sprite in the frame at block 0", [] { draw_textured(); }, {0, 1}},
        {"nothing", [] {}, {}},
    };
    for (const Step& s : steps) {
        got.clear();
        s.act();
        gs::gst_join(gs::Gst_Join::Probe);
        gs::vram_pages_written(true, got);
        EXPECT_EQ(got, s.pages) << s.what;
    }
    gs::vram_pages_all();
    got.clear();
    gs::vram_pages_written(true, got);
    EXPECT_EQ(got.size(), 1024u);
}

namespace {

// Local memory's marks are coarse (a draw marks every page it covers): a
// commit keeps a marked page only when it changed, and the rewind still
// brings back the pictures of the frame rewound to.
TEST(GsSnap, ACommitKeepsOnlyTheMarkedPagesThatChanged) {
    machine();
    gst_set(false);
    gs_clear();
    gs::gs_reg_write(0x1A, 1);
    gs::vram_pages_all();  // the clear wrote behind the marks
    texture_of(0x80102030);
    draw_textured();
    gs::gst_join(gs::Gst_Join::Probe);
    core::rb_commit();
    core::rb_commit();
    const std::vector<uint32_t> first(gs::vram, gs::vram + gs::VRAM_WORDS);
    auto vram_pages_kept = [] {
        size_t n = 0;
        for (uint64_t p : core::rb_frames[core::rb_index].pages) n += (p & 0xFFFFFFFF) == 0;  // gs.vram
        return n;
    };
    core::rb_check = true;
    texture_of(0x80102030);  // the same texels and the same pixels again
    draw_textured();
    gs::gst_join(gs::Gst_Join::Probe);
    core::rb_commit();
    EXPECT_EQ(vram_pages_kept(), 0u) << "marked pages that did not change";
    texture_of(0x80405060);
    draw_textured();
    gs::gst_join(gs::Gst_Join::Probe);
    core::rb_commit();
    core::rb_check = false;
    EXPECT_EQ(vram_pages_kept(), 2u) << "the texture's page and the frame's";
    core::rb_rewind(3);
    EXPECT_TRUE(std::equal(first.begin(), first.end(), gs::vram)) << "local memory as the first frame left it";
}

}  // namespace
