// The incoming-line handler under the sanitizers: each input is a stream of
// launcher lines handed to a freshly started client, with the real rcheevos
// runtime and a 32 MiB guest memory, then a few frame steps evaluate
// whatever rules the lines set.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "achievements/achievements.h"
#include "achievements/achievements_internal.h"

namespace {

constexpr uint32_t RAM = 32u << 20;
std::vector<uint8_t>* ram;

uint32_t read_ram(uint32_t a, uint8_t* dst, uint32_t n, void*) {
    a &= 0x1FFFFFFF;
    if (!dst || n == 0 || a >= RAM) return 0;
    if (n > RAM - a) n = RAM - a;
    std::memcpy(dst, ram->data() + a, n);
    return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (!ram) {
        ram = new std::vector<uint8_t>(RAM);
        for (uint32_t k = 0; k < RAM; ++k) (*ram)[k] = uint8_t(k * 2654435761u >> 24);
        // A session that never connects: answers queue or drop as they would
        // while the launcher is away.
        ::setenv("LV_SESSION", "/nonexistent/zl-fuzz.sock", 1);
        achievements::ach_game("zandolin2-recomp", "0.1.6");
    }
    achievements::ach_start("ps2", read_ram, nullptr);
    const char* p = reinterpret_cast<const char*>(data);
    size_t start = 0;
    for (size_t k = 0; k <= size; ++k) {
        if (k == size || p[k] == '\n') {
            achievements::handle_line(p + start, k - start);
            start = k + 1;
        }
    }
    for (int f = 0; f < 3; ++f) {
        (*ram)[0x100000 + f] ^= 0xFF;
        achievements::ach_frame();
    }
    achievements::ach_stop();
    return 0;
}
