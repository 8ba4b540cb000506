// The host-served IOP libraries' costs. cdvdman: 1024-sector reads of a
// disc image into IOP memory (MB/s), beside dd with 2048-byte blocks over
// the same image from the page cache (target at least 0.5x dd). ADX: 16
// stereo players at 44.1 kHz mixed one vertical blank at a time, beside the
// SPU2 mixing 16 voices as bench_spu sets them up (target at most the
// voices' cost). Times are the thread's processor time, medians of rounds.
//
// usage: bench_iop_hostlibs [disc image] (default: the test discs' cdvdman.iso)
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "bench/bench_spu_data.h"
#include "bench/bench_util.h"
#include "core/core_co.h"
#include "core/core_snap.h"
#include "ps2/cpu/cpu.h"
#include "ps2/iop/cdvd/cdvd.h"
#include "ps2/iop/iop.h"
#include "ps2/iop/sound/sound.h"
#include "ps2/iop/spu2/spu2.h"
#include "psx/cpu/cpu.h"

namespace {

using namespace ps2::iop;

// dd's own figure for the image from the page cache (after a warming pass).
double dd_mb_s(const std::string& image) {
    const std::string cmd = "dd if='" + image + "' of=/dev/null bs=2048 2>&1";
    std::vector<double> rates;
    for (int round = 0; round < 6; ++round) {
        FILE* p = ::popen(cmd.c_str(), "r");
        if (!p) return 0;
        // "N bytes (...) copied, S s, R MB/s"
        char line[512];
        double bytes = 0, secs = 0;
        while (std::fgets(line, sizeof line, p)) {
            const char* c = std::strstr(line, "copied, ");
            if (!c) continue;
            std::sscanf(line, "%lf", &bytes);
            std::sscanf(c + 8, "%lf", &secs);
        }
        ::pclose(p);
        if (round > 0 && secs > 0) rates.push_back(bytes / secs / 1e6);
    }
    return rates.empty() ? 0 : median(rates);
}

double cdvdman_mb_s(uint32_t sectors_total) {
    std::vector<double> rates;
    for (int round = 0; round < 7; ++round) {
        const double t0 = cpu_seconds();
        uint64_t bytes = 0;
        for (uint32_t lsn = 0; lsn < sectors_total; lsn += 1024) {
            psx::cpu::state.r[4] = int32_t(lsn);
            psx::cpu::state.r[5] = int32_t(std::min<uint32_t>(1024, sectors_total - lsn));
            psx::cpu::state.r[6] = 0x40000;
            psx::cpu::state.r[7] = 0;
            cdvd::cdvdman_fn(6);
            bytes += uint64_t(std::min<uint32_t>(1024, sectors_total - lsn)) * 2048;
        }
        const double t = cpu_seconds() - t0;
        if (round > 0) rates.push_back(double(bytes) / t / 1e6);
    }
    return median(rates);
}

// The SPU2 with 16 voices of looping noise-like ADPCM and reverb on both
// cores, as bench_spu plays its 48.
double spu_16_voices(int64_t runs) {
    using namespace ps2::iop::spu2;
    bench_spu_start();
    for (uint32_t c = 0; c < 2; ++c) {
        for (uint32_t v = 0; v < 8; ++v) {
            const uint32_t id = v << 1 | c;
            spu_set_voice_addr(0x2000 | id, 0x10000 + 0x400 * (v + 8 * c));
            spu_set_voice_param(0x0200 | id, 0x800 + 0x80 * (v + 8 * c));
            spu_set_voice_param(0x0300 | id, 0x1F0F);
            spu_set_voice_param(0x0400 | id, 0x1FC0);
            spu_set_voice_param(0x0000 | id, 0x3000);
            spu_set_voice_param(0x0100 | id, 0x3000);
        }
        spu_key_switch(0x1500 | c, 0xFF);
    }
    psx::cpu::state.cycles = 0;
    std::vector<int32_t> out;
    std::vector<double> per;
    for (int64_t vb = 1; vb <= 60 + runs; ++vb) {
        psx::cpu::state.cycles += int64_t(VBLANK_PERIOD / 8);
        out.assign(size_t(2 * vblank_samples(uint64_t(vb))), 0);
        const double t0 = cpu_seconds();
        spu_mix(out);
        if (vb > 60) per.push_back(cpu_seconds() - t0);
    }
    return median(per);
}

// 16 stereo players at 44.1 kHz whose rings are kept fed, mixed alone.
double adx_16_players(int64_t runs) {
    using namespace ps2::iop::sound;
    adx = Adx{};
    std::mt19937 rng(2);
    for (int32_t i = 0; i < 16; ++i) {
        adx.sj_list[2 * i] = Adx_Sjx{};
        adx.sj_list[2 * i].handle = 100 + 2 * i;
        adx.sj_list[2 * i].iop_sj = 1000 + 2 * i;
        adx.sj_list[2 * i + 1] = Adx_Sjx{};
        adx.sj_list[2 * i + 1].handle = 101 + 2 * i;
        adx.sj_list[2 * i + 1].iop_sj = 1001 + 2 * i;
        Adx_Rna& p = adx.rna_list[i];
        p = Adx_Rna{};
        p.handle = 1 + i;
        p.rate = 44100;
        p.channels = 2;
        p.sj[0] = 1000 + 2 * i;
        p.sj[1] = 1001 + 2 * i;
        p.playing = true;
        p.volume = 200;
        p.pan[0] = -7;
        p.pan[1] = 7;
        adx_ring_reset(adx_rings[i]);
        for (auto& ch : adx_rings[i].pcm_ring)
            for (int16_t& s : ch) s = int16_t(rng());
        adx_rings[i].written[0] = adx_rings[i].written[1] = 2048;
    }
    std::vector<int32_t> out;
    std::vector<double> per;
    for (int64_t vb = 1; vb <= 60 + runs; ++vb) {
        const int64_t frames = spu2::vblank_samples(uint64_t(vb));
        // What the pump would have pushed since the last block: the rate's share.
        for (Adx_Ring& r : adx_rings) r.written[0] = r.written[1] = r.written[0] + uint64_t(frames * 44100 / 48000 + 1);
        out.assign(size_t(2 * frames), 0);
        const double t0 = cpu_seconds();
        adx_mix(out);
        if (vb > 60) per.push_back(cpu_seconds() - t0);
    }
    return median(per);
}

}  // namespace

int main(int argc, char** argv) {
    const std::string image = argc > 1 ? argv[1] : std::string(ZL_BUILD_DIR) + "/discs/cdvdman.iso";
    core::snap_init(core::SNAP_HEAP_SIZE);
    core::co_set_allocator(core::emu_allocator());
    sif_snap();
    spu2::spu_snap();
    sif_init();
    if (!cdvd::disc_volume_open(image)) {
        std::fprintf(stderr, "bench_iop_hostlibs: cannot mount %s (ctest -R disc_cdvdman builds it)\n", image.c_str());
        return 1;
    }
    const uint32_t sectors = core::disc::sector_count(cdvd::mounted_disc);
    const double ours = cdvdman_mb_s(sectors), dd = dd_mb_s(image);
    std::printf("cdvdman reads: %u sectors in reads of 1024: %.0f MB/s; dd bs=2048 from the page cache: %.0f MB/s; "
                "%.2fx (target at least 0.5x)\n",
                sectors, ours, dd, dd > 0 ? ours / dd : 0.0);
    const double voices = spu_16_voices(600), players = adx_16_players(600);
    std::printf("adx mix: 16 stereo players at 44.1 kHz: %.1f us per vertical blank; the SPU2 with 16 voices: "
                "%.1f us; %.2fx (target at most 1x)\n",
                players * 1e6, voices * 1e6, players / voices);
    return 0;
}
