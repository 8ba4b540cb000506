// The hook table: one row per hooked game function, 512 slot trampolines
// that native code reaches through the function table, the call and jump
// fallbacks that catch hooked and mod addresses on the slower roads, and the
// dispatcher that runs a row's hooks around the game's function. Before and
// after hooks must be invisible to the game: they change no register, take
// no guest time and run no events.
#include <emmintrin.h>

#include <cstring>
#include <utility>

#include "core/core.h"
#include "ps2/kernel/kernel.h"
#include "ps2/mem/mem.h"
#include "ps2/native/mods_internal.h"
#include "ps2/native/native.h"

namespace ps2::native {

Hooks hooks;

namespace {

using cpu::gpr;
using cpu::state;

constexpr uint64_t NO_EVENT = ~uint64_t(0);

// r, hi, lo, sa, f, acc and fcr31 lie together in the register record.
constexpr size_t REGS_AT = offsetof(cpu::Cpu, r);
constexpr size_t REGS_END = offsetof(cpu::Cpu, fcr31) + sizeof(uint32_t);
static_assert(REGS_END == offsetof(cpu::Cpu, cop0));

// Copied as 16-byte blocks and a tail, with the compiler told not to turn
// the loops back into a copy call: a copy of this size becomes a string
// move, whose start-up alone costs more than the whole copy.
constexpr size_t REGS_BLOCKS = (REGS_END - REGS_AT) / 16;
constexpr size_t REGS_TAIL = (REGS_END - REGS_AT) % 16;
static_assert(REGS_AT % 16 == 0);
struct Regs {
    __m128i blocks[REGS_BLOCKS];
    uint8_t tail[REGS_TAIL];
};

__attribute__((always_inline, optimize("no-tree-loop-distribute-patterns"))) inline void regs_save(Regs& r) {
    const auto* from = reinterpret_cast<const __m128i*>(reinterpret_cast<const uint8_t*>(&state) + REGS_AT);
#pragma GCC unroll 64
    for (size_t i = 0; i < REGS_BLOCKS; i++) r.blocks[i] = _mm_load_si128(from + i);
    std::memcpy(r.tail, from + REGS_BLOCKS, REGS_TAIL);
}

__attribute__((always_inline, optimize("no-tree-loop-distribute-patterns"))) inline void regs_restore(
    const Regs& r) {
    auto* to = reinterpret_cast<__m128i*>(reinterpret_cast<uint8_t*>(&state) + REGS_AT);
#pragma GCC unroll 64
    for (size_t i = 0; i < REGS_BLOCKS; i++) _mm_store_si128(to + i, r.blocks[i]);
    std::memcpy(to + REGS_BLOCKS, r.tail, REGS_TAIL);
}
struct Args {
    cpu::Gpr a[8];  // GPRs 4 to 11
};
struct Callee_Upper {
    uint64_t gpr[10];
    uint32_t fpr[12];
};
constexpr uint8_t CALLEE_GPRS[10] = {16, 17, 18, 19, 20, 21, 22, 23, 28, 30};

Replace_Frame* frame_top() { return static_cast<Replace_Frame*>(mod_frame_top); }

Args hook_args_save() {
    Args a;
    for (uint32_t i = 0; i < 8; i++) a.a[i] = *gpr(4 + i);
    return a;
}

void hook_args_restore(const Args& a) {
    for (uint32_t i = 0; i < 8; i++) *gpr(4 + i) = a.a[i];
}

Callee_Upper replace_enter() {
    Callee_Upper s;
    for (int i = 0; i < 10; i++) s.gpr[i] = gpr(CALLEE_GPRS[i])->d[1];
    for (int i = 0; i < 12; i++) s.fpr[i] = state.f[20 + i].u;
    return s;
}

void replace_leave(const Callee_Upper& s) {
    for (int i = 0; i < 10; i++) gpr(CALLEE_GPRS[i])->d[1] = s.gpr[i];
    for (int i = 0; i < 12; i++) state.f[20 + i].u = s.fpr[i];
}

uint32_t ram_word(uint32_t address) {
    uint32_t w;
    std::memcpy(&w, mem::ram_base + (address & (mem::RAM_SIZE - 1)), 4);
    return w;
}

inline bool row_code_matches(const Hook_Row& row) {
    if (uint32_t(kernel::k.exec.prog) != hooks.program) return false;
    for (uint32_t i = 0; i < 4; i++)
        if (ram_word(row.chain.address + 4 * i) != row.chain.code[i]) return false;
    return true;
}

void interp_call(uint32_t address) {
    if (hooks.interp_call) return hooks.interp_call(address);
    if (cpu::interp_call) return cpu::interp_call(address);
    cpu::ee_fatal("call to unknown function %08x (ra %08x)", address, gpr(31)->w[0]);
}

// The dispatcher's own steps are ms_abi, as the native entries they call
// are: an ms_abi procedure that calls ordinary code saves xmm6-xmm15 on
// every entry, so the few ordinary calls of the hooks' road (the
// interpreter, the fatal stops) go through these.
__attribute__((noinline)) ZL_MS_ABI void interp_call_ms(uint32_t address) { interp_call(address); }
__attribute__((noinline)) ZL_MS_ABI void stack_check_ms(uint32_t address) { mod_stack_check(address); }
__attribute__((noinline)) ZL_MS_ABI void unhooked_other(uint32_t row) { hook_dispatch(int(row)); }

// One before or after hook, with the machine as the game sees it put back
// afterwards: only the hook's memory stores remain.
__attribute__((optimize("no-tree-loop-distribute-patterns"))) ZL_MS_ABI void hook_run(uint32_t address,
                                                                                       cpu::Native_Fn native) {
    Regs regs;
    regs_save(regs);
    const uint64_t cycles = state.cycles, next_event = state.next_event;
    const bool owed = mod_events_owed;
    if (mod_depth == 0) {
        gpr(29)->q = 0;
        gpr(29)->w[0] = mod_region.stack_top;
    }
    state.next_event = NO_EVENT;
    mod_events_owed = false;
    mod_depth++;
    if (native) {
        mod_native_calls++;
        cpu::native_enter(native);
    } else {
        cpu::call(address);
    }
    mod_depth--;
    uint32_t guard;
    std::memcpy(&guard, mod_region.bytes.data() + mod_region.guard_offset, 4);
    if (guard != MOD_GUARD) stack_check_ms(address);
    const uint64_t left_next = state.next_event;
    const bool left_owed = mod_events_owed;
    regs_restore(regs);
    // Count is kept relative to the cycle count, so putting the cycles back
    // puts back the Count the game sees (and keeps a hook's own write of it
    // shifted by the time the hook took, as the console's counter would be).
    state.cycles = cycles;
    mod_events_owed = owed;
    state.next_event = next_event;
    if (left_owed || left_next != NO_EVENT) state.next_event = std::min(next_event, cycles);
}

ZL_MS_ABI void hook_call_game(uint32_t row) {
    Replace_Frame f{-1, mod_depth, frame_top()};
    mod_frame_top = &f;
    const Hook_Row& r = hooks.rows[row];
    // Native code that no longer matches RAM is not run here either: the
    // first words matched, but the rest of the function may have changed.
    if (r.game && !kernel::k.exec.text_off)
        cpu::native_enter(r.game);
    else
        interp_call_ms(r.chain.address);
    mod_frame_top = f.prev;
}

ZL_MS_ABI void hook_after_run(const Hook_Row& row, const Args& args) {
    if (row.chain.after.empty()) return;
    const Args now = hook_args_save();
    for (size_t i = 0; i < row.chain.after.size(); i++) {
        hook_args_restore(args);
        hook_run(row.chain.after[i].function, row.after_natives.empty() ? nullptr : row.after_natives[i]);
    }
    hook_args_restore(now);
}

void call_original() {
    Replace_Frame* f = frame_top();
    if (!f || f->row < 0 || f->depth != mod_depth)
        cpu::ee_fatal("mod: a call to mod_call_original (%08x) outside a replacement (ra %08x)", MOD_CALL_ORIGINAL,
                      gpr(31)->w[0]);
    if (!row_code_matches(hooks.rows[size_t(f->row)]))
        cpu::ee_fatal("mod: mod_call_original for %08x: that code is no longer in RAM",
                      hooks.rows[size_t(f->row)].chain.address);
    hook_call_game(uint32_t(f->row));
}

ZL_MS_ABI void hooks_around(uint32_t row);

// A slot's call: the hooks when the code check passes; else, while another
// program runs or the game changed the function, straight to its native
// entry.
__attribute__((noinline)) ZL_MS_ABI void hook_enter(uint32_t row) {
    const Hook_Row& r = hooks.rows[row];
    if (row_code_matches(r)) return hooks_around(row);
    if (r.game && !kernel::k.exec.text_off) return cpu::native_enter(r.game);
    unhooked_other(row);
}

template <uint32_t K>
ZL_MS_ABI void trampoline() {
    hook_enter(K);
}

// The table's entries of System V code, for the runtime's calls of an
// x64_sysv file's table.
template <uint32_t K>
void trampoline_sysv() {
    hook_enter(K);
}

template <uint32_t... K>
void trampolines_store(std::integer_sequence<uint32_t, K...>) {
    if (cpu::native_sysv)
        ((hooks.trampolines[K] = reinterpret_cast<cpu::Native_Fn>(trampoline_sysv<K>)), ...);
    else
        ((hooks.trampolines[K] = trampoline<K>), ...);
}

// The shared body of the two fallbacks; the last road differs.
bool fallback_hooked(uint32_t address) {
    if (cpu::Native_Fn f = mod_native_enter(address)) {
        cpu::native_enter(f);
        return true;
    }
    if (address == MOD_CALL_ORIGINAL) {
        call_original();
        return true;
    }
    if (const auto it = hooks.row_map.find(address); it != hooks.row_map.end()) {
        hook_dispatch(int(it->second));
        return true;
    }
    if (mem::mod_region_has(address)) mod_interp_calls++;
    return false;
}

// The row's hooks around the game's function (or its replacement); the
// code check has passed.
ZL_MS_ABI void hooks_around(uint32_t row) {
    const Hook_Row& r = hooks.rows[row];
    // Only the after hooks need the call's arguments again.
    Args args;
    if (!r.chain.after.empty()) args = hook_args_save();
    for (size_t i = 0; i < r.chain.before.size(); i++)
        hook_run(r.chain.before[i].function, r.before_natives.empty() ? nullptr : r.before_natives[i]);
    if (r.chain.has_replacement) {
        Replace_Frame f{int64_t(row), mod_depth, frame_top()};
        mod_frame_top = &f;
        const Callee_Upper saved = replace_enter();
        if (r.replacement_native) {
            mod_native_calls++;
            r.replacement_native();
        } else {
            cpu::call(r.chain.replacement.function);
        }
        replace_leave(saved);
        mod_frame_top = f.prev;
    } else {
        hook_call_game(row);
    }
    hook_after_run(r, args);
}

}  // namespace

void hook_trampolines_fill() { trampolines_store(std::make_integer_sequence<uint32_t, HOOK_SLOTS>()); }

int hook_row(uint32_t address) {
    const auto it = hooks.row_map.find(address);
    return it == hooks.row_map.end() ? -1 : int(it->second);
}

void hook_dispatch(int row) {
    CORE_CHECK(row >= 0 && size_t(row) < hooks.rows.size(), "hook_dispatch: row %d of %d", row, hooks.rows.size());
    const Hook_Row& r = hooks.rows[size_t(row)];
    if (row_code_matches(r)) return hooks_around(uint32_t(row));
    if (r.game && !kernel::k.exec.text_off)
        cpu::native_enter(r.game);
    else
        interp_call(r.chain.address);
}

ZL_MS_ABI void mod_call_original() { call_original(); }

void mod_call_fallback(uint32_t address) {
    if (!fallback_hooked(address)) interp_call(address);
}

void mod_jump_fallback(uint32_t address) {
    if (fallback_hooked(address)) return;
    if (hooks.interp_jump) return hooks.interp_jump(address);
    cpu::ee_fatal("jump to %08x which is not a label", address);
}

void mod_native_resolve() {
    for (Hook_Row& r : hooks.rows) {
        r.before_natives.clear();
        r.after_natives.clear();
        for (const mods::Hook_Ref& h : r.chain.before) r.before_natives.push_back(mod_native_lookup(h.function));
        for (const mods::Hook_Ref& h : r.chain.after) r.after_natives.push_back(mod_native_lookup(h.function));
        r.replacement_native = r.chain.has_replacement ? mod_native_lookup(r.chain.replacement.function) : nullptr;
    }
}

void hooks_clear() {
    if (cpu::mod_on) {
        cpu::interp_call = hooks.interp_call;
        cpu::interp_jump = hooks.interp_jump;
    }
    cpu::mod_on = 0;
    hooks.rows.clear();
    hooks.row_map.clear();
    hooks.program = 0;
    hooks.interp_call = hooks.interp_jump = nullptr;
}

}  // namespace ps2::native
