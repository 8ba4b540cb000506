// Decoder throughput: decodes a 32 MiB code image several times and prints
// words per second. The image mixes fully random words with words of the
// opcode groups real EE code is made of (loads and stores, immediates,
// SPECIAL, branches, MMI and the coprocessors), so every table is exercised.
#include "ps2/r5900/r5900.h"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <vector>

using namespace ps2::r5900;

int main() {
    const size_t WORDS = size_t(8) << 20;  // 32 MiB
    const int PASSES = 8;
    const uint32_t COMMON[] = {0, 0, 0, 9, 9, 35, 35, 43, 43, 31, 30, 55, 63, 4, 5, 15, 28, 17, 18, 1, 3, 2};
    std::vector<uint32_t> image(WORDS);
    uint64_t s = 0x853C49E6748FEA9Bull;
    for (size_t i = 0; i < WORDS; i++) {
        s ^= s << 13, s ^= s >> 7, s ^= s << 17;
        uint32_t w = uint32_t(s >> 11);
        if (i % 8 != 0) w = (w & 0x03FFFFFFu) | COMMON[(s >> 58) % (sizeof COMMON / sizeof COMMON[0])] << 26;
        image[i] = w;
    }
    uint64_t sum = 0;
    const auto t0 = std::chrono::steady_clock::now();
    for (int p = 0; p < PASSES; p++) {
        uint32_t pc = 0x00100000;
        for (uint32_t w : image) {
            const Inst in = decode(pc, w);
            sum += in.op + in.target + uint32_t(in.flow);
            pc += 4;
        }
    }
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const double words = double(WORDS) * PASSES;
    printf("bench_decode: %.0f words in %.3f s: %.1f million words per second (checksum %llx)\n", words, secs,
           words / secs / 1e6, (unsigned long long)sum);
    return 0;
}
