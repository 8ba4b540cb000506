// The IPU's idle entries for the loader's fuzz target, which never reaches
// a register.
#include "ps2/ipu/ipu.h"

namespace ps2::ipu {
void dma_ipu(uint32_t) {}
uint64_t ipu_read(uint32_t) { return 0; }
void ipu_write(uint32_t, uint64_t) {}
void ipu_pump() {}
unsigned __int128 ipu_fifo_read() { return 0; }
void ipu_fifo_write(const void*) {}
}  // namespace ps2::ipu
