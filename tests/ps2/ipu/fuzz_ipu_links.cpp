// The one DMA entry the IPU calls that the bus's idle units leave out: the
// IPU's fuzz target never starts a channel, so no chain is ever walked.
#include "ps2/dma/dma.h"

namespace ps2::dma {
bool dma_chain_ended(uint32_t) { return true; }
}  // namespace ps2::dma
