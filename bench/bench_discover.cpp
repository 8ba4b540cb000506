// Function discovery over a large cross-compiled executable: prints the
// functions found and the code throughput. The image is made at build time
// by make_discover_image.py (a path on the command line overrides it).
#include <chrono>
#include <cstdio>

#include "recomp/mips/mips_discover.h"

int main(int argc, char** argv) {
    using namespace recomp::mips;
    Gen_Run run;
    run.name = "bench_discover";
    run.options["exe"] = argc > 1 ? argv[1] : ZL_DISCOVER_IMAGE;
    Image image = load_elf(run);
    Code_Ranges cr = code_ranges(run, image);
    uint64_t bytes = 0;
    for (const Code_Range& r : cr.ranges) bytes += r.hi - r.lo;

    double best = 1e30;
    size_t funcs = 0, insns = 0;
    for (int rep = 0; rep < 3; ++rep) {
        auto t0 = std::chrono::steady_clock::now();
        Discovery d = discover_module(run, image);
        double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        if (s < best) best = s;
        funcs = d.funcs.size();
        insns = 0;
        for (const Func* f : d.funcs) insns += f->insns.size();
        discovery_free(d);
    }
    double mib = double(bytes) / (1024.0 * 1024.0);
    std::printf("discover: %.2f MiB of code, %zu functions, %zu instructions\n", mib, funcs, insns);
    std::printf("discover: %.3f s, %.1f MB/s (target: 16 MiB under 2 s)\n", best, double(bytes) / 1e6 / best);
    return 0;
}
