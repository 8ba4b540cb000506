// The runtime import table that learned EE code is bound against, until the
// native code binding provides the whole one. Weak, so that the owner's
// definition takes its place when linked.
#include "ps2/interp_internal.h"

#define ZL_WEAK __attribute__((weak))

namespace core {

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
