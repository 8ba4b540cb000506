// The geometry engine's RTPT (three vertices rotated, translated and
// projected, with every limit and FLAG bit) beside a plain C loop of the
// same arithmetic without the flags: rotation and translation in 64 bits,
// the division by the same reciprocal steps, the screen and depth-cue
// products. Nanoseconds per command, medians of rounds of the thread's
// processor time (target at most 3x the loop).
#include <cstdio>
#include <random>
#include <vector>

#include "bench/bench_util.h"
#include "psx/gte/gte.h"

namespace {

using namespace psx::gte;

struct Plain {
    int16_t v[3][3], rt[9];
    int32_t tr[3], ofx, ofy, dqb;
    uint16_t h;
    int16_t dqa;
    int32_t sx[3], sy[3], sz[3], ir0;
};

uint32_t divide(uint32_t h, uint32_t sz) {
    if (h >= 2 * sz) return 0x1FFFF;
    const uint32_t z = uint32_t(__builtin_clz(sz << 16 | 0x8000) & 15);
    uint32_t d = sz << z;
    const uint32_t u = recip_table[(d - 0x7FC0) >> 7] + 0x101u;
    d = (0x2000080u - d * u) >> 8;
    d = (0x80u + d * u) >> 8;
    const uint64_t q = ((uint64_t(h) << z) * d + 0x8000) >> 16;
    return q > 0x1FFFF ? 0x1FFFF : uint32_t(q);
}

int32_t clamp(int64_t v, int64_t lo, int64_t hi) { return int32_t(v < lo ? lo : v > hi ? hi : v); }

__attribute__((noinline)) void plain_rtpt(Plain& p) {
    uint32_t q = 0;
    for (int n = 0; n < 3; ++n) {
        int64_t m[3];
        for (int i = 0; i < 3; ++i)
            m[i] = int64_t(p.tr[i]) * 0x1000 + p.rt[3 * i] * p.v[n][0] + p.rt[3 * i + 1] * p.v[n][1] +
                   p.rt[3 * i + 2] * p.v[n][2];
        const int32_t ir1 = clamp(m[0] >> 12, -0x8000, 0x7FFF), ir2 = clamp(m[1] >> 12, -0x8000, 0x7FFF);
        p.sz[n] = clamp(m[2] >> 12, 0, 0xFFFF);
        q = divide(p.h, uint32_t(p.sz[n]));
        p.sx[n] = clamp((int64_t(q) * ir1 + p.ofx) >> 16, -0x400, 0x3FF);
        p.sy[n] = clamp((int64_t(q) * ir2 + p.ofy) >> 16, -0x400, 0x3FF);
    }
    p.ir0 = clamp((int64_t(q) * p.dqa + p.dqb) >> 12, 0, 0x1000);
}

}  // namespace

int main() {
    std::mt19937 rng(134);
    constexpr int N = 1 << 14;
    std::vector<Plain> sets(64);
    for (Plain& p : sets) {
        for (auto& v : p.v)
            for (int16_t& c : v) c = int16_t(rng() % 2048 - 1024);
        for (int16_t& r : p.rt) r = int16_t(rng() % 8192 - 4096);
        p.tr[0] = int32_t(rng() % 512), p.tr[1] = int32_t(rng() % 512), p.tr[2] = int32_t(1000 + rng() % 4000);
        p.ofx = 160 << 16, p.ofy = 120 << 16, p.h = 300, p.dqa = -100, p.dqb = 0x1400000;
    }
    // The engine's registers as the first set holds them.
    const Plain& p0 = sets[0];
    for (uint32_t i = 0; i < 3; ++i) {
        gte_write(2 * i, uint32_t(uint16_t(p0.v[i][0])) | uint32_t(p0.v[i][1]) << 16);
        gte_write(2 * i + 1, uint32_t(p0.v[i][2]));
    }
    for (uint32_t i = 0; i < 4; ++i)
        gte_write(32 + i, uint32_t(uint16_t(p0.rt[2 * i])) | uint32_t(uint16_t(p0.rt[2 * i + 1])) << 16);
    gte_write(36, uint32_t(p0.rt[8]));
    for (uint32_t i = 0; i < 3; ++i) gte_write(37 + i, uint32_t(p0.tr[i]));
    gte_write(56, uint32_t(p0.ofx)), gte_write(57, uint32_t(p0.ofy)), gte_write(58, p0.h);
    gte_write(59, uint32_t(p0.dqa)), gte_write(60, uint32_t(p0.dqb));
    std::vector<double> ours, loop;
    uint32_t sink = 0;
    for (int round = 0; round < 9; ++round) {
        double t0 = cpu_seconds();
        for (int k = 0; k < N; ++k) sink += cmd_rtpt(1u << 19 | 0x30);
        ours.push_back((cpu_seconds() - t0) / N);
        t0 = cpu_seconds();
        for (int k = 0; k < N; ++k) {
            Plain& p = sets[0];
            plain_rtpt(p);
            sink += uint32_t(p.sx[2]);
        }
        loop.push_back((cpu_seconds() - t0) / N);
    }
    // Both compute the same screen positions.
    const bool same = uint32_t(gte_read(14)) == (uint32_t(sets[0].sy[2]) << 16 | (uint32_t(sets[0].sx[2]) & 0xFFFF));
    const double a = median(ours), b = median(loop);
    std::printf("gte rtpt: %.1f ns per command; a C loop of its arithmetic: %.1f ns; %.2fx (target at most 3x); "
                "screen positions %s [%u]\n",
                a * 1e9, b * 1e9, a / b, same ? "agree" : "DIFFER", sink & 1);
    return 0;
}
