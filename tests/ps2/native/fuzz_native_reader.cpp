// Fuzz target for the native code file reader that native.bin, the mods blob
// and the learned blobs go through: any bytes as a file. The reader must
// refuse them with a text and an empty image, or load them with tables that
// lie inside what it read and code that it maps; it never reads past the
// bytes.
#include <cstddef>
#include <cstdint>

#include "core/core_native.h"

namespace {
int cell;
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const core::Import_Map imports = {
        {"cpu.state", uint64_t(uintptr_t(&cell))}, {"mem.ram", 0x10000}, {"mem.code_pages", 0x20000},
        {"kernel.run_events", 0x30000},           {"vu.vf", 0x40000},   {"ps2.learned_jr", 0x50000}};
    const std::span<const uint8_t> bytes(data, size);
    core::native_slots(bytes);
    core::Native_Load load = core::native_load(bytes, imports);
    const core::Native_Image& im = load.image;
    if (!load.error.empty()) {
        if (im.code || !im.functions.empty() || !im.spans.empty() || !im.ranges.empty() || !im.pool.empty())
            __builtin_trap();  // nothing kept on failure
        return 0;
    }
    for (const core::Native_Span& s : im.spans)
        if (uint64_t(s.range_first) + s.range_count > im.ranges.size() || s.code_offset >= im.code_len)
            __builtin_trap();
    for (const core::Native_Range& r : im.ranges)
        if (uint64_t(r.pool_index) + r.count > im.pool.size()) __builtin_trap();
    for (const core::Native_Func& f : im.functions)
        if (f.code_offset >= im.code_len) __builtin_trap();
    core::native_free(&load.image);
    return 0;
}
