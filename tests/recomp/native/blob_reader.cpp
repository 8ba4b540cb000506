/*
 * Reads a binary image into plain vectors and maps its code so that it can run. parse walks the
 * bytes front to back with one Cursor: header, names, fixed-size tables, then code, and checks
 * cross references once the lists are complete. It reports the first failure in error and sets ok
 * at the very end. load takes such a result, copies the code and its trailing slots into fresh
 * pages, fills one slot per name and then makes the pages executable. What load returns stays
 * mapped until unload.
 */
#include "blob_reader.h"

#include <sys/mman.h>

#include <cstring>

namespace blob_test {

namespace {

// Keeps at no larger than the file size, so the subtraction in need cannot wrap. A failed read
// returns 0 without moving, and bad stays set, so callers can read a whole table and test once
// afterwards.
struct Cursor {
    const std::vector<uint8_t>& f;
    uint64_t at = 0;
    bool bad = false;
    bool need(uint64_t n) {
        if (bad || n > f.size() - at) bad = true;
        return !bad;
    }
    uint32_t u32() {
        if (!need(4)) return 0;
        uint32_t v;
        std::memcpy(&v, f.data() + at, 4);
        at += 4;
        return v;
    }
    uint16_t u16() {
        if (!need(2)) return 0;
        const uint16_t v = uint16_t(f[at] | f[at + 1] << 8);
        at += 2;
        return v;
    }
};

}  // namespace

Parsed parse(const std::vector<uint8_t>& file) {
    Parsed p;
    Cursor c{file};
    for (uint32_t& w : p.header) w = c.u32();
    // Passing this proves the file holds the 14 header words, which makes the four-byte magic
    // comparison safe.
    if (c.bad) return p.error = "short header", p;
    if (std::memcmp(file.data(), "LWKN", 4) != 0) return p.error = "magic", p;
    if (p.header[1] != 17) return p.error = "version", p;
    // Fixed-size parts must fit before anything is allocated for them.
    const uint64_t fixed = 8ull * p.header[4] + 32ull * p.header[5] + 12ull * p.header[6] + 20ull * p.header[7] +
                           12ull * p.header[8] + 4ull * p.header[9] + 12ull * p.header[12] + p.header[10];
    // Names are left out of the sum because their lengths vary. Their count needs no bound here:
    // each takes at least two bytes, so a huge count soon ends in "short name".
    if (fixed > file.size()) return p.error = "counts exceed the file", p;
    for (uint32_t i = 0; i < p.header[3]; i++) {
        const uint16_t n = c.u16();
        if (!c.need(n)) return p.error = "short name", p;
        p.names.emplace_back(reinterpret_cast<const char*>(file.data() + c.at), n);
        c.at += n;
    }
    for (uint32_t i = 0; i < p.header[4]; i++) {
        const uint32_t address = c.u32();
        p.entries.push_back({address, c.u32()});
    }
    for (uint32_t i = 0; i < p.header[5]; i++) {
        std::vector<uint32_t> r(8);
        for (uint32_t& w : r) w = c.u32();
        p.records8.push_back(r);
    }
    for (uint32_t i = 0; i < p.header[6]; i++) {
        std::vector<uint32_t> r(3);
        for (uint32_t& w : r) w = c.u32();
        p.records3.push_back(r);
    }
    for (uint32_t i = 0; i < p.header[7]; i++) {
        Parsed::Span s;
        // The comma operator fixes the order of the reads, which must follow the file layout.
        s.unit = c.u32(), s.kind = c.u32(), s.offset = c.u32(), s.first = c.u32(), s.count = c.u32();
        p.spans.push_back(s);
    }
    for (uint32_t i = 0; i < p.header[8]; i++) {
        Parsed::Range r;
        r.start = c.u32(), r.count = c.u32(), r.first = c.u32();
        p.ranges.push_back(r);
    }
    for (uint32_t i = 0; i < p.header[9]; i++) p.pool.push_back(c.u32());
    for (uint32_t i = 0; i < p.header[12]; i++) {
        Parsed::Fault f;
        f.offset = c.u32(), f.recovery = c.u32(), f.length = c.u32();
        p.faults.push_back(f);
    }
    // Also fails when an earlier table ran past the end, since bad is sticky.
    if (!c.need(p.header[10])) return p.error = "short code", p;
    p.code.assign(file.begin() + int64_t(c.at), file.begin() + int64_t(c.at + p.header[10]));
    c.at += p.header[10];
    if (c.bad) return p.error = "truncated", p;
    if (c.at != file.size()) return p.error = "bytes after the code", p;
    // The code length is a multiple of 16 and eight-byte slots fill the rest: 32 bytes of code and
    // 3 names need header word 10 to be 56.
    if (p.header[11] % 16 != 0 || uint64_t(p.header[11]) + 8ull * p.header[3] != p.header[10])
        return p.error = "code size and slots", p;
    for (const auto& e : p.entries)
        if (e.offset >= p.header[11]) return p.error = "entry outside the code", p;
    // Widened before adding, since a first of 0xFFFFFFFF with a count of 1 would wrap to 0 in 32
    // bits and pass.
    for (const auto& s : p.spans)
        if (s.offset >= p.header[11] || uint64_t(s.first) + s.count > p.ranges.size())
            return p.error = "span outside", p;
    for (const auto& r : p.ranges)
        if (uint64_t(r.first) + r.count > p.pool.size()) return p.error = "range outside the pool", p;
    p.ok = true;
    return p;
}

// Expects a Parsed that passed parse, whose size check guarantees room for the slots behind the
// code.
Loaded load(const Parsed& p, const std::map<std::string, const void*>& bindings) {
    Loaded l;
    // Rounds up to whole 4096-byte pages, so 5000 bytes take 8192.
    l.size = (p.code.size() + 4095) & ~size_t(4095);
    void* m = mmap(nullptr, l.size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (m == MAP_FAILED) return l.error = "mmap", l;
    l.base = static_cast<uint8_t*>(m);
    std::memcpy(l.base, p.code.data(), p.code.size());
    for (size_t i = 0; i < p.names.size(); i++) {
        const std::string& name = p.names[i];
        uint64_t address = 0;
        const size_t plus = name.find('+');
        // The full name is tried first, so a binding that itself contains a plus wins over the
        // base and offset reading.
        if (auto it = bindings.find(name); it != bindings.end()) {
            address = uint64_t(it->second);
        } else if (plus != std::string::npos && plus > 0 && bindings.count(name.substr(0, plus))) {
            address = uint64_t(bindings.at(name.substr(0, plus))) + std::stoull(name.substr(plus + 1));
        } else {
            l.error = name;
            unload(l);
            return l;
        }
        // Slot i follows the code in name order: with 32 bytes of code, name 2 lands at byte 48.
        // This has to happen before mprotect removes write access.
        std::memcpy(l.base + p.code_size() + 8 * i, &address, 8);
    }
    if (mprotect(l.base, l.size, PROT_READ | PROT_EXEC) != 0) l.error = "mprotect";
    return l;
}

// Clearing base turns a second call into a no-op, as it is after a failed mmap.
void unload(Loaded& l) {
    if (l.base) munmap(l.base, l.size);
    l.base = nullptr;
    l.size = 0;
}

}  // namespace blob_test
