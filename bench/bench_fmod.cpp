// Sound library mixing cost beside the SPU2's: all 64 library voices playing
// a looping PS-ADPCM bank sample at rates from 11 to 96 kHz (so that every
// frame interpolates), panned across, each feeding the reverb, mixed one
// vertical blank at a time; then the SPU2's 48 voices with reverb on both
// cores in the same process. Everything is set up through the library's
// own commands on IOP memory. Prints the time of one vertical blank of
// sound, its share of the vertical blank's real-time length and the cost
// per voice of each, with their ratio (processor time of one core).
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "bench/bench_spu_data.h"
#include "bench/bench_util.h"
#include "core/core_snap.h"
#include "ps2/iop/iop.h"
#include "ps2/iop/sound/sound.h"
#include "ps2/iop/spu2/spu2.h"
#include "ps2/mem/mem.h"
#include "psx/cpu/cpu.h"

namespace {

using namespace ps2::iop;

void put32(uint32_t at, uint32_t v) { std::memcpy(iop_span_w(at, 4).data(), &v, 4); }

// One request packet at the command buffer's address.
void command(int32_t op, std::initializer_list<uint32_t> payload) {
    constexpr uint32_t at = 0x1F000;
    std::memset(iop_span_w(at, 96).data(), 0, 96);
    put32(at + 20, uint32_t(op));
    uint32_t a = at + 32;
    for (uint32_t v : payload) put32(a, v), a += 4;
    sound::fmod_command(0x10, 0, at);
}

// 64 KiB of noise-like blocks with every filter and shift, in one looping
// sample of an FSB3 bank at IOP address 0x100000.
uint32_t put_bank() {
    std::mt19937 rng(1);
    std::vector<uint8_t> data(0x10000);
    for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(rng());
    for (size_t b = 0; b < data.size(); b += 16) data[b] = uint8_t((b / 16 % 5) << 4 | (4 + b / 16 % 8));
    const uint32_t frames = uint32_t(data.size() / 16 * 28);
    std::vector<uint8_t> bank(24 + 64, 0);
    std::memcpy(bank.data(), "FSB3", 4);
    auto w32 = [&](size_t at, uint32_t v) { std::memcpy(&bank[at], &v, 4); };
    w32(4, 1);
    w32(8, 64);
    bank[24] = 64;
    std::memcpy(&bank[26], "noise", 5);
    w32(24 + 32, frames);
    w32(24 + 36, uint32_t(data.size()));
    w32(24 + 40, 0);
    w32(24 + 44, frames - 1);
    w32(24 + 48, 0x800002);
    w32(24 + 52, 44100);
    bank[24 + 56] = 255;
    bank[24 + 58] = 128;
    bank[24 + 62] = 1;
    bank.insert(bank.end(), data.begin(), data.end());
    std::memcpy(iop_span_w(0x100000, uint32_t(bank.size())).data(), bank.data(), bank.size());
    return uint32_t(bank.size());
}

double fmod_run(int64_t runs) {
    const uint32_t size = put_bank();
    command(0, {0, 64, 0, 0});
    command(9, {0, 0x100000, 0x8000, 0, size});
    command(60, {3, 0, 0, 0, 0x100});
    // The channel table: every voice started with its own rate and pan.
    constexpr uint32_t table = 0x200000;
    std::memset(iop_span_w(table, 208 + 112 * 64).data(), 0, 208 + 112 * 64);
    for (uint32_t i = 0; i < 64; ++i) {
        const uint32_t rec = table + 208 + 112 * i;
        put32(rec + 12, 0x1 | 0x4 | 0x10 | 0x20);
        put32(rec + 40, 0x5A000000);
        iop_span_w(rec + 56, 1)[0] = 200;
        iop_span_w(rec + 57, 1)[0] = uint8_t(i * 4);
        put32(rec + 64, 11025 + i * 1333);
    }
    command(27, {table, 0x100000});
    std::vector<int32_t> out;
    const int64_t warm = 60;
    double seconds = 0;
    for (int64_t vb = 1; vb <= warm + runs; ++vb) {
        out.assign(size_t(2 * spu2::vblank_samples(uint64_t(vb))), 0);
        const double t0 = cpu_seconds();
        sound::fmod_mix(out);
        const double t1 = cpu_seconds();
        if (vb > warm) seconds += t1 - t0;
    }
    return seconds / double(runs);
}

double spu_run(int64_t runs) {
    using namespace spu2;
    bench_spu_48_voices([](uint32_t v) { return 0x800 + 0x40 * v; });
    psx::cpu::state.cycles = 0;
    std::vector<int32_t> out;
    const int64_t warm = 60;
    double seconds = 0;
    for (int64_t vb = 1; vb <= warm + runs; ++vb) {
        psx::cpu::state.cycles += int64_t(VBLANK_PERIOD / 8);
        out.assign(size_t(2 * vblank_samples(uint64_t(vb))), 0);
        const double t0 = cpu_seconds();
        spu_mix(out);
        const double t1 = cpu_seconds();
        if (vb > warm) seconds += t1 - t0;
    }
    return seconds / double(runs);
}

}  // namespace

int main(int argc, char** argv) {
    const int64_t runs = argc > 1 ? std::max(1LL, std::atoll(argv[1])) : 1200;
    core::snap_init(core::SNAP_HEAP_SIZE);
    sif_snap();
    spu2::spu_snap();
    sif_init();
    ps2::mem::ram_init();
    const double real = double(VBLANK_PERIOD) / 294912000.0;
    const double f = fmod_run(runs);
    const double s = spu_run(runs);
    std::printf("fmod mix: 64 interpolating voices with reverb: %.1f us per vertical blank of sound, %.2f %% of "
                "its %.2f ms, %.2f us per voice\n",
                f * 1e6, 100.0 * f / real, real * 1e3, f * 1e6 / 64);
    std::printf("spu mix: 48 voices with reverb on both cores: %.1f us per vertical blank, %.2f us per voice\n",
                s * 1e6, s * 1e6 / 48);
    std::printf("fmod mix: %.2fx the SPU2's cost per voice (target at most 1.5x)\n", (f / 64) / (s / 48));
    return 0;
}
