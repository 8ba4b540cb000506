// EE RAM as a snapshot area and the registration of the bus's and the
// hardware registers' state with the snapshot registry.
#include "core/core_snap.h"
#include "ps2/mem/mem.h"
#include "ps2/mem/mem_hw.h"

namespace ps2::mem {

void ram_init() {
    if (!ram_base) {
        // The guard bytes lie in one more page that is mapped with RAM but
        // is not part of the snapshot area.
        // Its writers keep the clean page marks, so it is not write-watched.
        std::span<uint8_t> m = core::snap_map(size_t(RAM_SIZE) + 4096, false);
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
