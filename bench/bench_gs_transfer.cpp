// Host-to-local transfer throughput of GS local memory (MiB/s of image
// data) for PSMCT32 and PSMT4, beside a plain memcpy of the same bytes.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <vector>

#include "ps2/gs/gs.h"

namespace gs = ps2::gs;

namespace {

double seconds_since(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// Uploads a w x h rectangle of psm at (0, 0) rounds times, in chunks of the
// given size; returns MiB/s of image data.
double upload(uint32_t psm, uint32_t w, uint32_t h, const std::vector<uint8_t>& data, size_t chunk, int rounds) {
    auto t = std::chrono::steady_clock::now();
    for (int r = 0; r < rounds; r++) {
        gs::gs_reg_write(gs::REG_BITBLTBUF, uint64_t(0) << 32 | uint64_t(w / 64) << 48 | uint64_t(psm) << 56);
        gs::gs_reg_write(gs::REG_TRXPOS, 0);
        gs::gs_reg_write(gs::REG_TRXREG, uint64_t(w) | uint64_t(h) << 32);
        gs::gs_reg_write(gs::REG_TRXDIR, 0);
        for (size_t at = 0; at < data.size(); at += chunk)
            gs::gs_image_write(std::span<const uint8_t>(data.data() + at, std::min(chunk, data.size() - at)));
    }
    return double(data.size()) * rounds / (1 << 20) / seconds_since(t);
}

double copy(const std::vector<uint8_t>& data, int rounds) {
    auto t = std::chrono::steady_clock::now();
    for (int r = 0; r < rounds; r++) {
        std::memcpy(gs::vram, data.data(), data.size());
        asm volatile("" ::: "memory");
    }
    return double(data.size()) * rounds / (1 << 20) / seconds_since(t);
}

}  // namespace

int main() {
    gs::state.write = gs::sw_reg_write;
    gs::state.transfer = gs::transfer;
    const int rounds = 40;
    std::vector<uint8_t> ct32(1024 * 1024 * 4), t4(2048 * 2048 / 2);
    for (size_t i = 0; i < ct32.size(); i++) ct32[i] = uint8_t(i * 13);
    for (size_t i = 0; i < t4.size(); i++) t4[i] = uint8_t(i * 7);
    std::printf("bench_gs_transfer: host-to-local, 64 KiB chunks\n");
    std::printf("  PSMCT32 1024x1024  %8.0f MiB/s   memcpy %8.0f MiB/s\n", upload(gs::PSM_CT32, 1024, 1024, ct32, 65536, rounds),
                copy(ct32, rounds));
    std::printf("  PSMT4   2048x2048  %8.0f MiB/s   memcpy %8.0f MiB/s\n", upload(gs::PSM_T4, 2048, 2048, t4, 65536, rounds),
                copy(t4, rounds));
    return 0;
}
