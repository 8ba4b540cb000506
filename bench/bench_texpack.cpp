// A texture pack job beside libpng's own decode of its file: one 64 x 64
// texture replaced at 4 times its size (a 256 x 256 RGBA PNG of noise and
// flat areas, written by the project's PNG writer). The job reads, checks,
// decodes, converts alpha and builds eight levels; the target is at most
// 1.5 times the decode alone. Medians of nine runs.
#include <png.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <vector>

#include "core/core.h"
#include "ps2/gs/gs.h"

namespace gs = ps2::gs;

namespace {

double seconds_since(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

template <typename F>
double median9_ms(F f) {
    double v[9];
    for (double& x : v) {
        auto t = std::chrono::steady_clock::now();
        f();
        x = seconds_since(t) * 1000;
    }
    std::sort(v, v + 9);
    return v[4];
}

}  // namespace

int main() {
    const uint32_t W = 64, H = 64, S = 2, PW = W << S, PH = H << S;
    std::vector<uint8_t> px(size_t(PW) * PH * 4);
    std::minstd_rand r(5);
    for (size_t i = 0; i < px.size(); i++) px[i] = (i / 4096) % 2 ? uint8_t(r()) : uint8_t(i / 1024);
    std::string path = "/tmp/bench_texpack_" + std::to_string(getpid()) + ".png";
    if (!core::png_write(path, px, int(PW), int(PH), 4)) return 1;
    std::ifstream in(path, std::ios::binary);
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<uint8_t> out(px.size());
    double decode = median9_ms([&] {
        png_image im;
        std::memset(&im, 0, sizeof im);
        im.version = PNG_IMAGE_VERSION;
        png_image_begin_read_from_memory(&im, bytes.data(), bytes.size());
        im.format = PNG_FORMAT_RGBA;
        png_image_finish_read(&im, nullptr, out.data(), 0, nullptr);
    });
    double job = median9_ms([&] {
        gs::Tpack_Job j{};
        j.width = W, j.height = H;
        j.files = {{path, 0, 0, W, H}};
        gs::tpack_job(j);
        if (!j.ok) std::abort();
    });
    std::remove(path.c_str());
    std::printf("bench_texpack: 64x64 texture from a 256x256 PNG of %zu bytes\n", bytes.size());
    std::printf("  libpng decode %.3f ms, pack job %.3f ms (%.2fx, target <= 1.5x)\n", decode, job, job / decode);
    return 0;
}
