// Fuzz target: layout descriptors as a file's "types" section holds them.
// A descriptor that parses must also serve the translation of a record
// against the toy's types without reading outside the bytes.
#include <cstring>

#include "tests/core/state_toy.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    toy::machine();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::span<const uint8_t> bytes(data, size);
    core::Desc d = core::desc_parse(bytes);
    if (!d.ok) return 0;
    // The same bytes as the descriptor of the graph's entry, and as the
    // record to check against it.
    size_t graph = 0;
    for (size_t i = 0; i < core::snap_values.size(); i++)
        if (core::snap_values[i].start == reinterpret_cast<uint8_t*>(&toy::graph)) graph = i;
    const std::string& name = core::snap_entries[graph].name;
    std::vector<uint8_t> types;
    uint16_t n = uint16_t(name.size());
    uint64_t h = 1, len = size;
    types.insert(types.end(), reinterpret_cast<uint8_t*>(&n), reinterpret_cast<uint8_t*>(&n) + 2);
    types.insert(types.end(), name.begin(), name.end());
    types.insert(types.end(), reinterpret_cast<uint8_t*>(&h), reinterpret_cast<uint8_t*>(&h) + 8);
    types.insert(types.end(), reinterpret_cast<uint8_t*>(&len), reinterpret_cast<uint8_t*>(&len) + 8);
    types.insert(types.end(), data, data + size);
    core::State_Sections s;
    s.sec[core::Sec_Types] = types;
    core::State_Record rec{name, h, bytes};
    core::Codec_Reader r;
    r.check = true;
    core::xlate_encoded_record(s, rec, graph, r, nullptr);
    return 0;
}
