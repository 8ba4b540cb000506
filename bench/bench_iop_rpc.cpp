// The round trip of an EE call to an RPC server that IOP code registered
// (delivered to its thread's loop, an empty server function run as IOP code
// on that thread, the RPC end queued) beside the same call to a host
// server, each through the EE's SIF DMA system call with the end taken off
// the queue. Prints both times per call and their ratio; the target is an
// IOP server at most 5 times a host server's cost. Median of rounds.
//   bench_iop_rpc [calls per round]
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "bench/bench_util.h"
#include "core/core_co.h"
#include "core/core_snap.h"
#include "ps2/cpu/cpu.h"
#include "ps2/cpu/cpu_calls.h"
#include "ps2/iop/loader/loader.h"
#include "ps2/iop/sif/sif.h"
#include "ps2/mem/mem.h"
#include "ps2/mem/mem_hw.h"
#include "psx/cpu/cpu.h"

namespace {

using namespace ps2::iop;
namespace pcpu = psx::cpu;

// The host server: the sound driver's command that does nothing.
constexpr uint32_t IOP_SID = 0x0B0E0001, HOST_SID = 0x80000701u, HOST_FNO = 0xE620;
constexpr uint32_t PKT = 0x10000, LIST = 0x11000, RX = 0x12000, CMD_BUF = 0x1F000;

void wr(uint32_t a, std::initializer_list<uint32_t> w) {
    for (uint32_t v : w) ps2::mem::wr32(a, v), a += 4;
}

void send(std::initializer_list<uint32_t> w) {
    wr(PKT, w);
    wr(LIST, {PKT, CMD_BUF, uint32_t(4 * w.size()), 0});
    sif::sif_set_dma(LIST, 1, 0);
}

// Every answer due by now goes into the EE's receive buffer, one after the
// other as the EE's handler takes them.
void deliver() {
    ps2::cpu::state.cycles += 0x10000;
    for (int i = 0; i < 64; ++i) {
        ps2::mem::dmac_stat &= ~0x20u;
        sif::sif_pump();
        if (!(ps2::mem::dmac_stat & 0x20u)) return;
    }
}

uint32_t bind(uint32_t sid) {
    send({36, 0, 0x80000009u, 0, 0, PKT, 0, 0x30000, sid});
    deliver();
    return ps2::mem::rd32(RX + 16 + 20);
}

// One call without send or receive data, its end delivered.
void call(uint32_t desc, uint32_t fno) {
    send({56, 0, 0x8000000Au, 0, 0, PKT, 0, 0x30000, fno, 0, 0, 0, 0, desc});
    deliver();
}

double per_call(uint32_t desc, uint32_t fno, int64_t n) {
    const double t0 = cpu_seconds();
    for (int64_t i = 0; i < n; ++i) call(desc, fno);
    return (cpu_seconds() - t0) / double(n);
}

}  // namespace

int main(int argc, char** argv) {
    const int64_t n = argc > 1 ? std::max<int64_t>(1, std::atoll(argv[1])) : 20000;
    core::compat_mode = false;
    core::snap_init(core::SNAP_HEAP_SIZE);
    core::co_set_allocator(core::emu_allocator());
    sif_snap();
    ps2::mem::ram_init();
    sif_init();
    loader::run_irx = true;
    ps2::cpu::state.cycles = 100000;
    ps2::cpu::state.next_event = ~0ull;
    send({20, 0, 0x80000000u, 0, RX});
    // The IOP server: move v0, zero; jr ra; nop, served by a thread's loop.
    const uint32_t fn[] = {0x00001021, 0x03E00008, 0};
    std::memcpy(pcpu::ram + 0x10000, fn, sizeof fn);
    const uint32_t block = sys_alloc(uint32_t(Sys_Alloc::Low), 0x1000, 0);
    const uint32_t stack = sys_alloc(uint32_t(Sys_Alloc::High), 0x800, 0);
    loader::hle_host_stub(0x3000, "sifcmd", 22);
    Iop_Thread* t = th_new(0x3000, stack, 0x800, 0, 20);
    t->ctx.r[4] = int32_t(block);
    const int32_t id = t->id;
    th_wake(*t, 0);
    pcpu::state.r[4] = int32_t(block);
    pcpu::state.r[5] = id;
    sif::sifcmd_fn(19);
    pcpu::state.r[29] = 0x1E000;
    pcpu::state.r[4] = int32_t(block + 0x40);
    pcpu::state.r[5] = int32_t(IOP_SID);
    pcpu::state.r[6] = 0x10000;
    pcpu::state.r[7] = int32_t(block + 0x800);
    iop_wr32(0x1E000 + 16, 0);
    iop_wr32(0x1E000 + 20, 0);
    iop_wr32(0x1E000 + 24, block);
    sif::sifcmd_fn(17);
    const uint32_t iop_desc = bind(IOP_SID), host_desc = bind(HOST_SID);
    per_call(iop_desc, 1, n / 10);
    per_call(host_desc, HOST_FNO, n / 10);
    std::vector<double> iop, host;
    for (int round = 0; round < 7; ++round) {
        iop.push_back(per_call(iop_desc, 1, n));
        host.push_back(per_call(host_desc, HOST_FNO, n));
    }
    std::sort(iop.begin(), iop.end());
    std::sort(host.begin(), host.end());
    const double a = iop[iop.size() / 2], b = host[host.size() / 2];
    std::printf("IOP server call %.0f ns, host server call %.0f ns, ratio %.2f (target at most 5), %lld calls served\n",
                a * 1e9, b * 1e9, a / b, (long long)sif::iop_rpc.calls);
    return 0;
}
