// The harness that runs a guest program on the kernel model in the
// interpreter, shared by the kernel's tests and the device fuzz target's
// seed writer.
#include "tests/ps2/kernel/kernel_guest.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "core/core_co.h"
#include "core/core_snap.h"
#include "ps2/cpu/cpu_calls.h"
#include "ps2/interp/interp.h"
#include "ps2/iop/iop.h"
#include "ps2/iop/sif/sif.h"
#include "ps2/iop/spu2/spu2.h"
#include "ps2/kernel/kernel.h"
#include "ps2/mem/mem.h"
#include "ps2/mem/mem_hw.h"
#include "ps2/native/native.h"
#include "ps2/vu/vu.h"
#include "tests/ps2/guest_run.h"

namespace {

namespace kn = ps2::kernel;
namespace cpu = ps2::cpu;
namespace mem = ps2::mem;

struct Run {
    uint32_t main = 0;
    int vblanks_left = 0;
    bool returned = false;
    int32_t result = 0;
};
Run g_run;

void end_run() { core::co_switch(&core::co_main); }

void count_vblank() {
    if (--g_run.vblanks_left <= 0) end_run();
}

void main_body(void*) {
    cpu::call_thread_entry(g_run.main);
    g_run.returned = true;
    g_run.result = int32_t(cpu::gpr(2)->w[0]);
    end_run();
}

}  // namespace

std::string run_guest(const char* name, int vblanks, bool capture) {
    static bool heap = false;
    if (!heap) {
        core::snap_init(core::SNAP_HEAP_SIZE);
        ps2::vu::vu_init();  // the demo feeds VIF1 and runs VU1
        ps2::iop::spu2::spu_snap();  // and plays a tone through the sound driver
        heap = true;
    }
    ps2::iop::sif_init();
    // The file table outlives an IOP reset, as on the console: each run
    // starts with none of the last run's files open.
    ps2::iop::sif::fileio_reset();
    guest_run::Program p = guest_run::load(guest_run::guest_path(name));
    EXPECT_EQ(p.error, "");
    std::memset(&cpu::state, 0, sizeof cpu::state);
    cpu::interp_call = ps2::interp::interp_call;
    cpu::interp_jump = ps2::interp::interp_jump;
    ps2::interp::decode_cache_reset();
    mem::intc_mask = mem::intc_pending = mem::dmac_stat = 0;
    kn::kernel_clear();
    kn::kernel_init();
    kn::vblank_hook = count_vblank;
    cpu::gpr(29)->d[0] = guest_run::symbol(p, "_stack_top");
    cpu::gpr(31)->d[0] = guest_run::symbol(p, "_zl_end");
    g_run = Run{guest_run::symbol(p, "main"), vblanks, false, 0};
    ps2::native::spin_init();
    kn::k.current->co = core::co_create(main_body, nullptr, core::emu_allocator());
    if (!capture) {
        core::co_switch(kn::k.current->co);
        return {};
    }
    testing::internal::CaptureStderr();
    core::co_switch(kn::k.current->co);
    // The interpreters' notes about functions they had to interpret (the
    // EE's and the IOP's), and the machine's notes on parts still missing,
    // are not part of the program's transcript.
    std::string all = testing::internal::GetCapturedStderr(), out;
    size_t at = 0;
    while (at < all.size()) {
        size_t nl = all.find('\n', at);
        size_t end = nl == std::string::npos ? all.size() : nl + 1;
        std::string_view line(all.data() + at, end - at);
        if (line.substr(0, 16) != "ee: interpreting" && line.substr(0, 13) != "interpreting " &&
            line.substr(0, 17) != "stand-in reached:")
            out.append(line);
        at = end;
    }
    return out;
}

bool guest_returned() { return g_run.returned; }
