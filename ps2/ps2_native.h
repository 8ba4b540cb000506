// Native code binding, mods and learning as the boot, the machine set-up and
// the host platform drive them: reading the mods folder, loading native.bin,
// loading the mods and their native code, the pre-fatal hook procedure and
// the learned-records recorder's set-up.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/learnfile/learnfile.h"

namespace ps2 {

struct Mod {
    std::string name;
    std::vector<uint8_t> image;
};
struct Mod_Set {
    std::vector<Mod> mods;
    std::vector<uint32_t> hooked;  // the guest addresses the mods hook
};
struct Mods_Read {
    Mod_Set set;
    std::string error;  // not empty: the boot must stop
};
Mods_Read mods_read(const std::string& dir, const std::string& disc, uint32_t lo, uint32_t hi);
// Logs a non-empty set as "<component>: mod set %016x (%d mods)" and keeps
// its hash in mod_set_hash.
void mods_note(const Mod_Set& set, std::string_view component);
uint64_t mod_hooks_hash(std::span<const uint32_t> hooked);
// Maps native.bin, binds its imports and registers its functions; prints its
// own "native:" line on failure.
bool load_native(const std::string& path, uint64_t hooks_hash);
std::string mods_load(const Mod_Set& set);
std::string load_mods(const std::string& path);
// The pre-fatal hook: hands the framework's fatal message to the EE fatal stop.
[[noreturn]] void native_fail(const std::string& message);
bool learn_init();
void learn_cpu(core::learnfile::Learn_Cpu cpu, void* state, int number, uint32_t (*read_word)(uint32_t),
               uint32_t ram_size, bool flag, std::span<uint8_t> ram);
uint32_t learn_read_word(uint32_t address);
void mod_ram_stats();
extern uint64_t mod_set_hash;

}  // namespace ps2
