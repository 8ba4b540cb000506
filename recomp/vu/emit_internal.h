// What the source-text files of the VU recompiler share: the clamp cache
// that keeps a program's text from clamping a register twice, the program
// settings the pair text reads, and the writers of upper, lower and whole
// pair text. The text is C++ over the runtime header's `vu` names.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "recomp/vu/vu.h"

namespace recomp::vu {

inline bool is_ext(uint32_t w) { return (w & 0x3C) == 0x3C; }
inline uint32_t ext_of(uint32_t w) { return ((w >> 6) & 0x1F) * 4 + (w & 3); }
// The extended code of a lower of opcode 0x40, else -1.
inline int32_t lower_ext(uint32_t lower) { return (lower >> 25) == 0x40 && is_ext(lower) ? int32_t(ext_of(lower)) : -1; }
inline bool is_fdiv(int32_t code) { return code >= 0x38 && code <= 0x3A; }
inline bool is_efu(int32_t code) { return code >= 0x70 && code <= 0x7E && efu_latency(uint32_t(code)) != 0; }

// Which lanes of which registers are known to hold clamped values, and
// which registers have a clamped copy in a local of the current case.
// Registers that no pair of the program writes are clamped once, at the
// run procedure's start (c%d_0): a loop's case is entered again every lap
// and would clamp them again each time.
struct Clamp_Cache {
    uint8_t known[32];
    uint64_t var[32];
    uint64_t counter;
    uint8_t no_new;
    uint32_t fixed, fixed_used;
};
// Nothing known but vf0; the counter and no_new stay.
void cache_clear(Clamp_Cache& c);
// Everything 0, then vf0 known: the state at the start of a program.
void cache_start(Clamp_Cache& c);
// The register the upper writes, 0 for none.
uint32_t upper_target(uint32_t upper);

// Program-wide settings of the text being written.
extern bool text_can_xgkick;
extern bool text_counts_cycles;

void count(Vu_Tally& tally, const std::string& name);
// Closes a one-line block: its last statement keeps its semicolon.
void end_block(std::string& b);
void line(std::string& b, std::string_view text);

// Upper text; true when the instruction is not handled (nothing written).
bool emit_upper(std::string& b, uint32_t upper, uint8_t flag_work, Clamp_Cache* cache);
void pair_upper(std::string& b, const Pair& p, Unit unit, Vu_Tally& tally, Clamp_Cache* cache);
// Lower text; true when the interpreter call was written instead.
bool emit_lower(std::string& b, uint32_t lower, uint32_t pc, std::string_view mem, std::string_view q_dest,
                bool window);
void pair_lower(std::string& b, const Pair& p, uint32_t pc, Unit unit, Vu_Tally& tally, Clamp_Cache* cache);
// The whole text of one pair with the timing sets it is reached with.
void emit_step(std::string& b, const Pair& p, uint32_t pc, Unit unit, Vu_Tally& tally, Clamp_Cache* cache,
               uint64_t q, uint64_t pset);

}  // namespace recomp::vu
