// The function table, the call and jump entries, the kept entry words, the
// fatal stop and the profile counters of the EE CPU package.
#include <x86intrin.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/core_co.h"
#include "core/core_snap.h"
#include "ps2/cpu/cpu_calls.h"
#include "core/core_compat.h"

namespace ps2::cpu {

bool in_interrupt = false;
uint32_t spin_dirty = 0;
// The guest text range, with text_hi exclusive. The function table has one slot for each 4-byte
// word in it.
uint32_t text_lo = 0;
uint32_t text_hi = 0;
// While this is null, a call to an address without native code is fatal; interp_jump plays the
// same part for jumps.
void (*interp_call)(uint32_t) = nullptr;
void (*interp_jump)(uint32_t) = nullptr;
// Null turns off the call records that call_body would otherwise make.
void (*call_settle)(Interp_Frame*) = nullptr;
uint8_t mod_on = 0;
uint32_t top_entry = 0;
// The newest call record, linked to older ones through prev. Records made here are locals on the
// host stack, so each must be unlinked before its procedure returns.
Interp_Frame* interp_top = nullptr;
Interp_Frame* interp_tops[THREAD_SLOTS] = {};
Learned_Run* learned_top = nullptr;
Learned_Run* learned_tops[THREAD_SLOTS] = {};
core::Emu_Map<uint32_t, bool> reported;
int debug_level = 0;
void (*iop_stats_hook)() = nullptr;
Interp_Stats interp_counts = {};
Learned_Stats learned_counts = {};
uint32_t learned_gen = 1;
uint32_t wasm_pending[WASM_PENDING_MAX][2] = {};
uint32_t wasm_npending = 0;
Native_Exit native_exit = {};
uint32_t wasm_depth = 0;
uint64_t wasm_fast_calls = 0, wasm_fast_jumps = 0, flat_returns = 0, wasm_fall_events = 0, wasm_fall_mod = 0,
         wasm_fall_depth = 0, wasm_fall_nil = 0;

bool prof_on = false;
uint32_t prof_depth = 0;
uint64_t prof_totals[PROF_SLOTS] = {};
uint64_t prof_total = 0;

namespace {

// The tables live in the general heap: they point at host code, which no
// snapshot may roll back.
std::vector<Native_Fn> fn_store;
// Holds the entries while the table is disabled; being non-empty is what marks that state.
std::vector<Native_Fn> parked_store;
Fn_Slice fn_table = {nullptr, 0};

// kept_addr and kept_word run in parallel: the same index gives an entry's address and the word
// found there.
std::vector<uint32_t> kept_addr;
std::vector<uint32_t> kept_word;

// Must follow every change to fn_store, because lookups go through this slice and the vector's
// storage may have moved.
void fn_table_refresh() { fn_table = {fn_store.data(), fn_store.size()}; }

// The word at a guest text address, through the RAM mirrors; 0 outside RAM.
uint32_t ram_word(std::span<const uint8_t> ram, uint32_t address) {
    // Dropping the top four bits folds the mirrors together: 0x80100000 and 0x20100000 both become
    // 0x00100000.
    uint64_t m = address & 0x0FFFFFFF;
    if (m + 4 > ram.size()) return 0;
    uint32_t w;
    std::memcpy(&w, ram.data() + m, 4);
    return w;
}

}  // namespace

void text_range(uint32_t lo, uint32_t hi) {
    text_lo = lo;
    text_hi = hi;
    // All earlier entries are lost, and an empty or reversed range gives an empty table. Clearing
    // the parked entries also ends a disabled state.
    fn_store.assign(hi > lo ? (hi - lo) / 4 : 0, nullptr);
    parked_store.clear();
    fn_table_refresh();
}

Fn_Slice* fn_table_ptr() { return &fn_table; }

void fn_set(uint32_t address, Native_Fn fn) {
    // Entries set while the table is disabled go to the parked copy, so they appear once it is
    // enabled again.
    std::vector<Native_Fn>& t = parked_store.empty() ? fn_store : parked_store;
    // An address below text_lo wraps here, so the check that follows tests it separately before k
    // is used.
    uint32_t k = (address - text_lo) / 4;
    CORE_CHECK(address >= text_lo && k < t.size(), "fn_set: %08x is outside the text range %08x-%08x", address,
               text_lo, text_hi);
    t[k] = fn;
}

Native_Fn fn_get(uint32_t address) {
    // Unaligned addresses, addresses outside the text range and every address while the table is
    // disabled give null, which sends the caller to the interpreter hooks.
    if ((address & 3) != 0 || address < text_lo) return nullptr;
    uint64_t k = (address - text_lo) / 4;
    return k < fn_table.len ? fn_table.ptr[k] : nullptr;
}

void fn_table_enable(bool on) {
    if (on) {
        // Nothing is parked, so the table is already enabled. Without this test the swap would
        // throw away the live entries.
        if (parked_store.empty()) return;
        fn_store.swap(parked_store);
        parked_store.clear();
    } else {
        if (!parked_store.empty()) return;
        // The entries are moved aside, not dropped. With fn_store empty, fn_get finds nothing
        // until the table is enabled again.
        parked_store.swap(fn_store);
        fn_store.clear();
    }
    fn_table_refresh();
}

namespace {

// The calls into ordinary code are kept out of call and jump_unknown: an
// ms_abi procedure that makes one saves xmm6-xmm15 on every entry, which
// would cost each native call through a register twenty moves.
__attribute__((noinline)) ZL_MS_ABI void enter_other(uint32_t address) {
    if (interp_call) return interp_call(address);
    ee_fatal("call to unknown function %08x (ra %08x)", address, gpr(31)->w[0]);
}

__attribute__((noinline)) ZL_MS_ABI void jump_other(uint32_t from, uint32_t to) {
    if (interp_jump) return interp_jump(to);
    ee_fatal("function %08x: jump to %08x which is not a label", from, to);
}

// Callers must test call_settle for null first; nothing here does.
__attribute__((noinline)) ZL_MS_ABI void settle(Interp_Frame* own) { call_settle(own); }

template <bool Sysv>
[[gnu::always_inline]] inline void enter(uint32_t address) {
    // Sysv only selects the convention used to call the entry; the table stores one pointer type
    // for both, so the choice must match how the code was generated.
    if (Native_Fn f = fn_get(address)) {
        if constexpr (Sysv) return reinterpret_cast<Native_Sysv_Fn>(f)();
        else return f();
    }
    enter_other(address);
}

template <bool Sysv>
[[gnu::always_inline]] inline void call_body(uint32_t address) {
    spin_dirty |= 1;
    Interp_Frame* top = interp_top;
    // The guest stack pointer at entry is the yardstick after the call: an ordinary return brings
    // it back to this value.
    const uint32_t sp = gpr(29)->w[0];
    // An interpreted call arrives behind its own record.
    if (!call_settle || (top && !top->barrier && !top->native && top->target == address && top->sp == sp))
        return enter<Sysv>(address);
    // Native code keeps no record of its calls; this one lets a jump that
    // leaves open calls behind (a longjmp) unwind the host stack to here.
    Interp_Frame f{gpr(31)->w[0], sp, address, top ? top->depth : 0, top ? top->gaps + 1 : 1, !mod_on, false, top,
                   true};
    interp_top = &f;
    enter<Sysv>(address);
    // A stack pointer above the one at entry means the guest has left this call and at least part
    // of its caller's frame, so the records need settling before host code carries on.
    if (state.unwinding || gpr(29)->w[0] > sp) settle(&f);
    interp_top = top;
}

template <bool Sysv>
[[gnu::always_inline]] inline void jump_body(uint32_t from, uint32_t to) {
    spin_dirty |= 1;
    // An entry in the table is called like a function even for a jump, so control comes back here
    // when the target returns.
    if (Native_Fn f = fn_get(to)) {
        if constexpr (Sysv) reinterpret_cast<Native_Sysv_Fn>(f)();
        else f();
    } else {
        jump_other(from, to);
    }
    // The target came back at or above the innermost open call: the code
    // that jumped may have been left behind with it.
    if (call_settle && !state.unwinding && interp_top && gpr(29)->w[0] >= interp_top->sp) settle(nullptr);
}

}  // namespace

// Selects the convention that call and jump_unknown use for native entries.
bool native_sysv = false;

__attribute__((noinline)) void native_enter_sysv(Native_Fn f) { reinterpret_cast<Native_Sysv_Fn>(f)(); }

void call_win(uint32_t address) { call_body<false>(address); }
void call_sysv(uint32_t address) { call_body<true>(address); }

namespace {
[[gnu::always_inline]] inline void record_settle() {
    Interp_Frame* own = interp_top;
    // Here the record was already in place before the call, so it must be the newest one and be
    // marked native; popping any other would break the chain.
    CORE_CHECK(own && own->native, "call_settle: the newest call record is not native code's");
    if (call_settle) settle(own);
    interp_top = own->prev;
}
}  // namespace

void call_settle_win() { record_settle(); }
void call_settle_sysv() { record_settle(); }
void jump_unknown_win(uint32_t from, uint32_t to) { jump_body<false>(from, to); }
void jump_unknown_sysv(uint32_t from, uint32_t to) { jump_body<true>(from, to); }

void call(uint32_t address) {
    if (native_sysv) return call_sysv(address);
    call_win(address);
}

void jump_unknown(uint32_t from, uint32_t to) {
    if (native_sysv) return jump_unknown_sysv(from, to);
    jump_unknown_win(from, to);
}

void call_barrier(uint32_t address) {
    // The record carries the same target and stack pointer that call_body looks for, but its
    // barrier mark keeps it from being taken for an interpreted call's own record.
    Interp_Frame frame = {
        0, gpr(29)->w[0], address, interp_top ? interp_top->depth : 0, 0, false, true, interp_top, false};
    interp_top = &frame;
    interp_counts.barriers++;
    call(address);
    // The frame is a local of this procedure, so it has to leave the chain before the return.
    interp_top = frame.prev;
}

void call_thread_entry(uint32_t address) {
    top_entry = address;
    call(address);
}

void entries_keep(std::span<const uint8_t> ram) {
    // Reads whichever store holds the entries, so the result is the same with the table enabled or
    // disabled.
    const std::vector<Native_Fn>& t = parked_store.empty() ? fn_store : parked_store;
    kept_addr.clear();
    kept_word.clear();
    for (size_t k = 0; k < t.size(); k++) {
        if (!t[k]) continue;
        uint32_t a = text_lo + uint32_t(k) * 4;
        kept_addr.push_back(a);
        kept_word.push_back(ram_word(ram, a));
    }
}

Entries_Changed entries_changed(std::span<const uint8_t> ram) {
    Entries_Changed r;
    r.kept = kept_addr.size();
    // Counts entries whose first word differs from the one entries_keep saw; it neither removes
    // nor updates them. Without an earlier entries_keep both counts are 0.
    for (size_t i = 0; i < kept_addr.size(); i++)
        if (ram_word(ram, kept_addr[i]) != kept_word[i]) r.changed++;
    return r;
}

void bad_insn(uint32_t pc, uint32_t word) { ee_fatal("invalid instruction %08x at %08x", word, pc); }
// The break code is the 20-bit field above the low six bits: the word 0x0000004D reports break 1.
void brk(uint32_t pc, uint32_t word) { ee_fatal("break %d at %08x", (word >> 6) & 0xFFFFF, pc); }
void trap(uint32_t pc) { ee_fatal("trap at %08x", pc); }

void wasm_pend(uint32_t pc, uint32_t value) {
    // A full table stops the run before the write, so no pending pair is overwritten.
    CORE_CHECK(wasm_npending < WASM_PENDING_MAX, "wasm_pend: more than %d pending pairs", WASM_PENDING_MAX);
    wasm_pending[wasm_npending][0] = pc;
    wasm_pending[wasm_npending][1] = value;
    wasm_npending++;
}

void register_dump() {
    std::string line;
    for (uint32_t n = 0; n < 32; n++) {
        line += core::fmt("%4s %016x", gpr_name[n], gpr(n)->d[0]);
        // Four registers share a line; 32 divides evenly by four, so the loop leaves no partial
        // line unprinted.
        if (n % 4 != 3) {
            line += "  ";
        } else {
            core::eprint_line(line);
            line.clear();
        }
    }
    core::eprintf_line("  hi %016x    lo %016x  cycles %d", state.hi.d[0], state.lo.d[0], state.cycles);
}

void learned_stats() {
    if (!learned_counts.loaded) return;
    core::eprintf_line("ee learned: %d functions, %d calls, %d words compared, %d interpreted",
                       learned_counts.functions, learned_counts.calls, learned_counts.words,
                       learned_counts.interpreted);
}

void interp_stats() {
    const Interp_Stats& s = interp_counts;
    core::eprintf_line("ee interp: %d calls open at most, %d barrier records", s.depth_max, s.barriers);
    core::eprintf_line(
        "ee interp: %d unwinds (%d across native code), %d jumps (%d across native code), %d jumps refused at "
        "NATIVE_STALE_MAX",
        s.unwinds, s.unwinds_native, s.jumps, s.jumps_native, s.jumps_refused);
    if (iop_stats_hook) iop_stats_hook();
}

void ee_fatal_text(const std::string& message) {
    // The message goes out before the dump and statistics, so it is printed even if one of them
    // fails.
    core::eprint_line("ee: " + message);
    register_dump();
    unmapped_stats();
    learned_stats();
    interp_stats();
    core::learn_summary();
    core::compat_report(message);
    // The stop usually comes from guest code on a coroutine's stack: nothing
    // below it unwinds, so exit handlers would only find its objects lost.
    std::fflush(nullptr);
    // _Exit does not promise to flush C streams, which is why the flush comes first.
    std::_Exit(1);
}

uint64_t prof_now() { return prof_on ? __rdtsc() : 0; }

uint64_t prof_begin() {
    // The depth is counted even with profiling off, so each prof_begin needs a matching prof_end.
    prof_depth++;
    return prof_now();
}

void prof_end(Prof slot, uint64_t start) {
    uint64_t d = prof_now() - start;
    prof_totals[slot] += d;
    // Only the outermost span adds to the overall total, while slot totals include nested time. An
    // outer span of 100 cycles around an inner one of 30 adds 100 and 30 to their slots but 100 to
    // prof_total.
    if (prof_depth == 1) prof_total += d;
    prof_depth--;
}

}  // namespace ps2::cpu
