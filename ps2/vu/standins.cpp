// Stand-ins for the vector units and the VIFs until they land: no unit
// state, no VU memory window (the bus treats those addresses as unmapped),
// statistics off, and VIFs that take every byte offered and carry out
// nothing, so they never block their DMA channel. The cells that native code
// reaches by name exist so that a file binds; compiled micro programs are not
// filed, and each procedure of compiled VU code says once that it was reached.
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

Vu_Regs vu1_regs;
Vu_Cells vu0_cells, vu1_cells;
uint8_t vu0_mem[0x2000];
uint8_t vu1_mem[0x8000];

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
