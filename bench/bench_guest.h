// What the benchmarks of guest kernels share: the guest builds, made by the
// test fixtures' scripts (a missing one is built here with the same
// script), and a run of a MIPS III build under qemu-mipsn32el, which writes
// the kernel's 32-bit result to its standard output.
#pragma once

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "tests/ps2/guest_run.h"

namespace bench_guest {

using Clock = std::chrono::steady_clock;

inline double seconds_since(Clock::time_point t0) {
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

inline std::string guest(const std::string& name) {
    const std::string elf = guest_run::guest_path(name.c_str());
    if (std::FILE* f = std::fopen(elf.c_str(), "rb")) {
        std::fclose(f);
        return elf;
    }
    const std::string script = std::string(ZL_BUILD_DIR) + "/guest/build_" + name + ".sh";
    if (std::system(("sh '" + script + "'").c_str()) != 0) {
        std::fprintf(stderr, "bench: cannot build %s\n", elf.c_str());
        std::exit(1);
    }
    return elf;
}

struct Qemu_Run {
    double secs = 0;
    uint32_t result = 0;
    bool ok = false;
};

inline Qemu_Run run_qemu(const std::string& elf) {
    Qemu_Run r;
    const auto t0 = Clock::now();
    std::FILE* p = popen(("qemu-mipsn32el -cpu R4000 '" + elf + "'").c_str(), "r");
    if (!p) return r;
    r.ok = std::fread(&r.result, 4, 1, p) == 1;
    r.ok = pclose(p) == 0 && r.ok;
    r.secs = seconds_since(t0);
    return r;
}

}  // namespace bench_guest
