// The VU recompiler: compiles the game's VU micro-programs into the same
// assembler state and native.bin as the R5900 functions.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "recomp/mips/mips.h"
#include "recomp/native/native.h"

namespace recomp::vu {

enum class Unit : uint32_t { VU0 = 0, VU1 = 1 };
// Wraps a byte address into the unit's micro memory and names its pair.
inline uint32_t unit_mask(Unit u) { return u == Unit::VU0 ? 0xFF8u : 0x3FF8u; }

// A found program: the microcode from micro-memory address 0, the pairs that
// belong to it (empty: all, one span from 0) and where it may be entered.
struct Vu_Program {
    std::vector<uint32_t> words;
    std::vector<uint8_t> mask;
    std::vector<uint32_t> entries;
};
struct Found {
    bool ok;
    std::vector<Vu_Program> programs;
};

// The .vutext programs (VU1 only) and then those of the capture file (the
// path may be empty). A failure logs its reason; after a bundle past the
// section it carries no programs, after a capture failure those found so far.
Found find_programs(const mips::Image& image, const std::string& capture_path, Unit unit);
// The records of a capture file's bytes after the programs already found.
Found capture_read(std::span<const uint8_t> bytes, const std::string& path, Unit unit,
                   std::vector<Vu_Program> programs);
// The maximal runs of set flags as half-open index ranges, ascending.
std::vector<std::pair<uint32_t, uint32_t>> ranges(std::span<const uint8_t> flags);
// The pairs control can reach from a start, with the delay slots of ends and branches.
std::vector<uint8_t> extent(std::span<const uint32_t> words, uint32_t start, Unit unit);
// Equal keys mean equal spans with equal words.
std::string prog_key(std::span<const uint32_t> words, std::span<const uint8_t> in);

// The analysis record of one instruction pair.
struct Pair {
    uint32_t lower, upper;
    uint8_t i_bit, e_bit;
    uint8_t branch;  // 0 none, 1 B/BAL, 2 conditional, 3 JR/JALR
    uint8_t order;   // 0 none, 1 lower reads a flag, 2 lower names the upper's target, 3 undefined
    uint8_t mac_use, status_use, clip_use;
    uint8_t flag_writes;
    uint8_t mac_demand, status_demand, clip_demand;
    uint8_t flag_work;
    uint64_t q_pending, p_pending;
    uint8_t may_stall;
    uint8_t wait_role;  // 1 back branch of a settled wait loop, 2 another branch in it
    uint32_t wait_head;
};

Pair classify_pair(uint32_t lower, uint32_t upper);
bool transfers_control(const Pair& p);
bool slot_conflict(std::span<const Pair> pairs, size_t i);
uint32_t vi_written(uint32_t upper, uint32_t lower);
bool lower_writes_vf(uint32_t lower);
struct Qp_Sets {
    uint64_t stall, q, p;
};
Qp_Sets qp_wait(const Pair& pair, uint64_t q, uint64_t p);
Qp_Sets qp_after(const Pair& pair, uint64_t q, uint64_t p);
uint32_t efu_latency(uint32_t code);
struct Delays {
    std::vector<uint8_t> history, delayed;
};
Delays delay_pairs(std::span<const Pair> pairs, std::span<const uint8_t> mask, std::span<const uint8_t> fixed);
struct Analysis {
    std::vector<uint8_t> targets;  // dispatch targets, one per pair
    std::vector<Pair> pairs;
};
Analysis analyze(std::span<const uint32_t> words, std::span<const uint8_t> mask, std::span<const uint32_t> entries,
                 Unit unit, uint32_t status_kept);
// 0, 15 or 4095: the status bits any FSEQ, FSOR or FSAND of the programs reads.
uint32_t status_kept_of(std::span<const Vu_Program> programs);
// Some even-index word but the last is an XGKICK.
bool can_xgkick(std::span<const uint32_t> words);

// Per unit, what compiling its programs met: dispatch entries that carry
// pairs, delayed branches, delayed branches fixed at compile time, and the
// interpreter's call sites left in the code by import and reason
// ("vu1.lower random unit").
struct Vu_Counters {
    int64_t carrying = 0, delayed = 0, fixed = 0;
    std::map<std::string, int64_t> left;
};
extern Vu_Counters vu_counters[2];

// Compiles one program into a function of the Asm; entry_pos gets the
// function's code position (the record's entry), the answer is its first label.
native::Label native_program(native::Asm& a, std::span<const uint32_t> words, std::span<const uint8_t> mask,
                             std::span<const uint32_t> entries, Unit unit, uint32_t status_kept, bool can_xgkick,
                             int64_t& entry_pos);

// Compiles the VU micro-programs found for the run (options vu_status,
// vu0_capture, vu1_capture) into the Asm and gives the program list that
// write_blob takes unchanged. Tolerant: a bad .vutext or capture leaves that
// unit to the interpreter with a warning; strict: it stops the tool.
std::vector<native::Blob_Program> native_programs(const mips::Gen_Run& run, const mips::Image& image,
                                                  native::Asm& a, bool tolerant);

// Emits native code for one VU upper (FMAC) instruction of the unit; the
// COP2 macro path of the R5900 recompiler passes unit 0, the word, 2, no
// table, -1 and the macro flag. stage is the flag work (0 none, 1 MAC, 2 MAC
// and status with its sticky bits, 3 MAC and the low status bits), table the
// caller's known-lane mask (one byte per vf register, x in bit 3, a set bit
// for a lane known to hold a clamped float: its clamp is skipped, and the
// instruction updates the lanes it writes but for MOVE, MR32 and MFIR; may
// be null), slot the pair's byte address in a micro program and -1 for a COP2
// macro instruction (which then also completes the divide results in
// flight, as the macro step does), and macro asks for the vu.status_stale
// update. False when nothing was emitted, and the
// instruction then goes to the runtime (vu.macro for COP2).
bool native_upper(native::Asm& a, uint32_t unit, uint32_t word, int32_t stage, void* table, int32_t slot,
                  bool macro);

// Emits one lower instruction of a micro program of the unit at byte
// address pc, with the effect of the interpreter's lower executor (results
// of the divide unit and the EFU wait in q_next and p_next with their
// times); known (may be null) loses the lanes the instruction writes. False
// when it is left to the unit's lower import: branches, FSSET, the random
// unit, XTOP and XGKICK on VU0, and undefined codes.
bool native_lower(native::Asm& a, uint32_t unit, uint32_t word, uint32_t pc, uint8_t* known);

// The import cell of a VU0 control register (COP2 control numbers 16-31)
// and whether a plain 32-bit access of it performs the transfer; an empty
// name for numbers without a cell.
struct Ctrl_Cell {
    std::string_view name;
    bool plain;
};
Ctrl_Cell ctrl_import(uint32_t number, bool reading);
// reg = vi[n & 15] of the unit, 16 bits sign- or zero-extended.
void vi_load(native::Asm& a, uint32_t unit, native::Reg reg, uint32_t n, bool is_signed);

// ---------------------------------------------------------------------------
// Source text: the programs of a unit as one C++ package for a runner build.

// Interpreter call sites left in the text, by name ("upper 30", "pair").
using Vu_Tally = std::unordered_map<std::string, int64_t>;
// The helper text at the head of every VU package and R5900 source package,
// and the divide-flag helper that the VU0 and R5900 packages add.
extern const std::string_view VU_HELPERS;
extern const std::string_view VU_DIV_FLAGS;
// The package text of a unit's programs; pairs gets the pairs they hold.
std::string vu_package_text(std::span<const Vu_Program> programs, Unit unit, std::string_view runtime,
                            Vu_Tally& tally, int64_t& pairs);
// Finds the unit's programs and writes their package below out as vu0 or
// vu1; false (programs 0) when they cannot be found or written. Unit 0
// without a capture writes nothing and succeeds.
bool vu_generate(const mips::Image& image, const std::string& out, std::string_view runtime,
                 const std::string& capture_path, Unit unit, Vu_Tally& tally, uint64_t& programs);
// The text of a COP2 macro instruction as one statement of an R5900 package:
// handled false leaves it to the interpreter, an empty text needs nothing.
struct Macro_Text {
    std::string text;
    bool handled;
};
Macro_Text emit_macro(uint32_t word);

}  // namespace recomp::vu
