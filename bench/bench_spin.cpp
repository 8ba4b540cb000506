// The spin probe on an idle loop: a guest that waits for every vertical
// blank by polling a counter that its interrupt handler steps, run on the
// kernel model in the interpreter, with the probe on and off (LW_SPIN=0).
// The figure is host time per emulated second; with the probe it should be
// at least 20 times less. Medians of interleaved runs.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "ps2/native/native.h"
#include "tests/ps2/kernel/kernel_guest.h"

namespace {

constexpr int VBLANKS = 120;
constexpr int ROUNDS = 5;
constexpr double VBLANKS_PER_SECOND = 59.94;

double seconds_of_run(bool spin) {
    if (spin) unsetenv("LW_SPIN");
    else setenv("LW_SPIN", "0", 1);
    const auto t0 = std::chrono::steady_clock::now();
    run_guest("k_vblank_wait", VBLANKS, false);
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main() {
    std::vector<double> on, off;
    int64_t skipped = 0;
    for (int r = 0; r < ROUNDS; r++) {
        const int64_t s0 = ps2::native::spin_skipped;
        on.push_back(seconds_of_run(true));
        skipped += ps2::native::spin_skipped - s0;
        off.push_back(seconds_of_run(false));
    }
    const double per_on = median(on) * VBLANKS_PER_SECOND / VBLANKS * 1e3;
    const double per_off = median(off) * VBLANKS_PER_SECOND / VBLANKS * 1e3;
    std::printf("%-12s %18s\n", "spin probe", "host ms per emulated s");
    std::printf("%-12s %18.2f\n", "on", per_on);
    std::printf("%-12s %18.2f\n", "off", per_off);
    std::printf("ratio %.1fx (target at least 20x); %lld cycles skipped with the probe\n", per_off / per_on,
                static_cast<long long>(skipped));
    return 0;
}
