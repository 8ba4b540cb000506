// Native code binding, mods and learning as the boot, the machine set-up and
// the host platform drive them: the EE runtime import table, reading the mods
// folder, loading native.bin, loading the mods and their native code, the
// pre-fatal hook procedure and the learned-records recorder's set-up; the
// memory procedures that generated code calls, the idle-loop spin probe, and
// the learned functions.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/core_native.h"
#include "core/core_co.h"
#include "ps2/cpu/cpu_calls.h"
#include "ps2/native/mods/mods.h"
#include "ps2/vu/vu.h"

namespace ps2::native {

// ---------------------------------------------------------------------------
// The EE runtime import table.

constexpr size_t NATIVE_IMPORT_COUNT = 125;
constexpr size_t VU_K_BYTES = 576;
// A procedure's shape as an identifier: its u32 argument count and whether it
// returns a value.
using Import_Signatures = std::unordered_map<std::string, int>;
constexpr int import_signature(uint8_t args, bool result) { return 2 * args + (result ? 1 : 0); }
// A fresh map of every EE import name; also rewrites the vu.k constants.
// With signatures given, each procedure's name is entered there too. With
// sysv, procedures are bound to their entries for x64_sysv code, else to
// those for x64_win code.
core::Import_Map native_imports(Import_Signatures* signatures = nullptr, bool sysv = false);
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
std::string hooked_set_check(std::span<const uint8_t> bytes, uint64_t hash,
                             uint32_t arch = core::NATIVE_ARCH_SYSV);
// The refusal of code built for the hooked set built (0: none) when the mods
// hook the set of hash.
std::string hooked_set_text(uint64_t built, uint64_t hash);
// The span's ranges with their words in the image's pool.
std::vector<vu::Micro_Range> span_ranges(const core::Native_Image& image, const core::Native_Span& span);
// Registers the image's compiled VU programs with the units.
void vu_programs_register(const core::Native_Image& image);

// Fastmem: the fault sites of code mapped at code, served from now on by
// the SIGSEGV handler (installed on first use; it hands every fault that is
// not its own to the handler before it). Sites stay until cleared.
void fault_sites_add(const uint8_t* code, std::span<const core::Native_Fault> sites);
void fault_sites_clear();
// How many faults the handler has sent to their recovery code.
uint64_t fault_sites_served();

// The mods as read from their folder (the mods package).
using mods::Mod_Set;
using mods::Mods_Read;
using mods::mods_read;
using mods::mod_hooks_hash;
// Logs a non-empty set as "<component>: mod set %016x (%d mods)" and keeps
// its hash in mod_set_hash for netplay and the reports.
void mods_note(const Mod_Set& set, std::string_view component);
// Maps native.bin, binds its imports and registers its functions and VU
// programs; every failure is one "native:" line and false. The runner reads
// x64_sysv files; the benchmark and the tests may bind an x64_win file
// (core::NATIVE_ARCH), which is then entered by the Windows convention.
bool load_native(const std::string& path, uint64_t hooks_hash, uint32_t arch = core::NATIVE_ARCH_SYSV);
// Takes the set: after a successful installation it stays for the run.
std::string mods_load(Mod_Set&& set);
std::string load_mods(const std::string& path);
// The native entry of the mod function at a word address of the mod
// region (the mods blob's loader sets them), and the hook rows' native
// entries filled from them.
void mod_native_set(uint32_t address, cpu::Native_Fn entry);
void mod_native_resolve();
// The pre-fatal hook: hands the framework's fatal message to the EE fatal stop.
[[noreturn]] void native_fail(const std::string& message);
uint32_t learn_read_word(uint32_t address);
void mod_ram_stats();
extern uint64_t mod_set_hash;

// ---------------------------------------------------------------------------
// The memory procedures that generated native code calls (bound by name as
// ps2.rd8 ... ps2.sdr). They take register operands by number and go through
// the fast path (plain RAM below fast_lim, then the scratchpad) before the
// bus. All use the Windows x64 convention of generated code.
ZL_MS_ABI uint32_t rd8(uint32_t a);
ZL_MS_ABI uint32_t rd8s(uint32_t a);
ZL_MS_ABI uint32_t rd16(uint32_t a);
ZL_MS_ABI uint32_t rd16s(uint32_t a);
ZL_MS_ABI uint32_t rd32(uint32_t a);
ZL_MS_ABI void wr8(uint32_t a, uint32_t v);
ZL_MS_ABI void wr16(uint32_t a, uint32_t v);
ZL_MS_ABI void wr32(uint32_t a, uint32_t v);
ZL_MS_ABI void ld(uint32_t a, uint32_t reg);
ZL_MS_ABI void sd(uint32_t a, uint32_t reg);
ZL_MS_ABI void lq(uint32_t a, uint32_t reg);
ZL_MS_ABI void sq(uint32_t a, uint32_t reg);
ZL_MS_ABI void lqc2(uint32_t a, uint32_t vf);
ZL_MS_ABI void sqc2(uint32_t a, uint32_t vf);
ZL_MS_ABI void lwl(uint32_t a, uint32_t reg);
ZL_MS_ABI void lwr(uint32_t a, uint32_t reg);
ZL_MS_ABI void ldl(uint32_t a, uint32_t reg);
ZL_MS_ABI void ldr(uint32_t a, uint32_t reg);
ZL_MS_ABI void swl(uint32_t a, uint32_t reg);
ZL_MS_ABI void swr(uint32_t a, uint32_t reg);
ZL_MS_ABI void sdl(uint32_t a, uint32_t reg);
ZL_MS_ABI void sdr(uint32_t a, uint32_t reg);

// ---------------------------------------------------------------------------
// The code watch: a native function whose guest words changed runs in the
// interpreter until they are restored.

struct Text_Watch_Stats {
    uint64_t functions;     // watched
    uint64_t redirectable;  // of those, with an entry that a redirection can take
    uint64_t drops;
    uint64_t restores;
    uint64_t stores;  // stores compared with a function's words
    uint64_t logged;
};
// Marks the text pages of the image's functions (load_native calls it after
// the function table is filled); the first full settle, once the program is
// in RAM, starts the watch.
void text_watch_load(const core::Native_Image& image);
// Forgets every watched function and clears the text marks.
void text_watch_reset();
bool text_dropped(uint32_t entry);
Text_Watch_Stats text_watch_stats();

// ---------------------------------------------------------------------------
// The idle-loop spin probe: native code counts its short backward jumps on
// spin_tick (the data import ps2.spin_tick) and calls spin_probe (the import
// ps2.spin_probe) when the count runs out; the interpreter counts through
// spin_loop_tick.

extern int32_t spin_tick;
// EE cycles the probe skipped, for the statistics.
extern int64_t spin_skipped;
// Off when the setting SPIN is "0".
extern bool spin_on;

uint32_t spin_probe(uint32_t edge);
void spin_loop_tick(uint32_t from, uint32_t to);
// Reads SPIN and starts the probe afresh.
void spin_init();

// ---------------------------------------------------------------------------
// Learned functions: native code for guest functions that stays valid only
// while guest memory holds the words it was compiled from.

// Generated code follows the Windows x64 convention.
// Held as the function table holds native code, and entered the same way
// (cpu::native_enter).
using Learned_Code = cpu::Native_Fn;

struct Learned_Fn {
    uint32_t start;                  // first guest word the variant was compiled from
    std::span<const uint32_t> words;  // the words it expects there
    Learned_Code code;
    uint32_t epoch;  // code_epoch when the words were last found in memory; 0 when loaded
    // Set once the words were found in memory: an epoch that happens to equal
    // the one at load time proves nothing about a variant never compared.
    bool verified;
    uint32_t gen;  // learned_gen when the words were last found in memory
};

bool load_learned_blob(std::span<const uint8_t> bytes, const char* name);
Learned_Code learned_find(uint32_t address);
// Each element is 24 bytes whose first u32 is a guest entry address.
struct Learned_Refused {
    uint32_t address;
    uint32_t rest[5];
};
static_assert(sizeof(Learned_Refused) == 24);
void learned_refuse(std::span<const Learned_Refused> list);
void learned_epoch_hook();
using cpu::learned_gen;

// Runtime imports of learned native code.
ZL_MS_ABI void learned_jr(uint32_t pc);
ZL_MS_ABI void learned_jr_to(uint32_t pc, uint32_t target);
ZL_MS_ABI void learned_goto(uint32_t pc, uint32_t target);
ZL_MS_ABI void learned_left();
ZL_MS_ABI Learned_Code learned_entry(uint32_t address);

// ---------------------------------------------------------------------------
// The hook table of the mods: a row for a hooked guest address, or -1.
int hook_row(uint32_t address);
void hook_dispatch(int row);

}  // namespace ps2::native
