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

// Page-set operations beside pages_overlap.
void page_set_add(Page_Set& s, uint32_t page);
void page_set_or(Page_Set& to, const Page_Set& from);
bool page_set_empty(const Page_Set& s);

}  // namespace ps2::gs
