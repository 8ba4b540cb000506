// One fuzz input as wasm32 code: the input's function (fuzz_func.h), emitted
// through native_func into a wasm32 Asm (bits 24-25 of the first word the
// cycles per instruction) and finished as a module. Shared by the fuzz target and the
// test that validates the modules of its seeds.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "recomp/native/native.h"
#include "recomp/r5900/r5900.h"
#include "tests/recomp/r5900/fuzz_func.h"

namespace fuzz_wasm {

inline std::vector<uint8_t> module_of(const uint8_t* data, size_t size) {
    fuzz_func::Input in;
    if (!fuzz_func::read(data, size, in)) return {};
    recomp::native::Asm a;
    recomp::r5900::native_state(a, recomp::native::wasm32);
    recomp::r5900::Tally tally;
    const std::unordered_map<uint32_t, recomp::native::Label> none;
    recomp::r5900::native_func(a, *in.f, recomp::r5900::interior_entries(in.labels, *in.f), int(in.marks >> 24 & 3),
                               tally, none);
    return recomp::native::wasm_finish(a);
}

}  // namespace fuzz_wasm
