// Fuzz target: state_check, and state_apply when it accepts, over the toy
// machine. An input is either a whole file (seeded with files the seed
// writer saves) or, when its first byte is odd, an edit of a file this
// process saved itself: a 32-bit offset and bytes XORed in there, the file
// cut at the offset when bit 1 is set. Only a file of this process gets
// past the check of its "local" section, so the edits reach the loader's
// heap, stack and decode steps. A refused file must leave the machine as it
// was.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "tests/core/state_toy.h"

namespace {

std::vector<uint8_t> own_file;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    toy::machine();
    core::state_build(own_file, 5);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<uint8_t> file;
    if (size >= 5 && (data[0] & 1)) {
        uint32_t at;
        std::memcpy(&at, data + 1, 4);
        file = own_file;
        size_t off = size_t(at) % (file.size() + 1);
        for (size_t i = 5; i < size && off + i - 5 < file.size(); i++) file[off + i - 5] ^= data[i];
        if (data[0] & 2) file.resize(off);
    } else {
        file.assign(data, data + size);
    }
    uint64_t before = toy::machine_hash();
    core::State_Sections s;
    std::string err = core::state_check(file, s);
    if (!err.empty()) {
        core::state_load_flat = false;
        if (toy::machine_hash() != before) {
            std::fprintf(stderr, "the machine changed under a refused file: %s\n", err.c_str());
            std::abort();
        }
        return 0;
    }
    err = core::state_apply(s);
    core::state_load_flat = false;
    return 0;
}
