// The GPU renderer's drawing half on a Vulkan device: renderer state through
// snapshots, rollback slots and save-state payloads at scale 2, CLUT
// versions (cached reloads, restore words, CSA wraps, the serial form
// against the interval form) and texture decoding (the pool's limit, partial
// re-decodes, the pool reset), the draw pipelines rebuilt with the
// texture-pack paths; and the CLUT interval lists on their own.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "ps2/gs/hw_internal.h"
#include "tests/ps2/gs/hw_fixture.h"

namespace gs = ps2::gs;

namespace {

// The interval lists need no device.
uint32_t iv(uint32_t start, uint32_t kind, uint32_t id) { return start | (kind | id << 2) << 10; }

TEST(HwClutLists, IntervalsReplaceAndMerge) {
    gs::Clut_List input{1, {iv(0, 0, 0)}};
    gs::Clut_List load{1, {iv(0, 2, 5)}};
    // A load over 256-511 of the input CLUT: two intervals.
    gs::Clut_List a = gs::clut_iv_add(input, load, 256, 512);
    ASSERT_EQ(a.n, 2u);
    EXPECT_EQ(a.e[0], iv(0, 0, 0));
    EXPECT_EQ(a.e[1], iv(256, 2, 5));
    // A 16-entry load inside it splits it in three around the new one.
    gs::Clut_List b = gs::clut_iv_add(a, gs::Clut_List{1, {iv(0, 1, 9)}}, 272, 288);
    ASSERT_EQ(b.n, 4u);
    EXPECT_EQ(b.e[1], iv(256, 2, 5));
    EXPECT_EQ(b.e[2], iv(272, 1, 9));
    EXPECT_EQ(b.e[3], iv(288, 2, 5));
    // The same source over its own neighbour merges.
    gs::Clut_List c = gs::clut_iv_add(b, load, 256, 512);
    EXPECT_EQ(c.n, 2u);
    // Every boundary on a multiple of 16 fits in 32 intervals.
    gs::Clut_List d = input;
    for (uint32_t k = 0; k < 32; k += 2) d = gs::clut_iv_add(d, gs::Clut_List{1, {iv(0, 1, k)}}, k * 16, k * 16 + 16);
    EXPECT_EQ(d.n, 32u);
}

using hw_fixture::gpu;
using hw_fixture::Gpu_On;

void reg(uint8_t r, uint64_t v) { gs::gs_reg_write(r, v); }

// A Gouraud triangle over a 64 x 64 CT32 frame at block 0: its colours
// differ between the sub-sample layers of a scaled copy.
void draw_triangle(uint32_t shade) {
    reg(0x1A, 1);
    reg(0x18, 0);
    reg(0x4C, 1ull << 16);
    reg(0x4E, 1ull << 32 | 0x40);
    reg(0x40, 63ull << 16 | 63ull << 48);
    reg(0x47, 0x30000);
    reg(0x00, 3 | 1 << 3);
    reg(0x01, 0x80000000ull | shade);
    reg(0x05, 0);
    reg(0x01, 0x8000FF00ull);
    reg(0x05, 64 * 16);
    reg(0x01, 0x80FF0000ull);
    reg(0x05, uint64_t(40 * 16) << 16 | 7 * 16);
}

std::vector<std::vector<uint8_t>> layers() {
    std::vector<std::vector<uint8_t>> out(gs::hw.scale * gs::hw.scale, std::vector<uint8_t>(gs::LAYER_BYTES));
    for (uint32_t k = 0; k < out.size(); k++) gs::hw_download_layer(k, out[k]);
    return out;
}

TEST(HwGpuState, SnapshotsRestoreEveryLayerAndFilesLoadLayerZero) {
    if (!gpu()) GTEST_SKIP() << "no Vulkan device";
    Gpu_On on;
    draw_triangle(0xFF);
    auto saved = layers();
    ASSERT_NE(saved[0], saved[3]) << "the triangle should differ between sub-samples";
    for (int64_t slot : {int64_t(7), core::SNAP_SLOT_ROLLBACK + 3}) {
        gs::hw_state_ops.save(slot);
        uint32_t hires[512];
        std::memcpy(hires, gs::hires_blocks, sizeof hires);
        draw_triangle(0x3F);
        ASSERT_NE(layers(), saved);
        gs::hw_state_ops.load(slot);
        EXPECT_EQ(layers(), saved) << slot;
        EXPECT_EQ(std::memcmp(hires, gs::hires_blocks, sizeof hires), 0) << slot;
    }
    // A file keeps layer 0 and the CLUT; loading it gives four equal layers
    // and no block marked as scaled.
    std::vector<uint8_t> file{1, 2, 3};
    gs::hw_state_put(file);
    ASSERT_EQ(file.size(), 3 + gs::HW_STATE_BYTES);
    EXPECT_EQ(std::memcmp(file.data() + 3, saved[0].data(), gs::LAYER_BYTES), 0);
    draw_triangle(0x10);
    size_t pos = 3;
    gs::hw_state_get(file, pos);
    EXPECT_EQ(pos, 3 + gs::HW_STATE_BYTES);
    for (const auto& l : layers()) EXPECT_EQ(l, saved[0]);
    for (uint32_t w : gs::hires_blocks) ASSERT_EQ(w, 0u);
    // A payload cut short is refused and changes nothing.
    draw_triangle(0x20);
    auto before = layers();
    std::vector<uint8_t> cut(file.begin(), file.end() - 1);
    pos = 3;
    gs::hw_state_get(cut, pos);
    EXPECT_EQ(pos, 3u);
    EXPECT_EQ(layers(), before);
}

// CLUT entries of a version, after the slot's work has run.
std::vector<uint32_t> version(uint32_t offset) {
    std::vector<uint8_t> scratch(gs::LAYER_BYTES);
    gs::hw_download_layer(0, scratch);
    const uint32_t* v = static_cast<const uint32_t*>(gs::hw_slot().clut_versions.mapped) + offset;
    return std::vector<uint32_t>(v, v + 512);
}

void upload_words(uint32_t bp, uint32_t n, uint32_t seed, uint32_t width = 16, uint32_t y = 0) {
    std::vector<uint32_t> px(n);
    for (uint32_t i = 0; i < n; i++) px[i] = i * 2654435761u + seed;
    gs::hw_upload(0, bp, 1, 0, y, width, 0, px);
}

// Words of the decoded-texture pool, through a host-visible copy.
std::vector<uint32_t> read_pool(uint32_t offset, size_t words) {
    static gs::Vk_Buf host;
    static gs::Vk_Cmd cmd;
    if (!host.buffer) {
        host = gs::vk_buf_create(1 << 22, VK_BUFFER_USAGE_TRANSFER_DST_BIT,
                                 VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT);
        cmd = gs::vk_cmd_create();
    }
    gs::vk_begin(cmd.cmd, cmd.fence);
    gs::vk_barrier(cmd.cmd);
    VkBufferCopy region{uint64_t(offset) * 4, 0, words * 4};
    gs::vkf::vkCmdCopyBuffer(cmd.cmd, gs::hw.tex_pool.buffer, host.buffer, 1, &region);
    gs::vk_barrier(cmd.cmd);
    gs::vk_submit(cmd.cmd, cmd.fence, VK_NULL_HANDLE, VK_NULL_HANDLE);
    gs::vkf::vkWaitForFences(gs::vk.device, 1, &cmd.fence, VK_TRUE, UINT64_MAX);
    const uint32_t* p = static_cast<const uint32_t*>(host.mapped);
    return std::vector<uint32_t>(p, p + words);
}

TEST(HwGpuClut, ReloadsCacheAndWraps) {
    if (!gpu()) GTEST_SKIP() << "no Vulkan device";
    Gpu_On on;
    upload_words(0x1000, 256, 1);
    EXPECT_TRUE(gs::hw_clut_load(0, 0x1000, 0, 0, 0, false, 256, 0));
    EXPECT_FALSE(gs::hw_clut_load(0, 0x1000, 0, 0, 0, false, 256, 0)) << "a repeated load changes nothing";
    upload_words(0x1000, 256, 2);
    uint64_t versions = gs::hw_slot().versions_used;
    EXPECT_TRUE(gs::hw_clut_load(0, 0x1000, 0, 0, 0, false, 256, 0)) << "written pages load again";
    EXPECT_EQ(gs::hw_slot().versions_used, versions + 1);
    // 17 CLUTs loaded once, then again: 16 cached ones ride on restore
    // words until a job carries them; the 17th is loaded from memory.
    for (uint32_t k = 0; k < 17; k++) upload_words(0x2000 + 64 * k, 16, k);
    for (uint32_t k = 0; k < 17; k++) gs::hw_clut_load(0, 0x2000 + 64 * k, 0, 0, 0, false, 16, 0);
    versions = gs::hw_slot().versions_used;
    for (uint32_t k = 0; k < 16; k++) gs::hw_clut_load(0, 0x2000 + 64 * k, 0, 0, 0, false, 16, 0);
    EXPECT_EQ(gs::hw_slot().versions_used, versions) << "cached versions are reused";
    EXPECT_EQ(gs::clut_state.restore_count, 16u);
    gs::hw_clut_load(0, 0x2000 + 64 * 16, 0, 0, 0, false, 16, 0);
    EXPECT_EQ(gs::hw_slot().versions_used, versions + 1) << "the 17th loads from memory";
    EXPECT_EQ(gs::clut_state.restore_count, 0u);
    // 256 entries at CSA 16 fill 256-511; at CSA 24, 384-511 then 0-127.
    std::vector<uint32_t> mem(256);
    for (uint32_t i = 0; i < 256; i++) mem[i] = i * 2654435761u + 2;
    auto expect_at = [&](uint32_t csa16) {
        gs::hw_clut_load(0, 0x1000, 0, 0, 0, false, 256, csa16);
        std::vector<uint32_t> v = version(gs::clut_state.cur_version);
        for (uint32_t i = 0; i < 256; i++) {
            // Entry i of a CSM1 table lies at i with bits 3 and 4 swapped.
            uint32_t s = (i & ~24u) | (i & 8) << 1 | (i & 16) >> 1;
            ASSERT_EQ(v[(csa16 + i) & 511], mem[s]) << csa16 << " " << i;
        }
    };
    expect_at(256);
    expect_at(384);
}

TEST(HwGpuClut, SerialFormEqualsIntervalForm) {
    if (!gpu()) GTEST_SKIP() << "no Vulkan device";
    Gpu_On on;
    std::vector<uint32_t> results[2];
    for (int serial = 0; serial < 2; serial++) {
        gs::clut_force_serial = serial;
        std::vector<uint8_t> scratch(gs::LAYER_BYTES);
        gs::hw_download_layer(0, scratch);  // a fresh slot, an empty cache
        for (uint32_t k = 0; k < 6; k++) upload_words(0x3000 + 64 * k, 256, 10 + k);
        // Each version with the entries it holds for its draws.
        struct Held {
            uint32_t offset, base, count;
        };
        std::vector<Held> offsets;
        auto note = [&] {
            offsets.push_back({gs::clut_state.cur_version, gs::clut_state.cur_base, gs::clut_state.cur_count});
        };
        // Both runs start from the same 512 entries.
        gs::hw_clut_load(0, 0x3000, 0, 0, 0, false, 256, 0);
        gs::hw_clut_load(0, 0x3040, 0, 0, 0, false, 256, 256);
        // Loads at every offset, wrapping ones, 16-entry ones, cached
        // reloads that become restore words, and CSM2 rows.
        const uint32_t csa[] = {0, 384, 16, 496, 256, 48};
        for (int round = 0; round < 3; round++)
            for (uint32_t k = 0; k < 6; k++) {
                gs::hw_clut_load(0, 0x3000 + 64 * k, 0, 0, 0, false, k % 2 ? 16 : 256, csa[k]);
                note();
            }
        gs::hw_clut_load(0, 0x3000, 4, 3, 2, true, 256, 128);
        note();
        gs::hw_clut_job_room(gs::Clut_Key{}, true);
        note();
        gs::hw_download_layer(0, scratch);
        const uint32_t* v = static_cast<const uint32_t*>(gs::hw_slot().clut_versions.mapped);
        for (const Held& h : offsets)
            for (uint32_t i = 0; i < h.count; i++) results[serial].push_back(v[h.offset + ((h.base + i) & 511)]);
    }
    gs::clut_force_serial = false;
    ASSERT_EQ(results[0].size(), results[1].size());
    size_t bad = 0;
    for (size_t i = 0; i < results[0].size(); i++)
        if (results[0][i] != results[1][i] && bad++ < 4)
            ADD_FAILURE() << "word " << i << ": interval form " << results[0][i]
                          << ", serial form " << results[1][i];
    EXPECT_EQ(bad, 0u);
}

TEST(HwGpuDecode, PoolLimitPartialRedecodeAndReset) {
    if (!gpu()) GTEST_SKIP() << "no Vulkan device";
    Gpu_On on;
    gs::Draw_Tex t{};
    t.psm = gs::PSM_CT32;
    t.width = t.height = 1024;
    t.mmin = 2;
    t.mxl = 6;
    for (uint32_t i = 0; i < 7; i++) t.mip_tbp[i] = 0x100 * i, t.mip_tbw[i] = 16;
    gs::Hw_Draw rec{};
    // 1,398,016 texels: at scale 2 four times that passes the pool's limit.
    EXPECT_EQ(gs::hw_dec(t, rec, {0, 512}), 0u);
    t.width = t.height = 512;
    uint64_t d = gs::hw_dec(t, rec, {0, 512});
    ASSERT_NE(d, 0u);
    EXPECT_EQ(d >> 32, 349504u);
    // Unchanged pages: the same copy, no work.
    uint64_t decodes = gs::hw_tex_stats.decodes;
    EXPECT_EQ(gs::hw_dec(t, rec, {0, 512}), d);
    EXPECT_EQ(gs::hw_tex_stats.decodes, decodes);
    // One page written: decoded again at the same place, only that page.
    t.mxl = 0;
    t.mmin = 0;
    t.width = t.height = 64;
    t.mip_tbp[0] = 0x3000;
    t.mip_tbw[0] = 1;
    upload_words(0x3000, 64 * 64, 5, 64);
    gs::hw_flush_uploads();
    uint64_t first = gs::hw_dec(t, rec, {0x3000 / 32, 2});
    uint64_t partial = gs::hw_tex_stats.partial_decodes;
    upload_words(0x3000, 64 * 32, 6, 64, 32);  // rows 32-63: the second page
    gs::hw_flush_uploads();
    EXPECT_EQ(gs::hw_dec(t, rec, {0x3000 / 32, 2}), first);
    EXPECT_EQ(gs::hw_tex_stats.partial_decodes, partial + 1);
    std::vector<uint8_t> scratch(gs::LAYER_BYTES);
    gs::hw_download_layer(0, scratch);
    std::vector<uint32_t> pool = read_pool(uint32_t(first), 4 * 64 * 64);
    EXPECT_NE(pool[0], pool[4 * 64 * 64 - 1]);
    // The full decode of the same texels elsewhere in the pool.
    t.ta0 = 0;  // another key
    rec.texa = 1;
    uint64_t full = gs::hw_dec(t, rec, {0x3000 / 32, 2});
    gs::hw_download_layer(0, scratch);
    EXPECT_EQ(read_pool(uint32_t(full), 4 * 64 * 64), pool);
    // Filling the pool starts it again from word 16.
    uint64_t resets = gs::hw_tex_stats.pool_resets;
    t.width = t.height = 1024;
    t.mmin = 0;
    for (uint32_t k = 0; k < 20 && gs::hw_tex_stats.pool_resets == resets; k++) {
        t.mip_tbp[0] = 64 * k;
        gs::hw_dec(t, rec, {0, 512});
    }
    EXPECT_EQ(gs::hw_tex_stats.pool_resets, resets + 1);
    EXPECT_EQ(uint32_t(gs::hw_dec(t, rec, {0, 512})), 16u);
}

}  // namespace

namespace {

// The draw pipelines rebuilt with the texture-pack paths on, as a loaded
// pack asks, draw what the plain ones draw for textures that come from no
// pack: a Gouraud triangle, then a sprite that samples it.
TEST(HwGpuDraw, PackPipelinesDrawTexturesOfNoPackAsBefore) {
    if (!gpu()) GTEST_SKIP() << "no Vulkan device";
    Gpu_On on;
    std::vector<std::vector<uint8_t>> drawn[2];
    for (bool packs : {false, true}) {
        // Nothing recorded or in flight uses the pipelines that go.
        std::vector<uint8_t> scratch(gs::LAYER_BYTES);
        gs::hw_download_layer(0, scratch);
        gs::vkf::vkDeviceWaitIdle(gs::vk.device);
        gs::hw_pipelines(packs);
        draw_triangle(0xC0);
        reg(0x4C, 64 | 1ull << 16);  // FRAME_1: page 64
        reg(0x06, 1ull << 14 | 6ull << 26 | 6ull << 30 | 1ull << 34 | 1ull << 35);  // the triangle's frame, TCC, DECAL
        reg(0x00, 6 | 1 << 4 | 1 << 8);
        reg(0x03, 8 | 8 << 16);
        reg(0x05, 0);
        reg(0x03, (48 * 16 + 8) | (64 * 16 + 8) << 16);
        reg(0x05, uint64_t(64 * 16) << 16 | 64 * 16);
        drawn[packs] = layers();
    }
    std::vector<uint8_t> scratch(gs::LAYER_BYTES);
    gs::hw_download_layer(0, scratch);
    gs::vkf::vkDeviceWaitIdle(gs::vk.device);
    gs::hw_pipelines(false);
    ASSERT_EQ(drawn[0].size(), drawn[1].size());
    for (size_t k = 0; k < drawn[0].size(); k++) EXPECT_TRUE(drawn[0][k] == drawn[1][k]) << "layer " << k;
}

}  // namespace
