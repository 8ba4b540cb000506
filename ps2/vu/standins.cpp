// Stand-ins for the VU statistics until they land: the per-frame start
// report and the end-of-run program listing say once that they were
// reached and report nothing.
#include "core/core.h"
#include "ps2/vu/vu.h"

namespace ps2::vu {

namespace {

void reached(bool& seen, const char* name) {
    if (seen) return;
    seen = true;
    core::eprintf_line("vu: %s is not built yet; no statistics are kept", name);
}

bool seen_report = false;
bool seen_dump = false;

}  // namespace

void vu_starts_report(int64_t) { reached(seen_report, "vu_starts_report"); }
void vu_stats_dump() { reached(seen_dump, "vu_stats_dump"); }

}  // namespace ps2::vu
