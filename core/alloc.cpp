// The host allocator and the run context of the host thread.
#include <cstdlib>
#include <cstring>

#include "core/core_alloc.h"

namespace core {

namespace {

Alloc_Result host_alloc(void*, Alloc_Mode mode, size_t size, size_t alignment, void* old_memory, size_t old_size,
                        const Source_Site&) {
    // Raising the alignment first turns 0 into a valid value and meets posix_memalign's minimum of
    // a pointer's size. What remains to refuse is anything that is not a power of two, or is above
    // 4096.
    if (alignment < alignof(std::max_align_t)) alignment = alignof(std::max_align_t);
    if ((alignment & (alignment - 1)) != 0 || alignment > 4096) return {nullptr, 0, Alloc_Error::Invalid_Argument};
    auto allocate = [&](bool zero) -> Alloc_Result {
        if (size == 0) return {};
        void* p = nullptr;
        if (posix_memalign(&p, alignment, size) != 0) return {nullptr, 0, Alloc_Error::Out_Of_Memory};
        if (zero) std::memset(p, 0, size);
        return {p, size, Alloc_Error::None};
    };
    switch (mode) {
    case Alloc_Mode::Alloc: return allocate(true);
    case Alloc_Mode::Alloc_Non_Zeroed: return allocate(false);
    case Alloc_Mode::Free: std::free(old_memory); return {};
    case Alloc_Mode::Resize:
    case Alloc_Mode::Resize_Non_Zeroed: {
        if (!old_memory) return allocate(mode == Alloc_Mode::Resize);
        if (size == 0) {
            std::free(old_memory);
            return {};
        }
        // Resizing takes a fresh block because realloc would not keep an alignment above malloc's
        // own. If that fails, the old block is neither freed nor changed, so the caller still owns
        // it.
        Alloc_Result r = allocate(false);
        if (r.err != Alloc_Error::None) return r;
        size_t keep = old_size < size ? old_size : size;
        std::memcpy(r.memory, old_memory, keep);
        // Only the grown tail needs clearing: from 100 to 160 bytes, 100 are copied and the last
        // 60 zeroed.
        if (mode == Alloc_Mode::Resize && size > keep) std::memset(static_cast<uint8_t*>(r.memory) + keep, 0, size - keep);
        std::free(old_memory);
        return r;
    }
    default: return {nullptr, 0, Alloc_Error::Mode_Not_Implemented};
    }
}

Run_Context host_context{Allocator{host_alloc, nullptr}};

}  // namespace

// Starts at the host context, whose allocator carries a null data pointer because host_alloc
// ignores that argument.
Run_Context* running_context = &host_context;

Allocator host_allocator() { return Allocator{host_alloc, nullptr}; }


}  // namespace core
