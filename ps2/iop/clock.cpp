// The IOP clock and its event scheduling. The IOP gets time only from the EE
// side: IOP time is EE time / 8, the IOP's timed work reports its due times
// as EE times, and the earliest of them is fed into the EE's event
// scheduling so that the EE event step calls back into the IOP exactly when
// something there is due.
#include <algorithm>

#include "ps2/cpu/cpu_calls.h"
#include "ps2/iop/cdvd/cdvd.h"
#include "ps2/iop/iop.h"
#include "ps2/iop/sif/sif.h"
#include "ps2/iop/sound/sound.h"
#include "ps2/iop/spu2/spu2.h"
#include "psx/cpu/cpu.h"

namespace ps2::iop {

uint64_t iop_wake_ee = ~0ull;

namespace {

inline uint64_t iop_clock() { return uint64_t(psx::cpu::state.cycles); }

}  // namespace

uint64_t iop_catch_up(uint64_t ee_time) {
    const uint64_t prev = iop_clock();
    if (ee_time / 8 > prev) psx::cpu::state.cycles = int64_t(ee_time / 8);
    return prev;
}

uint64_t iop_next_event() {
    uint64_t next = ~0ull;
    if (th_best_ready()) next = iop_clock() * 8;
    else if (const uint64_t wake = th_next_wake(); wake != ~0ull) next = wake * 8;
    next = std::min(next, spu2::spu_next_due());
    next = std::min(next, timr_next_due());
    next = std::min(next, cdvd::cd_next_due());
    next = std::min(next, sif::sif_next_due_iop());
    next = std::min(next, vblank_next_due());
    return next;
}

void iop_schedule_event() {
    iop_wake_ee = iop_next_event();
    // The EE event step takes iop_wake_ee into its own minimum when it ends,
    // so lowering the EE's next event while it runs changes nothing it keeps.
    if (iop_wake_ee < ps2::cpu::state.next_event) ps2::cpu::state.next_event = iop_wake_ee;
}

void iop_run_events(uint64_t ee_time) {
    sound::libsd_run(ee_time);
    timr_run();
    cdvd::cdvdman_run();
    sif::sif_dma_run(ee_time);
    vblank_run();
}

void iop_advance(uint64_t now) {
    const uint64_t t0 = ps2::cpu::prof_begin();
    iop_catch_up(now);
    iop_run_events(now);
    th_schedule(iop_clock() + IOP_SLICE, true);
    // Only the EE event step calls this, and it folds iop_wake_ee into the
    // EE's next event time when it finishes.
    iop_wake_ee = iop_next_event();
    ps2::cpu::prof_end(ps2::cpu::IOP, t0);
}

uint64_t iop_next_ee() { return iop_wake_ee; }

}  // namespace ps2::iop
