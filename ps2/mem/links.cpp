// Idle stand-ins for the units that own registers on the EE's hardware page;
// see links_internal.h.
#include "ps2/mem/links_internal.h"

namespace ps2::mem {

uint64_t ipu_read(uint32_t) { return 0; }
void ipu_write(uint32_t, uint64_t) {}
void ipu_pump() {}
u128 ipu_fifo_read() { return 0; }
void ipu_fifo_write(const void*) {}

void vif1_deferred_run() {}
void vif1_dma_resume() {}
void vif_fbrst(uint32_t, uint32_t) {}
void vif_feed(uint32_t, std::span<const uint8_t>) {}

uint32_t gif_stat_read(uint32_t) { return 0; }
void gif_reset() {}
void gif_mode_write() {}
void gif_send(uint32_t, std::span<const uint8_t>, uint32_t) {}
bool gif_q3_backlog() { return false; }

bool is_mfifo_drain(uint32_t) { return false; }
bool mfifo_start(uint32_t) { return true; }
void dma_vif(uint32_t) {}
void vif1_defer() {}
void dma_gif() {}
void dma_ipu(uint32_t) {}
void dma_from_spr() {}
void dma_to_spr() {}

uint32_t sif_reg_read(uint32_t) { return 0; }
void sif_reg_write(uint32_t, uint32_t) {}
void sif_event_update() {}

uint64_t gs_siglblid = 0;
void gs_reset() {}

}  // namespace ps2::mem
