// Fuzz target for the ELF loader: any bytes as the game's executable. The
// loader must refuse or load without touching memory outside EE RAM, the
// scratchpad and its own buffers. RAM is mapped here with its guard page, as
// the runner's set-up maps it, without the snapshot registry.
#include <cstddef>
#include <cstdint>

#include "ps2/mem/mem.h"
#include "tests/ps2/mem/fuzz_ram.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace ps2::mem;
    fuzz_ram_map();
    std::span<const uint8_t> bytes(data, size);
    elf_parse(bytes);
    Elf_Load r = load_elf(bytes);
    if (!r.ok && r.error.empty()) __builtin_trap();  // every refusal says why
    return 0;
}
