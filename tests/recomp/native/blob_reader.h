// A reader and loader of native.bin written from the file format alone, as
// the runner would: every count and size is checked against the file in
// 64-bit arithmetic, the code is mapped read-execute and each import slot is
// bound by name ("base+N" binds to base's address plus N).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace blob_test {

struct Parsed {
    bool ok = false;
    std::string error;
    uint32_t header[14] = {};
    std::vector<std::string> names;
    struct Entry {
        uint32_t address, offset;
    };
    std::vector<Entry> entries;
    std::vector<std::vector<uint32_t>> records8, records3;
    struct Span {
        uint32_t unit, kind, offset, first, count;
    };
    std::vector<Span> spans;
    struct Range {
        uint32_t start, count, first;
    };
    std::vector<Range> ranges;
    std::vector<uint32_t> pool;
    struct Fault {
        uint32_t offset, recovery, length;
    };
    std::vector<Fault> faults;
    std::vector<uint8_t> code;  // code and slots, header word 10 bytes
    uint32_t code_size() const { return header[11]; }
};
Parsed parse(const std::vector<uint8_t>& file);

struct Loaded {
    uint8_t* base = nullptr;
    size_t size = 0;
    std::string error;  // a name that could not be bound
};
Loaded load(const Parsed& p, const std::map<std::string, const void*>& bindings);
void unload(Loaded& l);

}  // namespace blob_test
