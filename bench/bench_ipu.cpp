// IPU decode speed: a 640x448 intra MPEG-2 stream made by ffmpeg is decoded
// by the test player with one IDEC per slice through the toIPU chain and the
// fromIPU channel, as a game plays a movie; prints frames per second (one
// core; real time is 60).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/core_snap.h"
#include "ps2/dma/dma.h"
#include "ps2/ipu/ipu.h"
#include "ps2/mem/mem.h"
#include "ps2/mem/mem_hw.h"
#include "tests/ps2/ipu/movie.h"

int main() {
    namespace mem = ps2::mem;
    core::snap_init(core::SNAP_HEAP_SIZE);
    mem::mem_snap();
    mem::hw_snap();
    ps2::dma::dma_snap();
    ps2::ipu::ipu_snap();
    mem::ram_init();
    const int frames = 60;
    std::vector<uint8_t> es = movie::ffmpeg(
        "-f lavfi -i testsrc2=s=640x448 -frames:v " + std::to_string(frames) +
            " -g 1 -q:v 3 -intra_matrix 8,16,19,22,26,27,29,34,16,16,22,24,27,29,34,37,19,22,26,27,29,34,34,38,"
            "22,22,26,27,29,34,37,40,22,26,27,29,32,35,40,48,26,27,29,32,35,40,48,58,26,27,29,34,38,46,56,69,"
            "27,29,35,38,46,56,69,83 -c:v mpeg2video -f mpeg2video",
        "bench.m2v");
    if (es.empty()) {
        std::fprintf(stderr, "bench_ipu: ffmpeg made no stream\n");
        return 1;
    }
    double best = 0;
    for (int run = 0; run < 5; run++) {
        auto t0 = std::chrono::steady_clock::now();
        movie::Result r = movie::decode(es, getenv("BDEC") == nullptr, false);
        double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        if (!r.error.empty() || r.pictures != frames) {
            std::fprintf(stderr, "bench_ipu: decode failed: %s (%d frames)\n", r.error.c_str(), r.pictures);
            return 1;
        }
        best = std::max(best, frames / s);
    }
    std::printf("ipu: 640x448 intra MPEG-2, %d frames of %zu bytes each: %.1f frames/s (%.2fx real time at 60)\n",
                frames, es.size() / frames, best, best / 60);
    return 0;
}
