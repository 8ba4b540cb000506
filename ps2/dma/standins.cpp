// Stand-in for the DMA channels until they land: no channel state to register.
#include "ps2/dma/dma.h"

namespace ps2::dma {

void dma_snap() {}

}  // namespace ps2::dma
