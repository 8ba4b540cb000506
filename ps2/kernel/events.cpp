// Time on the modelled console: alarms, interrupt and DMA handlers, and the
// event step that runs whatever has come due, plus the kernel's start-up and
// its registration with the snapshot registry.
#include <algorithm>

#include "core/core.h"
#include "core/core_snap.h"
#include "ps2/cpu/cpu_calls.h"
#include "ps2/cpu/cpu_type.h"
#include "ps2/iop/cards/cards.h"
#include "ps2/iop/sif/sif.h"
#include "ps2/iop/sound/sound.h"
#include "ps2/kernel/kernel_internal.h"
#include "ps2/mem/mem.h"
#include "ps2/mem/mem_hw.h"

namespace ps2 {

// While mod_depth is above zero, run_events does no work: it notes the debt in mod_events_owed and
// leaves the events for later, and events_in_place refuses to start.
int64_t mod_depth = 0;
bool mod_events_owed = false;
// Set aside and nulled by run_events while handlers run, then put back by run_events_rest, so
// handlers start with no open mod frame.
void* mod_frame_top = nullptr;
void* mod_frame_tops[256] = {};

}  // namespace ps2

namespace ps2::kernel {

using cpu::state;

Kernel k;
Flat flat;
uint64_t idle_cycles = 0;
// Default for both hooks, so the event step can call them without a null test.
static void vblank_nothing() {}
void (*vblank_hook)() = vblank_nothing;
volatile std::sig_atomic_t quit_requested = 0;
void (*quit_hook)() = vblank_nothing;

// Ids come from one counter whichever list is passed. Register 28 of the registering code is kept
// with the handler, because handler_call must load it again before the handler runs.
int32_t add_handler(core::Emu_Vector<Handler>& list, int32_t cause, int32_t fn, int32_t arg) {
    int32_t id = k.next_handler++;
    list.push_back(Handler{id, cause, fn, arg, int32_t(reg_w(28)), true});
    return id;
}

int32_t remove_handler(core::Emu_Vector<Handler>& list, int32_t id) {
    auto it = std::find_if(list.begin(), list.end(), [id](const Handler& h) { return h.id == id; });
    if (it == list.end()) return KE_ERROR;
    list.erase(it);
    return 0;
}

// An entry matching either id is switched; an id that is not in the list changes nothing.
void enable_handlers(core::Emu_Vector<Handler>& list, int32_t id_a, int32_t id_b, bool on) {
    for (Handler& h : list)
        if (h.id == id_a || h.id == id_b) h.enabled = on;
}

int32_t set_alarm(uint32_t ticks, int32_t fn, int32_t arg) {
    int32_t id = k.next_alarm++;
    // The deadline is an absolute cycle count, and ticks is widened before the multiplication so
    // that a large value cannot wrap at 32 bits. With 0 ticks the alarm is already due at the next
    // event step.
    int64_t deadline = int64_t(state.cycles + uint64_t(ticks) * ALARM_TICK);
    k.alarms.push_back(Alarm{id, deadline, int32_t(ticks), fn, arg, int32_t(reg_w(28))});
    event_schedule();
    return id;
}

int32_t release_alarm(int32_t id) {
    auto it = std::find_if(k.alarms.begin(), k.alarms.end(), [id](const Alarm& a) { return a.id == id; });
    if (it == k.alarms.end()) return KE_ERROR;
    k.alarms.erase(it);
    // The released alarm may have been the nearest event, so next_event is worked out again.
    event_schedule();
    return 0;
}

namespace {
// Both bit 0 and bit 16 of Status must be set; ei sets only bit 16.
bool intr_enabled() {
    const uint32_t status = state.cop0[cpu::COP0_STATUS];
    return (status & 1) && (status & 0x10000);
}
// dmac_stat holds the raised channels in its low half and their enable bits in the high half. For
// example, 0x00200020 shifted and masked gives 0x20: channel 5 is raised and enabled.
bool intr_waiting() {
    return (mem::intc_mask & mem::intc_pending & 0x7FFF) || ((mem::dmac_stat >> 16) & mem::dmac_stat & 0x3FF);
}
}  // namespace

// Sets next_event to the earliest of all time sources, so it must be called after any of them
// changes.
void event_schedule() {
    uint64_t next = std::min(uint64_t(k.vblank_start), uint64_t(k.vblank_end));
    for (const Alarm& a : k.alarms) next = std::min(next, uint64_t(a.deadline));
    for (uint32_t t = 0; t < mem::TIMERS; ++t) next = std::min(next, mem::timer_next[t]);
    next = std::min(next, iop::iop_next_ee());
    uint64_t sif = iop::sif::sif_next_due();
    // A SIF time already reached is left out, or next_event would stay in the past while
    // interrupts are off and nothing can deliver the packet. ei checks for that case itself.
    if (sif > state.cycles) next = std::min(next, sif);
    // Causes the dispatch left raised after its last pass are next.
    if (intr_enabled() && intr_waiting()) next = state.cycles;
    state.next_event = next;
}

// Runs a guest function to its end on the handler stack, between a full save and restore of the
// CPU state. The result must be read from register 2 before the restore overwrites it.
int32_t handler_call(uint32_t fn, uint32_t gp, uint32_t a0, uint32_t a1, uint32_t a2) {
    cpu::Cpu saved = state;
    cpu::gpr(4)->d[0] = cpu::sx32(a0);
    cpu::gpr(5)->d[0] = cpu::sx32(a1);
    cpu::gpr(6)->d[0] = cpu::sx32(a2);
    cpu::gpr(28)->d[0] = cpu::sx32(gp);
    cpu::gpr(29)->d[0] = HANDLER_SP;
    cpu::gpr(31)->d[0] = 0;
    cpu::call_barrier(fn);
    int32_t result = int32_t(reg_w(2));
    cpu::cpu_restore(&saved);
    return result;
}

// Runs the handlers of one cause; a negative result skips the rest of that
// cause's handlers. Handlers may change the list, so it is read again after
// every call.
static void handlers_run(core::Emu_Vector<Handler>& list, int32_t cause) {
    for (size_t i = 0; i < list.size(); ++i) {
        Handler h = list[i];
        if (h.cause != cause || !h.enabled) continue;
        if (handler_call(uint32_t(h.fn), uint32_t(h.gp), uint32_t(cause), uint32_t(h.arg), 0) < 0) break;
    }
}

void intr_dispatch() {
    if (!intr_enabled()) return;
    // Each pass runs every pending cause's handlers once and delivers the
    // next SIF packet; a handler that raises its own cause again every time
    // would keep the loop going for ever, so after INTR_PASSES passes what
    // is still raised waits for the next event step.
    for (int32_t pass = 0; pass < INTR_PASSES; ++pass) {
        iop::sif::sif_pump();
        // Only lines 0-14 exist; a bit above them could never be cleared here.
        uint32_t lines = mem::intc_mask & mem::intc_pending & 0x7FFF;
        uint32_t channels = (mem::dmac_stat >> 16) & mem::dmac_stat & 0x3FF;
        if (!lines && !channels) return;
        for (int32_t i = 0; i <= 14; ++i) {
            if (!(lines & (1u << i))) continue;
            // Cleared before the handlers run, so a cause they raise again survives. Since lines
            // was read at the start of the pass, that new raise waits for the next pass.
            mem::intc_pending &= ~(1u << i);
            // The vsync request is one-shot: the guest's flag is written once and its address
            // forgotten. The 64-bit CSR value is written only if an address for it was given too.
            if (i == int32_t(mem::INTC_VBLANK_START) && k.vsync_flag) {
                mem::wr32(uint32_t(k.vsync_flag), 1);
                k.vsync_flag = 0;
                if (k.vsync_csr) {
                    mem::wr64(uint32_t(k.vsync_csr), uint64_t(mem::gs_csr | 0x551B0000u));
                    k.vsync_csr = 0;
                }
            }
            handlers_run(k.intc, i);
        }
        for (int32_t c = 0; c < 10; ++c) {
            if (!(channels & (1u << c))) continue;
            mem::dmac_stat &= ~(1u << c);
            handlers_run(k.dmac, c);
        }
    }
}

void run_events() {
    if (mod_depth > 0) {
        mod_events_owed = true;
        state.next_event = NO_EVENT;
        return;
    }
    if (quit_requested) quit_hook();
    // Guest code inside a handler can itself reach an event check. Nesting is refused because
    // every handler starts at the same HANDLER_SP.
    if (cpu::in_interrupt) return;
    cpu::in_interrupt = true;
    void* mod_frame = mod_frame_top;
    mod_frame_top = nullptr;
    state.next_event = NO_EVENT;
    uint32_t dirty = cpu::spin_dirty;
    // One time is used for the whole step, so an alarm that a handler sets again with a later
    // deadline is not run twice in it.
    uint64_t now = state.cycles;
    bool vblank_due = now >= uint64_t(k.vblank_start);
    if (vblank_due) {
        // Advanced from the old due time, not from now, so a late step causes no drift. If several
        // frames are overdue, each step handles one and event_schedule makes the next due at once.
        k.vblank_start += int64_t(FRAME_CYCLES);
        k.frame += 1;
        // Bit 3 ends up set whatever it was, while bit 13 flips each frame: 0x0008 becomes 0x2008,
        // then 0x0008 again.
        mem::gs_csr = (mem::gs_csr & ~8u) ^ ((1u << 3) | (1u << 13));
        mem::intc_raise(mem::INTC_VBLANK_START);
        if (!(mem::gs_imr & (1u << 11))) mem::intc_raise(mem::INTC_GS);
        iop::cards::mcraw_flush_all();
        if (core::snap_pending) core::snap_yield();
    }
    run_events_rest(mod_frame, dirty, now, vblank_due);
}

// Second half of run_events, which must already have set in_interrupt and nulled mod_frame_top;
// both are undone here. Timers and the IOP come before intr_dispatch so that causes they raise are
// delivered in this same step.
void run_events_rest(void* mod_frame, uint32_t dirty, uint64_t now, bool vblank_due) {
    if (vblank_due) {
        // The host's frame work allocates outside the snapshot heap.
        core::Run_Context host = core::context();
        host.allocator = core::snap_host_allocator;
        core::Run_Context* prev = core::context_set(&host);
        vblank_hook();
        core::context_set(prev);
        iop::sif::pad_update();
        iop::cards::dbcman_vblank();
        iop::sound::fmod_send_pending();
        if (cpu::debug_level != 0 && k.frame % 120 == 0) dump_threads();
    }
    if (now >= uint64_t(k.vblank_end)) {
        k.vblank_end += int64_t(FRAME_CYCLES);
        mem::intc_raise(mem::INTC_VBLANK_END);
    }
    for (size_t i = 0; i < k.alarms.size();) {
        if (uint64_t(k.alarms[i].deadline) > now) {
            ++i;
            continue;
        }
        Alarm a = k.alarms[i];
        // The alarm is copied and erased before its handler runs, so the handler may set new
        // alarms freely. The index stays put because the next alarm has moved into this place.
        k.alarms.erase(k.alarms.begin() + ptrdiff_t(i));
        handler_call(uint32_t(a.fn), uint32_t(a.gp), uint32_t(a.id), uint32_t(a.time), uint32_t(a.arg));
    }
    mem::timer_fire(now);
    if (now >= iop::iop_next_ee()) iop::iop_advance(now);
    intr_dispatch();
    // Whatever the handlers did to spin_dirty is dropped: the value from before the step returns,
    // with bit 1 set.
    cpu::spin_dirty = dirty | 2;
    cpu::in_interrupt = false;
    mod_frame_top = mod_frame;
    event_schedule();
    Thread* t = pick();
    // A lower number is the higher priority, and the test is strict, so a thread of equal priority
    // does not displace the current one.
    if (t && t != k.current && k.current && t->prio < k.current->prio) reschedule();
}

// Dispatches nothing itself; if something waited while interrupts were off, next_event is pulled
// to the present so the next check takes it.
void ei() {
    cpu::spin_dirty |= 1;
    state.cop0[cpu::COP0_STATUS] |= 0x10000;
    bool pending = (mem::intc_mask & mem::intc_pending) || ((mem::dmac_stat >> 16) & mem::dmac_stat & 0x3FF) ||
                   iop::sif::sif_next_due() <= state.cycles;
    if (pending) state.next_event = state.cycles;
}

// True means the events ran and the current thread simply goes on. False can come before anything
// ran, or afterwards when flat.from or flat.idle shows a switch still to be made, so it does not
// mean that nothing happened.
bool events_in_place(bool again) {
    if (state.cycles >= uint64_t(k.vblank_start) || state.cycles >= uint64_t(k.vblank_end) || flat.nest_depth > 0 ||
        mod_depth > 0)
        return false;
    flat.sync = true;
    run_events();
    if (flat.from || flat.idle != Flat_Idle::None) return false;
    flat_commit();
    // At most one repeat, for events that fell due during the first run, since the inner call
    // passes false.
    if (again && state.cycles >= state.next_event) return events_in_place(false);
    return true;
}

void kernel_init() {
    Thread* main = new_thread(1);
    main->status = Thread_Status::Run;
    k.current = main;
    k.thread_end = 2;
    k.next_handler = 1;
    k.osd_config = 0x43814010;
    std::string dbg = core::env_get("DEBUG");
    // Unset or empty gives 0, "2" and "3" give themselves, and any other text gives 1, even "0".
    cpu::debug_level = dbg.empty() ? 0 : dbg == "2" ? 2 : dbg == "3" ? 3 : 1;
    trace_init();
    k.next_alarm = 1;
    state.cop0[cpu::COP0_STATUS] = STATUS_THREAD;
    // Each entry gets its own address, 8 bytes apart: entry 3, at SYSCALL_TABLE + 12, holds
    // 0x80001018.
    for (uint32_t i = 0; i < 256; ++i) mem::wr32(SYSCALL_TABLE + 4 * i, 0x80001000u + 8 * i);
    k.vblank_start = int64_t(VBLANK_START_FIRST);
    k.vblank_end = int64_t(VBLANK_END_FIRST);
    // May adjust both times through the pointers, so event_schedule has to come after it.
    iop::iop_vblank_times(&k.vblank_start, &k.vblank_end);
    event_schedule();
}

// After a load, the function table is switched to match the restored k.exec.
static void kernel_snap_load(int64_t) {
    cpu::fn_table_enable(!k.exec.text_off);
    if (mem::text_settle) mem::text_settle(true);
}

void kernel_snap() {
    CORE_SNAP_ADD(&k);
    CORE_SNAP_ADD(&idle_cycles);
    CORE_SNAP_ADD_MODEL(&flat, core::Snap_Model::Flat);
    // The mods' hook cells: a thread switched out inside a replacement
    // keeps its frame on its own stack, which a load puts back with them.
    CORE_SNAP_ADD(&mod_depth);
    CORE_SNAP_ADD(&mod_events_owed);
    CORE_SNAP_ADD_MODEL(&mod_frame_top, core::Snap_Model::Native);
    CORE_SNAP_ADD_MODEL(&mod_frame_tops, core::Snap_Model::Native);
    core::snap_hooks.push_back(core::Snap_Hook{[](int64_t) {}, kernel_snap_load, nullptr, nullptr});
}

// Ids may restart at 1 because the lists that held the old ones are emptied first.
void kernel_objects_clear() {
    for (Sema*& s : k.semas) {
        if (s) core::mem_free(core::emu_allocator(), s);
        s = nullptr;
    }
    k.intc.clear();
    k.dmac.clear();
    k.alarms.clear();
    k.next_handler = k.next_alarm = 1;
}

void kernel_clear() {
    for (Thread*& t : k.threads) {
        if (!t) continue;
        // A coroutine cannot be killed from inside itself, so the running one is passed over. The
        // current thread's record is likewise not freed, only dropped from the table, which is why
        // k.current is nulled after the loop.
        if (t->co && t->co != core::co_running()) core::co_kill(t->co, core::emu_allocator());
        if (t != k.current) free_thread(t);
        t = nullptr;
    }
    kernel_objects_clear();
    k.current = nullptr;
    k.dead = nullptr;
    k.thread_end = 0;
    k.seq = 0;
    k.heap_end = 0;
    k.frame = 0;
    std::fill(std::begin(k.osd_config2), std::end(k.osd_config2), int8_t(0));
    k.exec = Exec_State{};
    std::fill(std::begin(k.exc_handlers), std::end(k.exc_handlers), 0);
    k.vsync_flag = k.vsync_csr = 0;
    idle_cycles = 0;
    vblank_hook = vblank_nothing;
    cpu::in_interrupt = false;
    // The interpreter's open frames and the function table belong to the
    // machine that is being cleared, not to the next one.
    cpu::interp_top = nullptr;
    cpu::learned_top = nullptr;
    std::fill(std::begin(cpu::interp_tops), std::end(cpu::interp_tops), nullptr);
    std::fill(std::begin(cpu::learned_tops), std::end(cpu::learned_tops), nullptr);
    cpu::text_range(0, 0);
}

}  // namespace ps2::kernel
