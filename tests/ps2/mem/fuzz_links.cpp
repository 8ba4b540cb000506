// The loader's fuzz target links the bus without the units behind its
// hardware page: the loader never reaches a register, and these idle
// entries only satisfy the register dispatch's references.
#include "ps2/dma/dma.h"
#include "ps2/gif/gif.h"
#include "ps2/ipu/ipu.h"
#include "ps2/vu/vu_bus.h"

namespace ps2::dma {
bool is_mfifo_drain(uint32_t) { return false; }
bool mfifo_start(uint32_t) { return true; }
void dma_from_spr() {}
void dma_to_spr() {}
void dma_vif(uint32_t) {}
void dma_gif() {}
void vif1_defer() {}
void vif1_deferred_run() {}
void vif1_dma_resume() {}
}  // namespace ps2::dma

namespace ps2::gif {
bool gif_send(uint32_t, std::span<const uint8_t>, bool) { return true; }
bool gif_q3_backlog() { return false; }
uint32_t gif_stat_read(uint32_t) { return 0; }
void gif_reset() {}
void gif_mode_write() {}
}  // namespace ps2::gif

namespace ps2::vu {
void vif_feed(uint32_t, std::span<const uint8_t>) {}
void vif_fbrst(uint32_t, uint32_t) {}
}  // namespace ps2::vu

namespace ps2::ipu {
void dma_ipu(uint32_t) {}
uint64_t ipu_read(uint32_t) { return 0; }
void ipu_write(uint32_t, uint64_t) {}
void ipu_pump() {}
unsigned __int128 ipu_fifo_read() { return 0; }
void ipu_fifo_write(const void*) {}
}  // namespace ps2::ipu

namespace ps2::iop {
uint32_t sif_reg_read(uint32_t) { return 0; }
void sif_reg_write(uint32_t, uint32_t) {}
void sif_event_update() {}
}  // namespace ps2::iop
