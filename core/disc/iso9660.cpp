// The file-system side of the disc reader: the ISO 9660 volume (and the
// second layer of a dual-layer DVD), the CD or DVD decision, directory
// listings, path lookups, whole files and SYSTEM.CNF.
#include <cstring>

#include "core/disc/disc.h"
#include "core/disc/disc_internal.h"

namespace core::disc {

namespace {

// ISO 9660 volume descriptors begin at sector 16; the scan gives up after sector 31 if no primary
// descriptor or terminator has turned up.
constexpr uint32_t DESCRIPTOR_FIRST = 16;
constexpr uint32_t DESCRIPTOR_LAST = 31;
constexpr size_t ROOT_RECORD_AT = 156;
constexpr size_t ROOT_RECORD_SIZE = 34;

// Built byte by byte, so the result does not depend on the host's byte order or on the pointer's
// alignment.
uint32_t le32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }

// Takes a 64-bit sector so that callers can pass unchecked sums; the range test comes before the
// narrowing.
bool read_sector(const Disc& disc, uint64_t sector, uint8_t* out) {
    return sector < SECTORS_MAX && read_image(disc, uint32_t(sector), std::span<uint8_t>(out, SECTOR_SIZE));
}

// Rounds up: 0 bytes take 0 sectors, 2048 take 1 and 2049 take 2.
uint64_t sectors_of(uint64_t bytes) { return (bytes + SECTOR_SIZE - 1) / SECTOR_SIZE; }

// A second-layer primary descriptor at sector n, accepted only when its root
// directory points back at itself through its "." record.
bool second_layer_at(Disc& disc, uint64_t n) {
    uint8_t pvd[SECTOR_SIZE];
    if (!read_sector(disc, n, pvd) || pvd[0] != 1 || std::memcmp(pvd + 1, "CD001", 5) != 0) return false;
    uint32_t size = le32(pvd + 80);
    // The descriptor sits 16 sectors into its layer, and extents there count from the layer's
    // start. The subtraction cannot wrap because read_volume skips any n below 32.
    uint64_t base = n - 16;
    if (size == 0 || base + size > sector_count(disc)) return false;
    uint32_t end = uint32_t(base + size);
    Entry root;
    if (!parse_record(std::span<const uint8_t>(pvd + ROOT_RECORD_AT, ROOT_RECORD_SIZE), uint32_t(base), end, root) ||
        !root.dir)
        return false;
    // The first record of a directory is its own "." entry. parse_record gives it an empty name,
    // and its extent must equal the one the descriptor named, which a chance match on the
    // descriptor would hardly satisfy.
    uint8_t dir[SECTOR_SIZE];
    Entry dot;
    if (!read_sector(disc, root.lba, dir) || !parse_record(dir, uint32_t(base), end, dot) || !dot.dir ||
        !dot.name.empty() || dot.lba != root.lba)
        return false;
    // The disc is changed only after every check has passed, so a rejected candidate leaves it
    // single-layer.
    disc.layer1_start = uint32_t(base);
    disc.layer1_size = size;
    root.name.clear();
    root.layer1 = true;
    disc.root1 = root;
    return true;
}

}  // namespace

// Decodes one directory record, adding base to make its extent absolute and requiring it to finish
// by end, which is exclusive. out is written only on success.
bool parse_record(std::span<const uint8_t> b, uint32_t base, uint32_t end, Entry& out) {
    if (b.size() < 34) return false;
    size_t len = b[0], name_len = b[32];
    // 33 fixed bytes come before the name, so a length of at least 34 that fits the span makes the
    // reads up to b[33] valid, and the last test keeps the name inside the record.
    if (len <= 33 || len > b.size() || len < name_len + 33) return false;
    uint32_t extent = le32(&b[2]);
    uint32_t size = le32(&b[10]);
    if (uint64_t(extent) + base + sectors_of(size) > end) return false;
    Entry e;
    e.lba = extent + base;
    e.size = size;
    e.dir = (b[25] & 0x02) != 0;
    std::memcpy(e.date, &b[18], sizeof e.date);
    std::string_view name(reinterpret_cast<const char*>(&b[33]), name_len);
    // One-byte names 0 and 1 stand for "." and "..", and leave e.name empty as a mark for callers.
    // Others lose version and trailing dots: "README.;1" becomes "README".
    if (!(name_len == 1 && (b[33] == 0 || b[33] == 1))) {
        name = name.substr(0, name.find(';'));
        while (!name.empty() && name.back() == '.') name.remove_suffix(1);
        if (name.empty()) return false;
        e.name = std::string(name);
    }
    out = std::move(e);
    return true;
}

void read_volume(Disc& disc) {
    disc.volume_size = disc.layer1_start = disc.layer1_size = 0;
    disc.root = disc.root1 = Entry{};
    uint8_t pvd[SECTOR_SIZE];
    bool found = false;
    for (uint32_t s = DESCRIPTOR_FIRST; s <= DESCRIPTOR_LAST; s++) {
        // An unreadable sector, a missing signature or the terminator (type 255) ends the search
        // with volume_size still 0. Other descriptor types are passed over.
        if (!read_sector(disc, s, pvd) || std::memcmp(pvd + 1, "CD001", 5) != 0 || pvd[0] == 255) return;
        if (pvd[0] == 1) {
            found = true;
            break;
        }
    }
    if (!found) return;
    // Must be set before the root is parsed, because layer_bounds computes its end from it. If the
    // root is bad it goes back to 0, the value that find and list_entry take as no volume.
    disc.volume_size = le32(pvd + 80);
    Entry root;
    if (!parse_record(std::span<const uint8_t>(pvd + ROOT_RECORD_AT, ROOT_RECORD_SIZE), 0,
                      layer_bounds(disc, false).end, root) ||
        !root.dir) {
        disc.volume_size = 0;
        return;
    }
    root.name.clear();
    disc.root = root;
    // The second layer's descriptor is tried at the first volume's size and 16 sectors later. For
    // a size of 2000000 these give layer starts of 1999984 and 2000000; the first candidate that
    // passes wins.
    uint64_t l = disc.volume_size;
    for (uint64_t n : {l, l + 16}) {
        if (n < 32) continue;
        if (second_layer_at(disc, n)) break;
    }
}

bool media_is_dvd(const Disc& disc) {
    // Raw frames exist only on CDs, so a single raw track settles it, audio tracks of a sheet
    // included.
    for (const Track& t : disc.tracks)
        if (t.raw) return false;
    uint8_t s[SECTOR_SIZE];
    for (uint32_t n = DESCRIPTOR_FIRST; n <= DESCRIPTOR_LAST; n++) {
        if (!read_sector(disc, n, s)) break;
        // These signatures belong to UDF, the file system of DVDs, and may follow the ISO 9660
        // descriptors, so the scan does not stop at a terminator.
        if (std::memcmp(s + 1, "NSR02", 5) == 0 || std::memcmp(s + 1, "NSR03", 5) == 0) return true;
    }
    // Without UDF, more sectors than a CD holds or a root directory that is not exactly one sector
    // counts as DVD. With no volume the root's size is 0, which also gives true.
    return sector_count(disc) > CD_SECTORS_MAX || disc.root.size != SECTOR_SIZE;
}

Layer_Bounds layer_bounds(const Disc& disc, bool second) {
    if (second) return {disc.layer1_start, disc.layer1_start + disc.layer1_size};
    // Clipped to the image, so a truncated file cannot have entries accepted past its end. The
    // second layer was checked against the same limit when it was found.
    return {0, std::min(disc.volume_size, sector_count(disc))};
}

// Lists one directory without "." and "..". Any bad record or unreadable sector fails the whole
// listing and empties out, so callers do not see a partial one.
bool list_entry(const Disc& disc, const Entry& dir, std::vector<Entry>& out) {
    out.clear();
    if (!dir.dir || disc.volume_size == 0) return false;
    Layer_Bounds lb = layer_bounds(disc, dir.layer1);
    if (dir.size > DIR_SIZE_MAX) return false;
    uint64_t count = sectors_of(dir.size);
    if (uint64_t(dir.lba) + count > lb.end) return false;
    uint8_t s[SECTOR_SIZE];
    for (uint64_t i = 0; i < count; i++) {
        if (!read_sector(disc, dir.lba + i, s)) {
            out.clear();
            return false;
        }
        size_t off = 0;
        while (off < SECTOR_SIZE) {
            // Records do not cross sectors, so a zero length byte means the rest of this sector is
            // padding. It must be zero throughout; anything else is treated as damage.
            if (s[off] == 0) {
                for (size_t k = off; k < SECTOR_SIZE; k++)
                    if (s[k] != 0) {
                        out.clear();
                        return false;
                    }
                break;
            }
            Entry e;
            if (!parse_record(std::span<const uint8_t>(s + off, SECTOR_SIZE - off), lb.base, lb.end, e)) {
                out.clear();
                return false;
            }
            // parse_record has accepted this length, so it is at least 34 and the loop moves
            // forward within the sector.
            off += s[off];
            if (e.name.empty()) continue;
            // Passed down from the parent so that listing a subdirectory later uses the bounds of
            // the right layer.
            e.layer1 = dir.layer1;
            out.push_back(std::move(e));
        }
    }
    return true;
}

// Drops a device prefix, versions and trailing dots: "cdrom0:\DIR\FILE.EXE;1" gives "DIR" and
// "FILE.EXE". An empty path succeeds with no parts, which find resolves to the root.
bool split_path(std::string_view path, std::vector<std::string>& out) {
    out.clear();
    size_t colon = path.find(':');
    if (colon != std::string_view::npos) path.remove_prefix(colon + 1);
    size_t i = 0;
    while (i <= path.size()) {
        size_t j = path.find_first_of("\\/", i);
        if (j == std::string_view::npos) j = path.size();
        std::string_view c = path.substr(i, j - i);
        i = j + 1;
        c = c.substr(0, c.find(';'));
        // Tested before trailing dots are removed, since that would turn ".." into an empty part
        // and silently skip it. A single "." is meant to vanish that way.
        if (c == "..") {
            out.clear();
            return false;
        }
        while (!c.empty() && c.back() == '.') c.remove_suffix(1);
        if (c.empty()) continue;
        if (out.size() == PATH_DEPTH_MAX) {
            out.clear();
            return false;
        }
        out.emplace_back(c);
    }
    return true;
}

// Walks down from the chosen layer's root, listing one directory per component and taking the
// first name that matches ignoring case. A file in the middle of the path fails, and out changes
// only on success.
bool find(const Disc& disc, std::string_view path, int layer, Entry& out) {
    if (layer != 0 && layer != 1) return false;
    if (disc.volume_size == 0 || (layer == 1 && disc.layer1_size == 0)) return false;
    std::vector<std::string> parts;
    if (!split_path(path, parts)) return false;
    Entry cur = layer == 1 ? disc.root1 : disc.root;
    std::vector<Entry> list;
    for (const std::string& part : parts) {
        if (!cur.dir || !list_entry(disc, cur, list)) return false;
        const Entry* hit = nullptr;
        for (const Entry& e : list)
            if (equal_nocase(e.name, part)) {
                hit = &e;
                break;
            }
        if (!hit) return false;
        // Copied by value, because hit points into list and the next listing clears it.
        cur = *hit;
    }
    out = std::move(cur);
    return true;
}

bool read_file(const Disc& disc, std::string_view path, std::vector<uint8_t>& out) {
    out.clear();
    Entry e;
    // The size is checked before the buffer is allocated. Lookup is on the first layer only.
    if (!find(disc, path, 0, e) || e.dir || e.size > FILE_SIZE_MAX) return false;
    out.resize(e.size);
    if (read_bytes(disc, e.lba, 0, out) != int64_t(e.size)) {
        out.clear();
        out.shrink_to_fit();
        return false;
    }
    return true;
}

// Accepts exactly the 11-character boot file form: "abcd_123.45" becomes "ABCD-12345". Any other
// shape gives an empty string.
std::string serial(std::string_view n) {
    auto letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
    auto digit = [](char c) { return c >= '0' && c <= '9'; };
    if (n.size() != 11 || n[4] != '_' || n[8] != '.') return {};
    for (int i : {0, 1, 2, 3})
        if (!letter(n[i])) return {};
    for (int i : {5, 6, 7, 9, 10})
        if (!digit(n[i])) return {};
    std::string s;
    for (int i : {0, 1, 2, 3}) s += n[i] >= 'a' ? char(n[i] - 32) : n[i];
    s += '-';
    for (int i : {5, 6, 7, 9, 10}) s += n[i];
    return s;
}

bool parse_system_cnf(std::string_view text, System_Cnf& out) {
    out = System_Cnf{};
    std::string_view value;
    bool have_boot = false, seen_boot2 = false, ps2 = false;
    size_t pos = 0;
    std::string_view line;
    while (next_line(text, pos, line)) {
        size_t eq = line.find('=');
        std::string_view key = trim(line.substr(0, eq));
        std::string_view val = eq == std::string_view::npos ? std::string_view{} : trim(line.substr(eq + 1));
        if (equal_nocase(key, "BOOT2")) {
            value = val;
            have_boot = seen_boot2 = ps2 = true;
        } else if (equal_nocase(key, "BOOT")) {
            // A BOOT2 line wins over BOOT whichever comes first; among lines with the same key the
            // last one counts.
            if (!seen_boot2) {
                value = val;
                have_boot = true;
                ps2 = false;
            }
        } else if (equal_nocase(key, "VMODE")) {
            out.vmode = std::string(val);
        }
    }
    std::vector<std::string> parts;
    // A boot value that names no file, such as a bare "cdrom0:", is refused here, which also makes
    // parts.back() below valid.
    if (!have_boot || !split_path(value, parts) || parts.empty()) {
        out = System_Cnf{};
        return false;
    }
    for (size_t i = 0; i < parts.size(); i++) {
        if (i) out.path += '/';
        out.path += parts[i];
    }
    // The boot value is kept with its prefix and version, but cut at the first blank, control or
    // non-ASCII byte.
    size_t n = 0;
    while (n < value.size() && uint8_t(value[n]) >= 0x21 && uint8_t(value[n]) <= 0x7E) n++;
    out.boot = std::string(value.substr(0, n));
    out.ps2 = ps2;
    out.serial = serial(parts.back());
    return true;
}

bool system_cnf(const Disc& disc, System_Cnf& out) {
    out = System_Cnf{};
    Entry e;
    // The size limit comes first because the text buffer is allocated from the size in the
    // directory record.
    if (!find(disc, "SYSTEM.CNF", 0, e) || e.dir || e.size > SYSTEM_CNF_SIZE_MAX) return false;
    std::string text(e.size, '\0');
    if (read_bytes(disc, e.lba, 0, std::span<uint8_t>(reinterpret_cast<uint8_t*>(text.data()), text.size())) !=
        int64_t(e.size))
        return false;
    return parse_system_cnf(text, out);
}

}  // namespace core::disc
