// The vector units and the VIFs as the machine set-up, the bus, the DMA
// channels and the host platform reach them: registration, set-up, the
// direct VU memory window, the VIF records the DMA feeds, the release hook
// and the statistics lines.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "core/core_snap.h"

namespace ps2::vu {

void vu_snap();
void vif_snap();
void vu_init();
// Host pointer for 0x11000000-0x1100FFFF (VU micro and data memory), or null.
uint8_t* vu_mem_ptr(uint32_t address);

// A VIF as its DMA channel sees it: blocked while stalled or waiting for the
// GIF, with the bytes it received but has not carried out.
struct Vif {
    int64_t id;
    bool stalled;
    bool gif_wait;
    core::Emu_Vector<uint8_t> hold;
};
extern Vif vifs[2];
// Offers bytes to a VIF; answers how many it consumed.
size_t vif_span(Vif& vif, std::span<const uint8_t> bytes);
// Called by a VIF when it can take data again (force after a reset).
extern void (*vif_release_hook)(uint32_t id, bool force);

void vu_starts_report(int64_t frame);
void vu_stats_dump();

// VU0 as the EE interpreter reaches it.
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
