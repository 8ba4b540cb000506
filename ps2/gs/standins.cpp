// Stand-ins for the parts of the GS that are not built yet: hazard tracking,
// texture dumps and packs, the texture cache, the band workers, the
// specialised routine selection and the Vulkan renderer. The Vulkan
// renderer never comes up, so the host takes the software renderer's road,
// which draws single-threaded through the generic routines. Each logs once
// when it is first reached.
#include <algorithm>
#include <cstring>

#include "core/core.h"
#include "ps2/gs/draw_internal.h"

namespace ps2::gs {

namespace {

#define STANDIN()                                                                  \
    do {                                                                           \
        static bool seen = false;                                                  \
        if (!seen) core::say_once(seen, core::fmt("gs: %s is a stand-in", __func__)); \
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
void tex_dump_print() { CORE_STANDIN(); }

// Band workers.
int band_count = 0;
void band_set(int) { STANDIN(); }
void band_mark_pages(const Page_Set&) { STANDIN(); }
void band_sync_rect(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t) { STANDIN(); }
void band_sync_range(uint32_t, uint32_t) { STANDIN(); }
void band_drain() { STANDIN(); }
void band_barrier() { STANDIN(); }

// Routine selection: with no specialised routines yet, every state takes
// the generic pixel routine and span loops.
Draw_Routines sw_lookup(const Draw_State&) {
    STANDIN();
    return {sw_pixel, sw_tri_span, sw_sprite_span};
}

// The texture cache: texels come straight from local memory and no page
// stamps are kept, so the display read-out converts every frame.
Tex_Cache* tc_main = nullptr;
void tc_bind(Tex_Cache*, Draw_State&) { STANDIN(); }
uint32_t tc_texel(const Draw_Tex& tex, uint32_t level, uint32_t u, uint32_t v) {
    STANDIN();
    return texel_fetch(tex, level, u, v);
}
const uint32_t* tc_tile(const Draw_Tex&, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t) {
    STANDIN();
    return nullptr;
}
void tc_prim_written(Tex_Cache*, const Draw_State&, uint8_t, const Vertex*) { STANDIN(); }
bool display_unchanged(const Display_Rect&) {
    STANDIN();
    display_output_valid = true;
    return false;
}

// Hazard tracking and band workers on the draw path.
void haz_prim(const Draw_State&, uint8_t) { STANDIN(); }
void band_queue(const Draw_State&, uint8_t) { STANDIN(); }
void band_pages() { STANDIN(); }

// The Vulkan renderer.
bool hw_on = false;
bool present_off = false;
bool hw_init(SDL_Window*, uint32_t) {
    STANDIN();
    return false;
}
uint32_t hw_scale() {
    CORE_STANDIN();
    return 1;
}
// The renderer's part of a save-state file: nothing is written or read
// until the renderer exists (its set-up above never succeeds, so the hook is
// never registered).
void hw_state_put(std::vector<uint8_t>&) { CORE_STANDIN(); }
void hw_state_get(std::span<const uint8_t>, size_t&) { CORE_STANDIN(); }
const core::Snap_Hook hw_state_ops{[](int64_t) {}, [](int64_t) {}, hw_state_put, hw_state_get};
Readback hw_readback() {
    CORE_STANDIN();
    return {};
}
void hw_copy(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t,
             uint32_t, uint32_t) {
    STANDIN();
}
void hw_download_all() { STANDIN(); }
void hw_upload(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, std::span<const uint32_t>) {
    STANDIN();
}
void hw_draw(const Draw_State&, uint8_t) { STANDIN(); }
void hw_present(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t) { STANDIN(); }
bool hw_clut_load(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, bool, uint32_t, uint32_t) {
    STANDIN();
    return false;
}

}  // namespace ps2::gs
