// The neighbours' procedures that the interpreter reaches, gathered in one
// place: the learned-function recorder, the compatibility counters and the
// hook table (the kernel's and the vector unit's entries come from their own
// headers; the hook table, the learned functions and the spin probe's count
// from the native-code binding's).
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "ps2/vu/vu.h"

#include "ps2/kernel/kernel.h"
#include "ps2/native/native.h"

#include "core/core_co.h"
#include "core/core_compat.h"

namespace ps2::interp {
// The hook table of the mods: a row for a hooked guest address, or -1.
using native::hook_row;
using native::hook_dispatch;
// Counts a short backward transfer as a loop edge for spin detection.
using native::spin_loop_tick;
using native::Learned_Code;
using native::learned_find;
}  // namespace ps2::interp
