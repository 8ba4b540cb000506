// What the mods' machine-side files share: the mod region (the mods'
// segments, their stack and guard, the code marks and the mods' native
// entries), the hook rows and the dispatcher, and the installation.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "ps2/cpu/cpu_calls.h"
#include "ps2/native/mods/mods.h"
#include "ps2/native/native.h"

namespace ps2::native {

constexpr uint32_t MOD_REGION_LO = 0x0E000000;
constexpr uint32_t MOD_REGION_HI = 0x0F000000;
constexpr uint32_t MOD_REGION_MAX = 16u << 20;
constexpr uint32_t MOD_STACK_BYTES = 16384;
constexpr uint32_t MOD_GUARD = 0x4D4F4447;
constexpr uint32_t HOOK_SLOTS = 512;
constexpr uint32_t MOD_CALL_ORIGINAL = 0x0DFFFFF0;

// ---------------------------------------------------------------------------
// The mod region.

struct Mod_Span {
    uint32_t offset;
    uint32_t words;
};
struct Mod_Region_Image {
    uint32_t low, high;
    std::string id;
};
struct Mod_Region {
    // Guest memory: a snapshot area (snapshots, rollback frames and state
    // files carry the mods' data and stack with the rest of the machine).
    std::span<uint8_t> bytes;
    uint32_t size = 0;
    std::vector<uint8_t> marks;  // one per word: 1 where a mod function lies
    std::vector<Mod_Span> spans;
    std::vector<cpu::Native_Fn> natives;  // one per word once the first is set
    std::vector<Mod_Region_Image> images;
    uint32_t guard_offset = 0;
    uint32_t stack_top = 0;
};
extern Mod_Region mod_region;
extern uint64_t mod_native_calls;
extern uint64_t mod_interp_calls;

std::string mod_ram_load(std::span<const mods::Mod_Image> images, std::span<const std::string> ids);
uint32_t mod_func_words(uint32_t address);
cpu::Native_Fn mod_native_lookup(uint32_t address);
cpu::Native_Fn mod_native_enter(uint32_t address);
// The bus's check before a store into the region (fatal on mod code).
void mod_code_check(uint32_t address, uint32_t bytes);
void mod_stack_check(uint32_t hook_address);
void mod_ram_free();

// ---------------------------------------------------------------------------
// Hook rows and the dispatcher.

struct Hook_Row {
    mods::Hook_Chain chain;
    cpu::Native_Fn game = nullptr;
    std::vector<cpu::Native_Fn> before_natives, after_natives;
    cpu::Native_Fn replacement_native = nullptr;
};
// Lives in the stack frame of the dispatch that runs a replacement (row at
// or above 0) or a hooked function's own code (row -1); mod_frame_top of the
// kernel points at the innermost.
struct Replace_Frame {
    int64_t row;
    int64_t depth;
    Replace_Frame* prev;
};
struct Hooks {
    cpu::Native_Fn trampolines[HOOK_SLOTS] = {};
    std::vector<Hook_Row> rows;
    std::unordered_map<uint32_t, uint32_t> row_map;
    uint32_t program = 0;
    // The interpreter's entries that the fallbacks stand in front of.
    void (*interp_call)(uint32_t) = nullptr;
    void (*interp_jump)(uint32_t) = nullptr;
};
extern Hooks hooks;

void hook_trampolines_fill();
void mod_call_fallback(uint32_t address);
void mod_jump_fallback(uint32_t address);
// Forgets the rows and the fallbacks, and puts the game's own entries back in
// the function table, for tests that install again.
void hooks_clear();

// ---------------------------------------------------------------------------
// Installation.
void mod_settings_apply(const Mod_Set& set);
std::string mod_install(const Mod_Set& set, std::vector<mods::Hook_Chain>&& chains, uint32_t boot_program);
// The set that mods_load keeps for the run.
extern Mod_Set mods_kept;

}  // namespace ps2::native
