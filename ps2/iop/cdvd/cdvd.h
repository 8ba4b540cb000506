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
#include "ps2/iop/iop.h"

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
// The disc manager (cdvdman) and the cdrom device of ioman, whose state the
// EE-side disc servers share.

// Callback codes: 1 read done, 5 standby, 6 stop, 7 pause.
constexpr int32_t CD_PENDING_MAX = 4;
struct Iop_Cd {
    int32_t callback;  // IOP address of the game's completion callback; 0 none
    int32_t n_pending;
    int32_t pending[CD_PENDING_MAX];  // codes waiting for delivery, oldest first
    bool stopped;
    int32_t poff[2];
    bool st_on;
    int32_t st_lsn;
    int32_t st_bufmax;
};
CORE_TYPE(Iop_Cd, CORE_FIELD(callback), CORE_FIELD(n_pending), CORE_FIELD(pending), CORE_FIELD(stopped),
          CORE_FIELD(poff), CORE_FIELD(st_on), CORE_FIELD(st_lsn), CORE_FIELD(st_bufmax))
extern Iop_Cd iop_cd;

constexpr uint32_t CD_READ_MAX = 1024;  // sectors one IOP read copies at most
constexpr uint32_t CD_RECORD_SIZE = 36;

// Clears the drive's stopped flag; every disc read does.
void disc_flag_clear();
void cdvdman_reset();
// What the EE-side disc servers answer from the same state.
void cd_clock(std::span<uint8_t> out8);
uint32_t cd_disc_type();
uint64_t cd_dual_info();  // low half the dual-layer flag, high half the layer-1 start sector
uint32_t cd_status();
// A stream command of the EE-side N-command server. A stream read (type 2)
// names the sectors for the server to read into EE memory and the delay of
// its reply.
struct Cd_Stream {
    int32_t answer;
    int64_t delay;        // EE cycles; 0 none
    uint32_t read_lsn;    // the sectors to read when read_count is not 0
    uint32_t read_count;
};
Cd_Stream cd_stream_command(uint32_t type, uint32_t sector, uint32_t count);
// A disc file by name on a layer, as the 36-byte record of the disc searches
// (first sector, size, name, date); the file is noted for the gamedata report.
bool cd_lookup(std::string_view name, int layer, uint8_t (&rec)[CD_RECORD_SIZE]);
void cd_callback_queue(int32_t code);
// The disc manager's timed work, and its host-served libraries.
uint64_t cd_next_due();
void cdvdman_run();
uint64_t cdvdman_fn(uint32_t fno);
uint64_t ioman_fn(uint32_t fno);
// After a failed module load: the saved state comes back when the current
// callback lies in the memory the load dropped.
void cd_undo(const Iop_Cd& saved, std::span<const Sys_Block> dropped);

// ---------------------------------------------------------------------------
// Gamedata notes of disc reads: which file of the disc, and where in it,
// each read into guest memory came from. The runner writes no gamedata
// report, so the notes go nowhere unless the switch is on and a sink is set.

enum Gd_Kind : int32_t { GD_EE = 0, GD_IOP = 1 };
using Gd_Sink = void (*)(int32_t kind, std::string_view name, int64_t offset, uint32_t addr,
                         std::span<const uint8_t> data);
extern bool gamedata_on;
extern Gd_Sink gamedata_sink;
void gamedata_load(int32_t kind, std::string_view name, int64_t offset, uint32_t addr, std::span<const uint8_t> data);
// The report's name of a guest path: no device, no version, '/' separators.
std::string gamedata_disc_path(std::string_view guest_path);
void gd_note(const Disc_File& file, int32_t lsn, std::string_view guest_path);
void gd_file_load(int32_t kind, const Disc_File& file, int64_t offset, uint32_t addr, std::span<const uint8_t> data);
void gd_lsn_load(int32_t kind, uint32_t sector, uint32_t addr, std::span<const uint8_t> data);
// Forgets every noted file (tests; the notes otherwise grow for the run).
void gd_reset();

}  // namespace ps2::iop::cdvd
