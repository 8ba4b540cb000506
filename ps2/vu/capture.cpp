// VU capture files: every distinct micro-memory image a unit runs and every
// address at which it is entered, so that the preparation tool can compile
// programs that the game builds or patches at run time. A file is a plain
// sequence of records: 'I' + XXH3-64 + the whole micro memory, and
// 'E' + image hash + entry address.
#include <xxhash.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <system_error>

#include "core/core.h"
#include "ps2/vu/vu_internal.h"

namespace ps2::vu {

namespace {

constexpr int64_t IMAGE_CAP = 2048;
constexpr uint8_t REC_IMAGE = 0x49, REC_ENTRY = 0x45;

// State of one unit's capture, indexed by unit number in captures. The file stays closed until the
// first new record unless capture_open found an existing one.
struct Capture {
    bool active = false;
    std::string path;
    std::FILE* file = nullptr;
    bool miss = false;
    bool full = false;
    bool full_noted = false;
    // The micro_gen value for which image_hash and image_known were worked out; both are stale as
    // soon as the generation moves on.
    int32_t last_gen = 0;
    uint64_t image_hash = 0;
    bool image_known = false;
    int64_t images = 0;
    int unit = 0;
    // An image is keyed {hash, -1} and an entry {hash, address}. Addresses are widened from 32
    // unsigned bits, so none can collide with -1.
    std::set<Capture_Key> seen;
};

Capture captures[2];

std::span<const uint8_t> micro_of(int unit) { return unit ? vu1.micro : vu0.micro; }

// Returns true only for a key not met before, which lets callers insert and test for duplicates in
// one step.
bool capture_record(Capture& c, Capture_Key key) { return c.seen.insert(key).second; }

void capture_write(Capture& c, const std::string& bytes) {
    if (!c.active) return;
    if (!c.file) {
        c.file = std::fopen(c.path.c_str(), "ab");
        if (!c.file) {
            core::eprintf_line("vu%d: cannot open capture file %s: %v", c.unit, c.path, std::strerror(errno));
            c.active = false;
            return;
        }
    }
    std::fwrite(bytes.data(), 1, bytes.size(), c.file);
    // Flushing after each record hands it to the system at once, so a run that ends abruptly loses
    // little.
    std::fflush(c.file);
}

// The low n bytes of v, lowest first, whatever the host's byte order: le(0x1234, 4) gives 34 12 00
// 00.
std::string le(uint64_t v, int n) {
    std::string s(size_t(n), '\0');
    for (int k = 0; k < n; k++) s[size_t(k)] = char(v >> (8 * k));
    return s;
}

uint64_t rd_le(const std::string& s, size_t at, int n) {
    uint64_t v = 0;
    // The uint8_t cast keeps a char of 0x80 or more from sign-extending over the bytes already
    // gathered.
    for (int k = n - 1; k >= 0; k--) v = v << 8 | uint8_t(s[at + size_t(k)]);
    return v;
}

// Replays an existing file into seen, so that a later session appends only what the file lacks.
// False means capture must not start.
bool capture_load(Capture& c) {
    std::ifstream in(c.path, std::ios::binary);
    std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!in.good() && !in.eof()) {
        core::eprintf_line("vu%d: cannot read capture file %s: %v", c.unit, c.path, std::strerror(errno));
        return false;
    }
    const size_t image_len = 1 + 8 + micro_of(c.unit).size();
    size_t at = 0;
    while (at < data.size()) {
        const uint8_t type = uint8_t(data[at]);
        if (type != REC_IMAGE && type != REC_ENTRY) {
            core::eprintf_line("vu%d: capture file %s has a bad record at %d; not capturing", c.unit, c.path, at);
            return false;
        }
        // An entry record is 1 type byte, 8 hash bytes and 4 address bytes.
        const size_t len = type == REC_IMAGE ? image_len : 13;
        // A last record cut short is removed from the file, since anything appended after it would
        // be read as part of it. With 5 bytes of an entry left at the end, the file shrinks by
        // those 5.
        if (data.size() - at < len) {
            std::error_code ec;
            std::filesystem::resize_file(c.path, at, ec);
            if (ec) {
                core::eprintf_line("vu%d: cannot cut capture file %s at %d: %v", c.unit, c.path, at, ec.message());
                return false;
            }
            break;
        }
        const uint64_t hash = rd_le(data, at + 1, 8);
        if (type == REC_IMAGE) {
            if (capture_record(c, {hash, -1})) c.images++;
        } else {
            capture_record(c, {hash, int64_t(rd_le(data, at + 9, 4))});
        }
        at += len;
    }
    c.full = c.images >= IMAGE_CAP;
    return true;
}

}  // namespace

bool capture_active(int unit) { return captures[unit].active; }

void capture_open(int unit) {
    Capture& c = captures[unit];
    const std::string path = core::env_get(unit ? "VU1_CAPTURE" : "VU0_CAPTURE");
    if (path.empty()) return;
    c = Capture{};
    c.miss = core::env_get("VU_CAPTURE") == "miss";
    c.unit = unit;
    c.path = path;
    c.last_gen = 0;
    if (std::filesystem::exists(path)) {
        // This mode tests for write access without creating or emptying the file. The handle is
        // closed again before capture_load, which may shorten the file.
        c.file = std::fopen(path.c_str(), "r+b");
        if (!c.file) {
            core::eprintf_line("vu%d: cannot open capture file %s: %v", unit, path, std::strerror(errno));
            return;
        }
        std::fclose(c.file);
        c.file = nullptr;
        if (!capture_load(c)) return;
        c.file = std::fopen(path.c_str(), "ab");
        if (!c.file) {
            core::eprintf_line("vu%d: cannot open capture file %s: %v", unit, path, std::strerror(errno));
            return;
        }
    }
    // Set last, so every failed step above leaves the unit not capturing.
    c.active = true;
    if (!c.miss) vu_registries[unit].nocomp = true;
}

void vu_capture(int unit, uint32_t pc, const Vu_Compiled* program) {
    Capture& c = captures[unit];
    if (!c.active) return;
    const Vu& v = unit ? vu1 : vu0;
    const uint32_t a = pc & pc_mask(v);
    if (c.miss) {
        // In miss mode a start counts if the lookup finds nothing or finds the very program passed
        // in; another program found means it is skipped.
        const Vu_Compiled* found = micro_lookup(unit, a);
        if (found && found != program) return;
    }
    // Hashing the whole micro memory is costly, so it happens only when the generation has
    // changed.
    if (micro_gen(unit) != c.last_gen) {
        c.last_gen = micro_gen(unit);
        const std::span<const uint8_t> micro = micro_of(unit);
        c.image_hash = XXH3_64bits(micro.data(), micro.size());
        c.image_known = c.seen.count({c.image_hash, -1}) != 0;
        if (c.full && !c.full_noted) {
            c.full_noted = true;
            core::eprintf_line("vu%d: vu capture cap %d reached; further programs stay interpreted", unit, 2048);
        }
        if (!c.image_known && !c.full) {
            capture_record(c, {c.image_hash, -1});
            c.image_known = true;
            // The 2048th image is still written and sets full; a 2049th stays unknown, so its
            // entries are dropped too, while images already known go on gaining entries.
            if (++c.images >= IMAGE_CAP) c.full = true;
            capture_write(c, std::string(1, char(REC_IMAGE)) + le(c.image_hash, 8) +
                                 std::string(reinterpret_cast<const char*>(micro.data()), micro.size()));
        }
    }
    // The image record always precedes its entries in the file, because image_known is settled
    // first.
    if (c.image_known && capture_record(c, {c.image_hash, int64_t(a)}))
        capture_write(c, std::string(1, char(REC_ENTRY)) + le(c.image_hash, 8) + le(a, 4));
}

void capture_close_all() {
    for (int u = 0; u < 2; u++) {
        if (captures[u].file) std::fclose(captures[u].file);
        captures[u] = Capture{};
        captures[u].unit = u;
        // Undoes the override made by capture_open.
        vu_registries[u].nocomp = vu_nocomp_on;
    }
}

}  // namespace ps2::vu
