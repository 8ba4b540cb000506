// The SIF's registers as the bus reaches them, idle, for fuzz targets that
// do not build the SIF itself.
#include <cstdint>

namespace ps2::iop::sif {
uint32_t sif_reg_read(uint32_t) { return 0; }
void sif_reg_write(uint32_t, uint32_t) {}
void sif_event_update() {}
}  // namespace ps2::iop::sif
