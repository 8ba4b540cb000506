// The generator end to end over the large discovery executable: discovery,
// lowering, emission and writing native.bin, as the preparation tool runs
// it; prints the time and the output size (target: under 10 s).
#include <chrono>
#include <cstdio>
#include <filesystem>

#include "recomp/r5900/r5900.h"

int main(int argc, char** argv) {
    const std::string out = (std::filesystem::temp_directory_path() / "bench_prepare_native.bin").string();
    recomp::mips::Gen_Run run{"bench_prepare",
                              {{"exe", argc > 1 ? argv[1] : ZL_DISCOVER_IMAGE}, {"native_arch", "x64_win"},
                               {"native_out", out}, {"native_vu", "true"}, {"cycles_per_insn", "1"}, {"quiet", "true"}}};
    const auto t0 = std::chrono::steady_clock::now();
    recomp::r5900::generate(run);
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::error_code ec;
    const uintmax_t size = std::filesystem::file_size(out, ec);
    std::printf("prepare: %.3f s for discovery, lowering, emission and writing; native.bin %ju bytes (target: under 10 s)\n",
                s, ec ? uintmax_t(0) : size);
    std::filesystem::remove(out, ec);
    return 0;
}
