// The SPU2 benchmarks' sound data: 64 KiB of noise-like ADPCM blocks with
// every filter and shift, looping, as the voices of bench_spu and
// bench_iop_hostlibs play it.
#pragma once

#include <cstdint>
#include <random>
#include <vector>

inline std::vector<uint8_t> bench_spu_noise() {
    std::mt19937 rng(1);
    std::vector<uint8_t> data(0x10000);
    for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(rng());
    for (size_t b = 0; b < data.size(); b += 16) {
        data[b] = uint8_t((b / 16 % 5) << 4 | (4 + b / 16 % 8));
        data[b + 1] = 0;
    }
    data[1] = 4;
    data[data.size() - 15] = 3;
    return data;
}
