// Stand-ins for the vector units and the VIFs until they land: no unit
// state, no VU memory window (the bus treats those addresses as unmapped),
// statistics off, and VIFs that take every byte offered and carry out
// nothing, so they never block their DMA channel. VU0 as the EE reaches it
// keeps its registers (vf0 is 0, 0, 0, 1) but runs nothing, and no micro
// program is ever parked.
#include <cstring>

#include "core/core.h"
#include "ps2/cpu/cpu_calls.h"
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

namespace {
alignas(16) uint32_t vf[32][4] = {{0, 0, 0, 0x3F800000}};
uint32_t ctrl[32];
}  // namespace

uint32_t ctrl_read(uint32_t n) {
    CORE_STANDIN();
    cpu::spin_dirty |= 1;
    return ctrl[n & 31];
}
void ctrl_write(uint32_t n, uint32_t value) {
    CORE_STANDIN();
    cpu::spin_dirty |= 1;
    if ((n & 31) != 0) ctrl[n & 31] = value;
}
void macro(uint32_t) {
    CORE_STANDIN();
    cpu::spin_dirty |= 1;
}
const uint8_t* vu0_vf(uint32_t n) { return reinterpret_cast<const uint8_t*>(vf[n & 31]); }
void vu0_vf_set(uint32_t n, const void* value16) {
    CORE_STANDIN();
    if ((n & 31) != 0) std::memcpy(vf[n & 31], value16, 16);
}
bool vu0_parked() { return false; }
void vu0_park_note(int) { CORE_STANDIN(); }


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
