// Executable code memory through mmap and mprotect. Each mapping records its
// own length in a small table so that unmap_code needs only the address.
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <mutex>
#include <unordered_map>

#include "core/core.h"
#include "core/core_code.h"

namespace core {

namespace {

// Lengths of the live mappings by address. Host-side bookkeeping: never part
// of machine state.
std::unordered_map<void*, size_t> code_maps;
std::mutex code_maps_lock;

}  // namespace

void* map_code(std::span<const uint8_t> code, std::span<const uint64_t> imports, size_t slot_offset) {
    size_t len = code_round(code.size());
    if (len == 0) len = CODE_GRANULE;
    // The slots must lie inside the mapping; a table that does not fit is a
    // caller's broken promise, not something to write past.
    if (!imports.empty()) {
        CORE_CHECK(slot_offset <= len && imports.size() <= (len - slot_offset) / 8,
                   "code memory: %d import slots at %d do not fit %d bytes", imports.size(), slot_offset, len);
    }
    void* p = mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) CORE_STOP("code memory");
    uint8_t* bytes = static_cast<uint8_t*>(p);
    if (!code.empty()) std::memcpy(bytes, code.data(), code.size());
    for (size_t i = 0; i < imports.size(); i++) {
        uint64_t v = imports[i];
        for (int b = 0; b < 8; b++) bytes[slot_offset + 8 * i + b] = uint8_t(v >> (8 * b));
    }
    if (mprotect(p, len, PROT_READ | PROT_EXEC) != 0) CORE_STOP("code memory");
    // x86-64 keeps instruction fetch coherent with stores; the builtin keeps
    // the step explicit for the compiler.
    __builtin___clear_cache(reinterpret_cast<char*>(bytes), reinterpret_cast<char*>(bytes + len));
    std::lock_guard<std::mutex> g(code_maps_lock);
    code_maps[p] = len;
    return p;
}

void code_write(void* at, const void* bytes, size_t length) {
    if (length == 0) return;
    const uintptr_t page = uintptr_t(sysconf(_SC_PAGESIZE));
    const uintptr_t lo = uintptr_t(at) & ~(page - 1);
    const uintptr_t hi = (uintptr_t(at) + length + page - 1) & ~(page - 1);
    void* first = reinterpret_cast<void*>(lo);
    if (mprotect(first, hi - lo, PROT_READ | PROT_WRITE) != 0) CORE_STOP("code memory");
    std::memcpy(at, bytes, length);
    if (mprotect(first, hi - lo, PROT_READ | PROT_EXEC) != 0) CORE_STOP("code memory");
    __builtin___clear_cache(static_cast<char*>(at), static_cast<char*>(at) + length);
}

void unmap_code(void* code) {
    size_t len = 0;
    {
        std::lock_guard<std::mutex> g(code_maps_lock);
        auto it = code_maps.find(code);
        if (it == code_maps.end()) CORE_STOP("code memory");
        len = it->second;
        code_maps.erase(it);
    }
    if (munmap(code, len) != 0) CORE_STOP("code memory");
}

}  // namespace core
