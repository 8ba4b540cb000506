// The IOP's vertical-blank library: IOP code waits for the start or the end
// of the EE's vertical blank, or registers handlers that run at each edge.
// The edges are the EE kernel's; this side only projects them to IOP time.
// Edges missed while the IOP was not looking are not replayed: a due edge
// runs its handlers once.
#include "core/core.h"
#include "ps2/iop/iop.h"
#include "psx/cpu/cpu.h"

namespace ps2::iop {

// Turns the EE's vertical-blank times into waits and handler calls on the IOP. vblank_fn is the
// way in: a wait becomes a delay until the edge, while a handler goes into one list shared by both
// edges and sorted by priority within each. vblank_next_due tells when the list needs attention,
// and vblank_run then calls the handlers of each due edge and moves its next time on. Times are in
// EE cycles, 8 to an IOP cycle, so they are rounded up wherever the IOP has to wake.
// iop_vblank_times must come before any vblank_fn call.
Iop_Vblank iop_vbl;

namespace {

// The EE kernel's next vertical-blank start and end, handed over at start-up.
int64_t* ee_start;
// Pointers, not copies, so each read sees the time as the EE kernel last moved it. They lie
// outside iop_vbl and survive vblank_reset.
int64_t* ee_end;

uint64_t ee_now() { return uint64_t(psx::cpu::state.cycles) * 8; }
uint64_t ee_edge(int32_t end) { return uint64_t(end ? *ee_end : *ee_start); }
// The most recent occurrence at or before t; the stored time is usually
// still ahead of t, as the EE kernel moves it on when it passes it.
uint64_t last_edge(uint64_t e, uint64_t t) {
    // With a period of 300 and an edge at 1000, t = 1650 gives 1600 and t = 800 gives 700. The
    // outer remainder covers t exactly whole periods before the edge, which is then itself an
    // occurrence.
    return t >= e ? t - (t - e) % VBLANK_PERIOD : t - (VBLANK_PERIOD - (e - t) % VBLANK_PERIOD) % VBLANK_PERIOD;
}

// A handler stays only if it finished and returned non-zero. The index stands still after a
// removal, as the next handler has moved into that place.
void list_run(int32_t end) {
    for (int32_t i = 0; i < iop_vbl.n;) {
        const Vbl_Handler h = iop_vbl.h[i];
        if (h.end != end) {
            i++;
            continue;
        }
        switch (th_intr(h.handler, h.arg, 0)) {
        case Intr_Stop::Call:
            core::eprintf_line("iop: vblank handler at %x stopped", h.handler);
            vblank_remove(i);
            break;
        case Intr_Stop::Blocked:
            core::compat_unknown(24, h.handler, 0, h.handler, h.handler, 0);
            core::eprintf_line("iop: vblank handler at %x blocked", h.handler);
            vblank_remove(i);
            break;
        case Intr_Stop::None:
            if (iop_sched.intr_v0 != 0) i++;
            else vblank_remove(i);
            break;
        }
    }
}

int32_t vblank_wait(uint32_t fno) {
    const uint64_t t = ee_now();
    const uint64_t start = vblank_next_edge(ee_edge(0), t), end = vblank_next_edge(ee_edge(1), t);
    uint64_t at = start;
    if (fno == 5) at = end;
    // Inside the blank the next end comes before the next start; the wait then gets time 0, which
    // is already past.
    if (fno == 6) at = end < start ? 0 : start;
    // Outside the blank there is nothing to wait for, except when the next start lies within the
    // very first period: then it waits for the end.
    if (fno == 7) at = (start <= end && start >= VBLANK_PERIOD) ? 0 : end;
    // Rounded up to a whole IOP cycle: an edge at 17 gives cycle 3, EE time 24. Cycle 2 would wake
    // before the edge.
    return th_delay_until((at + 7) / 8);
}

}  // namespace

void iop_vblank_times(int64_t* start, int64_t* end) {
    ee_start = start;
    ee_end = end;
}

// Strictly after t: at the edge itself, the answer is one period later.
uint64_t vblank_next_edge(uint64_t e, uint64_t t) { return t < e ? e : last_edge(e, t) + VBLANK_PERIOD; }

int32_t vblank_find(int32_t end, uint32_t handler) {
    for (int32_t i = 0; i < iop_vbl.n; i++)
        if (iop_vbl.h[i].end == end && iop_vbl.h[i].handler == handler) return i;
    return -1;
}

bool vblank_add(const Vbl_Handler& h) {
    if (iop_vbl.n >= VBLANK_MAX) return false;
    bool edge_used = false;
    int32_t at = iop_vbl.n;
    for (int32_t i = 0; i < iop_vbl.n; i++) {
        if (iop_vbl.h[i].end != h.end) continue;
        edge_used = true;
        // Goes before the first handler of the same edge with a larger priority value, so equal
        // values keep the order in which they were added.
        if (iop_vbl.h[i].priority > h.priority && at == iop_vbl.n) at = i;
    }
    // Only the first handler of an edge sets its time. Doing it for later ones could skip an edge
    // that is due but not yet run.
    if (!edge_used) iop_vbl.next[h.end] = vblank_next_edge(ee_edge(h.end), ee_now());
    for (int32_t i = iop_vbl.n; i > at; i--) iop_vbl.h[i] = iop_vbl.h[i - 1];
    iop_vbl.h[at] = h;
    iop_vbl.n += 1;
    iop_schedule_event();
    return true;
}

void vblank_remove(int32_t index) {
    // Closes the gap by moving the rest down, which keeps the priority order.
    for (int32_t i = index; i + 1 < iop_vbl.n; i++) iop_vbl.h[i] = iop_vbl.h[i + 1];
    iop_vbl.n -= 1;
    iop_vbl.h[iop_vbl.n] = {};
}

uint64_t vblank_next_due() {
    uint64_t next = ~0ull;
    for (int32_t i = 0; i < iop_vbl.n; i++) {
        // Rounded up to a multiple of 8, or the IOP would wake while its clock still reads earlier
        // than the edge.
        const uint64_t due = (iop_vbl.next[iop_vbl.h[i].end] + 7) & ~7ull;
        if (due < next) next = due;
    }
    return next;
}

void vblank_run() {
    if (iop_vbl.n == 0) return;
    const uint64_t t = ee_now();
    uint64_t noted[2] = {~0ull, ~0ull};
    for (int32_t i = 0; i < iop_vbl.n; i++) {
        const int32_t e = iop_vbl.h[i].end;
        if (t >= iop_vbl.next[e]) noted[e] = last_edge(ee_edge(e), t);
    }
    // When both edges are due, the one that happened earlier runs first.
    const int32_t order[2] = {noted[1] < noted[0] ? 1 : 0, noted[1] < noted[0] ? 0 : 1};
    for (int32_t e : order) {
        if (noted[e] == ~0ull) continue;
        // Counted from the latest occurrence, so any number of missed edges becomes a single run.
        iop_vbl.next[e] = noted[e] + VBLANK_PERIOD;
        list_run(e);
    }
}

uint64_t vblank_fn(uint32_t fno) {
    if (fno < 4 || fno > 9) return 0;
    if (!ee_start || !ee_end) psx::cpu::fatal("iop: vblank without the EE's schedule");
    const uint32_t a0 = uint32_t(psx::cpu::state.r[4]), a1 = uint32_t(psx::cpu::state.r[5]),
                   a2 = uint32_t(psx::cpu::state.r[6]), a3 = uint32_t(psx::cpu::state.r[7]);
    auto served = [](int32_t v0) { return TH_SERVED | uint32_t(v0); };
    if (iop_sched.intr) return served(-100);
    if (fno <= 7) return served(vblank_wait(fno));
    // Made 0 or 1, as it indexes the next times.
    const int32_t end = a0 != 0;
    if (fno == 9) {
        const int32_t i = vblank_find(end, a1);
        if (i < 0) return served(-105);
        vblank_remove(i);
        return served(0);
    }
    // Comes before the duplicate check, so a full list answers -400 even for a handler already in
    // it.
    if (iop_vbl.n >= VBLANK_MAX) {
        core::eprintf_line("iop: vblank handler at %x: no room", a2);
        core::compat_unknown(24, a2, 1, a2, a2, 0);
        return served(-400);
    }
    if (vblank_find(end, a2) >= 0) return served(-104);
    vblank_add(Vbl_Handler{end, int32_t(a1), a2, a3});
    return served(0);
}

void vblank_reset() { iop_vbl = {}; }

}  // namespace ps2::iop

namespace ps2::iop {

// Goes back to the saved list, then adds again the handlers registered since, unless their handler
// or argument lies in a dropped block.
void vblank_undo(const Iop_Vblank& saved, std::span<const Sys_Block> dropped) {
    const Iop_Vblank now = iop_vbl;
    iop_vbl = saved;
    for (int32_t i = 0; i < now.n; i++) {
        const Vbl_Handler& h = now.h[i];
        if (block_find(dropped, h.handler) || block_find(dropped, h.arg)) continue;
        if (vblank_find(h.end, h.handler) >= 0) continue;
        if (!vblank_add(h)) {
            core::compat_unknown(24, h.handler, 1, h.handler, h.handler, 0);
            core::eprintf_line("iop: vblank handler at %x: no room after a failed load", h.handler);
        }
    }
}

}  // namespace ps2::iop
