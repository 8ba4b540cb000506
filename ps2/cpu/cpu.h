// The EE's architectural register state: one record that the interpreter, the
// kernel model, the bus and generated native code all work on. Native code
// addresses its fields at fixed byte positions, so the layout below is an
// interface between the preparation tool and the runner: changing any offset
// or the slot order makes every existing native.bin wrong.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "core/core_state.h"

// Runtime procedures that generated code calls follow the Windows x64
// convention that the native code file is built for.
#ifndef ZL_MS_ABI
#define ZL_MS_ABI __attribute__((ms_abi))
#endif

namespace ps2::cpu {

using u128 = unsigned __int128;

typedef uint32_t Vec_W __attribute__((vector_size(16)));
typedef int32_t Vec_SW __attribute__((vector_size(16)));
typedef int16_t Vec_H __attribute__((vector_size(16)));
typedef uint16_t Vec_UH __attribute__((vector_size(16)));
typedef uint8_t Vec_B __attribute__((vector_size(16)));
typedef int8_t Vec_SB __attribute__((vector_size(16)));

// One 128-bit general register; every view shares the same bytes, element 0
// at the lowest address.
union alignas(16) Gpr {
    u128 q;
    uint64_t d[2];
    int64_t sd[2];
    uint32_t w[4];
    int32_t sw[4];
    uint16_t h[8];
    int16_t sh[8];
    uint8_t b[16];
    int8_t sb[16];
    Vec_W vw;
    Vec_SW vsw;
    Vec_H vh;
    Vec_UH vuh;
    Vec_B vb;
    Vec_SB vsb;
};
static_assert(sizeof(Gpr) == 16 && alignof(Gpr) == 16);

// The register file in slot order: MIPS register n lives in slot gpr_slot[n].
// The order puts sp, s0 and the argument registers within a one-byte
// displacement of the base that generated code keeps.
struct Gpr_File {
    Gpr slot[32];
};
static_assert(sizeof(Gpr_File) == 512);

union Fpr {
    float f;
    uint32_t u;
    int32_t i;
};
static_assert(sizeof(Fpr) == 4);

// The table is its own inverse: slot s holds register gpr_slot[s].
inline constexpr uint8_t gpr_slot[32] = {
    29, 16, 2,  3,  4,  5,  6,  7,  8,  9,  31, 17, 18, 19, 14, 15,
    1,  11, 12, 13, 20, 21, 22, 23, 24, 25, 26, 27, 28, 0,  30, 10,
};

constexpr bool gpr_slot_is_own_inverse() {
    for (uint32_t n = 0; n < 32; n++)
        if (gpr_slot[gpr_slot[n]] != n) return false;
    return true;
}
static_assert(gpr_slot_is_own_inverse());

// The names the register dump prints, by MIPS register number.
inline constexpr const char* gpr_name[32] = {
    "zero", "at", "v0", "v1", "a0", "a1", "a2", "a3", "t0", "t1", "t2", "t3", "t4", "t5", "t6", "t7",
    "s0",   "s1", "s2", "s3", "s4", "s5", "s6", "s7", "t8", "t9", "k0", "k1", "gp", "sp", "fp", "ra",
};

constexpr uint32_t FCR31_C = 0x800000;  // FPU condition bit
constexpr uint32_t COP0_COUNT = 9;      // held as u32(cycles) - Count
constexpr uint32_t COP0_STATUS = 12;

struct alignas(16) Cpu {
    uint64_t cycles;      // EE cycle count, the machine's clock
    uint64_t next_event;  // the event step runs once cycles >= next_event
    bool unwinding;       // set while nested guest calls unwind
    uint8_t pad_17[15];
    Gpr_File r;
    Gpr hi;  // d[0] HI of pipeline 0, d[1] HI1 of pipeline 1
    Gpr lo;  // d[0] LO, d[1] LO1
    uint32_t sa;
    Fpr f[32];
    Fpr acc;
    uint32_t fcr31;
    uint32_t cop0[32];
    uint8_t pad_844[4];
};

// Generated code keeps &state + CPU_BASE_BIAS in a host register so that the
// hottest fields lie within a signed 8-bit displacement.
constexpr int32_t CPU_BASE_BIAS = 120;

constexpr size_t slot_offset(uint32_t s) { return 32 + 16 * size_t(s); }
constexpr size_t gpr_offset(uint32_t n) { return slot_offset(gpr_slot[n & 31]); }
constexpr size_t fpr_offset(uint32_t n) { return 580 + 4 * size_t(n & 31); }
constexpr size_t cop0_offset(uint32_t n) { return 716 + 4 * size_t(n & 31); }

static_assert(sizeof(Cpu) == 848 && alignof(Cpu) == 16);
static_assert(offsetof(Cpu, cycles) == 0);
static_assert(offsetof(Cpu, next_event) == 8);
static_assert(offsetof(Cpu, unwinding) == 16);
static_assert(offsetof(Cpu, r) == 32);
static_assert(offsetof(Cpu, r.slot[31]) == 528);
static_assert(offsetof(Cpu, hi) == 544);
static_assert(offsetof(Cpu, hi.d[1]) == 552);
static_assert(offsetof(Cpu, lo) == 560);
static_assert(offsetof(Cpu, lo.d[1]) == 568);
static_assert(offsetof(Cpu, sa) == 576);
static_assert(offsetof(Cpu, f) == 580);
static_assert(offsetof(Cpu, f[31]) == 704);
static_assert(offsetof(Cpu, acc) == 708);
static_assert(offsetof(Cpu, fcr31) == 712);
static_assert(offsetof(Cpu, cop0) == 716);
static_assert(offsetof(Cpu, cop0[COP0_COUNT]) == 752);
static_assert(offsetof(Cpu, cop0[COP0_STATUS]) == 764);
static_assert(offsetof(Cpu, cop0[31]) == 840);
static_assert(gpr_offset(29) == 32 && gpr_offset(31) == 192 && gpr_offset(0) == 496);
static_assert(gpr_offset(10) == 528 && gpr_offset(16) == 48);

// The EE's register record, cpu.state to every other package.
extern Cpu state;

constexpr uint64_t sx32(uint32_t v) { return uint64_t(int64_t(int32_t(v))); }

// The register of MIPS number n & 31; the template takes any other integer
// type (decoded fields, loop counters) the same way.
inline Gpr* gpr(uint32_t n) { return &state.r.slot[gpr_slot[n & 31]]; }
template <class I>
    requires(std::is_integral_v<I> && !std::is_same_v<I, uint32_t>)
inline Gpr* gpr(I n) {
    return &state.r.slot[gpr_slot[uint64_t(n) & 31]];
}

uint32_t count_get(const Cpu& c);
void count_set(Cpu& c, uint32_t v);

// Puts a saved record back while time, the unwind flag and Count run on.
void cpu_restore(const Cpu* saved);

// Converts a register file saved as a plain array in MIPS order.
void gpr_file_from_mips(Gpr_File* dst, const Gpr (*src)[32]);

// Registers the conversion of a saved value of type From into To, for states
// saved under the older layout.
template <class From, class To>
void state_convert(void (*convert)(To* dst, const From* src)) {
    core::state_convert(convert);
}

}  // namespace ps2::cpu
