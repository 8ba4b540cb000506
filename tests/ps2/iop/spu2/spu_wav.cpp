// Renders a short scripted SPU2 sequence to a 48 kHz stereo 16-bit WAV
// file: a tone alone for the first half second, then a second voice with
// reverb, a key-off into the release and a voice on the other core. The
// first half second's pitch is printed so that a check can measure it.
//   spu_wav OUT.wav
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

#include "core/core_snap.h"
#include "ps2/iop/spu2/spu2.h"
#include "psx/cpu/cpu.h"

namespace {

using namespace ps2::iop;
using namespace ps2::iop::spu2;

constexpr int32_t F[5][2] = {{0, 0}, {60, 0}, {115, -52}, {98, -55}, {122, -60}};

// Encodes samples into ADPCM blocks, each with the filter and shift that fit
// it best; the last block ends the data and loops it from block loop_block,
// which should start at the same phase of the wave as the data ends, so
// that the predictors' history carries over the loop.
std::vector<uint8_t> encode(const std::vector<int32_t>& pcm, size_t loop_block) {
    std::vector<uint8_t> out;
    int32_t h0 = 0, h1 = 0;
    for (size_t b = 0; b * 28 < pcm.size(); ++b) {
        int64_t best_err = INT64_MAX;
        uint8_t best[16] = {};
        int32_t best_h0 = 0, best_h1 = 0;
        for (int32_t f = 0; f < 5; ++f) {
            for (int32_t sh = 0; sh <= 12; ++sh) {
                uint8_t blk[16] = {uint8_t(f << 4 | sh), 0};
                int32_t a = h0, c = h1;
                int64_t err = 0;
                for (int32_t i = 0; i < 28; ++i) {
                    const int32_t want = pcm[std::min(pcm.size() - 1, b * 28 + size_t(i))];
                    const int32_t p = (a * F[f][0] + c * F[f][1] + 32) >> 6;
                    int32_t pick = 0, pick_s = 0, pick_e = INT32_MAX;
                    for (int32_t nib = 0; nib < 16; ++nib) {
                        const int32_t s = std::clamp((int16_t(uint16_t(nib << 12)) >> sh) + p, -0x8000, 0x7FFF);
                        if (std::abs(s - want) < pick_e) pick = nib, pick_s = s, pick_e = std::abs(s - want);
                    }
                    blk[2 + i / 2] |= uint8_t(pick << (4 * (i & 1)));
                    err += int64_t(pick_e) * pick_e;
                    c = a;
                    a = pick_s;
                }
                if (err < best_err) {
                    best_err = err;
                    std::memcpy(best, blk, 16);
                    best_h0 = a;
                    best_h1 = c;
                }
            }
        }
        h0 = best_h0;
        h1 = best_h1;
        out.insert(out.end(), best, best + 16);
    }
    out[16 * loop_block + 1] = 4;  // loop start
    out[out.size() - 15] = 3;       // end and repeat
    return out;
}

void put_le(std::vector<uint8_t>& v, uint32_t x, int bytes) {
    for (int i = 0; i < bytes; ++i) v.push_back(uint8_t(x >> (8 * i)));
}

uint32_t voice_id(uint32_t core, uint32_t voice, uint32_t code) { return code << 8 | voice << 1 | core; }

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: spu_wav OUT.wav\n");
        return 2;
    }
    core::snap_init(core::SNAP_HEAP_SIZE);
    spu_snap();
    spu_init();
    spu_core_reset();

    // Ten cycles of a sine of 56 samples, looping from the second; four
    // cycles of a triangle of 112, looping from the second.
    std::vector<int32_t> sine(560), tri(448);
    for (int32_t i = 0; i < 560; ++i) sine[size_t(i)] = int32_t(std::lround(20000 * std::sin(2 * M_PI * i / 56)));
    for (int32_t i = 0; i < 448; ++i) tri[size_t(i)] = (i % 112 < 56 ? i % 112 : 112 - i % 112) * 600 - 16800;
    const std::vector<uint8_t> a = encode(sine, 2), b = encode(tri, 4);
    spu_ram_write(0x10000, a);
    spu_ram_write(0x20000, b);

    for (uint32_t c = 0; c < 2; ++c) {
        spu_set_core_param(voice_id(c, 0, 0x09), 0x3FFF);
        spu_set_core_param(voice_id(c, 0, 0x0A), 0x3FFF);
    }
    auto voice = [](uint32_t c, uint32_t v, uint32_t addr, uint32_t pitch, uint32_t adsr1, uint32_t adsr2) {
        spu_set_voice_addr(voice_id(c, v, 0x20), addr);
        spu_set_voice_param(voice_id(c, v, 0x02), pitch);
        spu_set_voice_param(voice_id(c, v, 0x03), adsr1);
        spu_set_voice_param(voice_id(c, v, 0x04), adsr2);
        spu_set_voice_param(voice_id(c, v, 0x00), 0x3000);
        spu_set_voice_param(voice_id(c, v, 0x01), 0x3000);
    };
    // Fast attack, a held sustain, releases of different speeds.
    voice(0, 0, 0x10000, 0x1000, 0x000F, 0x1FCD);
    voice(0, 1, 0x20000, 0x0C00, 0x280F, 0x1FC0 | 0x2C);
    voice(1, 2, 0x10000, 0x2000, 0x400F, 0x1FC0 | 0x2A);
    std::printf("tone %.4f Hz\n", 48000.0 * 0x1000 / 4096 / 56);

    const char* path = argv[1];
    std::vector<uint8_t> pcm;
    std::vector<int32_t> acc;
    for (uint64_t vb = 1; vb <= 90; ++vb) {
        // The sound library's calls come mid-frame: catch up first, as it does.
        psx::cpu::state.cycles += int64_t(ps2::iop::VBLANK_PERIOD / 8 / 2);
        spu_catch_up();
        switch (vb) {
        case 1: spu_key_switch(0x1500, 1); break;
        case 31:
            spu_effect_set(0, 5 | 0x100, 0x3000, 0x3000);
            spu_effect_enable(0, true);
            spu_key_switch(0x1500, 2);
            break;
        case 46: spu_key_switch(0x1501, 4); break;
        case 61: spu_key_switch(0x1600, 1); break;
        case 76: spu_key_switch(0x1600, 2); spu_key_switch(0x1601, 4); break;
        default: break;
        }
        psx::cpu::state.cycles += int64_t(ps2::iop::VBLANK_PERIOD / 8 - ps2::iop::VBLANK_PERIOD / 8 / 2);
        acc.assign(size_t(2 * vblank_samples(vb)), 0);
        spu_mix(acc);
        for (int32_t v : acc) put_le(pcm, uint32_t(uint16_t(int16_t(std::clamp(v, -0x8000, 0x7FFF)))), 2);
    }
    std::vector<uint8_t> wav = {'R', 'I', 'F', 'F'};
    put_le(wav, uint32_t(36 + pcm.size()), 4);
    for (char ch : std::string_view("WAVEfmt ")) wav.push_back(uint8_t(ch));
    put_le(wav, 16, 4);
    put_le(wav, 1, 2);
    put_le(wav, 2, 2);
    put_le(wav, 48000, 4);
    put_le(wav, 48000 * 4, 4);
    put_le(wav, 4, 2);
    put_le(wav, 16, 2);
    for (char ch : std::string_view("data")) wav.push_back(uint8_t(ch));
    put_le(wav, uint32_t(pcm.size()), 4);
    wav.insert(wav.end(), pcm.begin(), pcm.end());
    FILE* f = std::fopen(path, "wb");
    if (!f || std::fwrite(wav.data(), 1, wav.size(), f) != wav.size() || std::fclose(f) != 0) {
        std::fprintf(stderr, "spu_wav: cannot write %s\n", path);
        return 1;
    }
    return 0;
}
