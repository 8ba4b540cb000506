// Guest threads and semaphores. Every guest thread is a coroutine of the one
// emulation thread; the kernel model decides which runs: the smallest
// priority number first, first come first served within a priority.
#include <cstring>

#include "core/core.h"
#include "core/core_snap.h"
#include "ps2/cpu/cpu_calls.h"
#include "ps2/kernel/kernel_internal.h"
#include "ps2/mem/mem.h"
#include "ps2/mem/mem_hw.h"

namespace ps2::kernel {

using cpu::state;

namespace {

template <class T>
T* emu_new() {
    core::Alloc_Result r = core::mem_alloc(core::emu_allocator(), sizeof(T), alignof(T));
    return static_cast<T*>(r.memory);
}

void set_reg(cpu::Cpu& c, int n, uint64_t v) { c.r.slot[cpu::gpr_slot[n & 31]].d[0] = v; }
uint64_t get_reg(const cpu::Cpu& c, int n) { return c.r.slot[cpu::gpr_slot[n & 31]].d[0]; }

bool candidate(const Thread* t) {
    return t && (t->status == Thread_Status::Run || t->status == Thread_Status::Ready);
}

// True when a sorts before b in the scheduling order (slots compared by the caller's walk).
bool before(const Thread* a, const Thread* b) {
    if (a->prio != b->prio) return a->prio < b->prio;
    return uint64_t(a->seq) < uint64_t(b->seq);
}

// The three per-thread cells follow the running thread.
void cells_store(int32_t id) {
    mod_frame_tops[id & 255] = mod_frame_top;
    cpu::interp_tops[id & 255] = cpu::interp_top;
    cpu::learned_tops[id & 255] = cpu::learned_top;
}
void cells_load(int32_t id) {
    mod_frame_top = mod_frame_tops[id & 255];
    cpu::interp_top = cpu::interp_tops[id & 255];
    cpu::learned_top = cpu::learned_tops[id & 255];
}
void cells_clear(int32_t id) {
    mod_frame_tops[id & 255] = nullptr;
    cpu::interp_tops[id & 255] = nullptr;
    cpu::learned_tops[id & 255] = nullptr;
}

}  // namespace

Thread* thread_at(uint32_t id) {
    if (id == 0) return k.current;
    if (id >= uint32_t(THREAD_SLOTS)) return nullptr;
    return k.threads[id];
}

Sema* sema_at(uint32_t id) {
    if (id == 0 || id >= uint32_t(SEMA_SLOTS)) return nullptr;
    return k.semas[id];
}

Thread* new_thread(int32_t id) {
    Thread* t = emu_new<Thread>();
    t->id = id;
    k.threads[id] = t;
    if (k.thread_end < id + 1) k.thread_end = id + 1;
    return t;
}

void free_thread(Thread* t) { core::mem_free(core::emu_allocator(), t); }

void make_ready(Thread* t) {
    t->status = Thread_Status::Ready;
    t->seq = ++k.seq;
}

void wake(Thread* t, int32_t result) {
    t->wait = Wait_Kind::None;
    t->wait_result = result;
    if (t->status == Thread_Status::Wait_Suspend) t->status = Thread_Status::Suspend;
    else make_ready(t);
}

int32_t current_thread_id() { return k.current ? k.current->id : -1; }

Thread* pick() {
    Thread* best = nullptr;
    for (int64_t i = 0; i < k.thread_end; ++i) {
        Thread* t = k.threads[i];
        if (candidate(t) && (!best || before(t, best))) best = t;
    }
    return best;
}

void reap() {
    core::Coroutine* running = core::co_running();
    if (k.exec.dead_co && k.exec.dead_co != running) {
        core::Coroutine* co = k.exec.dead_co;
        k.exec.dead_co = nullptr;
        core::co_kill(co, core::emu_allocator());
    }
    if (k.dead && k.dead != k.current) {
        Thread* t = k.dead;
        k.dead = nullptr;
        if (t->co) core::co_kill(t->co, core::emu_allocator());
        free_thread(t);
    }
}

void thread_switch(Thread* t) {
    if (mod_depth > 0) cpu::ee_fatal("mod: a thread switch (to thread %d) in a mod's before or after hook", t->id);
    Thread* cur = k.current;
    cur->regs = state;
    cells_store(cur->id);
    cells_load(t->id);
    if (cur->status == Thread_Status::Run) cur->status = Thread_Status::Ready;
    k.current = t;
    t->status = Thread_Status::Run;
    cpu::cpu_restore(&t->regs);
    core::co_switch(t->co);
    // Back on this thread's coroutine: free what the thread before us left.
    reap();
}

void reschedule() {
    if (cpu::in_interrupt) return;
    for (;;) {
        Thread* t = pick();
        if (t && t != k.current) {
            thread_switch(t);
            return;
        }
        if (t) {
            // Woken during an idle wait: it is running again.
            t->status = Thread_Status::Run;
            return;
        }
        if (mod_depth > 0) cpu::ee_fatal("mod: every thread waits, in a mod's before or after hook");
        if (state.next_event == NO_EVENT) cpu::ee_fatal("deadlock: every thread waits and no event is pending");
        if (state.next_event > state.cycles) {
            idle_cycles += state.next_event - state.cycles;
            state.cycles = state.next_event;
        }
        uint32_t saved = state.cop0[cpu::COP0_STATUS];
        state.cop0[cpu::COP0_STATUS] = STATUS_THREAD;
        run_events();
        state.cop0[cpu::COP0_STATUS] = saved;
    }
}

void thread_body(void* arg) {
    Thread* t = static_cast<Thread*>(arg);
    reap();
    for (;;) {
        cpu::call_thread_entry(uint32_t(t->entry));
        t->status = Thread_Status::Dormant;
        reschedule();
    }
}

// ---------------------------------------------------------------------------

int32_t create_thread(uint32_t param) {
    int32_t id = 2;
    while (id < THREAD_SLOTS && k.threads[id]) ++id;
    if (id >= THREAD_SLOTS) return KE_ERROR;
    Thread* t = new_thread(id);
    t->status = Thread_Status::Dormant;
    t->entry = int32_t(mem::rd32(param + 4));
    t->stack = int32_t(mem::rd32(param + 8));
    t->stack_size = int32_t(mem::rd32(param + 12));
    t->gp = int32_t(mem::rd32(param + 16));
    t->init_prio = t->prio = int32_t(mem::rd32(param + 20));
    t->attr = int32_t(mem::rd32(param + 28));
    t->option = int32_t(mem::rd32(param + 32));
    return id;
}

int32_t delete_thread(uint32_t id) {
    Thread* t = thread_at(id);
    if (!t || t == k.current || t->status != Thread_Status::Dormant) return KE_ERROR;
    k.threads[t->id] = nullptr;
    if (t->co) core::co_kill(t->co, core::emu_allocator());
    int32_t tid = t->id;
    free_thread(t);
    return tid;
}

int32_t start_thread(uint32_t id, uint32_t arg) {
    Thread* t = thread_at(id);
    if (!t || t->status != Thread_Status::Dormant) return KE_ERROR;
    std::memset(&t->regs, 0, sizeof t->regs);
    cells_clear(t->id);
    set_reg(t->regs, 4, cpu::sx32(arg));
    set_reg(t->regs, 28, cpu::sx32(uint32_t(t->gp)));
    set_reg(t->regs, 29, cpu::sx32(uint32_t(t->stack + t->stack_size - 16)));
    t->regs.fcr31 = state.fcr31;
    std::memcpy(t->regs.cop0, state.cop0, sizeof state.cop0);
    t->regs.cop0[cpu::COP0_STATUS] = STATUS_THREAD;
    t->prio = t->init_prio;
    t->wakeups = 0;
    if (!t->co) t->co = core::co_create(thread_body, t, core::emu_allocator());
    make_ready(t);
    reschedule();
    return int32_t(id);
}

void exit_thread() {
    Thread* t = k.current;
    if (t->id == 1) cpu::ee_fatal("main thread exited");
    t->status = Thread_Status::Dormant;
    reschedule();
    cpu::ee_fatal("exited thread %d resumed", t->id);
}

void exit_delete_thread() {
    Thread* t = k.current;
    if (t->id == 1) cpu::ee_fatal("main thread exited");
    if (k.dead) cpu::ee_fatal("thread %d deleted with thread %d not yet freed", t->id, k.dead->id);
    t->status = Thread_Status::Dormant;
    k.threads[t->id] = nullptr;
    k.dead = t;
    int32_t id = t->id;
    reschedule();
    cpu::ee_fatal("deleted thread %d resumed", id);
}

int32_t terminate_thread(uint32_t id) {
    Thread* t = thread_at(id);
    if (!t || t == k.current) return KE_ERROR;
    if (t->wait == Wait_Kind::Sema) {
        if (Sema* s = sema_at(uint32_t(t->wait_id))) s->waiters -= 1;
    }
    t->wait = Wait_Kind::None;
    t->status = Thread_Status::Dormant;
    if (t->co) {
        core::co_kill(t->co, core::emu_allocator());
        t->co = nullptr;
    }
    return t->id;
}

int32_t change_priority(uint32_t id, int32_t prio) {
    Thread* t = thread_at(id);
    if (!t) return KE_ERROR;
    int32_t old = t->prio;
    t->prio = prio;
    reschedule();
    return old;
}

int32_t rotate_ready(int32_t prio) {
    Thread* cur = k.current;
    if (cur && prio == cur->prio) cur->seq = ++k.seq;
    for (int64_t i = 0; i < k.thread_end; ++i) {
        Thread* t = k.threads[i];
        if (t && t != cur && t->status == Thread_Status::Ready && t->prio == prio) {
            reschedule();
            break;
        }
    }
    return 0;
}

int32_t release_wait(uint32_t id) {
    Thread* t = thread_at(id);
    if (!t || t->wait == Wait_Kind::None) return KE_ERROR;
    if (t->wait == Wait_Kind::Sema) {
        if (Sema* s = sema_at(uint32_t(t->wait_id))) s->waiters -= 1;
    }
    int32_t tid = t->id;
    wake(t, KE_RELEASE_WAIT);
    reschedule();
    return tid;
}

int32_t refer_thread(uint32_t id, uint32_t block) {
    Thread* t = thread_at(id);
    if (!t) return KE_ERROR;
    if (block) {
        const int32_t words[12] = {int32_t(t->status), t->entry, t->stack, t->stack_size, t->gp, t->init_prio,
                                   t->prio, t->attr, t->option, int32_t(t->wait), t->wait_id, t->wakeups};
        for (int i = 0; i < 12; ++i) mem::wr32(block + 4 * uint32_t(i), uint32_t(words[i]));
    }
    return int32_t(t->status);
}

int32_t sleep_thread() {
    Thread* t = k.current;
    if (t->wakeups > 0) {
        t->wakeups -= 1;
        return 0;
    }
    t->status = Thread_Status::Wait;
    t->wait = Wait_Kind::Sleep;
    t->wait_id = 0;
    reschedule();
    return t->wait_result;
}

int32_t wakeup_thread(uint32_t id) {
    Thread* t = thread_at(id);
    if (!t || (t == k.current && !cpu::in_interrupt)) return KE_ERROR;
    if (t->wait == Wait_Kind::Sleep) {
        wake(t, 0);
        reschedule();
    } else {
        t->wakeups += 1;
    }
    return t->id;
}

int32_t cancel_wakeup(uint32_t id) {
    Thread* t = thread_at(id);
    if (!t) return 0;
    int32_t n = t->wakeups;
    t->wakeups = 0;
    return n;
}

int32_t suspend_thread(uint32_t id) {
    Thread* t = thread_at(id);
    if (!t) return KE_ERROR;
    if (t->status == Thread_Status::Run || t->status == Thread_Status::Ready) t->status = Thread_Status::Suspend;
    else if (t->status == Thread_Status::Wait) t->status = Thread_Status::Wait_Suspend;
    int32_t tid = t->id;
    reschedule();
    return tid;
}

int32_t resume_thread(uint32_t id) {
    Thread* t = thread_at(id);
    if (!t) return KE_ERROR;
    int32_t tid = t->id;
    if (t->status == Thread_Status::Suspend) {
        make_ready(t);
        reschedule();
    } else if (t->status == Thread_Status::Wait_Suspend) {
        t->status = Thread_Status::Wait;
    }
    return tid;
}

int32_t create_sema(uint32_t param) {
    int32_t id = 1;
    while (id < SEMA_SLOTS && k.semas[id]) ++id;
    if (id >= SEMA_SLOTS) return KE_ERROR;
    Sema* s = emu_new<Sema>();
    s->id = id;
    s->max = int32_t(mem::rd32(param + 4));
    s->count = s->init = int32_t(mem::rd32(param + 8));
    s->attr = int32_t(mem::rd32(param + 16));
    s->option = int32_t(mem::rd32(param + 20));
    k.semas[id] = s;
    return id;
}

int32_t delete_sema(uint32_t id) {
    Sema* s = sema_at(id);
    if (!s) return KE_UNKNOWN_SEMID;
    for (int64_t i = 0; i < k.thread_end; ++i) {
        Thread* t = k.threads[i];
        if (t && t->wait == Wait_Kind::Sema && t->wait_id == s->id) wake(t, KE_ERROR);
    }
    k.semas[s->id] = nullptr;
    core::mem_free(core::emu_allocator(), s);
    reschedule();
    return int32_t(id);
}

int32_t signal_sema(uint32_t id) {
    Sema* s = sema_at(id);
    if (!s) return KE_UNKNOWN_SEMID;
    if (s->waiters <= 0) {
        if (s->count < s->max || s->max == 0) s->count += 1;
        return int32_t(id);
    }
    Thread* w = nullptr;
    for (int64_t i = 0; i < k.thread_end; ++i) {
        Thread* t = k.threads[i];
        if (t && t->wait == Wait_Kind::Sema && t->wait_id == s->id && (!w || before(t, w))) w = t;
    }
    s->waiters -= 1;
    if (w) wake(w, int32_t(id));
    reschedule();
    return int32_t(id);
}

int32_t wait_sema(uint32_t id) {
    Sema* s = sema_at(id);
    if (!s) return KE_UNKNOWN_SEMID;
    if (s->count > 0) {
        s->count -= 1;
        return int32_t(id);
    }
    Thread* t = k.current;
    s->waiters += 1;
    t->seq = ++k.seq;
    t->status = Thread_Status::Wait;
    t->wait = Wait_Kind::Sema;
    t->wait_id = int32_t(id);
    reschedule();
    return t->wait_result;
}

int32_t poll_sema(uint32_t id) {
    Sema* s = sema_at(id);
    if (!s) return KE_UNKNOWN_SEMID;
    if (s->count > 0) {
        s->count -= 1;
        return int32_t(id);
    }
    return KE_SEMA_ZERO;
}

int32_t refer_sema(uint32_t id, uint32_t block) {
    Sema* s = sema_at(id);
    if (!s) return KE_UNKNOWN_SEMID;
    if (block) {
        const int32_t words[6] = {s->count, s->max, s->init, s->waiters, s->attr, s->option};
        for (int i = 0; i < 6; ++i) mem::wr32(block + 4 * uint32_t(i), uint32_t(words[i]));
    }
    return int32_t(id);
}

const char* status_name(Thread_Status s) {
    switch (s) {
        case Thread_Status::Run: return "Run";
        case Thread_Status::Ready: return "Ready";
        case Thread_Status::Wait: return "Wait";
        case Thread_Status::Suspend: return "Suspend";
        case Thread_Status::Wait_Suspend: return "Wait_Suspend";
        case Thread_Status::Dormant: return "Dormant";
    }
    return "?";
}

const char* wait_name(Wait_Kind w) {
    switch (w) {
        case Wait_Kind::None: return "None";
        case Wait_Kind::Sleep: return "Sleep";
        case Wait_Kind::Sema: return "Sema";
    }
    return "?";
}

void dump_threads() {
    std::string out = core::fmt("--- frame %d, current thread %d\n", k.frame, current_thread_id());
    for (int64_t i = 0; i < k.thread_end; ++i) {
        Thread* t = k.threads[i];
        if (!t) continue;
        const cpu::Cpu& regs = t == k.current ? state : t->regs;
        uint32_t ra = uint32_t(get_reg(regs, 31)), sp = uint32_t(get_reg(regs, 29));
        out += core::fmt("thread %2d prio %3d %v wait %v/%d entry %08x ra %08x sp %08x\n", t->id, t->prio,
                         status_name(t->status), wait_name(t->wait), t->wait_id, uint32_t(t->entry), ra, sp);
        out += "    stack:";
        for (uint32_t a = sp & 0x0FFFFFFF, n = 0; n < 128 && a <= 0x1FFFFFC; ++n, a += 4) {
            uint32_t w = mem::ram_load<uint32_t>(a);
            if (w % 4 == 0 && w >= cpu::text_lo && w < cpu::text_hi) out += core::fmt(" %x", w);
        }
        out += "\n";
    }
    for (int i = 1; i < SEMA_SLOTS; ++i)
        if (Sema* s = k.semas[i]) out += core::fmt("sema %d %d/%d w%d  ", s->id, s->count, s->max, s->waiters);
    out += "\n";
    out += core::fmt("intc mask %x pend %x  dmac stat %08x  status %08x  gs csr %x imr %x  vif1 chcr %x gif chcr %x\n",
                     mem::intc_mask, mem::intc_pending, mem::dmac_stat, state.cop0[cpu::COP0_STATUS], mem::gs_csr,
                     mem::gs_imr, *mem::dma_reg(1, 0), *mem::dma_reg(2, 0));
    for (const Handler& h : k.intc) out += core::fmt("intc %d:%x%s ", h.cause, uint32_t(h.fn), h.enabled ? "" : "(off)");
    for (const Handler& h : k.dmac) out += core::fmt("dmac %d:%x%s ", h.cause, uint32_t(h.fn), h.enabled ? "" : "(off)");
    out += "\n";
    std::fwrite(out.data(), 1, out.size(), stderr);
    std::fflush(stderr);
}

}  // namespace ps2::kernel
