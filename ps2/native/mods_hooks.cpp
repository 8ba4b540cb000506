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

// Copied in blocks and a tail by a loop of our own: a copy of this size
// through memcpy becomes a string move, whose start-up alone costs more than
// the whole copy, and the compiler's own unrolled copy takes xmm6-xmm15 as
// well, which an ms_abi procedure must then save and restore. This one uses
// registers 0 to 2 only, 32 bytes wide where the host has AVX2, else one
// register 16 bytes wide.
constexpr size_t REGS_BYTES = REGS_END - REGS_AT;
constexpr size_t REGS_ROUND = 96;  // three registers of 32 bytes
constexpr size_t REGS_ROUNDS = REGS_BYTES / REGS_ROUND;
constexpr size_t REGS_TAIL = REGS_BYTES % REGS_ROUND;
static_assert(REGS_ROUNDS > 0 && REGS_TAIL % 4 == 0);
struct alignas(32) Regs {
    uint8_t bytes[REGS_BYTES];
};

bool regs_wide_check() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2");
}
const bool regs_wide = regs_wide_check();

// Not turned back into a copy call (see above).
#define NO_COPY_CALL optimize("no-tree-loop-distribute-patterns")
[[gnu::always_inline, gnu::NO_COPY_CALL]] inline void regs_copy(uint8_t* to, const uint8_t* from) {
    size_t n = REGS_ROUNDS;
    if (regs_wide)
        asm volatile(
            "1:\n\t"
            "vmovdqu (%[f]), %%ymm0\n\t"
            "vmovdqu 32(%[f]), %%ymm1\n\t"
            "vmovdqu 64(%[f]), %%ymm2\n\t"
            "vmovdqu %%ymm0, (%[t])\n\t"
            "vmovdqu %%ymm1, 32(%[t])\n\t"
            "vmovdqu %%ymm2, 64(%[t])\n\t"
            "add $96, %[f]\n\t"
            "add $96, %[t]\n\t"
            "dec %[n]\n\t"
            "jnz 1b\n\t"
            "vzeroupper"
            : [f] "+r"(from), [t] "+r"(to), [n] "+r"(n)
            :
            : "xmm0", "xmm1", "xmm2", "cc", "memory");
    else {
        // 16 bytes at a time, through one register.
#pragma GCC unroll 1
        for (; n > 0; n--, from += REGS_ROUND, to += REGS_ROUND) {
#pragma GCC unroll 1
            for (size_t i = 0; i < REGS_ROUND; i += 16)
                _mm_storeu_si128(reinterpret_cast<__m128i*>(to + i),
                                 _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + i)));
        }
    }
    // The tail (from and to now point past the blocks) in general
    // registers, 8 bytes at a time.
    for (size_t i = 0; i + 8 <= REGS_TAIL; i += 8) {
        uint64_t v;
        std::memcpy(&v, from + i, 8);
        std::memcpy(to + i, &v, 8);
    }
    if constexpr (REGS_TAIL % 8 != 0) {
        uint32_t v;
        std::memcpy(&v, from + REGS_TAIL - 4, 4);
        std::memcpy(to + REGS_TAIL - 4, &v, 4);
    }
}

[[gnu::always_inline, gnu::NO_COPY_CALL]] inline void regs_save(Regs& r) {
    regs_copy(r.bytes, reinterpret_cast<const uint8_t*>(&state) + REGS_AT);
}

[[gnu::always_inline, gnu::NO_COPY_CALL]] inline void regs_restore(const Regs& r) {
    regs_copy(reinterpret_cast<uint8_t*>(&state) + REGS_AT, r.bytes);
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

[[gnu::always_inline]] inline Args hook_args_save() {
    Args a;
    for (uint32_t i = 0; i < 8; i++) a.a[i] = *gpr(4 + i);
    return a;
}

[[gnu::always_inline]] inline void hook_args_restore(const Args& a) {
    for (uint32_t i = 0; i < 8; i++) *gpr(4 + i) = a.a[i];
}

[[gnu::always_inline]] inline Callee_Upper replace_enter() {
    Callee_Upper s;
    for (int i = 0; i < 10; i++) s.gpr[i] = gpr(CALLEE_GPRS[i])->d[1];
    for (int i = 0; i < 12; i++) s.fpr[i] = state.f[20 + i].u;
    return s;
}

[[gnu::always_inline]] inline void replace_leave(const Callee_Upper& s) {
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

// The hooks' road is built once for each convention of native code: each
// of its procedures has the convention of the natives it calls and of the
// trampolines that enter it, so no call on the road changes convention (an
// ms_abi procedure that calls System V code saves xmm6-xmm15, rsi and rdi
// on every entry, and a System V one calling ms_abi code gains nothing). The
// few calls of ordinary code off the road (the interpreter, the guest calls
// of interpreted hooks, the fatal stops) go through these ms_abi steps,
// which either convention calls at no cost.
__attribute__((noinline)) ZL_MS_ABI void interp_call_ms(uint32_t address) { interp_call(address); }
__attribute__((noinline)) ZL_MS_ABI void stack_check_ms(uint32_t address) { mod_stack_check(address); }
__attribute__((noinline)) ZL_MS_ABI void call_ms(uint32_t address) { cpu::call(address); }

template <bool Sysv>
[[gnu::always_inline]] inline void enter(cpu::Native_Fn f) {
    if constexpr (Sysv)
        reinterpret_cast<cpu::Native_Sysv_Fn>(f)();
    else
        f();
}

// One before or after hook, with the machine as the game sees it put back
// afterwards: only the hook's memory stores remain.
template <bool Sysv>
[[gnu::always_inline, gnu::NO_COPY_CALL]] inline void hook_run_body(
    uint32_t address, cpu::Native_Fn native) {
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
        enter<Sysv>(native);
    } else {
        call_ms(address);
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

__attribute__((noinline, NO_COPY_CALL)) ZL_MS_ABI void hook_run_win(
    uint32_t address, cpu::Native_Fn native) {
    hook_run_body<false>(address, native);
}
__attribute__((noinline, NO_COPY_CALL)) void hook_run_sysv(uint32_t address, cpu::Native_Fn native) {
    hook_run_body<true>(address, native);
}

template <bool Sysv>
[[gnu::always_inline]] inline void hook_run(uint32_t address, cpu::Native_Fn native) {
    if constexpr (Sysv)
        hook_run_sysv(address, native);
    else
        hook_run_win(address, native);
}

template <bool Sysv>
[[gnu::always_inline]] inline void hook_call_game_body(uint32_t row) {
    Replace_Frame f{-1, mod_depth, frame_top()};
    mod_frame_top = &f;
    const Hook_Row& r = hooks.rows[row];
    // Native code that no longer matches RAM is not run here either: the
    // first words matched, but the rest of the function may have changed.
    if (r.game && !kernel::k.exec.text_off)
        enter<Sysv>(r.game);
    else
        interp_call_ms(r.chain.address);
    mod_frame_top = f.prev;
}

// Apart, for mod_call_original: g++ 12 merges two indirect calls that differ
// only in their convention when they are the two arms of one branch.
__attribute__((noinline)) ZL_MS_ABI void hook_call_game_win(uint32_t row) { hook_call_game_body<false>(row); }
__attribute__((noinline)) void hook_call_game_sysv(uint32_t row) { hook_call_game_body<true>(row); }

template <bool Sysv>
[[gnu::always_inline]] inline void hook_after_run(const Hook_Row& row, const Args& args) {
    if (row.chain.after.empty()) return;
    const Args now = hook_args_save();
    for (size_t i = 0; i < row.chain.after.size(); i++) {
        hook_args_restore(args);
        hook_run<Sysv>(row.chain.after[i].function, row.after_natives.empty() ? nullptr : row.after_natives[i]);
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
    if (cpu::native_sysv)
        hook_call_game_sysv(uint32_t(f->row));
    else
        hook_call_game_win(uint32_t(f->row));
}

// The row's hooks around the game's function (or its replacement); the
// code check has passed.
template <bool Sysv>
[[gnu::always_inline]] inline void hooks_around(uint32_t row) {
    const Hook_Row& r = hooks.rows[row];
    // Only the after hooks need the call's arguments again.
    Args args;
    if (!r.chain.after.empty()) args = hook_args_save();
    for (size_t i = 0; i < r.chain.before.size(); i++)
        hook_run<Sysv>(r.chain.before[i].function, r.before_natives.empty() ? nullptr : r.before_natives[i]);
    if (r.chain.has_replacement) {
        Replace_Frame f{int64_t(row), mod_depth, frame_top()};
        mod_frame_top = &f;
        const Callee_Upper saved = replace_enter();
        if (r.replacement_native) {
            mod_native_calls++;
            enter<Sysv>(r.replacement_native);
        } else {
            call_ms(r.chain.replacement.function);
        }
        replace_leave(saved);
        mod_frame_top = f.prev;
    } else {
        hook_call_game_body<Sysv>(row);
    }
    hook_after_run<Sysv>(r, args);
}

// Apart from the code check, whose failure then costs no more than a call.
__attribute__((noinline)) ZL_MS_ABI void hooks_around_win(uint32_t row) { hooks_around<false>(row); }
__attribute__((noinline)) void hooks_around_sysv(uint32_t row) { hooks_around<true>(row); }

// Neither hooks nor a native entry: the interpreter runs the function.
__attribute__((noinline)) ZL_MS_ABI void unhooked_other(uint32_t row) { interp_call(hooks.rows[row].chain.address); }

// A row's call: the hooks when the code check passes; else, while another
// program runs or the game changed the function, straight to its native
// entry.
template <bool Sysv>
[[gnu::always_inline]] inline void hook_enter_body(uint32_t row) {
    const Hook_Row& r = hooks.rows[row];
    if (row_code_matches(r)) {
        if constexpr (Sysv)
            return hooks_around_sysv(row);
        else
            return hooks_around_win(row);
    }
    if (r.game && !kernel::k.exec.text_off) return enter<Sysv>(r.game);
    unhooked_other(row);
}

__attribute__((noinline)) ZL_MS_ABI void hook_enter_win(uint32_t row) { hook_enter_body<false>(row); }
__attribute__((noinline)) void hook_enter_sysv(uint32_t row) { hook_enter_body<true>(row); }

template <uint32_t K>
ZL_MS_ABI void trampoline() {
    hook_enter_win(K);
}

// The table's entries of System V code, for the runtime's calls of an
// x64_sysv file's table.
template <uint32_t K>
void trampoline_sysv() {
    hook_enter_sysv(K);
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

}  // namespace

void hook_trampolines_fill() { trampolines_store(std::make_integer_sequence<uint32_t, HOOK_SLOTS>()); }

int hook_row(uint32_t address) {
    const auto it = hooks.row_map.find(address);
    return it == hooks.row_map.end() ? -1 : int(it->second);
}

void hook_dispatch(int row) {
    CORE_CHECK(row >= 0 && size_t(row) < hooks.rows.size(), "hook_dispatch: row %d of %d", row, hooks.rows.size());
    if (cpu::native_sysv)
        hook_enter_sysv(uint32_t(row));
    else
        hook_enter_win(uint32_t(row));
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
    // The table's entries that still hold a slot's trampoline go back to the
    // game's own, so a call after the hooks are gone is the plain call again.
    for (size_t i = 0; i < hooks.rows.size() && i < HOOK_SLOTS; i++) {
        const uint32_t a = hooks.rows[i].chain.address;
        if (hooks.trampolines[i] && cpu::fn_get(a) == hooks.trampolines[i]) cpu::fn_set(a, hooks.rows[i].game);
    }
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
