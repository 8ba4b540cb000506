// The runner's own start-up: configuration from the command line, the
// environment and config.ini, runner.log with its copy of standard error,
// the disc and native-code search, and the hand-over to the boot.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/core.h"

namespace runner::src {

inline constexpr const char* VERSION = "0.1.6";
// The code this runner runs: x86-64 with the System V convention.
inline constexpr const char* ARCH = "x64_sysv";
inline constexpr const char* TITLE = "Zandolin 2";
inline constexpr const char* DEFAULT_IMAGE = "Zandolin 2 (USA) (En,Ja).iso";
inline constexpr int64_t LOG_CAP = 0x3FFFFF;
extern const char* const COMMIT;  // 40 hexadecimal digits fixed at build time

struct Runner_Config {
    std::string root;
    std::string data_dir;
    std::string disc;
    std::string native;
    std::string cards_dir;
    std::string scale;
    std::string backend;
    std::string upscaler;
    std::string fullscreen;
    std::string muted;
    std::string volume;
};

[[noreturn]] void main(int argc, char** argv);
Runner_Config resolve_config(int argc, char** argv);
void load_ini(const std::string& path, Runner_Config& cfg);
void export_settings(const Runner_Config& cfg);

void log_open(const std::string& data_dir);
void log_line_text(std::string_view text);
template <class... A>
void log_line(std::string_view f, const A&... a) { log_line_text(core::fmt(f, a...)); }
void log_close();
// The write procedure of the standard-error tee: forwards to the original
// standard error, then copies into runner.log up to the cap.
long log_tee(const char* buf, size_t n);

std::string trim_quotes(std::string_view text);
core::Error readable_file(const std::string& path);
std::string find_disc_in_dir(const std::string& dir);
bool set_env_default(const char* name, const std::string& value);

bool achievements_start();
void achievements_frame();
void achievements_stop();
uint32_t achievements_read(uint32_t address, uint8_t* dst, uint32_t length, void* user);

}  // namespace runner::src
