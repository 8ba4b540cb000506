// The memory procedures that generated native code calls (bound by name as
// ps2.rd8 ... ps2.sdr). They take register operands by number and go through
// the fast path (plain RAM below fast_lim, then the scratchpad) before the
// bus. All use the Windows x64 convention of generated code.
#pragma once

#include <cstdint>

#include "ps2/cpu/cpu_calls.h"

namespace ps2 {

ZL_MS_ABI uint32_t rd8(uint32_t a);
ZL_MS_ABI uint32_t rd8s(uint32_t a);
ZL_MS_ABI uint32_t rd16(uint32_t a);
ZL_MS_ABI uint32_t rd16s(uint32_t a);
ZL_MS_ABI uint32_t rd32(uint32_t a);
ZL_MS_ABI void wr8(uint32_t a, uint32_t v);
ZL_MS_ABI void wr16(uint32_t a, uint32_t v);
ZL_MS_ABI void wr32(uint32_t a, uint32_t v);
ZL_MS_ABI void ld(uint32_t a, uint32_t reg);
ZL_MS_ABI void sd(uint32_t a, uint32_t reg);
ZL_MS_ABI void lq(uint32_t a, uint32_t reg);
ZL_MS_ABI void sq(uint32_t a, uint32_t reg);
ZL_MS_ABI void lqc2(uint32_t a, uint32_t vf);
ZL_MS_ABI void sqc2(uint32_t a, uint32_t vf);
ZL_MS_ABI void lwl(uint32_t a, uint32_t reg);
ZL_MS_ABI void lwr(uint32_t a, uint32_t reg);
ZL_MS_ABI void ldl(uint32_t a, uint32_t reg);
ZL_MS_ABI void ldr(uint32_t a, uint32_t reg);
ZL_MS_ABI void swl(uint32_t a, uint32_t reg);
ZL_MS_ABI void swr(uint32_t a, uint32_t reg);
ZL_MS_ABI void sdl(uint32_t a, uint32_t reg);
ZL_MS_ABI void sdr(uint32_t a, uint32_t reg);
}  // namespace ps2
