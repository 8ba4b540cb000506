// SPU2 mixing cost: all 48 voices playing looping ADPCM data at different
// pitches, with envelopes, volume sweeps, the effect send and reverb on
// both cores, mixed one vertical blank at a time as the host asks. Prints
// the time of one vertical blank of sound and its share of the vertical
// blank's real-time length (processor time of one core). Under
//   valgrind --tool=callgrind --collect-atstart=no bench_spu 100
// each case's measured mixes are dumped apart, for instruction counts that
// other work on the machine does not change.
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#if __has_include(<valgrind/callgrind.h>)
#include <valgrind/callgrind.h>
#else
#define CALLGRIND_TOGGLE_COLLECT
#define CALLGRIND_DUMP_STATS_AT(what)
#endif

#include "bench/bench_spu_data.h"
#include "bench/bench_util.h"
#include "core/core_snap.h"
#include "ps2/iop/spu2/spu2.h"
#include "psx/cpu/cpu.h"

namespace {

using namespace ps2::iop;
using namespace ps2::iop::spu2;

// Mixes runs vertical blanks with every voice keyed on at a pitch from
// pitch_of(voice number 0-47); returns the seconds per vertical blank.
double run(uint32_t (*pitch_of)(uint32_t), const char* what, int64_t runs) {
    bench_spu_48_voices(pitch_of);
    psx::cpu::state.cycles = 0;
    std::vector<int32_t> out;
    const int64_t warm = 60;
    double seconds = 0;
    int64_t active = 0;
    for (int64_t vb = 1; vb <= warm + runs; ++vb) {
        psx::cpu::state.cycles += int64_t(VBLANK_PERIOD / 8);
        out.assign(size_t(2 * vblank_samples(uint64_t(vb))), 0);
        if (vb > warm) CALLGRIND_TOGGLE_COLLECT;
        const double t0 = cpu_seconds();
        spu_mix(out);
        const double t1 = cpu_seconds();
        if (vb > warm) CALLGRIND_TOGGLE_COLLECT;
        if (vb > warm) seconds += t1 - t0;
    }
    CALLGRIND_DUMP_STATS_AT(what);
    for (const auto& core : spu.voices)
        for (const Spu_Voice& v : core) active += v.phase != Spu_Phase::Stopped;
    const double per_vblank = seconds / double(runs);
    const double real = double(VBLANK_PERIOD) / 294912000.0;
    std::printf("spu mix, %s: %lld of 48 voices active, reverb on both cores: %.1f us per vertical blank of "
                "sound, %.2f %% of its %.2f ms\n",
                what, static_cast<long long>(active), per_vblank * 1e6, 100.0 * per_vblank / real, real * 1e3);
    return per_vblank;
}

}  // namespace

int main(int argc, char** argv) {
    // The number of measured vertical blanks: fewer for a run under callgrind.
    const int64_t runs = argc > 1 ? std::max(1LL, std::atoll(argv[1])) : 1200;
    core::snap_init(core::SNAP_HEAP_SIZE);
    spu_snap();
    // Sample rates from 24 to 72 kHz, as game sounds have them; then every
    // voice at the highest pitch, almost four source samples per output.
    run([](uint32_t n) { return 0x800 + 0x40 * n; }, "pitches 0x0800-0x13C0", runs);
    run([](uint32_t) { return 0x3FFFu; }, "all at pitch 0x3FFF", runs);
    std::printf("spu mix: target under 5 %% of one core\n");
    return 0;
}
