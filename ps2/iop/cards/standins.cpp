// Stand-ins for the memory cards and the controller manager until they land:
// no card server, no raw card image, nothing to write back, and no version
// check of the controller manager's module.
#include "core/core.h"
#include "ps2/iop/cards/cards.h"

namespace ps2::iop::cards {

std::string mc_dir = ".";

void mcserv_init() { CORE_STANDIN(); }
void mcraw_init(core::Allocator) { CORE_STANDIN(); }
void mcserv_snap() { CORE_STANDIN(); }
void mcraw_snap() { CORE_STANDIN(); }
void mcraw_flush_all() { CORE_STANDIN(); }
void mcserv_reboot() { CORE_STANDIN(); }
void dbcman_vblank() { CORE_STANDIN(); }
void dbcman_version(std::string_view, std::span<const uint8_t>) { CORE_STANDIN(); }

}  // namespace ps2::iop::cards
