// The IPU, the console's MPEG macroblock decoder, as the bus, the DMA
// dispatcher, the machine set-up and the save-state rules see it.
#pragma once

#include <cstdint>

namespace ps2::ipu {

void ipu_snap();
// True while an IPU command is under way.
bool ipu_running();
// Start of the fromIPU (3) or toIPU (4) DMA channel.
void dma_ipu(uint32_t channel);

// Register accesses of IPU_CMD, IPU_CTRL, IPU_BP and IPU_TOP.
uint64_t ipu_read(uint32_t address);
void ipu_write(uint32_t address, uint64_t value);
// Moves data between the FIFOs and the DMA channels and lets a waiting
// command go on.
void ipu_pump();
// The output FIFO (reads) and the input FIFO (writes), a quadword each.
unsigned __int128 ipu_fifo_read();
void ipu_fifo_write(const void* value16);

// Set to 3 when a decoding command starts; the GS's texture features lower it
// at each vertical blank and count a movie as playing while it is not 0.
extern uint32_t movie_countdown;

}  // namespace ps2::ipu
