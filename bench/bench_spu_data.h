// The SPU2 benchmarks' sound data: 64 KiB of noise-like ADPCM blocks with
// every filter and shift, looping, as the voices of bench_spu,
// bench_iop_hostlibs and bench_fmod play it; and bench_spu's and
// bench_fmod's machine of 48 voices over it.
#pragma once

#include <cstdint>
#include <random>
#include <vector>

#include "ps2/iop/spu2/spu2.h"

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

// The SPU2 from its reset with the noise at 0x10000 and both cores' effects
// on, before the benchmark's voices.
inline void bench_spu_start() {
    using namespace ps2::iop::spu2;
    spu_init();
    spu_core_reset();
    spu_ram_write(0x10000, bench_spu_noise());
    for (uint32_t c = 0; c < 2; ++c) {
        spu_effect_set(c, 0x100 | (c ? 9 : 6), 0x3000, 0x3000);
        spu_effect_enable(c, true);
    }
}

// Every voice of both cores keyed on at pitch_of(voice number 0-47), dry and
// wet on both sides, with a slow sweep up.
inline void bench_spu_48_voices(uint32_t (*pitch_of)(uint32_t)) {
    using namespace ps2::iop::spu2;
    bench_spu_start();
    for (uint32_t c = 0; c < 2; ++c) {
        spu_set_switch(0x1900 | c, 0xFFFFFF);
        spu_set_switch(0x1B00 | c, 0xFFFFFF);
        for (uint32_t v = 0; v < 24; ++v) {
            const uint32_t id = v << 1 | c;
            spu_set_voice_addr(0x2000 | id, 0x10000 + 0x400 * (v + 24 * c));
            spu_set_voice_param(0x0200 | id, pitch_of(v + 24 * c));
            spu_set_voice_param(0x0300 | id, 0x1F0F);
            spu_set_voice_param(0x0400 | id, 0x1FC0);
            spu_set_voice_param(0x0000 | id, 0x8000 | 0x40);
            spu_set_voice_param(0x0100 | id, 0x0800);
        }
        spu_key_switch(0x1500 | c, 0xFFFFFF);
    }
}
