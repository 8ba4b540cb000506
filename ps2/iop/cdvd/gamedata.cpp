// Gamedata notes of disc reads: the readers on the IOP side (the EE's file
// and disc servers, the disc manager and the cdrom device) say which files
// they opened and what they read; this turns a read given by sector or by
// open file into the file's report name and a byte offset in it. Not
// machine state: the notes grow for the whole run.
#include <string>
#include <unordered_map>
#include <vector>

#include "core/core.h"
#include "ps2/iop/cdvd/cdvd.h"

namespace ps2::iop::cdvd {

bool gamedata_on = false;
Gd_Sink gamedata_sink = nullptr;

namespace {

struct Gd_File {
    int32_t lsn;
    int32_t sectors;
    int64_t size;
    std::string name;
};
std::unordered_map<std::string, std::string> gd_names;
std::vector<Gd_File> gd_files;

std::string key_of(const Disc_File& file) { return std::string(file.path) + "#" + std::to_string(file.lba); }

}  // namespace

void gamedata_load(int32_t kind, std::string_view name, int64_t offset, uint32_t addr,
                   std::span<const uint8_t> data) {
    if (gamedata_on && gamedata_sink) gamedata_sink(kind, name, offset, addr, data);
}

std::string gamedata_disc_path(std::string_view guest) {
    const size_t colon = guest.find(':');
    if (colon != std::string_view::npos) guest.remove_prefix(colon + 1);
    if (const size_t semi = guest.rfind(';'); semi != std::string_view::npos) guest = guest.substr(0, semi);
    std::string out;
    for (const char c : guest) {
        const char d = c == '\\' ? '/' : c;
        if (d == '/' && out.empty()) continue;
        out.push_back(d);
    }
    return out;
}

void gd_note(const Disc_File& file, int32_t lsn, std::string_view guest_path) {
    if (!gamedata_on || !file.rom.empty()) return;
    const std::string& name = gd_names.try_emplace(key_of(file), gamedata_disc_path(guest_path)).first->second;
    if (lsn == 0) return;
    for (const Gd_File& f : gd_files)
        if (f.lsn == lsn) return;
    const int64_t sectors = std::max<int64_t>(1, (file.size + 2047) / 2048);
    gd_files.push_back({lsn, int32_t(std::min<int64_t>(sectors, INT32_MAX)), file.size, name});
}

void gd_file_load(int32_t kind, const Disc_File& file, int64_t offset, uint32_t addr, std::span<const uint8_t> data) {
    if (!gamedata_on || !file.rom.empty()) return;
    const auto it = gd_names.find(key_of(file));
    if (it != gd_names.end()) return gamedata_load(kind, it->second, offset, addr, data);
    gamedata_load(kind, core::fmt("lsn:%08x", uint32_t(file.lba)), offset, addr, data);
}

void gd_lsn_load(int32_t kind, uint32_t sector, uint32_t addr, std::span<const uint8_t> data) {
    if (!gamedata_on) return;
    for (const Gd_File& f : gd_files) {
        // In 64 bits: a file near the top of the sector range must not wrap.
        const uint64_t lsn = uint32_t(f.lsn);
        if (sector < lsn || sector >= lsn + uint64_t(f.sectors)) continue;
        const int64_t offset = int64_t(sector - lsn) * 2048;
        const size_t n = size_t(std::min<int64_t>(std::max<int64_t>(f.size - offset, 0), int64_t(data.size())));
        return gamedata_load(kind, f.name, offset, addr, data.first(n));
    }
    gamedata_load(kind, core::fmt("lsn:%08x", sector), 0, addr, data);
}

void gd_reset() {
    gd_names.clear();
    gd_files.clear();
}

}  // namespace ps2::iop::cdvd
