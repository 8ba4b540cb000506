// What a rollback commit every frame costs. One frame: 5 % of EE RAM written
// through the guest's store paths (the bus's 32- and 128-bit stores), which
// the clean page marks track, plus the pages of the other areas (IOP RAM
// through the R3000's stores) and of the snapshot heap that a frame of the
// demo writes, and the machine's registered values copied whole; then the
// commit. The anchor is the same frame with its
// RAM writes going to an area of the same size under the fault-based write
// watch, as EE RAM was before the marks. Both areas are registered in one
// machine, so every commit scans both (the idle one too): the two columns
// differ only in how the written pages are learnt.
//
// Tracking cost of a frame = the stores' first pass over clean pages minus a
// second pass over the same pages (faults or slow-path stores) plus the
// commit. The store loop figure is the marks' share of a store loop: the
// first pass over the pages against the second.
//
// Every figure is the median of the frames of its kind, the kinds taking
// turns frame by frame, pinned to one CPU (BENCH_CPU picks it), in the
// thread's own processor time (the fault watch's faults are the thread's
// system time): on a shared machine the wall clock counts the other
// programs' turns on the CPU. The load average is printed beside them.
#include <sched.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "bench/bench_snap_machine.h"
#include "bench/bench_util.h"
#include "core/core_snap.h"
#include "ps2/gs/gs.h"
#include "ps2/iop/iop.h"
#include "ps2/machine/machine.h"
#include "ps2/mem/mem.h"
#include "psx/cpu/cpu.h"

namespace fs = std::filesystem;
namespace mem = ps2::mem;

namespace {

constexpr uint32_t PAGE = core::WATCH_PAGE;
constexpr uint32_t RAM_PAGES = mem::RAM_SIZE / PAGE;
constexpr uint32_t WRITTEN = RAM_PAGES * 5 / 100;
// A frame of the demo under LW_RBTEST writes, besides about 265 pages of EE
// RAM, this many pages of the snapshot heap, of IOP RAM and of the IOP
// modules' area, and none of SPU RAM (its averages over 600 frames).
constexpr int HEAP_PAGES = 6;
constexpr int IOP_PAGES = 7;
constexpr int HLE_PAGES = 1;
// Under the software renderer its draws mark about this many of local
// memory's 512 pages of 8 KiB a frame, and change about 24 of them (the
// demo's averages).
constexpr int VRAM_PAGES = 148;
constexpr int VRAM_CHANGED = 24;
constexpr int FRAMES = 300;  // of each kind

// The one-minute load average, or -1: printed beside the figures, which a
// shared machine moves.
double load_average() {
    double l = -1;
    return getloadavg(&l, 1) == 1 ? l : -1;
}

[[noreturn]] void fail(const std::string& why) {
    std::fprintf(stderr, "bench_dirty_pages: %s\n", why.c_str());
    std::exit(1);
}


// The stores of one frame: `per_page` words into each chosen page, spread
// over the page, through the bus or straight into memory (the anchor area
// or a plain buffer).
template <bool BUS>
double store_pass(uint8_t* base_ptr, const std::vector<uint32_t>& pages, uint32_t per_page, uint32_t v) {
    const uint32_t step = PAGE / per_page;
    const double t0 = cpu_seconds();
    for (uint32_t p : pages) {
        const uint32_t base = p * PAGE;
        if constexpr (BUS) {
            // The 128-bit path once a page, the 32-bit one for the rest.
            alignas(16) uint32_t q[4] = {v, v, v, v};
            mem::wr128(base, q);
            for (uint32_t o = step; o < PAGE; o += step) mem::wr32(base + o, v + o);
        } else {
            std::memcpy(base_ptr + base, &v, 4);
            for (uint32_t o = step; o < PAGE; o += step) {
                uint32_t w = v + o;
                std::memcpy(base_ptr + base + o, &w, 4);
            }
        }
    }
    asm volatile("" ::: "memory");
    return (cpu_seconds() - t0) * 1e3;
}

struct Bench {
    uint8_t* anchor = nullptr;  // watched by faults
    uint8_t* plain = nullptr;   // watched by nothing: the anchor's baseline
    bool vram = false;          // local memory is an area the frames write
    std::vector<uint8_t*> other;
    std::vector<uint32_t> pages;
    std::mt19937 rng{51};
    uint8_t saved_marks[mem::CODE_PAGES];

    std::vector<uint32_t> choose() {
        std::shuffle(pages.begin(), pages.end(), rng);
        std::vector<uint32_t> chosen(pages.begin(), pages.begin() + WRITTEN);
        std::sort(chosen.begin(), chosen.end());
        return chosen;
    }

    double commit() {
        for (uint8_t* p : other) p[rng() % PAGE] ^= uint8_t(rng() | 1);
        // IOP RAM through the R3000's stores, the modules' area through the
        // host's slices: both keep page marks.
        for (uint32_t k = 0; k < uint32_t(IOP_PAGES); k++)
            psx::cpu::sw(0x100000 + (k * 13 + uint32_t(rng() % 13)) * PAGE + (uint32_t(rng() % PAGE) & ~3u),
                         uint32_t(rng()));
        for (uint32_t k = 0; k < uint32_t(HLE_PAGES); k++)
            ps2::iop::iop_hle_w((k * 37 + 5) * PAGE + uint32_t(rng() % PAGE), 1)[0] ^= uint8_t(rng() | 1);
        // Local memory as a transfer writes it: 64 x 32 pixels of 32 bits
        // fill one of its 8 KiB pages.
        for (uint32_t k = 0; vram && k < uint32_t(VRAM_PAGES); k++) {
            const uint32_t page = (k * 37 + uint32_t(rng() % 8)) % 512;
            ps2::gs::xfer_dest_mark(page * 32, 1, ps2::gs::PSM_CT32, 0, 0, 64, 32);
            if (k < uint32_t(VRAM_CHANGED)) ps2::gs::vram[page * 2048 + rng() % 2048] ^= uint32_t(rng() | 1);
        }
        const double t0 = cpu_seconds();
        core::rb_commit();
        return (cpu_seconds() - t0) * 1e3;
    }

    // A frame through the marks: the stores find their pages clean (armed),
    // or, for the baseline, the same kind of cold pages with no mark to
    // clear; afterwards those pages carry the written state either way.
    double marks_pass(bool armed, uint32_t per_page) {
        std::vector<uint32_t> chosen = choose();
        if (armed) return store_pass<true>(nullptr, chosen, per_page, uint32_t(rng()));
        std::memcpy(saved_marks, mem::code_pages, sizeof saved_marks);
        mem::ram_pages_all();
        double t = store_pass<true>(nullptr, chosen, per_page, uint32_t(rng()));
        std::memcpy(mem::code_pages, saved_marks, sizeof saved_marks);
        for (uint32_t p : chosen) mem::code_pages[p] &= uint8_t(~mem::CODE_PAGE_CLEAN);
        return t;
    }

    // A frame through the fault watch, or the same stores into the plain
    // buffer for the baseline.
    double watch_pass(bool armed, uint32_t per_page) {
        std::vector<uint32_t> chosen = choose();
        return store_pass<false>(armed ? anchor : plain, chosen, per_page, uint32_t(rng()));
    }
};


// One machine, as the GPU renderer leaves it or with the software renderer's
// state (its local memory an area whose draws and transfers mark pages).
void run(bool software, int cpu) {
    ps2::machine::init();
    Bench b;
    if (software) {
        ps2::gs::gs_state_fields([](void* p, size_t len, std::string_view name, const core::Type_Desc* elem) {
            core::snap_add_bytes(p, len, name, elem);
        });
        ps2::gs::gs_vram_area();
        b.vram = true;
    }
    b.anchor = core::snap_area_map(mem::RAM_SIZE, "anchor.ram").data();
    b.plain = static_cast<uint8_t*>(std::malloc(mem::RAM_SIZE));
    std::memset(b.plain, 0, mem::RAM_SIZE);
    // The other pages a frame writes, beside IOP memory: heap pages beside
    // the machine's own blocks.
    {
        uint8_t* heap = static_cast<uint8_t*>(core::mem_alloc(core::emu_allocator(), size_t(HEAP_PAGES) * PAGE).memory);
        for (int i = 0; i < HEAP_PAGES; i++) b.other.push_back(heap + size_t(i) * PAGE);
    }
    b.pages.resize(RAM_PAGES);
    for (uint32_t i = 0; i < RAM_PAGES; i++) b.pages[i] = i;
    // The ring's buffers grow once, as in a session that commits each frame.
    for (int i = 0; i <= 2 * core::RB_FRAMES; i++) {
        b.marks_pass(true, 1024);
        b.commit();
        b.watch_pass(true, 1024);
        b.commit();
    }
    const core::Rb_Stats warm = core::rb_stats();
    std::printf("%s: %u of %u EE RAM pages (5 %%) written, %d heap, %d IOP RAM, %d IOP module and %d local memory "
                "pages (%d changed), %.0f KiB of values copied whole; medians of %d frames of each kind, interleaved, "
                "on CPU %d, load average %.1f\n",
                software ? "software renderer" : "GPU renderer", WRITTEN, RAM_PAGES, HEAP_PAGES, IOP_PAGES, HLE_PAGES,
                software ? 2 * VRAM_PAGES : 0, software ? VRAM_CHANGED : 0, double(warm.last_bytes) / 1024,
                FRAMES, cpu, load_average());
    std::mt19937 order(7);
    for (uint32_t per_page : {1024u, 64u}) {
        // [marks?][armed?]: store pass times; [marks?]: commits; and a
        // second armed pass through the marks, the same work as the first,
        // whose ratio to it shows how far the machine's noise alone moves a
        // ratio. The kinds take turns frame by frame in an order shuffled
        // each time, so that drift in the machine's load reaches all alike
        // and no kind always follows the same other: in blocks of frames in
        // a fixed order, two passes doing the same work came out up to 6 %
        // apart on sparse stores, more than the marks' whole share.
        std::vector<double> pass[2][2], commit[2], again;
        int kinds[5] = {0, 1, 2, 3, 4};
        for (int f = 0; f < FRAMES; f++) {
            std::shuffle(std::begin(kinds), std::end(kinds), order);
            for (int kind : kinds) {
                const bool marks = kind < 2 || kind == 4, armed = kind % 2 == 0;
                const double t = marks ? b.marks_pass(armed, per_page) : b.watch_pass(armed, per_page);
                const double c = b.commit();
                if (kind == 4) {
                    again.push_back(t);
                    continue;
                }
                pass[marks][armed].push_back(t);
                // A baseline frame of the anchor wrote nothing watched.
                if (armed) commit[marks].push_back(c);
            }
        }
        double cost[2], loop[2];
        for (int m = 0; m < 2; m++) {
            cost[m] = median(pass[m][1]) - median(pass[m][0]) + median(commit[m]);
            loop[m] = median(pass[m][1]) / median(pass[m][0]);
        }
        std::printf("  %4u stores a page: marks %.3f ms a frame (commit %.3f ms), fault watch %.3f ms (commit %.3f "
                    "ms): the marks %.2fx the anchor (target: under 1 ms)\n",
                    per_page, cost[1], median(commit[1]), cost[0], median(commit[0]), cost[1] / cost[0]);
        std::printf("  %4u stores a page: the store loop %.3f ms untracked; %.3fx that with the marks (target: at "
                    "most 1.05x), %.3fx with the fault watch; the marks' pass against itself %.3fx\n",
                    per_page, median(pass[1][0]), loop[1], loop[0], median(again) / median(pass[1][1]));
        // The heap's pages stay on the fault watch: what they cost a frame
        // at the faults' price here.
        const double fault_us = (median(pass[0][1]) - median(pass[0][0])) / WRITTEN * 1e3;
        std::printf("  %4u stores a page: a first write through the fault watch %.2f us, so the heap's %d pages "
                    "%.3f ms a frame\n",
                    per_page, fault_us, HEAP_PAGES, fault_us * HEAP_PAGES / 1e3);
    }
    std::printf("  load average at the end %.1f\n", load_average());
    std::fflush(stdout);
    std::free(b.plain);
}

}  // namespace

int main() {
    const int cpu = pin_one_cpu();
    if (cpu < 0) fail("cannot pin to a CPU");
    // A folder of its own: nothing here writes files, but a machine set-up
    // may, and runs side by side must not meet.
    const fs::path dir = own_temp_dir("bench_dirty_pages");
    if (dir.empty() || chdir(dir.c_str()) != 0) fail("cannot make and enter a temporary folder");
    // Each configuration in a process of its own: the areas are fixed once
    // the rollback buffer has started.
    for (bool software : {false, true}) {
        std::fflush(stdout);
        const pid_t child = fork();
        if (child < 0) fail("cannot fork");
        if (child == 0) {
            run(software, cpu);
            _exit(0);
        }
        int status = 0;
        waitpid(child, &status, 0);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) fail("a configuration failed");
    }
    fs::remove_all(dir);
    return 0;
}
