// The neighbours' procedures that the interpreter reaches, gathered in one
// place: the vector unit's macro mode and control registers, the
// learned-function recorder and the hook table (the kernel's entries come
// from its own header). Those that have no home yet
// get small defaults in interp_links.cpp; each default is declared weak so
// that the owner's own definition replaces it when it is linked.
#pragma once

#include <cstdint>
#include <span>
#include <string>


namespace ps2::vu {
// VU0 control register n as CFC2 reads it, and the CTC2 write.
uint32_t ctrl_read(uint32_t n);
void ctrl_write(uint32_t n, uint32_t value);
// One COP2 macro-mode instruction word on VU0.
void macro(uint32_t word);
// VU0's vector register n as 16 bytes; vu0_vf_set ignores n = 0.
const uint8_t* vu0_vf(uint32_t n);
void vu0_vf_set(uint32_t n, const void* value16);
// Set while a VU0 micro program is started but not finished.
bool vu0_parked();
// Once per reason per run: "vu0: parked at %04x, %s".
void vu0_park_note(int reason);
constexpr int PARK_INTERLOCK = 2;
}  // namespace ps2::vu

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

}  // namespace core

namespace ps2 {
// The hook table of the mods: a row for a hooked guest address, or -1.
int hook_row(uint32_t address);
void hook_dispatch(int row);
// Counts a short backward transfer as a loop edge for spin detection.
void spin_loop_tick(uint32_t from, uint32_t to);
}  // namespace ps2
