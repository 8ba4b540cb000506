// The EE interpreter: one decoded instruction at a time against cpu.state and
// the bus, and the call loop that runs guest functions which have no native
// code (with its decoded-instruction cache, depth limit and unwind rules).
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "ps2/cpu/cpu_calls.h"
#include "ps2/r5900/r5900.h"

namespace core {
struct Learn_Run;  // the learned-function recorder's open run
}

namespace ps2::interp {

// ---------------------------------------------------------------------------
// Single instructions.

// Executes one instruction of any kind but the control transfers and INVALID
// (those stop the run); counts it as one interpreted instruction.
void exec(const r5900::Inst& i);
// The base instruction set part of exec; counts nothing itself.
void exec_base(const r5900::Inst& i);
// The common kinds; false, having done nothing, for any other kind.
bool exec_fast(const r5900::Inst& i);
// One instruction as the call loop runs it: exec_fast, else exec.
void exec_step(const r5900::Inst& i);

// ps2.exec_op: native code hands over one instruction it did not lower.
ZL_MS_ABI void exec_op(uint32_t pc, uint32_t word, uint32_t op);
// ps2.bc_cond: whether a COP0 or COP2 branch word is taken.
ZL_MS_ABI bool bc_cond(uint32_t word);
bool cop_cond(uint32_t word);

// ---------------------------------------------------------------------------
// Interpreted calls.

constexpr uint32_t INTERP_DEPTH_MAX = 1792;  // interpreted calls open at once
constexpr uint32_t NATIVE_STALE_MAX = 32;    // gaps of native code under a jump
constexpr uint32_t UNWIND_SEARCH_MAX = 64;   // records an unwind search examines

constexpr uint32_t DECODE_CACHE_SIZE = 4096;
// Entry (pc >> 2) & 0xFFF; it serves pc only while its pc and word match.
extern r5900::Inst decode_cache[DECODE_CACHE_SIZE];
// Empties the cache: every entry gets the address 1, which no fetch has.
void decode_cache_reset();

// Where an unwind under way stops; none when no unwind is under way.
extern cpu::Interp_Frame* unwind_frame;
extern cpu::Learned_Run* unwind_learned;

// The CPU's fallbacks for calls and jumps without native code.
void interp_call(uint32_t address);
void interp_jump(uint32_t address);
void interp_enter(uint32_t address);
// Interprets from pc inside the function entered at start; returns the
// recording run still open (possibly a new one, or none) for the caller.
core::Learn_Run* interp_loop(uint32_t start, core::Learn_Run* learn, cpu::Interp_Run* run, uint32_t pc);
void interp_delay_slot(uint32_t pc, core::Learn_Run* learn);
bool interp_sub_call(uint32_t ret, uint32_t target, bool direct, uint32_t gaps);
// The call fallback's companion (cpu::call_settle): after the call whose
// record is own came back with an unwind under way or the guest's stack
// above the call's, stops the unwind at own (running the guest on when it
// must) or starts one to the call the guest went back to; with own none,
// after a jump, only the latter.
void call_settle(cpu::Interp_Frame* own);
bool branch_taken(const r5900::Inst& i);
bool branch_exit(uint32_t start, uint32_t pc, uint32_t target);
bool interp_unwind_find(uint32_t target, const cpu::Interp_Run& run);

// Rebuilds the interpreted call records of a thread saved in the other CPU
// model and continues it: depth open calls, ret[i] and sp[i] for each from
// the outermost (bit 0 of ret marks a barrier call), the stopped position pc,
// enter when pc is to be called as a function rather than continued, back
// when the event step runs first if it is due, and the outermost function's
// ra and its sp. The kernel's resume block hands its fields over unchanged.
void interp_resume(uint32_t pc, uint32_t depth, bool enter, bool back, uint32_t ra, uint32_t ra_sp,
                   std::span<const int32_t> ret, std::span<const int32_t> sp);

// The hooked set the registered functions were built for; nothing writes it.
extern uint64_t registered_hooks;
// The boot's check that the registered functions fit the mods' hooks; an
// error text, empty when they fit.
std::string mod_hooks_check(uint64_t hooked);

}  // namespace ps2::interp
