// The R3000 interpreter's speed on a MIPS I kernel (CRC-32 and an insertion
// sort), in guest instructions per second, beside qemu-mipsel's JIT on the
// same code built as a Linux program. qemu's start-up dominates a short run,
// so both rates are steady state: the difference between two sizes of the
// work (10 and 100 repetitions), each time the median of five rounds that
// interleave the four runs, all pinned to the CPU the benchmark started on.
// The interpreter's target is 100 million instructions per second.
#include <sched.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench/bench_util.h"
#include "psx/cpu/cpu.h"
#include "tests/guest/host_tool.h"
#include "tests/psx/cpu/r3000_fixture.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

std::string guest(const std::string& name) {
    const std::string elf = r3000_test::guest_path(name.c_str());
    if (std::FILE* f = std::fopen(elf.c_str(), "rb")) {
        std::fclose(f);
        return elf;
    }
    const std::string script = std::string(ZL_BUILD_DIR) + "/guest/build_" + name + ".sh";
    if (std::system(("sh '" + script + "'").c_str()) != 0) {
        std::fprintf(stderr, "bench_r3000: cannot build %s\n", elf.c_str());
        std::exit(1);
    }
    return elf;
}

struct Run {
    double secs;
    int64_t insns;
    uint32_t result;
};

Run interp(const char* name) {
    r3000_test::reset();
    r3000_test::Program p = r3000_test::load(guest(name));
    if (!p.error.empty()) {
        std::fprintf(stderr, "bench_r3000: %s\n", p.error.c_str());
        std::exit(1);
    }
    const uint32_t main_addr = r3000_test::symbol(p, "main");
    const int64_t before = psx::cpu::interp_insns;
    const auto t0 = Clock::now();
    const uint32_t r = r3000_test::call(main_addr);
    return {seconds_since(t0), psx::cpu::interp_insns - before, r};
}

Run qemu(const char* name) {
    const auto t0 = Clock::now();
    int status = 0;
    const std::string out = zl_test::run_tool("qemu-mipsel '" + guest(name) + "'", &status);
    uint32_t r = 0;
    if (out.size() >= 4) std::memcpy(&r, out.data(), 4);
    if (out.size() != 4) {  // the exit status is the result's low byte
        std::fprintf(stderr, "bench_r3000: qemu-mipsel gave no result for %s\n", name);
        std::exit(1);
    }
    return {seconds_since(t0), 0, r};
}

}  // namespace

int main() {
    // One CPU for the benchmark and the qemu it starts (the affinity is
    // inherited), so that a run is not moved between cores mid-way.
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(sched_getcpu(), &one);
    sched_setaffinity(0, sizeof one, &one);
    // Quiet: every guest function is reported once as interpreted.
    std::fflush(stderr);
    std::FILE* saved = std::freopen("/dev/null", "w", stderr);
    (void)saved;
    interp("bench_r3000_10");  // warm the caches and the reports
    constexpr int ROUNDS = 5;
    std::vector<double> i_small, i_big, q_small, q_big;
    Run small{}, big{};
    uint32_t qr_small = 0, qr_big = 0;
    for (int round = 0; round < ROUNDS; round++) {
        small = interp("bench_r3000_10");
        const Run qs = qemu("bench_r3000_10_linux");
        big = interp("bench_r3000_100");
        const Run qb = qemu("bench_r3000_100_linux");
        i_small.push_back(small.secs), i_big.push_back(big.secs);
        q_small.push_back(qs.secs), q_big.push_back(qb.secs);
        qr_small = qs.result, qr_big = qb.result;
    }
    const double work = double(big.insns - small.insns);
    const double i_diff = median(i_big) - median(i_small), q_diff = median(q_big) - median(q_small);
    const double interp_rate = i_diff > 0 ? work / i_diff : 0;
    const double qemu_rate = q_diff > 0 ? work / q_diff : 0;
    std::printf("r3000 interpreter: %.1f million instructions/s (%lld instructions in %.3f s, median of %d)\n",
                interp_rate / 1e6, static_cast<long long>(big.insns - small.insns), i_diff, ROUNDS);
    std::printf("qemu-mipsel:       %.1f million instructions/s (the same instructions in %.3f s, median of %d)\n",
                qemu_rate / 1e6, q_diff, ROUNDS);
    std::printf("results %s (interpreter %08x %08x, qemu %08x %08x); target 100 million/s: %s\n",
                small.result == qr_small && big.result == qr_big ? "agree" : "DIFFER", small.result, big.result,
                qr_small, qr_big, interp_rate >= 100e6 ? "met" : "NOT met");
    return 0;
}
