// The modelled console wired together: the snapshot heap, every device's
// state registered in one fixed order, the bus slots, and the device
// initialisers. Snapshots, rollback frames and save-state files store the
// registered blocks in registration order, so the order below is part of
// their format: a block added in the middle changes what older states mean.
#include "core/core.h"
#include "core/core_compat.h"
#include "core/core_snap.h"
#include "core/core_state.h"
#include "ps2/cpu/cpu_calls.h"
#include "ps2/dma/dma.h"
#include "ps2/gif/gif.h"
#include "ps2/gs/gs.h"
#include "ps2/interp/interp.h"
#include "ps2/iop/cards/cards.h"
#include "ps2/iop/iop.h"
#include "ps2/iop/sif/sif.h"
#include "ps2/iop/sound/sound.h"
#include "ps2/iop/spu2/spu2.h"
#include "ps2/ipu/ipu.h"
#include "ps2/kernel/kernel.h"
#include "ps2/machine/machine.h"
#include "ps2/mem/mem.h"
#include "ps2/mem/mem_hw.h"
#include "ps2/native/native.h"
#include "ps2/vu/vu.h"

namespace ps2::machine {

namespace {

// The run context of the device initialisers and of every guest coroutine:
// whatever they allocate lands in the snapshot heap.
core::Run_Context machine_context;

void pre_fatal(const std::string& message) {
    iop::cards::card_quit();
    native::native_fail(message);
}

// After a state of the other CPU model is loaded, the IOP threads are rebuilt
// before the EE threads; the EE rebuild says which coroutine runs next.
core::Coroutine* cross_resume() {
    iop::th_cross_resume();
    return kernel::ee_cross_resume();
}

}  // namespace

std::string native_resume_restriction() {
    if (ipu::ipu_running()) return "taken mid-movie; load it in the FLAT build";
    kernel::Cross_Reason ee = kernel::ee_cross_check(2);
    if (!ee.reason.empty()) return core::fmt("%s (thread %d); load it in the FLAT build", ee.reason, ee.id);
    iop::Th_Check iop = iop::th_state_check();
    if (!iop.reason.empty()) return core::fmt("%s (IOP thread %d); load it in the FLAT build", iop.reason, iop.id);
    return {};
}

// The kernel's cross-model resume continues a rebuilt thread's guest calls
// in the interpreter, entered at call level 0.
static void resume_thread_calls(kernel::Cross_Resume* b) {
    interp::interp_resume(uint32_t(b->pc), uint32_t(b->depth), b->enter, b->back, uint32_t(b->ra), uint32_t(b->ra_sp),
                          b->ret, b->sp);
}

void state_hooks_set() {
    core::native_resume_check = native_resume_restriction;
    core::cross_resume_cell = cross_resume;
    kernel::interp_resume = resume_thread_calls;
}

void init() {
    core::snap_init(core::SNAP_HEAP_SIZE);

    mem::mem_snap();
    cpu::cpu_snap();
    dma::dma_snap();
    gif::gif_snap();
    vu::vif_snap();
    mem::hw_snap();
    kernel::kernel_snap();
    gs::gs_snap();
    ipu::ipu_snap();
    iop::sound::fmod_snap();
    vu::vu_snap();
    iop::sif_snap();
    iop::cards::mcserv_snap();
    iop::cards::mcraw_snap();
    iop::sif::pad_snap();
    iop::spu2::spu_snap();
    // Named as the other builds name it, so that save-state files agree.
    core::snap_add(&cpu::unmapped_seen, "&cpu.unmapped_seen", __FILE__);

    core::pre_fatal_hook = pre_fatal;

    core::Allocator emu = core::emu_allocator();
    machine_context = core::context();
    machine_context.allocator = emu;
    core::co_set_allocator(emu);

    state_hooks_set();

    mem::io_read = mem::hw_io_read;
    mem::io_write = mem::hw_io_write;
    mem::io_read128 = mem::hw_io_read128;
    mem::io_write128 = mem::hw_io_write128;
    mem::vu_mem_ptr = vu::vu_mem_ptr;
    mem::gs_siglblid = &gs::state.siglbl;
    mem::gs_reset = gs::gs_reset;
    mem::watch_hit = kernel::watch_hit;
    cpu::interp_call = interp::interp_call;
    cpu::interp_jump = interp::interp_jump;
    cpu::call_settle = interp::call_settle;

    core::Run_Context* prev = core::context_set(&machine_context);
    mem::ram_init();
    vu::vu_init();
    vu::vif_release_hook = dma::vif_dma_resume;
    iop::sif_init();
    iop::cards::mcserv_init();
    iop::cards::mcraw_init(emu);
    kernel::kernel_init();
    // The setting SPIN = "0" switches the idle-loop probe off.
    native::spin_init();
    core::context_set(prev);
}

}  // namespace ps2::machine
