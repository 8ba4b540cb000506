// The vector units and the VIFs: the state of VU0 and VU1 with their data
// and micro memories (a record layout that compiled code addresses by
// offset), the EE's window onto the memories, the COP2 registers the EE
// reaches, and the two VIFs that carry out VIF codes and unpack data into
// the units.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "core/core_snap.h"
#include "core/core_type.h"
#include "ps2/vu/vu_bus.h"

#ifndef ZL_MS_ABI
#define ZL_MS_ABI __attribute__((ms_abi))
#endif

namespace ps2::vu {

// One 128-bit vector register; lane x is the lowest four bytes.
union alignas(16) Vf {
    unsigned __int128 q;
    float f[4];
    uint32_t u[4];
    int32_t i[4];
};
static_assert(sizeof(Vf) == 16);
CORE_TYPE(Vf, CORE_FIELD(u))

// The state of one unit. Compiled code reaches the fields by these offsets.
struct Vu {
    Vf vf[32];
    uint16_t vi[16];
    Vf acc;
    float q;
    float p;
    float i;
    uint32_t r;
    uint32_t clip;
    uint32_t status;
    uint32_t mac;
    uint32_t old_mac[3];
    uint32_t old_status[3];
    uint32_t old_clip[3];
    float q_next;
    int32_t q_at;
    float p_next;
    int32_t p_at;
    uint32_t q_flags;
    uint32_t pend;
    uint32_t vih[4];
    int32_t cycle;
    uint32_t kick;
    uint32_t fbrst;
    uint32_t tpc;
    uint32_t cmsar;
    uint32_t pad_684;
    // Views of the unit's own memory arrays, set once at start-up. A state
    // file load leaves them as they are: decoded like other slices, they
    // would become copies in the snapshot heap, and the VIF would go on
    // writing the arrays that the unit no longer reads.
    std::span<uint8_t> mem;
    std::span<uint8_t> micro;
};
static_assert(sizeof(Vu) == 720);
static_assert(offsetof(Vu, vi) == 512 && offsetof(Vu, acc) == 544 && offsetof(Vu, q) == 560);
static_assert(offsetof(Vu, r) == 572 && offsetof(Vu, clip) == 576 && offsetof(Vu, status) == 580);
static_assert(offsetof(Vu, mac) == 584 && offsetof(Vu, old_mac) == 588 && offsetof(Vu, old_status) == 600);
static_assert(offsetof(Vu, old_clip) == 612 && offsetof(Vu, q_next) == 624 && offsetof(Vu, p_at) == 636);
static_assert(offsetof(Vu, q_flags) == 640 && offsetof(Vu, pend) == 644 && offsetof(Vu, vih) == 648);
static_assert(offsetof(Vu, cycle) == 664 && offsetof(Vu, kick) == 668 && offsetof(Vu, fbrst) == 672);
static_assert(offsetof(Vu, tpc) == 676 && offsetof(Vu, cmsar) == 680 && offsetof(Vu, mem) == 688);
static_assert(offsetof(Vu, micro) == 704);
CORE_TYPE(Vu, CORE_FIELD(vf), CORE_FIELD(vi), CORE_FIELD(acc), CORE_FIELD(q), CORE_FIELD(p), CORE_FIELD(i),
          CORE_FIELD(r), CORE_FIELD(clip), CORE_FIELD(status), CORE_FIELD(mac), CORE_FIELD(old_mac),
          CORE_FIELD(old_status), CORE_FIELD(old_clip), CORE_FIELD(q_next), CORE_FIELD(q_at), CORE_FIELD(p_next),
          CORE_FIELD(p_at), CORE_FIELD(q_flags), CORE_FIELD(pend), CORE_FIELD(vih), CORE_FIELD(cycle),
          CORE_FIELD(kick), CORE_FIELD(fbrst), CORE_FIELD(tpc), CORE_FIELD(cmsar), CORE_FIELD(pad_684),
          CORE_FIELD_TAG(mem, "keep"), CORE_FIELD_TAG(micro, "keep"))

constexpr size_t VU0_MEM = 4096;
constexpr size_t VU1_MEM = 16384;
// The bytes of VU0's record that the idle-loop probe compares: everything
// up to and including CMSAR0, not the memory slices.
constexpr size_t VU_COMPARED = offsetof(Vu, pad_684);

extern Vu vu0;
extern Vu vu1;
extern uint8_t vu0_mem[VU0_MEM];
extern uint8_t vu0_micro[VU0_MEM];
extern uint8_t vu1_mem[VU1_MEM];
extern uint8_t vu1_micro[VU1_MEM];
extern uint32_t vu0_micro_gen;
extern uint32_t vu1_micro_gen;
extern uint32_t vu0_status_stale;
extern uint32_t vu1_status_stale;
extern bool vu0_parked;
extern bool vu0_overrun;
extern bool vu1_overrun;

void vu_snap();
void vu_init();
// Host pointer for 0x11000000-0x1100FFFF (VU micro and data memory), or null.
uint8_t* vu_mem_ptr(uint32_t address);
// Gives a unit (0 or 1) a new micro generation: its micro memory may differ.
void micro_gen_bump(int unit);

// VU0 as the EE's coprocessor 2 reaches it.
const uint8_t* vu0_vf(uint32_t n);
// Writes vf[n] from 16 bytes; n = 0 changes nothing.
void vu0_vf_set(uint32_t n, const void* value16);
uint32_t vu0_ctrl_read(uint32_t n);
void vu0_ctrl_write(uint32_t n, uint32_t value);
// One COP2 macro-mode instruction word; answers the pending bits it completed.
uint32_t vu0_macro(uint32_t word);
// Once per reason per run: a note that the EE met a parked VU0 program.
void vu0_park_note(int reason);
constexpr int PARK_INTERLOCK = 2;

// Starts of micro programs at a byte address in micro memory.
void vu1_start(uint32_t address);
void vu0_call_micro(uint32_t address);
// The run loop of a unit (0 or 1) from a pc.
void vu_run(int unit, uint32_t pc, bool compiled);

// A VIF: VIF0 in front of VU0, VIF1 in front of VU1.
struct Vif {
    int64_t id;
    Vu* vu;
    uint32_t cl, wl;
    uint32_t mode;
    uint32_t mask;
    uint32_t row[4];
    uint32_t col[4];
    uint32_t base;
    uint32_t ofst;
    uint32_t tops;
    uint32_t top;
    uint32_t itops;
    uint32_t itop;
    bool dbf;
    bool stalled;   // stopped by an interrupt bit until FBRST.STC
    bool gif_wait;  // waiting for the GIF to take PATH2 data
    // Received bytes not yet carried out: an incomplete command, or what
    // arrived while blocked.
    core::Emu_Vector<uint8_t> hold;
    int64_t direct_left;  // words of DIRECT data still to pass on
    uint32_t direct_code;
};
CORE_TYPE(Vif, CORE_FIELD(id), CORE_FIELD(vu), CORE_FIELD(cl), CORE_FIELD(wl), CORE_FIELD(mode), CORE_FIELD(mask),
          CORE_FIELD(row), CORE_FIELD(col), CORE_FIELD(base), CORE_FIELD(ofst), CORE_FIELD(tops), CORE_FIELD(top),
          CORE_FIELD(itops), CORE_FIELD(itop), CORE_FIELD(dbf), CORE_FIELD(stalled), CORE_FIELD(gif_wait),
          CORE_FIELD(hold), CORE_FIELD(direct_left), CORE_FIELD(direct_code))

extern Vif vifs[2];
// VIF command numbers already reported as unknown, shared by both VIFs.
extern bool vif_warned[128];
// Called by a VIF when it can take data again (force after a reset).
extern void (*vif_release_hook)(uint32_t id, bool force);

void vif_reset();
void vif_snap();
// Offers bytes to a VIF; answers how many it consumed (the DMA path leaves
// the rest in memory).
size_t vif_span(Vif& vif, std::span<const uint8_t> bytes);
void vif1_gif_done();
void vif_resume(Vif& vif);
bool vif_blocked(const Vif& vif);
// Words of a command with its code, from its code word.
uint32_t vif_cmd_len(const Vif& vif, uint32_t code);

// UNPACK sizes: vectors read, bits per vector, data words.
uint32_t unpack_count(const Vif& vif, uint32_t num);
uint32_t unpack_bits(uint32_t cmd);
uint32_t unpack_words(const Vif& vif, uint32_t cmd, uint32_t num);
// Carries out one UNPACK; data holds exactly the command's data words.
void vif_unpack(Vif& vif, uint32_t code, const uint8_t* data);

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

// The run pc, step budget and scratch of a unit, shared with compiled code:
// on return run_pc holds the exit pc, bit 31 set for End, bit 30 for Park.
struct Vu_Run {
    alignas(16) uint8_t scratch[64];
    uint32_t run_pc;
    int32_t run_budget;
};
extern Vu_Run vu_runs[2];

// Procedures of compiled VU code and of COP2 in native EE code.
ZL_MS_ABI void call_micro(uint32_t address);
ZL_MS_ABI void vu0_upper(uint32_t word);
// A branch answers its target pc in bits 32-63 and 1 in bit 0 when taken.
ZL_MS_ABI uint64_t vu0_lower(uint32_t word, uint32_t pc);
ZL_MS_ABI void vu0_pair(uint32_t upper, uint32_t lower, uint32_t pc);
ZL_MS_ABI void vu0_wait(uint32_t cycles);
// The values a conditional branch at pc sees go to the first two 16-bit
// words of the scratch; the second is returned.
ZL_MS_ABI int32_t vu0_branch_vi(uint32_t word, uint32_t pc);
ZL_MS_ABI void vu1_upper(uint32_t word);
ZL_MS_ABI uint64_t vu1_lower(uint32_t word, uint32_t pc);
ZL_MS_ABI void vu1_pair(uint32_t upper, uint32_t lower, uint32_t pc);
ZL_MS_ABI void vu1_wait(uint32_t cycles);
// Issues an XGKICK of the packet at a qword index; answers VU1's cycle.
ZL_MS_ABI int32_t vu1_xgkick(uint32_t qword);
// Before compiled code stores into VU1 data memory while a kick is pending.
ZL_MS_ABI uint32_t vu1_kick_store(uint32_t address);
ZL_MS_ABI int32_t vu1_branch_vi(uint32_t word, uint32_t pc);

// ---------------------------------------------------------------------------
// Entries of source-built micro programs: the names their text calls, thin
// over the interpreter's own so that both compute the same.

// A source-built program: (start pc, budget) -> exit pc in bits 0-31, exit
// kind in bits 32-39 (0 End, 1 Leave, 2 Park).
using Vu_Source_Entry = uint64_t (*)(uint32_t pc, int32_t* budget);
// Files a source-built program of unit 0 or 1 with its spans.
void vu_source_register(uint32_t unit, std::span<const Micro_Range> spans, Vu_Source_Entry entry,
                        uint32_t status_mask);
// A stall of that many cycles: the cycle count and the flag pipelines move on.
void vu_wait(Vu& v, int32_t cycles);
// The Q flags, Q and P results due at the unit's cycle arrive.
void vu_resolve(Vu& v);
// Whether a waiting unit may park: nothing in flight lands after the next
// cycle (what has landed is taken).
bool vu_settled(Vu& v);
// VCALLMS and VCALLMSR as the macro step runs them: the start, then what is
// in flight arrives; the times of Q and P stay those from before.
void vu0_macro_call(uint32_t address);
// The value a delayed conditional branch at pc sees in integer register reg.
uint16_t vi_branch(Vu& v, uint32_t reg, uint32_t pc);

}  // namespace ps2::vu
