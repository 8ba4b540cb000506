// The renderer's state in snapshots, rollback frames and save-state files:
// with the GPU renderer on, local memory and the CLUT live on the GPU, so
// the snapshot registry reaches them through these hooks. Snapshots and
// rollback frames stay on the GPU as buffer-to-buffer copies; only a
// save-state file reads layer 0 back to the host.
#include <cstring>
#include <map>

#include "core/core.h"
#include "ps2/gs/hw_internal.h"

// Vulkan's records are set up by naming their type and leaving the rest zero.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace ps2::gs {

using namespace vkf;

namespace {

struct Gpu_Snap {
    Vk_Buf buf;
    uint32_t hires[512];
};
std::map<int64_t, Gpu_Snap>* gpu_snaps;
Vk_Buf state_stage;

constexpr VkBufferUsageFlags COPIES = VK_BUFFER_USAGE_TRANSFER_SRC_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT;

uint64_t clut_half_offset() { return clut_state.half ? 2048 : 0; }

void stage_create() {
    if (!state_stage.buffer)
        state_stage = vk_buf_create(HW_STATE_BYTES, COPIES,
                                    VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT |
                                        VK_MEMORY_PROPERTY_HOST_CACHED_BIT);
}

void copy(VkBuffer from, uint64_t from_off, VkBuffer to, uint64_t to_off, uint64_t size) {
    VkBufferCopy region{from_off, to_off, size};
    vkCmdCopyBuffer(hw_slot().cmd.cmd, from, to, 1, &region);
}

// Local memory was replaced behind the texture side's back.
void after_replace() {
    hw.barrier_due = true;
    hw.footprint_complete = false;
    clut_state.cur_valid = false;
    hw_write_marks_forget();
    hw_tex_reset_all();
}

void hw_snap_save(int64_t slot) {
    if (!gpu_snaps) gpu_snaps = new std::map<int64_t, Gpu_Snap>;
    Gpu_Snap& g = (*gpu_snaps)[slot];
    if (!g.buf.buffer) g.buf = vk_buf_create(hw.gs_mem.size + 2048, COPIES, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT);
    hw_quiet(true);
    copy(hw.gs_mem.buffer, 0, g.buf.buffer, 0, hw.gs_mem.size);
    copy(hw.clut_buf.buffer, clut_half_offset(), g.buf.buffer, hw.gs_mem.size, 2048);
    hw.barrier_due = true;
    hw.footprint_complete = false;
    clut_state.cur_valid = false;
    std::memcpy(g.hires, hires_blocks, sizeof g.hires);
}

void hw_snap_load(int64_t slot) {
    auto it = gpu_snaps ? gpu_snaps->find(slot) : decltype(gpu_snaps->end()){};
    if (!gpu_snaps || it == gpu_snaps->end()) CORE_STOP("GS snapshot missing");
    Gpu_Snap& g = it->second;
    hw_quiet(false);
    copy(g.buf.buffer, 0, hw.gs_mem.buffer, 0, hw.gs_mem.size);
    copy(g.buf.buffer, hw.gs_mem.size, hw.clut_buf.buffer, clut_half_offset(), 2048);
    after_replace();
    std::memcpy(hires_blocks, g.hires, sizeof g.hires);
}

}  // namespace

void hw_state_clear() {
    clut_state = Hw_Clut_State{};
    ranges = Hw_Ranges{};
    pass = Hw_Pass{};
    tex_epoch = write_epoch = 0;
    // The epochs start again, so nothing may keep a stamp from before: a
    // page stamped past the new epoch would make every decoded texture look
    // stale for good, and a decoded texture or cached CLUT stamped past it
    // would look current over pages written since.
    std::memset(page_stamp, 0, sizeof page_stamp);
    hw_tex_forget();
    hw_clut_forget();
}

void hw_quiet(bool restore_job) {
    hw_flush_uploads();
    if (restore_job && clut_state.restore_count) hw_clut_job_room(Clut_Key{}, false);
    clut_state.restore_count = 0;
    hw_clut_run();
    hw_flush_draws();
    hw_end_pass();
    hw_hazard_barrier();
}

void hw_state_put(std::vector<uint8_t>& out) {
    stage_create();
    hw_quiet(true);
    copy(hw.gs_mem.buffer, 0, state_stage.buffer, 0, LAYER_BYTES);
    copy(hw.clut_buf.buffer, clut_half_offset(), state_stage.buffer, LAYER_BYTES, 2048);
    // The copies' writes are made visible to the host before it reads them.
    VkMemoryBarrier mb{VK_STRUCTURE_TYPE_MEMORY_BARRIER};
    mb.srcAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
    mb.dstAccessMask = VK_ACCESS_HOST_READ_BIT;
    vkCmdPipelineBarrier(hw_slot().cmd.cmd, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_HOST_BIT, 0, 1, &mb, 0,
                         nullptr, 0, nullptr);
    hw_submit_slot(VK_NULL_HANDLE, VK_NULL_HANDLE);
    Hw_Slot& s = hw_slot();
    vk_must(vkWaitForFences(vk.device, 1, &s.cmd.fence, VK_TRUE, UINT64_MAX), VK_AT("vkWaitForFences"));
    const uint8_t* p = static_cast<const uint8_t*>(state_stage.mapped);
    out.insert(out.end(), p, p + HW_STATE_BYTES);
    hw_begin_slot();
    clut_state.cur_valid = false;
}

void hw_state_get(std::span<const uint8_t> payload, size_t& pos) {
    // A payload written without the GPU renderer (or cut short) is refused
    // before anything of the renderer changes.
    if (pos > payload.size() || payload.size() - pos < HW_STATE_BYTES) {
        core::eprint_line("gs: GS state missing from the state file");
        return;
    }
    stage_create();
    std::memcpy(state_stage.mapped, payload.data() + pos, HW_STATE_BYTES);
    pos += HW_STATE_BYTES;
    hw_quiet(false);
    uint64_t layers = uint64_t(hw.scale) * hw.scale;
    for (uint64_t k = 0; k < layers; k++) copy(state_stage.buffer, 0, hw.gs_mem.buffer, k * LAYER_BYTES, LAYER_BYTES);
    copy(state_stage.buffer, LAYER_BYTES, hw.clut_buf.buffer, clut_half_offset(), 2048);
    std::memset(hires_blocks, 0, sizeof(uint32_t) * 512);
    after_replace();
}

const core::Snap_Hook hw_state_ops{hw_snap_save, hw_snap_load, hw_state_put, hw_state_get};

}  // namespace ps2::gs
