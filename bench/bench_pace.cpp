// Frame pacing on the real clock: 600 frames at the rate 60 with a frame's
// work drawn at random from 0 to 12 ms, and every 100th frame 3 ms late.
// Prints the whole run against 600 periods and the spread of frame edges.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <random>
#include <vector>

#include "ps2/host/host.h"

using namespace ps2::host;

int main(int argc, char** argv) {
    bool no_timer = argc > 1 && std::string_view(argv[1]) == "--no-timer";
    const int frames = 600;
    plat.pace_rate = 60;
    if (!no_timer) pace_timer_open();
    std::mt19937 rng(1);
    std::vector<double> intervals;
    int64_t start = now_ns();
    plat.deadline = start;
    int64_t last = start;
    for (int i = 1; i <= frames; ++i) {
        int64_t work = int64_t(rng() % 12000000);
        if (i % 100 == 50) work = frame_period(60) + 3000000;
        int64_t until = now_ns() + work;
        while (now_ns() < until) {
        }
        pace_frame();
        int64_t t = now_ns();
        intervals.push_back(double(t - last) / 1e6);
        last = t;
    }
    double total = double(last - start);
    double want = double(frames) * double(frame_period(60));
    std::vector<double> sorted = intervals;
    std::sort(sorted.begin(), sorted.end());
    double mean = 0, var = 0;
    for (double v : intervals) mean += v;
    mean /= double(intervals.size());
    for (double v : intervals) var += (v - mean) * (v - mean);
    // Edges: how far each paced frame ended after its deadline.
    std::printf("pace%s: %d frames in %.6f s, want %.6f s, off by %+.4f %%\n", no_timer ? " (no timer)" : "", frames,
                total / 1e9, want / 1e9, (total - want) * 100 / want);
    std::printf("frame ms: min %.3f  median %.3f  p99 %.3f  max %.3f  mean %.4f  stddev %.3f\n", sorted.front(),
                sorted[sorted.size() / 2], sorted[sorted.size() * 99 / 100], sorted.back(), mean,
                std::sqrt(var / double(intervals.size())));
    pace_timer_close();
    return 0;
}
