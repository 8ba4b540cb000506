// The recompiler's view of the game's boot executable and the small services
// every recompiler package shares: the run's options, the loaded executable
// image, tab-separated tables, hexadecimal numbers, import paths and the one
// error exit of all recompiler code.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/core.h"

namespace recomp::mips {

// ---------------------------------------------------------------------------
// One run of the generator: its name (the prefix of option messages) and the
// option map. An absent key reads as the empty text.
struct Gen_Run {
    std::string name;
    std::unordered_map<std::string, std::string> options;
};
std::string_view option(const Gen_Run& run, std::string_view key);
// A boolean option is on only when its value is exactly "true".
bool option_on(const Gen_Run& run, std::string_view key);

// ---------------------------------------------------------------------------
// The executable image.

// The console has 32 MiB of RAM; no image or unpacked program can be larger.
inline constexpr uint64_t IMAGE_LIMIT = 0x2000000;
inline constexpr uint32_t UNPACKED_MAX = 0x1FFFFFF;
inline constexpr uint32_t SHF_ALLOC = 2;
inline constexpr uint32_t SHF_EXEC = 4;
inline constexpr uint32_t SHT_NOBITS = 8;

struct Section {
    std::string name;
    uint32_t addr = 0;
    uint32_t size = 0;
    std::span<const uint8_t> data;  // into the image's file or unpacked bytes
    uint32_t flags = 0;
};

// Sections view the image's own buffers, so an Image is moved, never copied.
struct Image {
    uint32_t base = 0;
    std::vector<uint8_t> mem;
    uint32_t entry = 0;
    std::string name;
    std::vector<Section> sections;
    uint32_t unpacked_entry = 0;

    std::vector<uint8_t> file;      // the executable as read
    std::vector<uint8_t> unpacked;  // the inflated program, when there is one

    Image() = default;
    Image(Image&&) = default;
    Image& operator=(Image&&) = default;
    Image(const Image&) = delete;
    Image& operator=(const Image&) = delete;
};

// Reads the executable named by the run's "disc" and "exe" options; any
// failure ends the tool through fatal.
Image load_elf(const Gen_Run& run);
// Builds the image from executable bytes already in memory; name prefixes
// the failure messages.
Image image_from_bytes(std::string name, std::vector<uint8_t> bytes);
const Section* find_section(const Image& image, std::string_view name);

// ---------------------------------------------------------------------------
// Tab-separated tables.
struct Table {
    std::string path;
    std::vector<std::string> columns;
    std::vector<std::vector<std::string>> rows;
};
Table load_table(const std::string& path, std::initializer_list<std::string_view> required = {});
int table_column(const Table& table, std::string_view name);

// ---------------------------------------------------------------------------
// Text helpers.
uint32_t parse_hex(std::string_view text);
std::string import_path(std::string_view folder, bool up);

// The one error exit of recompiler code: the message and "\n" on standard
// error, then exit code 1. When fatal_log is set (the preparation tool sets
// it to its log), the message goes there first, so a failed run's log says
// why it stopped.
extern void (*fatal_log)(std::string_view message);
// A note of the recompiler for the run's log (the preparation tool points it
// at its log); without a log the note goes to standard error.
extern void (*note_log)(std::string_view message);
void note_text(std::string_view message);
[[noreturn]] void fatal_text(std::string_view message);
template <class... A>
[[noreturn]] void fatal(std::string_view f, const A&... a) {
    fatal_text(core::fmt(f, a...));
}

}  // namespace recomp::mips
