// The neighbours' procedures that the interpreter reaches, gathered in one
// place: the vector unit's macro mode and control registers, the
// learned-function recorder, the hook table and the native code reader (the
// kernel's and the vector unit's entries come from their own headers).
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "ps2/native_reader_internal.h"

#include "ps2/vu/vu.h"

#include "ps2/kernel/kernel.h"

#include "core/core_co.h"
#include "core/core_compat.h"

namespace core {
std::span<const Native_Import> native_imports();

}  // namespace core

namespace ps2 {
// The hook table of the mods: a row for a hooked guest address, or -1.
int hook_row(uint32_t address);
void hook_dispatch(int row);
// Counts a short backward transfer as a loop edge for spin detection.
void spin_loop_tick(uint32_t from, uint32_t to);
}  // namespace ps2
