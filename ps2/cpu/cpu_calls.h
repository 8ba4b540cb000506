// How EE control transfers find their code: the table from guest word
// addresses to native procedures, the call and jump entries that generated
// code and the kernel use, the interpreter fallbacks, the kept entry words by
// which the kernel notices replaced code, the fatal stop with its register
// dump, the unmapped-access report and the profile counters.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/core.h"
#include "core/core_type.h"
#include "ps2/cpu/cpu.h"

namespace ps2::cpu {

// A native procedure reads and writes cpu.state; it takes no guest arguments.
// The table holds it as a Windows-convention pointer; code of an x64_sysv
// file is entered by the System V convention instead (native_sysv).
using Native_Fn = void(ZL_MS_ABI*)();
using Native_Sysv_Fn = void(__attribute__((sysv_abi)) *)();

// Set by whoever binds native code: the bound code follows the System V
// convention (an x64_sysv file), else the Windows one (x64_win).
extern bool native_sysv;
// The System V call stays in a procedure of its own: g++ 12 merges two
// indirect calls that differ only in their convention into one (of the
// Windows form) when they are the two arms of one branch.
void native_enter_sysv(Native_Fn f);
inline void native_enter(Native_Fn f) {
    if (native_sysv)
        native_enter_sysv(f);
    else
        f();
}

// The function table as generated code sees it (the import cpu.fn_table).
struct Fn_Slice {
    Native_Fn* ptr;
    uint64_t len;
};
static_assert(sizeof(Fn_Slice) == 16 && offsetof(Fn_Slice, len) == 8);

// The interpreter's call record (pushed in host stack frames, newest first).
struct Interp_Frame {
    uint32_t ret;
    uint32_t sp;
    uint32_t target;
    uint32_t depth;
    uint32_t gaps;
    bool direct;
    bool barrier;
    Interp_Frame* prev;
    // Pushed by call for a call that no interpreted code made (native code's
    // and the host's): the interpreter's own rules look past it, but an
    // unwind may stop there.
    bool native;
};
CORE_TYPE(Interp_Frame, CORE_FIELD(ret), CORE_FIELD(sp), CORE_FIELD(target), CORE_FIELD(depth), CORE_FIELD(gaps),
          CORE_FIELD(direct), CORE_FIELD(barrier), CORE_FIELD(prev), CORE_FIELD(native))

// The context in which an interpreted or learned function was entered.
struct Interp_Run {
    uint32_t ra;
    uint32_t sp;
    uint32_t gaps;
    bool direct;
    bool jumped;
};
CORE_TYPE(Interp_Run, CORE_FIELD(ra), CORE_FIELD(sp), CORE_FIELD(gaps), CORE_FIELD(direct), CORE_FIELD(jumped))

struct Learned_Run {
    Interp_Run run;
    uint32_t entry;
    Learned_Run* prev;
};
CORE_TYPE(Learned_Run, CORE_FIELD(run), CORE_FIELD(entry), CORE_FIELD(prev))

enum Prof : uint8_t { VU0 = 0, VU1 = 1, VIF = 2, GIF = 3, IPU = 4, MIX = 5, IOP = 6, PRESENT = 7 };
constexpr uint32_t PROF_SLOTS = 8;
constexpr uint32_t THREAD_SLOTS = 256;
constexpr uint32_t WASM_PENDING_MAX = 64;

// Set for as long as the kernel's event step runs; raising interrupts then
// leaves next_event alone.
extern bool in_interrupt;
// Bit 0: side effects (device reads, changing probe stores, calls); bit 1:
// an event step ran; bit 2: a rotate yield. The spin probe clears it.
extern uint32_t spin_dirty;
extern uint32_t text_lo;
extern uint32_t text_hi;
extern void (*interp_call)(uint32_t address);
extern void (*interp_jump)(uint32_t address);
// Set with the fallbacks: what call does when its callee came back with an
// unwind under way or the guest's stack above the call's (own is the call's
// record), and jump_unknown when its target did (own none).
extern void (*call_settle)(Interp_Frame* own);
extern uint8_t mod_on;
extern uint32_t top_entry;
extern Interp_Frame* interp_top;
extern Interp_Frame* interp_tops[THREAD_SLOTS];
extern Learned_Run* learned_top;
extern Learned_Run* learned_tops[THREAD_SLOTS];
extern core::Emu_Map<uint32_t, bool> reported;
extern int debug_level;
// Stored by the IOP's set-up; prints the IOP's own interpreter counts.
extern void (*iop_stats_hook)();

// Counters that the interpreter and the learned functions keep and the
// fatal stop and the end of a run print.
struct Interp_Stats {
    uint32_t depth_max;
    uint64_t barriers;
    uint64_t unwinds;
    uint64_t unwinds_native;
    uint64_t jumps;
    uint64_t jumps_native;
    uint64_t jumps_refused;
};
extern Interp_Stats interp_counts;
struct Learned_Stats {
    bool loaded;
    uint64_t functions;
    uint64_t calls;
    uint64_t words;
    uint64_t interpreted;
};
extern Learned_Stats learned_counts;
// The learned-function generation: a state load and an instruction-cache
// flush step it, and a learned variant verified under another generation is
// compared with memory again before it is used.
extern uint32_t learned_gen;

// ---------------------------------------------------------------------------
// The function table.
void text_range(uint32_t lo, uint32_t hi);
Fn_Slice* fn_table_ptr();
void fn_set(uint32_t address, Native_Fn fn);
Native_Fn fn_get(uint32_t address);
void fn_table_enable(bool on);

// Runtime imports of generated code. call and jump_unknown enter the bound
// code by its convention; generated code imports the entry of its own
// convention (the _win forms are ms_abi, the _sysv forms System V), so that
// neither saves the registers of the other convention on its way through.
void call(uint32_t address);
void jump_unknown(uint32_t from, uint32_t to);
ZL_MS_ABI void call_win(uint32_t address);
ZL_MS_ABI void jump_unknown_win(uint32_t from, uint32_t to);
void call_sysv(uint32_t address);
// What call does after its callee, for a call that native code made with a
// record of its own (the newest, interp_top): settles an unwind under way or
// a guest stack above the call's, then unlinks the record.
ZL_MS_ABI void call_settle_win();
void call_settle_sysv();
void jump_unknown_sysv(uint32_t from, uint32_t to);
[[noreturn]] ZL_MS_ABI void bad_insn(uint32_t pc, uint32_t word);
[[noreturn]] ZL_MS_ABI void brk(uint32_t pc, uint32_t word);
[[noreturn]] ZL_MS_ABI void trap(uint32_t pc);
ZL_MS_ABI void wasm_pend(uint32_t pc, uint32_t value);
extern uint32_t wasm_pending[WASM_PENDING_MAX][2];
extern uint32_t wasm_npending;

// The exit record that native code fills before it returns (cpu.native_exit).
enum class Exit_Kind : uint32_t { None = 0, Events = 1, Call = 2, Return = 3, Sys = 4, Eret = 5 };
struct Native_Exit {
    Exit_Kind kind;
    uint32_t pc;
    uint32_t target;
    uint32_t value;
};
static_assert(sizeof(Native_Exit) == 16 && offsetof(Native_Exit, value) == 12);
extern Native_Exit native_exit;
// The wasm32 routines' depth and counters, kept so that such code binds.
extern uint32_t wasm_depth;
extern uint64_t wasm_fast_calls, wasm_fast_jumps, flat_returns, wasm_fall_events, wasm_fall_mod, wasm_fall_depth,
    wasm_fall_nil;

// Calls a guest procedure from the host behind a record that stops unwinding.
void call_barrier(uint32_t address);
// Enters a guest thread's entry point.
void call_thread_entry(uint32_t address);

// Keeps the entry words of the native functions so that a later check can
// tell whether the game replaced its code.
void entries_keep(std::span<const uint8_t> ram);
struct Entries_Changed {
    uint64_t kept = 0;
    uint64_t changed = 0;
};
Entries_Changed entries_changed(std::span<const uint8_t> ram);

// ---------------------------------------------------------------------------
// The fatal stop: the message, the register dump, the statistics, the
// compatibility report, exit code 1.
[[noreturn]] void ee_fatal_text(const std::string& message);
template <class... A>
[[noreturn]] void ee_fatal(std::string_view format, const A&... a) {
    ee_fatal_text(core::fmt(format, a...));
}
// The register dump's lines, as the fatal stop prints them.
void register_dump();

// Unmapped I/O accesses: the first 64 distinct addresses of each kind are
// logged, the rest counted.
extern core::Emu_Map<uint32_t, bool> unmapped_seen;
void unmapped(uint32_t address, bool is_write);
void unmapped_stats();
void learned_stats();
void interp_stats();

// Registers the package's state with the snapshot registry.
void cpu_snap();

// ---------------------------------------------------------------------------
// Profile counters.
extern bool prof_on;
extern uint32_t prof_depth;
extern uint64_t prof_totals[PROF_SLOTS];
extern uint64_t prof_total;
uint64_t prof_now();
uint64_t prof_begin();
void prof_end(Prof slot, uint64_t start);

}  // namespace ps2::cpu
