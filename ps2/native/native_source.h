// The runtime as the recompiler's source-text packages see it: every name
// that their text uses (the EE record and its views, the calls, the kernel
// entries, the memory map and bus, VU0, the vector intrinsics), gathered in
// namespace lw so that a package reaches each one as cpu::..., mem::... and
// so on through its own namespace aliases. A package holds nothing but text
// over these names, so a runner build compiles it like any other source.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <type_traits>

#include "ps2/cpu/cpu.h"
#include "ps2/cpu/cpu_arith.h"
#include "ps2/cpu/cpu_calls.h"
#include "ps2/interp/interp.h"
#include "ps2/kernel/kernel.h"
#include "ps2/mem/mem.h"
#include "ps2/vu/vu.h"

namespace ps2::native {
// The hooked-set hash that the packages were built for (0: none); package 0
// sets it when it registers.
extern uint64_t source_hooks_hash;
// Set by a runner build that has packages compiled in: their register_all,
// which the boot runs in place of loading native.bin.
extern void (*source_register)();
// Runs source_register in place of the native.bin at path; false (with its
// "native:" line) when the packages were built for another hooked set.
bool load_source(const std::string& path, uint64_t hooks_hash);
}  // namespace ps2::native

namespace lw {

namespace types {
using u8 = uint8_t;
using u16 = uint16_t;
using u32 = uint32_t;
using u64 = uint64_t;
using u128 = unsigned __int128;
using i8 = int8_t;
using i16 = int16_t;
using i32 = int32_t;
using i64 = int64_t;
using f32 = float;
using u32x4 = ::ps2::cpu::Vec_W;
using i32x4 = ::ps2::cpu::Vec_SW;
using i16x8 = ::ps2::cpu::Vec_H;
using u16x8 = ::ps2::cpu::Vec_UH;
using u8x16 = ::ps2::cpu::Vec_B;
using i8x16 = ::ps2::cpu::Vec_SB;
// The two doublewords of a 128-bit register, low first, as one value.
[[gnu::always_inline]] constexpr u128 d2(u64 lo, u64 hi) { return u128(lo) | u128(hi) << 64; }
}  // namespace types

namespace cpu {
using ::ps2::cpu::Cpu;
using ::ps2::cpu::Gpr;
using ::ps2::cpu::Native_Fn;
using ::ps2::cpu::state;
using ::ps2::cpu::FCR31_C;
using ::ps2::cpu::FMAX;
using ::ps2::cpu::Fpu_Op;
constexpr Fpu_Op Add = Fpu_Op::Add;
constexpr Fpu_Op Sub = Fpu_Op::Sub;
constexpr Fpu_Op Div = Fpu_Op::Div;
using ::ps2::cpu::fpu_slow;
// The table entry of a guest address; `register` is taken by the language.
inline void register_fn(uint32_t address, Native_Fn fn) { ::ps2::cpu::fn_set(address, fn); }
using ::ps2::cpu::call;
using ::ps2::cpu::jump_unknown;
using ::ps2::cpu::text_range;
inline uint64_t& mod_hooks_hash = ::ps2::native::source_hooks_hash;
using ::ps2::cpu::bad_insn;
using ::ps2::cpu::brk;
using ::ps2::cpu::trap;
using ::ps2::cpu::div;
using ::ps2::cpu::divu;
using ::ps2::cpu::pmaddw;
using ::ps2::cpu::pmsubw;
using ::ps2::cpu::pmultw;
using ::ps2::cpu::pmadduw;
using ::ps2::cpu::pmultuw;
using ::ps2::cpu::pmaddh;
using ::ps2::cpu::pmsubh;
using ::ps2::cpu::phmsbh;
using ::ps2::cpu::pmulth;
using ::ps2::cpu::pdivbw;
using ::ps2::cpu::pmfhl;
using ::ps2::cpu::spin_dirty;
}  // namespace cpu

// The procedures of the System V side are reached through small ms_abi
// adapters: a package's procedures are ms_abi, and one that calls System V
// code saves xmm6-xmm15 on every entry, which these calls would make every
// guest function pay.
#define LW_ADAPTER [[gnu::noinline]] ZL_MS_ABI inline

namespace kernel {
using ::ps2::kernel::trace_on;
LW_ADAPTER void trace_call(uint32_t address) { ::ps2::kernel::trace_call(address); }
LW_ADAPTER void run_events() { ::ps2::kernel::run_events(); }
LW_ADAPTER void syscall(uint32_t pc) { ::ps2::kernel::syscall(pc); }
LW_ADAPTER void ei() { ::ps2::kernel::ei(); }
}  // namespace kernel

namespace ps2 {
LW_ADAPTER uint32_t bc_cond(uint32_t word) { return ::ps2::interp::cop_cond(word) ? 1 : 0; }
}  // namespace ps2

namespace mem {
using ::ps2::mem::fast_lim;
using ::ps2::mem::ram_base;
using ::ps2::mem::SPR_BASE;
using ::ps2::mem::SPR_SIZE;
using ::ps2::mem::spr;
using ::ps2::mem::code_pages;
using ::ps2::mem::CODE_PAGE_SHIFT;
using ::ps2::mem::CODE_PAGES;
using ::ps2::mem::rd8;
using ::ps2::mem::rd16;
using ::ps2::mem::rd32;
using ::ps2::mem::rd64;
using ::ps2::mem::rd128;
using ::ps2::mem::wr8;
using ::ps2::mem::wr16;
using ::ps2::mem::wr32;
using ::ps2::mem::wr64;
[[gnu::always_inline]] inline void wr128(uint32_t a, types::u128 v) { ::ps2::mem::wr128(a, &v); }
}  // namespace mem

namespace vu {
using ::ps2::vu::vu0;
using ::ps2::vu::vu1;
using ::ps2::vu::vu0_parked;
LW_ADAPTER uint32_t vu0_ctrl_read(uint32_t n) { return ::ps2::vu::vu0_ctrl_read(n); }
LW_ADAPTER void vu0_ctrl_write(uint32_t n, uint32_t value) { ::ps2::vu::vu0_ctrl_write(n, value); }
LW_ADAPTER void vu0_macro(uint32_t word) { (void)::ps2::vu::vu0_macro(word); }
}  // namespace vu

// Lane-wise operations on the vector views; a comparison gives its lane
// masks in the unsigned lanes of the same width.
namespace intrinsics {
template <class V>
using Lane = std::remove_cvref_t<decltype(V{}[0])>;
template <class V>
constexpr int LANES = int(sizeof(V) / sizeof(Lane<V>));
template <int Bytes>
struct Unsigned_Lanes;
template <>
struct Unsigned_Lanes<1> { using type = types::u8x16; };
template <>
struct Unsigned_Lanes<2> { using type = types::u16x8; };
template <>
struct Unsigned_Lanes<4> { using type = types::u32x4; };
template <class V>
using Unsigned = typename Unsigned_Lanes<int(sizeof(Lane<V>))>::type;

template <class V, class S>
[[gnu::always_inline]] inline V simd_shl(V a, S n) { return a << (V)n; }
template <class V, class S>
[[gnu::always_inline]] inline V simd_shr(V a, S n) { return a >> (V)n; }
template <class V>
[[gnu::always_inline]] inline Unsigned<V> simd_lanes_gt(V a, V b) { return (Unsigned<V>)(a > b); }
template <class V>
[[gnu::always_inline]] inline Unsigned<V> simd_lanes_eq(V a, V b) { return (Unsigned<V>)(a == b); }
template <class V>
[[gnu::always_inline]] inline V simd_max(V a, V b) { return a > b ? a : b; }
template <class V>
[[gnu::always_inline]] inline V simd_min(V a, V b) { return a < b ? a : b; }
template <class V>
[[gnu::always_inline]] inline V saturate(V a, V b, int sign) {
    using L = Lane<V>;
    V r{};
    for (int i = 0; i < LANES<V>; i++) {
        const int64_t v = int64_t(a[i]) + sign * int64_t(b[i]);
        const int64_t lo = int64_t(std::numeric_limits<L>::min()), hi = int64_t(std::numeric_limits<L>::max());
        r[i] = L(v < lo ? lo : v > hi ? hi : v);
    }
    return r;
}
template <class V>
[[gnu::always_inline]] inline V simd_saturating_add(V a, V b) { return saturate(a, b, 1); }
template <class V>
[[gnu::always_inline]] inline V simd_saturating_sub(V a, V b) { return saturate(a, b, -1); }
}  // namespace intrinsics

}  // namespace lw

#undef LW_ADAPTER
