// Fuzz target for the native code file reader that native.bin, the mods blob
// and the learned blobs go through: any bytes as a file. The reader must
// refuse them with a text and an empty image, or load them with tables that
// lie inside what it read and entries inside the machine code (below the
// code size, never in the import slots after it); it never reads past the
// bytes. The import map holds the runtime's own names, so that the files
// the tool writes bind and their code is mapped.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "core/core_native.h"

namespace fuzz_native {
extern const char* const import_names[];
extern const size_t import_count;
}  // namespace fuzz_native

namespace {

// Cells for the data imports; the code is mapped but never run, so any
// distinct values serve the procedures.
uint64_t cells[256];

core::Import_Map runtime_imports() {
    core::Import_Map m;
    for (size_t i = 0; i < fuzz_native::import_count; i++)
        m.emplace(fuzz_native::import_names[i], uint64_t(uintptr_t(&cells[i % 256])) + (i / 256) * 0x1000);
    return m;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const core::Import_Map imports = runtime_imports();
    const std::span<const uint8_t> bytes(data, size);
    // As the runner reads native.bin: the System V convention's files.
    const core::Native_Slots slots = core::native_slots(bytes, core::NATIVE_ARCH_SYSV);
    core::Native_Load load = core::native_load(bytes, imports, core::NATIVE_ARCH_SYSV);
    const core::Native_Image& im = load.image;
    if (!load.error.empty()) {
        if (im.code || !im.functions.empty() || !im.labels.empty() || !im.spans.empty() || !im.ranges.empty() ||
            !im.pool.empty())
            __builtin_trap();  // nothing kept on failure
        return 0;
    }
    if (!slots.error.empty()) __builtin_trap();  // loaded what the header reader refused
    const uint64_t code_size = slots.header.code_size;
    if (im.code_len != code_size + 8ull * slots.header.imports) __builtin_trap();
    if ((im.code != nullptr) != (im.code_len != 0)) __builtin_trap();
    for (const core::Native_Span& s : im.spans)
        if (s.kind > 4 || uint64_t(s.range_first) + s.range_count > im.ranges.size() || s.code_offset >= code_size)
            __builtin_trap();
    // Two spans never claim one range: in order of their first range, each
    // starts past the end of the one before.
    std::vector<std::pair<uint64_t, uint64_t>> claimed;
    for (const core::Native_Span& s : im.spans)
        if (s.range_count) claimed.push_back({s.range_first, uint64_t(s.range_first) + s.range_count});
    std::sort(claimed.begin(), claimed.end());
    for (size_t i = 1; i < claimed.size(); i++)
        if (claimed[i].first < claimed[i - 1].second) __builtin_trap();
    for (const core::Native_Range& r : im.ranges)
        if (r.start % 4 != 0 || uint64_t(r.pool_index) + r.count > im.pool.size()) __builtin_trap();
    for (const core::Native_Func& f : im.functions)
        if (f.code_offset >= code_size) __builtin_trap();
    for (const core::Native_Label& l : im.labels)
        if (l.code_offset >= code_size) __builtin_trap();
    core::native_free(&load.image);
    return 0;
}
