// EE RAM for fuzz targets: mapped once with its guard page, as the runner's
// set-up maps it, without the snapshot registry.
#pragma once

#include <sys/mman.h>

#include <cstddef>

#include "ps2/mem/mem.h"

inline void fuzz_ram_map() {
    using namespace ps2::mem;
    if (ram_base) return;
    void* p = mmap(nullptr, size_t(RAM_SIZE) + 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE,
                   -1, 0);
    if (p == MAP_FAILED) __builtin_trap();
    ram_base = static_cast<uint8_t*>(p);
}
