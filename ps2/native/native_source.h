// The runtime as the recompiler's source-text packages see it: every name
// that their text uses (the EE record and its views, the calls, the kernel
// entries, the memory map and bus, VU0, the vector intrinsics), gathered in
// namespace lw so that a package reaches each one as cpu::..., mem::... and
// so on through its own namespace aliases. A package holds nothing but text
// over these names, so a runner build compiles it like any other source.
#pragma once

#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <cstring>
#include <limits>
#include <string>
#include <type_traits>
#include <vector>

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

namespace types {
// Four lanes of a VU register, named x to w and indexed 0 to 3. They view
// the unit's own registers and memory, so they may alias them.
template <class T>
struct [[gnu::may_alias]] alignas(16) Lanes4 {
    T x, y, z, w;
    [[gnu::always_inline]] constexpr T& operator[](int k) { return k == 0 ? x : k == 1 ? y : k == 2 ? z : w; }
    [[gnu::always_inline]] constexpr T operator[](int k) const { return k == 0 ? x : k == 1 ? y : k == 2 ? z : w; }
};
using f4 = Lanes4<f32>;
using u4 = Lanes4<u32>;
using i4 = Lanes4<i32>;
[[gnu::always_inline]] constexpr f4 operator-(f4 a) { return f4{-a.x, -a.y, -a.z, -a.w}; }
[[gnu::always_inline]] constexpr f4 operator*(f4 a, f4 b) { return f4{a.x * b.x, a.y * b.y, a.z * b.z, a.w * b.w}; }
// A VU register as the text reads it: floats, words, integers or all 128 bits.
union [[gnu::may_alias]] Vreg {
    u128 q;
    f4 f;
    u4 u;
    i4 i;
};
static_assert(sizeof(Vreg) == 16);
}  // namespace types

namespace vu {
using namespace ::lw::types;
// The unit's record as the text sees it: the layout of ps2::vu::Vu with the
// registers as four named lanes.
struct [[gnu::may_alias]] Vu {
    Vreg vf[32];
    u16 vi[16];
    Vreg acc;
    f32 q, p, i;
    u32 r, clip, status, mac;
    u32 old_mac[3], old_status[3], old_clip[3];
    f32 q_next;
    i32 q_at;
    f32 p_next;
    i32 p_at;
    u32 q_flags, pend;
    u32 vih[4];
    i32 cycle;
    u32 kick, fbrst, tpc, cmsar, pad_684;
    std::span<u8> mem;
    std::span<u8> micro;
};
static_assert(sizeof(Vu) == sizeof(::ps2::vu::Vu) && alignof(Vu) == alignof(::ps2::vu::Vu));
static_assert(offsetof(Vu, vi) == offsetof(::ps2::vu::Vu, vi) && offsetof(Vu, acc) == offsetof(::ps2::vu::Vu, acc));
static_assert(offsetof(Vu, old_mac) == offsetof(::ps2::vu::Vu, old_mac) &&
              offsetof(Vu, q_next) == offsetof(::ps2::vu::Vu, q_next));
static_assert(offsetof(Vu, vih) == offsetof(::ps2::vu::Vu, vih) && offsetof(Vu, kick) == offsetof(::ps2::vu::Vu, kick));
static_assert(offsetof(Vu, cmsar) == offsetof(::ps2::vu::Vu, cmsar) && offsetof(Vu, mem) == offsetof(::ps2::vu::Vu, mem));
[[gnu::always_inline]] inline ::ps2::vu::Vu& unit_of(Vu& v) { return reinterpret_cast<::ps2::vu::Vu&>(v); }
inline Vu& vu0 = reinterpret_cast<Vu&>(::ps2::vu::vu0);
inline Vu& vu1 = reinterpret_cast<Vu&>(::ps2::vu::vu1);
using ::ps2::vu::VU0_MEM;
using ::ps2::vu::VU1_MEM;
using ::ps2::vu::vifs;
using ::ps2::vu::vu0_status_stale;
[[gnu::always_inline]] inline void vu0_call_micro(u32 address) { ::ps2::vu::vu0_macro_call(address); }
using ::ps2::vu::vu0_pair;
using ::ps2::vu::vu1_pair;
using ::ps2::vu::vu0_upper;
using ::ps2::vu::vu1_upper;
using ::ps2::vu::vu0_lower;
using ::ps2::vu::vu1_lower;
using ::ps2::vu::vu1_kick_store;
[[gnu::always_inline]] inline void vu1_xgkick(u32 qword) { (void)::ps2::vu::vu1_xgkick(qword); }
[[gnu::always_inline]] inline void vu_wait(Vu& v, i32 cycles) { ::ps2::vu::vu_wait(unit_of(v), cycles); }
[[gnu::always_inline]] inline void vu_resolve(Vu& v) { ::ps2::vu::vu_resolve(unit_of(v)); }
[[gnu::always_inline]] inline bool vu_settled(Vu& v) { return ::ps2::vu::vu_settled(unit_of(v)); }
[[gnu::always_inline]] inline u16 vi_branch(Vu& v, u32 reg, u32 pc) { return ::ps2::vu::vi_branch(unit_of(v), reg, pc); }
// The newest branch-history entry first; a taken branch empties the history.
[[gnu::always_inline]] inline void vih_push(Vu& v, u32 w) {
    v.vih[3] = v.vih[2];
    v.vih[2] = v.vih[1];
    v.vih[1] = v.vih[0];
    v.vih[0] = w;
}
[[gnu::always_inline]] inline void vih_clear(Vu& v) { v.vih[0] = v.vih[1] = v.vih[2] = v.vih[3] = 0; }
// A run procedure's exit: the pc in bits 0-31, the kind in bits 32-39. The
// budget left goes back to the run loop with it.
constexpr u64 End = 0, Leave = u64(1) << 32, Park = u64(2) << 32;
[[gnu::always_inline]] inline u64 out(i32* budget, i32 left, u32 pc, u64 kind) {
    *budget = left;
    return pc | kind;
}
struct Span {
    u32 start;
    std::span<const u32> words;
};
using Run = u64 (*)(u32 pc, i32* budget);
inline void register_spans(u32 unit, std::initializer_list<Span> spans, Run run, u32 status) {
    std::vector<::ps2::vu::Micro_Range> r;
    for (const Span& s : spans) r.push_back({s.start, s.words});
    ::ps2::vu::vu_source_register(unit, r, run, status);
}
inline void vu0_register_ranges(std::initializer_list<Span> spans, Run run, u32 status) { register_spans(0, spans, run, status); }
inline void vu1_register_ranges(std::initializer_list<Span> spans, Run run, u32 status) { register_spans(1, spans, run, status); }
inline void vu1_register(std::span<const u32> words, Run run, u32 status) { register_spans(1, {Span{0, words}}, run, status); }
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
