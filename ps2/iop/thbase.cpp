// The IOP kernel's thread library as modules import it, served by function
// number on top of the scheduler, and the context rule that all the thread
// libraries apply first: some calls belong to handler runs only, the rest to
// threads only.
#include "core/core.h"
#include "ps2/cpu/cpu_calls.h"
#include "ps2/iop/iop.h"
#include "psx/cpu/cpu.h"

namespace ps2::iop {

namespace cpu = psx::cpu;

namespace {

constexpr uint64_t CLOCK_RATE = 36864000;  // IOP cycles a second
constexpr int32_t IDLE_PRIO = 8;           // the priority reported when no thread runs

// Guest arguments are read live from registers 4 onward, so arg(2) is r6.
uint32_t arg(int n) { return uint32_t(cpu::state.r[4 + n]); }
// The cast keeps a negative code in the low 32 bits: -100 becomes 0xFFFFFF9C, and its sign does
// not spread into the upper half beside TH_SERVED.
uint64_t served(int32_t v0) { return TH_SERVED | uint32_t(v0); }
uint64_t iop_clock() { return uint64_t(cpu::state.cycles); }

constexpr uint64_t bits_of(std::initializer_list<int> numbers) {
    uint64_t m = 0;
    for (int n : numbers) m |= 1ull << n;
    return m;
}
constexpr uint64_t range(int lo, int hi) {
    uint64_t m = 0;
    for (int n = lo; n <= hi; n++) m |= 1ull << n;
    return m;
}

// Function numbers are bit positions in both masks. A number outside covered is not checked, so it
// can be called from either context.
struct Th_Rule {
    const char* name;
    uint64_t covered;
    uint64_t intr_only;
};
// Indexed by Th_Lib, so the rows must keep the order of that enum. In the Base row 25 and 26 do
// the same work, but 25 is for threads and 26 for handlers.
constexpr Th_Rule RULES[] = {
    {"Base", range(4, 11) | bits_of({14, 16, 19, 20, 22}) | range(24, 28) | bits_of({33}) | range(35, 38) | bits_of({42}),
     bits_of({11, 19, 26, 28, 36, 38})},
    {"Semap", range(4, 9) | bits_of({11, 12}), bits_of({7, 12})},
    {"Event", range(4, 11) | bits_of({13, 14}), bits_of({7, 9, 14})},
    {"Msgbx", range(4, 9), bits_of({7})},
    {"Fpool", range(4, 9) | bits_of({11, 12}), bits_of({8, 12})},
};
// One mask per library, in the order of RULES, so that each misused function number is reported
// once.
uint64_t logged[5];

bool valid_prio(int32_t p) { return p >= 1 && p <= 126; }

void write64(uint32_t at, uint64_t v) {
    iop_wr32(at, uint32_t(v));
    iop_wr32(at + 4, uint32_t(v >> 32));
}
uint64_t read64(uint32_t at) { return uint64_t(iop_rd32(at)) | uint64_t(iop_rd32(at + 4)) << 32; }

// Takes the address of a parameter block of five words: attributes, option, entry, stack size and
// priority. The order of the checks decides which code a block with several errors gets.
int32_t thread_create() {
    const uint32_t p = arg(0);
    const uint32_t attr = iop_rd32(p), option = iop_rd32(p + 4), entry = iop_rd32(p + 8), size = iop_rd32(p + 12);
    const int32_t prio = int32_t(iop_rd32(p + 16));
    if (attr & 0x1CFFFFF7) return -401;
    if (!valid_prio(prio)) return -403;
    if (entry & 3) return -402;
    if (size < 304) return -404;
    if (size >= 0x1C0001) return -400;
    // The same rounding as in sys_alloc, so the written-back size is the size of the block: 304
    // becomes 512.
    const uint32_t rounded = (size + 255) & 0x3FFF00;
    iop_wr32(p + 12, rounded);
    const uint32_t stack = sys_alloc(uint32_t(Sys_Alloc::High), rounded, 0);
    if (stack == 0) return -400;
    cpu::ram_touch(stack, rounded - 48);
    // The top 48 bytes keep their old contents; the rest of the stack is filled with 0xFF.
    for (uint32_t i = 0; i < rounded - 48; i++) cpu::ram[(stack + i) & 0x1FFFFF] = 0xFF;
    Iop_Thread* t = th_new(entry, stack, int32_t(rounded), uint32_t(cpu::state.r[28]), prio);
    t->attr = int32_t(attr);
    t->option = int32_t(option);
    if (ps2::cpu::debug_level > 0)
        core::eprintf_line("iop: thread %d entry %x prio %d stack %x", t->id, entry, prio, rounded);
    return t->id;
}

int32_t thread_start(uint32_t fno) {
    const int32_t id = int32_t(arg(0));
    if (id == 0) return -406;
    Iop_Thread* t = th_find(id);
    if (!t) return -407;
    if (t->status != Th_Status::Dormant) return -414;
    // The reset zeroes the registers and so must come before the arguments are stored. Number 6
    // passes one argument; number 7 passes two.
    th_ctx_reset(*t);
    t->prio = t->init_prio;
    t->ctx.r[4] = arg(1);
    if (fno == 7) t->ctx.r[5] = arg(2);
    th_wake(*t, 0);
    return 0;
}

// Id 0 means the calling thread. A thread that is queued loses its place when its priority is set,
// even to the value it already had.
int32_t thread_priority() {
    const int32_t id = int32_t(arg(0));
    int32_t prio = int32_t(arg(1));
    Iop_Thread* cur = th_find(iop_sched.cur);
    Iop_Thread* t = id == 0 ? cur : th_find(id);
    if (id != 0 && !t) return -407;
    if (t && t->status == Th_Status::Dormant) return -413;
    // Priority 0 stands for the caller's own priority, not the target's: a caller at 20 that
    // passes 0 for another thread sets that thread to 20.
    if (prio == 0) prio = cur ? cur->prio : IDLE_PRIO;
    if (!valid_prio(prio)) return -403;
    if (!t) return 0;
    t->prio = prio;
    switch (t->status) {
    case Th_Status::Ready:
        t->seq = iop_sched.tail++;
        if (cur && uint32_t(prio) < uint32_t(cur->prio)) iop_sched.resched = true;
        break;
    case Th_Status::Wait:
        // A waiter goes to the back only if bit 0 of its semaphore's attributes is set; otherwise
        // its place in the wait order stays.
        if (const Iop_Sema* s = sema_find(t->sema); s && (s->attr & 1)) t->seq = iop_sched.tail++;
        break;
    case Th_Status::Run:
        // An equal priority is enough to give way. A thread that drops from 20 to 30 while another
        // is ready at 30 joins the tail and runs after it.
        if (const Iop_Thread* best = th_best_ready(); best && uint32_t(best->prio) <= uint32_t(prio)) {
            th_ready(*t, false);
            th_switch();
        }
        break;
    default: break;
    }
    return 0;
}

struct Wait_Info {
    uint32_t code, type, object;
};
// The sema field holds the id of whatever the thread waits on, so the status decides how it is
// read. Wait with id 0 is a wait on the host and is reported without an object.
Wait_Info wait_info(const Iop_Thread& t) {
    switch (t.status) {
    case Th_Status::Dormant: return {16, 0, 0};
    case Th_Status::Ready: return {2, 0, 0};
    case Th_Status::Run: return {1, 0, 0};
    case Th_Status::Wait: return t.sema ? Wait_Info{4, 3, uint32_t(t.sema)} : Wait_Info{4, 4, 0};
    case Th_Status::Evf: return {4, 4, uint32_t(t.sema)};
    case Th_Status::Mbx: return {4, 5, uint32_t(t.sema)};
    case Th_Status::Lock: return {4, 3, 0};
    case Th_Status::Sleep: return {4, 1, 0};
    case Th_Status::Delay: return {4, 2, 0};
    case Th_Status::Start: return {4, 4, 0};
    }
    return {0, 0, 0};
}

int32_t thread_status() {
    const int32_t id = int32_t(arg(0));
    const uint32_t r = arg(1);
    const Iop_Thread* t = th_find(id == 0 ? iop_sched.cur : id);
    if (id != 0 && !t) return -407;
    uint32_t w[17] = {};
    // With id 0 and no thread running, the record shows a running state at the idle priority
    // instead of an error.
    if (!t) {
        w[2] = 1;
        w[7] = w[8] = IDLE_PRIO;
    } else {
        const Wait_Info wi = wait_info(*t);
        w[0] = uint32_t(t->attr);
        w[1] = uint32_t(t->option);
        w[2] = wi.code;
        w[3] = t->entry;
        w[4] = t->stack;
        w[5] = uint32_t(t->stacksize);
        w[6] = t->gp;
        w[7] = uint32_t(t->init_prio);
        w[8] = uint32_t(t->prio);
        w[9] = wi.type;
        w[10] = wi.object;
        w[11] = uint32_t(t->wakeups);
    }
    for (uint32_t i = 0; i < 17; i++) iop_wr32(r + 4 * i, w[i]);
    return 0;
}

// Expects a number that base_served accepted and a context that th_context_check passed; the
// default case relies on this to mean 43.
int32_t base_serve(uint32_t fno) {
    Iop_Thread* cur = th_find(iop_sched.cur);
    switch (fno) {
    case 4: return thread_create();
    case 5: {
        const int32_t id = int32_t(arg(0));
        if (id == 0) return -406;
        const Iop_Thread* t = th_find(id);
        if (!t) return -407;
        if (t->status != Th_Status::Dormant) return -414;
        // A dormant thread has no coroutine left, which th_remove insists on. It also frees the
        // stack.
        th_remove(id);
        return 0;
    }
    case 6:
    case 7: return thread_start(fno);
    case 8:
    case 9:
        if (!cur) return -100;
        th_exit(fno == 9);
        return 0;
    case 10:
    case 11: {
        const int32_t id = int32_t(arg(0));
        // A thread cannot end itself here, because th_end would destroy the coroutine this call is
        // running on.
        if (id == 0 || id == iop_sched.cur) return -406;
        Iop_Thread* t = th_find(id);
        if (!t) return -407;
        if (t->status == Th_Status::Dormant) return -413;
        t->status = Th_Status::Dormant;
        th_end(id);
        return 0;
    }
    case 14: return thread_priority();
    case 16:
        if (cur) {
            // At the tail, the caller lets ready threads of its own priority go first. If there
            // are none, the scheduler picks it again.
            th_ready(*cur, false);
            th_switch();
        }
        return 0;
    case 19: return th_release_wait(int32_t(arg(0)));
    case 20: return iop_sched.cur;
    case 22: return thread_status();
    case 24: return th_sleep();
    case 25:
    case 26: return th_wakeup(int32_t(arg(0)));
    case 27:
    case 28: {
        const int32_t id = int32_t(arg(0));
        if (fno == 28 && id == 0) return -406;
        Iop_Thread* t = th_find(id == 0 ? iop_sched.cur : id);
        if (!t) return -407;
        const int32_t n = t->wakeups;
        t->wakeups = 0;
        return n;
    }
    case 33:
        // Widened to 64 bits before the multiplication, so a large delay does not wrap.
        if (cur) cur->wake_at = uint64_t(arg(0)) * IOP_SLICE / 1000 + iop_clock();
        return th_block(Th_Status::Delay, 0);
    case 34: write64(arg(0), iop_clock() + CLOCK_RATE); return 0;
    case 35:
    case 36: return alarm_set(arg(0), arg(1), arg(2));
    case 37:
    case 38: return alarm_cancel(arg(0), arg(1));
    // Microseconds to cycles: 1000 gives 36864.
    case 39: write64(arg(1), uint64_t(arg(0)) * CLOCK_RATE / 1000000); return 0;
    case 40: {
        const uint64_t c = read64(arg(0));
        iop_wr32(arg(1), uint32_t(c / CLOCK_RATE));
        // The remainder is below one second, so the product fits in 64 bits. A clock of 55296000
        // splits into 1 second and 500000 microseconds.
        iop_wr32(arg(2), uint32_t(c % CLOCK_RATE * 1000000 / CLOCK_RATE));
        return 0;
    }
    case 42: return cur ? cur->prio : IDLE_PRIO;
    default: return int32_t(uint32_t(iop_clock() + CLOCK_RATE));  // 43
    }
}

bool base_served(uint32_t fno) {
    return fno < 64 && ((range(4, 11) | bits_of({14, 16, 19, 20, 22}) | range(24, 28) | range(33, 40) |
                         bits_of({42, 43})) >> fno & 1);
}

}  // namespace

// True means the call must be refused. Sleep, number 24, is not handler-only, so during a handler
// run the two flags differ and the result is true.
bool th_context_check(Th_Lib lib, uint32_t fno) {
    if (fno >= 64) return false;
    const Th_Rule& rule = RULES[size_t(lib)];
    if (!(rule.covered >> fno & 1)) return false;
    const bool intr_only = rule.intr_only >> fno & 1;
    if (intr_only == iop_sched.intr) return false;
    uint64_t& said = logged[size_t(lib)];
    if (ps2::cpu::debug_level > 0 && !(said >> fno & 1)) {
        said |= 1ull << fno;
        core::eprintf_line("iop: %v fno %d in the wrong context (intr %v) ra %08x", rule.name, fno, iop_sched.intr,
                           uint32_t(cpu::state.r[31]));
    }
    return true;
}

// A result of 0 means the number is not served at all. A refusal for wrong context still counts as
// served and hands -100 to the guest.
uint64_t th_base(uint32_t fno) {
    if (!base_served(fno)) return 0;
    if (th_context_check(Th_Lib::Base, fno)) return served(-100);
    return served(base_serve(fno));
}

}  // namespace ps2::iop
