// The Vulkan renderer's shared records: the device layer's state and entry
// points, the renderer's buffers and frame slots, the per-pass hazard
// bookkeeping, and the pure procedures (device choice, memory type choice,
// GS addressing, page and block walks) that the tests reach without a GPU.
#pragma once

#define VK_NO_PROTOTYPES
#include <vulkan/vulkan.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <source_location>
#include <span>
#include <string>
#include <vector>

#include "ps2/gs/draw_internal.h"
#include "ps2/gs/hw_cache_internal.h"

namespace ps2::gs {

// ---------------------------------------------------------------------------
// Entry points, loaded at run time from the loader library.
#define HW_VK_GLOBAL(X) X(vkCreateInstance) X(vkEnumerateInstanceExtensionProperties)
#define HW_VK_INSTANCE(X)                                                                                   \
    X(vkDestroyInstance) X(vkEnumeratePhysicalDevices) X(vkGetPhysicalDeviceProperties)                    \
    X(vkGetPhysicalDeviceProperties2) X(vkGetPhysicalDeviceFeatures) X(vkGetPhysicalDeviceFeatures2)       \
    X(vkGetPhysicalDeviceQueueFamilyProperties) X(vkGetPhysicalDeviceMemoryProperties)                     \
    X(vkEnumerateDeviceExtensionProperties) X(vkCreateDevice) X(vkGetDeviceProcAddr)                       \
    X(vkGetPhysicalDeviceSurfaceSupportKHR) X(vkGetPhysicalDeviceSurfaceCapabilitiesKHR)                   \
    X(vkGetPhysicalDeviceSurfaceFormatsKHR) X(vkGetPhysicalDeviceSurfacePresentModesKHR)                   \
    X(vkDestroySurfaceKHR)
#define HW_VK_DEVICE(X)                                                                                     \
    X(vkDestroyDevice) X(vkGetDeviceQueue) X(vkDeviceWaitIdle) X(vkCreateCommandPool)                      \
    X(vkDestroyCommandPool) X(vkAllocateCommandBuffers) X(vkCreateFence) X(vkWaitForFences)                \
    X(vkResetFences) X(vkResetCommandBuffer) X(vkBeginCommandBuffer) X(vkEndCommandBuffer)                 \
    X(vkQueueSubmit) X(vkCreateSemaphore) X(vkCreateBuffer) X(vkDestroyBuffer)                             \
    X(vkGetBufferMemoryRequirements) X(vkAllocateMemory) X(vkFreeMemory) X(vkBindBufferMemory)             \
    X(vkMapMemory) X(vkGetBufferDeviceAddress) X(vkCreateImage) X(vkGetImageMemoryRequirements)            \
    X(vkBindImageMemory) X(vkCreateShaderModule) X(vkDestroyShaderModule) X(vkCreatePipelineLayout)        \
    X(vkCreateComputePipelines) X(vkCreateGraphicsPipelines) X(vkDestroyPipeline)                          \
    X(vkCreatePipelineCache) X(vkDestroyPipelineCache) X(vkGetPipelineCacheData)                           \
    X(vkCreateDescriptorSetLayout) X(vkCreateDescriptorPool) X(vkAllocateDescriptorSets)                   \
    X(vkUpdateDescriptorSets) X(vkCmdPipelineBarrier) X(vkCmdPipelineBarrier2) X(vkCmdBindPipeline)        \
    X(vkCmdPushConstants) X(vkCmdDispatch) X(vkCmdFillBuffer) X(vkCmdCopyBuffer)                           \
    X(vkCmdCopyBufferToImage) X(vkCmdBlitImage) X(vkCmdClearColorImage) X(vkCmdBeginRendering)             \
    X(vkCmdEndRendering) X(vkCmdSetViewport) X(vkCmdSetScissor) X(vkCmdDraw) X(vkCmdBindDescriptorSets)    \
    X(vkCreateSwapchainKHR) X(vkDestroySwapchainKHR) X(vkGetSwapchainImagesKHR)                            \
    X(vkAcquireNextImageKHR) X(vkQueuePresentKHR)

namespace vkf {
extern PFN_vkGetInstanceProcAddr vkGetInstanceProcAddr;
#define HW_VK_DECLARE(name) extern PFN_##name name;
HW_VK_GLOBAL(HW_VK_DECLARE)
HW_VK_INSTANCE(HW_VK_DECLARE)
HW_VK_DEVICE(HW_VK_DECLARE)
#undef HW_VK_DECLARE
}  // namespace vkf

// ---------------------------------------------------------------------------
// Device layer.
struct Vk_Buf {
    VkBuffer buffer = VK_NULL_HANDLE;
    VkDeviceMemory memory = VK_NULL_HANDLE;
    uint64_t address = 0;
    void* mapped = nullptr;
    uint64_t size = 0;
};

struct Vk_Image {
    VkImage image = VK_NULL_HANDLE;
    VkDeviceMemory memory = VK_NULL_HANDLE;
};

struct Vk_State {
    void* loader;
    VkInstance instance;
    VkPhysicalDevice physical_device;
    VkDevice device;
    VkQueue queue;
    uint32_t queue_family;
    VkPhysicalDeviceMemoryProperties memory_properties;
    VkCommandPool command_pool;
    VkSurfaceKHR surface;
    VkSwapchainKHR swapchain;
    VkFormat swap_format;
    VkExtent2D swap_extent;
    std::vector<VkImage>* swap_images;
    std::vector<VkSemaphore>* swap_sems;
    bool local_read;
    bool int64;
    bool interlock;
    bool integrated;
    bool memory_model;
    uint32_t sub_pixel_bits;
    uint32_t vendor;
    VkPipelineCache pipeline_cache;
    std::string* cache_path;
    uint64_t cache_size;
};
extern Vk_State vk;

// The name of a Vulkan call and where it was made, for the failure line.
struct Vk_Where {
    const char* call;
    std::source_location at;
};
#define VK_AT(call) ::ps2::gs::Vk_Where{call, std::source_location::current()}

// The text of a result code without its VK_ prefix.
const char* vk_result_name(VkResult r);
bool vk_check(VkResult r, Vk_Where where);
void vk_must(VkResult r, Vk_Where where);

bool vk_instance(std::span<const char* const> extensions);
bool vk_device(bool require_interlock, bool want_interlock);
void vk_release();
uint32_t vk_mem_type(uint32_t type_bits, VkMemoryPropertyFlags wanted);
Vk_Buf vk_buf_create(uint64_t size, VkBufferUsageFlags usage, VkMemoryPropertyFlags props);
Vk_Image vk_image_create(uint32_t width, uint32_t height, VkFormat format, VkImageUsageFlags usage);
VkShaderModule vk_shader_module(std::span<const uint32_t> code);
VkPipelineLayout vk_layout_create(VkShaderStageFlags stages, uint32_t push_size,
                                  std::span<const VkDescriptorSetLayout> sets);
VkPipeline vk_compute_pipeline(std::span<const uint32_t> code, VkPipelineLayout layout);
VkPipeline vk_draw_pipeline(std::span<const uint32_t> vert, std::span<const uint32_t> frag, VkPipelineLayout layout,
                            std::span<const VkFormat> formats, std::span<const VkColorComponentFlags> masks,
                            const VkSpecializationInfo* spec);
void vk_barrier(VkCommandBuffer cmd);
struct Vk_Cmd {
    VkCommandBuffer cmd = VK_NULL_HANDLE;
    VkFence fence = VK_NULL_HANDLE;
};
Vk_Cmd vk_cmd_create();
void vk_begin(VkCommandBuffer cmd, VkFence fence);
void vk_submit(VkCommandBuffer cmd, VkFence fence, VkSemaphore wait, VkSemaphore signal);
VkResult vk_pipeline_cache_init();
void vk_pipeline_cache_save();

// Device choice over what the devices report, apart from the Vulkan calls
// so that it can be tried on made-up devices.
struct Vk_Family {
    VkQueueFlags flags;
    bool can_present;  // true when there is no surface to present to
};
struct Vk_Candidate {
    std::string name;
    uint32_t api;
    VkPhysicalDeviceType type;
    bool sync2, demote, ind_blend, interlock;
    std::vector<Vk_Family> families;
};
struct Vk_Choice {
    int device = -1;
    uint32_t family = 0;
    int score = -1;
};
Vk_Choice vk_choose(std::span<const Vk_Candidate> devices, bool require_interlock, bool want_interlock,
                    bool interlock_refused);
// The first memory type that has the bit and the flags, then the same without
// HOST_CACHED; -1 when none.
int vk_mem_pick(const VkPhysicalDeviceMemoryProperties& props, uint32_t type_bits, VkMemoryPropertyFlags wanted);
std::string vk_mem_flags_text(VkMemoryPropertyFlags flags);

// ---------------------------------------------------------------------------
// Per-PSM geometry and block-range masks.
struct Psm_Geom {
    uint8_t page_w_log2, page_h_log2, block_w_log2, block_h_log2, block_layout, is_z;
};
static_assert(sizeof(Psm_Geom) == 6);
extern Psm_Geom psm_geom[64];
extern uint32_t block_rows[3][8][8];
extern uint32_t block_cols[3][8][8];
void hw_tables_init();

// Where a pixel lies, as the shaders compute it: the word of a layer, the
// field's shift and mask; ok is false for formats without a layout. The
// shaders' own text, compiled here as C++.
using uint = uint32_t;
#define GS_FN inline
#include "shaders/gs_addr.glsl"
#undef GS_FN

// first page | count << 32 of a rectangle's whole page rows.
uint64_t page_span(uint32_t psm, uint32_t bp, uint32_t bw, uint32_t x, uint32_t y, uint32_t w, uint32_t h);

// ---------------------------------------------------------------------------
// Frame slots and recording.
struct Hw_Footprint {
    Page_Set reads, writes, excl;
    struct {
        uint32_t lo, hi;
    } span;
    bool clut;
};

struct Hw_Batch {
    uint32_t first_vertex;
    uint32_t vertex_count;
    int32_t x0, y0, x1, y1;
    uint8_t pipe;
};

struct Hw_Slot {
    Vk_Cmd cmd;
    VkSemaphore acquire_sem;
    Vk_Buf vertex_buf, draw_records, clut_versions, staging, disp, clut_jobs, clut_ivs;
    uint64_t vertices_used, records_used, staging_words, versions_used, clut_jobs_used, clut_iv_words;
    int32_t disp_w, disp_h;
    bool disp_blended;
    Vk_Buf fsr_mid, fsr_out;
};

constexpr uint64_t LAYER_BYTES = 4194304;
constexpr uint64_t STAGING_WORDS = 4194304;
constexpr uint64_t DISP_BYTES = 1310720;  // 640 x 512 words

enum Hw_Pipe : uint32_t { C1 = 0, C2, C3, C4, C5, C6, C7, COMPUTE_PIPES };

struct Hw_State {
    uint32_t scale;
    bool scale_auto;
    bool windowed;
    bool overlap_off;
    double edge_bias;
    bool set_mode;  // the fragment stage reaches local memory through a descriptor set
    Vk_Buf gs_mem, clut_buf, tex_pool, field_last, field_blend, download, shot_buf;
    Vk_Image disp_image;
    Vk_Cmd shot_cmd;
    VkDescriptorSetLayout set_layout;
    VkDescriptorPool set_pool;
    VkDescriptorSet gs_mem_set;
    VkPipelineLayout draw_layout, compute_layout;
    VkPipeline draw_pipe[2];
    VkPipeline compute_pipe[COMPUTE_PIPES];
    bool fsr_on;
    Hw_Slot slots[3];
    int slot_cur, slot_prev;
    int32_t field_w, field_h;

    // Recording.
    bool pass_open, barrier_due, footprint_complete, draws_since_barrier;
    Hw_Footprint pass_fp;
    std::vector<Hw_Batch>* batches;
    uint64_t batch_first_vertex;
    uint64_t barrier_count, pass_count;
    uint64_t pipe_binds, batches_drawn;  // per run, read by the tests

    // The pending upload.
    bool pending;
    uint32_t up_psm, up_dbp, up_dbw, up_dsax, up_dsay, up_rrw, up_pos, up_count;
    uint64_t up_staging_start;
    uint64_t dispatches;  // compute dispatches recorded, read by the tests
};
extern Hw_State hw;

Hw_Slot& hw_slot();
void hw_begin_slot();
void hw_submit_slot(VkSemaphore wait, VkSemaphore signal);
void hw_next_slot();
void hw_end_pass();
void hw_flush_pass();
void hw_flush_draws();
bool hw_conflicts(const Hw_Footprint& fp);
void hw_footprint_add(const Hw_Footprint& fp);
void hw_hazard_barrier(bool full = true);
void hw_pass_break();
// Appends a value's bytes to a push-constant block.
template <class T>
void push_put(std::vector<uint8_t>& out, T v) {
    const uint8_t* p = reinterpret_cast<const uint8_t*>(&v);
    out.insert(out.end(), p, p + sizeof v);
}
void hw_compute(Hw_Pipe pipe, std::span<const uint8_t> push, uint32_t gx, uint32_t gy, const Hw_Footprint* fp);
void hw_push_batch(const Hw_Batch& b);
void hw_clut_run();
void hw_recording_reset();

void hw_flush_uploads();
void hw_flush_upload_run();
void hw_download_layer(uint32_t layer, std::span<uint8_t> out);
void hw_pipelines(bool tex_packs);
void swap_create();

// ---------------------------------------------------------------------------
// Pass hazard tracking.
struct Page_Blocks {
    Page_Set pages;
    uint32_t blocks[512];
};

struct Pass_Prim {
    Prim_Shape shape;
    std::array<float, 4> flipped;
};

struct Hw_Pass {
    Page_Blocks written, tex_src, tex_src_pending;
    Page_Set rt_pages, tex_pages, zread_pages, nonmono_pages, z32_pages;
    uint32_t rt_stamp[512];
    bool targets_noted, tex_checked, rt_cache_valid, early_z;
    Page_Set snapped;  // pages copied into the snapshot during the pass
    Pass_Prim prims[128];
    uint32_t prim_count;
    bool prims_off;
    uint32_t id_fbp, id_fbw, id_fpsm, id_zpsm, id_zbp;
    int32_t prims_y0, prims_y1, prims_x1;
    bool prims_zte;
    // The write-mark cache.
    bool mark_valid;
    int32_t mark_x0, mark_y0, mark_x1, mark_y1;
    bool mark_zwrite, mark_wide;
    uint64_t mark_gen;
    uint32_t mark_fpsm, mark_fbp, mark_fbw, mark_bits, mark_zbp, mark_zpsm;
};
extern Hw_Pass pass;
extern uint64_t write_epoch;
extern uint64_t page_stamp[512];
extern uint32_t snap_bits[512];
extern uint32_t snap_blocks[512];
extern uint32_t hires_blocks[512];
struct Hw_Stats {
    uint64_t prims, overlap_splits, kept;
};
extern Hw_Stats hw_stats;

struct Hw_Rect {
    bool ok;
    int32_t x0, y0, x1, y1;
};
void hw_pass_reset();
void hw_write_marks_forget();
Hw_Rect hw_prim_rect(const Draw_State& ds, uint8_t kind, const Vertex* v);
bool hw_rect_blocks(uint32_t psm, uint32_t bp, uint32_t bw, int32_t x0, int32_t y0, int32_t x1, int32_t y1,
                    uint32_t writer_bits, const uint32_t* masks, const Page_Set* pages);
void hw_mark_writes(const Draw_State& ds, const Vertex* v, uint32_t count, uint64_t rebuild_key);
bool hw_pass_keep(const Draw_State& ds, const Prim_Shape& shape);
void hw_pass_note_prim(const Draw_State& ds, const Prim_Shape& shape, bool valid);
struct Page_Range {
    uint32_t first, count;
};
Page_Range page_range_of(uint64_t span);
uint32_t target_stamp(uint32_t bp, uint32_t fbw, uint32_t psm);
bool hw_rt_conflict(Page_Range r, uint32_t stamp);
void hw_rt_note(Page_Range r, uint32_t stamp);
bool hw_pages_in_set(const Page_Set& set, Page_Range r);
void hw_tex_src_fold();
void page_set_add_range(Page_Set& set, Page_Range r);
bool pages_meet(const Page_Set& a, const Page_Set& b);


// ---------------------------------------------------------------------------
// Draw records and vertices, byte for byte as the draw shaders read them.
struct Hw_Draw {
    uint32_t fbp, fbw, fpsm, fbmsk, zbp, zpsm, flags;
    uint32_t scissor_x0, scissor_x1, scissor_y0, scissor_y1;
    uint32_t atst, aref, afail, ztst, alpha, fix, fogcol;
    uint32_t tbp0, tbw, tpsm, tw, th, tfx, cpsm, csa, wrap, clamp_u, clamp_v, texa, clut, lod;
    uint32_t mip[6];
    uint32_t prep_base, prep_layer;
};
static_assert(sizeof(Hw_Draw) == 160);
static_assert(offsetof(Hw_Draw, atst) == 44 && offsetof(Hw_Draw, tbp0) == 72 && offsetof(Hw_Draw, lod) == 124 &&
              offsetof(Hw_Draw, mip) == 128 && offsetof(Hw_Draw, prep_base) == 152);

enum Hw_Flag : uint32_t {
    F_TME = 1u << 0, F_FGE = 1u << 1, F_ABE = 1u << 2, F_FST = 1u << 3, F_ATE = 1u << 4, F_DATE = 1u << 5,
    F_DATM = 1u << 6, F_ZTE = 1u << 7, F_ZMSK = 1u << 8, F_PABE = 1u << 9, F_FBA = 1u << 10, F_COLCLAMP = 1u << 11,
    F_TCC = 1u << 12, F_BILINEAR = 1u << 13, F_AEM = 1u << 14, F_SNAP = 1u << 15, F_PACK = 1u << 16,
    F_INPLACE = 1u << 19, F_ZFB = 1u << 20, F_HIRES = 1u << 21,
};

struct Hw_Vertex {
    float x, y, zf;
    uint32_t zi, colour;
    float s, t, q, fog;
    uint32_t draw;
    float clamp_x0, clamp_y0, clamp_x1, clamp_y1;
    uint32_t reserved[2];
};
static_assert(sizeof(Hw_Vertex) == 64);
static_assert(offsetof(Hw_Vertex, draw) == 36 && offsetof(Hw_Vertex, clamp_x0) == 40);

constexpr uint64_t SLOT_VERTICES = 0x40000;
constexpr uint64_t SLOT_RECORDS = 16384;
constexpr uint64_t SLOT_VERSIONS = 8192;
constexpr uint64_t SLOT_CLUT_JOBS = 8256;
constexpr uint64_t SLOT_IV_WORDS = 262144;

// The per-draw page ranges that a new record leaves for the draw checks.
struct Hw_Ranges {
    Page_Range frame, zwrite, zread;
    Page_Range tex[7];
    uint32_t tex_count;
    uint32_t frame_stamp, z_stamp;
    bool tex_overlap;
};
extern Hw_Ranges ranges;

// Texture preparation.
extern uint64_t tex_epoch;
extern uint32_t tex_blocks[512];
uint32_t hw_record(const Draw_State& ds, uint8_t kind, bool same_pixel);
uint64_t hw_dec(const Draw_Tex& tex, const Hw_Draw& rec, Page_Range span);
void hw_snap(std::span<const Page_Range> runs, uint32_t channel_mask, bool use_blocks);
bool tex_rects(const Draw_State& ds, uint8_t kind, const Vertex* v, std::vector<Page_Range>& runs);
Page_Range tex_level_pages(uint32_t psm, uint32_t bp, uint32_t bw, uint32_t umax, uint32_t vmax);
uint64_t psm_page_size(uint32_t psm);
uint64_t pages_last_write(Page_Range r);
uint64_t pages_last_write(uint64_t pages);
void pages_written(Page_Range r);
void hires_mark(uint32_t psm, uint32_t bp, uint32_t bw, int32_t x, int32_t y, int32_t w, int32_t h, bool set);
bool hires_test(uint32_t psm, uint32_t bp, uint32_t bw, int32_t x, int32_t y, int32_t w, int32_t h);
void hw_tex_slot_began();
void hw_tex_reset_all();  // every page new, the decoded textures forgotten
void hw_tex_forget();     // the decoded textures' places dropped, the pool empty
void hw_clut_forget();    // the cached CLUT loads dropped
struct Hw_Tex_Stats {
    uint64_t decodes, partial_decodes, pool_resets, snaps, in_place;
};
extern Hw_Tex_Stats hw_tex_stats;
extern Vk_Buf snap_mem;
// The texture pack's replacement images (no buffer without a pack).
extern Vk_Buf pack_buffer;

// Draw conversion.
uint32_t hw_convert(const Draw_State& ds, uint8_t kind, const Vertex* q, uint32_t draw_word, Hw_Vertex* out);
bool hw_same_pixel_tex(const Draw_State& ds, uint8_t kind, const Vertex* v);
void hw_sprite_snap(const Draw_State& ds, Hw_Vertex* v, uint32_t n);
void hw_texel_centre(const Draw_State& ds, uint8_t kind, Hw_Vertex* v, uint32_t n);

// CLUT versions.
struct Clut_Key {
    uint32_t cpsm, cbp, cbw, cou, cov, len, csa16;
    uint8_t csm, pad[3];
    bool operator==(const Clut_Key&) const = default;
};
static_assert(sizeof(Clut_Key) == 32);
struct Clut_Job {
    uint32_t cpsm, cbp, cbw, cou, cov, csm, len, csa16, target;
    uint32_t restore[16];
};
static_assert(sizeof(Clut_Job) == 100);
struct Hw_Clut_State {
    bool cur_valid;
    uint32_t cur_version, cur_base, cur_count;
    Clut_Key cur_key;
    uint64_t cur_stamp;
    uint32_t restore[16];
    uint32_t restore_count;
    bool half;  // which half of clut_buf is current
    uint64_t runs_serial, runs_interval;  // read by the tests
};
extern Hw_Clut_State clut_state;
constexpr uint32_t CLUT_IVS = 32;
void hw_clut(const Clut_Key& key);
void hw_clut_job_room(const Clut_Key& key, bool allocate);
void hw_clut_job(const Clut_Key& key, bool allocate);
bool hw_restore_add(uint32_t word);
void hw_clut_slot_began();
void hw_clut_restores_flush();
// The pages that the pending CLUT jobs read.
const Page_Set& hw_clut_read_pages();
// Forces the serial form of every later run (the tests compare the forms).
extern bool clut_force_serial;
struct Clut_List {
    uint32_t n;
    uint32_t e[CLUT_IVS];
};
Clut_List clut_iv_add(const Clut_List& list, const Clut_List& src, uint32_t lo, uint32_t hi);

// Renderer state in snapshots and save states.
void hw_quiet(bool restore_job);
void hw_state_clear();
void hw_state_put(std::vector<uint8_t>& out);
void hw_state_get(std::span<const uint8_t> payload, size_t& pos);
constexpr uint64_t HW_STATE_BYTES = 4196352;

}  // namespace ps2::gs
