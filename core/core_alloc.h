// Allocators as values: a procedure and its data. Machine state is allocated
// through the snapshot heap's allocator so that snapshots carry it; host-side
// state goes through the host allocator (the process's ordinary heap). Each
// coroutine runs with its own context, whose allocator is the one that code
// uses unless it is told otherwise.
#pragma once

#include <cstddef>
#include <cstdint>
#include <source_location>

namespace core {

enum class Alloc_Mode : uint8_t {
    Alloc,             // zeroed
    Free,
    Free_All,
    Resize,            // zeroed beyond the old length
    Query_Features,
    Query_Info,
    Alloc_Non_Zeroed,
    Resize_Non_Zeroed,
};

enum class Alloc_Error : uint8_t { None, Out_Of_Memory, Invalid_Pointer, Invalid_Argument, Mode_Not_Implemented };

// Where an allocation was asked for; the heap census and the out-of-memory
// line name it. The fuzz targets' compiler (clang 14 over this library) has
// the builtins but not std::source_location; the record is the same there.
#if defined(__cpp_lib_source_location)
using Source_Site = std::source_location;
#else
struct Source_Site {
    const char* file = "";
    const char* proc = "";
    uint32_t at_line = 0;
    uint32_t at_column = 0;
    static constexpr Source_Site current(const char* f = __builtin_FILE(), const char* p = __builtin_FUNCTION(),
                                         uint32_t l = __builtin_LINE(), uint32_t c = __builtin_COLUMN()) {
        return Source_Site{f, p, l, c};
    }
    constexpr const char* file_name() const { return file; }
    constexpr const char* function_name() const { return proc; }
    constexpr uint32_t line() const { return at_line; }
    constexpr uint32_t column() const { return at_column; }
};
#endif

struct Alloc_Result {
    void* memory = nullptr;
    size_t size = 0;
    Alloc_Error err = Alloc_Error::None;
};

using Alloc_Proc = Alloc_Result (*)(void* data, Alloc_Mode mode, size_t size, size_t alignment, void* old_memory,
                                    size_t old_size, const Source_Site& site);

struct Allocator {
    Alloc_Proc proc = nullptr;
    void* data = nullptr;
};

// The process's ordinary heap (aligned allocations up to 4096 bytes).
Allocator host_allocator();

// The run context of the running coroutine. The host thread's own context
// starts with the host allocator; a coroutine's context starts with the
// coroutine allocator when one is set.
struct Run_Context {
    Allocator allocator;
};
// The running coroutine's context; the coroutine switch keeps each
// coroutine's own.
extern Run_Context* running_context;
inline Run_Context& context() { return *running_context; }
// Makes ctx the running context; returns the previous one.
inline Run_Context* context_set(Run_Context* ctx) {
    Run_Context* old = running_context;
    running_context = ctx;
    return old;
}

// Shorthands over an allocator value.
inline Alloc_Result mem_alloc(Allocator a, size_t size, size_t alignment = 16,
                              const Source_Site& site = Source_Site::current()) {
    return a.proc(a.data, Alloc_Mode::Alloc, size, alignment, nullptr, 0, site);
}
inline Alloc_Result mem_alloc_non_zeroed(Allocator a, size_t size, size_t alignment = 16,
                                         const Source_Site& site = Source_Site::current()) {
    return a.proc(a.data, Alloc_Mode::Alloc_Non_Zeroed, size, alignment, nullptr, 0, site);
}
inline Alloc_Error mem_free(Allocator a, void* p, const Source_Site& site = Source_Site::current()) {
    return a.proc(a.data, Alloc_Mode::Free, 0, 0, p, 0, site).err;
}
inline Alloc_Result mem_resize(Allocator a, void* p, size_t old_size, size_t size, size_t alignment = 16,
                               const Source_Site& site = Source_Site::current()) {
    return a.proc(a.data, Alloc_Mode::Resize, size, alignment, p, old_size, site);
}
inline Alloc_Error mem_free_all(Allocator a, const Source_Site& site = Source_Site::current()) {
    return a.proc(a.data, Alloc_Mode::Free_All, 0, 0, nullptr, 0, site).err;
}

}  // namespace core
