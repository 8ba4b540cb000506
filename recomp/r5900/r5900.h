// The R5900 recompiler: the generator that turns the game's executable into
// native code and source text, the lowering of a discovered function into
// items, and native emission of a function through the assembler.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "ps2/r5900/r5900.h"
#include "recomp/mips/mips.h"
#include "recomp/mips/mips_discover.h"
#include "recomp/native/native.h"

namespace recomp::r5900 {

using recomp::mips::Gen_Run;
using Decoded = ps2::r5900::Inst;

// Runs one generation with the run's options; every failure ends the tool
// through recomp::mips::fatal.
void generate(const Gen_Run& run);

// ---------------------------------------------------------------------------
// Lowering: one discovered function as a flat list of items that both
// emitters translate one by one. Control flow, delay slots, cycle charging
// and unreachable code are settled here.

enum class Item_Kind : uint8_t {
    Block = 0,     // b = address; flag = falls in from the previous code; a = 1 for an entry (exact)
    Insn = 1,      // insn; pending
    Cycles = 2,    // a = count
    Return = 3,    // flag = ERET (exact only); a = pc of a JR ra, else 0
    Goto = 4,      // a = pc of the jump, b = target, flag = b <= a
    Call = 5,      // a = resume address, b = callee, flag = tail (a Return follows)
    Test = 6,      // insn = the branch: t = taken; opens a bracket
    Link = 7,      // register a = b, zero-extended
    Skip = 8,      // skip to the matching Merge when t is 0; opens a bracket
    Target = 9,    // t = low word of register a; opens a bracket
    Call_Reg = 10, // a = resume address: unless t equals a, call t
    Dispatch = 11, // a = pc of the jump: continue at t through the block dispatch
    Leave = 12,    // b = pc: leave to the runtime, which resumes at b (exact only)
    Merge = 13,    // closes the innermost open bracket
};

struct Item {
    Item_Kind kind = Item_Kind::Block;
    uint8_t flag = 0;
    uint32_t a = 0;
    uint32_t b = 0;
    Decoded insn{};
    uint32_t pending = 0;  // native memory instructions: cycles not yet charged
};

// True for the kinds that only touch registers; before any other kind the
// pending cycles are charged.
bool op_local(ps2::r5900::Op op);

std::vector<Item> lower(const recomp::mips::Func& func, int cycles_per_insn, bool quiet, bool exact, bool native);

// ---------------------------------------------------------------------------
// Fallback tallies: per output, the count of instructions left to the
// runtime's interpreter by key (the Op name, or "VU0 %02x" / "VU0 special %02x").
using Tally = std::unordered_map<std::string, int64_t>;
void count_slow(Tally& tally, const Decoded& d);

// The labels of the function other than its entry that discovery's label set
// also holds, ascending: the places where other code enters the function.
std::vector<uint32_t> interior_entries(const recomp::mips::U32_Set& module_labels, const recomp::mips::Func& func);

// ---------------------------------------------------------------------------
// Native emission.

// A fresh assembler state for a target, with the memory map of the console
// (RAM with its mask and mirrors, the code-page table, the watch byte, the
// scratchpad) and the biased state import, as native.bin is built with.
void native_state(native::Asm& a, int32_t arch);

// Emits one function; the result is its entry list (code offset << 32 |
// guest address), the function's own entry first, then one per interior
// entry. Empty when the function lowers to nothing.
std::vector<uint64_t> native_func(native::Asm& a, const recomp::mips::Func& func, const std::vector<uint32_t>& entries,
                                  int cycles_per_insn, Tally& tally,
                                  const std::unordered_map<uint32_t, native::Label>& func_labels);

}  // namespace recomp::r5900
