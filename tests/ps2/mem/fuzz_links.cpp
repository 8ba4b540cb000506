// Fuzz targets over the bus link it without the units behind its hardware
// page that they do not exercise: these idle entries only satisfy the
// register dispatch's references. (The IPU's are apart, for the target that
// links the IPU itself.)
#include "ps2/dma/dma.h"
#include "ps2/gif/gif.h"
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
