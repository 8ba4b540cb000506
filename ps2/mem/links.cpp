// Idle stand-ins for the units that own registers on the EE's hardware page
// and are not built yet; see links_internal.h.
#include "ps2/mem/links_internal.h"

namespace ps2::mem {

uint32_t sif_reg_read(uint32_t) { return 0; }
void sif_reg_write(uint32_t, uint32_t) {}
void sif_event_update() {}

}  // namespace ps2::mem
