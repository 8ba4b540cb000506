// The test encoder of PS-ADPCM blocks whose every prediction rounds the
// same way under the sound processor's rule and under ffmpeg's, shared by
// the SPU2's and the sound library's decoder tests.
#include "tests/ps2/iop/spu2/adpcm_encoder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>

#include "tests/ps2/iop/spu2/spu_fixture.h"

namespace spu_test {

constexpr int32_t F[5][2] = {{0, 0}, {60, 0}, {115, -52}, {98, -55}, {122, -60}};

// ffmpeg's decoder truncates the prediction toward zero where the sound
// processor rounds it; the two agree exactly when the prediction's sum
// falls in the lower half of its step. The test encoder below picks only
// nibbles that keep every prediction there, so any difference is a fault.
namespace {

bool rounding_agrees(int32_t x) { return x >= 0 ? (x & 63) < 32 : ((-x) & 63) <= 32; }

}  // namespace

// Encodes a tone and a little noise in blocks that walk through every
// filter and the first `shifts` shifts with the loop-start, repeat and end
// flags in between.
// At small shifts a nibble cannot change the low bits of its own sample, so
// keeping the next prediction in agreement may need an earlier choice
// changed: the search backtracks.
Encoded encode_agreeing(int32_t nblocks, uint32_t seed, int32_t shifts) {
    std::mt19937 rng(seed);
    const int32_t n = nblocks * 28;
    std::vector<double> target(static_cast<size_t>(n));
    for (int32_t i = 0; i < n; ++i) target[size_t(i)] = 9000.0 * std::sin(i * 0.05) + double(int32_t(rng() % 2001) - 1000);
    auto filter_of = [](int32_t t) { return (t / 28) % 5; };
    auto shift_of = [shifts](int32_t t) { return (t / 28 / 5) % shifts; };
    std::vector<int32_t> s(static_cast<size_t>(n)), nib(static_cast<size_t>(n));
    std::vector<std::vector<int32_t>> cands(static_cast<size_t>(n));
    std::vector<size_t> next(static_cast<size_t>(n), 0);
    std::vector<bool> ready(static_cast<size_t>(n), false);
    int32_t t = 0, steps = 0;
    while (t < n && ++steps < 4000000) {
        const size_t u = size_t(t);
        const int32_t h0 = t > 0 ? s[u - 1] : 0, h1 = t > 1 ? s[u - 2] : 0;
        const int32_t f = filter_of(t), sh = shift_of(t);
        const int32_t p = (h0 * F[f][0] + h1 * F[f][1] + 32) >> 6;
        if (!ready[u]) {
            cands[u].clear();
            const int32_t nf = t + 1 < n ? filter_of(t + 1) : 0;
            for (int32_t k = 0; k < 16; ++k) {
                const int32_t v = (int16_t(uint16_t(k << 12)) >> sh) + p;
                if (v < -0x8000 || v > 0x7FFF) continue;  // no clamping: ffmpeg keeps unclamped history
                if (rounding_agrees(v * F[nf][0] + h0 * F[nf][1])) cands[u].push_back(k);
            }
            std::sort(cands[u].begin(), cands[u].end(), [&](int32_t a, int32_t b) {
                return std::fabs((int16_t(uint16_t(a << 12)) >> sh) + p - target[u]) <
                       std::fabs((int16_t(uint16_t(b << 12)) >> sh) + p - target[u]);
            });
            next[u] = 0;
            ready[u] = true;
        }
        if (next[u] < cands[u].size()) {
            nib[u] = cands[u][next[u]++];
            s[u] = (int16_t(uint16_t(nib[u] << 12)) >> sh) + p;
            ++t;
            if (t < n) ready[size_t(t)] = false;
        } else {
            ready[u] = false;
            --t;
            if (t < 0) break;
        }
    }
    EXPECT_EQ(t, n) << "the encoder found nibbles for every sample";
    Encoded e;
    const uint8_t flag_cycle[] = {0, 4, 0, 2, 6, 0, 1, 3, 5, 0};
    for (int32_t b = 0; b < nblocks; ++b) {
        std::vector<uint8_t> nibbles(28);
        for (int32_t i = 0; i < 28; ++i) nibbles[size_t(i)] = uint8_t(nib[size_t(b * 28 + i)]);
        const std::vector<uint8_t> blk =
            spu_test::block(uint8_t(shift_of(b * 28)), uint8_t(filter_of(b * 28)), flag_cycle[b % 10], nibbles);
        e.bytes.insert(e.bytes.end(), blk.begin(), blk.end());
    }
    for (int32_t v : s) e.samples.push_back(int16_t(v));
    return e;
}

}  // namespace spu_test
