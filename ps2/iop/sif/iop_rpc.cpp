// RPC servers that the game's own IOP modules register through sifcmd: the
// registry of servers and of the queues their threads serve, the EE calls
// waiting for those threads, the server loop that runs each call as IOP code
// on its thread and answers the EE with an RPC end, and the clean-up when a
// thread ends, when module memory goes and when a failed load is undone.
#include <algorithm>
#include <cstring>

#include "core/core.h"
#include "ps2/cpu/cpu_calls.h"
#include "ps2/iop/sif/sif_internal.h"
#include "psx/cpu/cpu.h"

namespace ps2::iop::sif {

namespace cpu = psx::cpu;

// Runs the RPC servers of IOP modules on their own threads. A server belongs to a queue by the
// address qd, and a queue names the thread that serves it; both tables and the waiting requests
// are packed arrays in iop_rpc. rpc_deliver copies a call's data into the server's buffer, appends
// a request and wakes the thread. The thread takes requests with rpc_take, and rpc_exec calls the
// server function and sends the end to the EE. Removing an entry shifts the later ones down, so
// indices and pointers into the tables do not survive a removal.
Iop_Rpc iop_rpc;

namespace {

constexpr uint8_t COMPAT_IOP_SERVER = 18;
constexpr uint8_t COMPAT_IOP_BUSY = 19;
constexpr uint32_t CMD_RPC_END = 0x80000008u;
constexpr uint32_t CMD_RPC_CALL = 0x8000000Au;

// MIPS passes the first four arguments in r4 to r7, so n runs from 0 to 3 here.
uint32_t arg(int n) { return uint32_t(cpu::state.r[4 + n]); }
// Arguments past the fourth lie on the caller's stack from sp + 16.
uint32_t stack_arg(int n) { return iop_rd32(uint32_t(cpu::state.r[29]) + 16 + 4 * uint32_t(n - 4)); }

Iop_Rpc_Queue* queue_of(uint32_t qd) {
    for (int64_t i = 0; i < iop_rpc.n_queues; ++i)
        if (iop_rpc.queues[i].qd == qd) return &iop_rpc.queues[i];
    return nullptr;
}

// The index is also the order of registration, which rpc_find_server uses as a rank.
int64_t queue_index(uint32_t qd) {
    for (int64_t i = 0; i < iop_rpc.n_queues; ++i)
        if (iop_rpc.queues[i].qd == qd) return i;
    return -1;
}

// Reports a call that will get no answer. It changes no table; the caller removes the request.
void no_end(const Iop_Rpc_Req& r) {
    core::compat_unknown(COMPAT_IOP_SERVER, r.sid, r.fno, 0, 0, r.client);
    core::eprintf_line("iop: rpc %08x fno %d gets no RPC_END", r.sid, r.fno);
}

// Drops the waiting requests that match, reporting each; order of the rest kept.
template <class Match>
void reqs_drop(Match match) {
    // The array is packed in place. kept is at most i, so a write lands on an entry that has
    // already been read.
    int64_t kept = 0;
    for (int64_t i = 0; i < iop_rpc.n_reqs; ++i) {
        const Iop_Rpc_Req r = iop_rpc.reqs[i];
        if (match(r)) no_end(r);
        else iop_rpc.reqs[kept++] = r;
    }
    iop_rpc.n_reqs = kept;
}

void server_remove(int64_t index) {
    // The address is saved first because the shift below overwrites this entry, and the waiting
    // requests are matched by it afterwards.
    const uint32_t sd = iop_rpc.servers[index].sd;
    std::copy(iop_rpc.servers + index + 1, iop_rpc.servers + iop_rpc.n_servers, iop_rpc.servers + index);
    iop_rpc.n_servers -= 1;
    iop_rpc.servers[iop_rpc.n_servers] = {};
    reqs_drop([&](const Iop_Rpc_Req& r) { return r.sd == sd; });
}

// Removes the queue, its waiting requests and its servers; the index it had, or -1.
int64_t queue_remove(uint32_t qd) {
    const int64_t at = queue_index(qd);
    if (at < 0) return -1;
    std::copy(iop_rpc.queues + at + 1, iop_rpc.queues + iop_rpc.n_queues, iop_rpc.queues + at);
    iop_rpc.n_queues -= 1;
    iop_rpc.queues[iop_rpc.n_queues] = {};
    reqs_drop([&](const Iop_Rpc_Req& r) { return r.qd == qd; });
    // server_remove shifts later servers down, so the walk goes from the end, where a shift moves
    // only entries already checked.
    for (int64_t i = iop_rpc.n_servers; i-- > 0;)
        if (iop_rpc.servers[i].qd == qd) server_remove(i);
    return at;
}

void queue_gone(uint32_t qd) {
    if (ps2::cpu::debug_level > 0) core::eprintf_line("iop: rpc queue %x gone", qd);
    // The request being served is no longer in the waiting list, so it must be reported here,
    // before the queue's record is lost.
    if (const Iop_Rpc_Queue* q = queue_of(qd); q && q->busy) no_end(q->cur);
    queue_remove(qd);
}

bool thread_live(int32_t id) {
    const Iop_Thread* t = th_find(id);
    return t && t->status != Th_Status::Dormant;
}

// A server's receive buffer must hold the call's data: inside IOP RAM, at
// most 0xFF00 bytes, and within the memory block it starts in, or wholly in
// free memory above the kernel's area. A buffer that starts in free memory
// and runs into a module's block would have the call overwrite that module.
bool buffer_ok(uint32_t addr, uint32_t size) {
    // A call without data needs no buffer, so even a null address passes.
    if (size == 0) return true;
    addr &= 0x1FFFFFFF;
    if (size > SYS_RANGE_MAX || addr >= 0x200000 || uint64_t(addr) + size > 0x200000) return false;
    // The subtraction is unsigned: an address below the block wraps to a huge value and fails the
    // comparison, so one test covers both ends. For a block at 0x2000, address 0x1000 gives
    // 0xFFFFF000.
    for (const Sys_Block& b : sys_blocks)
        if (addr - uint32_t(b.addr) < uint32_t(b.size)) return uint64_t(addr) + size <= uint64_t(b.addr) + b.size;
    if (addr < SYS_FLOOR) return false;
    // The buffer starts in free memory here, so it is enough that no block begins inside its
    // range.
    for (const Sys_Block& b : sys_blocks)
        if (uint32_t(b.addr) > addr && uint32_t(b.addr) < uint64_t(addr) + size) return false;
    return true;
}

bool in_blocks(std::span<const Sys_Block> blocks, uint32_t addr) { return block_find(blocks, addr); }

void set_queue(uint32_t qd, int32_t thread) {
    // Registering a known queue again keeps its place in the order but makes it idle and forgets
    // its current request.
    if (Iop_Rpc_Queue* q = queue_of(qd)) {
        *q = Iop_Rpc_Queue{qd, thread, false, {}};
        return;
    }
    if (iop_rpc.n_queues >= RPC_QUEUES) {
        core::eprintf_line("iop: rpc queue %x: no room", qd);
        return;
    }
    iop_rpc.queues[iop_rpc.n_queues++] = Iop_Rpc_Queue{qd, thread, false, {}};
}

void register_server(uint32_t sid, uint32_t sd, uint32_t qd) {
    // A server is identified by its record address sd, not by sid: the same sd replaces the entry
    // in place, while one sid may be registered under several records.
    for (int64_t i = 0; i < iop_rpc.n_servers; ++i)
        if (iop_rpc.servers[i].sd == sd) {
            iop_rpc.servers[i] = {sid, sd, qd};
            return;
        }
    if (iop_rpc.n_servers >= RPC_SERVERS) {
        core::compat_unknown(COMPAT_IOP_SERVER, sid, uint32_t(-1), 0, 0, 0);
        core::eprintf_line("iop: rpc server %08x: no room, left to the HLE", sid);
        return;
    }
    iop_rpc.servers[iop_rpc.n_servers++] = {sid, sd, qd};
    if (ps2::cpu::debug_level > 0) core::eprintf_line("iop: rpc server %08x registered, sd %x qd %x", sid, sd, qd);
}

}  // namespace

// ---------------------------------------------------------------------------
// Delivery from the EE and the serving thread's side.

int64_t rpc_find_server(uint32_t sid) {
    // When several servers share a sid, the one on the earliest registered queue wins, so queue 1
    // beats queue 3. The strict comparison lets the first registered server win a tie, and a
    // server whose queue is unknown ranks behind all known queues.
    int64_t best = -1, best_rank = 0;
    for (int64_t i = 0; i < iop_rpc.n_servers; ++i) {
        if (iop_rpc.servers[i].sid != sid) continue;
        const int64_t q = queue_index(iop_rpc.servers[i].qd);
        const int64_t rank = q < 0 ? RPC_QUEUES : q;
        if (best < 0 || rank < best_rank) best = i, best_rank = rank;
    }
    return best;
}

// False means that no module server took the call. True means the call ends here, including the
// case where it is dropped because the request list is full.
bool rpc_deliver(std::span<const uint8_t> packet, uint32_t sid) {
    const int64_t at = rpc_find_server(sid);
    if (at < 0) return false;
    const Iop_Rpc_Server s = iop_rpc.servers[at];
    // The call's words start after a 16-byte header, so w(0) is at byte 16 and w(9) at 52; word 8
    // is not used.
    auto w = [&](size_t n) { return buf_word(packet, 16 + 4 * n); };
    Iop_Rpc_Req r{w(0), w(1), w(2), w(3), w(4), w(5), w(6), w(7), w(9), sid, s.sd, s.qd};
    Iop_Rpc_Queue* q = queue_of(s.qd);
    // A queue whose thread is gone or dormant could not serve the call, so it is removed with its
    // servers.
    if (!q || !thread_live(q->thread)) {
        queue_gone(s.qd);
        return false;
    }
    // The buffer address is read from the server's record in IOP memory at each delivery, so a
    // change the module made there after registering counts.
    const uint32_t buffer = iop_rd32(s.sd + 8);
    if (!buffer_ok(buffer, r.size)) {
        core::compat_unknown(COMPAT_IOP_SERVER, sid, r.fno, 0, 0, r.client);
        core::eprintf_line("iop: rpc %08x fno %d: %d bytes do not fit the buffer at %x", sid, r.fno, r.size, buffer);
        // The call still runs, but with size 0 and none of its data copied, which keeps the memory
        // around the buffer intact.
        r.size = 0;
    }
    // This check stands before the data copy, so a dropped call does not overwrite the buffer of a
    // request still waiting.
    if (iop_rpc.n_reqs >= RPC_REQS) {
        core::compat_unknown(COMPAT_IOP_SERVER, sid, r.fno, 0, 0, r.client);
        core::eprintf_line("iop: rpc %08x fno %d gets no RPC_END", sid, r.fno);
        return true;
    }
    // A server has one receive buffer for all its calls. If it is already serving a request or has
    // one waiting, the copy below may replace data not yet read; this is reported, and the call
    // goes on.
    bool busy = q->busy && q->cur.sd == s.sd;
    for (int64_t i = 0; i < iop_rpc.n_reqs && !busy; ++i) busy = iop_rpc.reqs[i].sd == s.sd;
    if (busy) {
        core::compat_unknown(COMPAT_IOP_BUSY, sid, r.fno, 0, 0, r.client);
        if (compat_first(COMPAT_IOP_BUSY, sid, r.fno))
            core::eprintf_line(
                "iop: rpc %08x fno %d called while the server holds a request, its buffer possibly overwritten", sid,
                r.fno);
    }
    if (r.size) {
        std::span<const uint8_t> from = iop_span(r.server + SIF_DATA_OFF, std::min(r.size, SIF_DATA_SIZE));
        std::span<uint8_t> to = iop_ram_span_w(buffer, r.size);
        std::memcpy(to.data(), from.data(), std::min(from.size(), to.size()));
    }
    // The request must be listed before the wake-up, because the woken thread looks for it in this
    // list.
    iop_rpc.reqs[iop_rpc.n_reqs++] = r;
    if (ps2::cpu::debug_level > 0)
        core::eprintf_line("iop: rpc %08x fno %d queued for thread %d, busy %v, %d queued", sid, r.fno, q->thread,
                           q->busy, iop_rpc.n_reqs);
    // A busy thread needs no wake-up: it comes back to rpc_take after its current request and
    // finds this one.
    if (!q->busy) th_wakeup(q->thread);
    iop_run_now();
    return true;
}

bool rpc_take(uint32_t qd, Iop_Rpc_Req& out) {
    // The first match is the oldest request of this queue, so each queue is served in order of
    // arrival, whatever waits for other queues.
    int64_t found = -1;
    for (int64_t i = 0; i < iop_rpc.n_reqs && found < 0; ++i)
        if (iop_rpc.reqs[i].qd == qd) found = i;
    if (found >= 0) {
        out = iop_rpc.reqs[found];
        std::copy(iop_rpc.reqs + found + 1, iop_rpc.reqs + iop_rpc.n_reqs, iop_rpc.reqs + found);
        iop_rpc.n_reqs -= 1;
        iop_rpc.reqs[iop_rpc.n_reqs] = {};
    }
    Iop_Rpc_Queue* q = queue_of(qd);
    if (!q) return false;
    // With nothing waiting the queue becomes idle, which is what makes the next rpc_deliver wake
    // the thread.
    if (found < 0) {
        q->busy = false;
        q->cur = {};
        return false;
    }
    q->busy = true;
    q->cur = out;
    return true;
}

void rpc_exec_end(const Iop_Rpc_Req& r, const uint32_t saved[32]) {
    // The server function's result is in r2 and must be read before the saved registers replace
    // it.
    const uint32_t v0 = uint32_t(cpu::state.r[2]);
    for (int i = 0; i < 32; ++i) cpu::state.r[i] = int32_t(saved[i]);
    // Nothing is copied when the function returned null, or when the client gave no receive
    // address or a size of 0. The end is sent all the same.
    if (v0 && r.receive && r.rsize) {
        const uint32_t src = v0 & 0x1FFFFFFF;
        // The address must lie below 0x70000000, where the EE's scratchpad starts, and fall within
        // 32 MiB once the top four bits are dropped: 0x20100000 counts as 0x00100000.
        const bool ee_ok = r.receive < 0x70000000u && uint64_t(r.receive & 0x0FFFFFFF) + r.rsize <= 0x2000000;
        const bool iop_ok = src < 0x200000 && uint64_t(src) + r.rsize <= 0x200000;
        if (ee_ok && iop_ok) {
            ee_write(r.receive, iop_span(src, r.rsize), "rpc receive buffer");
        } else {
            core::compat_unknown(COMPAT_IOP_SERVER, r.sid, r.fno, 0, 0, r.client);
            core::eprintf_line("iop: rpc %08x fno %d: %d bytes from %x to %x out of range", r.sid, r.fno, r.rsize, v0,
                               r.receive);
        }
    }
    // The queue is looked up again by address, since the server function may have removed it or
    // moved its entry.
    if (Iop_Rpc_Queue* q = queue_of(r.qd)) {
        q->busy = false;
        q->cur = {};
    }
    // The first four words and the server address come from the request, so that the EE can match
    // the end to its waiting client. It is sent after the result data is in place.
    const uint32_t words[8] = {r.rec_id, r.pkt, r.rpc_id, r.client, CMD_RPC_CALL, r.server, 0, 0};
    sif_reply(CMD_RPC_END, 0, words, true, 0, 0);
}

void rpc_exec(const Iop_Rpc_Req& r) {
    // All registers are saved because the server function runs in the caller's place and may
    // change any of them; rpc_exec_end puts them back.
    uint32_t saved[32];
    for (int i = 0; i < 32; ++i) saved[i] = uint32_t(cpu::state.r[i]);
    cpu::state.r[4] = int32_t(r.fno);
    cpu::state.r[5] = int32_t(iop_rd32(r.sd + 8));
    cpu::state.r[6] = int32_t(r.size);
    iop_rpc.calls += 1;
    if (ps2::cpu::debug_level > 0) core::eprintf_line("iop: rpc %08x fno %d size %d", r.sid, r.fno, r.size);
    // The function address is read from the record at the moment of the call, like the buffer
    // address above. The function gets the number, the buffer and the size in r4 to r6.
    th_guest_call(iop_rd32(r.sd + 4));
    rpc_exec_end(r, saved);
}

int32_t rpc_loop(uint32_t qd) {
    for (;;) {
        Iop_Rpc_Req r;
        if (rpc_take(qd, r)) {
            rpc_exec(r);
            continue;
        }
        // A wake-up that came while the thread was running is counted, not lost. Using one up
        // means looking at the list again before sleeping, so a request that came in between is
        // not left waiting.
        if (Iop_Thread* t = th_find(iop_sched.cur); t && t->wakeups > 0) {
            t->wakeups -= 1;
            continue;
        }
        // A result of 0 is a normal wake-up and the loop goes on; any other code ends the loop and
        // becomes its result.
        if (const int32_t code = th_block(Th_Status::Sleep, 0)) return code;
    }
}

// ---------------------------------------------------------------------------
// The library functions.

uint64_t rpc_fn(uint32_t fno) {
    switch (fno) {
        case 14: return TH_SERVED;
        case 17: {
            // The function takes seven arguments: the first four in registers, the rest on the
            // stack, with qd at sp + 24. The words written at sd + 4 and sd + 8 are the function
            // and buffer addresses that later calls read back.
            const uint32_t sd = arg(0), sid = arg(1), qd = stack_arg(6);
            iop_wr32(sd, sid);
            iop_wr32(sd + 4, arg(2));
            iop_wr32(sd + 8, arg(3));
            iop_wr32(sd + 16, stack_arg(4));
            iop_wr32(sd + 20, stack_arg(5));
            iop_wr32(sd + 56, 0);
            iop_wr32(sd + 60, 0);
            iop_wr32(sd + 64, qd);
            register_server(sid, sd, qd);
            return TH_SERVED;
        }
        case 19: {
            const uint32_t qd = arg(0);
            iop_wr32(qd, arg(1));
            for (uint32_t i = 1; i < 6; ++i) iop_wr32(qd + 4 * i, 0);
            set_queue(qd, int32_t(arg(1)));
            return TH_SERVED;
        }
        case 20: {
            // This takes a request without running it and fills in the server's record for the
            // module. The queue stays busy with the request until function 21 executes it. With
            // nothing waiting, the result is 0.
            Iop_Rpc_Req r;
            if (!rpc_take(arg(0), r)) return TH_SERVED;
            iop_wr32(r.sd + 12, r.size);
            iop_wr32(r.sd + 28, r.client);
            iop_wr32(r.sd + 32, r.pkt);
            iop_wr32(r.sd + 36, r.fno);
            iop_wr32(r.sd + 40, r.receive);
            iop_wr32(r.sd + 44, r.rsize);
            return TH_SERVED | r.sd;
        }
        case 21: {
            const uint32_t sd = arg(0);
            for (int64_t i = 0; i < iop_rpc.n_queues; ++i) {
                const Iop_Rpc_Queue& q = iop_rpc.queues[i];
                if (q.busy && q.cur.sd == sd) {
                    // The request is copied because rpc_exec_end clears q.cur while the request is
                    // still in use.
                    const Iop_Rpc_Req r = q.cur;
                    rpc_exec(r);
                    return TH_SERVED;
                }
            }
            core::compat_unknown(COMPAT_IOP_SERVER, sd, uint32_t(-2), 0, 0, 0);
            core::eprintf_line("iop: sceSifExecRequest(%x) with no request taken", sd);
            return TH_SERVED;
        }
        case 22: return TH_SERVED | uint32_t(rpc_loop(arg(0)));
        case 24: {
            const uint32_t sd = arg(0), qd = arg(1);
            for (int64_t i = 0; i < iop_rpc.n_servers; ++i) {
                if (iop_rpc.servers[i].sd != sd || iop_rpc.servers[i].qd != qd) continue;
                // The result is the server registered before this one on the same queue, or sd
                // itself when it was the first. It must be found before the removal shifts the
                // table.
                uint32_t before = sd;
                for (int64_t j = i; j-- > 0;)
                    if (iop_rpc.servers[j].qd == qd) {
                        before = iop_rpc.servers[j].sd;
                        break;
                    }
                server_remove(i);
                return TH_SERVED | before;
            }
            return TH_SERVED;
        }
        case 25: {
            const uint32_t qd = arg(0);
            const int64_t at = queue_index(qd);
            if (at < 0) return TH_SERVED;
            // As for servers, the result is the queue before this one, or the queue itself when it
            // is the first.
            const uint32_t before = at > 0 ? iop_rpc.queues[at - 1].qd : qd;
            queue_remove(qd);
            return TH_SERVED | before;
        }
        default: return 0;
    }
}

// ---------------------------------------------------------------------------
// Servers that host code runs, and what other parts ask.

bool rpc_room() { return iop_rpc.n_servers < RPC_SERVERS && iop_rpc.n_queues < RPC_QUEUES; }

void rpc_host_server(uint32_t sid, uint32_t sd, uint32_t qd, int32_t thread) {
    // set_queue and register_server merely report a full table, so the room is checked first; a
    // host caller must ask rpc_room beforehand, as failure here is fatal.
    if (!rpc_room()) cpu::fatal("iop: rpc_host_server with no room");
    set_queue(qd, thread);
    register_server(sid, sd, qd);
}

// The client address of the request being served, or 0 when the queue is idle or unknown.
uint32_t rpc_queue_client(uint32_t qd) {
    const Iop_Rpc_Queue* q = queue_of(qd);
    return q && q->busy ? q->cur.client : 0;
}

void rpc_thread_gone(int32_t thread) {
    // The walk goes from the end because queue_gone shifts the later queues down.
    for (int64_t i = iop_rpc.n_queues; i-- > 0;)
        if (i < iop_rpc.n_queues && iop_rpc.queues[i].thread == thread) queue_gone(iop_rpc.queues[i].qd);
}

void rpc_drop_in(std::span<const Sys_Block> blocks) {
    for (int64_t i = iop_rpc.n_queues; i-- > 0;) {
        if (i >= iop_rpc.n_queues) continue;
        const Iop_Rpc_Queue& q = iop_rpc.queues[i];
        // A queue goes when its record lies in the blocks or when its thread no longer exists;
        // queue_gone takes its servers and requests along.
        if (in_blocks(blocks, q.qd) || !th_find(q.thread)) queue_gone(q.qd);
    }
    for (int64_t i = iop_rpc.n_servers; i-- > 0;) {
        // A server also goes when its function or its buffer lies in the blocks, even if its
        // record is elsewhere, since a call would run or write into memory that is given up.
        const uint32_t sd = iop_rpc.servers[i].sd;
        if (in_blocks(blocks, sd) || in_blocks(blocks, iop_rd32(sd + 4)) || in_blocks(blocks, iop_rd32(sd + 8)))
            server_remove(i);
    }
}

void rpc_undo(const Iop_Rpc& saved, std::span<const Sys_Block> dropped) {
    // What belongs to the dropped memory goes first, so the merge below meets only live entries
    // worth keeping.
    rpc_drop_in(dropped);
    // Queues: the saved order first, then those registered since.
    Iop_Rpc_Queue queues[RPC_QUEUES * 2];
    int64_t n = 0;
    // A queue that still exists keeps its present state, including a request being served. One
    // that is missing comes back idle, provided its record is not in dropped memory and its thread
    // still exists. With A, B, C saved and C, A, D live, the result is A, B, C, D.
    for (int64_t i = 0; i < saved.n_queues; ++i) {
        const Iop_Rpc_Queue& s = saved.queues[i];
        if (const Iop_Rpc_Queue* live = queue_of(s.qd)) {
            queues[n++] = *live;
        } else if (!in_blocks(dropped, s.qd) && th_find(s.thread)) {
            if (ps2::cpu::debug_level > 0) core::eprintf_line("iop: rpc queue %x a failed load removed is back", s.qd);
            queues[n++] = Iop_Rpc_Queue{s.qd, s.thread, false, {}};
        }
    }
    for (int64_t i = 0; i < iop_rpc.n_queues; ++i) {
        const uint32_t qd = iop_rpc.queues[i].qd;
        if (std::none_of(saved.queues, saved.queues + saved.n_queues, [&](const Iop_Rpc_Queue& s) { return s.qd == qd; }))
            queues[n++] = iop_rpc.queues[i];
    }
    // Servers the same way, against the rebuilt queues.
    Iop_Rpc_Server servers[RPC_SERVERS * 2];
    int64_t m = 0;
    auto live_server = [&](uint32_t sd) -> const Iop_Rpc_Server* {
        for (int64_t i = 0; i < iop_rpc.n_servers; ++i)
            if (iop_rpc.servers[i].sd == sd) return &iop_rpc.servers[i];
        return nullptr;
    };
    auto rebuilt_queue = [&](uint32_t qd) {
        return std::any_of(queues, queues + n, [&](const Iop_Rpc_Queue& q) { return q.qd == qd; });
    };
    // A missing server comes back only if its queue is in the rebuilt list; otherwise no thread
    // would serve it.
    for (int64_t i = 0; i < saved.n_servers; ++i) {
        const Iop_Rpc_Server& s = saved.servers[i];
        if (const Iop_Rpc_Server* live = live_server(s.sd)) {
            servers[m++] = *live;
        } else if (!in_blocks(dropped, s.sd) && rebuilt_queue(s.qd)) {
            if (ps2::cpu::debug_level > 0)
                core::eprintf_line("iop: rpc server %08x a failed load removed is back", s.sid);
            servers[m++] = s;
        }
    }
    for (int64_t i = 0; i < iop_rpc.n_servers; ++i) {
        const uint32_t sd = iop_rpc.servers[i].sd;
        if (std::none_of(saved.servers, saved.servers + saved.n_servers,
                         [&](const Iop_Rpc_Server& s) { return s.sd == sd; }))
            servers[m++] = iop_rpc.servers[i];
    }
    // What does not fit is left to the host, its servers with it.
    for (int64_t i = RPC_QUEUES; i < n; ++i) {
        core::compat_unknown(COMPAT_IOP_SERVER, queues[i].qd, uint32_t(-1), 0, 0, 0);
        core::eprintf_line("iop: rpc queue %x: no room after a failed load, its servers left to the HLE", queues[i].qd);
        for (int64_t j = 0; j < m; ++j)
            if (servers[j].qd == queues[i].qd) {
                core::compat_unknown(COMPAT_IOP_SERVER, servers[j].sid, uint32_t(-1), 0, 0, 0);
                std::copy(servers + j + 1, servers + m, servers + j);
                // The next server has moved into slot j, so the index steps back to check that
                // slot again.
                --m, --j;
            }
    }
    n = std::min(n, RPC_QUEUES);
    for (int64_t i = RPC_SERVERS; i < m; ++i) {
        core::compat_unknown(COMPAT_IOP_SERVER, servers[i].sid, uint32_t(-1), 0, 0, 0);
        core::eprintf_line("iop: rpc server %08x: no room after a failed load, left to the HLE", servers[i].sid);
    }
    m = std::min(m, RPC_SERVERS);
    // Both tables are cleared first so that the slots past the new counts hold no old entries.
    std::fill(iop_rpc.queues, iop_rpc.queues + RPC_QUEUES, Iop_Rpc_Queue{});
    std::fill(iop_rpc.servers, iop_rpc.servers + RPC_SERVERS, Iop_Rpc_Server{});
    std::copy(queues, queues + n, iop_rpc.queues);
    std::copy(servers, servers + m, iop_rpc.servers);
    iop_rpc.n_queues = n;
    iop_rpc.n_servers = m;
    // Waiting calls for servers that are gone get no end.
    reqs_drop([&](const Iop_Rpc_Req& r) { return !live_server(r.sd); });
}


// ---------------------------------------------------------------------------
// Continuations of states of the other CPU model. A host slot's words:
// 0 the record's kind (0 the server loop, 1 a single request, 2 a client
// waiting for its end), 1 the queue (or the client record), 2 the loop's
// state, 3 whether a single request already ran (for a server call: its
// end step is owed), 4-15 the request, 16-47 the registers saved around the
// server function.

namespace {

Iop_Rpc_Req req_of(std::span<const uint32_t> w) {
    Iop_Rpc_Req r;
    std::memcpy(&r, w.data() + 4, sizeof r);
    return r;
}
// The request is copied whole from words 4 to 15, twelve words of 4 bytes, so a change of its size
// would break the slot layout.
static_assert(sizeof(Iop_Rpc_Req) == 48);

void set_idle(uint32_t qd) {
    if (Iop_Rpc_Queue* q = queue_of(qd)) {
        q->busy = false;
        q->cur = {};
    }
}

}  // namespace

void rpc_resume(std::span<const uint32_t> w) {
    // The registers end at word 47, so fewer than 48 words cannot hold a full record.
    if (w.size() < 48) cpu::fatal("iop: an RPC continuation cut short");
    const uint32_t kind = w[0], qd = w[1], state = w[2];
    int32_t v0 = 0;
    if (kind == 0) {
        const Iop_Thread* t = th_find(iop_sched.cur);
        // State 0 starts the loop afresh. State 1 was asleep in it: a wake code ends the loop with
        // that code, otherwise the loop goes on. State 2 had a server function running, so its end
        // step is done before the loop continues.
        if (state == 0) {
            v0 = rpc_loop(qd);
        } else if (state == 1) {
            v0 = t && t->wake ? t->wake : rpc_loop(qd);
        } else if (state == 2) {
            rpc_exec_end(req_of(w), w.data() + 16);
            set_idle(qd);
            v0 = rpc_loop(qd);
        }
    } else if (kind == 1) {
        if (w[3]) rpc_exec_end(req_of(w), w.data() + 16);
        else rpc_exec(req_of(w));
    } else if (kind == 2) {
        // A client whose end has not come yet waits on for it.
        const uint32_t client = qd, p = iop_rd32(client) & 0x1FFFFF;
        // The client goes on waiting when its packet is still marked with bit 1 and still names
        // this client; otherwise the wait is over and it returns 0.
        if (p && (iop_rd32(p + 16) & 2) && iop_rd32(p + 28) == client) th_block_host();
    }
    // This stands last because rpc_exec_end restores all the registers, r2 among them, and would
    // overwrite the result.
    cpu::state.r[2] = v0;
}

// Does the same as kind 1 of rpc_resume but leaves r2 alone, so the register keeps the value that
// rpc_exec_end restored.
void rpc_exec_resume(std::span<const uint32_t> w) {
    if (w.size() < 48) cpu::fatal("iop: an RPC continuation cut short");
    if (w[3]) rpc_exec_end(req_of(w), w.data() + 16);
    else rpc_exec(req_of(w));
}

}  // namespace ps2::iop::sif
