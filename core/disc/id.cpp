// The disc id: the console serial and a 64-bit hash over the primary volume
// descriptor, SYSTEM.CNF and the boot executable, naming one exact disc's
// content whatever form the image has on disk.
#include <xxhash.h>

#include <cstring>

#include "core/core.h"
#include "core/disc/disc.h"

namespace core::disc {

namespace {

void put_le32(std::vector<uint8_t>& b, uint32_t v) {
    for (int i = 0; i < 4; i++) b.push_back(uint8_t(v >> (8 * i)));
}

}  // namespace

bool id(const Disc& disc, std::string& out) {
    out.clear();
    uint8_t pvd[SECTOR_SIZE];
    if (!read_image(disc, 16, std::span<uint8_t>(pvd, SECTOR_SIZE))) return false;
    std::vector<uint8_t> cnf_bytes, boot_bytes;
    std::string boot_file = "PSX.EXE", ser;
    Entry cnf_entry;
    if (find(disc, "SYSTEM.CNF", 0, cnf_entry)) {
        System_Cnf cnf;
        if (!system_cnf(disc, cnf) || !read_file(disc, "SYSTEM.CNF", cnf_bytes)) return false;
        boot_file = cnf.path;
        ser = cnf.serial;
    }
    if (!read_file(disc, boot_file, boot_bytes)) return false;
    std::vector<uint8_t> buf;
    buf.reserve(SECTOR_SIZE + 8 + cnf_bytes.size() + boot_bytes.size());
    buf.insert(buf.end(), pvd, pvd + SECTOR_SIZE);
    put_le32(buf, uint32_t(cnf_bytes.size()));
    buf.insert(buf.end(), cnf_bytes.begin(), cnf_bytes.end());
    put_le32(buf, uint32_t(boot_bytes.size()));
    buf.insert(buf.end(), boot_bytes.begin(), boot_bytes.end());
    uint64_t h = XXH3_64bits(buf.data(), buf.size());
    out = ser.empty() ? fmt("%016x", h) : fmt("%s.%016x", ser, h);
    return true;
}

}  // namespace core::disc
