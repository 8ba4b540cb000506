// The neighbours' procedures that the interpreter reaches, gathered in one
// place (the vector unit's own come from its header): the learned-function recorder, the hook table and the native code reader (the
// kernel's entries come from its own header). Those that have no home yet
// get small defaults in interp_links.cpp; each default is declared weak so
// that the owner's own definition replaces it when it is linked.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "ps2/native_reader_internal.h"

#include "ps2/vu/vu.h"

#include "ps2/kernel/kernel.h"

namespace core {
// The interpreted-instruction count of the compatibility report.
extern int64_t interp_insns;
void compat_interp_note(uint32_t pc, uint8_t cpu);

// The learned-function recorder.
struct Learn_Run;
bool learn_enabled(uint8_t cpu);
Learn_Run* learn_open(uint8_t cpu, uint32_t entry);
void learn_fetch(Learn_Run* run, uint32_t address, uint32_t word);
void learn_store(Learn_Run* run, uint32_t address);
void learn_close(Learn_Run* run);
void learn_close_killed(Learn_Run* run);
bool learn_span_far(Learn_Run* run, uint32_t address);

std::span<const Native_Import> native_imports();

}  // namespace core

namespace ps2 {
// The hook table of the mods: a row for a hooked guest address, or -1.
int hook_row(uint32_t address);
void hook_dispatch(int row);
// Counts a short backward transfer as a loop edge for spin detection.
void spin_loop_tick(uint32_t from, uint32_t to);
}  // namespace ps2
