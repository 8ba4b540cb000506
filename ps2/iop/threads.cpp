// IOP threads and their scheduler. Every IOP thread runs on a coroutine of
// its own on the emulation thread, and nothing runs one except th_schedule,
// which the host calls with a deadline in IOP cycles. A thread runs until it
// blocks, ends, gives way to a higher-priority thread that a library call
// readied, or until the IOP clock passes the deadline; it then switches back
// to the host's coroutine. Interrupt-level handlers run through th_intr on
// one further coroutine, only while no thread runs.
#include <vector>

#include "core/core.h"
#include "core/core_co.h"
#include "ps2/cpu/cpu_calls.h"
#include "ps2/iop/iop.h"
#include "ps2/iop/loader/loader.h"
#include "ps2/iop/sif/sif.h"
#include "psx/cpu/cpu.h"

namespace ps2::iop {

namespace cpu = psx::cpu;

// The current id is 0 whenever no thread runs, and th_find turns that into null.
Iop_Sched iop_sched;
// Set only while th_schedule or th_intr has handed control to IOP code. Every way out of a thread
// or handler switches to it, and a non-null value on entry to either function is fatal.
core::Coroutine* host_co;

namespace {

// Handlers use a stack in the kernel's low memory, which sys_alloc never hands out, so it cannot
// overlap a thread's stack.
constexpr uint32_t INTR_SP = 0x1EFF0;
// About 28 ms at 36864000 cycles a second; a handler still running after that is stopped.
constexpr int64_t INTR_BUDGET = 0x100000;

inline uint64_t iop_clock() { return uint64_t(cpu::state.cycles); }

// Besides the guest registers this keeps the CPU core's call bookkeeping. That describes calls
// open on the coroutine's host stack, so it has to change together with the coroutine.
void save_ctx(Th_Context& c) {
    for (int i = 0; i < 32; i++) c.r[i] = uint32_t(cpu::state.r[i]);
    c.hi = uint32_t(cpu::state.hi);
    c.lo = uint32_t(cpu::state.lo);
    c.cop0 = cpu::cop0;
    c.frame_ret = cpu::frame_ret;
    c.tail_depth = cpu::tail_depth;
    c.interp = cpu::interp_top;
}

void load_ctx(const Th_Context& c) {
    for (int i = 0; i < 32; i++) cpu::state.r[i] = int32_t(c.r[i]);
    cpu::state.hi = int32_t(c.hi);
    cpu::state.lo = int32_t(c.lo);
    cpu::cop0 = c.cop0;
    cpu::frame_ret = c.frame_ret;
    cpu::tail_depth = c.tail_depth;
    cpu::interp_top = c.interp;
}

void no_events() {}

// The loop guards against a stray resume: the unfinished run must not go on. th_intr sees the
// reason and destroys the coroutine.
[[noreturn]] void th_intr_stop(Intr_Stop how) {
    iop_sched.intr_stop = how;
    for (;;) core::co_switch(host_co);
}

// Runs when the IOP clock reaches next_event. A handler is cut off for good; a thread goes to the
// front of its priority and continues in the next slice, while the budget flag makes th_schedule
// return.
void th_event_hook() {
    if (iop_sched.intr) th_intr_stop(Intr_Stop::Blocked);
    Iop_Thread* t = th_find(iop_sched.cur);
    if (!t) return;
    iop_sched.resched = false;
    iop_sched.budget = true;
    th_ready(*t, true);
    th_switch();
}

// Due threads are readied in the order they began waiting, not by wake time. If two are due with
// seq 5 and 3, the one with 3 gets the earlier place. The list is scanned afresh each time because
// readying changes status and seq.
void th_wake_due() {
    const uint64_t now = iop_clock();
    for (;;) {
        Iop_Thread* best = nullptr;
        for (Iop_Thread& t : iop_sched.threads)
            if (t.status == Th_Status::Delay && t.wake_at <= now && (!best || t.seq < best->seq)) best = &t;
        if (!best) return;
        best->wake = 0;
        th_ready(*best, false);
    }
}

// Receives the id rather than a pointer, since the thread list may move its elements while the
// guest code runs.
void th_body(void* arg) {
    const int32_t id = int32_t(reinterpret_cast<intptr_t>(arg));
    Iop_Thread* t = th_find(id);
    load_ctx(t->ctx);
    const uint32_t resume = t->resume;
    t->resume = 0;
    if (resume) {
        // After a longjmp the old host stack is gone, so nothing is left to receive the guest's
        // returns. The loop below follows each return address itself until it reads 0.
        cpu::jump_unknown(resume, resume);
        while (cpu::state.r[31] != 0) cpu::call(uint32_t(cpu::state.r[31]));
    } else {
        cpu::call(t->entry);
    }
    // The entry function has returned. The thread is only marked here; th_schedule does the
    // clean-up from the host's side.
    if (Iop_Thread* done = th_find(id)) th_stop(*done, false);
    for (;;) core::co_switch(host_co);
}

// One coroutine serves handler after handler. A finished run parks at the switch, and the next
// th_intr resumes it at the top of the loop with new arguments.
void th_intr_body(void*) {
    for (;;) {
        cpu::state.r[4] = int32_t(iop_sched.intr_a0);
        cpu::state.r[5] = int32_t(iop_sched.intr_a1);
        cpu::state.r[29] = int32_t(INTR_SP);
        cpu::state.r[31] = 0;
        cpu::call(iop_sched.intr_handler);
        iop_sched.intr_v0 = uint32_t(cpu::state.r[2]);
        core::co_switch(host_co);
    }
}

}  // namespace

// The pointer is good only until the thread list grows or shrinks, so look the id up again after
// any call that may do either.
Iop_Thread* th_find(int32_t id) {
    if (id == 0) return nullptr;
    for (Iop_Thread& t : iop_sched.threads)
        if (t.id == id) return &t;
    return nullptr;
}

Iop_Thread* th_best_ready() {
    Iop_Thread* best = nullptr;
    for (Iop_Thread& t : iop_sched.threads) {
        if (t.status != Th_Status::Ready) continue;
        // A lower number is a higher priority, and among equals the lowest seq wins. The unsigned
        // comparison sorts a negative priority last.
        if (!best || uint32_t(t.prio) < uint32_t(best->prio) ||
            (t.prio == best->prio && t.seq < best->seq))
            best = &t;
    }
    return best;
}

// Gives the largest 64-bit value when no thread is delayed, which lies past any real deadline.
uint64_t th_next_wake() {
    uint64_t next = ~0ull;
    for (const Iop_Thread& t : iop_sched.threads)
        if (t.status == Th_Status::Delay && t.wake_at < next) next = t.wake_at;
    return next;
}

// Appending may move the list, so Iop_Thread pointers taken earlier are no longer valid.
Iop_Thread* th_new(uint32_t entry, uint32_t stack, int32_t stacksize, uint32_t gp, int32_t prio) {
    Iop_Thread t{};
    t.id = iop_sched.next_thid++;
    t.entry = entry;
    t.stack = stack;
    t.stacksize = stacksize;
    t.gp = gp;
    t.prio = t.init_prio = prio;
    t.status = Th_Status::Dormant;
    iop_sched.threads.push_back(t);
    Iop_Thread& n = iop_sched.threads.back();
    n.ctx = {};
    n.ctx.cop0 = cpu::cop0;
    n.ctx.r[28] = gp;
    // The stack pointer starts 16 bytes below the top: a 512-byte stack at 0x1F0000 gives
    // 0x1F01F0.
    n.ctx.r[29] = stack + uint32_t(stacksize) - 16;
    return &n;
}

// Gives a restarted thread the registers th_new would, and drops saved wakeups and any pending
// longjmp. Priority and coroutine are left to the callers.
void th_ctx_reset(Iop_Thread& t) {
    t.ctx = {};
    t.ctx.cop0 = cpu::cop0;
    t.ctx.r[28] = t.gp;
    t.ctx.r[29] = t.stack + uint32_t(t.stacksize) - 16;
    t.resume = 0;
    t.wakeups = 0;
    t.intr_off = false;
    t.jumped = false;
    t.host_sp = 0;
}

void th_ready(Iop_Thread& t, bool front) {
    t.status = Th_Status::Ready;
    // After a reset the front counter runs -1, -2, -3 and the tail counter 0, 1, 2. A thread put
    // in front therefore sorts before everything queued so far, and the latest one in front comes
    // first.
    t.seq = front ? iop_sched.head-- : iop_sched.tail++;
}

// The code becomes the return value of the th_block call the thread is waiting in. Nothing
// switches here; a higher priority only raises resched, and an equal one does not.
void th_wake(Iop_Thread& t, int32_t code) {
    t.wake = code;
    th_ready(t, false);
    if (const Iop_Thread* cur = th_find(iop_sched.cur); cur && uint32_t(t.prio) < uint32_t(cur->prio))
        iop_sched.resched = true;
}

// The caller must be on a thread and must have set its new status first, or the scheduler would
// not know what to do with it. The thread is looked up again after the switch because the list may
// have changed meanwhile.
void th_switch() {
    const int32_t id = iop_sched.cur;
    save_ctx(th_find(id)->ctx);
    core::co_switch(host_co);
    load_ctx(th_find(id)->ctx);
}

// Returns once something wakes the thread, with the waker's code. Inside a handler it does not
// return, since a handler has no thread to suspend. The new seq puts the thread behind those
// already waiting.
int32_t th_block(Th_Status status, int32_t object) {
    if (iop_sched.intr) th_intr_stop(Intr_Stop::Blocked);
    const int32_t id = iop_sched.cur;
    Iop_Thread* t = th_find(id);
    if (!t) return -417;
    t->status = status;
    t->sema = object;
    t->seq = iop_sched.tail++;
    t->wake = 0;
    th_switch();
    return th_find(id)->wake;
}

// Object 0 marks a wait on the host, as real semaphore ids start at 1. th_unblock_host tests for
// it and so leaves semaphore waiters alone.
int32_t th_block_host() { return th_block(Th_Status::Wait, 0); }

int32_t th_block_start() { return th_block(Th_Status::Start, 0); }

void th_start_wake(int32_t id, int32_t code) {
    Iop_Thread* t = th_find(id);
    if (t && t->status == Th_Status::Start) th_wake(*t, code);
}

bool th_start_waiting(int32_t id) {
    const Iop_Thread* t = th_find(id);
    return t && t->status == Th_Status::Start;
}

void th_unblock_host(int32_t id) {
    Iop_Thread* t = th_find(id);
    if (t && t->status == Th_Status::Wait && t->sema == 0) th_wake(*t, 0);
}

int32_t th_sleep() {
    Iop_Thread* t = th_find(iop_sched.cur);
    // Wakeups that came while the thread was not asleep were counted, and each lets one sleep
    // return at once.
    if (t && t->wakeups > 0) {
        t->wakeups -= 1;
        return 0;
    }
    return th_block(Th_Status::Sleep, 0);
}

int32_t th_delay_until(uint64_t at) {
    if (iop_sched.intr) th_intr_stop(Intr_Stop::Blocked);
    if (iop_clock() >= at) return 0;
    Iop_Thread* t = th_find(iop_sched.cur);
    if (!t) return -417;
    t->wake_at = at;
    return th_block(Th_Status::Delay, 0);
}

int32_t th_wakeup(int32_t id) {
    if (id == 0 || id == iop_sched.cur) return -406;
    Iop_Thread* t = th_find(id);
    if (!t) return -407;
    if (t->status == Th_Status::Dormant) return -413;
    if (t->status == Th_Status::Sleep) th_wake(*t, 0);
    else t->wakeups += 1;
    return 0;
}

int32_t th_release_wait(int32_t id) {
    if (id == 0) return -406;
    Iop_Thread* t = th_find(id);
    if (!t) return -407;
    // Relies on the order of Th_Status: the waiting states must lie together from Wait to Start.
    if (t->status < Th_Status::Wait || t->status > Th_Status::Start) return -416;
    th_wake(*t, -418);
    return 0;
}

// Going to the front keeps the thread's turn among equals, so only a higher priority gets in
// before it.
void th_preempt() {
    iop_sched.resched = false;
    Iop_Thread* t = th_find(iop_sched.cur);
    if (!t) return;
    th_ready(*t, true);
    th_switch();
}

// Must be called from the host with no IOP code active. With advance set, idle time is skipped by
// moving the clock to the next wake. Guest registers are not restored on return; only the call
// bookkeeping saved below is.
void th_schedule(uint64_t deadline, bool advance) {
    if (iop_sched.cur != 0 || host_co) cpu::fatal("iop: the scheduler entered while the IOP runs");
    host_co = core::co_running();
    const uint32_t frame_ret = cpu::frame_ret;
    const int64_t tail_depth = cpu::tail_depth;
    cpu::Interp_Frame* interp = cpu::interp_top;
    iop_sched.resched = false;
    iop_sched.budget = false;
    cpu::next_event = deadline;
    cpu::hooks.run_events = th_event_hook;
    for (;;) {
        if (iop_sched.start_done && loader::ee_start_failed()) break;
        th_wake_due();
        if (Iop_Thread* t = th_best_ready()) {
            const int32_t id = t->id;
            t->status = Th_Status::Run;
            iop_sched.cur = id;
            if (!t->co) t->co = core::co_create(th_body, reinterpret_cast<void*>(intptr_t(id)), core::emu_allocator());
            core::co_switch(t->co);
            t = th_find(id);
            // A longjmp left a resume address. The abandoned coroutine is destroyed here because
            // it could not free the stack it was running on; the next pick creates a new one, and
            // th_body continues at that address.
            if (t && t->resume && t->co) {
                core::co_kill(t->co, core::emu_allocator());
                t->co = nullptr;
            }
            iop_sched.cur = 0;
            if (t && t->status == Th_Status::Dormant) {
                // Has to precede th_end, which ends the thread's start and may remove its record.
                if (t->start) loader::load_start_finish(id);
                th_end(id);
            }
        } else {
            const uint64_t wake = th_next_wake();
            if (!advance || wake > deadline) break;
            // With the clock at 1000 and a deadline of 8000, a wake at 5000 moves the clock to
            // 5000. A wake at 9000 ends the loop and leaves the clock alone.
            cpu::state.cycles = int64_t(wake);
        }
        if (iop_sched.budget) break;
    }
    // Delays that ran out during the last run are made ready before the host gets control back.
    th_wake_due();
    cpu::next_event = cpu::NEVER;
    cpu::hooks.run_events = no_events;
    cpu::frame_ret = frame_ret;
    cpu::tail_depth = tail_depth;
    cpu::interp_top = interp;
    host_co = nullptr;
}

Intr_Stop th_intr(uint32_t handler, uint32_t a0, uint32_t a1) {
    if (iop_sched.cur != 0 || host_co) cpu::fatal("iop: a handler run while the IOP runs");
    // A handler may change any register, so the whole context is put back afterwards. Its result
    // survives in intr_v0.
    Th_Context saved;
    save_ctx(saved);
    cpu::interp_top = nullptr;
    if (!iop_sched.intr_co) iop_sched.intr_co = core::co_create(th_intr_body, nullptr, core::emu_allocator());
    iop_sched.intr = true;
    iop_sched.intr_stop = Intr_Stop::None;
    iop_sched.intr_handler = handler;
    iop_sched.intr_a0 = a0;
    iop_sched.intr_a1 = a1;
    host_co = core::co_running();
    cpu::next_event = iop_clock() + INTR_BUDGET;
    cpu::hooks.run_events = th_event_hook;
    core::co_switch(iop_sched.intr_co);
    host_co = nullptr;
    cpu::next_event = cpu::NEVER;
    cpu::hooks.run_events = no_events;
    iop_sched.intr = false;
    if (iop_sched.intr_stop != Intr_Stop::None) {
        // A stopped handler leaves its calls open on this coroutine, so it cannot be reused. The
        // next th_intr creates another.
        core::co_kill(iop_sched.intr_co, core::emu_allocator());
        iop_sched.intr_co = nullptr;
    }
    load_ctx(saved);
    return iop_sched.intr_stop;
}

// host_sp records the guest stack pointer at the point where host code calls into the guest, which
// th_longjmp compares against. Nested calls restore the outer value on return.
void th_guest_call(uint32_t address) {
    Iop_Thread* t = th_find(iop_sched.cur);
    if (!t) return cpu::call(address);
    const int32_t id = t->id;
    const uint32_t prev = t->host_sp;
    t->host_sp = uint32_t(cpu::state.r[29]);
    cpu::call(address);
    if (Iop_Thread* again = th_find(id)) again->host_sp = prev;
}

// Reads the result from r2, so it must run before the registers change. It does not switch away;
// the caller has to do that.
void th_stop(Iop_Thread& t, bool del) {
    if (t.start) loader::frame_set_result(t.id, cpu::state.r[2]);
    t.status = Th_Status::Dormant;
    if (del) t.exit_delete = true;
}

void th_exit(bool del) {
    Iop_Thread* t = th_find(iop_sched.cur);
    if (!t) return;
    th_stop(*t, del);
    for (;;) core::co_switch(host_co);
}

// Must not run on the thread's own coroutine, which it destroys. The thread is looked up again
// after each outside call, as those may alter the list, and the coroutine goes before th_remove,
// which treats a remaining one as fatal.
void th_end(int32_t id) {
    Iop_Thread* t = th_find(id);
    if (!t) return;
    sif::rpc_thread_gone(id);
    t = th_find(id);
    if (!t) return;
    if (t->start) {
        loader::start_thread_end(id);
        t = th_find(id);
        if (!t) return;
    }
    if (t->co) {
        core::co_kill(t->co, core::emu_allocator());
        t->co = nullptr;
    }
    if (t->exit_delete) th_remove(id);
}

void th_remove(int32_t id) {
    Iop_Thread* t = th_find(id);
    if (!t) return;
    if (t->co) cpu::fatal("iop: thread removed with its coroutine");
    // Copied first because freeing the block can run clean-up code; the record is then searched
    // for by id.
    const uint32_t stack = t->stack;
    sys_free(stack & 0x1FFFFFFF);
    for (size_t i = 0; i < iop_sched.threads.size(); i++) {
        if (iop_sched.threads[i].id == id) {
            iop_sched.threads.erase(iop_sched.threads.begin() + ptrdiff_t(i));
            break;
        }
    }
}

void th_reset() {
    // Coroutines are destroyed while the list still holds their pointers.
    for (Iop_Thread& t : iop_sched.threads)
        if (t.co) core::co_kill(t.co, core::emu_allocator());
    if (iop_sched.intr_co) core::co_kill(iop_sched.intr_co, core::emu_allocator());
    iop_sched.threads.clear();
    iop_sched.semas.clear();
    iop_sched.evfs.clear();
    iop_sched.mbxs.clear();
    iop_sched.fpls.clear();
    // Ids start at 1 because 0 means none.
    iop_sched.next_thid = iop_sched.next_semid = iop_sched.next_evfid = iop_sched.next_mbxid = iop_sched.next_fplid = 1;
    iop_sched.lock = 1;
    iop_sched.lock_holder = 0;
    iop_sched.head = -1;
    iop_sched.tail = 0;
    iop_sched.cur = 0;
    iop_sched.loader_intr_off = false;
    iop_sched.resched = false;
    iop_sched.budget = false;
    iop_sched.start_done = false;
    iop_sched.start_result = 0;
    iop_sched.intr = false;
    iop_sched.intr_stop = Intr_Stop::None;
    iop_sched.intr_handler = iop_sched.intr_a0 = iop_sched.intr_a1 = iop_sched.intr_v0 = 0;
    iop_sched.intr_co = nullptr;
    host_co = nullptr;
    iop_wake_ee = ~0ull;
}

int32_t th_lock_wait() {
    if (iop_sched.lock > 0) {
        iop_sched.lock -= 1;
        iop_sched.lock_holder = iop_sched.cur;
        return 0;
    }
    return th_block(Th_Status::Lock, 0);
}

// With a waiter present the lock is handed over directly and the count stays as it is, so no other
// thread can take it before the waiter runs. Otherwise the count rises, and at 64 the call fails
// with -420.
int32_t th_lock_signal() {
    Iop_Thread* first = nullptr;
    for (Iop_Thread& t : iop_sched.threads)
        if (t.status == Th_Status::Lock && (!first || t.seq < first->seq)) first = &t;
    if (first) {
        iop_sched.lock_holder = first->id;
        th_wake(*first, 0);
        return 0;
    }
    if (iop_sched.lock >= 64) return -420;
    iop_sched.lock += 1;
    iop_sched.lock_holder = 0;
    return 0;
}

Th_Mark th_mark() {
    return {iop_sched.next_thid, iop_sched.next_semid, iop_sched.next_evfid, iop_sched.next_mbxid,
            iop_sched.next_fplid};
}

// Ids only grow, so whatever has an id at or above the mark was created after it. With a thread
// mark of 5, threads 5 and 6 go and 4 stays. The loops run backwards so that an erase does not
// shift entries still to be visited.
void th_undo(const Th_Mark& mark) {
    for (size_t i = iop_sched.semas.size(); i-- > 0;)
        if (iop_sched.semas[i].id >= mark.semid) sema_delete(i);
    for (size_t i = iop_sched.evfs.size(); i-- > 0;)
        if (iop_sched.evfs[i].id >= mark.evfid) evf_delete(i);
    for (size_t i = iop_sched.mbxs.size(); i-- > 0;)
        if (iop_sched.mbxs[i].id >= mark.mbxid) mbx_delete(i);
    for (size_t i = iop_sched.fpls.size(); i-- > 0;)
        if (iop_sched.fpls[i].id >= mark.fplid) iop_sched.fpls.erase(iop_sched.fpls.begin() + ptrdiff_t(i));
    for (size_t i = iop_sched.threads.size(); i-- > 0;) {
        Iop_Thread& t = iop_sched.threads[i];
        if (t.id < mark.thid) continue;
        if (t.start) loader::start_thread_end(t.id);
        if (t.co) core::co_kill(t.co, core::emu_allocator());
        iop_sched.threads.erase(iop_sched.threads.begin() + ptrdiff_t(i));
    }
    for (const Iop_Thread& t : iop_sched.threads)
        if (t.id >= mark.thid) cpu::fatal("iop: a failed load's thread left queued");
    // Done after the removals, so the lock cannot pass to a thread that is about to go.
    if (iop_sched.lock_holder >= mark.thid) th_lock_signal();
    iop_sched.resched = false;
}

void th_kill_in(std::span<const Sys_Block> ranges, int32_t keep) {
    // Ids are collected first because th_end changes the list being walked.
    std::vector<int32_t> ids;
    for (const Iop_Thread& t : iop_sched.threads) {
        if (t.id == keep || t.id == iop_sched.cur) continue;
        const uint32_t at = t.stack & 0x1FFFFFFF;
        for (const Sys_Block& b : ranges)
            if (at - uint32_t(b.addr) < uint32_t(b.size)) {
                ids.push_back(t.id);
                break;
            }
    }
    for (int32_t id : ids) {
        // Passed on before the holder dies, or its waiters would never wake. If the new holder is
        // itself on the list, its own turn passes the lock on again.
        if (id == iop_sched.lock_holder) th_lock_signal();
        Iop_Thread* t = th_find(id);
        if (!t) continue;
        t->status = Th_Status::Dormant;
        t->exit_delete = true;
        th_end(id);
    }
}

void th_longjmp(uint32_t pc, uint32_t sp) {
    if (iop_sched.intr) return;
    Iop_Thread* t = th_find(iop_sched.cur);
    // A target below host_sp lies inside the innermost guest call made by host code, so no host
    // frames need dropping and the function just returns. With host_sp at 0x1F0100, a target of
    // 0x1F00C0 returns and 0x1F0180 unwinds.
    if (!t || (t->host_sp != 0 && sp < t->host_sp)) return;
    if (ps2::cpu::debug_level > 0) core::eprintf_line("iop: thread %d longjmp to %08x", t->id, pc);
    // The registers as they stand are what the thread continues with. The call bookkeeping is
    // cleared because the calls it describes vanish with the coroutine.
    save_ctx(t->ctx);
    t->host_sp = 0;
    t->ctx.frame_ret = 0;
    t->ctx.tail_depth = 0;
    t->ctx.interp = nullptr;
    t->resume = pc;
    t->jumped = true;
    th_ready(*t, true);
    for (;;) core::co_switch(host_co);
}

// A handler or an ordinary thread is stopped at its first unserved call. A thread running a
// module's start may go on until frame_gap reports 64 failures; up to 63 simply return.
void th_unserved() {
    if (iop_sched.intr) th_intr_stop(Intr_Stop::Call);
    Iop_Thread* t = th_find(iop_sched.cur);
    if (!t) {
        loader::frame_gap(0);
        return;
    }
    if (t->start) {
        const int32_t failed = loader::frame_gap(t->id);
        if (failed < 64) return;
        core::eprintf_line("iop: start stopped after %d failed calls", failed);
    } else {
        core::eprintf_line("iop: thread %d stopped", t->id);
    }
    th_stop(*t, false);
    for (;;) core::co_switch(host_co);
}

}  // namespace ps2::iop
