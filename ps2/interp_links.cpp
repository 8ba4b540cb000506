// Defaults for the neighbours' procedures that the interpreter reaches before
// their owners are part of the runner: the compatibility report's counters,
// the learned-function recorder and the hook table.
// Each is weak, so that the owner's definition takes its place when linked;
// each behaves as its owner does in the runner's default configuration (no
// learning, no mods, no trace).
#include "ps2/interp_internal.h"

#define ZL_WEAK __attribute__((weak))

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

namespace {
// The few runtime imports that learned EE code needs from this package.
const Native_Import ee_imports[] = {
    {"cpu.state", &ps2::cpu::state},
    {"ps2.learned_jr", reinterpret_cast<const void*>(&ps2::learned_jr)},
    {"ps2.learned_jr_to", reinterpret_cast<const void*>(&ps2::learned_jr_to)},
    {"ps2.learned_goto", reinterpret_cast<const void*>(&ps2::learned_goto)},
    {"ps2.learned_left", reinterpret_cast<const void*>(&ps2::learned_left)},
    {"ps2.learned_entry", reinterpret_cast<const void*>(&ps2::learned_entry)},
    {"ps2.exec_op", reinterpret_cast<const void*>(&ps2::exec_op)},
    {"ps2.bc_cond", reinterpret_cast<const void*>(&ps2::bc_cond)},
    {"cpu.call", reinterpret_cast<const void*>(&ps2::cpu::call)},
};
}  // namespace

ZL_WEAK std::span<const Native_Import> native_imports() { return ee_imports; }

}  // namespace core

namespace ps2 {

ZL_WEAK int hook_row(uint32_t) { return -1; }
ZL_WEAK void hook_dispatch(int) {}

}  // namespace ps2
