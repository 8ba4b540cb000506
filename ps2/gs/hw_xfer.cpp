// GS memory transfers on the GPU: host-to-local uploads staged in the slot
// and coalesced into one dispatch a run of contiguous pixels, local-to-local
// copies, and downloads of layer 0 into the host copy before a
// local-to-host transfer. Every write stamps the pages it covers.
#include <algorithm>
#include <cstring>

#include "core/core.h"
#include "ps2/gs/hw_internal.h"

// Vulkan's records are set up by naming their type and leaving the rest zero.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace ps2::gs {

using namespace vkf;

uint64_t write_epoch = 0;
uint64_t page_stamp[512];
uint32_t snap_bits[512];
uint32_t snap_blocks[512];

namespace {

void stamp_written(const Page_Set& pages) {
    write_epoch++;
    hw_write_marks_forget();
    for (uint32_t p = 0; p < 512; p++)
        if (pages.bits[p / 64] >> (p % 64) & 1) {
            page_stamp[p] = write_epoch;
            snap_bits[p] = ~0u;
            snap_blocks[p] = ~0u;
        }
}

Page_Set span_pages(uint64_t span) {
    Page_Set s{};
    page_set_add_range(s, page_range_of(span));
    return s;
}

}  // namespace

void hw_upload(uint32_t psm, uint32_t dbp, uint32_t dbw, uint32_t dsax, uint32_t dsay, uint32_t rrw, uint32_t pos,
               std::span<const uint32_t> pixels) {
    // A transfer of width 0 has no pixel positions; the core never starts one.
    if (rrw == 0) return;
    if (tex_active) tdump_transfer(psm, dbp, dbw, dsax, dsay, rrw, pos, pixels);
    while (!pixels.empty()) {
        if (hw_slot().staging_words >= STAGING_WORDS) {
            hw_flush_uploads();
            hw_next_slot();
        }
        Hw_Slot& s = hw_slot();
        bool same = hw.pending && hw.up_psm == psm && hw.up_dbp == dbp && hw.up_dbw == dbw && hw.up_dsax == dsax &&
                    hw.up_dsay == dsay && hw.up_rrw == rrw && pos == hw.up_pos + hw.up_count &&
                    s.staging_words == hw.up_staging_start + hw.up_count;
        if (!same) {
            hw_flush_uploads();
            hw.pending = true;
            hw.up_psm = psm, hw.up_dbp = dbp, hw.up_dbw = dbw, hw.up_dsax = dsax, hw.up_dsay = dsay, hw.up_rrw = rrw;
            hw.up_pos = pos;
            hw.up_count = 0;
            hw.up_staging_start = s.staging_words;
        }
        size_t n = std::min<uint64_t>(pixels.size(), STAGING_WORDS - s.staging_words);
        std::memcpy(static_cast<uint32_t*>(s.staging.mapped) + s.staging_words, pixels.data(), n * 4);
        s.staging_words += n;
        hw.up_count += uint32_t(n);
        pos += uint32_t(n);
        pixels = pixels.subspan(n);
    }
}

void hw_flush_uploads() {
    if (hw.pending) hw_flush_upload_run();
}

// A run of more pixels than one dispatch's 65,535 groups of 64 can hold (an
// upload that fills the whole staging has 65,536) is recorded as several
// dispatches, each starting further into the run.
constexpr uint32_t RUN_PIXELS_MAX = 65535 * 64;

std::vector<uint8_t> upload_push(uint32_t offset, uint32_t count) {
    std::vector<uint8_t> push;
    push_put(push, hw.gs_mem.address);
    push_put(push, hw_slot().staging.address + 4 * (hw.up_staging_start + offset));
    for (uint32_t v : {hw.up_psm, hw.up_dbp, hw.up_dbw, hw.up_dsax, hw.up_dsay, hw.up_rrw, hw.up_pos + offset, count,
                       hw.scale * hw.scale, 0u})
        push_put(push, v);
    return push;
}

void hw_flush_upload_run() {
    hw.pending = false;
    if (hw.up_count == 0) return;
    Hw_Slot& s = hw_slot();
    uint32_t r0 = hw.up_pos / hw.up_rrw, r1 = uint32_t((uint64_t(hw.up_pos) + hw.up_count - 1) / hw.up_rrw);
    Hw_Footprint fp{};
    uint64_t span = page_span(hw.up_psm, hw.up_dbp, hw.up_dbw, hw.up_dsax, hw.up_dsay + r0, hw.up_rrw, r1 - r0 + 1);
    fp.writes = span_pages(span);
    stamp_written(fp.writes);
    // The host wrote one value into every sub-sample layer: whatever was
    // drawn there at the internal scale is gone.
    if (r0 == r1)
        hires_mark(hw.up_psm, hw.up_dbp, hw.up_dbw, int32_t(hw.up_dsax + hw.up_pos % hw.up_rrw), int32_t(hw.up_dsay + r0),
                   int32_t(hw.up_count), 1, false);
    else
        hires_mark(hw.up_psm, hw.up_dbp, hw.up_dbw, int32_t(hw.up_dsax), int32_t(hw.up_dsay + r0), int32_t(hw.up_rrw),
                   int32_t(r1 - r0 + 1), false);
    // Pages the host wrote are no render target for the dump layer.
    if (tex_active) tdump_rt_pages(uint32_t(span), uint32_t(span >> 32));
    bool hoist = !pages_meet(fp.writes, pass.rt_pages) && !pages_meet(fp.writes, pass.tex_pages) &&
                 !pages_meet(fp.writes, pass.zread_pages) && !pages_meet(fp.writes, pass.tex_src.pages) &&
                 !pages_meet(fp.writes, hw_clut_read_pages());
    for (uint32_t offset = 0; offset < hw.up_count; offset += RUN_PIXELS_MAX) {
        uint32_t n = std::min(hw.up_count - offset, RUN_PIXELS_MAX);
        std::vector<uint8_t> push = upload_push(offset, n);
        uint32_t groups = (n + 63) / 64;
        if (!hoist) {
            hw_compute(C1, push, groups, 1, &fp);
            continue;
        }
        // Nothing the batched draws use is overwritten: the upload goes ahead
        // of them and the batch stays open.
        CORE_CHECK(!hw.pass_open, "gs: upload hoisted into a recording pass");
        if (hw_conflicts(fp)) hw_hazard_barrier(false);
        VkCommandBuffer cmd = s.cmd.cmd;
        vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, hw.compute_pipe[C1]);
        vkCmdPushConstants(cmd, hw.compute_layout, VK_SHADER_STAGE_COMPUTE_BIT, 0, uint32_t(push.size()),
                           push.data());
        vkCmdDispatch(cmd, groups, 1, 1);
        hw.dispatches++;
        hw_footprint_add(fp);
    }
}

void hw_copy(uint32_t sbp, uint32_t sbw, uint32_t spsm, uint32_t dbp, uint32_t dbw, uint32_t dpsm, uint32_t ssax,
             uint32_t ssay, uint32_t dsax, uint32_t dsay, uint32_t rrw, uint32_t rrh) {
    if (rrw == 0 || rrh == 0) return;
    hw_flush_uploads();
    std::vector<uint8_t> push;
    push_put(push, hw.gs_mem.address);
    for (uint32_t v : {sbp, sbw, spsm, dbp, dbw, dpsm, ssax, ssay, dsax, dsay, rrw, rrh, hw.scale * hw.scale, 0u})
        push_put(push, v);
    Hw_Footprint fp{};
    fp.reads = span_pages(page_span(spsm, sbp, sbw, ssax, ssay, rrw, rrh));
    fp.writes = span_pages(page_span(dpsm, dbp, dbw, dsax, dsay, rrw, rrh));
    stamp_written(fp.writes);
    // Each layer is copied within itself, so scaled content moves with the
    // pixels; a copy of plain pixels leaves plain pixels.
    bool scaled = hires_test(spsm, sbp, sbw, int32_t(ssax), int32_t(ssay), int32_t(rrw), int32_t(rrh));
    hires_mark(dpsm, dbp, dbw, int32_t(dsax), int32_t(dsay), int32_t(rrw), int32_t(rrh), scaled);
    hw_compute(C2, push, (rrw + 7) / 8, (rrh + 7) / 8, &fp);
}

void hw_download_layer(uint32_t layer, std::span<uint8_t> out) {
    CORE_CHECK(out.size() == LAYER_BYTES, "len(out) == size");
    if (!hw.download.buffer)
        hw.download = vk_buf_create(LAYER_BYTES, VK_BUFFER_USAGE_TRANSFER_DST_BIT,
                                    VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT |
                                        VK_MEMORY_PROPERTY_HOST_CACHED_BIT);
    hw_flush_uploads();
    hw_clut_run();
    hw_flush_draws();
    hw_end_pass();
    hw_hazard_barrier();
    VkCommandBuffer cmd = hw_slot().cmd.cmd;
    VkBufferCopy region{uint64_t(layer) * LAYER_BYTES, 0, LAYER_BYTES};
    vkCmdCopyBuffer(cmd, hw.gs_mem.buffer, hw.download.buffer, 1, &region);
    // The copy's writes are made visible to the host before it reads them.
    VkMemoryBarrier mb{VK_STRUCTURE_TYPE_MEMORY_BARRIER};
    mb.srcAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
    mb.dstAccessMask = VK_ACCESS_HOST_READ_BIT;
    vkCmdPipelineBarrier(cmd, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_HOST_BIT, 0, 1, &mb, 0, nullptr, 0,
                         nullptr);
    hw_submit_slot(VK_NULL_HANDLE, VK_NULL_HANDLE);
    Hw_Slot& s = hw_slot();
    vk_must(vkWaitForFences(vk.device, 1, &s.cmd.fence, VK_TRUE, UINT64_MAX), VK_AT("vkWaitForFences"));
    std::memcpy(out.data(), hw.download.mapped, LAYER_BYTES);
    hw_begin_slot();
}

void hw_download_all() { hw_download_layer(0, std::span<uint8_t>(local_mem8(), LAYER_BYTES)); }

}  // namespace ps2::gs
