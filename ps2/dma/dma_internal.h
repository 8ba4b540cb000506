// The collecting walks that the GIF channel and the scratchpad channels share.
#pragma once

#include <cstdint>

#include "core/core_snap.h"
#include "ps2/dma/dma.h"

namespace ps2::dma {

// The collecting walks gather a whole transfer here first.
extern core::Emu_Vector<uint8_t> dma_buf;

// Appends what a tag itself carries to the sink when CHCR.TTE is set.
void tag_tte(uint32_t channel, core::Emu_Vector<uint8_t>& sink, uint32_t tag_address);
// Appends qwc quadwords at a DMA address to the sink.
void data(uint32_t channel, uint32_t address, uint32_t qwc, core::Emu_Vector<uint8_t>& sink);
// Gathers a channel's whole transfer, normal or chain, into the sink.
void dma_collect(uint32_t channel, core::Emu_Vector<uint8_t>& sink);

}  // namespace ps2::dma
