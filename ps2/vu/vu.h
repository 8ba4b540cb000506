// The vector units and the VIFs as the machine set-up, the bus, the DMA
// channels and the host platform reach them: registration, set-up, the
// direct VU memory window, the VIF records the DMA feeds, the release hook
// and the statistics lines.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "core/core_snap.h"

#ifndef ZL_MS_ABI
#define ZL_MS_ABI __attribute__((ms_abi))
#endif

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

// ---------------------------------------------------------------------------
// Compiled micro programs, as the native code loader hands them over.

// One range of a compiled program: its start byte address in micro memory and
// the microcode words (lower, upper pairs) it was compiled from.
struct Micro_Range {
    uint32_t start;
    std::span<const uint32_t> words;
};
// The status-flag bits that each unit's compiled programs read (4095 at start).
extern uint32_t status_read_mask[2];
// The status-flag bits that a program's FSEQ, FSOR and FSAND read.
uint32_t micro_status_reads(std::span<const Micro_Range> ranges);
// 0 stays 0, 1 to 15 give 15, 16 and more give 4095.
uint32_t status_mask_widen(uint32_t mask);
// Files a compiled program of unit 0 (VU0) or 1 (VU1).
void vu_micro_register(uint32_t unit, std::span<const Micro_Range> ranges, const void* entry, uint32_t status_mask);

// The unit state that native code reaches by name (vu.* for VU0, vu1.* for
// VU1): register files laid out as native code addresses them (vf n at 16 n,
// vi n at 512 + 2 n), control cells, micro memories and the run cells.
struct Vu_Regs {
    alignas(16) uint8_t bytes[1024];
};
struct Vu_Cells {
    uint32_t q, i, mac, status, status_stale, clip, r, tpc, fbrst, cmsar, cmsar1;
    uint32_t top, itop, run_pc, run_budget;
    alignas(16) uint8_t scratch[256];
};
extern Vu_Regs vu1_regs;
extern Vu_Cells vu0_cells, vu1_cells;
extern uint8_t vu0_mem[0x2000];
extern uint8_t vu1_mem[0x8000];

// Procedures of compiled VU code and of COP2 in native EE code; each takes
// the runtime context pointer last.
ZL_MS_ABI void call_micro(uint32_t word);
ZL_MS_ABI void vu0_upper(uint32_t word);
ZL_MS_ABI void vu0_lower(uint32_t word, uint32_t pc);
ZL_MS_ABI void vu0_pair(uint32_t upper, uint32_t lower, uint32_t pc);
ZL_MS_ABI void vu0_wait(uint32_t cycles);
ZL_MS_ABI void vu0_branch_vi(uint32_t reg, uint32_t pc);
ZL_MS_ABI void vu1_upper(uint32_t word);
ZL_MS_ABI void vu1_lower(uint32_t word, uint32_t pc);
ZL_MS_ABI void vu1_pair(uint32_t upper, uint32_t lower, uint32_t pc);
ZL_MS_ABI void vu1_wait(uint32_t cycles);
ZL_MS_ABI void vu1_xgkick(uint32_t reg);
ZL_MS_ABI uint32_t vu1_kick_store(uint32_t reg);
ZL_MS_ABI void vu1_branch_vi(uint32_t reg, uint32_t pc);

}  // namespace ps2::vu
