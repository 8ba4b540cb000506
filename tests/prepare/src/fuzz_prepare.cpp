// libFuzzer target over the preparation tool's parsers of outside input. The
// first byte picks the parser:
//   0  the rest is an executable: the tool's check, then the image loader
//      (also on what the check refuses, as a run with the "exe" option
//      would hand it over unchecked);
//   1  the rest is a table file, whose cells are then read as hex numbers.
// A fatal stop is the loader's answer to bad input, not a fault: the log
// hook turns it into an exception caught here, before the exit.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>

#include "prepare/src/src.h"
#include "recomp/mips/mips.h"

namespace {

struct Stopped {};
std::string g_stop_message;

std::string table_path() {
    static std::string path =
        std::filesystem::temp_directory_path().string() + "/fuzz_prepare_" + std::to_string(getpid()) + ".tsv";
    return path;
}

void load_image(std::vector<uint8_t> bytes, bool checked) {
    try {
        recomp::mips::Image img = recomp::mips::image_from_bytes("fuzz", std::move(bytes));
        if (img.mem.size() > recomp::mips::IMAGE_LIMIT) std::abort();
        for (const auto& s : img.sections)
            if (!s.data.empty() && s.data.size() != s.size) std::abort();
        if (img.unpacked_entry && !recomp::mips::find_section(img, ".unpacked")) std::abort();
    } catch (const Stopped&) {
        // What the check lets through, the loader reads, unless it needs
        // more than the console's RAM.
        if (checked && g_stop_message.find("more than the console's 32 MiB of RAM") == std::string::npos) std::abort();
    }
}

void load_table_cells(const uint8_t* data, size_t size) {
    std::FILE* f = std::fopen(table_path().c_str(), "wb");
    if (!f) std::abort();
    if (size) std::fwrite(data, 1, size, f);
    std::fclose(f);
    try {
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
    } catch (const Stopped&) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    recomp::mips::fatal_log = [](std::string_view m) {
        g_stop_message = m;
        throw Stopped{};
    };
    if (data[0] == 0) {
        std::vector<uint8_t> bytes(data + 1, data + size);
        bool checked = prepare::src::validate_elf(bytes).empty();
        load_image(std::move(bytes), checked);
    } else if (data[0] == 1) {
        load_table_cells(data + 1, size - 1);
    }
    return 0;
}
