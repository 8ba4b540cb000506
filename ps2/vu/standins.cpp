// Stand-ins for the VU run loops, macro mode and statistics until they land:
// a start is recorded and runs nothing (no program ends, none parks), a
// macro-mode instruction changes nothing, and statistics are off.
#include "core/core.h"
#include "ps2/cpu/cpu_calls.h"
#include "ps2/vu/vu_internal.h"

namespace ps2::vu {

Vu_Start_Seen vu_starts_seen[2];

namespace {

void reached(bool& seen, const char* name) {
    if (seen) return;
    seen = true;
    core::eprintf_line("vu: %s is not built yet; no micro program runs", name);
}

bool seen_macro = false;
bool seen_park_note = false;
bool seen_vu1_start = false;
bool seen_call_micro = false;
bool seen_run = false;

}  // namespace

uint32_t vu0_macro(uint32_t) {
    reached(seen_macro, "vu0_macro");
    cpu::spin_dirty |= 1;
    return 0;
}

void vu0_park_note(int) { reached(seen_park_note, "vu0_park_note"); }

void vu1_start(uint32_t address) {
    reached(seen_vu1_start, "vu1_start");
    vu_starts_seen[1].count += 1;
    vu_starts_seen[1].address = address;
}

void vu0_call_micro(uint32_t address) {
    reached(seen_call_micro, "vu0_call_micro");
    cpu::spin_dirty |= 1;
    vu_starts_seen[0].count += 1;
    vu_starts_seen[0].address = address;
}

void vu_run(int, uint32_t, bool) { reached(seen_run, "vu_run"); }

void vu_starts_report(int64_t) {}
void vu_stats_dump() {}

}  // namespace ps2::vu
