// The compatibility report's per-run interface as the host platform drives
// it: set-up, the per-vblank note, the picture probe, the input-probe
// interval, and the pre-fatal hook cell that the machine set-up fills.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "core/core_co.h"

namespace core {

bool compat_init(std::string_view system, const uint64_t* cycles, int64_t cycles_per_insn,
                 const uint64_t* idle_cycles);
struct Probe_Every {
    uint64_t interval = 0;
    bool ok = false;
};
Probe_Every compat_probe_every();
void compat_frame(uint64_t vblank, bool shown, std::span<const uint8_t> ram);
void compat_picture(uint64_t vblank, std::span<const uint32_t> pixels, int stride, int width, int height);
bool compat_probe_due(uint64_t vblank);
// The lit-pixel count of the frame-limit frame; -1 until it is taken.
extern int64_t compat_lit;
// The vertical blank last given to the frame-limit check: the report's
// frame count.
extern int64_t compat_frames;
// The interpreted-instruction count, and the note of an entry that ran
// interpreted.
extern int64_t interp_insns;
void compat_interp_note(uint32_t pc, Learn_Cpu cpu);
// Called with the fatal message by the framework's fatal stop once set.
extern void (*pre_fatal_hook)(const std::string& message);

}  // namespace core
