// Host-to-local transfer throughput of GS local memory (MiB/s of image
// data) for PSMCT32 and PSMT4, beside a plain memcpy of the same bytes; then,
// where a Vulkan device exists, the GPU renderer's road: the host's time per
// MiB of the same uploads (staging only; the GPU runs them later) against
// the software transfer's (the GPU's own work untimed), the same road with
// texture dumps or packs on (host copy and page tracking; target: the
// tracking adds at most 25 %), and whole frames of a 640 x 448 upload, the
// display composition and the read-back. Medians of five runs, the road's
// measures interleaved.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <vector>

#include "ps2/gs/gs.h"
#include "ps2/mem/mem_hw.h"

namespace gs = ps2::gs;

namespace {

double seconds_since(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// Starts a host-to-local transfer of a w x h rectangle of psm at (0, 0).
void upload_start(uint32_t psm, uint32_t w, uint32_t h) {
    gs::gs_reg_write(gs::REG_BITBLTBUF, uint64_t(0) << 32 | uint64_t(w / 64) << 48 | uint64_t(psm) << 56);
    gs::gs_reg_write(gs::REG_TRXPOS, 0);
    gs::gs_reg_write(gs::REG_TRXREG, uint64_t(w) | uint64_t(h) << 32);
    gs::gs_reg_write(gs::REG_TRXDIR, 0);
}

// Uploads the rectangle rounds times, in chunks of the given size; returns
// MiB/s of image data.
double upload(uint32_t psm, uint32_t w, uint32_t h, const std::vector<uint8_t>& data, size_t chunk, int rounds) {
    auto t = std::chrono::steady_clock::now();
    for (int r = 0; r < rounds; r++) {
        upload_start(psm, w, h);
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

double median5(double (*f)()) {
    double v[5];
    for (double& x : v) x = f();
    std::sort(v, v + 5);
    return v[2];
}

std::vector<uint8_t> ct32_data(1024 * 1024 * 4);

double ms_per_mib_sw() { return 1000.0 / upload(gs::PSM_CT32, 1024, 1024, ct32_data, 65536, 8); }

// The host's part only: each 4 MiB upload is staged while the GPU is idle,
// and the GPU's work (on lavapipe, the same CPU) runs untimed in between.
double ms_per_mib_gpu() {
    gs::hw_on = true;
    double seconds = 0;
    for (int r = 0; r < 8; r++) {
        gs::hw_download_all();
        auto t = std::chrono::steady_clock::now();
        upload(gs::PSM_CT32, 1024, 1024, ct32_data, 65536, 1);
        seconds += seconds_since(t);
    }
    gs::hw_download_all();
    gs::hw_on = false;
    return seconds * 1000 / (8.0 * double(ct32_data.size()) / (1 << 20));
}

// The same with texture dumps or packs on: the host copy of local memory is
// written too, and (with track) the page tracking sees every chunk as the
// renderer's upload hands it on, after the host copy has taken it. Without
// track the figure is the road's with its host copy alone.
double ms_per_mib_gpu_dumping(bool track) {
    gs::tdump_start();
    gs::hw_on = true;
    double seconds = 0;
    std::span<const uint32_t> px(reinterpret_cast<const uint32_t*>(ct32_data.data()), ct32_data.size() / 4);
    for (int r = 0; r < 8; r++) {
        gs::hw_download_all();
        auto t = std::chrono::steady_clock::now();
        upload_start(gs::PSM_CT32, 1024, 1024);
        for (size_t at = 0; at < px.size(); at += 16384) {
            gs::gs_image_write(std::span<const uint8_t>(ct32_data.data() + 4 * at, 65536));
            if (track) gs::tdump_transfer(gs::PSM_CT32, 0, 16, 0, 0, 1024, uint32_t(at), px.subspan(at, 16384));
        }
        seconds += seconds_since(t);
    }
    gs::hw_download_all();
    gs::hw_on = false;
    gs::tex_reset();
    return seconds * 1000 / (8.0 * double(ct32_data.size()) / (1 << 20));
}
double ms_per_mib_gpu_copy() { return ms_per_mib_gpu_dumping(false); }
double ms_per_mib_gpu_tracked() { return ms_per_mib_gpu_dumping(true); }

// The tracking's own share: the chunks alone, as the renderer hands them on.
double ms_per_mib_tracking() {
    gs::tdump_start();
    std::span<const uint32_t> px(reinterpret_cast<const uint32_t*>(ct32_data.data()), ct32_data.size() / 4);
    gs::xfer.w = 1024, gs::xfer.h = 1024;
    auto t = std::chrono::steady_clock::now();
    for (int r = 0; r < 8; r++)
        for (size_t at = 0; at < px.size(); at += 16384)
            gs::tdump_transfer(gs::PSM_CT32, 0, 16, 0, 0, 1024, uint32_t(at), px.subspan(at, 16384));
    double seconds = seconds_since(t);
    gs::tex_reset();
    return seconds * 1000 / (8.0 * double(ct32_data.size()) / (1 << 20));
}

// One frame: a 640 x 448 CT32 upload into the shown frame, its composition
// and presentation without a window, and the read-back of the picture.
double ms_per_frame_gpu() {
    static std::vector<uint8_t> frame(640 * 448 * 4, 0x5A);
    // Circuit 1 shows the 640 x 448 CT32 frame at block 0.
    uint64_t pmode = 1, dispfb = uint64_t(10) << 9, display = uint64_t(639) << 32 | uint64_t(447) << 44;
    std::memcpy(ps2::mem::gsregs + 0x00, &pmode, 8);
    std::memcpy(ps2::mem::gsregs + 0x70, &dispfb, 8);
    std::memcpy(ps2::mem::gsregs + 0x80, &display, 8);
    gs::hw_on = true;
    auto t = std::chrono::steady_clock::now();
    const int frames = 20;
    for (int i = 0; i < frames; i++) {
        upload(gs::PSM_CT32, 640, 448, frame, 65536, 1);
        gs::display_frame();
        gs::Readback r = gs::hw_readback();
        asm volatile("" ::"r"(r.pixels.data()) : "memory");
    }
    gs::hw_on = false;
    return seconds_since(t) * 1000 / frames;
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
    for (size_t i = 0; i < ct32_data.size(); i++) ct32_data[i] = uint8_t(i * 13);
    // The GPU road needs a device; the GS core takes it while hw_on is set.
    if (!gs::hw_init(nullptr, 1)) {
        std::printf("bench_gs_transfer: no Vulkan device, no GPU road\n");
        return 0;
    }
    gs::hw_on = false;
    // The measures in turn, five times, so that they share the machine's
    // load; each figure is the median of its five.
    double (*const measures[5])() = {ms_per_mib_sw, ms_per_mib_gpu, ms_per_mib_gpu_copy, ms_per_mib_gpu_tracked,
                                      ms_per_mib_tracking};
    double runs[5][5];
    for (int run = 0; run < 5; run++)
        for (int m = 0; m < 5; m++) runs[m][run] = measures[m]();
    double med[5];
    for (int m = 0; m < 5; m++) {
        std::sort(runs[m], runs[m] + 5);
        med[m] = runs[m][2];
    }
    const double sw = med[0], gpu = med[1], copied = med[2], tracked = med[3], alone = med[4];
    std::printf("  GPU road, PSMCT32 1024x1024: host %.3f ms/MiB, software transfer %.3f ms/MiB (%.2fx, target <= 1x)\n",
                gpu, sw, gpu / sw);
    std::printf("  texture tracking alone, PSMCT32 1024x1024 in 64 KiB chunks: %.3f ms/MiB (+%.0f %% of the GPU road, "
                "+%.0f %% of the software transfer)\n",
                alone, alone / gpu * 100, alone / sw * 100);
    // With dumps or packs on, the road writes the host copy of local memory
    // too; the tracking's share is the tracked road beside that one.
    std::printf("  GPU road with dumps or packs on: host %.3f ms/MiB with its host copy, %.3f ms/MiB with the page "
                "tracking too (%+.0f %%, target <= +25 %%)\n",
                copied, tracked, (tracked / copied - 1) * 100);
    std::printf("  GPU road, frame of upload 640x448 + composition + read-back: %.2f ms\n", median5(ms_per_frame_gpu));
    return 0;
}
