// libFuzzer target over the recompiler's parsers of outside input. The first
// byte picks the parser:
//   0  the rest is an executable for the image loader;
//   1  the rest is a table file, whose cells are then read as hex numbers.
// A fatal stop is the loader's answer to bad input, not a fault: the log
// hook turns it into an exception that the target catches before the exit.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>

#include "recomp/mips/mips.h"

namespace {

struct Stopped {};

[[noreturn]] void stop(std::string_view) { throw Stopped{}; }

std::string table_path() {
    static std::string path = std::filesystem::temp_directory_path().string() + "/fuzz_image_" +
                              std::to_string(getpid()) + ".tsv";
    return path;
}

void check_image(const recomp::mips::Image& img) {
    // Every mapped byte lies inside mem, and mem stays within the console's RAM.
    if (img.mem.size() > recomp::mips::IMAGE_LIMIT) std::abort();
    for (const auto& s : img.sections) {
        if (!s.data.empty() && s.data.size() != s.size) std::abort();
        if (s.name == ".unpacked" && img.unpacked_entry - s.addr >= s.size) std::abort();
    }
    recomp::mips::find_section(img, ".text");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    recomp::mips::fatal_log = [](std::string_view m) { stop(m); };
    try {
        if (data[0] == 0) {
            check_image(recomp::mips::image_from_bytes("fuzz", std::vector<uint8_t>(data + 1, data + size)));
        } else if (data[0] == 1) {
            std::FILE* f = std::fopen(table_path().c_str(), "wb");
            if (!f) std::abort();
            std::fwrite(data + 1, 1, size - 1, f);
            std::fclose(f);
            recomp::mips::Table t = recomp::mips::load_table(table_path(), {});
            for (const auto& row : t.rows) {
                if (row.size() != t.columns.size()) std::abort();
                for (const auto& cell : row) {
                    try {
                        recomp::mips::parse_hex(cell);
                    } catch (const Stopped&) {
                    }
                }
            }
        }
    } catch (const Stopped&) {
    }
    return 0;
}
