// The disc-image reader of both programs: opens the player's disc image (a
// 2048-byte image, a raw 2352-byte image or a CUE sheet of several files) as
// one run of 2048-byte user-data sectors by absolute sector number, finds its
// ISO 9660 volume (both layers of a dual-layer DVD), looks files up, parses
// SYSTEM.CNF and derives the disc id.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace core::disc {

constexpr uint32_t SECTOR_SIZE = 2048;
constexpr uint32_t RAW_SECTOR_SIZE = 2352;
// No sector number of any image reaches this.
constexpr uint32_t SECTORS_MAX = 0x40000000;
constexpr uint32_t CD_SECTORS_MAX = 445500;      // 99 minutes of CD sectors
constexpr uint64_t DIR_SIZE_MAX = 8 * 1024 * 1024;
constexpr uint32_t FILE_SIZE_MAX = 0x40000000;
constexpr uint32_t SYSTEM_CNF_SIZE_MAX = 65536;
constexpr size_t PATH_DEPTH_MAX = 32;

// One readable run of sectors, in disc order.
struct Track {
    int number = 0;       // 1 for a single image, else the sheet's TRACK number
    int file = -1;        // the open image file (a descriptor owned by Disc::files)
    uint32_t start = 0;   // absolute sector of the first readable sector (INDEX 01)
    uint32_t count = 0;
    int64_t offset = 0;   // byte offset of the first sector in the file
    bool raw = false;     // 2352-byte frames, else 2048-byte user data
    bool audio = false;   // never readable as data
};

// An ISO 9660 directory entry.
struct Entry {
    std::string name;     // version and trailing dots removed; empty for the root
    uint32_t lba = 0;     // absolute sector of the extent
    uint32_t size = 0;    // bytes
    bool dir = false;
    bool layer1 = false;  // on the second layer
    uint8_t date[7] = {};
};

// One open image.
struct Disc {
    std::vector<Track> tracks;   // ascending start
    std::vector<int> files;      // every descriptor opened, closed by close()
    uint32_t volume_size = 0;    // 0 when there is no readable ISO 9660 volume
    uint32_t layer1_start = 0;   // 0 when single-layer
    uint32_t layer1_size = 0;
    Entry root;
    Entry root1;
    bool dvd = false;
};

// The parsed SYSTEM.CNF.
struct System_Cnf {
    std::string path;     // boot file's path on the disc, components joined with "/"
    std::string boot;     // the boot value as written (cdrom0:\ABCD_123.45;1)
    bool ps2 = false;     // from a BOOT2 line
    std::string serial;   // "ABCD-12345", or empty
    std::string vmode;
};

struct Layer_Bounds {
    uint32_t base = 0;
    uint32_t end = 0;
};

// --- images -----------------------------------------------------------------
// A failure has been logged once ("disc: ..."); the record comes back zeroed.
bool open(const std::string& path, Disc& disc);
void close(Disc& disc);
// The buffer is a whole number of 2048-byte sectors.
bool read_image(const Disc& disc, uint32_t first, std::span<uint8_t> buffer);
// The bytes from `offset` bytes after the start of `sector`; returns how many
// were placed (short of the buffer's length when a sector cannot be read).
int64_t read_bytes(const Disc& disc, uint32_t sector, int64_t offset, std::span<uint8_t> buffer);
const Track* track_at(const Disc& disc, uint32_t sector);
uint32_t sector_count(const Disc& disc);

// --- ISO 9660 and SYSTEM.CNF --------------------------------------------------
void read_volume(Disc& disc);
bool media_is_dvd(const Disc& disc);
Layer_Bounds layer_bounds(const Disc& disc, bool second);
bool parse_record(std::span<const uint8_t> bytes, uint32_t base, uint32_t end, Entry& out);
bool list_entry(const Disc& disc, const Entry& dir, std::vector<Entry>& out);
bool split_path(std::string_view path, std::vector<std::string>& out);
bool find(const Disc& disc, std::string_view path, int layer, Entry& out);
bool read_file(const Disc& disc, std::string_view path, std::vector<uint8_t>& out);
bool system_cnf(const Disc& disc, System_Cnf& out);
std::string serial(std::string_view file_name);
// ASCII letters in upper case, the rest as they are: how disc names compare.
std::string upper_text(std::string_view s);

// --- disc id ------------------------------------------------------------------
// "ABCD-12345.0123456789abcdef", or 16 hexadecimal digits without a serial.
bool id(const Disc& disc, std::string& out);

}  // namespace core::disc
