// Stand-in for the IPU until it lands: no command ever runs, and its DMA
// channels stay started without moving data, as an IPU that takes nothing.
#include "core/core.h"
#include "ps2/ipu/ipu.h"

namespace ps2::ipu {

namespace {
bool seen_dma = false;
}  // namespace

void ipu_snap() {}
bool ipu_running() { return false; }

void dma_ipu(uint32_t) {
    if (seen_dma) return;
    seen_dma = true;
    core::eprintf_line("ipu: %s is not built yet; the channel moves nothing", "dma_ipu");
}

}  // namespace ps2::ipu
