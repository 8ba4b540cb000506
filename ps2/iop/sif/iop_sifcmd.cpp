// sifcmd and sifman as the game's own IOP modules call them: the command
// handler tables, commands and DMA from the IOP to the EE with their
// completion callbacks, and the client side of RPC for IOP code that calls
// servers on the EE (bind, call, status, reads of EE memory) with the RPC
// ends the EE sends back.
#include <algorithm>
#include <cstring>

#include "core/core.h"
#include "ps2/cpu/cpu.h"
#include "ps2/cpu/cpu_calls.h"
#include "ps2/iop/sif/sif_internal.h"
#include "psx/cpu/cpu.h"

namespace ps2::iop::sif {

namespace cpu = psx::cpu;

// Shared state for the calls below: the system handlers, the address and size of the game's own
// handler table, the pending DMA callbacks, and the packet pool's address. The table's entries and
// the packets themselves lie in IOP RAM, so game code can change them between calls.
Iop_Sifcmd iop_sifcmd;

namespace {

constexpr uint8_t COMPAT_IOP_SERVER = 18;
constexpr uint8_t COMPAT_HANDLER_BLOCKED = 13;
constexpr uint8_t COMPAT_DMA_CB_BLOCKED = 25;
constexpr uint8_t COMPAT_OTHER_DATA = 26;
constexpr uint32_t CMD_RPC_BIND = 0x80000009u;
constexpr uint32_t CMD_RPC_CALL = 0x8000000Au;
constexpr uint32_t POOL_SIZE = 2048;
constexpr uint32_t PACKETS = 32;
// The pool is exactly PACKETS times PKT bytes, 32 * 64 = 2048, so these three values must change
// together.
constexpr uint32_t PKT = 64;

uint32_t arg(int n) { return uint32_t(cpu::state.r[4 + n]); }
// The MIPS calling convention keeps 16 bytes of stack for the four register arguments, so the
// fifth (n = 4) is at sp + 16 and the ninth (n = 8) at sp + 32.
uint32_t stack_arg(int n) { return iop_rd32(uint32_t(cpu::state.r[29]) + 16 + 4 * uint32_t(n - 4)); }
int64_t ee_now() { return int64_t(ps2::cpu::state.cycles); }
// IOP time on the EE's scale, eight EE cycles to one IOP cycle, so that the two clocks can be
// compared.
int64_t iop_now_ee() { return int64_t(cpu::state.cycles) * 8; }
// Going through uint32_t keeps a negative result in the low word: -1 adds 0xFFFFFFFF and does not
// sign-extend over the upper half.
uint64_t served(int32_t v) { return TH_SERVED | uint32_t(v); }

uint32_t pkt_at(uint32_t i) { return iop_sifcmd.rpc_pool + PKT * i; }
// Bit 1 of the word at +16 is the only in-use mark. A freed packet keeps its old client at +28, so
// searches must test this bit as well as the client.
bool pkt_in_use(uint32_t p) { return (iop_rd32(p + 16) & 2) != 0; }
void pkt_free(uint32_t p) {
    iop_wr32(p + 16, iop_rd32(p + 16) & ~2u);
    iop_wr32(p + 24, 0);
}

// The client's words run up to +36, 40 bytes in all, so the last address accepted is 0x200000 -
// 0x28 = 0x1FFFD8. The address is not masked: one with segment bits set is refused.
bool client_ok(uint32_t client) { return (client & 3) == 0 && client >= 4 && client <= 0x1FFFD8; }

bool iop_range_ok(uint32_t addr, uint32_t size) {
    // The sum is done in 64 bits so that a huge size cannot wrap. An address of 0x1FFFF0 passes
    // with size 0x10 and fails with 0x11.
    const uint64_t a = addr & 0x1FFFFFFF;
    return a < 0x200000 && a + size <= 0x200000;
}

// EE RAM as an IOP client's buffers may name it: not the scratchpad (bits
// 28-31 all set), and inside the 32 MiB.
bool ee_ram_ok(uint32_t addr, uint32_t size) {
    return (addr >> 28) != 7 && uint64_t(addr & 0x0FFFFFFF) + size <= 0x2000000;
}

// The handler table entry for a command id: its IOP address, or 0 when the
// id has none. System entries live in the host's record.
Sif_Handler* sys_entry(uint32_t cid) {
    // The high bit only marks a system command: 0x80000009 selects entry 9.
    const uint32_t index = cid & 0x7FFFFFFF;
    return index < 32 ? &iop_sifcmd.sys[index] : nullptr;
}
uint32_t user_entry(uint32_t cid) {
    if (cid >= iop_sifcmd.user_size) return 0;
    // A table placed so that the entry would run past IOP RAM has no such
    // entry: the 32-bit address would wrap into unrelated memory.
    const uint64_t at = uint64_t(iop_sifcmd.user_tab & 0x1FFFFFFF) + 8ull * cid;
    // With the table at 0x1FFFF8, id 0 ends exactly at the end of RAM and is accepted, while id 1
    // is refused.
    if (at + 8 > 0x200000) return 0;
    return uint32_t(at);
}

// The pending-callback list's due time for a transfer of the bytes.
int64_t callback_due(uint64_t bytes, int64_t packet_due) {
    int64_t due = std::max(iop_now_ee(), ee_now());
    if (iop_sifcmd.n_dma_cb > 0) due = std::max(due, iop_sifcmd.dma_cb[iop_sifcmd.n_dma_cb - 1].due);
    const uint64_t cost = std::max<uint64_t>(2 * bytes, 8);
    // The cap keeps the conversion to a signed time and the addition from overflowing on absurd
    // sizes.
    due += int64_t(std::min<uint64_t>(cost, uint64_t(1) << 40));
    return std::max(due, packet_due);
}

// Sends the client packet to the EE, then waits for its end unless told not to.
void client_send(uint32_t client, uint32_t packet, uint32_t cid, uint32_t mode, uint32_t send, uint32_t ee_buf,
                 uint32_t send_size) {
    const Iop_Thread* cur = th_find(iop_sched.cur);
    const bool wait = (mode & 1) == 0;
    // The waiter is -1 when nobody can block: the caller asked not to wait, runs in an interrupt,
    // or is no thread.
    const int32_t waiter = wait && cur && !iop_sched.intr ? cur->id : -1;
    if (wait && !cur && !iop_sched.intr) core::compat_unknown(COMPAT_IOP_SERVER, client, uint32_t(-3), 0, 0, 0);
    // The waiter's id has to be in the client before the thread blocks, since iop_rpc_end and
    // sif_pool_drop_freed read it from there to know whom to wake.
    iop_wr32(client + 8, uint32_t(waiter));
    sifcmd_send(cid, packet, PKT, send, ee_buf, send_size);
    if (waiter >= 0) th_block_host();
}

// Returns 0 once the request is sent, -1 when no packet can be had and -2 for a bad client
// address. The server's address arrives later, through iop_rpc_end.
uint64_t rpc_bind_fn() {
    const uint32_t client = arg(0), sid = arg(1), mode = arg(2);
    if (!client_ok(client)) {
        core::compat_unknown(COMPAT_IOP_SERVER, client, sid, 0, 0, 0);
        core::eprintf_line("iop: rpc from client %x refused (%x)", client, sid);
        return served(-2);
    }
    const uint32_t p = rpc_packet_get(client);
    if (!p) return served(-1);
    iop_wr32(client + 16, 0);
    // The server word stays 0 until the EE answers, and rpc_call_fn refuses a client whose server
    // word is 0.
    iop_wr32(client + 36, 0);
    iop_wr32(p + 32, sid);
    // A nonzero word at +48 says that an end is expected. iop_rpc_end skips packets without it.
    iop_wr32(p + 48, 1);
    if (ps2::cpu::debug_level > 0) core::eprintf_line("iop: rpc bind to EE server %08x, client %x", sid, client);
    client_send(client, p, CMD_RPC_BIND, mode, 0, 0, 0);
    return served(0);
}

// Checks every address before it takes a packet, so a refused call (-2) leaves the client and the
// pool untouched. The send data goes to the EE buffer whose address the bind answer left at client
// + 20.
uint64_t rpc_call_fn() {
    const uint32_t client = arg(0), fno = arg(1), mode = arg(2), send = arg(3);
    const uint32_t send_size = stack_arg(4), recv = stack_arg(5), recv_size = stack_arg(6);
    const uint32_t end_fn = stack_arg(7), end_arg = stack_arg(8);
    // client_ok must come first, as the next test reads through the client pointer.
    bool ok = client_ok(client) && iop_rd32(client + 36) != 0;
    ok = ok && (send_size == 0 || iop_range_ok(send, send_size));
    ok = ok && (recv_size == 0 || iop_range_ok(recv, recv_size));
    // An end function of 0 passes and means there is none. Any other address must leave room for
    // one instruction in IOP RAM.
    ok = ok && (end_fn & 0x1FFFFFFF) <= 0x1FFFFC;
    ok = ok && (send_size == 0 || ee_ram_ok(iop_rd32(client + 20), send_size));
    if (!ok) {
        core::compat_unknown(COMPAT_IOP_SERVER, client, fno, 0, 0, 0);
        core::eprintf_line("iop: rpc from client %x refused (%x)", client, fno);
        return served(-2);
    }
    const uint32_t p = rpc_packet_get(client);
    if (!p) return served(-1);
    // The end function and its argument are kept in the client, not in the packet. iop_rpc_end
    // takes them from there.
    iop_wr32(client + 28, end_fn);
    iop_wr32(client + 32, end_arg);
    iop_wr32(p + 32, fno);
    iop_wr32(p + 36, send_size);
    iop_wr32(p + 40, recv);
    iop_wr32(p + 44, recv_size);
    iop_wr32(p + 52, iop_rd32(client + 36));
    // With mode 1 and no end function this is false. With mode 0, or with an end function in
    // either mode, an end is expected.
    const bool ended = (mode & 1) == 0 || end_fn != 0;
    iop_wr32(p + 48, ended ? 1 : 0);
    if (ps2::cpu::debug_level > 0)
        core::eprintf_line("iop: rpc call to EE, client %x fno %#x send %d recv %d", client, fno, send_size, recv_size);
    client_send(client, p, CMD_RPC_CALL, mode, send, iop_rd32(client + 20), send_size);
    // Nobody answers a call that neither waits nor has an end function: its
    // packet would stay out for ever, and 32 such calls would use up the pool.
    if (!ended) pkt_free(p);
    return served(0);
}

// Returns 1 while the packet named by the client's first word is in use and still belongs to that
// client, otherwise 0. A client marked as freed no longer matches, because its packet then holds
// client | 1.
uint64_t rpc_status_fn() {
    const uint32_t client = arg(0);
    if (!client_ok(client)) return served(0);
    const uint32_t p = iop_rd32(client);
    const uint32_t at = p & 0x1FFFFFFF;
    // The last address at which a 64-byte packet fits in IOP RAM is 0x1FFFC0.
    if (at == 0 || at >= 0x1FFFC1) return served(0);
    return served(pkt_in_use(at) && iop_rd32(at + 28) == client ? 1 : 0);
}

// The copy is done during the call, so the packet is taken only to give the record a fresh id and
// is released at once. A range that is refused is logged and copies nothing, yet the call still
// returns 0.
uint64_t get_other_data_fn() {
    const uint32_t rec = arg(0), src = arg(1), dst = arg(2), size = arg(3), mode = stack_arg(4);
    const uint32_t p = rpc_packet_get(rec);
    if (!p) return served(-1);
    // Replaces the pointer that rpc_packet_get stored here with the id itself. This has to come
    // before pkt_free, which zeroes the id.
    iop_wr32(rec + 4, iop_rd32(p + 24));
    const Iop_Thread* cur = th_find(iop_sched.cur);
    iop_wr32(rec + 8, (mode & 1) || !cur ? uint32_t(-1) : uint32_t(cur->id));
    pkt_free(p);
    const bool ok = (src & 0x10000000u) == 0 && uint64_t(src & 0x0FFFFFFF) + size <= 0x2000000 &&
                    iop_range_ok(dst, size);
    if (ok) {
        ee_read(src & 0x0FFFFFFF, iop_ram_span_w(dst, size), "GetOtherData source");
    } else {
        core::compat_unknown(COMPAT_OTHER_DATA, src, size, 0, uint32_t(cpu::state.r[31]), 0);
        const uint32_t m = src & 0x1FFFFFFF;
        const char* note = m >= 0x0E000000 && m < 0x0F000000 ? " (it lies in the mod region)" : "";
        core::eprintf_line("iop: GetOtherData of %x bytes from EE %08x to IOP %08x out of range%s", size, src, dst,
                           note);
    }
    return served(0);
}

}  // namespace

uint32_t sif_call_client() { return sif.call_client; }

// Forgets the pool's address too, so the next rpc_packet_get allocates and clears a new pool.
void iop_sif_reset() {
    iop_sifcmd = {};
    iop_rpc = {};
}

// Brings the IOP up to the EE's present cycle, lets the scheduler pick a thread, then works out
// when the IOP next needs attention. Used after a handler or an RPC end may have made a thread
// ready.
void iop_run_now() {
    iop_catch_up(ps2::cpu::state.cycles);
    th_schedule(uint64_t(cpu::state.cycles) + IOP_SLICE, false);
    iop_wake_ee = iop_next_event();
    // The EE's next event is only ever pulled earlier here, and not while the EE is in an
    // interrupt.
    if (!ps2::cpu::in_interrupt && iop_wake_ee < ps2::cpu::state.next_event) ps2::cpu::state.next_event = iop_wake_ee;
}

// Fills the first three words of the caller's packet in IOP RAM, sends it and returns a transfer
// id. The extra data is written first, so it is in place when the EE sees the command.
uint32_t sifcmd_send(uint32_t cid, uint32_t packet, uint32_t psize, uint32_t src, uint32_t dst, uint32_t esize) {
    esize &= 0xFFFFFF;
    if (esize) ee_write(dst, iop_span(src & 0x1FFFFF, esize), "sifcmd extra data destination");
    // The packet size takes the low 8 bits and the extra size the 24 above, hence the mask on
    // esize. Sizes 64 and 0x100 give 0x10040.
    iop_wr32(packet, (psize & 0xFF) | esize << 8);
    iop_wr32(packet + 4, dst);
    iop_wr32(packet + 8, cid);
    sif_send_raw(iop_span(packet & 0x1FFFFF, psize & 0xFF));
    // Ids run from 1 to 0xFFFF and then back to 1. They skip 0, which sifman_fn returns for a
    // refused transfer.
    iop_sifcmd.dma_id = iop_sifcmd.dma_id % 0xFFFF + 1;
    return iop_sifcmd.dma_id;
}

// Takes the first free packet, links it and the client to each other, and returns its address. The
// result is 0 when the pool cannot be allocated or all 32 packets are out. The pool is made on
// first use.
uint32_t rpc_packet_get(uint32_t client) {
    if (!iop_sifcmd.rpc_pool) {
        const uint32_t pool = sys_alloc(uint32_t(Sys_Alloc::High), POOL_SIZE, 0);
        if (!pool) {
            core::eprintf_line("iop: no memory for the rpc client's packets");
            return 0;
        }
        std::span<uint8_t> s = iop_ram_span_w(pool, POOL_SIZE);
        // Zeroing clears every in-use bit. Old memory contents could otherwise make packets look
        // taken.
        std::fill(s.begin(), s.end(), uint8_t(0));
        iop_sifcmd.rpc_pool = pool;
    }
    for (uint32_t i = 0; i < PACKETS; ++i) {
        const uint32_t p = pkt_at(i);
        if (pkt_in_use(p)) continue;
        iop_sifcmd.rpc_id += 1;
        // The counter skips 0 when it wraps, because 0 is the id of a freed packet.
        if (iop_sifcmd.rpc_id == 0) iop_sifcmd.rpc_id = 1;
        // The index goes in the upper half and the in-use bit is part of the 6: packet 3 gets
        // 0x30006.
        iop_wr32(p + 16, i << 16 | 6);
        iop_wr32(p + 20, p);
        iop_wr32(p + 24, iop_sifcmd.rpc_id);
        iop_wr32(p + 28, client);
        iop_wr32(client, p);
        // This is the address of the packet's id word, not the id.
        iop_wr32(client + 4, p + 24);
        return p;
    }
    return 0;
}

// ---------------------------------------------------------------------------
// The libraries.

uint64_t sifcmd_fn(uint32_t fno) {
    switch (fno) {
        case 4: return served(0);
        case 6: return served(int32_t(sif.sreg[arg(0) & 31]));
        case 8: {
            const uint32_t prev = iop_sifcmd.user_tab;
            iop_sifcmd.user_tab = arg(0);
            iop_sifcmd.user_size = arg(1);
            return served(int32_t(prev));
        }
        case 10:
        case 11: {
            const uint32_t cid = arg(0);
            const uint32_t func = fno == 10 ? arg(1) : 0, a = arg(2);
            // System ids go to the host's record, other ids to the game's table in IOP RAM.
            // Setting a handler for an id without an entry returns -1, removing one returns 0.
            if (cid & 0x80000000u) {
                Sif_Handler* h = sys_entry(cid);
                if (!h) return served(fno == 10 ? -1 : 0);
                if (fno == 10) *h = {func, a};
                else h->func = 0;
                return served(0);
            }
            const uint32_t at = user_entry(cid);
            if (!at) return served(fno == 10 ? -1 : 0);
            iop_wr32(at, func);
            // Removal clears only the function, which is enough for iop_cmd_dispatch to see no
            // handler.
            if (fno == 10) iop_wr32(at + 4, a);
            return served(0);
        }
        case 12:
        case 13: {
            // The size is masked before the minimum of 16 is applied, so 256 becomes 0 and then
            // 16.
            const uint32_t psize = arg(2) & 0xFF;
            return served(int32_t(sifcmd_send(arg(0), arg(1), psize > 16 ? psize : 16, arg(3), stack_arg(4),
                                              stack_arg(5))));
        }
        case 14:
        case 17:
        case 19:
        case 20:
        case 21:
        case 22:
        case 24:
        case 25: return rpc_fn(fno);
        case 15: return rpc_bind_fn();
        case 16: return rpc_call_fn();
        case 18: return rpc_status_fn();
        case 23: return get_other_data_fn();
        default: return 0;
    }
}

// Carries out a list of 16-byte records, each holding source, destination and size in its first
// three words. The whole list gets one id.
Sifman_Dma sifman_dma(uint32_t list, uint32_t count) {
    Sifman_Dma r{0, 0, 0};
    for (uint32_t i = 0; i < count; ++i) {
        const uint32_t rec = list + 16 * i;
        const uint32_t src = iop_rd32(rec) & 0x1FFFFF, dst = iop_rd32(rec + 4), size = iop_rd32(rec + 8);
        std::span<const uint8_t> bytes = iop_span(src, size);
        r.bytes += size;
        // Data aimed at the EE's command buffer is a packet and must go through sif_send_raw. A
        // plain memory write would not deliver it as a command.
        if (sif.ee_buf != 0 && dst == sif.ee_buf) {
            // An empty packet sends nothing, so there would be no new reply whose due time could
            // be read.
            if (bytes.empty()) continue;
            sif_send_raw(bytes);
            r.due = sif.replies.back().due;
        } else {
            ee_write(dst, bytes, "sifman dma destination");
        }
    }
    iop_sifcmd.dma_id = iop_sifcmd.dma_id % 0xFFFF + 1;
    r.id = iop_sifcmd.dma_id;
    return r;
}

uint64_t sifman_fn(uint32_t fno) {
    switch (fno) {
        case 5:
        case 29: return served(1);
        case 7: {
            const int32_t count = int32_t(arg(1));
            // More than 32 records are refused with 0. A negative count is treated as an empty
            // list, which still gets an id.
            if (count > 32) return served(0);
            return served(int32_t(sifman_dma(arg(0), uint32_t(std::max(count, 0))).id));
        }
        // Only transfers with a pending callback are known here: 0 for the oldest, 1 for one
        // queued behind it, -1 for any other id.
        case 8: {
            const uint32_t id = arg(0);
            for (int32_t i = 0; i < iop_sifcmd.n_dma_cb; ++i)
                if (iop_sifcmd.dma_cb[i].id == id) return served(i == 0 ? 0 : 1);
            return served(-1);
        }
        case 32: {
            const int32_t count = int32_t(arg(1));
            const uint32_t func = arg(2), a = arg(3);
            // A full callback list is refused before any data moves, so a return of 0 means that
            // nothing was transferred.
            if (count > 32 || (func && iop_sifcmd.n_dma_cb >= SIF_DMA_CBS)) return served(0);
            const Sifman_Dma d = sifman_dma(arg(0), uint32_t(std::max(count, 0)));
            if (func) {
                iop_sifcmd.dma_cb[iop_sifcmd.n_dma_cb] = {func, a, callback_due(d.bytes, d.due), d.id};
                iop_sifcmd.n_dma_cb += 1;
                iop_schedule_event();
            }
            return served(int32_t(d.id));
        }
        default: return 0;
    }
}

// Returns all ones when no callback waits. A negative due time counts as 0, as the unsigned cast
// would turn it into the far future.
uint64_t sif_next_due_iop() {
    uint64_t next = ~0ull;
    for (int32_t i = 0; i < iop_sifcmd.n_dma_cb; ++i)
        next = std::min(next, uint64_t(std::max<int64_t>(iop_sifcmd.dma_cb[i].due, 0)));
    return next;
}

// Splits the list into due and waiting entries and finishes compacting it before the first
// callback runs. A callback may start another transfer and append to the list.
void sif_dma_run(uint64_t now) {
    Sif_Dma_Cb due[SIF_DMA_CBS];
    int32_t n = 0, kept = 0;
    for (int32_t i = 0; i < iop_sifcmd.n_dma_cb; ++i) {
        const Sif_Dma_Cb& c = iop_sifcmd.dma_cb[i];
        // The waiting entries move down in place; kept never passes i, so no unread entry is
        // overwritten.
        if (uint64_t(std::max<int64_t>(c.due, 0)) <= now) due[n++] = c;
        else iop_sifcmd.dma_cb[kept++] = c;
    }
    for (int32_t i = kept; i < iop_sifcmd.n_dma_cb; ++i) iop_sifcmd.dma_cb[i] = {};
    iop_sifcmd.n_dma_cb = kept;
    for (int32_t i = 0; i < n; ++i) {
        const Intr_Stop how = th_intr(due[i].func, due[i].arg, 0);
        if (how == Intr_Stop::Blocked) {
            core::compat_unknown(COMPAT_DMA_CB_BLOCKED, due[i].func, 0, 0, 0, 0);
            core::eprintf_line("iop: sifman DMA callback at %x blocked", due[i].func);
        } else if (how == Intr_Stop::Call) {
            core::eprintf_line("iop: sifman DMA callback at %x stopped", due[i].func);
        }
    }
}

// ---------------------------------------------------------------------------
// What the EE sends IOP code.

bool iop_cmd_dispatch(uint32_t cid) {
    Sif_Handler h{};
    if (cid & 0x80000000u) {
        if (const Sif_Handler* e = sys_entry(cid)) h = *e;
    } else if (const uint32_t at = user_entry(cid)) {
        // Both words are copied before the handler runs, so it may change or remove its own entry.
        h = {iop_rd32(at), iop_rd32(at + 4)};
    }
    if (!h.func) return false;
    iop_catch_up(ps2::cpu::state.cycles);
    const Intr_Stop how = th_intr(h.func, SIF_CMD_BUF, h.arg);
    if (how == Intr_Stop::Blocked) {
        core::compat_unknown(COMPAT_HANDLER_BLOCKED, cid, h.func, 0, 0, 0);
        core::eprintf_line("iop: command %x handler at %x blocked", cid, h.func);
    } else if (how == Intr_Stop::Call) {
        core::eprintf_line("iop: command %x handler at %x stopped", cid, h.func);
    }
    iop_run_now();
    return true;
}

// Finishes a bind or a call. It finds the client's packet, stores the bind answer or runs the end
// function, wakes the waiter, frees the packet and points the client at another outstanding packet
// if there is one.
void iop_rpc_end(std::span<const uint8_t> packet) {
    const uint32_t client = buf_word(packet, 28), cmd = buf_word(packet, 32);
    iop_catch_up(ps2::cpu::state.cycles);
    if (!iop_sifcmd.rpc_pool) {
        core::compat_unknown(COMPAT_IOP_SERVER, client, cmd, 0, 0, 0);
        core::eprintf_line("iop: RPC_END of %08x for client %x, which has no packet out", cmd, client);
        return;
    }
    for (uint32_t i = 0; i < PACKETS; ++i) {
        const uint32_t p = pkt_at(i);
        // An odd client marks a packet whose client was freed by sif_pool_drop_freed: 0x12340
        // became 0x12341. Such an end only releases the packet, because the client's memory may
        // hold something else by now.
        if (pkt_in_use(p) && iop_rd32(p + 28) == (client | 1)) {
            pkt_free(p);
            core::compat_unknown(COMPAT_IOP_SERVER, client, cmd, 0, 0, 0);
            core::eprintf_line("iop: RPC_END of %08x for client %x, which was freed", cmd, client);
            return;
        }
    }
    uint32_t p = 0;
    for (uint32_t i = 0; i < PACKETS && !p; ++i) {
        const uint32_t at = pkt_at(i);
        if (pkt_in_use(at) && iop_rd32(at + 28) == client && iop_rd32(at + 48) != 0) p = at;
    }
    // The client's words are written below, so its address is checked even when a packet matched.
    if (!p || !client_ok(client)) {
        core::compat_unknown(COMPAT_IOP_SERVER, client, cmd, 0, 0, 0);
        core::eprintf_line("iop: RPC_END of %08x for client %x, which has no packet out", cmd, client);
        return;
    }
    if (cmd == CMD_RPC_BIND) {
        const uint32_t server = buf_word(packet, 36);
        iop_wr32(client + 36, server);
        iop_wr32(client + 20, buf_word(packet, 40));
        iop_wr32(client + 24, buf_word(packet, 44));
        if (ps2::cpu::debug_level > 0)
            core::eprintf_line("iop: rpc bind to EE server %08x answered, server %x", iop_rd32(p + 32), server);
        // A server of 0 still completes the bind and wakes the waiter, but later calls through
        // this client are refused.
        if (server == 0) core::compat_unknown(COMPAT_IOP_SERVER, iop_rd32(p + 32), uint32_t(-2), 0, 0, 0);
    } else if (cmd == CMD_RPC_CALL) {
        const uint32_t fn = iop_rd32(client + 28), fno = iop_rd32(p + 32);
        if (fn) {
            if (ps2::cpu::debug_level > 0)
                core::eprintf_line("iop: rpc END client %x fno %#x, end function %x", client, fno, fn);
            const Intr_Stop how = th_intr(fn, iop_rd32(client + 32), 0);
            if (how != Intr_Stop::None) {
                core::compat_unknown(COMPAT_HANDLER_BLOCKED, CMD_RPC_CALL, fn, 0, 0, 0);
                core::eprintf_line("iop: rpc end function at %x stopped", fn);
            }
        } else if (ps2::cpu::debug_level > 0) {
            core::eprintf_line("iop: rpc END client %x fno %#x", client, fno);
        }
    }
    const int32_t waiter = int32_t(iop_rd32(client + 8));
    // The waiter is woken only after the results are stored and the end function has run.
    if (waiter != -1) th_unblock_host(waiter);
    // The packet must be free before the search below, which would otherwise find it again.
    pkt_free(p);
    uint32_t next = 0;
    for (uint32_t i = 0; i < PACKETS && !next; ++i) {
        const uint32_t at = pkt_at(i);
        if (pkt_in_use(at) && iop_rd32(at + 28) == client && iop_rd32(at + 48) != 0) next = at;
    }
    // With another packet out, rpc_status_fn goes on reporting the client as busy. With none, the
    // 0 makes it report idle.
    iop_wr32(client, next);
    if (next) iop_wr32(client + 4, next + 24);
    iop_run_now();
}

// ---------------------------------------------------------------------------
// Memory that goes away.

void sif_pool_drop_freed(std::span<const Sys_Block> blocks) {
    if (!iop_sifcmd.rpc_pool) return;
    bool woke = false;
    for (uint32_t i = 0; i < PACKETS; ++i) {
        const uint32_t p = pkt_at(i);
        const uint32_t client = iop_rd32(p + 28);
        if (!pkt_in_use(p) || (client & 1)) continue;
        if (block_find(blocks, client)) {
            const int32_t waiter = int32_t(iop_rd32(client + 8));
            // The EE's answer will no longer reach this client, so its thread is woken now, if it
            // still exists.
            if (waiter != -1 && th_find(waiter)) {
                th_unblock_host(waiter);
                woke = true;
            }
            // Client addresses are word aligned, which leaves the low bit free as a mark. The
            // packet stays in use until the EE's end arrives, so a late end cannot be taken for
            // that of a newer call.
            iop_wr32(p + 28, client | 1);
        } else if (block_find(blocks, iop_rd32(client + 28))) {
            // The client survives but its end function does not. With 0 here iop_rpc_end completes
            // the call without jumping into freed memory.
            iop_wr32(client + 28, 0);
        }
    }
    if (woke) iop_schedule_event();
}

void sifcmd_tab_copy(core::Emu_Vector<uint32_t>& out) {
    out.clear();
    // 0x40000 entries of 8 bytes are the whole 2 MiB of IOP RAM, so 8 * n cannot overflow.
    const uint32_t n = std::min<uint32_t>(iop_sifcmd.user_size, 0x40000);
    if (n == 0) return;
    std::span<const uint8_t> s = iop_span(iop_sifcmd.user_tab & 0x1FFFFF, 8 * n);
    out.resize(s.size() / 4);
    std::memcpy(out.data(), s.data(), 4 * out.size());
}

// Removes references to the dropped blocks. Handlers and the table go back to their saved values,
// while changes that do not touch those blocks stay. The saved table is the copy made by
// sifcmd_tab_copy.
void sifcmd_undo(const Iop_Sifcmd& saved, std::span<const uint32_t> saved_tab, std::span<const Sys_Block> dropped) {
    auto in = [&](uint32_t a) { return block_find(dropped, a); };
    for (int i = 0; i < 32; ++i)
        if (in(iop_sifcmd.sys[i].func) || in(iop_sifcmd.sys[i].arg)) iop_sifcmd.sys[i] = saved.sys[i];
    if (in(iop_sifcmd.user_tab)) {
        iop_sifcmd.user_tab = saved.user_tab;
        iop_sifcmd.user_size = saved.user_size;
    }
    // Callbacks that point into dropped memory are discarded, not restored, and the rest keep
    // their order.
    int32_t kept = 0;
    for (int32_t i = 0; i < iop_sifcmd.n_dma_cb; ++i) {
        const Sif_Dma_Cb c = iop_sifcmd.dma_cb[i];
        if (!in(c.func) && !in(c.arg)) iop_sifcmd.dma_cb[kept++] = c;
    }
    for (int32_t i = kept; i < iop_sifcmd.n_dma_cb; ++i) iop_sifcmd.dma_cb[i] = {};
    iop_sifcmd.n_dma_cb = kept;
    const uint32_t n = std::min<uint32_t>(iop_sifcmd.user_size, 0x40000);
    // The saved words belong to one table address, so they apply only if that table is in use
    // after the step above.
    const bool same = iop_sifcmd.user_tab == saved.user_tab;
    for (uint32_t i = 0; i < n; ++i) {
        const uint32_t at = user_entry(i);
        // Addresses rise with the index, so once an entry runs past IOP RAM the later ones do too.
        if (!at) break;
        if (!in(iop_rd32(at)) && !in(iop_rd32(at + 4))) continue;
        // Entry i uses words 2i and 2i + 1, so entry 3 needs at least 8 saved words. Entries
        // beyond the copy are cleared.
        const bool covered = same && 2ull * i + 1 < saved_tab.size();
        iop_wr32(at, covered ? saved_tab[2 * i] : 0);
        iop_wr32(at + 4, covered ? saved_tab[2 * i + 1] : 0);
    }
    sif_pool_drop_freed(dropped);
}

}  // namespace ps2::iop::sif
