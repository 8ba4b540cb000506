// The preparation tool Zandolin2Prepare: its main flow (arguments, log,
// progress lines, the disc and executable checks, exit codes) and the data
// folder it owns (user folders, default config.ini, the build stamp and the
// staging folder that replaces Recomp once a build is complete).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "core/core.h"

namespace prepare::src {

inline constexpr const char* VERSION = "0.1.6";
inline constexpr int NATIVE_VER = 17;
// The Linux port's target: x86-64 with the System V convention, which the
// runner here runs without a change of convention (x64_win stays built and
// tested, for the design's Windows host).
inline constexpr const char* ARCH = "x64_sysv";
inline constexpr const char* BOOT_NAME = "ABCD_123.45";
inline constexpr const char* SERIAL = "ABCD-12345";
inline constexpr const char* TITLE = "Zandolin 2";
inline constexpr const char* REGION = "USA";
extern const char* const COMMIT;  // 40 lower-case hexadecimal digits, fixed at build time
extern const char* const PATCH;   // 16 lower-case hexadecimal digits, fixed at build time

inline constexpr const char* DEFAULT_CONFIG =
    "[Video]\nscale = auto\nbackend = Vulkan\nupscaler = linear\nfullscreen = false\n\n"
    "[Audio]\nmuted = false\nvolume = 100\n";

// ---------------------------------------------------------------------------
// Main flow.
[[noreturn]] void main(int argc, char** argv);

struct Args {
    std::string data_dir;
    std::string game_path;
};
Args parse_args(int argc, char** argv);
// Trims white space and one pair of enclosing double quotes.
std::string clean_value(std::string_view text);

void log_open(const std::string& path);
void log_line_text(std::string_view text);
template <class... A>
void log_line(std::string_view f, const A&... a) {
    log_line_text(core::fmt(f, a...));
}
void close_log();

void progress(double fraction, std::string_view text);
[[noreturn]] void wrong_input(std::string_view message);
[[noreturn]] void fail_text(std::string_view message);
template <class... A>
[[noreturn]] void fail(std::string_view f, const A&... a) {
    fail_text(core::fmt(f, a...));
}

enum class File_Error : uint8_t { None, Not_Exist, Invalid_Path, Denied, Other };
struct File_Size {
    int64_t size = 0;
    core::Error err;
    File_Error kind = File_Error::None;
};
File_Size file_size(const std::string& path);

uint32_t read_u32(std::span<const uint8_t> bytes, uint64_t offset);
std::string validate_elf(std::span<const uint8_t> bytes);
void check_disc_file(const std::string& path);
// The disc is the game's by its serial or, failing that, its boot file name.
bool right_game(std::string_view serial, std::string_view boot_name);

// ---------------------------------------------------------------------------
// Data folder, build stamp and staging.
void ensure_dir(const std::string& path);
void ensure_user_layout(const std::string& data_dir);
std::string build_stamp();
bool already_prepared(const std::string& data_dir);

// The rename that rename_retry tries; tests replace it to make renames fail.
extern int (*rename_proc)(const char* from, const char* to);
core::Error rename_retry(const std::string& from, const std::string& to);

// Before anything else touches Recomp: puts back a backup that a stopped swap
// left without a Recomp, then removes stale staging and backup folders.
void clean_stale(const std::string& data_dir);
void write_staged(const std::string& staging, const std::string& game_path);
void swap_staging(const std::string& data_dir);
// Removes a file or folder tree; a symbolic link is removed as a link, never
// followed.
void remove_tree(const std::string& path);

}  // namespace prepare::src
