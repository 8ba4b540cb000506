// Defaults for the neighbours' procedures that the interpreter reaches before
// their owners are part of the runner: VU0's macro mode and control
// registers, the compatibility report's counters, the learned-function
// recorder and the hook table.
// Each is weak, so that the owner's definition takes its place when linked;
// each behaves as its owner does in the runner's default configuration (no
// VU program parked, no learning, no mods, no trace).
#include "ps2/interp_internal.h"

#define ZL_WEAK __attribute__((weak))

namespace ps2::vu {

namespace {
alignas(16) uint32_t vf[32][4] = {{0, 0, 0, 0x3F800000}};
uint32_t ctrl[32];
}  // namespace

ZL_WEAK uint32_t ctrl_read(uint32_t n) {
    cpu::spin_dirty |= 1;
    return ctrl[n & 31];
}
ZL_WEAK void ctrl_write(uint32_t n, uint32_t value) {
    cpu::spin_dirty |= 1;
    if ((n & 31) != 0) ctrl[n & 31] = value;
}
ZL_WEAK void macro(uint32_t) { cpu::spin_dirty |= 1; }
ZL_WEAK const uint8_t* vu0_vf(uint32_t n) { return reinterpret_cast<const uint8_t*>(vf[n & 31]); }
ZL_WEAK void vu0_vf_set(uint32_t n, const void* value16) {
    if ((n & 31) != 0) std::memcpy(vf[n & 31], value16, 16);
}
ZL_WEAK bool vu0_parked() { return false; }
ZL_WEAK void vu0_park_note(int) {}

}  // namespace ps2::vu

namespace core {

ZL_WEAK int64_t interp_insns;
ZL_WEAK void compat_interp_note(uint32_t, uint8_t) {}

ZL_WEAK bool learn_enabled(uint8_t) { return false; }
ZL_WEAK Learn_Run* learn_open(uint8_t, uint32_t) { return nullptr; }
ZL_WEAK void learn_fetch(Learn_Run*, uint32_t, uint32_t) {}
ZL_WEAK void learn_store(Learn_Run*, uint32_t) {}
ZL_WEAK void learn_close(Learn_Run*) {}
ZL_WEAK void learn_close_killed(Learn_Run*) {}
ZL_WEAK bool learn_span_far(Learn_Run*, uint32_t) { return false; }

}  // namespace core

namespace ps2 {

ZL_WEAK int hook_row(uint32_t) { return -1; }
ZL_WEAK void hook_dispatch(int) {}

}  // namespace ps2
