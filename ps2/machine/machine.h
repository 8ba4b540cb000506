// The EE machine as the runner sees it: the boot record and the boot.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace ps2::machine {

struct Learned_Extra {
    uint32_t address;
    uint32_t count;
};

// Every field may be left empty; the boot says what an empty one means.
struct Boot_Config {
    std::string disc;
    const char* title = nullptr;
    std::string native;
    void (*native_failed)() = nullptr;
    std::string learned_iop;
    void (*learned_iop_failed)() = nullptr;
    std::string learned_ee;
    void (*learned_ee_failed)() = nullptr;
    std::vector<Learned_Extra> learned_ee_extra;
    std::string cards_dir;
    bool (*on_start)() = nullptr;
    bool (*on_loaded)() = nullptr;
    std::string mods_dir;
    std::string mods_disc;
    std::string mods_blob;
    void (*mods_blob_failed)(const std::string& error) = nullptr;
    void (*on_vblank)() = nullptr;
    void (*on_exit)() = nullptr;
};

// Takes the game from the disc image to its first instruction. Returns only
// when the boot fails.
bool boot(const Boot_Config& cfg);

// Starts the boot program at its entry point on guest thread 1 inside the
// host loop; never returns.
[[noreturn]] void ee_start(uint32_t entry);
// The body of guest thread 1's coroutine; the argument is the entry address.
void thread_entry(void* entry);
// Reads a file of learned EE functions and loads it.
bool load_learned_ee(const std::string& path);

// The XXH3-64 of the disc id text; 0 when no id could be made.
extern uint64_t disc_hash;

// ---------------------------------------------------------------------------
// The machine: built once during the boot, before the host platform opens.
// Sets up the snapshot heap, registers every device's state in a fixed order
// (snapshots and save-state files rely on it), fills the bus slots and runs
// the device initialisers.
void init();
// An empty text when the machine state can be resumed in the native CPU
// model, else the reason.
std::string native_resume_restriction();
// Fills the save-state code's cells with the machine's procedures.
void state_hooks_set();

}  // namespace ps2::machine
