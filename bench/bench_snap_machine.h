// The machine memory the snapshot benchmarks work on: the 128 MiB snapshot
// heap and the three areas the machine maps beside it (168 MiB in all).
#pragma once

#include <chrono>

#include "core/core_snap.h"

namespace bench {

using Clock = std::chrono::steady_clock;
inline double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

inline void snap_machine() {
    core::snap_init(core::SNAP_HEAP_SIZE);
    core::snap_area_map(0x200000, "spu.ram");
    core::snap_area_map(0x2000000, "ee.ram");
    core::snap_area_map(0x600000, "iop.hle");
}

}  // namespace bench
