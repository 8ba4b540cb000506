// The GPU renderer's set-up: the per-PSM page and block geometry, the
// block-range masks, the internal scale, the GPU copy of local memory and
// every buffer, image, layout and pipeline, and the three frame slots.
#include <algorithm>
#include <SDL2/SDL.h>
#include <SDL2/SDL_vulkan.h>

#include <bit>
#include <cmath>

#include "core/core.h"
#include "ps2/gs/hw_internal.h"
#include "shaders/shaders.h"

// Vulkan's records are set up by naming their type and leaving the rest zero.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace ps2::gs {

using namespace vkf;

Hw_State hw;
bool hw_on = false;
bool present_off = false;

Psm_Geom psm_geom[64];
// Bit n is set when block n of a page lies in block rows f to t (block_cols: columns), indexed as
// [layout][f][t]. The layout is Psm_Geom's block_layout.
uint32_t block_rows[3][8][8];
uint32_t block_cols[3][8][8];

// Fills an entry for each of the 64 PSM values, so a lookup masked with 63 stays in range. It
// reads only constant tables and may run before any GPU work.
void hw_tables_init() {
    for (uint32_t psm = 0; psm < 64; psm++) {
        uint32_t bpp = psm_bpp(psm), pw = 64, ph = 32;
        // These formats sit in part of a 32-bit pixel, so they keep the 32-bit page of 64 by 32
        // whatever their own depth.
        if (psm == PSM_T8H || psm == PSM_T4HL || psm == PSM_T4HH) pw = 64, ph = 32;
        else if (bpp == 4) pw = psm == PSM_T4 ? 128 : 64, ph = psm == PSM_T4 ? 128 : 32;
        else if (bpp == 8) pw = 128, ph = 64;
        else if (bpp == 16) pw = 64, ph = 64;
        Psm_Geom& g = psm_geom[psm];
        g.page_w_log2 = uint8_t(std::countr_zero(pw));
        g.page_h_log2 = uint8_t(std::countr_zero(ph));
        // A page holds 32 blocks. A page twice as wide as high has 8 columns by 4 rows, so 64x32
        // gives 8x8 blocks and 128x64 gives 16x16. The others have 4 columns by 8 rows: 64x64
        // gives 16x8 and 128x128 gives 32x16.
        if (pw == 2 * ph) {
            g.block_w_log2 = uint8_t(g.page_w_log2 - 3);
            g.block_h_log2 = uint8_t(g.page_h_log2 - 2);
            g.block_layout = 0;
        } else {
            g.block_w_log2 = uint8_t(g.page_w_log2 - 2);
            g.block_h_log2 = uint8_t(g.page_h_log2 - 3);
            g.block_layout = psm == PSM_CT16S || psm == PSM_Z16S ? 2 : 1;
        }
        g.is_z = psm_is_z(psm);
    }
    for (int l = 0; l < 3; l++) {
        int rows = l == 0 ? 4 : 8, cols = l == 0 ? 8 : 4;
        auto number = [&](int r, int c) {
            return l == 0 ? block_table32[r][c] : l == 1 ? block_table16[r][c] : block_table16s[r][c];
        };
        for (int f = 0; f < 8; f++)
            for (int t = 0; t < 8; t++) {
                // Ranges that miss the page stay 0: layout 0 has four rows, so rows 0 to 3 take in
                // every cell and rows 4 to 7 none. The same goes for f above t.
                uint32_t rm = 0, cm = 0;
                for (int r = 0; r < rows; r++)
                    for (int c = 0; c < cols; c++) {
                        if (r >= f && r <= t) rm |= 1u << number(r, c);
                        if (c >= f && c <= t) cm |= 1u << number(r, c);
                    }
                block_rows[l][f][t] = rm;
                block_cols[l][f][t] = cm;
            }
    }
}

namespace {

// Runs during static initialisation, so the tables are filled without hw_init having been called.
struct Tables_At_Start {
    Tables_At_Start() { hw_tables_init(); }
} tables_at_start;

constexpr VkBufferUsageFlags STORAGE = VK_BUFFER_USAGE_STORAGE_BUFFER_BIT;
constexpr VkBufferUsageFlags XFER_SRC = VK_BUFFER_USAGE_TRANSFER_SRC_BIT;
constexpr VkBufferUsageFlags XFER_DST = VK_BUFFER_USAGE_TRANSFER_DST_BIT;
constexpr VkMemoryPropertyFlags DEVICE = VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT;
// Coherent memory lets the CPU's writes reach the GPU without explicit flushes.
constexpr VkMemoryPropertyFlags HOST = VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;

// Serves the FSR message in hw_init, which is not printed for the two 8-bit UNORM formats; any
// format not listed reads as UNDEFINED.
const char* format_name(VkFormat f) {
    switch (f) {
    case VK_FORMAT_B8G8R8A8_SRGB: return "B8G8R8A8_SRGB";
    case VK_FORMAT_R8G8B8A8_SRGB: return "R8G8B8A8_SRGB";
    case VK_FORMAT_A2B10G10R10_UNORM_PACK32: return "A2B10G10R10_UNORM_PACK32";
    case VK_FORMAT_A2R10G10B10_UNORM_PACK32: return "A2R10G10B10_UNORM_PACK32";
    case VK_FORMAT_R16G16B16A16_SFLOAT: return "R16G16B16A16_SFLOAT";
    case VK_FORMAT_R5G6B5_UNORM_PACK16: return "R5G6B5_UNORM_PACK16";
    default: return "UNDEFINED";
    }
}

}  // namespace

// Returns the first page in the low 32 bits and the page count in the high 32. Whole buffer rows
// are counted, so x and w matter only to the bounds test. With 64x32 pages, bp 0, bw 10, y 40 and
// h 30, rows 1 and 2 are touched: first page 10, count 20.
uint64_t page_span(uint32_t psm, uint32_t bp, uint32_t bw, uint32_t x, uint32_t y, uint32_t w, uint32_t h) {
    if (uint64_t(bw) * 64 < uint64_t(x) + w || uint64_t(y) + h > 2048) return uint64_t(512) << 32;
    const Psm_Geom& g = psm_geom[psm & 63];
    uint32_t pw = 1u << g.page_w_log2, ph = 1u << g.page_h_log2;
    uint32_t per_row = bw * 64 / pw;
    uint64_t first = bp / 32 + uint64_t(y / ph) * per_row;
    // The last row is rounded up to whole pages, a base inside a page spills into one more, and a
    // height of 0 counts as one line.
    uint64_t count = std::max<uint64_t>(1, (uint64_t(bw) * 64 + pw - 1) / pw) + (bp % 32 ? 1 : 0) +
                     uint64_t((y + (h ? h : 1) - 1) / ph - y / ph) * per_row;
    count = std::min<uint64_t>(count, 512);
    // The first page wraps at 512, so a span may run past page 511 and go on from page 0.
    return (first % 512) | count << 32;
}

// A null window means no surface, swapchain or display image. A scale of 0 asks for an automatic
// one. On success slot 0 is left recording, with the clears of GS memory and the CLUT already in
// it.
bool hw_init(SDL_Window* window, uint32_t scale) {
    hw = Hw_State{};
    hw_state_clear();
    hw.windowed = window != nullptr;
    std::vector<const char*> exts;
    if (window) {
        unsigned n = 0;
        // SDL's first call only gives the count; the second fills the names, and the vector is cut
        // to what it returned.
        SDL_Vulkan_GetInstanceExtensions(window, &n, nullptr);
        exts.resize(n);
        SDL_Vulkan_GetInstanceExtensions(window, &n, exts.data());
        exts.resize(n);
    }
    if (!vk_instance(exts)) return false;
    if (window && !SDL_Vulkan_CreateSurface(window, vk.instance, &vk.surface)) {
        core::eprintf_line("vulkan: SDL_Vulkan_CreateSurface: %s", SDL_GetError());
        // Nulled before vk_release, so that no surface is taken to exist.
        vk.surface = VK_NULL_HANDLE;
        vk_release();
        return false;
    }
    if (!vk_device(false, true)) return false;
    vk.swap_images = new std::vector<VkImage>;
    vk.swap_sems = new std::vector<VkSemaphore>;
    hw.scale_auto = scale == 0;
    // A given scale is capped at 8. Automatic gives 3 on a discrete GPU, 2 on an integrated one
    // with interlock and 1 on an integrated one without.
    hw.scale = scale ? std::min<uint32_t>(scale, 8) : !vk.integrated ? 3 : vk.interlock ? 2 : 1;
    // One sub-pixel step plus 1/256, in unscaled pixels: with 8 sub-pixel bits and scale 2 that is
    // (1/256 + 1/256) / 2 = 1/256.
    hw.edge_bias = (std::ldexp(1.0, -int(std::min<uint32_t>(vk.sub_pixel_bits, 32))) + 1.0 / 256) / hw.scale;
    hw.overlap_off = core::env_get("OVERLAP") == "0";
    hw_on = true;
    if (hw.windowed) swap_create();

    // GS memory is held as scale squared layers of LAYER_BYTES, so scale 3 needs nine.
    uint64_t s2 = uint64_t(hw.scale) * hw.scale;
    hw.gs_mem = vk_buf_create(s2 * LAYER_BYTES, STORAGE | XFER_SRC | XFER_DST, DEVICE);
    hw.clut_buf = vk_buf_create(4096, STORAGE | XFER_SRC | XFER_DST, DEVICE);
    hw.tex_pool = vk_buf_create(67108864, STORAGE | XFER_SRC, DEVICE);
    // Each slot has its own buffers, so one can be filled while the GPU still reads another's.
    for (Hw_Slot& s : hw.slots) {
        s.vertex_buf = vk_buf_create(16 << 20, STORAGE, HOST);
        s.draw_records = vk_buf_create(2621440, STORAGE, HOST);
        s.clut_versions = vk_buf_create(16 << 20, STORAGE, HOST);
        s.clut_jobs = vk_buf_create(825600, STORAGE, HOST);
        s.clut_ivs = vk_buf_create(1 << 20, STORAGE, HOST);
        s.staging = vk_buf_create(STAGING_WORDS * 4, STORAGE | XFER_SRC, HOST);
        s.disp = vk_buf_create(s2 * DISP_BYTES, STORAGE | XFER_SRC, DEVICE);
        s.cmd = vk_cmd_create();
        VkSemaphoreCreateInfo si{VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO};
        vk_must(vkCreateSemaphore(vk.device, &si, nullptr, &s.acquire_sem), VK_AT("vkCreateSemaphore"));
    }
    if (hw.windowed) {
        hw.disp_image = vk_image_create(640 * hw.scale, 512 * hw.scale, VK_FORMAT_R8G8B8A8_UNORM,
                                        VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT);
        hw.field_last = vk_buf_create(s2 * DISP_BYTES, STORAGE, DEVICE);
        hw.field_blend = vk_buf_create(s2 * DISP_BYTES, STORAGE | XFER_SRC, DEVICE);
    }
    // In this mode the fragment shader gets GS memory through a descriptor instead of an address.
    // It decides the draw layout here and the shader in hw_pipelines, so it has to be settled
    // before both.
    hw.set_mode = vk.interlock && vk.vendor == 0x10DE;
    if (hw.set_mode) {
        VkDescriptorSetLayoutBinding b{0, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 1, VK_SHADER_STAGE_FRAGMENT_BIT, nullptr};
        VkDescriptorSetLayoutCreateInfo li{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO};
        li.bindingCount = 1;
        li.pBindings = &b;
        vk_must(vkCreateDescriptorSetLayout(vk.device, &li, nullptr, &hw.set_layout),
                VK_AT("vkCreateDescriptorSetLayout"));
        VkDescriptorPoolSize ps{VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 1};
        VkDescriptorPoolCreateInfo pi{VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO};
        pi.maxSets = 1;
        pi.poolSizeCount = 1;
        pi.pPoolSizes = &ps;
        vk_must(vkCreateDescriptorPool(vk.device, &pi, nullptr, &hw.set_pool), VK_AT("vkCreateDescriptorPool"));
        VkDescriptorSetAllocateInfo ai{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO};
        ai.descriptorPool = hw.set_pool;
        ai.descriptorSetCount = 1;
        ai.pSetLayouts = &hw.set_layout;
        vk_must(vkAllocateDescriptorSets(vk.device, &ai, &hw.gs_mem_set), VK_AT("vkAllocateDescriptorSets"));
        // Written once, for the whole buffer: if gs_mem were created again, this set would have to
        // be updated too.
        VkDescriptorBufferInfo bi{hw.gs_mem.buffer, 0, VK_WHOLE_SIZE};
        VkWriteDescriptorSet w{VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET};
        w.dstSet = hw.gs_mem_set;
        w.descriptorCount = 1;
        w.descriptorType = VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
        w.pBufferInfo = &bi;
        vkUpdateDescriptorSets(vk.device, 1, &w, 0, nullptr);
        hw.draw_layout = vk_layout_create(VK_SHADER_STAGE_VERTEX_BIT | VK_SHADER_STAGE_FRAGMENT_BIT, 64,
                                          std::span<const VkDescriptorSetLayout>(&hw.set_layout, 1));
    } else {
        hw.draw_layout = vk_layout_create(VK_SHADER_STAGE_VERTEX_BIT | VK_SHADER_STAGE_FRAGMENT_BIT, 64, {});
    }
    // Needs draw_layout. compute_pipe[C7] is still null at this point, so the pipeline cache is
    // not saved here but once, after all pipelines exist.
    hw_pipelines(false);
    hw.compute_layout = vk_layout_create(VK_SHADER_STAGE_COMPUTE_BIT, 128, {});
    hw.compute_pipe[C1] = vk_compute_pipeline(shaders::c1_upload, hw.compute_layout);
    hw.compute_pipe[C2] = vk_compute_pipeline(shaders::c2_copy, hw.compute_layout);
    hw.compute_pipe[C3] = vk_compute_pipeline(shaders::c3_display, hw.compute_layout);
    hw.compute_pipe[C4] = vk_compute_pipeline(shaders::c4_clut, hw.compute_layout);
    hw.compute_pipe[C5] = vk_compute_pipeline(shaders::c5_clut, hw.compute_layout);
    hw.compute_pipe[C6] = vk_compute_pipeline(shaders::c6_decode, hw.compute_layout);
    hw.compute_pipe[C7] = vk_compute_pipeline(shaders::c7_fsr, hw.compute_layout);

    hw.fsr_on = core::env_get("UPSCALER") == "fsr1";
    if (hw.windowed && hw.fsr_on && vk.swap_format != VK_FORMAT_R8G8B8A8_UNORM &&
        vk.swap_format != VK_FORMAT_B8G8R8A8_UNORM) {
        core::eprintf_line("gs: FSR 1 does not support swapchain format %v; using linear scaling",
                           format_name(vk.swap_format));
        hw.fsr_on = false;
    }
    // Must exist before hw_begin_slot, which clears it.
    hw.batches = new std::vector<Hw_Batch>;
    hw.slot_prev = 2;
    hw.slot_cur = 0;
    hw_begin_slot();
    Hw_Slot& s0 = hw.slots[0];
    // New buffers have undefined contents, so both are zeroed. hw_begin_slot has just left a
    // barrier due, which orders these fills before the first job or pass.
    vkCmdFillBuffer(s0.cmd.cmd, hw.gs_mem.buffer, 0, VK_WHOLE_SIZE, 0);
    vkCmdFillBuffer(s0.cmd.cmd, hw.clut_buf.buffer, 0, VK_WHOLE_SIZE, 0);
    vk_pipeline_cache_save();
    core::eprintf_line("gs: GPU renderer, scale %d%s%s", hw.scale,
                       !hw.scale_auto ? "" : vk.integrated ? " (automatic: integrated GPU)" : " (automatic)",
                       vk.interlock ? "" : " (no-interlock compatibility mode)");
    if (hw.fsr_on) core::eprint_line("gs: FSR 1 EASU + RCAS output scaling");
    return true;
}

// Gives 1 while no scale is set, so callers never get 0.
uint32_t hw_scale() { return hw.scale ? hw.scale : 1; }

// Builds both draw pipelines anew, for a change of tex_packs. The old ones are destroyed at once,
// so no submitted work may still be using them.
void hw_pipelines(bool tex_packs) {
    for (VkPipeline& p : hw.draw_pipe)
        if (p) {
            vkDestroyPipeline(vk.device, p, nullptr);
            p = VK_NULL_HANDLE;
        }
    for (int i = 0; i < 2; i++) {
        // Constant 0 is tex_packs, read from byte 0, and constant 1 is the pipeline's index, read
        // from byte 4. Hw_Batch's pipe picks between the two.
        VkBool32 data[2] = {tex_packs, VkBool32(i)};
        VkSpecializationMapEntry map[2] = {{0, 0, 4}, {1, 4, 4}};
        VkSpecializationInfo spec{2, map, sizeof data, data};
        std::span<const uint32_t> frag = !vk.interlock ? shaders::draw_frag
                                         : hw.set_mode ? shaders::draw_frag_set
                                                       : shaders::draw_frag_il;
        hw.draw_pipe[i] = vk_draw_pipeline(shaders::draw_vert, frag, hw.draw_layout, {}, {}, &spec);
    }
    // C7 is the last pipeline hw_init builds, so this saves only on calls made after set-up.
    if (hw.compute_pipe[C7]) vk_pipeline_cache_save();
}

}  // namespace ps2::gs
