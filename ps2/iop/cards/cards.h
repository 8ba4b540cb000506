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
extern std::string card_folder;
void mcserv_init();
void mcraw_init(core::Allocator a);
// Registrations with the snapshot registry, in the machine set-up's order;
// dbcman_snap comes with the pads' registration.
void mcserv_snap();
void mcraw_snap();
void dbcman_snap();
// Writes both raw memory-card images back when they changed, and tries the
// folder cards' failed writes again.
void mcraw_flush_all();
// The last flush before the program ends (the window closed, or a fatal
// stop): names every card change that could not be written.
void card_quit();
void mcserv_reboot();
// The controller manager at an IOP reset, its vertical-blank work, and its
// version check of a loaded module image.
void dbcman_reset();
void dbcman_vblank();
void dbcman_version(std::string_view path, std::span<const uint8_t> image);

// The RPC servers: the folder card server (0x80000400) and the controller
// manager's (0x80000900, 0x8000091b, 0x80001300, 0x8000131b, 0x8000131c,
// 0x8000131e and 0x8000131f).
bool mc_server(uint32_t fno, std::span<uint8_t> buf, uint32_t send);
bool dbc_server_900(uint32_t fno, std::span<uint8_t> buf, uint32_t send);
bool dbc_server_91b(uint32_t fno, std::span<uint8_t> buf, uint32_t send);
bool dbc_server(uint32_t fno, std::span<uint8_t> buf, uint32_t send);
bool dbc_server_131b(uint32_t fno, std::span<uint8_t> buf, uint32_t send);
bool dbc_server_131c(uint32_t fno, std::span<uint8_t> buf, uint32_t send);
bool dbc_server_131e(uint32_t fno, std::span<uint8_t> buf, uint32_t send);

// The raw card image: 1,024 blocks of 16 pages of 528 bytes (512 of data,
// 16 of spare), and the write of one page as the card protocol makes it.
constexpr uint32_t MC_PAGE = 528;
constexpr uint32_t MC_PAGES_PER_BLOCK = 16;
constexpr uint32_t MC_BLOCK = MC_PAGE * MC_PAGES_PER_BLOCK;
constexpr uint32_t MC_BLOCKS = 1024;
constexpr uint32_t MC_PAGES = MC_BLOCKS * MC_PAGES_PER_BLOCK;
constexpr uint64_t MC_IMAGE = uint64_t(MC_BLOCK) * MC_BLOCKS;
static_assert(MC_IMAGE == 8650752);
bool mcraw_write(int port, uint32_t page, std::span<const uint8_t> src);

}  // namespace ps2::iop::cards
