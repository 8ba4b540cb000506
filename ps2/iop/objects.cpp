// The IOP kernel's counting semaphores, event flags, message boxes and pools
// of fixed-size blocks, served to modules by function number. The objects are
// plain records in the scheduler record, so they are saved and restored with
// it; waiting threads block through the scheduler and are woken with the code
// their call returns.
#include "core/core.h"
#include "ps2/cpu/cpu_calls.h"
#include "ps2/iop/iop.h"
#include "psx/cpu/cpu.h"

namespace ps2::iop {

namespace cpu = psx::cpu;

namespace {

constexpr uint32_t RAM_MASK = 0x1FFFFF;
// Message links live in IOP RAM, where module code can overwrite them, so the walk in mbx_put
// needs a bound to be sure to end.
constexpr uint32_t MBX_WALK_MAX = 0x40000;

uint32_t arg(int n) { return uint32_t(cpu::state.r[4 + n]); }
uint64_t served(int32_t v0) { return TH_SERVED | uint32_t(v0); }

// The pointer returned refers into the vector, so adding or erasing a record may invalidate it.
template <typename T>
T* find_by_id(core::Emu_Vector<T>& list, int32_t id) {
    for (T& o : list)
        if (o.id == id) return &o;
    return nullptr;
}

// Removes the record, then wakes every thread that waited on it with -425.
template <typename T>
void object_delete(core::Emu_Vector<T>& list, size_t index, Th_Status waiting) {
    // The id is copied out because it is still needed to match waiters after the record is erased.
    const int32_t id = list[index].id;
    list.erase(list.begin() + ptrdiff_t(index));
    for (size_t i = 0; i < iop_sched.threads.size(); i++) {
        Iop_Thread& t = iop_sched.threads[i];
        if (t.status == waiting && t.sema == id) th_wake(t, -425);
    }
}

// Arrival order, or priority then arrival when by_prio.
template <typename T>
size_t index_of(const core::Emu_Vector<T>& list, int32_t id) {
    // The search has no end test, so the id must be in the list; the callers look the object up
    // first.
    size_t i = 0;
    while (list[i].id != id) i++;
    return i;
}

// Picks the thread to wake, or null if none waits. With by_prio the lowest priority number wins
// and the lower seq breaks ties; otherwise seq alone decides. Given priority 20 with seq 5 and
// priority 10 with seq 9, by_prio picks the second and arrival order the first.
Iop_Thread* waiter(Th_Status status, int32_t id, bool by_prio) {
    Iop_Thread* best = nullptr;
    for (Iop_Thread& t : iop_sched.threads) {
        if (t.status != status || t.sema != id) continue;
        if (!best || (by_prio && uint32_t(t.prio) < uint32_t(best->prio)) ||
            ((!by_prio || t.prio == best->prio) && t.seq < best->seq))
            best = &t;
    }
    return best;
}

int32_t waiters(Th_Status status, int32_t id) {
    int32_t n = 0;
    for (const Iop_Thread& t : iop_sched.threads) n += t.status == status && t.sema == id;
    return n;
}

// ---------------------------------------------------------------------------
// Semaphores.

int32_t sema_wait(int32_t id) {
    // The result is used without a null test because sema_serve has already found this id.
    Iop_Sema* s = sema_find(id);
    if (s->count >= 1) {
        s->count -= 1;
        return 0;
    }
    // The count stays untouched here and also when a signal wakes the thread, since the signal
    // hands its unit straight to the waiter.
    return th_block(Th_Status::Wait, id);
}

int32_t sema_serve(uint32_t fno) {
    if (fno == 4) {
        const uint32_t p = arg(0);
        const int32_t attr = int32_t(iop_rd32(p));
        // Only attribute bits 0x001 and 0x100 are accepted. Bit 0x001 makes signals choose the
        // waiter by priority.
        if (uint32_t(attr) & 0xFFFFFEFE) return -401;
        Iop_Sema s{};
        s.id = iop_sched.next_semid++;
        s.attr = attr;
        s.option = int32_t(iop_rd32(p + 4));
        // The starting count is kept separately because the status call reports it beside the
        // current one.
        s.count = s.initial = int32_t(iop_rd32(p + 8));
        s.max = int32_t(iop_rd32(p + 12));
        iop_sched.semas.push_back(s);
        return s.id;
    }
    const int32_t id = int32_t(arg(0));
    Iop_Sema* s = sema_find(id);
    if (!s) return -408;
    switch (fno) {
    case 5: sema_delete(index_of(iop_sched.semas, id)); return 0;
    case 6:
    case 7:
        // A waiting thread takes the unit directly, so the count does not rise. Raising it as well
        // would let a second thread through on the same signal.
        if (Iop_Thread* t = waiter(Th_Status::Wait, id, s->attr & 1)) {
            th_wake(*t, 0);
            return 0;
        }
        if (s->count >= s->max) return -420;
        s->count += 1;
        return 0;
    case 8: return sema_wait(id);
    case 9:
        // This is the call that does not wait: an empty semaphore returns -419 instead of
        // blocking.
        if (s->count == 0) return -419;
        s->count -= 1;
        return 0;
    // Fills six words, 24 bytes, the last being the number of threads waiting now.
    default: {  // 11, 12
        const uint32_t r = arg(1);
        iop_wr32(r, uint32_t(s->attr));
        iop_wr32(r + 4, uint32_t(s->option));
        iop_wr32(r + 8, uint32_t(s->initial));
        iop_wr32(r + 12, uint32_t(s->max));
        iop_wr32(r + 16, uint32_t(s->count));
        iop_wr32(r + 20, uint32_t(waiters(Th_Status::Wait, id)));
        return 0;
    }
    }
}

// ---------------------------------------------------------------------------
// Event flags.

bool evf_match(uint32_t bits, uint32_t pattern, uint32_t mode) {
    // Mode bit 1 accepts any one of the pattern's bits; without it all are needed. Bits 0101
    // against pattern 0011 match in the first case but not in the second.
    return (mode & 1) ? (pattern & bits) != 0 : (pattern & bits) == pattern;
}

// Hands the flag's bits to a satisfied waiter: writes them to its result and
// clears the flag for a clear-mode wait.
void evf_deliver(Iop_Evf& e, uint32_t res, uint32_t mode) {
    // The bits must be written before they are cleared, so the waiter sees the value that
    // satisfied it.
    if (res) iop_wr32(res, e.bits);
    // Clearing drops the whole flag, not just the bits in the waiter's pattern.
    if (mode & 0x10) e.bits = 0;
}

// Wakes satisfied waiters one at a time, earliest seq first, and tests again after each, because a
// clear-mode waiter empties the flag for those behind it. If two threads wait for bit 1 and the
// first clears, the second stays blocked.
void evf_release(int32_t id) {
    for (;;) {
        Iop_Evf* e = evf_find(id);
        // Patterns are never zero, as evf_wait refuses them, so an empty flag can satisfy nobody.
        if (!e || e->bits == 0) return;
        Iop_Thread* best = nullptr;
        for (Iop_Thread& t : iop_sched.threads)
            if (t.status == Th_Status::Evf && t.sema == id && evf_match(e->bits, t.evf_bits, t.evf_mode) &&
                (!best || t.seq < best->seq))
                best = &t;
        if (!best) return;
        evf_deliver(*e, best->evf_res, best->evf_mode);
        th_wake(*best, 0);
    }
}

int32_t evf_wait(uint32_t fno) {
    const int32_t id = int32_t(arg(0));
    const uint32_t pattern = arg(1), mode = arg(2), res = arg(3);
    // Only 0x01 (any bit) and 0x10 (clear afterwards) are valid mode bits.
    if (mode & ~0x11u) return -405;
    // A zero pattern would match at once when all bits are required and could never match in
    // any-bit mode.
    if (pattern == 0) return -423;
    Iop_Evf* e = evf_find(id);
    if (!e) return -409;
    // Without attribute bit 2 the flag takes one waiter at a time. The test precedes the match, so
    // a second caller gets -422 even if the bits it wants are already set, and so does a poll.
    if (!(e->attr & 2) && waiters(Th_Status::Evf, id) > 0) return -422;
    if (evf_match(e->bits, pattern, mode)) {
        evf_deliver(*e, res, mode);
        return 0;
    }
    if (fno == 11) return -421;
    Iop_Thread* t = th_find(iop_sched.cur);
    // The wait terms must be in the thread record before it blocks, because evf_release reads them
    // there when another call sets bits.
    if (t) {
        t->evf_bits = pattern;
        t->evf_mode = mode;
        t->evf_res = res;
    }
    return th_block(Th_Status::Evf, id);
}

int32_t evf_serve(uint32_t fno) {
    if (fno == 4) {
        const uint32_t p = arg(0);
        const int32_t attr = int32_t(iop_rd32(p));
        if (uint32_t(attr) & ~2u) return -401;
        Iop_Evf e{};
        e.id = iop_sched.next_evfid++;
        e.attr = attr;
        e.option = int32_t(iop_rd32(p + 4));
        e.initial = e.bits = iop_rd32(p + 8);
        iop_sched.evfs.push_back(e);
        return e.id;
    }
    // These two go ahead of the lookup because evf_wait checks mode and pattern before the id: a
    // bad mode gives -405 even for an unknown flag.
    if (fno == 10 || fno == 11) return evf_wait(fno);
    const int32_t id = int32_t(arg(0));
    Iop_Evf* e = evf_find(id);
    if (!e) return -409;
    switch (fno) {
    case 5: evf_delete(index_of(iop_sched.evfs, id)); return 0;
    case 6:
    case 7:
        e->bits |= arg(1);
        evf_release(id);
        return 0;
    case 8:
    // The argument is a mask of bits to keep: 0x7 with 0xFFFFFFFD leaves 0x5. No waiter is
    // checked, since removing bits cannot satisfy one.
    case 9: e->bits &= arg(1); return 0;
    default: {  // 13, 14
        const uint32_t r = arg(1);
        iop_wr32(r, uint32_t(e->attr));
        iop_wr32(r + 4, uint32_t(e->option));
        iop_wr32(r + 8, e->initial);
        iop_wr32(r + 12, e->bits);
        iop_wr32(r + 16, uint32_t(waiters(Th_Status::Evf, id)));
        return 0;
    }
    }
}

// ---------------------------------------------------------------------------
// Message boxes: the messages form a ring through their link words, `last`
// pointing at the newest and its link at the one received first.

uint32_t link_of(uint32_t m) { return iop_rd32(m); }
void link_set(uint32_t m, uint32_t to) { iop_wr32(m, to); }
// The priority byte follows the four-byte link. It is read from the RAM array directly, so the
// address has to be masked here.
uint8_t prio_of(uint32_t m) { return cpu::ram[(m + 4) & RAM_MASK]; }

void mbx_put(Iop_Mbx& b, uint32_t m) {
    b.count += 1;
    // A lone message links to itself, which makes it both the newest and the first to be received.
    if (b.last == 0) {
        link_set(m, m);
        b.last = m;
        return;
    }
    // With attribute bit 4 the ring is kept by priority, lowest number first. The walk starts at
    // the first message and stops before the first one with a larger number, so equal priorities
    // keep arrival order: putting a 3 into 1, 3, 5 places it between the old 3 and the 5.
    if (b.attr & 4) {
        const uint8_t p = prio_of(m);
        uint32_t before = b.last;  // the message that m will follow
        for (uint32_t steps = 0; steps < MBX_WALK_MAX; steps++) {
            const uint32_t at = link_of(before);
            if (prio_of(at) > p) {
                link_set(m, at);
                link_set(before, m);
                return;
            }
            // Every message has been compared and none has a larger number, so the new one goes in
            // at the end below.
            if (at == b.last) break;
            before = at;
            if (steps + 1 == MBX_WALK_MAX) {
                static bool said = false;
                if (!said && ps2::cpu::debug_level > 0) {
                    said = true;
                    core::eprintf_line(
                        "iop: mbx %d ring has no way back to its last message %08x; message %08x goes in as the newest",
                        b.id, b.last, m);
                }
            }
        }
    }
    // The new message must take over the link to the first message before the old last one is
    // redirected; in the other order the rest of the ring would be lost.
    link_set(m, link_of(b.last));
    link_set(b.last, m);
    b.last = m;
}

uint32_t mbx_take(Iop_Mbx& b) {
    // The box must hold a message; the caller checks the count first.
    b.count -= 1;
    const uint32_t first = link_of(b.last);
    // When the last message links to itself it is the only one, and last goes back to 0, the mark
    // of an empty box.
    if (first == b.last) b.last = 0;
    else link_set(b.last, link_of(first));
    return first;
}

int32_t mbx_serve(uint32_t fno) {
    if (fno == 4) {
        const uint32_t p = arg(0);
        const int32_t attr = int32_t(iop_rd32(p));
        // Only bits 1 and 4 are accepted: 1 orders the waiting threads by priority, 4 the
        // messages.
        if (uint32_t(attr) & 0xFFFFFFFA) return -401;
        Iop_Mbx b{};
        b.id = iop_sched.next_mbxid++;
        b.attr = attr;
        b.option = int32_t(iop_rd32(p + 4));
        iop_sched.mbxs.push_back(b);
        return b.id;
    }
    // The receiving calls have the result address in the first argument and the box id in the
    // second; the others start with the id.
    const bool receive = fno == 8 || fno == 9;
    const int32_t id = int32_t(receive ? arg(1) : arg(0));
    Iop_Mbx* b = mbx_find(id);
    if (!b) return -410;
    switch (fno) {
    case 5: mbx_delete(index_of(iop_sched.mbxs, id)); return 0;
    case 6:
    case 7:
        // If a thread is already waiting, the message address is written straight to the place it
        // gave and the ring is not touched.
        if (Iop_Thread* t = waiter(Th_Status::Mbx, id, b->attr & 1)) {
            iop_wr32(t->msg_res, arg(1));
            th_wake(*t, 0);
        } else {
            mbx_put(*b, arg(1));
        }
        return 0;
    default: {  // 8, 9
        if (b->count > 0) {
            iop_wr32(arg(0), mbx_take(*b));
            return 0;
        }
        if (fno == 9) return -424;
        // The result address has to be stored before blocking, because a later send writes the
        // message through it.
        if (Iop_Thread* t = th_find(iop_sched.cur)) t->msg_res = arg(0);
        return th_block(Th_Status::Mbx, id);
    }
    }
}

// ---------------------------------------------------------------------------
// Pools of fixed-size blocks; nothing here ever blocks.

bool fpl_valid(const Iop_Fpl& f, uint32_t a) {
    // A valid address is the start of a block. With base 0x1000 and four 16-byte blocks, 0x1010
    // passes, while 0x1014 (inside a block) and 0x1040 (past the end) fail. The size is multiplied
    // in 64 bits so that it cannot wrap.
    const uint64_t off = uint64_t(a) - f.base;
    return a >= f.base && off < uint64_t(f.block_size) * f.blocks && off % f.block_size == 0;
}

// Walks the free list, at most `blocks` steps and never past a bad link;
// returns its length and whether `a` lies on it.
struct Fpl_Walk {
    uint32_t length;
    bool holds;
};
Fpl_Walk fpl_walk(const Iop_Fpl& f, uint32_t a) {
    Fpl_Walk w{0, false};
    // Each free block holds the address of the next in its first word. The step limit ends the
    // walk even if the links form a loop.
    for (uint32_t at = f.free; at != 0 && w.length < f.blocks && fpl_valid(f, at); at = iop_rd32(at)) {
        w.length += 1;
        if (at == a) w.holds = true;
    }
    return w;
}

int32_t fpl_create() {
    const uint32_t p = arg(0);
    const int32_t attr = int32_t(iop_rd32(p));
    const uint32_t size = iop_rd32(p + 8), blocks = iop_rd32(p + 12);
    if (uint32_t(attr) & 0xFFFFFDFE) return -401;
    if (size == 0 || blocks == 0) return -427;
    if (size >= 0x200001) return -400;
    // Rounds up to whole words so each block can hold its link: 10 becomes 12. Sizes are at most
    // 0x200000 here, so the mask clears only the two low bits and the result is never 0.
    const uint32_t rounded = (size + 3) & 0x7FFFFC;
    // The product needs 64 bits: blocks of 4 bytes times 0x40000000 would wrap to 0 in 32 bits and
    // pass the limit.
    const uint64_t total = uint64_t(rounded) * blocks;
    if (total >= 0x200001) return -400;
    const uint32_t base = sys_alloc(uint32_t((attr & 0x200) ? Sys_Alloc::High : Sys_Alloc::Low), uint32_t(total), 0);
    if (base == 0) return -400;
    // Chains all blocks into the free list: three 16-byte blocks at 0x1000 link 0x1000 to 0x1010
    // to 0x1020, and the last holds 0.
    for (uint32_t i = 0; i < blocks; i++) iop_wr32(base + i * rounded, i + 1 < blocks ? base + (i + 1) * rounded : 0);
    Iop_Fpl f{};
    f.id = iop_sched.next_fplid++;
    f.attr = attr;
    f.option = int32_t(iop_rd32(p + 4));
    f.block_size = rounded;
    f.blocks = blocks;
    f.base = f.free = base;
    iop_sched.fpls.push_back(f);
    return f.id;
}

int32_t fpl_serve(uint32_t fno) {
    if (fno == 4) return fpl_create();
    const int32_t id = int32_t(arg(0));
    Iop_Fpl* f = fpl_find(id);
    if (!f) return -412;
    switch (fno) {
    case 5: {
        const uint32_t base = f->base;
        sys_free(base);
        // The record is erased directly, without object_delete, because no thread ever waits on a
        // pool.
        for (size_t i = 0; i < iop_sched.fpls.size(); i++)
            if (iop_sched.fpls[i].id == id) {
                iop_sched.fpls.erase(iop_sched.fpls.begin() + ptrdiff_t(i));
                break;
            }
        return 0;
    }
    case 7:
    case 8: {
        if (f->free == 0) return -400;
        // The link must be read before the block is handed out, as its owner may then overwrite
        // that word.
        const uint32_t block = f->free, link = iop_rd32(block);
        // The link is checked before it becomes the head of the list. On a bad one the head stays
        // where it is and the call fails as if the pool were empty.
        if (link != 0 && !fpl_valid(*f, link)) {
            static bool said = false;
            if (!said) {
                said = true;
                core::eprintf_line("iop: pool %d's free block %08x links to %08x, not a block of the pool; KE_NO_MEMORY",
                                   id, block, link);
            }
            return -400;
        }
        f->free = link;
        return int32_t(block);
    }
    case 9: {
        const uint32_t a = arg(1);
        // Only the start of a block that is not already free may come back; adding a listed block
        // again would turn the free list into a loop.
        if (!fpl_valid(*f, a) || fpl_walk(*f, a).holds) return -426;
        // The old head goes into the block before the block becomes the head, or the rest of the
        // list would be lost.
        iop_wr32(a, f->free);
        f->free = a;
        return 0;
    }
    default: {  // 11, 12
        const uint32_t r = arg(1);
        iop_wr32(r, uint32_t(f->attr));
        iop_wr32(r + 4, uint32_t(f->option));
        iop_wr32(r + 8, f->block_size);
        iop_wr32(r + 12, f->blocks);
        // The free count is not stored but found by walking the list; the 0 passed in matches no
        // block.
        iop_wr32(r + 16, fpl_walk(*f, 0).length);
        for (uint32_t k = 20; k < 40; k += 4) iop_wr32(r + k, 0);
        return 0;
    }
    }
}

}  // namespace

void sema_delete(size_t index) { object_delete(iop_sched.semas, index, Th_Status::Wait); }
void evf_delete(size_t index) { object_delete(iop_sched.evfs, index, Th_Status::Evf); }
void mbx_delete(size_t index) { object_delete(iop_sched.mbxs, index, Th_Status::Mbx); }

Iop_Sema* sema_find(int32_t id) { return find_by_id(iop_sched.semas, id); }
Iop_Evf* evf_find(int32_t id) { return find_by_id(iop_sched.evfs, id); }
Iop_Mbx* mbx_find(int32_t id) { return find_by_id(iop_sched.mbxs, id); }
Iop_Fpl* fpl_find(int32_t id) { return find_by_id(iop_sched.fpls, id); }

uint64_t th_semap(uint32_t fno) {
    // Numbers turned away here return 0 without the served flag. The filter also protects the
    // default case of sema_serve, which treats whatever is left as a status request.
    if (fno < 4 || fno > 12 || fno == 10) return 0;
    // The context check runs before any argument is read, and a call it refuses counts as served
    // with -100.
    if (th_context_check(Th_Lib::Semap, fno)) return served(-100);
    return served(sema_serve(fno));
}

uint64_t th_event(uint32_t fno) {
    if (fno < 4 || fno > 14 || fno == 12) return 0;
    if (th_context_check(Th_Lib::Event, fno)) return served(-100);
    return served(evf_serve(fno));
}

uint64_t th_msgbx(uint32_t fno) {
    if (fno < 4 || fno > 9) return 0;
    if (th_context_check(Th_Lib::Msgbx, fno)) return served(-100);
    return served(mbx_serve(fno));
}

uint64_t th_fpool(uint32_t fno) {
    // Numbers 6 and 10 must be kept out, because fpl_serve would otherwise answer them as status
    // requests.
    if (fno < 4 || fno > 12 || fno == 6 || fno == 10) return 0;
    if (th_context_check(Th_Lib::Fpool, fno)) return served(-100);
    return served(fpl_serve(fno));
}

}  // namespace ps2::iop
