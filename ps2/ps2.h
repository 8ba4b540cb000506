// The EE machine as the runner sees it: the boot record and the boot.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace ps2 {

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

}  // namespace ps2
