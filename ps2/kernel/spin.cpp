// Spin detection's kernel side: the thread table snapshot taken when a
// spinning thread yields with the rotate call, its comparison after a lap,
// and the shift of the threads' time stamps after laps were skipped.
#include <cstring>
#include <vector>

#include "ps2/cpu/cpu_calls.h"
#include "ps2/kernel/kernel_internal.h"
#include "ps2/mem/mem.h"

namespace ps2::kernel {

namespace {

// Host-side: neither snapshots nor save states carry it.
struct Spin_Snapshot {
    int64_t thread_end = 0;
    Thread* current = nullptr;
    int64_t seq = 0;
    Thread* slots[THREAD_SLOTS] = {};
    std::vector<Thread> copies = std::vector<Thread>(THREAD_SLOTS);
};
Spin_Snapshot g_snap;

// All of the register record but the time and the unwind flag.
bool regs_same(const cpu::Cpu& a, const cpu::Cpu& b) {
    constexpr size_t from = offsetof(cpu::Cpu, r);
    constexpr size_t to = offsetof(cpu::Cpu, cop0) + sizeof(a.cop0);
    return std::memcmp(reinterpret_cast<const uint8_t*>(&a) + from, reinterpret_cast<const uint8_t*>(&b) + from,
                       to - from) == 0;
}

bool running(const Thread& t) { return t.status == Thread_Status::Run || t.status == Thread_Status::Ready; }

}  // namespace

void spin_snapshot() {
    if (mem::store_probe && !(cpu::spin_dirty & 4)) {
        g_snap.thread_end = k.thread_end;
        g_snap.current = k.current;
        g_snap.seq = k.seq;
        for (int64_t i = 0; i < k.thread_end; ++i) {
            g_snap.slots[i] = k.threads[i];
            if (k.threads[i]) g_snap.copies[size_t(i)] = *k.threads[i];
        }
    }
    cpu::spin_dirty |= 4;
}

bool spin_same() {
    if (k.current != g_snap.current || k.thread_end != g_snap.thread_end) return false;
    const int64_t grown = k.seq - g_snap.seq;
    for (int64_t i = 0; i < k.thread_end; ++i) {
        if (k.threads[i] != g_snap.slots[i]) return false;
        const Thread* t = k.threads[i];
        if (!t) continue;
        const Thread& s = g_snap.copies[size_t(i)];
        if (t->status != s.status || t->prio != s.prio || t->wait != s.wait || t->wait_id != s.wait_id ||
            t->wait_result != s.wait_result || t->wakeups != s.wakeups || t->syscall_pc != s.syscall_pc)
            return false;
        if (!regs_same(t->regs, s.regs)) return false;
        if (t->seq != s.seq && t->seq - s.seq != grown) return false;
    }
    for (int64_t i = 0; i < k.thread_end; ++i) {
        const Thread* a = k.threads[i];
        if (!a) continue;
        for (int64_t j = i + 1; j < k.thread_end; ++j) {
            const Thread* b = k.threads[j];
            if (!b || a->prio != b->prio) continue;
            bool a_moved = a->seq != g_snap.copies[size_t(i)].seq;
            bool b_moved = b->seq != g_snap.copies[size_t(j)].seq;
            if (a_moved == b_moved) continue;
            bool both_run = running(*a) && running(*b);
            bool same_sema = a->wait == Wait_Kind::Sema && b->wait == Wait_Kind::Sema && a->wait_id == b->wait_id;
            if (both_run || same_sema) return false;
        }
    }
    return true;
}

void spin_shift(uint64_t laps, uint64_t lap) {
    const int64_t c = int64_t(laps * uint64_t(k.seq - g_snap.seq));
    for (int64_t i = 0; i < k.thread_end; ++i) {
        Thread* t = k.threads[i];
        if (!t) continue;
        const Thread& s = g_snap.copies[size_t(i)];
        if (t->seq != s.seq) t->seq += c;
        if (t->regs.cycles != s.regs.cycles) t->regs.cycles += laps * lap;
    }
    k.seq += c;
}

bool spin_may_arm() { return true; }
bool spin_may_skip() { return true; }

}  // namespace ps2::kernel
