// A pack job on any file: three bytes choose the texture's size and a patch
// rectangle, the rest is the file, which the job reads as both the texture's
// base file and its patch. The header check, the decoder and the
// composition must refuse or use it without reading or writing out of
// bounds, and whatever comes out has the size of its eight levels.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "ps2/gs/texdump_internal.h"

namespace gs = ps2::gs;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 3) return 0;
    static const std::string path = [] {
        std::atexit([] { std::remove(("/tmp/fuzz_tpack_job_" + std::to_string(getpid()) + ".png").c_str()); });
        return "/tmp/fuzz_tpack_job_" + std::to_string(getpid()) + ".png";
    }();
    uint32_t tw = data[0] % 5, th = (data[0] >> 4) % 5;
    uint32_t W = 1u << tw, H = 1u << th;
    uint32_t x = data[1] % W, y = (data[1] >> 4) % H;
    uint32_t w = 1 + data[2] % (W - x), h = 1 + (data[2] >> 4) % (H - y);
    std::span<const uint8_t> file(data + 3, size - 3);
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return 0;
    std::fwrite(file.data(), 1, file.size(), f);
    std::fclose(f);
    gs::Png_Scale sc = gs::tpack_png_scale(file, W, H);
    if (sc.ok && sc.s > 3) std::abort();
    if (sc.ok) {
        gs::Png_Image d = gs::tpack_decode(file);
        if (d.ok && d.pixels.size() != size_t(d.width) * d.height) std::abort();
    }
    gs::Tpack_Job job{};
    job.width = W, job.height = H;
    job.files = {{path, 0, 0, W, H}, {path, x, y, w, h}};
    job.base.assign(size_t(W) * H, 0x80402010u);
    gs::tpack_job(job);
    if (job.ok) {
        if (job.scale > 3 || job.pixels.size() != gs::tpack_levels(W, H, job.scale).total) std::abort();
        for (uint32_t p : job.pixels)
            if ((p >> 24) > 128) std::abort();
    } else if (!job.pixels.empty()) {
        std::abort();
    }
    return 0;
}
