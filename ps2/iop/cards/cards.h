// Memory cards and the controller manager: the raw card images, the card
// file server on host folders, and the controller manager with its card
// protocol.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "core/core_alloc.h"

namespace ps2::iop::cards {

// The memory-card folder of the card servers; "." until the boot names one.
extern std::string mc_dir;
void mcserv_init();
void mcraw_init(core::Allocator a);
// Registrations with the snapshot registry, in the machine set-up's order.
void mcserv_snap();
void mcraw_snap();
// Writes both raw memory-card images back when they changed.
void mcraw_flush_all();
void mcserv_reboot();
// The controller manager's vertical-blank work, and its version check of a
// loaded module image.
void dbcman_vblank();
void dbcman_version(std::string_view path, std::span<const uint8_t> image);

}  // namespace ps2::iop::cards
