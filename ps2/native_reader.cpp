// The native code file reader as the learned-function loader needs it until
// the native code binding's own reader is part of the runner: the header,
// the import names, the tables and the code, every size checked in 64-bit
// arithmetic against the bytes before it is used, then the code mapped with
// its imports bound by name. Weak, so that the owner's reader replaces it.
#include <cstring>
#include <vector>

#include "core/core.h"
#include "core/core_code.h"
#include "ps2/native_reader_internal.h"

#define ZL_WEAK __attribute__((weak))

namespace core {

namespace {

struct Reader {
    std::span<const uint8_t> b;
    uint64_t at = 0;
    bool u32(uint32_t* v) {
        if (at + 4 > b.size()) return false;
        std::memcpy(v, b.data() + at, 4);
        at += 4;
        return true;
    }
};

struct Blob_Tables {
    std::vector<Native_Span> spans;
    std::vector<Native_Range> ranges;
    std::vector<uint32_t> pool;
};

}  // namespace

// The native code file reader: header, import names, tables and code, each
// size checked in 64-bit arithmetic against the bytes before use.
ZL_WEAK std::string native_load(std::span<const uint8_t> bytes, std::span<const Native_Import> imports,
                                Native_Blob* out) {
    *out = Native_Blob{};
    Reader r{bytes};
    uint32_t h[14];
    for (uint32_t& w : h)
        if (!r.u32(&w)) return "short header";
    if (std::memcmp(&h[0], "LWKN", 4) != 0 || h[1] != 17) return "not a native code file of this version";
    if (h[2] != 2) return fmt("built for arch %d, this host runs %d", h[2], 2);
    if (h[3] > bytes.size()) return "short import table";
    std::vector<std::string_view> names;
    for (uint32_t k = 0; k < h[3]; k++) {
        if (r.at + 2 > bytes.size()) return "short import table";
        const uint32_t len = bytes[r.at] | uint32_t(bytes[r.at + 1]) << 8;
        r.at += 2;
        if (r.at + len > bytes.size()) return "short import table";
        names.emplace_back(reinterpret_cast<const char*>(bytes.data() + r.at), len);
        r.at += len;
    }
    for (int w : {4, 5, 6, 7, 8, 9, 10, 12})
        if (h[w] > bytes.size()) return "bad table sizes";
    const uint64_t rest = 8ull * h[4] + 32ull * h[5] + 12ull * h[6] + 20ull * h[7] + 12ull * h[8] + 4ull * h[9] +
                          12ull * h[12] + h[10];
    if (rest != bytes.size() - r.at) return "bad table sizes";
    if (h[11] % 16 != 0 || uint64_t(h[10]) != h[11] + 8ull * h[3]) return "bad import slots";
    out->entries = h[4];
    out->records8 = h[5];
    for (uint32_t k = 0; k < h[4]; k++) {
        uint32_t addr = 0, off = 0;
        r.u32(&addr);
        r.u32(&off);
        if (off >= h[11]) return "function outside the code";
    }
    for (uint32_t k = 0; k < h[5]; k++) {
        uint32_t w[8];
        for (uint32_t& x : w) r.u32(&x);
        if (w[7] >= h[11]) return "function outside the code";
    }
    r.at += 12ull * h[6];
    auto* t = new Blob_Tables();
    auto fail = [&](const char* why) {
        delete t;
        return std::string(why);
    };
    for (uint32_t k = 0; k < h[7]; k++) {
        Native_Span s;
        r.u32(&s.kind);
        r.u32(&s.entry);
        r.u32(&s.code_offset);
        r.u32(&s.range_first);
        r.u32(&s.range_count);
        if (s.kind > 4) return fail("bad span kind");
        if (s.code_offset >= h[11]) return fail("function outside the code");
        if (uint64_t(s.range_first) + s.range_count > h[8]) return fail("bad span ranges");
        t->spans.push_back(s);
    }
    for (uint32_t k = 0; k < h[8]; k++) {
        Native_Range g;
        r.u32(&g.start);
        r.u32(&g.count);
        r.u32(&g.pool_index);
        if (g.start % 4 != 0 || uint64_t(g.count) + g.pool_index > h[9]) return fail("bad span range");
        t->ranges.push_back(g);
    }
    t->pool.resize(h[9]);
    for (uint32_t& w : t->pool) r.u32(&w);
    if (h[12] != 0) return fail("fastmem code on a host without fastmem");
    std::vector<uint64_t> values;
    for (std::string_view name : names) {
        const void* v = nullptr;
        bool found = false;
        for (const Native_Import& im : imports)
            if (name == im.name) {
                v = im.address;
                found = true;
                break;
            }
        const size_t plus = name.rfind('+');
        if (!found && plus != std::string_view::npos && plus > 0 && plus + 1 < name.size()) {
            uint64_t n = 0;
            bool digits = true;
            for (char ch : name.substr(plus + 1)) {
                if (ch < '0' || ch > '9' || n > 0xFFFFFFFF) digits = false;
                n = n * 10 + uint64_t(ch - '0');
            }
            for (const Native_Import& im : imports)
                if (digits && name.substr(0, plus) == im.name) {
                    v = static_cast<const uint8_t*>(im.address) + n;
                    found = true;
                    break;
                }
        }
        if (!found) return fail(fmt("the runtime has no %s", name).c_str());
        values.push_back(uint64_t(uintptr_t(v)));
    }
    if (h[10] != 0) out->code = static_cast<uint8_t*>(map_code(bytes.subspan(r.at, h[10]), values, h[11]));
    out->tables = t;
    out->spans = t->spans;
    out->ranges = t->ranges;
    out->pool = t->pool;
    return {};
}

ZL_WEAK void native_free(Native_Blob* blob) {
    delete static_cast<Blob_Tables*>(blob->tables);
    if (blob->code) unmap_code(blob->code);
    *blob = Native_Blob{};
}

ZL_WEAK void native_drop_tables(Native_Blob* blob) {
    if (auto* t = static_cast<Blob_Tables*>(blob->tables)) {
        t->spans = {};
        t->ranges = {};
    }
    blob->spans = {};
    blob->ranges = {};
}

}  // namespace core
