// Stand-ins for the vector units and the VIFs until they land: no unit
// state, no VU memory window (the bus treats those addresses as unmapped),
// statistics off, and VIFs that take every byte offered and carry out
// nothing, so they never block their DMA channel.
#include "core/core.h"
#include "ps2/vu/vu.h"

namespace ps2::vu {

Vif vifs[2] = {{0, false, false, {}}, {1, false, false, {}}};
void (*vif_release_hook)(uint32_t, bool) = nullptr;

namespace {

bool seen_span = false;

void reached(bool& seen, const char* name) {
    if (seen) return;
    seen = true;
    core::eprintf_line("vif: %s is not built yet; VIF data is dropped", name);
}

}  // namespace

void vu_snap() {}
void vif_snap() {}
void vu_init() {}
uint8_t* vu_mem_ptr(uint32_t) { return nullptr; }

size_t vif_span(Vif&, std::span<const uint8_t> bytes) {
    reached(seen_span, "vif_span");
    return bytes.size();
}

void vu_starts_report(int64_t) {}
void vu_stats_dump() {}

}  // namespace ps2::vu
