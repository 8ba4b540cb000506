// Fuzz target for the learned R3000 blob loader: any bytes as a blob. A
// refused blob registers nothing. For a loaded one, the reader's own view of
// the file says what should be registered: with each function's words put
// into RAM, a lookup of its entry finds native code. Every input starts
// from an empty registry and a clean RAM.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

#include "core/core_native.h"
#include "psx/cpu/cpu.h"
#include "psx/native/native.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    namespace cpu = psx::cpu;
    const std::span<const uint8_t> bytes(data, size);
    const bool ok = psx::native::load_learned_blob(bytes, "fuzz.bin");
    if (!ok && cpu::learned_any) __builtin_trap();
    if (ok) {
        static core::Import_Map table;
        if (table.empty()) psx::native::imports(table);
        core::Native_Load view = core::native_load(bytes, table);
        if (!view.error.empty()) __builtin_trap();  // loaded what the reader refuses
        for (const core::Native_Span& s : view.image.spans) {
            const core::Native_Range& r = view.image.ranges[s.range_first];
            if (!cpu::span_in_ram(r.start, r.count)) __builtin_trap();
            std::memcpy(cpu::ram + (r.start & 0x1FFFFF), view.image.pool.data() + r.pool_index, 4 * size_t(r.count));
            cpu::code_gen += 1;
            if (!cpu::learned_find(s.address)) __builtin_trap();
        }
        core::native_free(&view.image);
    }
    psx::native::learned_blobs_free();
    std::memset(cpu::ram, 0, cpu::RAM_SIZE);
    std::memset(cpu::ram_armed, 0, sizeof cpu::ram_armed);
    return 0;
}
