// Native code binding, mods and learning as the boot, the machine set-up and
// the host platform drive them: reading the mods folder, loading native.bin,
// loading the mods and their native code, the pre-fatal hook procedure and
// the learned-records recorder's set-up.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/core_native.h"
#include "core/core_co.h"
#include "ps2/vu/vu.h"

namespace ps2 {

// ---------------------------------------------------------------------------
// The EE runtime import table.

constexpr size_t NATIVE_IMPORT_COUNT = 123;
constexpr size_t VU_K_BYTES = 576;
// A procedure's shape as an identifier: its u32 argument count and whether it
// returns a value.
using Import_Signatures = std::unordered_map<std::string, int>;
constexpr int import_signature(uint8_t args, bool result) { return 2 * args + (result ? 1 : 0); }
// A fresh map of every EE import name; also rewrites the vu.k constants.
// With signatures given, each procedure's name is entered there too.
core::Import_Map native_imports(Import_Signatures* signatures = nullptr);
// The vu.k constant block.
const uint8_t* vu_k_block();
// cpu.fpu_slow (x bits, y bits, operation) and vu.efu (operation, x bits).
ZL_MS_ABI uint32_t fpu_slow_import(uint32_t x, uint32_t y, uint32_t code);
ZL_MS_ABI uint32_t efu_import(uint32_t code, uint32_t x);
// ps2.mod_call_original: a mod's call of the function it hooks.
ZL_MS_ABI void mod_call_original();

// ---------------------------------------------------------------------------
// Registration of native.bin.

// The reason why a file does not fit the mods' hooked set, or empty.
std::string hooked_set_check(std::span<const uint8_t> bytes, uint64_t hash);
// The span's ranges with their words in the image's pool.
std::vector<vu::Micro_Range> span_ranges(const core::Native_Image& image, const core::Native_Span& span);
// Registers the image's compiled VU programs with the units.
void vu_programs_register(const core::Native_Image& image);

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
// Maps native.bin, binds its imports and registers its functions and VU
// programs; every failure is one "native:" line and false.
bool load_native(const std::string& path, uint64_t hooks_hash);
std::string mods_load(const Mod_Set& set);
std::string load_mods(const std::string& path);
// The pre-fatal hook: hands the framework's fatal message to the EE fatal stop.
[[noreturn]] void native_fail(const std::string& message);
bool learn_init();
void learn_cpu(core::Learn_Cpu cpu, void* state, int number, uint32_t (*read_word)(uint32_t),
               uint32_t ram_size, bool flag, std::span<uint8_t> ram);
uint32_t learn_read_word(uint32_t address);
void mod_ram_stats();
extern uint64_t mod_set_hash;

}  // namespace ps2
