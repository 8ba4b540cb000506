// Frame slots and command recording: three slots recorded and submitted in
// turn; inside one, rendering passes and compute jobs alternate, with one
// kind of full memory barrier placed only where the page footprint test says
// that a job meets earlier work; and the batch list that is flushed into a
// pass, one scissor and one draw call a batch.
#include "core/core.h"
#include "ps2/gs/hw_internal.h"

// Vulkan's records are set up by naming their type and leaving the rest zero.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace ps2::gs {

using namespace vkf;

namespace {

// One shared bit in any of the eight words is enough; an empty set meets nothing.
bool sets_meet(const Page_Set& a, const Page_Set& b) {
    for (int i = 0; i < 8; i++)
        if (a.bits[i] & b.bits[i]) return true;
    return false;
}

}  // namespace

bool pages_meet(const Page_Set& a, const Page_Set& b) { return sets_meet(a, b); }

Hw_Slot& hw_slot() { return hw.slots[hw.slot_cur]; }

// Expects slot_cur to name the slot already. The use counters go back to zero, so the slot's
// buffers are filled from the start again. Work of the slot before is not described by pass_fp as
// far as this slot is concerned, so barrier_due with an incomplete footprint forces a barrier
// ahead of the first job or pass.
void hw_begin_slot() {
    Hw_Slot& s = hw_slot();
    vk_begin(s.cmd.cmd, s.cmd.fence);
    s.vertices_used = s.records_used = s.staging_words = s.versions_used = s.clut_jobs_used = s.clut_iv_words = 0;
    hw.batch_first_vertex = 0;
    hw.pass_open = false;
    hw.batches->clear();
    hw.barrier_due = true;
    hw.footprint_complete = false;
    hw_tex_slot_began();
    hw_clut_slot_began();
}

// Pending CLUT work and draws must be in the command buffer before it is submitted, and the pass
// must be closed. slot_cur is left alone: the caller has to begin a slot again before more is
// recorded.
void hw_submit_slot(VkSemaphore wait, VkSemaphore signal) {
    hw_clut_restores_flush();
    hw_clut_run();
    hw_flush_draws();
    hw_end_pass();
    Hw_Slot& s = hw_slot();
    vk_submit(s.cmd.cmd, s.cmd.fence, wait, signal);
}

// Uploads are flushed while the old slot is still current, so they are submitted with it. The
// slots then go round 0, 1, 2, 0.
void hw_next_slot() {
    hw_flush_uploads();
    hw_submit_slot(VK_NULL_HANDLE, VK_NULL_HANDLE);
    hw.slot_cur = (hw.slot_cur + 1) % 3;
    hw_begin_slot();
}

// May be called with no pass open. Vulkan allows no dispatch inside rendering, so hw_compute comes
// through here first.
void hw_end_pass() {
    if (!hw.pass_open) return;
    vkCmdEndRendering(hw_slot().cmd.cmd);
    hw.pass_open = false;
}

void hw_flush_pass() {
    hw_clut_run();
    hw_flush_draws();
    hw_end_pass();
}

// Tells whether a job with this footprint needs a barrier first. Two reads of one page may
// overlap; a write against a read or a write may not, and excl pages clash only with other excl
// pages.
bool hw_conflicts(const Hw_Footprint& fp) {
    const Hw_Footprint& p = hw.pass_fp;
    // Some earlier work was never added to pass_fp, so an empty overlap would prove nothing.
    if (hw.barrier_due && !hw.footprint_complete) return true;
    // Draws are not entered in pass_fp by hw_flush_draws, so any draw since the last barrier
    // counts as a conflict.
    if (hw.draws_since_barrier) return true;
    if (sets_meet(fp.reads, p.writes)) return true;
    if (sets_meet(fp.writes, p.reads) || sets_meet(fp.writes, p.writes)) return true;
    if (sets_meet(fp.excl, p.excl)) return true;
    // Spans are half open and empty when lo is not below hi: 0..16 and 16..32 do not meet, 0..17
    // and 16..32 do.
    if (fp.span.lo < fp.span.hi && p.span.lo < p.span.hi && fp.span.lo < p.span.hi && p.span.lo < fp.span.hi)
        return true;
    return fp.clut && p.clut;
}

void hw_footprint_add(const Hw_Footprint& fp) {
    Hw_Footprint& p = hw.pass_fp;
    for (int i = 0; i < 8; i++) {
        p.reads.bits[i] |= fp.reads.bits[i];
        p.writes.bits[i] |= fp.writes.bits[i];
        p.excl.bits[i] |= fp.excl.bits[i];
    }
    // The joined span also covers the gap: 0..16 and 48..64 become 0..64, so a later job at 20..30
    // gets a barrier it could do without, but no overlap is missed.
    if (fp.span.lo < fp.span.hi) {
        if (p.span.lo < p.span.hi) {
            p.span.lo = std::min(p.span.lo, fp.span.lo);
            p.span.hi = std::max(p.span.hi, fp.span.hi);
        } else {
            p.span.lo = fp.span.lo;
            p.span.hi = fp.span.hi;
        }
    }
    if (fp.clut) p.clut = true;
    // A following pass still needs its barrier, while a following job may rely on the footprint
    // test.
    hw.barrier_due = hw.footprint_complete = true;
}

// Must be recorded outside rendering. Everything before it is now ordered, so the footprint starts
// empty; barrier_due is left for the caller to clear.
void hw_hazard_barrier(bool full) {
    constexpr VkPipelineStageFlags stages = VK_PIPELINE_STAGE_VERTEX_SHADER_BIT | VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT |
                                            VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT | VK_PIPELINE_STAGE_TRANSFER_BIT;
    VkMemoryBarrier mb{VK_STRUCTURE_TYPE_MEMORY_BARRIER};
    mb.srcAccessMask = mb.dstAccessMask = VK_ACCESS_SHADER_READ_BIT | VK_ACCESS_SHADER_WRITE_BIT |
                                          VK_ACCESS_TRANSFER_READ_BIT | VK_ACCESS_TRANSFER_WRITE_BIT;
    vkCmdPipelineBarrier(hw_slot().cmd.cmd, stages, stages, 0, 1, &mb, 0, nullptr, 0, nullptr);
    hw.barrier_count++;
    hw.pass_fp = Hw_Footprint{};
    hw.draws_since_barrier = false;
    if (!full) return;
    hw.footprint_complete = false;
    hw_pass_reset();
}

// Records no barrier itself, but leaves the flags so that the next job or pass has to.
void hw_pass_break() {
    hw_clut_run();
    hw_flush_draws();
    hw_end_pass();
    hw.barrier_due = true;
    hw.footprint_complete = false;
    hw_pass_reset();
}

void hw_compute(Hw_Pipe pipe, std::span<const uint8_t> push, uint32_t gx, uint32_t gy, const Hw_Footprint* fp) {
    CORE_CHECK(push.size() <= 128 && hw.compute_pipe[pipe], "push.size() <= 128 && compute_pipe[pipe]");
    hw_clut_run();
    hw_flush_draws();
    hw_end_pass();
    // Tested only after the flush above, which may itself have recorded draws. A job without a
    // footprint could touch anything, so it gets a barrier before it and, through the flags below,
    // one after it.
    if (!fp || hw_conflicts(*fp)) hw_hazard_barrier();
    VkCommandBuffer cmd = hw_slot().cmd.cmd;
    vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, hw.compute_pipe[pipe]);
    vkCmdPushConstants(cmd, hw.compute_layout, VK_SHADER_STAGE_COMPUTE_BIT, 0, uint32_t(push.size()), push.data());
    vkCmdDispatch(cmd, gx, gy, 1);
    hw.dispatches++;
    if (fp) {
        hw_footprint_add(*fp);
    } else {
        hw.barrier_due = true;
        hw.footprint_complete = false;
    }
}

void hw_push_batch(const Hw_Batch& b) { hw.batches->push_back(b); }

void hw_flush_draws() {
    if (hw.batches->empty()) return;
    VkCommandBuffer cmd = hw_slot().cmd.cmd;
    int64_t full = int64_t(2048) * hw.scale;
    if (!hw.pass_open) {
        // Only a new pass looks at barrier_due; batches added to an open pass go in without one.
        if (hw.barrier_due) {
            hw_hazard_barrier();
            hw.barrier_due = false;
        }
        // There are no attachments: the shaders reach GS memory by address or through the bound
        // set.
        VkRenderingInfo ri{VK_STRUCTURE_TYPE_RENDERING_INFO};
        ri.renderArea = {{0, 0}, {uint32_t(full), uint32_t(full)}};
        ri.layerCount = 1;
        vkCmdBeginRendering(cmd, &ri);
        hw.pass_count++;
        if (hw.set_mode)
            vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, hw.draw_layout, 0, 1, &hw.gs_mem_set, 0,
                                    nullptr);
        VkViewport vp{0, 0, float(full), float(full), 0.0f, 1.0f};
        vkCmdSetViewport(cmd, 0, 1, &vp);
        Hw_Slot& s = hw_slot();
        uint64_t pc[8] = {hw.gs_mem.address, s.draw_records.address, s.clut_versions.address, s.vertex_buf.address,
                          hw.tex_pool.address, snap_mem.address, pack_buffer.address, hw.scale};
        vkCmdPushConstants(cmd, hw.draw_layout, VK_SHADER_STAGE_VERTEX_BIT | VK_SHADER_STAGE_FRAGMENT_BIT, 0, 64, pc);
        hw.pass_open = true;
    }
    int bound = -1;
    for (const Hw_Batch& b : *hw.batches) {
        if (b.x1 < b.x0 || b.y1 < b.y0) continue;
        // Batch corners are inclusive, hence the 1 added before scaling: at scale 2, x0 = 10 and
        // x1 = 19 give 20 to 40, a width of 20. Negative corners are clamped to 0, since Vulkan
        // refuses a negative scissor offset, and a batch wholly outside is skipped.
        int64_t X0 = std::max<int64_t>(int64_t(hw.scale) * b.x0, 0);
        int64_t Y0 = std::max<int64_t>(int64_t(hw.scale) * b.y0, 0);
        int64_t X1 = std::min<int64_t>(std::max<int64_t>(int64_t(hw.scale) * (int64_t(b.x1) + 1), 0), full);
        int64_t Y1 = std::min<int64_t>(std::max<int64_t>(int64_t(hw.scale) * (int64_t(b.y1) + 1), 0), full);
        if (!(X0 < X1 && Y0 < Y1)) continue;
        X0 = std::min(X0, full);
        Y0 = std::min(Y0, full);
        if (bound != b.pipe) {
            vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, hw.draw_pipe[b.pipe & 1]);
            bound = b.pipe;
            hw.pipe_binds++;
        }
        VkRect2D sc{{int32_t(X0), int32_t(Y0)}, {uint32_t(X1 - X0), uint32_t(Y1 - Y0)}};
        vkCmdSetScissor(cmd, 0, 1, &sc);
        vkCmdDraw(cmd, b.vertex_count, 1, b.first_vertex, 0);
        hw.batches_drawn++;
        hw.draws_since_barrier = true;
    }
    hw.batches->clear();
    hw.batch_first_vertex = hw_slot().vertices_used;
}

}  // namespace ps2::gs
