// EE RAM as a snapshot area and the registration of the bus's and the
// hardware registers' state with the snapshot registry.
#include <sys/mman.h>

#include "core/core.h"
#include "core/core_snap.h"
#include "ps2/mem/mem.h"
#include "ps2/mem/mem_hw.h"

namespace ps2::mem {

bool ram_fenced = false;

namespace {

// Moves RAM's pages to the start of an address-space reservation that
// nothing else may be mapped into; without the room the plain mapping stays.
std::span<uint8_t> fence(std::span<uint8_t> m) {
    const size_t len = size_t(RAM_SIZE) + 4096;
    void* w = mmap(nullptr, FENCE_BYTES, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (w == MAP_FAILED) return m;
    void* moved = mremap(m.data(), len, len, MREMAP_MAYMOVE | MREMAP_FIXED, w);
    if (moved != w) {
        munmap(w, FENCE_BYTES);
        return m;
    }
    ram_fenced = true;
    return {static_cast<uint8_t*>(w), m.size()};
}

}  // namespace

void ram_init() {
    if (!ram_base) {
        // The guard bytes lie in one more page that is mapped with RAM but
        // is not part of the snapshot area.
        // Its writers keep the clean page marks, so it is not write-watched.
        std::span<uint8_t> m = core::snap_map(size_t(RAM_SIZE) + 4096, false);
        if (core::env_get("FASTMEM") != "0") m = fence(m);
        ram_base = core::snap_area_add(m.first(RAM_SIZE), "ee.ram", {ram_pages_written, ram_pages_all}).data();
    }
    fast_lim = FAST_LIM_OPEN;
}

void mem_snap() { core::snap_add_bytes(spr, SPR_SIZE, core::snap_name(__FILE__, "&spr")); }

void hw_snap() {
    CORE_SNAP_ADD(&hwregs);
    CORE_SNAP_ADD(&gsregs);
    CORE_SNAP_ADD(&intc_stat);
    CORE_SNAP_ADD(&intc_mask);
    CORE_SNAP_ADD(&intc_pending);
    CORE_SNAP_ADD(&dmac_stat);
    CORE_SNAP_ADD(&gs_csr);
    CORE_SNAP_ADD(&gs_imr);
    CORE_SNAP_ADD(&timer_origin);
    CORE_SNAP_ADD(&timer_next);
}

}  // namespace ps2::mem
