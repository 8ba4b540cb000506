// The R5900's multiply and divide units, the parallel multiplies and the
// console's single-precision float rules, where they differ from what the
// host computes directly. Register operands are MIPS register numbers; a
// destination register 0 is never written. Procedures marked ZL_MS_ABI are
// runtime imports that generated code calls.
#pragma once

#include <bit>
#include <cstdint>
#include <limits>

#include "ps2/cpu/cpu.h"

namespace ps2::cpu {

// The console float with the largest magnitude; with a sign it is the result
// of every overflow (exponent 255 is an ordinary exponent on the console).
constexpr uint32_t FMAX = 0x7FFFFFFF;

// A float register's bit pattern, and the float a pattern holds.
inline uint32_t bits(float f) { return std::bit_cast<uint32_t>(f); }
inline float from_bits(uint32_t u) { return std::bit_cast<float>(u); }

enum class Fpu_Op : uint32_t { Add = 0, Sub = 1, Mul = 2, Div = 3, Sqrt = 4 };

constexpr int64_t sat_to(int64_t v, int64_t lo, int64_t hi) { return v < lo ? lo : v > hi ? hi : v; }
// Saturation to T's signed or unsigned range.
template <class T>
constexpr T sat(int64_t v) {
    return T(sat_to(v, std::numeric_limits<T>::min(), std::numeric_limits<T>::max()));
}
template <class T>
constexpr T usat(int64_t v) {
    return T(sat_to(v, 0, std::numeric_limits<T>::max()));
}

// Multiply and divide; unit 0 is HI/LO, unit 1 is HI1/LO1 (the d[1] halves).
void mult(uint32_t rd, uint32_t a, uint32_t b, uint32_t unit);
void multu(uint32_t rd, uint32_t a, uint32_t b, uint32_t unit);
void madd(uint32_t rd, uint32_t a, uint32_t b, uint32_t unit, bool is_signed);
ZL_MS_ABI void div(uint32_t a, uint32_t b, uint32_t unit);
ZL_MS_ABI void divu(uint32_t a, uint32_t b, uint32_t unit);

// Parallel (MMI) procedures.
ZL_MS_ABI void plzcw(uint32_t w0, uint32_t w1, uint32_t rd);
ZL_MS_ABI void pmultw(uint32_t rd, uint32_t rs, uint32_t rt);
ZL_MS_ABI void pmultuw(uint32_t rd, uint32_t rs, uint32_t rt);
ZL_MS_ABI void pmaddw(uint32_t rd, uint32_t rs, uint32_t rt);
ZL_MS_ABI void pmadduw(uint32_t rd, uint32_t rs, uint32_t rt);
ZL_MS_ABI void pmsubw(uint32_t rd, uint32_t rs, uint32_t rt);
ZL_MS_ABI void pmulth(uint32_t rd, uint32_t rs, uint32_t rt);
ZL_MS_ABI void pmaddh(uint32_t rd, uint32_t rs, uint32_t rt);
ZL_MS_ABI void pmsubh(uint32_t rd, uint32_t rs, uint32_t rt);
void phmadh(uint32_t rd, uint32_t rs, uint32_t rt);
ZL_MS_ABI void phmsbh(uint32_t rd, uint32_t rs, uint32_t rt);
ZL_MS_ABI void pdivbw(uint32_t rs, uint32_t rt);
ZL_MS_ABI void pmfhl(uint32_t rd, uint32_t format);

// FPU (COP1) arithmetic by the console's rules: no infinities or NaNs,
// denormals are zeros, overflow gives a signed FMAX.
ZL_MS_ABI float fpu_slow(Fpu_Op op, float a, float b);
float fpu_wide(uint32_t ua, uint32_t ub);
float fpu_add(float a, float b);
float fpu_sub(float a, float b);
float fpu_mul(float a, float b);
float fpu_div(float a, float b);
float fpu_sqrt(float x);
float fpu_rsqrt(float a, float b);
int32_t cvt_w(float x);
void fcond(bool t);
// Orders floats as the console compares them; every zero and denormal is 0.
int32_t fkey(float x);

// The vector units' rules: exponent 255 clamps to the largest IEEE normal.
float fclamp(float x);
float fdiv(float a, float b);
float frsqrt(float a, float b);

}  // namespace ps2::cpu
