// The IOP side of the modelled console: the I/O processor, its modules and
// the services they stand on.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/core_alloc.h"
#include "core/disc/disc.h"

namespace ps2::iop {

// ---------------------------------------------------------------------------
// Mounted disc volume: the process-wide view of the disc image while the game
// runs. Every disc access of the console (file server, module loader, cdvd
// search and read) resolves names and reads through it. Nothing here lives in
// snapshot memory, so restoring machine state neither saves nor disturbs it.

// One opened console file: a plain value (no handle), so IOP state holding it
// survives snapshots and restores.
struct Disc_File {
    bool disc = false;              // the record describes an open file
    std::string path;               // empty for every file of the mounted volume
    int32_t lba = 0;                // first sector of the extent
    int64_t size = 0;               // bytes
    std::span<const uint8_t> rom;   // when set, the whole content served from memory
};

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


// ---------------------------------------------------------------------------
// The IOP, its modules and the SIF as the machine set-up, the boot and the
// host platform reach them.

// The memory-card folder of the card servers; "." until the boot names one.
extern std::string mc_dir;
// The IOP reset with the SIF and its servers; allocates from the context's
// allocator (the snapshot heap during machine set-up).
void sif_init();
void mcserv_init();
void mcraw_init(core::Allocator a);
// Registrations with the snapshot registry, in the machine set-up's order.
void sif_snap();
void fmod_snap();
void mcserv_snap();
void mcraw_snap();
void pad_snap();
void spu_snap();
// Writes both raw memory-card images back when they changed.
void mcraw_flush_all();

// What the EE kernel's event step and system calls drive on the IOP side.
uint64_t iop_next_ee();          // the EE cycle count at which the IOP next needs the EE; all ones when never
void iop_advance(uint64_t now);  // lets the IOP catch up to now
// The EE kernel's vertical-blank times, which time the IOP's vertical-blank handlers.
void iop_vblank_times(int64_t* start, int64_t* end);
uint64_t sif_next_due();         // due time of the next SIF delivery; all ones when none
void sif_pump();                 // delivers the due SIF traffic
int32_t sif_dma_stat(uint32_t id);
uint32_t sif_set_dma(uint32_t descriptors, uint32_t count, uint32_t pc);
void sif_set_reg(uint32_t reg, uint32_t value);
uint32_t sif_get_reg(uint32_t reg);
void pad_update();
void dbcman_vblank();
void fmod_send_pending();
void fileio_reset();
void mcserv_reboot();

// The sound sources that the host's audio output mixes once per vertical
// blank: the count of 48 kHz stereo frames of vertical blank n (800 or 801,
// n from 1), and the sound library's and the SPU2's mixers, which add that
// many frames (left, right) into the accumulator, the sound library first.
int64_t vblank_samples(uint64_t n);
void fmod_mix(std::span<int32_t> acc);
void spu_mix(std::span<int32_t> acc);

// One pad port as the host writes it each vertical blank and the pad module
// reads it; the module writes the two motor bytes.
struct Pad_Slot {
    uint8_t connected;
    uint16_t buttons;  // bit n = Pad_Button n, set = pressed
    uint8_t right_x, right_y, left_x, left_y;
    uint8_t small_motor;
    uint8_t large_motor;
};
extern Pad_Slot pad_slots[4];

// IOP memory (2 MiB) and the host-buffer area that follows it (6 MiB).
std::span<uint8_t> iop_ram();
std::span<uint8_t> iop_hle();
bool load_learned_file(const std::string& path);
// An IOP thread whose state cannot be resumed natively: its id and the
// reason; an empty reason when every thread can be.
struct Th_Check {
    int32_t id = 0;
    std::string reason;
};
Th_Check th_state_check();
void th_cross_resume();

}  // namespace ps2::iop
