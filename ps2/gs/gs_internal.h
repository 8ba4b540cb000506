// What the GS core's and the software renderer's files share about register
// values and formats.
#pragma once

#include <cstdint>

#include "ps2/gs/gs.h"

namespace ps2::gs {

// The n bits of a register value from bit lo up.
inline uint64_t bits(uint64_t v, uint32_t lo, uint32_t n) { return (v >> lo) & ((1ull << n) - 1); }
// The frame and depth formats of four bytes a pixel.
inline bool wide_frame(uint32_t psm) { return psm == PSM_CT32 || psm == PSM_CT24 || psm == PSM_Z32 || psm == PSM_Z24; }

}  // namespace ps2::gs
