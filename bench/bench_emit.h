// What the benchmarks of other native targets share: every function of a
// guest build's discovery emitted into one native.bin for the target, with
// its interior entries and no direct-call labels.
#pragma once

#include <cstdint>
#include <unordered_map>
#include <vector>

#include "recomp/native/native.h"
#include "recomp/r5900/r5900.h"

namespace bench_emit {

// a is left holding the emitted code and its import names.
inline std::vector<uint8_t> whole_file(const recomp::mips::Discovery& d, int32_t arch, recomp::native::Asm& a) {
    using namespace recomp::native;
    recomp::r5900::native_state(a, arch);
    recomp::r5900::Tally tally;
    const std::unordered_map<uint32_t, Label> none;
    std::vector<Blob_Entry> entries;
    for (const recomp::mips::Func* f : d.funcs)
        for (uint64_t r : recomp::r5900::native_func(a, *f, recomp::r5900::interior_entries(d.labels, *f), 1, tally, none))
            entries.push_back(Blob_Entry{uint32_t(r), uint32_t(r >> 32)});
    return make_blob(a, entries, {}, {}, {});
}

}  // namespace bench_emit
