// The GPU renderer on lavapipe beside the software renderer on a heavy
// scene: every 640 x 448 frame clears and then draws thousands of textured,
// alpha-blended, depth-tested triangles through GS register writes. Shows
// frames per second of the software renderer (default bands) and of the
// GPU renderer at scale 1 (until the frame's GPU work has finished), and
// the host's recording time per GPU frame (the thread's processor time
// spent turning the frame into vertices, records and commands). Target:
// recording at most 0.25 x the software renderer's frame time. Medians of
// five interleaved runs.
#include <chrono>
#include <cstdio>
#include <vector>

#include "bench_util.h"
#include "ps2/gs/gs.h"

namespace gs = ps2::gs;

namespace {

constexpr int W = 640, H = 448, TRIS = 3000, FRAMES = 4;

void reg(uint8_t r, uint64_t v) { gs::gs_reg_write(r, v); }
uint64_t xyz(uint32_t x, uint32_t y, uint32_t z) { return uint64_t(z) << 32 | (y * 16) << 16 | (x * 16); }

uint32_t seed = 1;
uint32_t rnd(uint32_t n) {
    seed = seed * 1103515245u + 12345u;
    return (seed >> 8) % n;
}

void upload_texture() {
    reg(0x50, uint64_t(0x2000 | 1 << 16) << 32);  // BITBLTBUF: CT32 at block 0x2000, width 64
    reg(0x51, 0);
    reg(0x52, 64 | uint64_t(64) << 32);
    reg(0x53, 0);
    std::vector<uint8_t> px(64 * 64 * 4);
    for (size_t i = 0; i < px.size(); i++) px[i] = uint8_t(i * 131 + 7);
    gs::gs_image_write(px);
}

void frame() {
    seed = 1;
    reg(0x1A, 1);
    reg(0x18, 0);
    reg(0x4C, 10ull << 16);                       // FRAME: CT32, 640 wide
    reg(0x4E, 150 | 1ull << 24);                  // ZBUF: Z24 at page 150, written
    reg(0x40, 0x01BF0000027F0000ull);             // SCISSOR 640 x 448
    reg(0x46, 1);
    reg(0x47, 0x30000);                           // depth test always: the clear
    reg(0x00, 6);
    reg(0x01, 0x80302010);
    reg(0x05, xyz(0, 0, 0));
    reg(0x05, xyz(W, H, 0));
    reg(0x47, 0x50000);                           // depth test GEQUAL
    reg(0x42, 0x44 | uint64_t(0x80) << 32);       // ALPHA: (Cs - Cd) x As + Cd
    reg(0x06, 0x2000 | 1 << 14 | 6 << 26 | uint64_t(6) << 30 | uint64_t(1) << 34);  // TEX0 64 x 64 modulate
    reg(0x14, 0);
    reg(0x08, 0);
    reg(0x00, 3 | 1 << 3 | 1 << 4 | 1 << 6 | 1 << 8);  // Gouraud, textured, blended, UV
    for (int i = 0; i < TRIS; i++) {
        uint32_t cx = rnd(W - 60), cy = rnd(H - 60), z = rnd(1 << 24);
        for (int k = 0; k < 3; k++) {
            reg(0x01, 0x40000000u | rnd(1 << 24));
            reg(0x03, uint64_t(rnd(1024)) << 16 | rnd(1024));
            reg(0x05, xyz(cx + rnd(60), cy + rnd(60), z));
        }
    }
}

}  // namespace

int main() {
    gs::state.write = gs::sw_reg_write;
    gs::state.transfer = gs::transfer;
    gs::band_set(4);
    upload_texture();
    std::vector<double> sw_fps, vk_fps, rec_ms, sw_ms;
    bool have_gpu = false;
    for (int run = 0; run < 5; run++) {
        gs::hw_on = false;
        auto t = std::chrono::steady_clock::now();
        for (int f = 0; f < FRAMES; f++) frame();
        gs::band_drain();
        double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
        sw_fps.push_back(FRAMES / s);
        sw_ms.push_back(s * 1e3 / FRAMES);
        if (run == 0) {
            gs::band_stop();
            have_gpu = gs::hw_init(nullptr, 1);
            if (have_gpu) upload_texture();
        }
        if (!have_gpu) continue;
        gs::hw_on = true;
        gs::gs_gen++;
        t = std::chrono::steady_clock::now();
        double cpu = 0;
        for (int f = 0; f < FRAMES; f++) {
            double c0 = cpu_seconds();
            frame();
            cpu += cpu_seconds() - c0;
            gs::hw_download_all();  // the frame's GPU work finished
        }
        s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
        vk_fps.push_back(FRAMES / s);
        rec_ms.push_back(cpu * 1e3 / FRAMES);
        gs::hw_on = false;
        gs::gs_gen++;
        if (run == 0) gs::band_set(4);
    }
    std::printf("%d textured, blended, depth-tested triangles a 640 x 448 frame\n", TRIS);
    std::printf("software renderer (4 bands)   %8.2f frames/s  %8.2f ms/frame\n", median(sw_fps), median(sw_ms));
    if (!have_gpu) {
        std::printf("no Vulkan device: the GPU renderer was not measured\n");
        return 0;
    }
    double rec = median(rec_ms);
    std::printf("GPU renderer (scale 1)        %8.2f frames/s\n", median(vk_fps));
    std::printf("host recording                %8.2f ms/frame  %.2f x the software frame (target <= 0.25)\n", rec,
                rec / median(sw_ms));
    return 0;
}
