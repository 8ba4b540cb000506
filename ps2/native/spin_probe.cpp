// The idle-loop spin probe. Games wait for the vertical blank, a DMA or
// another thread in tight polling loops; run lap by lap such a loop burns
// host time while the modelled clock crawls to the next event. The probe
// takes a picture of the machine at one loop edge, compares it at the next
// pass over the same edge and, when nothing but time has changed, moves the
// cycle count forward by as many whole laps as fit before the next event.
#include <cstddef>
#include <cstring>

#include "core/core.h"
#include "core/core_snap.h"
#include "ps2/cpu/cpu.h"
#include "ps2/cpu/cpu_calls.h"
#include "ps2/kernel/kernel.h"
#include "ps2/mem/mem.h"
#include "ps2/native/native.h"

namespace ps2::native {

int32_t spin_tick = 1;
int64_t spin_skipped = 0;
bool spin_on = true;

namespace {

// The general registers and everything after them up to the last COP0
// register; the tail padding holds nothing of the machine's.
constexpr size_t CPU_COMPARED_FROM = offsetof(cpu::Cpu, r);
constexpr size_t CPU_COMPARED = offsetof(cpu::Cpu, pad_844) - CPU_COMPARED_FROM;
static_assert(CPU_COMPARED == 812);
constexpr uint32_t INTERVAL_FIRST = 64;
constexpr uint32_t INTERVAL_MAX = 4096;
constexpr int32_t MISSES_MAX = 16;

// Host-side: snapshots and save states leave the probe alone.
struct Probe {
    uint32_t interval = 0;
    bool armed = false;
    uint32_t edge = 0;
    uint64_t cycles = 0;
    int32_t thread = -1;
    // A skip inside nested host calls of another depth would leave them
    // waiting on a clock that jumped past their own view of it.
    uint32_t depth = 0;
    int32_t misses = 0;
    cpu::Cpu cpu{};
    uint8_t vu0[sizeof(vu::Vu)] = {};
};
Probe g_probe;

const uint8_t* vu0_block() { return reinterpret_cast<const uint8_t*>(&vu::vu0); }

uint32_t back_off() {
    uint32_t twice = g_probe.interval * 2;
    g_probe.interval = twice < INTERVAL_MAX ? twice : INTERVAL_MAX;
    return g_probe.interval;
}

void disarm() {
    g_probe.armed = false;
    mem::store_probe = false;
    mem::watch_on = mem::watch_len != 0 ? 1 : 0;
    mem::fast_lim = mem::watch_len != 0 ? 0 : mem::FAST_LIM_OPEN;
}

// A load puts back a machine that the armed picture never saw; its window
// must not be judged against it, and the bus's fast path must follow the
// restored watch.
void snap_load(int64_t) {
    if (g_probe.armed) disarm();
}

uint32_t probe(uint32_t edge) {
    cpu::Cpu& c = cpu::state;
    if (!spin_on) return 0x7FFFFFFF;
    if (g_probe.interval == 0) g_probe.interval = INTERVAL_FIRST;
    if (!g_probe.armed) {
        if (cpu::in_interrupt || c.next_event == ~0ull || mem::watch_len != 0 || !kernel::spin_may_arm())
            return g_probe.interval;
        g_probe.armed = true;
        g_probe.edge = edge;
        g_probe.cycles = c.cycles;
        g_probe.thread = kernel::current_thread_id();
        g_probe.depth = cpu::wasm_depth;
        g_probe.misses = 0;
        g_probe.cpu = c;
        std::memcpy(g_probe.vu0, vu0_block(), sizeof(vu::Vu));
        cpu::spin_dirty = 0;
        mem::store_probe = true;
        mem::watch_on = 1;
        mem::fast_lim = 0;
        return 1;
    }
    bool changed = false;
    if (edge != g_probe.edge || kernel::current_thread_id() != g_probe.thread) {
        if (g_probe.misses < MISSES_MAX) {
            g_probe.misses += 1;
            return 1;
        }
        changed = true;
    }
    disarm();
    const uint8_t* now = reinterpret_cast<const uint8_t*>(&c) + CPU_COMPARED_FROM;
    const uint8_t* then = reinterpret_cast<const uint8_t*>(&g_probe.cpu) + CPU_COMPARED_FROM;
    if (std::memcmp(now, then, CPU_COMPARED) != 0) changed = true;
    if (std::memcmp(vu0_block(), g_probe.vu0, vu::VU_COMPARED) != 0) changed = true;
    const uint64_t elapsed = c.cycles - g_probe.cycles;
    const uint32_t dirty = cpu::spin_dirty;
    if ((dirty & ~4u) == 0 && !changed && elapsed != 0) {
        bool pending = !cpu::in_interrupt && c.next_event != ~0ull && c.cycles < c.next_event;
        if (pending) {
            if ((dirty & 4) && !kernel::spin_same()) return back_off();
            if (cpu::wasm_depth == g_probe.depth && kernel::spin_may_skip()) {
                uint64_t laps = (c.next_event - c.cycles - 1) / elapsed;
                c.cycles += laps * elapsed;
                spin_skipped += int64_t(laps * elapsed);
                if (dirty & 4) kernel::spin_shift(laps, elapsed);
                g_probe.interval = INTERVAL_FIRST;
                return 1;
            }
        }
    }
    if (dirty == 2) return 1;
    return back_off();
}

}  // namespace

uint32_t spin_probe(uint32_t edge) {
    uint32_t next = probe(edge);
    spin_tick = int32_t(next);
    return next;
}

void spin_loop_tick(uint32_t from, uint32_t to) {
    if (to > from || from - to >= 256) return;
    if (--spin_tick <= 0) spin_probe(from);
}

void spin_init() {
    spin_on = core::env_get("SPIN") != "0";
    spin_tick = 1;
    g_probe = Probe{};
    for (const core::Snap_Hook& h : core::snap_hooks)
        if (h.load == snap_load) return;
    core::snap_hooks.push_back(core::Snap_Hook{nullptr, snap_load, nullptr, nullptr});
}

}  // namespace ps2::native
