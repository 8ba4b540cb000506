// A full in-memory snapshot save and load of the machine as machine set-up
// registers it (its values, its areas and a 128 MiB heap filled with used
// blocks), next to memcpy of the same bytes there and back; then a
// save-state file of the same machine built and loaded (the file's write to
// disk apart: its values through the codec, the heap and areas as they are)
// against the snapshot save and load, as medians of interleaved runs.
#include <chrono>
#include <cstdio>
#include <algorithm>
#include <cstring>
#include <vector>

#include "bench/bench_snap_machine.h"
#include "bench/bench_util.h"
#include "core/core_snap.h"
#include "core/core_state.h"
#include "ps2/machine/machine.h"

using bench::Clock;
using bench::ms;

int main() {
    ps2::machine::init();
    // Fill the heap with used blocks so that nearly every byte is copied:
    // the machine's own blocks take part of the last 8 MiB.
    for (int i = 0; i < 15; i++) {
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

    std::vector<uint8_t> file;
    core::state_build(file, 1);  // warm: the file buffer is committed once
    if (std::string err = core::state_load_bytes(file); !err.empty()) {
        std::printf("the state file does not load: %s\n", err.c_str());
        return 1;
    }
    std::vector<double> snap_s, snap_l, file_s, file_l;
    for (int pass = 0; pass < 7; pass++) {
        auto t0 = Clock::now();
        core::snap_save(slot);
        auto t1 = Clock::now();
        core::state_build(file, 1);
        auto t2 = Clock::now();
        core::snap_load(slot);
        auto t3 = Clock::now();
        std::string err = core::state_load_bytes(file);
        auto t4 = Clock::now();
        if (!err.empty()) {
            std::printf("the state file does not load: %s\n", err.c_str());
            return 1;
        }
        snap_s.push_back(ms(t1 - t0));
        file_s.push_back(ms(t2 - t1));
        snap_l.push_back(ms(t3 - t2));
        file_l.push_back(ms(t4 - t3));
    }
    double ss = median(snap_s), fs = median(file_s), sl = median(snap_l), fl = median(file_l);
    std::printf("state file of %.1f MiB: state_save %.2f ms, state_load %.2f ms; snap_save %.2f ms, snap_load %.2f ms\n",
                double(file.size()) / (1 << 20), fs, fl, ss, sl);
    std::printf("state_save %.2fx snap_save, state_load %.2fx snap_load (target: at most 2x)\n", fs / ss, fl / sl);
    return 0;
}
