// What learned-function recording costs the interpreter: the R3000 kernel
// of bench_r3000 (CRC-32 and an insertion sort, 100 repetitions) run by the
// interpreter with LEARN naming a file and without, medians of five
// interleaved rounds of the thread's processor time (target at most 1.3x).
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/bench_util.h"
#include "core/core_co.h"
#include "psx/cpu/cpu.h"
#include "tests/psx/cpu/r3000_fixture.h"

namespace {

uint32_t read_word(uint32_t a) { return psx::cpu::lw(a, 0); }

double run(const std::string& elf, bool learn, uint32_t& result) {
    r3000_test::reset();
    const r3000_test::Program p = r3000_test::load(elf);
    if (!p.error.empty()) {
        std::fprintf(stderr, "bench_learn: %s\n", p.error.c_str());
        std::exit(1);
    }
    const std::string path = "/tmp/bench_learn_" + std::to_string(::getpid());
    if (learn) {
        ::setenv("LW_LEARN", path.c_str(), 1);
        core::learn_init();
        core::learn_cpu(psx::cpu::mode, &psx::cpu::state.cycles, 2, read_word, psx::cpu::RAM_SIZE, true, {});
    }
    const uint32_t main_addr = r3000_test::symbol(p, "main");
    const double t0 = cpu_seconds();
    result = r3000_test::call(main_addr);
    const double t = cpu_seconds() - t0;
    if (learn) {
        core::learn_summary();
        ::unsetenv("LW_LEARN");
        std::remove(path.c_str());
    }
    return t;
}

}  // namespace

int main() {
    const std::string elf = r3000_test::guest_path("bench_r3000_100");
    if (::access(elf.c_str(), R_OK) != 0 &&
        std::system(("sh '" + std::string(ZL_BUILD_DIR) + "/guest/build_bench_r3000_100.sh'").c_str()) != 0) {
        std::fprintf(stderr, "bench_learn: cannot build %s\n", elf.c_str());
        return 1;
    }
    // Quiet: every guest function is reported once as interpreted.
    std::fflush(stderr);
    if (!std::freopen("/dev/null", "w", stderr)) return 1;
    uint32_t plain_result = 0, learn_result = 0;
    run(elf, false, plain_result);
    std::vector<double> plain, learning;
    for (int round = 0; round < 5; ++round) {
        plain.push_back(run(elf, false, plain_result));
        learning.push_back(run(elf, true, learn_result));
    }
    const double a = median(plain), b = median(learning);
    std::printf("r3000 interpreter: %.3f s plain, %.3f s with LEARN: %.2fx (target at most 1.3x); results %s\n", a, b,
                b / a, plain_result == learn_result ? "agree" : "DIFFER");
    return 0;
}
