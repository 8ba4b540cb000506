// The sound driver (the IOP library "sdrdrv"): the EE's sound code calls SIF
// server 0x80000701 with a command code as the function number and a buffer
// of argument words, and the driver runs the sound-processor operation and
// answers with a result word. The host serves the commands itself; only when
// the game's IOP code has registered handlers for user commands does it make
// an IOP thread take the calls, so that those handlers run as IOP code.
#include <algorithm>
#include <cstring>

#include "core/core.h"
#include "ps2/iop/loader/loader.h"
#include "ps2/iop/sif/sif.h"
#include "ps2/iop/sound/sound.h"
#include "ps2/iop/spu2/spu2.h"
#include "psx/cpu/cpu.h"

namespace ps2::iop::sound {

namespace cpu = psx::cpu;

// Commands reach sdr_command by two paths. sdr_server hands it the caller's buffer directly, while
// the thread made by sdr_thread_start runs host stubs that enter sdrdrv_fn, which tries a
// registered handler first and falls back to sdr_command. Both paths share iop_sdr: its handler
// table is filled through sdrdrv_fn's function 5, and until a slot there is nonzero no thread is
// made. On the thread path the request lies at b and the answer 256 bytes after it.
Iop_Sdr iop_sdr;

namespace {

constexpr uint32_t SDR_SERVER = 0x80000701u;
constexpr uint32_t ANSWER = 1536;
constexpr uint8_t COMPAT_SERVER_FNO = 5;
constexpr uint8_t COMPAT_LIBSD = 14;
constexpr uint8_t COMPAT_NOT_RUN = 20;

// Words of a caller's buffer; a short buffer reads 0 past its end and
// drops writes there.
uint32_t word(std::span<const uint8_t> b, size_t n) {
    if (4 * n + 4 > b.size()) return 0;
    uint32_t v;
    std::memcpy(&v, b.data() + 4 * n, 4);
    return v;
}
void set_word(std::span<uint8_t> b, size_t n, uint32_t v) {
    if (4 * n + 4 <= b.size()) std::memcpy(b.data() + 4 * n, &v, 4);
}

// Compares the note's count with 1, so the note must already be recorded when this is asked;
// without one the answer is false.
bool first_report(uint32_t command) {
    for (const core::Compat_Note& n : core::compat_notes())
        if (n.key.kind == COMPAT_NOT_RUN && n.key.a == command) return n.seen.n == 1;
    return false;
}

}  // namespace

void sdr_reset() { iop_sdr = {}; }

uint32_t sdr_user_handler(uint32_t command) {
    if (!loader::run_irx || command < 0x9000 || command > 0x90FF) return 0;
    // Sixteen command numbers share a slot: 0x9034 gives 0x34 / 16 = 3. An empty slot yields 0,
    // the same as a command out of range.
    return uint32_t(iop_sdr.user[(command & 0xFF) / 16]);
}

void sdr_not_run(uint32_t command, uint32_t handler, uint32_t client, std::span<const uint8_t> buffer) {
    // Recorded ahead of first_report, which reads the count this call raises; later runs of the
    // same command are counted but not printed.
    core::compat_unknown(COMPAT_NOT_RUN, command, handler, 0, 0, client);
    if (!first_report(command)) return;
    std::string bytes;
    for (size_t i = 0; i < std::min<size_t>(8, buffer.size()); ++i) bytes += core::fmt("%02x", buffer[i]);
    core::eprintf_line("iop: sdrdrv command %04x handler %08x not run, buf %s", command, handler, bytes);
}

bool sdr_command(uint32_t command, std::span<uint8_t> buf, uint32_t, uint32_t client) {
    // Mixes up to the present first, so that a register change below does not reach back into
    // earlier samples.
    spu2::spu_catch_up();
    // Read out now because the answer overwrites the same buffer.
    const uint32_t w1 = word(buf, 1), w2 = word(buf, 2), w3 = word(buf, 3), w4 = word(buf, 4), w5 = word(buf, 5);
    int32_t result = 0;
    bool handled = true;
    bool attrs = false;
    Sd_Effect_Attr got{};
    // The low four bits do not choose the case; the effect commands take them as the core, so
    // 0x8131 sets core 1's effect.
    switch (command & 0xFFF0) {
        case 0x8000: spu2::spu_init(); break;
        case 0x8010:
            // The core's registers are tried only when the id is not accepted as a voice's.
            if (!spu2::spu_set_voice_param(w1, w2)) spu2::spu_set_core_param(w1, w2);
            break;
        case 0x8030: spu2::spu_key_switch(w1, w2); break;
        case 0x8050: spu2::spu_set_voice_addr(w1, w2); break;
        case 0x8060: {
            const spu2::Spu_Read r = spu2::spu_get_voice_addr(w1);
            result = r.handled ? int32_t(r.value) : 0;
            break;
        }
        case 0x8070:
            if (!spu2::spu_set_core_attr(w1 & 0xFFFF, w2 & 0xFFFF))
                core::compat_unknown(COMPAT_LIBSD, w1 & 0xFFFF, 11, 0, 0, client);
            break;
        case 0x80D0: result = int32_t(spu2::spu_voice_trans(w2, w3, w4, w5)); break;
        case 0x80E0: result = spu2::spu_block_trans(w1, w2, w3, w4, w5); break;
        case 0x80F0: result = 1; break;
        case 0x8100: result = int32_t(spu2::spu_block_status(w1 & 1)); break;
        case 0x8130: result = sd_effect_set({command & 0xF, w1, w2, w3, w4}); break;
        case 0x8140:
            got = sd_effect_get(command & 0xF);
            attrs = true;
            break;
        case 0xE620:
        case 0xE630: break;
        default:
            // A handler is IOP code, which this host path does not execute: the command counts as
            // handled, is noted, and answers zeros. The thread path looks for a handler before it
            // comes here.
            if (const uint32_t h = sdr_user_handler(command)) sdr_not_run(command, h, client, buf);
            else handled = false;
            break;
    }
    // Clears the arguments out of the answer; a buffer longer than 1536 bytes keeps its tail.
    std::fill(buf.begin(), buf.begin() + std::min<size_t>(buf.size(), ANSWER), uint8_t(0));
    set_word(buf, 0, uint32_t(result));
    // The five attribute words start at word 0 and so replace the result written there.
    if (attrs) {
        const uint32_t w[5] = {got.core, got.mode, got.depth, got.delay, got.feedback};
        for (size_t i = 0; i < 5; ++i) set_word(buf, i, w[i]);
    }
    return handled;
}

bool sdr_server(uint32_t fno, std::span<uint8_t> buf, uint32_t send_size) {
    return sdr_command(fno, buf, send_size, sif::sif_call_client());
}

void sdr_thread_start() {
    if (iop_sdr.thread != 0 || iop_sdr.failed || loader::iop_loader.loading) return;
    if (std::all_of(std::begin(iop_sdr.user), std::end(iop_sdr.user), [](int32_t u) { return u == 0; })) return;
    uint32_t d = 0, s = 0;
    if (sif::rpc_room()) {
        d = sys_alloc(uint32_t(Sys_Alloc::Low), 2048, 0);
        s = d ? sys_alloc(uint32_t(Sys_Alloc::Low), 2048, 0) : 0;
        // Both blocks or neither: the first is given back when the second cannot be had.
        if (d && !s) sys_free(d);
    }
    if (!d || !s) {
        // Stops further attempts, and further log lines, until the state is reset.
        iop_sdr.failed = true;
        core::eprintf_line("iop: no memory or no rpc room for the sdrdrv thread, its user handlers not run");
        return;
    }
    // The first block holds the two stubs at d and d + 4, the queue record at d + 16, the server
    // record at d + 64 and the request buffer at d + 256. The answer then starts at d + 512 and
    // its 1536 bytes end at d + 2048, exactly the block's end, so none of these sizes can grow
    // alone.
    loader::hle_host_stub(d, "sifcmd", 22);
    loader::hle_host_stub(d + 4, "sdrdrv", 0x10000);
    Iop_Thread* t = th_new(d, s, 2048, 0, 24);
    t->ctx.r[4] = d + 16;
    const int32_t id = t->id;
    th_ready(*t, false);
    iop_wr32(d + 16, uint32_t(id));
    for (uint32_t i = 1; i < 6; ++i) iop_wr32(d + 16 + 4 * i, 0);
    iop_wr32(d + 64, SDR_SERVER);
    iop_wr32(d + 68, d + 4);
    iop_wr32(d + 72, d + 256);
    sif::rpc_host_server(SDR_SERVER, d + 64, d + 16, id);
    // Set last; from here on the early return above keeps a second thread from being made, and
    // sdrdrv_fn finds the queue through this id.
    iop_sdr.thread = id;
}

// The answer of a user handler's run: the area zeroed, its v0 first.
uint32_t sdr_handler_done(uint32_t b, uint32_t v0) {
    std::span<uint8_t> answer = iop_ram_span_w(b + 256, ANSWER);
    std::fill(answer.begin(), answer.end(), uint8_t(0));
    set_word(answer, 0, v0);
    return b + 256;
}

uint64_t sdrdrv_fn(uint32_t fno) {
    // Bit 32 marks a call as served, with the result in the low half; a plain 0 means the function
    // is not known here.
    constexpr uint64_t SERVED = 1ull << 32;
    const uint32_t a0 = uint32_t(cpu::state.r[4]), a1 = uint32_t(cpu::state.r[5]), a2 = uint32_t(cpu::state.r[6]);
    if (fno == 5) {
        if (a0 < 0x9000 || a0 > 0x90F0) return SERVED | uint32_t(-1);
        // Registering 0x9010 fills slot 1 and returns the handler it replaces; a zero address
        // empties the slot.
        int32_t& slot = iop_sdr.user[(a0 & 0xFF) / 16];
        const int32_t prev = slot;
        slot = int32_t(a1);
        // The cast to unsigned keeps a negative value from spreading its sign over the upper half.
        return SERVED | uint32_t(prev);
    }
    if (fno != 0x10000) return 0;
    const uint32_t command = a0, b = a1;
    if (const uint32_t h = sdr_user_handler(command)) {
        // The handler gets the command and the buffer as its first two arguments; the third
        // register is left as the stub received it. Its return value is read from v0 once the call
        // is over.
        cpu::state.r[4] = int32_t(command);
        cpu::state.r[5] = int32_t(b);
        th_guest_call(h);
        return SERVED | sdr_handler_done(b, uint32_t(cpu::state.r[2]));
    }
    std::span<uint8_t> answer = iop_ram_span_w(b + 256, ANSWER);
    std::span<const uint8_t> request = iop_span(b & 0x1FFFFF, 256);
    // sdr_command answers in place, so it works on a copy and the request at b stays whole. The
    // 256 bytes copied cover the argument words it reads.
    std::memmove(answer.data(), request.data(), std::min(answer.size(), request.size()));
    // The thread's queue record lies 16 bytes into the block its code starts.
    const Iop_Thread* t = th_find(iop_sdr.thread);
    const uint32_t client = t ? sif::rpc_queue_client(t->entry + 16) : 0;
    // An unhandled command is noted, yet the caller still gets the zeroed answer area.
    if (!sdr_command(command, answer, a2, client))
        core::compat_unknown(COMPAT_SERVER_FNO, SDR_SERVER, command, 0, 0, client);
    return SERVED | ((b + 256) & 0xFFFFFFFF);
}

void sdr_undo(const Iop_Sdr& saved, std::span<const Sys_Block> dropped) {
    // Only slots pointing into dropped memory go back to their saved value; other registrations
    // made since the save stay.
    for (int i = 0; i < 16; ++i)
        if (block_find(dropped, uint32_t(iop_sdr.user[i]))) iop_sdr.user[i] = saved.user[i];
}

}  // namespace ps2::iop::sound
