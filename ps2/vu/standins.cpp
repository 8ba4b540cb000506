// Stand-ins for the vector units and the VIFs until they land: no unit
// state, no VU memory window (the bus treats those addresses as unmapped),
// and statistics off.
#include "ps2/vu/vu.h"

namespace ps2::vu {

void (*vif_release_hook)() = nullptr;

void vu_snap() {}
void vif_snap() {}
void vu_init() {}
uint8_t* vu_mem_ptr(uint32_t) { return nullptr; }
void vif_dma_resume() {}
void vu_starts_report(int64_t) {}
void vu_stats_dump() {}

}  // namespace ps2::vu
