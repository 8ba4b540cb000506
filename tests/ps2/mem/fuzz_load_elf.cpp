// Fuzz target for the ELF loader: any bytes as the game's executable. The
// loader must refuse or load without touching memory outside EE RAM, the
// scratchpad and its own buffers. RAM is mapped here with its guard page, as
// the runner's set-up maps it, without the snapshot registry.
#include <sys/mman.h>

#include <cstddef>
#include <cstdint>

#include "ps2/mem/mem.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace ps2::mem;
    if (!ram_base) {
        void* p = mmap(nullptr, size_t(RAM_SIZE) + 4096, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (p == MAP_FAILED) __builtin_trap();
        ram_base = static_cast<uint8_t*>(p);
    }
    std::span<const uint8_t> bytes(data, size);
    elf_parse(bytes);
    Elf_Load r = load_elf(bytes);
    if (!r.ok && r.error.empty()) __builtin_trap();  // every refusal says why
    return 0;
}
