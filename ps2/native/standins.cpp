// Stand-ins for the mods until their package lands. They behave as the
// runner's default configuration needs: no mods folder is ever named. Each says once, when it
// is first reached, that a stand-in answered.
#include "core/core.h"
#include "ps2/cpu/cpu_calls.h"
#include "ps2/mem/mem.h"
#include "ps2/native/native.h"

namespace ps2::native {

uint64_t mod_set_hash = 0;

// The hook table of the mods: with no mods loaded, nothing is hooked.
int hook_row(uint32_t) { return -1; }
void hook_dispatch(int) { CORE_STANDIN(); }

Mods_Read mods_read(const std::string& dir, const std::string&, uint32_t, uint32_t) {
    CORE_STANDIN();
    Mods_Read r;
    if (!dir.empty()) r.error = core::fmt("mod: cannot read %s: %v", dir, "mods are not supported in this build");
    return r;
}

void mods_note(const Mod_Set& set, std::string_view component) {
    if (!set.mods.empty()) core::eprintf_line("%s: mod set %016x (%d mods)", component, mod_set_hash, set.mods.size());
}

uint64_t mod_hooks_hash(std::span<const uint32_t> hooked) {
    CORE_STANDIN();
    return hooked.empty() ? 0 : ~0ull;
}

std::string mods_load(const Mod_Set& set) {
    CORE_STANDIN();
    return set.mods.empty() ? std::string() : std::string("mod: mods are not supported in this build");
}

std::string load_mods(const std::string&) {
    CORE_STANDIN();
    return {};
}

ZL_MS_ABI void mod_call_original() { CORE_STANDIN(); }

// A learned record's words outside RAM: device registers answer reads with
// side effects (FIFOs, status bits cleared by reading), so they read as 0;
// the scratchpad and the boot ROM are memory.
uint32_t learn_read_word(uint32_t address) {
    const uint32_t p = address & 0x1FFFFFFF;
    const bool scratchpad = (address & 0xF0000000) == 0x70000000;
    if (!scratchpad && p >= 0x10000000 && p < 0x1FC00000) return 0;
    return mem::rd32(address);
}

void mod_ram_stats() {}

}  // namespace ps2::native
