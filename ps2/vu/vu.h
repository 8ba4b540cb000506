// The vector units and the VIFs as the machine set-up, the bus and the host
// platform reach them: registration, set-up, the direct VU memory window,
// the VIF release hook and the statistics lines.
#pragma once

#include <cstdint>

namespace ps2::vu {

void vu_snap();
void vif_snap();
void vu_init();
// Host pointer for 0x11000000-0x1100FFFF (VU micro and data memory), or null.
uint8_t* vu_mem_ptr(uint32_t address);
// Called by a VIF when it can take data again.
extern void (*vif_release_hook)();
void vif_dma_resume();
void vu_starts_report(int64_t frame);
void vu_stats_dump();

}  // namespace ps2::vu
