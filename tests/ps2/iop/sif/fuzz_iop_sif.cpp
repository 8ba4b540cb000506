// Fuzz target for the IOP side of the SIF, one of four by the first byte:
// the command interpreter with an IOP-registered RPC server and IOP command
// handlers (a packet at the command buffer, with its send data), an SIO2
// transfer record with its buffers, a sound-driver command on a buffer of
// any length, and the check of a state's IOP thread continuations. Nothing
// may touch memory outside the guest's or loop without end.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>

#include "core/core_co.h"
#include "core/core_snap.h"
#include "ps2/cpu/cpu.h"
#include "ps2/cpu/cpu_calls.h"
#include "ps2/iop/loader/loader.h"
#include "ps2/iop/sif/sif_internal.h"
#include "ps2/iop/sound/sound.h"
#include "ps2/iop/spu2/spu2.h"
#include "ps2/mem/mem.h"
#include "psx/cpu/cpu.h"
#include "tests/ps2/mem/fuzz_ram.h"

using namespace ps2::iop;
using namespace ps2::iop::sif;
namespace pcpu = psx::cpu;

namespace {

constexpr uint32_t LOOP_STUB = 0x3000, SERVER_FN = 0x10000, QD = 0x41000, SD = 0x41040, BUF = 0x41800;

void setup_once() {
    static bool done = false;
    if (done) return;
    done = true;
    core::compat_mode = false;
    core::snap_init(core::SNAP_HEAP_SIZE);
    core::co_set_allocator(core::emu_allocator());
    fuzz_ram_map();
    sif_snap();
    ps2::iop::spu2::spu_snap();
}

// A fresh IOP with a server on a thread of its own and a user command table.
void fresh() {
    sif_init();
    ps2::cpu::state.cycles = 100000;
    ps2::cpu::state.next_event = ~0ull;
    pcpu::state.cycles = 0;
    loader::run_irx = true;
    sif::sif.ee_buf = 0x12000;
    // move v0, a1; jr ra; nop: the server echoes its buffer.
    const uint32_t fn[] = {0x00A01021, 0x03E00008, 0};
    std::memcpy(pcpu::ram + SERVER_FN, fn, sizeof fn);
    sys_alloc(uint32_t(Sys_Alloc::Addr), 0x1000, 0x41000);
    const uint32_t stack = sys_alloc(uint32_t(Sys_Alloc::High), 0x800, 0);
    loader::hle_host_stub(LOOP_STUB, "sifcmd", 22);
    Iop_Thread* t = th_new(LOOP_STUB, stack, 0x800, 0, 20);
    t->ctx.r[4] = int32_t(QD);
    const int32_t id = t->id;
    th_wake(*t, 0);
    iop_wr32(QD, uint32_t(id));
    iop_rpc.queues[0] = {QD, id, false, {}};
    iop_rpc.n_queues = 1;
    iop_rpc.servers[0] = {0x0DE70001, SD, QD};
    iop_rpc.n_servers = 1;
    iop_wr32(SD, 0x0DE70001);
    iop_wr32(SD + 4, SERVER_FN);
    iop_wr32(SD + 8, BUF);
    iop_sifcmd.user_tab = 0x42000;
    iop_sifcmd.user_size = 8;
    iop_wr32(0x42000 + 8 * 3, SERVER_FN);
    iop_sifcmd.sys[0x10] = {SERVER_FN, 0};
}

uint32_t word(const uint8_t* d, size_t n, size_t at) {
    uint32_t v = 0;
    if (at + 4 <= n) std::memcpy(&v, d + at, 4);
    return v;
}

void commands(const uint8_t* d, size_t n) {
    // A bind first, so that calls find a descriptor.
    const uint32_t bind[] = {36, 0, 0x80000009u, 0, 0, 0x10000, 0, 0x30000, 0x0DE70001};
    std::memcpy(pcpu::ram + SIF_CMD_BUF, bind, sizeof bind);
    sif_command(SIF_CMD_BUF, 0x1000);
    for (size_t at = 0; at < n && at < 4096;) {
        const size_t len = std::min<size_t>(n - at, 256);
        std::memset(pcpu::ram + SIF_CMD_BUF, 0, 256);
        std::memcpy(pcpu::ram + SIF_CMD_BUF, d + at, len);
        // Send data lands in the descriptor's data area as the EE's DMA puts it.
        std::memcpy(iop_hle().data() + SIF_DATA_OFF, d + at, len);
        sif_command(SIF_CMD_BUF, 0x1000);
        at += len;
    }
}

void sio2(const uint8_t* d, size_t n) {
    const uint32_t rec = 0x43000;
    std::memcpy(pcpu::ram + rec, d, std::min<size_t>(n, 144));
    if (n > 144) std::memcpy(pcpu::ram + 0x44000, d + 144, std::min<size_t>(n - 144, 0x1000));
    sio2_transfer(rec);
    pcpu::state.r[4] = int32_t(rec);
    sio2man_fn(25);
}

void sdr(const uint8_t* d, size_t n) {
    const uint32_t command = word(d, n, 0);
    std::vector<uint8_t> buf(d + std::min<size_t>(n, 4), d + n);
    sound::sdr_command(command, buf, uint32_t(buf.size()), 0);
}

void flat(const uint8_t* d, size_t n) {
    Iop_Thread* t = th_find(iop_sched.threads[0].id);
    void* p = core::mem_alloc(core::emu_allocator(), sizeof(Flat_Ctx), 16).memory;
    Flat_Ctx* f = new (p) Flat_Ctx{};
    f->depth = int32_t(word(d, n, 0));
    f->hosts = int32_t(word(d, n, 4));
    f->task = n > 8 && (d[8] & 1);
    for (int i = 0; i < 4; ++i) f->host[i].tag = int32_t(word(d, n, 12 + 4 * size_t(i)));
    for (size_t at = 28; at + 20 <= n && f->frames.size() < 64; at += 20) {
        Flat_Frame fr;
        std::memcpy(&fr, d + at, sizeof fr);
        fr.kind = Flat_Kind(uint8_t(fr.kind) % 6);
        fr.host = d[at + 17] & 1;
        f->frames.push_back(fr);
    }
    t->flat.run = f;
    (void)th_state_check();
    t->flat.run = nullptr;
    f->~Flat_Ctx();
    core::mem_free(core::emu_allocator(), f);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    setup_once();
    fresh();
    switch (data[0] & 3) {
        case 0: commands(data + 1, size - 1); break;
        case 1: sio2(data + 1, size - 1); break;
        case 2: sdr(data + 1, size - 1); break;
        case 3: flat(data + 1, size - 1); break;
    }
    return 0;
}
