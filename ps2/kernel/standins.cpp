// Stand-ins for the IOP clock, the SIF, the card, pad and sound servers and
// the mod hook cells, until their own packages land. With nothing modelled
// on the IOP side, nothing is ever due and no transfer is ever pending.
#include "ps2/kernel/kernel_internal.h"

namespace ps2::iop {

uint64_t iop_next_ee() { return ~0ull; }
void iop_advance(uint64_t) {}
void iop_vblank_times(int64_t*, int64_t*) {}
uint64_t sif_next_due() { return ~0ull; }
void sif_pump() {}
int32_t sif_dma_stat(uint32_t) { return -1; }
uint32_t sif_set_dma(uint32_t, uint32_t, uint32_t) { return 0; }
void sif_set_reg(uint32_t, uint32_t) {}
uint32_t sif_get_reg(uint32_t) { return 0; }
void mcraw_flush_all() {}
void pad_update() {}
void dbcman_vblank() {}
void fmod_send_pending() {}
void fileio_reset() {}
void mcserv_reboot() {}

}  // namespace ps2::iop

namespace ps2 {

int64_t mod_depth = 0;
bool mod_events_owed = false;
void* mod_frame_top = nullptr;
void* mod_frame_tops[256] = {};

}  // namespace ps2
