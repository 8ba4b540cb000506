// COP2 macro mode: the EE runs single VU0 instructions. There is no pair
// timing here: the divide unit and the EFU deliver at once, so a VDIV's Q
// and flags are visible to the very next EE instruction.
#include "core/core.h"
#include "ps2/cpu/cpu_calls.h"
#include "ps2/vu/vu_internal.h"

namespace ps2::vu {

namespace {

// One bit per reason: each note is logged once per run (not saved).
uint32_t park_noted = 0;

const char* park_reason(int reason) {
    switch (reason) {
    case 0: return "a new microprogram starts: the parked one is dropped";
    case 1: return "a macro operation runs without waiting for it";
    default: return "an interlocked CFC2 or CTC2 runs without waiting for it";
    }
}

}  // namespace

uint32_t vu0_macro(uint32_t word) {
    cpu::spin_dirty |= 1;
    if (vu0_parked) vu0_park_note(1);
    const int32_t q_at = vu0.q_at, p_at = vu0.p_at;
    vu_op(vu0, word, -1);
    const uint32_t done = vu0.pend;
    pending_commit_all(vu0);
    vu0.q_at = q_at;
    vu0.p_at = p_at;
    return done;
}

void vu0_park_note(int reason) {
    if (cpu::debug_level == 0 || reason < 0 || reason > 7) return;
    if (park_noted & (1u << reason)) return;
    park_noted |= 1u << reason;
    core::eprintf_line("vu0: parked at %04x, %s", vu0.tpc, park_reason(reason));
}

}  // namespace ps2::vu
