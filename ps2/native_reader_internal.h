// The native code file reader that the learned-function loader uses: a
// blob's tables in file order and its code in executable memory.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace core {

// A native code file read into executable memory, tables in file order.
struct Native_Span {
    uint32_t kind, entry, code_offset, range_first, range_count;
};
struct Native_Range {
    uint32_t start, count, pool_index;
};
struct Native_Blob {
    uint8_t* code = nullptr;
    uint32_t entries = 0, records8 = 0;
    std::span<const Native_Span> spans;
    std::span<const Native_Range> ranges;
    std::span<const uint32_t> pool;
    void* tables = nullptr;  // the reader's own storage of the tables
};
struct Native_Import {
    const char* name;
    const void* address;
};
// Reads a blob in the native code file format and binds its imports by name;
// an error text on failure, with nothing loaded.
std::string native_load(std::span<const uint8_t> bytes, std::span<const Native_Import> imports, Native_Blob* out);
void native_free(Native_Blob* blob);
// Releases the tables of a loaded blob; its code and word pool stay.
void native_drop_tables(Native_Blob* blob);

}  // namespace core
