// The neighbours' procedures that the interpreter reaches, gathered in one
// place: the learned-function recorder, the compatibility counters and the
// hook table (the kernel's and the vector unit's entries come from their own
// headers).
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "ps2/vu/vu.h"

#include "ps2/kernel/kernel.h"

#include "core/core_co.h"
#include "core/core_compat.h"

namespace ps2 {
// The hook table of the mods: a row for a hooked guest address, or -1.
int hook_row(uint32_t address);
void hook_dispatch(int row);
// Counts a short backward transfer as a loop edge for spin detection.
void spin_loop_tick(uint32_t from, uint32_t to);
}  // namespace ps2
