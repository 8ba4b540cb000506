// A fuzz input as one guest function, as the R5900 fuzz targets read it: the
// words after the first are placed as code at BASE (at most 4,096), one
// function is discovered at their start, and bit k (1-31) of the first word
// makes an interior entry of the k-th of 32 spread positions. The first
// word's other bits are each target's own choices.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "recomp/r5900/r5900.h"

namespace fuzz_func {

constexpr uint32_t BASE = 0x00100000;

struct Input {
    uint32_t marks = 0;
    recomp::mips::Image image;
    recomp::mips::Func* f = nullptr;
    recomp::mips::U32_Set labels;  // the entry and the interior entries

    Input() = default;
    Input(const Input&) = delete;
    Input& operator=(const Input&) = delete;
    ~Input() {
        if (f) recomp::mips::func_free(f);
    }
};

// False for an input too short to hold a word of code.
inline bool read(const uint8_t* data, size_t size, Input& in) {
    constexpr size_t MAX_WORDS = 4096;
    if (size < 8) return false;
    std::memcpy(&in.marks, data, 4);
    const size_t n = std::min((size - 4) / 4, MAX_WORDS);
    in.image.base = BASE;
    in.image.mem.assign(data + 4, data + 4 + 4 * n);
    std::vector<uint32_t> interior;
    for (uint32_t k = 1; k < 32 && k < n; k++)
        if (in.marks >> k & 1) interior.push_back(BASE + uint32_t(4 * (k * (n / 32 + 1) % n)));
    in.f = recomp::mips::func_make(BASE, BASE, BASE + uint32_t(4 * n));
    recomp::mips::discover(recomp::mips::R5900_ISA, in.image, *in.f, interior);
    in.labels.add(BASE);
    for (uint32_t a : interior) in.labels.add(a);
    return true;
}

}  // namespace fuzz_func
