// Fuzz target for the native code file reader that learned-function blobs go
// through: any bytes as a blob. The reader must refuse them with a text or
// load them with tables that lie inside what it read and code that it maps;
// it never reads past the bytes.
#include <cstddef>
#include <cstdint>

#include "ps2/native_reader_internal.h"

namespace {
int cell;
const core::Native_Import imports[] = {{"cpu.state", &cell}, {"ps2.learned_jr", &cell}};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    core::Native_Blob blob;
    const std::string err = core::native_load(std::span<const uint8_t>(data, size), imports, &blob);
    if (!err.empty()) {
        if (blob.code || !blob.spans.empty() || !blob.pool.empty()) __builtin_trap();  // nothing kept on failure
        return 0;
    }
    for (const core::Native_Span& s : blob.spans)
        if (uint64_t(s.range_first) + s.range_count > blob.ranges.size()) __builtin_trap();
    for (const core::Native_Range& r : blob.ranges)
        if (uint64_t(r.pool_index) + r.count > blob.pool.size()) __builtin_trap();
    core::native_free(&blob);
    return 0;
}
