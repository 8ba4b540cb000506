// A full in-memory snapshot save and load of a filled 128 MiB heap and the
// three areas (168 MiB), next to memcpy of the same bytes there and back.
#include <chrono>
#include <cstdio>
#include <algorithm>
#include <cstring>
#include <vector>

#include "bench/bench_snap_machine.h"
#include "core/core_snap.h"

using bench::Clock;
using bench::ms;

int main() {
    bench::snap_machine();
    // Fill the heap with used blocks so that every byte is copied.
    for (int i = 0; i < 16; i++) {
        void* p = core::mem_alloc(core::emu_allocator(), (8u << 20) - 64).memory;
        std::memset(p, i + 1, (8u << 20) - 64);
    }
    for (const core::Snap_Range& a : core::snap_areas) std::memset(a.start, 0x5A, a.len);

    core::Snap_Slot slot{0, {}};
    core::snap_save(slot);  // warm: the slot's buffer is committed once
    core::snap_load(slot);
    size_t bytes = slot.data.size();
    std::vector<uint8_t> src(bytes, 1), dst(bytes, 2);

    double best_save = 1e9, best_load = 1e9, best_copy = 1e9;
    for (int pass = 0; pass < 5; pass++) {
        auto t0 = Clock::now();
        std::memcpy(dst.data(), src.data(), bytes);
        auto t1 = Clock::now();
        core::snap_save(slot);
        auto t2 = Clock::now();
        std::memcpy(src.data(), dst.data(), bytes);
        auto t3 = Clock::now();
        core::snap_load(slot);
        auto t4 = Clock::now();
        best_copy = std::min({best_copy, ms(t1 - t0), ms(t3 - t2)});
        best_save = std::min(best_save, ms(t2 - t1));
        best_load = std::min(best_load, ms(t4 - t3));
    }
    std::printf("snapshot of %.1f MiB: save %.2f ms, load %.2f ms; memcpy of the same bytes %.2f ms\n",
                double(bytes) / (1 << 20), best_save, best_load, best_copy);
    std::printf("save %.2fx memcpy, load %.2fx memcpy (target: within 1.5x)\n", best_save / best_copy,
                best_load / best_copy);
    return 0;
}
