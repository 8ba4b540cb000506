// Game tasks: guest code that runs cooperative tasks of its own switches
// them by returning into another task with that task's stack pointer and
// return address. The core runs guest calls as nested host calls, so each
// guest task gets a coroutine of its own: the task being left is suspended
// under the (sp, ra) at which it left, and the one being entered resumes,
// or starts on a new coroutine.
#include "core/core_alloc.h"
#include "core/core_co.h"
#include "psx/cpu/cpu_internal.h"

namespace psx::cpu {

int64_t task_switches, tasks_discarded, tasks_resumed_after_discard, tasks_replaced;

namespace {

constexpr int32_t TASKS = 48;
constexpr int32_t DISCARDED = 64;

struct Task {
    uint32_t sp, ra;
    uint32_t start_ra, start_sp;  // start_ra 0: the root task
    core::Coroutine* co;
    int64_t seq;
    bool stale, used;
};
Task tasks[TASKS];
uint32_t run_start_ra, run_start_sp;
int64_t task_seq;
bool said_discard;
struct Place {
    uint32_t sp, ra;
};
Place discarded[DISCARDED];
int32_t discarded_next;

void end_task(Task& t) {
    if (t.co && t.co != &core::co_main) core::co_kill(t.co, core::emu_allocator());
    t = Task{};
}

[[noreturn]] void task_entry(void* arg) {
    const uint32_t ra = uint32_t(reinterpret_cast<uintptr_t>(arg));
    mod_frame = nullptr;
    interp_top = nullptr;
    tail_depth = 0;
    do call(ra);
    while (uint32_t(state.r[31]) == ra);
    fatalf("game task started at %#08x returned (ra %#08x)", ra, uint32_t(state.r[31]));
}

}  // namespace

bool task_suspended(uint32_t sp, uint32_t ra) {
    for (const Task& t : tasks)
        if (t.used && t.sp == sp && t.ra == ra) return true;
    return false;
}

bool task_discarded_take(uint32_t sp, uint32_t ra) {
    for (Place& p : discarded)
        if ((p.sp != 0 || p.ra != 0) && p.sp == sp && p.ra == ra) {
            p = Place{};
            return true;
        }
    return false;
}

void task_switch(uint32_t sp0, uint32_t ra0) {
    const uint32_t sp1 = uint32_t(state.r[29]), ra1 = uint32_t(state.r[31]);
    if (mod_depth > 0)
        fatalf("game task switch to %#08x inside a mod hook: hooks run in frozen time and cannot switch tasks (sp %#08x)",
               ra1, sp1);
    if (trace_on(TRACE_CALL) && trace_pc_on(ra1))
        trace_put(TRACE_CALL, core::fmt("task %08x sp=%x -> %08x sp=%x", ra0, sp0, ra1, sp1));
    core::Coroutine* target = nullptr;
    uint32_t target_ra = ra1, target_sp = sp1;
    for (Task& t : tasks) {
        if (!t.used || t.sp != sp1 || t.ra != ra1) continue;
        target = t.co;
        target_ra = t.start_ra;
        target_sp = t.start_sp;
        t = Task{};
        break;
    }
    if (!target) {
        if (task_discarded_take(sp1, ra1)) tasks_resumed_after_discard += 1;
        for (Task& t : tasks)
            if (t.used && t.start_ra != 0 && t.start_sp == sp1) t.stale = true;
    }
    // The slot for the task being left: a free one, else the stalest and
    // longest suspended task that a switch made (the root is never dropped).
    Task* slot = nullptr;
    for (Task& t : tasks)
        if (!t.used) {
            slot = &t;
            break;
        }
    if (!slot)
        for (Task& t : tasks) {
            if (t.start_ra == 0) continue;
            if (!slot || (t.stale && !slot->stale) || (t.stale == slot->stale && t.seq < slot->seq)) slot = &t;
        }
    if (!slot) fatalf("game task switch to %#08x: %d tasks suspended, none made by a switch to discard", ra1, TASKS);
    if (slot->used) {
        if (!slot->stale && !said_discard) {
            said_discard = true;
            core::eprintf_line("cpu: %d game tasks suspended; discarding the one at %#08x (sp %#08x), suspended longest",
                               TASKS, slot->ra, slot->sp);
        }
        discarded[discarded_next] = Place{slot->sp, slot->ra};
        discarded_next = (discarded_next + 1) % DISCARDED;
        end_task(*slot);
        tasks_discarded += 1;
    }
    for (Task& t : tasks)
        if (&t != slot && t.used && t.start_ra != 0 && t.sp == sp0 && t.ra == ra0) {
            end_task(t);
            tasks_replaced += 1;
        }
    task_seq += 1;
    *slot = Task{sp0, ra0, run_start_ra, run_start_sp, core::co_running(), task_seq, false, true};
    run_start_ra = target_ra;
    run_start_sp = target_sp;
    task_switches += 1;
    const uint32_t saved_ret = frame_ret;
    Interp_Frame* const saved_top = interp_top;
    const int64_t saved_depth = tail_depth;
    Mod_Frame* const saved_mod = mod_frame;
    if (!target)
        target = core::co_create(task_entry, reinterpret_cast<void*>(uintptr_t(ra1)), core::emu_allocator());
    core::co_switch(target);
    frame_ret = saved_ret;
    interp_top = saved_top;
    tail_depth = saved_depth;
    mod_frame = saved_mod;
}

void tasks_clear() {
    for (Task& t : tasks)
        if (t.used) end_task(t);
    run_start_ra = run_start_sp = 0;
    task_seq = 0;
    said_discard = false;
    for (Place& p : discarded) p = Place{};
    discarded_next = 0;
    task_switches = tasks_discarded = tasks_resumed_after_discard = tasks_replaced = 0;
}

}  // namespace psx::cpu
