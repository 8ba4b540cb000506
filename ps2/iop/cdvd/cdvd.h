// The disc side of the IOP: the mounted disc volume through which every disc
// access of the console resolves names and reads, the drive's read-state
// flag and drive model, and the disc manager's host-served libraries.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/core_alloc.h"
#include "core/core_snap.h"
#include "core/core_type.h"
#include "core/disc/disc.h"

namespace ps2::iop::cdvd {

// ---------------------------------------------------------------------------
// Mounted disc volume: the process-wide view of the disc image while the game
// runs. Every disc access of the console (file server, module loader, cdvd
// search and read) resolves names and reads through it. Nothing here lives in
// snapshot memory, so restoring machine state neither saves nor disturbs it.

// One opened console file: a plain value (no handle), so IOP state holding it
// survives snapshots and restores.
struct Disc_File {
    bool disc = false;              // the record describes an open file
    core::Emu_String path;          // empty for every file of the mounted volume
    int32_t lba = 0;                // first sector of the extent
    int64_t size = 0;               // bytes
    std::span<const uint8_t> rom;   // when set, the whole content served from memory
};
CORE_TYPE(Disc_File, CORE_FIELD(disc), CORE_FIELD(path), CORE_FIELD(lba), CORE_FIELD(size), CORE_FIELD(rom))

// The mounted image (volume_size 0 until a mount succeeds) and the lookup
// caches of layer 0 and the second layer, keyed by the path as written.
extern core::disc::Disc mounted_disc;
extern std::unordered_map<std::string, core::disc::Entry> disc_cache[2];

bool disc_volume_open(const std::string& image_path);
void disc_image_close();
bool disc_lookup(std::string_view path, int layer, core::disc::Entry& out);
bool disc_resolve(std::string_view path, int layer, Disc_File& file, std::string& host_path);
// Reads never reach past the file's end: a read at or beyond it returns 0.
int64_t disc_file_read(const Disc_File& file, int64_t offset, std::span<uint8_t> buffer, bool clear_flag);
bool disc_file(std::string_view path, std::vector<uint8_t>& out, bool clear_flag);
bool disc_boot(std::string& boot_path, std::string& boot_token);
// Sectors from `first`, zeros where the image ends.
void disc_sectors_read(uint32_t first, std::span<uint8_t> buffer);


// ---------------------------------------------------------------------------
// cdvd model.

// Clears the disc read-state flag before a disc read.
void disc_flag_clear();
// The drive model's values and streaming.
uint32_t disc_drive_status();
uint64_t disc_dual_layer();
uint32_t cdvd_stream(uint32_t fn, uint32_t a0, uint32_t a1, uint32_t a2);
void cdvdman_reset();
// The disc manager's timed work, and its host-served libraries.
uint64_t cd_next_due();
void cdvdman_run();
uint64_t cdvdman_fn(uint32_t fno);
uint64_t ioman_fn(uint32_t fno);

}  // namespace ps2::iop::cdvd
