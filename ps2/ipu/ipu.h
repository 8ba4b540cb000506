// The IPU as the machine set-up, the DMA start and the save-state rules see it.
#pragma once

#include <cstdint>

namespace ps2::ipu {

void ipu_snap();
// True while an IPU command is under way.
bool ipu_running();
// Start of the fromIPU (3) or toIPU (4) DMA channel.
void dma_ipu(uint32_t channel);

}  // namespace ps2::ipu
