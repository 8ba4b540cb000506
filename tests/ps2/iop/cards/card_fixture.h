// The card models on a fresh IOP with EE memory, each case with a card
// folder of its own that starts empty.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "ps2/iop/cards/cards_internal.h"
#include "ps2/mem/mem.h"
#include "tests/discs/disc_fixture.h"
#include "tests/ps2/iop/iop_machine.h"

namespace card_test {

namespace fs = std::filesystem;
namespace cards = ps2::iop::cards;

// A fresh folder named after the running test; the card models set up on it
// (the files placed there before by the case's own code are read).
inline std::string card_dir_for_test() {
    const auto* info = testing::UnitTest::GetInstance()->current_test_info();
    return testing::TempDir() + "cards_" + std::to_string(getpid()) + "_" + info->test_suite_name() + "_" +
           info->name();
}

// Removed when the process ends, with the scratch folders.
inline std::string fresh_folder() {
    const std::string dir = card_dir_for_test();
    fs::remove_all(dir);
    fs::create_directories(dir);
    disc_fixture::scratch_dirs().dirs.push_back(dir);
    return dir;
}

// Sets the machine up on the folder: the IOP reset, EE memory, both models.
inline void fresh_cards(const std::string& dir) {
    iop_test::fresh_iop();
    static bool registered = false;
    if (!registered) {
        registered = true;
        cards::mcserv_snap();
        cards::mcraw_snap();
        cards::dbcman_snap();
    }
    ps2::mem::ram_init();
    std::memset(ps2::mem::ram_base, 0, ps2::mem::RAM_SIZE);
    unsetenv("LW_MC");
    core::writes_suppressed = false;
    cards::cards_host_reset();
    cards::card_folder = dir;
    cards::mcserv_init();
    cards::mcraw_init(core::emu_allocator());
}

inline std::vector<uint8_t> file_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}
inline void put_file(const std::string& path, const std::vector<uint8_t>& bytes) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

inline void put32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
    if (b.size() < at + 4) b.resize(at + 4);
    std::memcpy(b.data() + at, &v, 4);
}
inline uint32_t get32(std::span<const uint8_t> b, size_t at) {
    uint32_t v = 0;
    if (at + 4 <= b.size()) std::memcpy(&v, b.data() + at, 4);
    return v;
}
inline uint8_t* ee(uint32_t a) { return ps2::mem::ram_base + a; }

}  // namespace card_test
