// Stand-ins for the GS core and its two renderers until they land. Nothing
// is drawn: the GIF's intake drops register writes and IMAGE data and
// refuses PACKED runs (as without a GS thread), there is no GS thread, no
// texture dump or pack, and the Vulkan renderer is never available, so the
// host takes the software renderer's path. The display read-out is real enough to drive the frame work: it reads
// the display circuits from the GS privileged registers as the game set them
// and shows a picture of the background colour at their size.
#include <algorithm>
#include <cstring>

#include "core/core.h"
#include "ps2/gs/gs.h"
#include "ps2/mem/mem_hw.h"

namespace ps2::gs {

bool gst_running = false;
void (*gs_reg_writer)(uint32_t, uint64_t) = nullptr;
void (*gs_transfer_hook)() = nullptr;
bool tex_active = false;
uint32_t sw_output[OUT_W * OUT_H];
Display_Hints display_hints;
bool present_off = false;

void gs_snap() {}

namespace {

bool seen_reg = false;
bool seen_decode = false;
bool seen_image = false;
bool seen_packed = false;
bool seen_q = false;
bool seen_read = false;

void reached(bool& seen, const char* name) {
    if (seen) return;
    seen = true;
    core::eprintf_line("gs: %s is not built yet; GIF data is dropped", name);
}

}  // namespace

void gs_reg_write(uint8_t, uint64_t) { reached(seen_reg, "gs_reg_write"); }
bool gs_packed_write(uint64_t, uint32_t, uint32_t, std::span<const uint8_t>) {
    reached(seen_packed, "gs_packed_write");
    return false;
}
Packed_Reg packed_decode(uint8_t, uint64_t, uint64_t) {
    reached(seen_decode, "packed_decode");
    return {};
}
void gs_q_reset() { reached(seen_q, "gs_q_reset"); }
void gs_image_write(std::span<const uint8_t>) { reached(seen_image, "gs_image_write"); }
void transfer_read(std::span<uint8_t>) { reached(seen_read, "transfer_read"); }
void gst_join(Gst_Join) {}
void gst_free_temp() {}
bool gst_start() { return false; }
void gst_stats() {}
void transfer() {}
void haz_set(bool) {}
void tex_vblank() {}
bool tex_dump_init(const std::string& dir) {
    core::eprintf_line("gs: texture dumps are not supported in this build (LW_TEXTURE_DUMP=%s)", dir);
    return false;
}
bool tex_pack_init(const std::string& path) {
    core::eprintf_line("gs: texture packs are not supported in this build (LW_TEXTURE_PACK=%s)", path);
    return false;
}
void tex_dump_print() {}

void band_set(int) {}
void sw_reg_write(uint32_t, uint64_t) {}
void gs_state_fields(Field_Visitor) {}

namespace {

uint64_t gs_reg(uint32_t offset) {
    uint64_t v;
    std::memcpy(&v, mem::gsregs + offset, 8);
    return v;
}

}  // namespace

Display_Size display_frame() {
    // PMODE enables circuit 1 (bit 0) and circuit 2 (bit 1); the shown size
    // is the enabled circuit's DISPLAY width over its horizontal
    // magnification and its height.
    uint64_t pmode = gs_reg(0x0000);
    uint64_t display = (pmode & 2) ? gs_reg(0x00A0) : (pmode & 1) ? gs_reg(0x0080) : 0;
    Display_Size d;
    if (pmode & 3) {
        int64_t dw = int64_t((display >> 32) & 0xFFF) + 1;
        int64_t dh = int64_t((display >> 44) & 0x7FF) + 1;
        int64_t magh = int64_t((display >> 23) & 0xF) + 1;
        d.width = int32_t(std::min<int64_t>(dw / magh, OUT_W));
        d.height = int32_t(std::min<int64_t>(dh, OUT_H));
    }
    display_hints.fresh = false;
    if (d.width > 0 && d.height > 0 && !display_hints.display_skip) {
        uint32_t bg = uint32_t(gs_reg(0x00E0)) & 0xFFFFFF;
        uint32_t px = bg | 0xFF000000u;
        for (int y = 0; y < d.height; ++y)
            for (int x = 0; x < d.width; ++x) sw_output[y * OUT_W + x] = px;
        display_hints.fresh = true;
    }
    return d;
}

bool hw_init(SDL_Window*, uint32_t) { return false; }
uint32_t hw_scale() { return 1; }
const core::Snap_Hook hw_state_ops{[](int64_t) {}, [](int64_t) {}, nullptr, nullptr};
Readback hw_readback() { return {}; }

}  // namespace ps2::gs
