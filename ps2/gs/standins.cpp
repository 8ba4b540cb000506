// Stand-ins for the parts of the GS that are not built yet: hazard tracking,
// texture dumps and packs, the software renderer (register writer, band
// workers, display read-out) and the Vulkan renderer. Nothing is drawn and
// the Vulkan renderer never comes up, so the host takes the software
// renderer's road. The register writer passes on what the GS core needs of
// it (TEX0 and TEX2 CLUT loads, TRXDIR transfers); the display read-out shows
// the background colour at the size the display circuits ask for. Each logs
// once when it is first reached.
#include <algorithm>
#include <cstring>

#include "core/core.h"
#include "ps2/gs/gs.h"

namespace ps2::gs {

namespace {

void reached(bool& seen, const char* name) {
    if (seen) return;
    seen = true;
    core::eprintf_line("gs: %s is a stand-in", name);
}

#define STANDIN()                 \
    do {                          \
        static bool seen = false; \
        reached(seen, __func__);  \
    } while (0)

}  // namespace

// Hazard tracking.
bool haz_on = false;
void haz_set(bool) { STANDIN(); }
void haz_xfer(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t) { STANDIN(); }
void page_mask_rect(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, Page_Set&) { STANDIN(); }

// Texture dumps and packs.
bool tex_active = false;
void tex_vblank() { STANDIN(); }
bool tex_dump_init(const std::string& dir) {
    core::eprintf_line("gs: texture dumps are not supported in this build (LW_TEXTURE_DUMP=%s)", dir);
    return false;
}
bool tex_pack_init(const std::string& path) {
    core::eprintf_line("gs: texture packs are not supported in this build (LW_TEXTURE_PACK=%s)", path);
    return false;
}
void tex_dump_print() {}

// The software renderer's register writer and vertex queue.
Vertex vertex_cur;
Vertex vertex_queue[3];
int64_t vertex_count = 0;

void sw_reg_write(uint8_t reg, uint64_t value) {
    STANDIN();
    switch (reg) {
    case REG_TEX0_1: case REG_TEX0_2: clut_load(value); break;
    case REG_TEX2_1: case REG_TEX2_2: {
        uint8_t t = reg == REG_TEX2_1 ? REG_TEX0_1 : REG_TEX0_2;
        uint64_t old = state.regs[t];
        uint64_t tex0 = (old & 0x1FFC0FFFFFull) | (value & 0xFFFFFFE003F00000ull);
        state.regs[t] = tex0;
        if (tex0 != old) gs_gen++;
        clut_load(tex0);
        break;
    }
    case REG_TRXDIR: trxdir(uint32_t(value)); break;
    default: break;
    }
}

void gs_reset_apply() {
    STANDIN();
    gs_gen++;
}

// Band workers.
int band_count = 0;
void band_set(int) { STANDIN(); }
void band_mark_pages(const Page_Set&) { STANDIN(); }
void band_sync_rect(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t) { STANDIN(); }
void band_sync_range(uint32_t, uint32_t) { STANDIN(); }
void band_drain() { STANDIN(); }
void band_barrier() { STANDIN(); }

// Display read-out.
uint32_t sw_output[OUT_W * OUT_H];
Display_Hints display_hints;
void display_touch_rect(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t) { STANDIN(); }
void display_touch(uint32_t, uint32_t) { STANDIN(); }

Display_Size display_frame() {
    STANDIN();
    // PMODE enables circuit 1 (bit 0) and circuit 2 (bit 1); the shown size
    // is the enabled circuit's DISPLAY width over its horizontal
    // magnification and its height.
    uint64_t pmode = gs_priv_read(0x0000);
    uint64_t display = (pmode & 2) ? gs_priv_read(0x00A0) : (pmode & 1) ? gs_priv_read(0x0080) : 0;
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
        uint32_t bg = uint32_t(gs_priv_read(0x00E0)) & 0xFFFFFF;
        uint32_t px = bg | 0xFF000000u;
        for (int y = 0; y < d.height; ++y)
            for (int x = 0; x < d.width; ++x) sw_output[y * OUT_W + x] = px;
        display_hints.fresh = true;
    }
    return d;
}

// The Vulkan renderer.
bool hw_on = false;
bool present_off = false;
bool hw_init(SDL_Window*, uint32_t) {
    STANDIN();
    return false;
}
uint32_t hw_scale() { return 1; }
const core::Snap_Hook hw_state_ops{[](int64_t) {}, [](int64_t) {}, nullptr, nullptr};
Readback hw_readback() { return {}; }
void hw_copy(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t,
             uint32_t, uint32_t) {
    STANDIN();
}
void hw_download_all() { STANDIN(); }
void hw_upload(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, std::span<const uint32_t>) {
    STANDIN();
}
bool hw_clut_load(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, bool, uint32_t, uint32_t) {
    STANDIN();
    return false;
}

}  // namespace ps2::gs
