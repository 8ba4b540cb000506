// The buddy allocator of the snapshot heap. Blocks tile the memory without
// gaps; each starts with a 16-byte header and hands out its data 64 bytes
// in. Only the headers hold the allocator's bookkeeping, so restoring the
// heap's bytes restores the allocator with the objects.
#include <cstring>

#include "core/core.h"
#include "core/core_snap.h"

namespace core {

namespace {

Heap_Block* block_at(uint8_t* p) { return reinterpret_cast<Heap_Block*>(p); }
uint8_t* bytes_of(Heap_Block* b) { return reinterpret_cast<uint8_t*>(b); }
Heap_Block* next_of(Heap_Block* b) { return block_at(bytes_of(b) + b->size); }

size_t block_size_for(const Buddy_Heap& h, size_t n) {
    size_t want = n + h.alignment;
    size_t size = HEAP_MIN_BLOCK;
    while (size < want) size <<= 1;
    return size;
}

// Two neighbours are buddies when they have the same size and the first
// starts on a boundary of twice that size: together they are the block they
// were split from.
bool buddies(const Buddy_Heap& h, Heap_Block* a, Heap_Block* b) {
    return a->size == b->size && size_t(bytes_of(a) - h.head) % (2 * a->size) == 0;
}

// The walk over pairs of neighbours that merges free buddies on the way and
// keeps the smallest free block that is large enough.
Heap_Block* find_best(Buddy_Heap& h, size_t size) {
    uint8_t* tail = h.tail;
    Heap_Block* block = block_at(h.head);
    Heap_Block* buddy = next_of(block);
    if (bytes_of(buddy) >= tail) return block->free && block->size >= size ? block : nullptr;
    Heap_Block* best = nullptr;
    while (bytes_of(block) < tail && bytes_of(buddy) < tail) {
        if (block->free && buddy->free && buddies(h, block, buddy)) {
            block->size *= 2;
            if (size <= block->size && (!best || block->size <= best->size)) best = block;
            block = next_of(block);
            if (bytes_of(block) < tail) buddy = next_of(block);
            continue;
        }
        if (block->free && size <= block->size && (!best || block->size <= best->size)) best = block;
        if (buddy->free && size <= buddy->size && (!best || buddy->size < best->size)) best = buddy;
        if (block->size <= buddy->size) {
            block = next_of(buddy);
            if (bytes_of(block) < tail) buddy = next_of(block);
        } else {
            block = buddy;
            buddy = next_of(buddy);
        }
    }
    // A walk that steps two blocks at a time can end on a lone last block
    // with no buddy after it; it is a candidate like any other.
    if (bytes_of(block) < tail && block->free && size <= block->size && (!best || block->size <= best->size))
        best = block;
    return best;
}

// Merges every pair of free buddies, repeating until none is left, so that a
// heap whose blocks are all free is one block again. (A walk that only looks
// at pairs from the head, stepping two blocks at a time, can step over free
// buddies at the end of the heap and leave it split for good.)
void merge_all(Buddy_Heap& h) {
    uint8_t* tail = h.tail;
    for (bool merged = true; merged;) {
        merged = false;
        for (uint8_t* p = h.head; p < tail;) {
            Heap_Block* b = block_at(p);
            if (b->free && p + b->size < tail) {
                Heap_Block* n = next_of(b);
                if (n->free && buddies(h, b, n)) {
                    b->size *= 2;
                    merged = true;
                    continue;  // the merged block may have a free buddy too
                }
            }
            p += b->size;
        }
    }
}

Alloc_Result allocate(Buddy_Heap& h, size_t n, bool zero) {
    if (n == 0) return {};
    size_t heap_size = size_t(h.tail - h.head);
    if (n > heap_size) return {nullptr, 0, Alloc_Error::Out_Of_Memory};
    size_t size = block_size_for(h, n);
    Heap_Block* best = find_best(h, size);
    if (!best) {
        merge_all(h);
        best = find_best(h, size);
        if (!best) return {nullptr, 0, Alloc_Error::Out_Of_Memory};
    }
    // Halve until it fits, going on with the second half each time; the
    // first halves stay behind as free blocks.
    while (best->size > size) {
        uint64_t half = best->size / 2;
        best->size = half;
        best = next_of(best);
        best->size = half;
        best->free = true;
    }
    best->free = false;
    uint8_t* data = bytes_of(best) + h.alignment;
    if (zero) std::memset(data, 0, n);
    return {data, n, Alloc_Error::None};
}

// The used block whose data begins at p, or none.
Heap_Block* block_of(Buddy_Heap& h, void* p) {
    uint8_t* d = static_cast<uint8_t*>(p);
    if (d < h.head + h.alignment || d >= h.tail) return nullptr;
    if ((size_t(d - h.head) % HEAP_ALIGN) != 0) return nullptr;
    Heap_Block* b = block_at(d - h.alignment);
    // A block's header must describe a used block that fits the heap, or the
    // pointer is not one the heap handed out (or it was freed already).
    if (b->free || b->size < HEAP_MIN_BLOCK || (b->size & (b->size - 1)) != 0 ||
        b->size > size_t(h.tail - bytes_of(b)))
        return nullptr;
    return b;
}

Alloc_Error release(Buddy_Heap& h, void* p) {
    if (!p) return Alloc_Error::None;
    Heap_Block* b = block_of(h, p);
    if (!b) return Alloc_Error::Invalid_Pointer;
    b->free = true;
    merge_all(h);
    return Alloc_Error::None;
}

}  // namespace

void buddy_init(Buddy_Heap& h, uint8_t* memory, size_t size, size_t alignment) {
    CORE_CHECK(size >= HEAP_MIN_BLOCK && (size & (size - 1)) == 0, "buddy heap size %d not a power of two", size);
    h.head = memory;
    h.tail = memory + size;
    h.alignment = alignment;
    Heap_Block* b = block_at(memory);
    b->size = size;
    b->free = true;
    std::memset(b->reserved, 0, sizeof b->reserved);
}

Alloc_Result buddy_alloc(Buddy_Heap& h, Alloc_Mode mode, size_t size, size_t alignment, void* old_memory,
                         size_t old_size) {
    if (alignment > h.alignment || (alignment & (alignment - 1)) != 0) return {nullptr, 0, Alloc_Error::Invalid_Argument};
    switch (mode) {
    case Alloc_Mode::Alloc: return allocate(h, size, true);
    case Alloc_Mode::Alloc_Non_Zeroed: return allocate(h, size, false);
    case Alloc_Mode::Free: return {nullptr, 0, release(h, old_memory)};
    case Alloc_Mode::Free_All: buddy_init(h, h.head, size_t(h.tail - h.head), h.alignment); return {};
    case Alloc_Mode::Resize:
    case Alloc_Mode::Resize_Non_Zeroed: {
        bool zero = mode == Alloc_Mode::Resize;
        if (!old_memory) return allocate(h, size, zero);
        if (!block_of(h, old_memory)) return {nullptr, 0, Alloc_Error::Invalid_Pointer};
        if (size == 0) return {nullptr, 0, release(h, old_memory)};
        if (size == old_size) return {old_memory, size, Alloc_Error::None};
        Alloc_Result r = allocate(h, size, false);
        if (r.err != Alloc_Error::None) return r;
        size_t keep = old_size < size ? old_size : size;
        std::memcpy(r.memory, old_memory, keep);
        if (zero && size > keep) std::memset(static_cast<uint8_t*>(r.memory) + keep, 0, size - keep);
        release(h, old_memory);
        return r;
    }
    case Alloc_Mode::Query_Features: {
        // The supported modes as a bit set, in the result's size.
        size_t set = 0;
        for (Alloc_Mode m : {Alloc_Mode::Alloc, Alloc_Mode::Free, Alloc_Mode::Free_All, Alloc_Mode::Resize,
                             Alloc_Mode::Query_Features, Alloc_Mode::Alloc_Non_Zeroed, Alloc_Mode::Resize_Non_Zeroed})
            set |= size_t(1) << int(m);
        return {nullptr, set, Alloc_Error::None};
    }
    default: return {nullptr, 0, Alloc_Error::Mode_Not_Implemented};
    }
}

uint64_t heap_used(const Buddy_Heap& h) {
    uint64_t used = 0;
    for (uint8_t* p = h.head; p < h.tail; p += block_at(p)->size)
        if (!block_at(p)->free) used += block_at(p)->size;
    return used;
}

}  // namespace core
