// The rollback commit's dirty-page scan and copy over the heap and the areas
// with 1 %, 10 % and 100 % of their pages written since the last commit.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <algorithm>
#include <random>
#include <vector>

#include "bench/bench_snap_machine.h"
#include "core/core_snap.h"

using bench::Clock;
using bench::ms;

int main() {
    bench::snap_machine();
    std::vector<std::pair<uint8_t*, size_t>> pages;
    for (size_t r = 0; r < core::rb_region_count(); r++) {
        core::Snap_Range reg = core::rb_region(r);
        std::memset(reg.start, 1, reg.len);
        for (size_t off = 0; off < reg.len; off += core::WATCH_PAGE) pages.push_back({reg.start, off});
    }
    // Every frame of the ring keeps its buffers, as in a session that commits
    // each frame: grow them all once before measuring.
    for (int i = 0; i <= core::RB_FRAMES; i++) {
        for (auto& p : pages) p.first[p.second] ^= 1;
        core::rb_commit();
    }
    std::mt19937_64 rng(1);
    std::printf("dirty pages over %zu pages (%.0f MiB):\n", pages.size(), double(pages.size()) * 4096 / (1 << 20));
    double per_page_1 = 0;
    for (int pct : {1, 10, 100}) {
        double best_commit = 1e9, best_write = 1e9;
        size_t n = pages.size() * size_t(pct) / 100;
        for (int pass = 0; pass < 3; pass++) {
            std::shuffle(pages.begin(), pages.end(), rng);
            auto t0 = Clock::now();
            for (size_t i = 0; i < n; i++) pages[i].first[pages[i].second + (i & 4095)] ^= 1;
            auto t1 = Clock::now();
            core::rb_commit();
            auto t2 = Clock::now();
            best_write = std::min(best_write, ms(t1 - t0));
            best_commit = std::min(best_commit, ms(t2 - t1));
        }
        double per_page = best_commit * 1e6 / double(n);
        if (pct == 1) per_page_1 = per_page;
        std::printf("  %3d%%: %6zu pages, scan and copy %8.2f ms (%.0f ns a page, %.2fx the 1%% cost a page); "
                    "the writes' first-touch faults %.2f ms\n",
                    pct, n, best_commit, per_page, per_page / per_page_1, best_write);
    }
    return 0;
}
