// The cells of the source-text packages that a runner build compiles in:
// the hooked set they were built for, and their registration, which takes
// the place of native.bin.
#include "core/core.h"
#include "ps2/native/native.h"
#include "ps2/native/native_source.h"

namespace ps2::native {

uint64_t source_hooks_hash = 0;
void (*source_register)() = nullptr;

bool load_source(const std::string& path, uint64_t hooks_hash) {
    source_hooks_hash = 0;
    source_register();
    if (source_hooks_hash != hooks_hash) {
        core::eprintf_line("native: the compiled-in packages: %s", hooked_set_text(source_hooks_hash, hooks_hash));
        cpu::text_range(0, 0);
        return false;
    }
    uint64_t count = 0;
    for (uint32_t a = cpu::text_lo; a < cpu::text_hi; a += 4)
        if (cpu::fn_get(a)) count++;
    core::eprintf_line("native: %d source-built functions registered in place of %s (%08x-%08x)", count, path,
                       cpu::text_lo, cpu::text_hi);
    return true;
}

}  // namespace ps2::native
