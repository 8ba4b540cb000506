// Fuzz target over the card code's outside input: the first byte picks
//   0: requests to the folder card server (64 bytes each: the function
//      number from the first byte, the rest the request with its name),
//   1: card commands of the controller manager on a present raw card
//      (64 bytes each: command, parameters, page data),
//   2: the bytes as a raw card image file, loaded,
//   3: the bytes as the journal beside a blank image, loaded.
// EE memory is a 32 MiB array here; whatever the input, nothing is written
// outside it or outside the card folder, and nothing runs unbounded.
#include <cstring>
#include <filesystem>
#include <unistd.h>
#include <vector>

#include "core/core_snap.h"
#include "ps2/iop/cards/cards_internal.h"
#include "ps2/iop/loader/loader.h"
#include "ps2/iop/sif/sif.h"

namespace {
constexpr uint32_t EE_SIZE = 32u << 20;
std::vector<uint8_t> ee_mem(EE_SIZE);
}  // namespace

namespace ps2::cpu {
int debug_level = 0;
}
namespace ps2::iop::sif {
Pad_Slot pad_slots[4];
bool ee_write(uint32_t addr, std::span<const uint8_t> bytes, const char*) {
    if (uint64_t(addr) + bytes.size() > EE_SIZE) return false;
    std::memcpy(ee_mem.data() + addr, bytes.data(), bytes.size());
    return true;
}
bool ee_read(uint32_t addr, std::span<uint8_t> bytes, const char*) {
    if (uint64_t(addr) + bytes.size() > EE_SIZE) return false;
    std::memcpy(bytes.data(), ee_mem.data() + addr, bytes.size());
    return true;
}
uint32_t buf_word(std::span<const uint8_t> b, size_t at) {
    if (at > b.size() || b.size() - at < 4) return 0;
    uint32_t v;
    std::memcpy(&v, b.data() + at, 4);
    return v;
}
void buf_set(std::span<uint8_t> b, size_t at, uint32_t v) {
    if (at > b.size() || b.size() - at < 4) return;
    std::memcpy(b.data() + at, &v, 4);
}
std::string buf_text(std::span<const uint8_t> b, size_t at, size_t max) {
    std::string s;
    for (size_t i = at; i < b.size() && s.size() < max && b[i]; ++i) s.push_back(char(b[i]));
    return s;
}
int32_t pad_player(uint32_t port, uint32_t slot) { return port == 0 && slot == 0 ? 0 : -1; }
uint8_t ds2_data_byte(int32_t, int) { return 0; }
bool mtap_command(uint32_t, std::span<uint8_t>) { return true; }
}  // namespace ps2::iop::sif
namespace ps2::iop::loader {
Irx_Parse irx_parse(std::span<const uint8_t>) { return {}; }
}  // namespace ps2::iop::loader

namespace cards = ps2::iop::cards;

namespace {

std::string folder() {
    static const std::string dir = "/tmp/zl_fuzz_cards_" + std::to_string(getpid());
    // The folder goes when the run ends.
    static const struct Gone {
        ~Gone() { std::filesystem::remove_all(dir); }
    } gone;
    return dir;
}

void fresh(bool files) {
    static bool once = false;
    if (!once) {
        once = true;
        core::snap_init(core::SNAP_HEAP_SIZE);
        core::co_set_allocator(core::emu_allocator());
    }
    std::filesystem::remove_all(folder());
    if (files) std::filesystem::create_directories(folder());
    cards::cards_host_reset();
    cards::card_folder = folder();
    unsetenv("LW_MC");
}

void folder_server(const uint8_t* data, size_t size) {
    fresh(true);
    cards::mcserv_init();
    static constexpr uint32_t FNOS[16] = {1, 2, 2, 2, 3, 4, 5, 6, 6, 12, 13, 13, 14, 15, 18, 254};
    std::vector<uint8_t> buf(0xFF00);
    for (size_t at = 1; at + 64 <= size; at += 64) {
        std::fill(buf.begin(), buf.end(), uint8_t(0));
        std::memcpy(buf.data(), data + at, 64);
        const uint32_t fno = FNOS[data[at] & 15];
        cards::mc_server(fno, buf, 64);
        cards::mcraw_flush_all();
    }
    cards::mcserv_reboot();
}

void card_commands(const uint8_t* data, size_t size) {
    fresh(false);
    cards::mcraw_init(core::emu_allocator());
    core::writes_suppressed = true;  // the card in memory only
    cards::dbcman_reset();
    cards::mc2.fresh[0] = false;
    cards::Dbc_Socket& s = cards::dbc.sockets[0];
    s.used = true, s.flags = 1, s.type = 2, s.addr[0] = 0x100000, s.addr[1] = 0x200000;
    cards::dbc_assign();
    std::vector<uint8_t> buf(0xFF00);
    for (size_t at = 1; at + 64 <= size; at += 64) {
        std::fill(buf.begin(), buf.end(), uint8_t(0));
        std::memcpy(buf.data() + 4, data + at, 64);
        const uint32_t len = 4 + data[at + 1] * 4u + 600;  // the request's length, data included
        buf[4] &= 15;  // commands 0-15
        cards::dbc_server_131c(0, buf, std::min<uint32_t>(len, 8336));
    }
    core::writes_suppressed = false;
}

void image_load(const uint8_t* data, size_t size, bool journal) {
    fresh(true);
    const std::string image = folder() + "/memcard0.ps2";
    const std::vector<uint8_t> blank(cards::MC_IMAGE, 0xFF);
    std::span<const uint8_t> bytes(data + 1, size - 1);
    if (journal) {
        core::write_atomic(image, blank);
        core::write_atomic(image + ".journal", bytes);
    } else {
        core::write_atomic(image, bytes);
    }
    cards::mcraw_init(core::emu_allocator());
    cards::mcraw_write(0, 5, std::span<const uint8_t>(data, std::min<size_t>(size, 528)));
    cards::mcraw_flush_all();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    switch (data[0] & 3) {
        case 0: folder_server(data, size); break;
        case 1: card_commands(data, size); break;
        case 2: image_load(data, size, false); break;
        case 3: image_load(data, size, true); break;
    }
    return 0;
}
