// Stand-ins for the scratchpad channels and the MFIFO drain until they land:
// the channels end at their start without moving data, and a drain start
// answers finished so the dispatcher ends it.
#include "core/core.h"
#include "ps2/dma/dma.h"

namespace ps2::dma {

namespace {

void reached(bool& seen, const char* name) {
    if (seen) return;
    seen = true;
    core::eprintf_line("dma: %s is not built yet; the channel moves nothing", name);
}

bool seen_mfifo = false;
bool seen_from_spr = false;
bool seen_to_spr = false;

}  // namespace

bool mfifo_start(uint32_t) {
    reached(seen_mfifo, "mfifo_start");
    return true;
}

void dma_from_spr() { reached(seen_from_spr, "dma_from_spr"); }
void dma_to_spr() { reached(seen_to_spr, "dma_to_spr"); }

}  // namespace ps2::dma
