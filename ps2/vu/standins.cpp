// Stand-ins for the VU run loops, macro mode, statistics and compiled micro
// programs until they land: a start is recorded and runs nothing (no program
// ends, none parks), a macro-mode instruction changes nothing, statistics are
// off, compiled programs are not filed, and each procedure of compiled VU code
// says once that it was reached. The run cells that native code reaches by
// name exist so that a file binds.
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

Vu_Cells vu0_cells, vu1_cells;

namespace {
void vu_reached(bool& seen, const char* name) {
    if (seen) return;
    seen = true;
    core::eprintf_line("vu: %s reached, but compiled VU code is not run by this build", name);
}
}  // namespace

#define VU_STANDIN(name) \
    static bool seen;    \
    vu_reached(seen, name)

void vu_micro_register(uint32_t, std::span<const Micro_Range>, const void*, uint32_t) {
    VU_STANDIN("vu_micro_register");
}

ZL_MS_ABI void call_micro(uint32_t) { VU_STANDIN("vu.call_micro"); }
ZL_MS_ABI void vu0_upper(uint32_t) { VU_STANDIN("vu.upper"); }
ZL_MS_ABI void vu0_lower(uint32_t, uint32_t) { VU_STANDIN("vu.lower"); }
ZL_MS_ABI void vu0_pair(uint32_t, uint32_t, uint32_t) { VU_STANDIN("vu.pair"); }
ZL_MS_ABI void vu0_wait(uint32_t) { VU_STANDIN("vu.wait"); }
ZL_MS_ABI void vu0_branch_vi(uint32_t, uint32_t) { VU_STANDIN("vu.branch_vi"); }
ZL_MS_ABI void vu1_upper(uint32_t) { VU_STANDIN("vu1.upper"); }
ZL_MS_ABI void vu1_lower(uint32_t, uint32_t) { VU_STANDIN("vu1.lower"); }
ZL_MS_ABI void vu1_pair(uint32_t, uint32_t, uint32_t) { VU_STANDIN("vu1.pair"); }
ZL_MS_ABI void vu1_wait(uint32_t) { VU_STANDIN("vu1.wait"); }
ZL_MS_ABI void vu1_xgkick(uint32_t) { VU_STANDIN("vu1.xgkick"); }
ZL_MS_ABI uint32_t vu1_kick_store(uint32_t) {
    VU_STANDIN("vu1.kick_store");
    return 0;
}
ZL_MS_ABI void vu1_branch_vi(uint32_t, uint32_t) { VU_STANDIN("vu1.branch_vi"); }

}  // namespace ps2::vu
