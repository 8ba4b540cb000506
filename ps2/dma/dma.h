// The EE DMA controller's channels as the machine set-up registers them.
#pragma once

namespace ps2::dma {

void dma_snap();

}  // namespace ps2::dma
