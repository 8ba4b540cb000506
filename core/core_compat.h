// The compatibility report's per-run interface as the host platform drives
// it: set-up, the per-vblank note, the picture probe, the input-probe
// interval and the input probes, the end-of-run line with its JSON text, the
// framework's fatal stop, and the pre-fatal hook cell that the machine
// set-up fills.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/core.h"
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

// What the report reads from the runner's other parts; each may stay unset
// (tests, the preparation tool), which reads as none.
struct Compat_Sources {
    const char* commit = nullptr;          // the build's 40-digit commit id
    const uint64_t* mods_hash = nullptr;   // the loaded mod set's hash, 0 without mods
    int64_t (*presses)() = nullptr;        // scripted presses made so far
    std::string (*watch)() = nullptr;      // a timed-out press watch's message
    int64_t frame_limit = 0;               // the vertical blank the run ends at, 0 for none
};
extern Compat_Sources compat_sources;

// The input probe that probe mode runs: recording pauses for its length.
void compat_probe_begin();
void compat_probe_tick();
int64_t ram_bytes_changed(std::span<const uint8_t> before, std::span<const uint8_t> now);
void compat_probe_end(uint64_t vblank, std::span<const int64_t> changed);

// The end-of-run line; the field order is the JSON key order.
struct Compat_Pc {
    std::string pc;
    int64_t n = 0;
};
struct Compat_Name {
    std::string name;
    int64_t n = 0;
    std::string pc, ra, client;
};
struct Compat_Stretch {
    std::string kind;
    int64_t from = 0, to = 0;
};
struct Compat_Line {
    std::string system;
    std::string result;
    int64_t frames = 0;
    int64_t cycles = 0;
    int64_t idle_cycles = 0;
    int64_t cycles_per_insn = 0;
    int64_t interp_insns = 0;
    std::vector<Compat_Pc> interp_entries;
    int64_t interp_entries_other = 0;
    std::vector<Compat_Name> unimplemented;
    std::string fatal;
    int64_t shown = 0;
    int64_t lit = 0;
    int64_t ram_still_since = 0;
    bool fallback = false;
    std::string build;
    std::vector<Compat_Stretch> stretches;
    int64_t stretches_other = 0;
};
struct Compat_Stretches {
    std::vector<Compat_Stretch> list;
    int64_t other = 0;
};
Compat_Line compat_line(const std::string& fatal);
Compat_Stretches compat_stretches();
// Compact JSON on one line, ASCII only: guest names may hold any byte, and
// each byte outside printable ASCII is written as its own \u00XX escape.
std::string compat_json(const Compat_Line& line);
// Writes the line once per run, in compat mode.
void compat_report(const std::string& fatal);
// Forgets everything the report noted and its settings (tests only).
void compat_report_reset();

// The framework's fatal stop: through the pre-fatal hook once the machine is
// set up, else the message, the report and exit code 1.
[[noreturn]] void fatal_exit_text(const std::string& message);
[[noreturn]] inline void fatal_exit(std::string_view message) { fatal_exit_text(std::string(message)); }
template <class A0, class... A>
[[noreturn]] void fatal_exit(std::string_view format, const A0& a0, const A&... a) {
    fatal_exit_text(fmt(format, a0, a...));
}

}  // namespace core
