// The mounted disc volume: one open image for the whole process, with per
// layer caches of path lookups, serving the console's file and sector reads.
#include <algorithm>
#include <cstring>

#include "core/core.h"
#include "ps2/iop/cdvd/cdvd.h"

namespace ps2::iop::cdvd {

// Turns console paths into extents on one open image and copies bytes out of it. disc_volume_open
// must succeed first; disc_resolve then goes through the cached disc_lookup to fill a Disc_File,
// which disc_file_read reads within the file's bounds. disc_sectors_read skips names and reads by
// sector number. Cached entries describe only the current image, so closing it empties both
// caches.
core::disc::Disc mounted_disc;
std::unordered_map<std::string, core::disc::Entry> disc_cache[2];

// The previous image is closed first, so a failed open does not bring it back. The new one is
// mounted only after its volume has been found.
bool disc_volume_open(const std::string& image_path) {
    disc_image_close();
    core::disc::Disc d;
    if (!core::disc::open(image_path, d)) return false;
    if (d.volume_size == 0) {
        core::eprint_line("disc: no ISO9660 volume on " + image_path);
        core::disc::close(d);
        return false;
    }
    mounted_disc = std::move(d);
    return true;
}

void disc_image_close() {
    for (auto& cache : disc_cache) {
        // Entries kept past this point would give the next image the old one's sectors. The rehash
        // lets the bucket array shrink too, which clear alone does not do.
        cache.clear();
        cache.rehash(0);
    }
    core::disc::close(mounted_disc);
}

// Two spellings of one path take two cache entries. Failed searches are not cached, so a missing
// file is searched for again on each call.
bool disc_lookup(std::string_view path, int layer, core::disc::Entry& out) {
    CORE_CHECK(layer >= 0 && layer <= 1, "disc: lookup on layer %d", layer);
    auto& cache = disc_cache[layer];
    std::string key(path);
    auto hit = cache.find(key);
    if (hit != cache.end()) {
        out = hit->second;
        return true;
    }
    if (!core::disc::find(mounted_disc, path, layer, out)) return false;
    cache.emplace(std::move(key), out);
    return true;
}

bool disc_resolve(std::string_view path, int layer, Disc_File& file, std::string& host_path) {
    file = Disc_File{};
    host_path.clear();
    if (layer < 0 || layer > 1) return false;
    core::disc::Entry e;
    // The order matters, since e is filled only once the lookup succeeds. Directories and entries
    // whose first sector lies on no track are refused.
    if (!disc_lookup(path, layer, e) || e.dir || !core::disc::track_at(mounted_disc, e.lba)) return false;
    file.disc = true;
    file.lba = int32_t(e.lba);
    file.size = e.size;
    return true;
}

int64_t disc_file_read(const Disc_File& file, int64_t offset, std::span<uint8_t> buffer, bool clear_flag) {
    if (!file.rom.empty()) {
        if (offset < 0) return 0;
        // Clamping the offset keeps the next subtraction from wrapping: offset 120 in 100 bytes
        // gives from = 100 and n = 0.
        uint64_t from = std::min<uint64_t>(uint64_t(offset), file.rom.size());
        size_t n = std::min<size_t>(buffer.size(), file.rom.size() - from);
        if (n) std::memcpy(buffer.data(), file.rom.data() + from, n);
        return int64_t(n);
    }
    if (clear_flag) disc_flag_clear();
    // Only the file's own bytes: the sectors after its extent belong to
    // other files (or to nothing) and are not the caller's to see.
    if (offset < 0 || offset >= file.size) return 0;
    // With 5000 bytes in the file and offset 4096, a 2048-byte buffer receives 904 bytes.
    size_t n = size_t(std::min<uint64_t>(buffer.size(), uint64_t(file.size - offset)));
    return core::disc::read_bytes(mounted_disc, uint32_t(file.lba), offset, buffer.first(n));
}

bool disc_file(std::string_view path, std::vector<uint8_t>& out, bool clear_flag) {
    out.clear();
    Disc_File f;
    std::string host;
    if (!disc_resolve(path, 0, f, host)) return false;
    out.resize(size_t(f.size));
    // All or nothing: a short read empties the output and fails, while a file of size 0 succeeds
    // with an empty vector.
    if (disc_file_read(f, 0, out, clear_flag) != f.size) {
        out.clear();
        out.shrink_to_fit();
        return false;
    }
    return true;
}

bool disc_boot(std::string& boot_path, std::string& boot_token) {
    boot_path.clear();
    boot_token.clear();
    if (mounted_disc.volume_size == 0) return false;
    core::disc::System_Cnf cnf;
    if (!core::disc::system_cnf(mounted_disc, cnf) || !cnf.ps2) return false;
    boot_path = cnf.path;
    boot_token = cnf.boot;
    return true;
}

void disc_sectors_read(uint32_t first, std::span<uint8_t> buffer) {
    disc_flag_clear();
    // Filled before the read, so whatever a short read leaves untouched is zero, not old memory.
    std::fill(buffer.begin(), buffer.end(), uint8_t(0));
    int64_t got = core::disc::read_bytes(mounted_disc, first, 0, buffer);
    if (got < int64_t(buffer.size()))
        core::eprintf_line("cdvd: read of lsn %x (%d sectors) past the image", first,
                           uint64_t(buffer.size() / core::disc::SECTOR_SIZE));
}

}  // namespace ps2::iop::cdvd
