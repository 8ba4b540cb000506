// Insertion runs of 16, then bottom-up merge passes between the array and one
// scratch buffer; the left run wins ties, which keeps the sort stable.
#include "core/coldsort/coldsort.h"

#include <cstdlib>

#include "core/core.h"

namespace core::coldsort {

// aligned_alloc wants a size that is a multiple of the alignment, so 40 bytes become 48.
static void* default_alloc(size_t bytes) { return std::aligned_alloc(16, (bytes + 15) & ~size_t(15)); }
static void default_free(void* p) { std::free(p); }

void* (*scratch_alloc)(size_t) = default_alloc;
void (*scratch_free)(void*) = default_free;

void sort_raw(void* base, size_t count, size_t size, void* user, Less_Proc less) {
    if (count < 2 || size == 0) return;
    auto* a = static_cast<uint8_t*>(base);
    // count elements for the merges plus one slot for the element being inserted.
    size_t bytes = 0;
    if (__builtin_mul_overflow(size, count + 1, &bytes)) CORE_STOP("coldsort: no memory for the merge buffer");
    auto* scratch = static_cast<uint8_t*>(scratch_alloc(bytes));
    if (!scratch) CORE_STOP("coldsort: no memory for the merge buffer");
    // The spare slot lies past the merge area and is used only while the runs are built.
    uint8_t* held = scratch + size * count;

    for (size_t run = 0; run < count; run += RUN) {
        size_t end = run + RUN < count ? run + RUN : count;
        for (size_t i = run + 1; i < end; ++i) {
            std::memcpy(held, a + i * size, size);
            // The search stops at the first element that is not greater than the held one, so
            // equal elements keep their order.
            size_t j = i;
            while (j > run && less(user, held, a + (j - 1) * size)) --j;
            if (j != i) {
                std::memmove(a + (j + 1) * size, a + j * size, (i - j) * size);
                std::memcpy(a + j * size, held, size);
            }
        }
    }

    uint8_t* src = a;
    uint8_t* dst = scratch;
    int passes = 0;
    // Each pass doubles the sorted width and swaps the buffers. With 100 elements the widths are
    // 16, 32 and 64: three passes, an odd number, so the result ends in scratch and is copied back
    // below.
    for (size_t w = RUN; w < count && passes < MERGE_PASSES_MAX; w *= 2, ++passes) {
        for (size_t f = 0; f < count; f += 2 * w) {
            // Both bounds are clamped for a short last pair: with 40 elements at width 16, the run
            // from 32 has mid and end at 40, so it has no partner and is copied across whole.
            size_t mid = f + w < count ? f + w : count;
            size_t end = f + 2 * w < count ? f + 2 * w : count;
            size_t l = f, r = mid, o = f;
            while (l < mid && r < end) {
                if (less(user, src + r * size, src + l * size)) {
                    std::memcpy(dst + o * size, src + r * size, size);
                    ++r;
                } else {
                    std::memcpy(dst + o * size, src + l * size, size);
                    ++l;
                }
                ++o;
            }
            // At most one side has elements left here. They must be copied even when already in
            // order, since the next pass reads only dst.
            if (l < mid) std::memcpy(dst + o * size, src + l * size, (mid - l) * size), o += mid - l;
            if (r < end) std::memcpy(dst + o * size, src + r * size, (end - r) * size);
        }
        uint8_t* t = src;
        src = dst;
        dst = t;
    }
    if (src == scratch) std::memcpy(a, scratch, size * count);
    scratch_free(scratch);
}

}  // namespace core::coldsort
