// The GPU renderer's entry points for the call-list fuzz target, which is
// built with clang apart from the rest and draws on the software road only:
// the renderer never comes up there, so the GS core never calls these but
// must still link.
#include "ps2/gs/draw_internal.h"

namespace ps2::gs {
bool hw_on = false;
bool present_off = false;
void hw_present(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t) {}
Readback hw_readback() { return {}; }
void hw_upload(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, std::span<const uint32_t>) {}
void hw_copy(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t,
             uint32_t, uint32_t) {}
void hw_download_all() {}
void hw_draw(const Draw_State&, uint8_t) {}
bool hw_clut_load(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, bool, uint32_t, uint32_t) { return false; }
const core::Snap_Hook hw_state_ops{};
uint64_t write_epoch = 0;
uint64_t page_stamp[512];
uint64_t page_span(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t) { return 0; }
void hw_write_marks_forget() {}
bool tpack_gpu_create(uint64_t) { return false; }
void tpack_gpu_upload(uint32_t, std::span<const uint32_t>) {}
void tpack_gpu_pipelines(bool) {}
void tpack_gpu_bind_forget() {}
}  // namespace ps2::gs
