// What the VU package keeps to itself: the two forms of UNPACK, the
// instruction executors, the pair step with its caches and pipelines, the
// program registry, the run loop's cells, XGKICK and the capture files.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "ps2/vu/vu.h"

namespace ps2::vu {

// One UNPACK by the general algorithm: every format, mask, mode and cycle.
void unpack_general(Vif& vif, uint32_t code, const uint8_t* data);

using Unpack_Fn = void (*)(Vif& vif, uint32_t code, const uint8_t* data);
// The specialised routine for a mode, mask flag, USN flag and UNPACK CMD
// (vn and vl), or null when that combination has none.
Unpack_Fn unpack_special(uint32_t mode, bool masked, bool usn, uint32_t cmd);

// ---------------------------------------------------------------------------
// Instructions.

inline int unit_of(const Vu& v) { return &v == &vu1 ? 1 : 0; }
inline uint32_t pc_mask(const Vu& v) { return uint32_t(v.micro.size() - 1) & ~7u; }

// The console's float add and multiply: exact, then truncated toward zero.
float ps2_add(float a, float b);
float ps2_mul(float a, float b);
// The FMAC result write: clamps, stores the dest lanes into target (null:
// vf0, nothing stored) and sets MAC and status.
void vu_put_flags(Vu& v, Vf* target, uint32_t dest, const uint32_t lanes[4]);
// One word in the upper format (and the lower forms that share it); pc is
// the pair's byte address for a micro-program's lower half, else -1.
void vu_op(Vu& v, uint32_t word, int32_t pc);
// The lower executor: a branch answers its target in bits 32-63 and
// whether it is taken in bit 0; everything else answers 0.
uint64_t vu_lower(Vu& v, uint32_t word, uint32_t pc);
Vf vu_load_qword(Vu& v, uint32_t n, int32_t pc);
void vu_store_qword(Vu& v, uint32_t n, const Vf& value, uint32_t dest);
Vf vu1_window_read(uint32_t n, int32_t pc);
void vu1_window_write(uint32_t n, const Vf& value, uint32_t dest);

// Who read a status that compiled code may have left out of date.
enum Vu_Status_Reader : uint32_t { Window = 0, Macro = 1, Fs = 2, Cfc2 = 3 };
void status_stale_check(Vu& v, uint32_t mask, Vu_Status_Reader reader, uint32_t pc);

// Second-table operation number of a word (funct 0x3C-0x3F).
inline uint32_t op2_of(uint32_t w) { return ((w >> 6) & 0x1F) << 2 | (w & 3); }
inline bool is_op2(uint32_t w) { return (w & 0x3C) == 0x3C; }
constexpr uint32_t UPPER_I = 1u << 31;
constexpr uint32_t UPPER_E = 1u << 30;
constexpr uint32_t LOWER_FORMS = 0x40;  // lower opcode of the words vu_op decodes
constexpr uint32_t PEND_Q = 1, PEND_QFLAGS = 2, PEND_P = 4;

// ---------------------------------------------------------------------------
// The pair step.

struct Vu_Pair_Info {
    uint32_t uw;
    uint32_t lw;
    bool valid;
    bool serial;
    bool idle;
    uint8_t pad;
    uint32_t vih;
};
static_assert(sizeof(Vu_Pair_Info) == 16);
CORE_TYPE(Vu_Pair_Info, CORE_FIELD(uw), CORE_FIELD(lw), CORE_FIELD(valid), CORE_FIELD(serial), CORE_FIELD(idle),
          CORE_FIELD(pad), CORE_FIELD(vih))
extern Vu_Pair_Info vu0_pairs[VU0_MEM / 8];
extern Vu_Pair_Info vu1_pairs[VU1_MEM / 8];

Vu_Pair_Info pair_decode(uint32_t upper, uint32_t lower);
// One pair at pc: the interpreter's step (counts the cycle, keeps the
// branch history) or, for compiled code, the same without either.
uint64_t pair_step(Vu& v, uint32_t upper, uint32_t lower, uint32_t pc, bool interpreted);
// The parallel execution of one pair's halves.
uint64_t pair_parallel(Vu& v, uint32_t upper, uint32_t lower, uint32_t pc);
// The value a conditional branch at pc sees in integer register c.
uint16_t branch_value(Vu& v, uint32_t c, uint32_t pc);
// Every pipeline stage takes the current flags; the branch history empties.
void pipelines_settle(Vu& v);
// k idle cycles push the current flags k times.
void pipelines_advance(Vu& v, int32_t k);
// The Q flags, Q and P results that are due at the unit's cycle arrive.
void pending_due(Vu& v);
// Completes everything in flight at once: Q flags, Q, P.
void pending_commit_all(Vu& v);
uint32_t micro_word(const Vu& v, uint32_t byte_address);

// ---------------------------------------------------------------------------
// The program registry.

// A source-built program: (start pc, budget) -> exit pc in bits 0-31, exit
// kind in bits 32-39 (0 End, 1 Leave, 2 Park).
using Vu_Entry = uint64_t (*)(uint32_t pc, int32_t* budget);

struct Vu_Compiled {
    std::vector<Micro_Range> spans;
    std::vector<std::vector<uint32_t>> span_words;  // the copies the spans point at
    Vu_Entry entry;
    const void* code;
    int64_t pairs;
    uint32_t status_mask;
    int32_t seen_gen;
    bool seen_match;
    int64_t runs, checks, misses;
};

struct Vu_Registry {
    std::vector<Vu_Compiled*> programs;
    std::vector<std::vector<Vu_Compiled*>> slots;
    std::vector<uint8_t> registered;
    std::vector<int32_t> cache_gen;
    std::vector<const Vu_Compiled*> cache_prog;
    std::vector<uint8_t> live;
    int32_t live_gen;
    bool nocomp;
};
extern Vu_Registry (&vu_registries)[2];

void micro_register(Vu_Registry& reg, std::span<const Micro_Range> spans, Vu_Entry entry, const void* code,
                    uint32_t status_mask);
const Vu_Compiled* micro_lookup(int unit, uint32_t address);
bool micro_matches(const Vu_Compiled& program, std::span<const uint8_t> micro);
int32_t micro_gen(int unit);
// Forgets every registered program of a unit.
void micro_registry_reset(int unit);

// ---------------------------------------------------------------------------
// Runs, XGKICK, capture.

constexpr int32_t VU_BUDGET = 0x1000000;
constexpr uint32_t RUN_END = 1u << 31, RUN_PARK = 1u << 30;

bool vu_may_enter(Vu& v);

extern uint64_t vu1_kick_hash;
extern bool vu1_kick_mute;
extern uint16_t vu1_kick_addr;
extern int32_t vu1_kick_cycle;
extern bool vu1_kick_dropped;
// Set while a VU0 micro program runs: VCALLMS and VCALLMSR there (in either
// half of a pair) would start VU0 inside its own run.
extern bool vu0_in_run;
extern bool vu_check_on;
extern bool vu_nocomp_on;  // the setting VUNOCOMP
void vu1_kick_issue(uint32_t qword);
void vu1_kick_keep(uint32_t byte_address);
void vu1_kick_flush();

// The checking mode and the start statistics.
extern bool vu_stats_on[2];
extern int64_t vu_starts_compiled[2];
extern int64_t vu_starts_interpreted[2];
extern int vucheck_reports;  // at most 20 are logged in a process
// Runs a start twice, interpreted then compiled, and reports differences;
// the unit keeps the interpreted outcome.
void vucheck(int unit, uint32_t pc, const Vu_Compiled* program);
// Counts a start when the unit's statistics are on.
void vu_start_count(int unit, uint32_t address);
// With the checking mode on and a program for the address, checks the
// start (VU1 with its kick flush) and answers true; else false.
bool vu_start_checked(int unit, uint32_t address);

struct Capture_Key {
    uint64_t hash;
    int64_t entry;
    bool operator<(const Capture_Key& o) const { return hash != o.hash ? hash < o.hash : entry < o.entry; }
};
// True while the unit records into its capture file.
bool capture_active(int unit);
void capture_open(int unit);
void vu_capture(int unit, uint32_t pc, const Vu_Compiled* program);
// Closes both files and forgets their state (tests and the end of a run).
void capture_close_all();

}  // namespace ps2::vu
