// The console's float rules and integer division as emitted code: the EE's
// FPU has no infinities, NaNs or denormals, so host SSE arithmetic is used
// where every input and the result are ordinary, and a special path gives
// the console's result for the rest. Float values are 32-bit patterns in
// Regs and state words; operation numbers are those of cpu.fpu_slow
// (0 add, 1 sub, 2 mul, 3 div).
#pragma once

#include <cstdint>

#include "recomp/native/native.h"

namespace recomp::r5900 {

using namespace recomp::native;

constexpr int32_t FCR31_FIELD = 712;
constexpr int32_t ACC_FIELD = 708;

// Reg A = A op B by the console's rules; uses Reg C and LD.
void fpu_arith(Asm& a, Vop op, int n);
// The special path of fpu_arith with Reg LD holding the host result; ends by
// jumping to end (or falling through to it after the runtime call).
void fpu_special(Asm& a, int n, Label end);
// The state word dest = FPU register fs op ft (fields by offset); a division
// by a divisor with exponent 0 gives the signed largest value at once.
void fpu_binop_fields(Asm& a, Vop op, int n, int32_t dest, int32_t fs, int32_t ft);
// Reg A = the console square root of |A|; uses Reg C.
void fpu_sqrt(Asm& a);
// reg = the ordering key of reg's pattern (zeros and denormals 0, otherwise
// the magnitude, negated for a set sign); uses Reg C.
void fpu_key(Asm& a, Reg reg);
// FCR31's condition bit = key(fs) cc key(ft), cc Eq, Lt or Le.
void fpu_compare(Asm& a, Cond cc, int32_t fs, int32_t ft);
// LO word = A / B, HI word = A % B, with the divider's results for a zero
// divisor and for 0x80000000 / -1. Uses Reg C.
void div_lohi(Asm& a, bool is_signed, int32_t lo, int32_t hi);

}  // namespace recomp::r5900
