// GS state in snapshots and save states: the register state registered by
// its type, the named byte ranges of transfers, the CLUT, the vertex queue
// and local memory, and the load step that drops what was derived from them.
#include "core/core_snap.h"
#include "ps2/gs/gs.h"
#include "ps2/gs/texcache_internal.h"

namespace ps2::gs {

namespace {

template <class T>
void state_field(Field_Visitor visit, T* value, std::string_view name) {
    visit(value, sizeof(T), name, core::type_of<T>());
}

}  // namespace

void gs_snap() {
    CORE_SNAP_ADD(&state);
    core::snap_hooks.push_back(core::Snap_Hook{[](int64_t) {}, gs_snap_load, nullptr, nullptr});
}

void gs_state_fields(Field_Visitor visit) {
    state_field(visit, &xfer, "gs:xfer");
    state_field(visit, &clut, "gs:clut");
    state_field(visit, &cbp0, "gs:cbp0");
    state_field(visit, &cbp1, "gs:cbp1");
    state_field(visit, &vertex_cur, "gs:cur");
    state_field(visit, &vertex_queue, "gs:queue");
    state_field(visit, &vertex_count, "gs:nq");
}

Page_Set rb_pages{};

// Local memory counts 8 KiB pages; the rollback buffer 4 KiB ones.
void vram_pages_written(bool reset, std::vector<uint32_t>& pages) {
    for (uint32_t p = 0; p < 512; p++)
        if (rb_pages.bits[p / 64] >> (p % 64) & 1) {
            pages.push_back(2 * p);
            pages.push_back(2 * p + 1);
        }
    if (reset) rb_pages = Page_Set{};
}

void vram_pages_all() {
    for (uint64_t& b : rb_pages.bits) b = ~0ull;
}

void gs_vram_area() {
    if (hw_on) return;
    core::snap_area_add({reinterpret_cast<uint8_t*>(vram), sizeof vram}, "gs.vram",
                        {vram_pages_written, vram_pages_all, true});
}

void gs_snap_load(int64_t) {
    gs_gen++;
    display_output_valid = false;
    // Tiles decoded from the local memory the load replaced must not be
    // sampled again.
    tc_reset(tc_main_cache);
    band_barrier();
}

}  // namespace ps2::gs
