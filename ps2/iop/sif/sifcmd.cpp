// The SIF command interpreter that runs inside the EE's SIF DMA system call
// on every packet written into the IOP's command buffer: the receive-buffer
// announcement, software registers, the initialisation handshake, the IOP
// reset command, and the EE side of remote procedure calls (bind, call, read
// of other data), served by the host's own servers.
#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

#include "core/core.h"
#include "ps2/cpu/cpu.h"
#include "ps2/cpu/cpu_calls.h"
#include "ps2/iop/cards/cards.h"
#include "ps2/iop/loader/loader.h"
#include "ps2/iop/sif/sif_internal.h"
#include "ps2/iop/sound/sound.h"

namespace ps2::iop::sif {

namespace {

// Each packet is copied out of IOP memory and dispatched on the command word at offset 8, and its
// answers are queued through sif_reply. A bind gives a server id a descriptor slot in the host
// area; a call turns the descriptor address back into that slot to find the id and then the
// handler, so a bind has to come first. The link state, the bound descriptors and the handler
// table live in sif. An IOP reset drops the binds and the queued replies but keeps the handlers,
// so the EE must bind again before it calls.
constexpr uint32_t CMD_SET_EE_BUF = 0x80000000u;
constexpr uint32_t CMD_SET_SREG = 0x80000001u;
constexpr uint32_t CMD_INIT = 0x80000002u;
constexpr uint32_t CMD_RESET = 0x80000003u;
constexpr uint32_t CMD_RPC_END = 0x80000008u;
constexpr uint32_t CMD_RPC_BIND = 0x80000009u;
constexpr uint32_t CMD_RPC_CALL = 0x8000000Au;
constexpr uint32_t CMD_RPC_OTHER = 0x8000000Cu;

// Compatibility report kinds.
constexpr uint8_t COMPAT_SERVER = 4;
constexpr uint8_t COMPAT_SERVER_FNO = 5;
constexpr uint8_t COMPAT_COMMAND = 6;

uint32_t ee_ra() { return uint32_t(ps2::cpu::gpr(31)->d[0]); }

// Payload words follow a 16-byte header: w(0) is at offset 16, w(3) at offset 28.
struct Packet {
    std::vector<uint8_t> b;
    uint32_t w(size_t n) const { return buf_word(b, 16 + 4 * n); }
};

Packet read_packet(uint32_t addr) {
    // The payload never exceeds the 255 bytes the size byte can say, and the
    // reset command's text ends within 80 bytes after offset 24.
    std::span<const uint8_t> s = iop_span(addr, 256);
    return Packet{std::vector<uint8_t>(s.begin(), s.end())};
}

// Echoes the request's first three payload words, then gives the client or record address.
// held_end_due looks for the descriptor in the sixth word, so this layout and the offset there
// must change together.
void rpc_end(const Packet& p, uint32_t cmd, uint32_t fourth, uint32_t server, uint32_t buf1, uint32_t buf2,
             int64_t delay, int64_t not_before) {
    const uint32_t words[8] = {p.w(0), p.w(1), p.w(2), fourth, cmd, server, buf1, buf2};
    sif_reply(CMD_RPC_END, 0, words, false, delay, not_before);
}

// The due time of the newest RPC end held back for this descriptor.
int64_t held_end_due(uint32_t desc) {
    // The list is sorted by due, so the first match from the back is the latest one.
    for (size_t i = sif.held.size(); i-- > 0;) {
        const Sif_Reply& r = sif.held[i];
        if (buf_word(r.p, 8) == CMD_RPC_END && buf_word(r.p, 16 + 4 * 5) == desc) return r.due;
    }
    return 0;
}

bool host_server(uint32_t id) { return sif.servers.count(id) != 0; }

// The first failed bind of an id is reported and remembered with count 0; later ones only raise
// the count. Once 16 ids are remembered, a new id is still reported on each try but no longer
// logged.
void sif_bind_retry(uint32_t pc, uint32_t id, uint32_t client) {
    for (int32_t i = 0; i < bind_retries.n; ++i) {
        Bind_Retry& e = bind_retries.e[i];
        if (e.id != id) continue;
        e.count += 1;
        // Logs at powers of two only: 4 & 3 is 0 and prints, 6 & 5 is 4 and stays silent.
        if (ps2::cpu::debug_level > 0 && (e.count & (e.count - 1)) == 0)
            core::eprintf_line("sif: bind to %08x retried %d times, no server yet", id, e.count);
        return;
    }
    core::compat_unknown(COMPAT_SERVER, id, 0, pc, ee_ra(), client);
    if (bind_retries.n < 16) {
        bind_retries.e[bind_retries.n++] = Bind_Retry{id, 0};
        core::eprintf_line("sif: bind to %08x: no server registered, answered server 0", id);
    }
}

void rpc_bind(const Packet& p, uint32_t pc) {
    const uint32_t client = p.w(3), id = p.w(4);
    // With the game's own modules, IOP-registered servers are the module
    // side's; none can be registered without them.
    if (loader::run_irx && !host_server(id) && rpc_find_server(id) < 0) {
        sif_bind_retry(pc, id, client);
        rpc_end(p, CMD_RPC_BIND, client, 0, 0, 0, 0, 0);
        return;
    }
    // Binding an id again returns the descriptor it already has, so a slot is used up once per id.
    auto it = sif.bound.find(id);
    uint32_t desc;
    if (it != sif.bound.end()) {
        desc = it->second;
    } else {
        if (sif.bound.size() >= SIF_DESC_MAX) {
            // The host area is full of descriptors: answer as for a server
            // nobody registered rather than hand out memory past its end.
            core::compat_unknown(COMPAT_SERVER, id, 0, pc, ee_ra(), client);
            core::eprintf_line("sif: bind to %08x: no room for another server descriptor, answered server 0", id);
            rpc_end(p, CMD_RPC_BIND, client, 0, 0, 0, 0, 0);
            return;
        }
        // Slots are handed out densely, and the size is read before the insertion: with two ids
        // bound, the third gets 0x200000 + 2 * 0x10000 = 0x220000. rpc_call's range check relies
        // on there being no gaps, which holds because entries are only removed all at once.
        desc = SIF_DESC_BASE + uint32_t(sif.bound.size()) * SIF_DESC_SIZE;
        sif.bound[id] = desc;
        // Reached only when the game's modules are not run. The client still gets a descriptor,
        // and its later calls are reported as unhandled.
        if (!host_server(id) && !(loader::run_irx && rpc_find_server(id) >= 0)) {
            core::compat_unknown(COMPAT_SERVER, id, 0, pc, ee_ra(), client);
            core::eprintf_line("sif: bind to unimplemented server %08x", id);
        }
    }
    *iop_word_ptr(desc) = id;
    // Both buffer addresses name the one data area, 256 bytes into the slot, which is where
    // rpc_call lets the handler read the request and write the answer.
    rpc_end(p, CMD_RPC_BIND, client, desc, desc + SIF_DATA_OFF, desc + SIF_DATA_OFF, 0, 0);
}

void rpc_call(const Packet& p, uint32_t pc) {
    const uint32_t client = p.w(3), fno = p.w(4), send = p.w(5), recv = p.w(6), recv_size = p.w(7), desc = p.w(9);
    // The subtraction is unsigned, so an address below the base turns into a huge index and fails
    // the check: 0x230000 gives 3, while 0 gives 0xFFE0.
    const uint32_t index = (desc - SIF_DESC_BASE) >> 16;
    if ((desc & 0xFFFF) != 0 || index >= sif.bound.size()) {
        core::compat_unknown(COMPAT_SERVER_FNO, desc, fno, pc, ee_ra(), client);
        // Must follow compat_unknown, which does the counting: the line is printed while the count
        // is still one.
        if (compat_first(COMPAT_SERVER_FNO, desc, fno))
            core::eprintf_line("sif: rpc fno %d to %08x, no server descriptor: no RPC_END", fno, desc);
        return;
    }
    const uint32_t id = *iop_word_ptr(desc);
    // Servers registered by IOP code get the call first; the host's handler runs only if they
    // leave it.
    if (loader::run_irx) {
        if (id == 0x80000701u) sound::sdr_thread_start();
        if (rpc_deliver(p.b, id)) return;
        if (ps2::cpu::debug_level > 0) core::eprintf_line("iop: rpc %08x fno %d left to the host", id, fno);
    }
    if (id == 0x80000596u && fno == 1) return;
    std::span<uint8_t> data = iop_span_w(desc + SIF_DATA_OFF, SIF_DATA_SIZE);
    // Rpc_Server has no parameter for these, so the handler sees the client and asks for a delayed
    // end through the shared state. Both are cleared again afterwards, so that no later call
    // inherits a hold.
    sif.call_client = client;
    sif.call_hold = 0;
    auto it = sif.servers.find(id);
    const bool handled = it != sif.servers.end() && it->second(fno, data, send);
    sif.call_client = 0;
    const int64_t hold = sif.call_hold;
    sif.call_hold = 0;
    if (!handled) {
        core::compat_unknown(COMPAT_SERVER_FNO, id, fno, pc, ee_ra(), client);
        core::eprintf_line("sif: unhandled rpc %08x fno %d send %d recv %d", id, fno, send, recv_size);
    }
    // Runs for an unhandled call too, so the client still gets its end. The size is capped because
    // the span holds no more: a request for 0x20000 bytes copies 0xFF00.
    if (recv && recv_size) ee_write(recv, data.first(std::min(recv_size, SIF_DATA_SIZE)), "rpc receive buffer");
    // Passes the due time of the newest end still held for this descriptor as the lower bound, so
    // a quick call does not overtake an earlier delayed one.
    rpc_end(p, CMD_RPC_CALL, client, desc, 0, 0, hold, held_end_due(desc));
}

void rpc_other(const Packet& p) {
    const uint32_t rec = p.w(3), src = p.w(4), dst = p.w(5), size = p.w(6);
    std::span<uint8_t> from = iop_span_w(src, size);
    // The data is written before the end is queued, so it is in place when the EE learns of it.
    ee_write(dst, from, "rpc other data destination");
    rpc_end(p, CMD_RPC_OTHER, rec, 0, 0, 0, 0, 0);
}

void iop_reset_command(const Packet& p) {
    const std::string text = buf_text(p.b, 24, 80);
    core::eprintf_line("sif: IOP reset %q", text);
    sif.versions = reset_image_versions(text);
    // Descriptors from before the reset are refused from here on, since rpc_call compares their
    // index with an empty map.
    sif.bound.clear();
    bind_retries = {};
    sif.ee_buf = 0;
    sif_drop_replies();
    cards::mcserv_reboot();
}

// Handlers are not told which server id was called, so each pad server needs its own wrapper to
// pass it on.
bool pad_server_100(uint32_t, std::span<uint8_t> buf, uint32_t) { return pad_command(0x80000100u, buf); }
bool pad_server_101(uint32_t, std::span<uint8_t> buf, uint32_t) { return pad_command(0x80000101u, buf); }

}  // namespace

// A key that was never reported gives false, so the report has to be made before asking.
bool compat_first(uint8_t kind, uint32_t a, uint32_t b) {
    for (const core::Compat_Note& n : core::compat_notes())
        if (n.key.kind == kind && n.key.a == a && n.key.b == b) return n.seen.n == 1;
    return false;
}

void sif_servers_init() {
    sif.servers.clear();
    cards::dbcman_reset();
    const std::pair<uint32_t, Rpc_Server> table[] = {
        {0x80000006u, loadfile_server}, {0x80000001u, fileio_server},  {0x80000592u, cdvd_server_592},
        {0x80000593u, cdvd_server_593}, {0x80000595u, cdvd_server_595}, {0x80000597u, cdvd_server_597},
        {0x80000596u, cdvd_server_596}, {0x8000059Au, cdvd_server_59a}, {0x8000059Cu, cdvd_server_59a},
        {0x80000003u, heap_server},     {0x80000100u, pad_server_100},  {0x80000101u, pad_server_101},
        {0x80000400u, cards::mc_server},     {0x80000900u, cards::dbc_server_900},
        {0x8000091Bu, cards::dbc_server_91b}, {0x80001300u, cards::dbc_server},
        {0x8000131Bu, cards::dbc_server_131b}, {0x8000131Cu, cards::dbc_server_131c},
        {0x8000131Eu, cards::dbc_server_131e}, {0x8000131Fu, cards::dbc_server_131e},
        {0x80000701u, sound::sdr_server},
        {0x90000200u, sound::adx_server},
    };
    for (const auto& [id, server] : table) sif.servers[id] = server;
}

void sif_link_reset() {
    sif_drop_replies();
    sif.bound.clear();
    sif.mscom = sif.smcom = sif.msflg = sif.ctrl = sif.bd6 = 0;
    std::memset(sif.sreg, 0, sizeof sif.sreg);
    sif.ee_buf = 0;
    sif.last_dma = 0;
    sif.dma_done = 0;
    sif.call_client = 0;
    sif.call_hold = 0;
    sif.smflg = 0x70000;
    // Has to come after the memset, which would wipe it.
    sif.sreg[0] = SIF_CMD_BUF;
    sif.next_dma = 1;
    sif.versions = reset_image_versions("");
    bind_retries = {};
}

void sif_command(uint32_t addr, uint32_t pc) {
    const Packet p = read_packet(addr);
    const uint32_t id = buf_word(p.b, 8), opt = buf_word(p.b, 12);
    if (ps2::cpu::debug_level == 2)
        core::eprintf_line("sif: cmd %08x opt %x a0 %08x ee_buf %08x", id, opt, p.w(0), sif.ee_buf);
    // An RPC end goes straight to the IOP client unless IOP code installed its own handler for
    // system command 8; then it falls through the switch to iop_cmd_dispatch.
    if (loader::run_irx && id == CMD_RPC_END && !iop_sifcmd.sys[8].func) {
        iop_rpc_end(p.b);
        return;
    }
    switch (id) {
        case CMD_SET_EE_BUF:
            sif.ee_buf = p.w(0);
            // Replies may already be due when the buffer is announced. Moving the next event to
            // the current cycle gets them looked at now instead of at the next planned event.
            if (!ps2::cpu::in_interrupt && sif_next_due() <= ps2::cpu::state.cycles)
                ps2::cpu::state.next_event = ps2::cpu::state.cycles;
            return;
        // The mask keeps the index inside the 32 registers: 33 writes register 1.
        case CMD_SET_SREG: sif.sreg[p.w(0) & 31] = p.w(1); return;
        case CMD_INIT: {
            // Only an INIT with option 0 is answered with an INIT of its own; either kind then
            // sets the EE's software register 0 to 1.
            if (opt == 0) {
                sif_reply(CMD_INIT, 1, {}, false, 0, 0);
                sif.sreg[2] = 1;
            }
            const uint32_t words[2] = {0, 1};
            sif_reply(CMD_SET_SREG, 0, words, false, 0, 0);
            return;
        }
        case CMD_RESET: iop_reset_command(p); return;
        case 0x80000004u: return;
        case CMD_RPC_BIND: rpc_bind(p, pc); return;
        case CMD_RPC_CALL: rpc_call(p, pc); return;
        case CMD_RPC_OTHER: rpc_other(p); return;
        default: break;
    }
    // Commands with a case above never get here, so IOP handlers see only what the host leaves.
    // After them, ids with the top bit clear go to the sound driver and the rest are reported.
    if (loader::run_irx && iop_cmd_dispatch(id)) return;
    if (!(id & 0x80000000u)) {
        sound::fmod_command(id, opt, addr);
        return;
    }
    core::compat_unknown(COMPAT_COMMAND, id, 0, pc, ee_ra(), 0);
    core::eprintf_line("sif: unhandled command %08x", id);
}

}  // namespace ps2::iop::sif
