// One fuzz input as wasm32 code: the input's words are placed as code, one
// function is discovered at their start (a word is an interior entry where
// the input's first word has its bit set), emitted through native_func into
// a wasm32 Asm and finished as a module. Shared by the fuzz target and the
// test that validates the modules of its seeds.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "recomp/native/native.h"
#include "recomp/r5900/r5900.h"

namespace fuzz_wasm {

inline std::vector<uint8_t> module_of(const uint8_t* data, size_t size) {
    constexpr uint32_t BASE = 0x00100000;
    constexpr size_t MAX_WORDS = 4096;
    if (size < 8) return {};
    uint32_t marks;
    std::memcpy(&marks, data, 4);
    const size_t n = std::min((size - 4) / 4, MAX_WORDS);
    recomp::mips::Image image;
    image.base = BASE;
    image.mem.assign(data + 4, data + 4 + 4 * n);
    std::vector<uint32_t> interior;
    for (uint32_t k = 1; k < 32 && k < n; k++)
        if (marks >> k & 1) interior.push_back(BASE + uint32_t(4 * (k * (n / 32 + 1) % n)));
    recomp::mips::Func* f = recomp::mips::func_make(BASE, BASE, BASE + uint32_t(4 * n));
    recomp::mips::discover(recomp::mips::R5900_ISA, image, *f, interior);
    recomp::mips::U32_Set labels;
    labels.add(BASE);
    for (uint32_t a : interior) labels.add(a);
    recomp::native::Asm a;
    recomp::r5900::native_state(a, recomp::native::wasm32);
    recomp::r5900::Tally tally;
    const std::unordered_map<uint32_t, recomp::native::Label> none;
    recomp::r5900::native_func(a, *f, recomp::r5900::interior_entries(labels, *f), int(marks >> 24 & 3), tally, none);
    recomp::mips::func_free(f);
    return recomp::native::wasm_finish(a);
}

}  // namespace fuzz_wasm
