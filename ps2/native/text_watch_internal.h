// What the memory imports share with the code watch: per text page, the RAM
// offsets that the watched functions' words span, so that a store beside
// them on their last page stays plain RAM without the bus's slow path.
#pragma once

#include <cstdint>
#include <cstring>

#include "ps2/mem/mem.h"

namespace ps2::native {

// [text_span_lo, text_span_hi) of each page; lo is RAM_SIZE and hi 0 on a
// page without watched words.
extern uint32_t text_span_lo[mem::CODE_PAGES];
extern uint32_t text_span_hi[mem::CODE_PAGES];

// A store of n bytes (aligned, so within one page) at a that the bus would
// take down its slow path only for the text mark, and that touches no word
// of a watched function: no watch or probe is set (fast_lim), the page has
// the text mark alone.
inline bool beside_text(uint32_t a, uint32_t n) {
    if (a >= mem::fast_lim) return false;
    const uint32_t p = a >> mem::CODE_PAGE_SHIFT;
    return mem::code_pages[p] == mem::CODE_PAGE_TEXT && (a + n <= text_span_lo[p] || a >= text_span_hi[p]);
}

}  // namespace ps2::native
