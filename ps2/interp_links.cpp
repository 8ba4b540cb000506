// Defaults for the neighbours' procedures that the interpreter reaches before
// their owners are part of the runner: VU0's macro mode and control
// registers, the compatibility report's counters, the
// learned-function recorder, the hook table and the native code reader.
// Each is weak, so that the owner's definition takes its place when linked;
// each behaves as its owner does in the runner's default configuration (no
// VU program parked, no learning, no mods, no trace).
#include <unordered_map>

#include "core/core_code.h"
#include "ps2/interp_internal.h"

#define ZL_WEAK __attribute__((weak))

namespace ps2::vu {

namespace {
alignas(16) uint32_t vf[32][4] = {{0, 0, 0, 0x3F800000}};
uint32_t ctrl[32];
}  // namespace

ZL_WEAK uint32_t ctrl_read(uint32_t n) {
    cpu::spin_dirty |= 1;
    return ctrl[n & 31];
}
ZL_WEAK void ctrl_write(uint32_t n, uint32_t value) {
    cpu::spin_dirty |= 1;
    if ((n & 31) != 0) ctrl[n & 31] = value;
}
ZL_WEAK void macro(uint32_t) { cpu::spin_dirty |= 1; }
ZL_WEAK const uint8_t* vu0_vf(uint32_t n) { return reinterpret_cast<const uint8_t*>(vf[n & 31]); }
ZL_WEAK void vu0_vf_set(uint32_t n, const void* value16) {
    if ((n & 31) != 0) std::memcpy(vf[n & 31], value16, 16);
}
ZL_WEAK bool vu0_parked() { return false; }
ZL_WEAK void vu0_park_note(int) {}

}  // namespace ps2::vu

namespace core {

ZL_WEAK int64_t interp_insns;
ZL_WEAK void compat_interp_note(uint32_t, uint8_t) {}

ZL_WEAK bool learn_enabled(uint8_t) { return false; }
ZL_WEAK Learn_Run* learn_open(uint8_t, uint32_t) { return nullptr; }
ZL_WEAK void learn_fetch(Learn_Run*, uint32_t, uint32_t) {}
ZL_WEAK void learn_store(Learn_Run*, uint32_t) {}
ZL_WEAK void learn_close(Learn_Run*) {}
ZL_WEAK void learn_close_killed(Learn_Run*) {}
ZL_WEAK bool learn_span_far(Learn_Run*, uint32_t) { return false; }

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
std::unordered_map<const uint8_t*, Blob_Tables*> blob_tables;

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
    if (h[10] != 0) {
        out->code = static_cast<uint8_t*>(map_code(bytes.subspan(r.at, h[10]), values, h[11]));
        blob_tables[out->code] = t;
    } else {
        blob_tables[nullptr] = t;
    }
    out->spans = t->spans;
    out->ranges = t->ranges;
    out->pool = t->pool;
    return {};
}

ZL_WEAK void native_free(Native_Blob* blob) {
    auto it = blob_tables.find(blob->code);
    if (it != blob_tables.end()) {
        delete it->second;
        blob_tables.erase(it);
    }
    if (blob->code) unmap_code(blob->code);
    *blob = Native_Blob{};
}

ZL_WEAK void native_drop_tables(Native_Blob* blob) {
    auto it = blob_tables.find(blob->code);
    if (it != blob_tables.end()) {
        it->second->spans.clear();
        it->second->ranges.clear();
    }
    blob->spans = {};
    blob->ranges = {};
}

namespace {
// The few runtime imports that learned EE code needs from this package.
const Native_Import ee_imports[] = {
    {"cpu.state", &ps2::cpu::state},
    {"ps2.learned_jr", reinterpret_cast<const void*>(&ps2::learned_jr)},
    {"ps2.learned_jr_to", reinterpret_cast<const void*>(&ps2::learned_jr_to)},
    {"ps2.learned_goto", reinterpret_cast<const void*>(&ps2::learned_goto)},
    {"ps2.learned_left", reinterpret_cast<const void*>(&ps2::learned_left)},
    {"ps2.learned_entry", reinterpret_cast<const void*>(&ps2::learned_entry)},
    {"ps2.exec_op", reinterpret_cast<const void*>(&ps2::exec_op)},
    {"ps2.bc_cond", reinterpret_cast<const void*>(&ps2::bc_cond)},
    {"cpu.call", reinterpret_cast<const void*>(&ps2::cpu::call)},
};
}  // namespace

ZL_WEAK std::span<const Native_Import> native_imports() { return ee_imports; }

}  // namespace core

namespace ps2 {

ZL_WEAK int hook_row(uint32_t) { return -1; }
ZL_WEAK void hook_dispatch(int) {}

}  // namespace ps2
