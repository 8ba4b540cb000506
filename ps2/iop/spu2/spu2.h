// The sound processor (SPU2): the voice and core state, the reverb, the
// register operations, the transfers and the interrupts as the IOP's sound
// code (the sound library, the sound driver, the host mixer) reaches them,
// and the mixer and the vertical blank's sample count that the host's
// audio output reads.
#pragma once

#include <cstdint>
#include <span>

#include "ps2/iop/iop.h"

namespace ps2::iop::spu2 {

// The sound sources that the host's audio output mixes once per vertical
// blank: the count of 48 kHz stereo frames of vertical blank n (800 or 801,
// n from 1), and the SPU2's mixer, which adds that many frames (left, right)
// into the accumulator after the sound library's.
int64_t vblank_samples(uint64_t n);
void spu_mix(std::span<int32_t> acc);
void spu_snap();
// The SPU2's next due time for the IOP's clock.
uint64_t spu_next_due();


constexpr uint32_t SPU_RAM_SIZE = 0x200000;
constexpr uint32_t SPU_CATCH_FRAMES = 1600;  // two host frames
constexpr uint64_t EE_HZ = 294912000;
constexpr uint64_t SPU_HZ = 48000;
constexpr uint64_t IOP_CYCLES_PER_SAMPLE = 768;

enum class Spu_Phase : uint8_t { Stopped = 0, Attack = 1, Decay = 2, Sustain = 3, Release = 4 };
enum Spu_Switch : uint8_t { PMON = 0, NON = 1, VMIXL = 2, VMIXEL = 3, VMIXR = 4, VMIXER = 5 };

struct Spu_Vol {
    int16_t reg;      // the volume register as written
    int32_t cur;      // -0x8000..0x7FFF
    int32_t counter;  // sweep rate counter
};

struct Spu_Voice {
    Spu_Phase phase;
    int32_t adsr1, adsr2;
    int32_t level;    // 0..0x7FFF
    int32_t counter;  // envelope rate counter
    int32_t ssa, lsa;
    bool loop_mode;   // the game wrote the loop address; loop-start flags no longer move it
    int32_t nax;
    bool endx;
    int8_t flags;
    int16_t pcm[28];
    int32_t idx;      // next sample of pcm to enter the window
    int32_t frac;     // 12-bit pitch phase
    int32_t last[3];  // the window before pcm[idx], oldest first
    int32_t hist[2];  // decoder history, newest first
    int32_t pitch;    // 0x1000 is one source sample per output sample
    Spu_Vol vol[2];
    bool dry;         // left out of the effect send
};

constexpr int32_t REVERB_WORK = 49184;
struct Reverb {
    int32_t mode;     // 0 off, 1-9 a preset
    int32_t evol[2];  // effect depth, signed 16-bit values
    int32_t pos;
    int32_t last[2];
    int16_t work[REVERB_WORK];
};

constexpr int32_t BLOCK_RING = 4096;
struct Sdr_Block {
    int32_t base;   // IOP address of the buffer
    int32_t size;
    int32_t start;  // offset the position counts from
    int64_t cycles; // EE time of the start
    bool loop, on, play;
    int64_t generation;
    int64_t next;   // bytes from start to the next half-buffer boundary; -1 none
    int16_t audio[BLOCK_RING][2];
    int64_t audio_read, audio_write, audio_capture, audio_available, audio_underruns;
};

struct Spu {
    uint8_t* ram;  // SPU_RAM_SIZE bytes, its own snapshot area
    Spu_Voice voices[2][24];
    bool effect_on[2];
    Reverb effect[2];
    int32_t mvol[2][2];
    uint16_t mvol_reg[2][2];
    uint16_t mmix[2];
    Sdr_Block blocks[2];
    uint32_t irqa[2];
    uint32_t esa[2], eea[2];
    uint8_t irq_on;
    uint8_t mute;
    uint8_t noise_clk[2];
    uint16_t spdif;
    int64_t irq_due[2];
    int32_t bvol[2][2];
    uint32_t switches[2][6];
    int32_t catch_dry[2][2 * SPU_CATCH_FRAMES];
    int32_t catch_wet[2][2 * SPU_CATCH_FRAMES];
    uint32_t caught;
    int64_t mixed_at;
};
extern Spu spu;

// The 512-entry Gaussian interpolation table.
extern const int32_t spu_gauss[512];

// One 16-byte PS-ADPCM block into 28 samples, carrying on the decoder's two
// previous samples (newest first): the sound library's banks decode with the
// same step as the voices. Any filter nibble from 4 up is filter 4.
constexpr int32_t ADPCM_FILTERS[5][2] = {{0, 0}, {60, 0}, {115, -52}, {98, -55}, {122, -60}};
[[gnu::always_inline]] inline void adpcm_block(const uint8_t* blk, int32_t hist[2], int16_t pcm[28]) {
    const int32_t shift = blk[0] & 15;
    const int32_t filter = blk[0] >> 4 < 4 ? blk[0] >> 4 : 4;
    const int32_t f0 = ADPCM_FILTERS[filter][0], f1 = ADPCM_FILTERS[filter][1];
    // The nibbles first, free of the predictor's chain from sample to
    // sample, already scaled by the 64 the prediction is divided by.
    int32_t x[28];
    for (int32_t k = 0; k < 14; ++k) {
        const uint32_t b = blk[2 + k];
        x[2 * k] = (int16_t(uint16_t(b << 12)) >> shift) * 64;
        x[2 * k + 1] = (int16_t(uint16_t((b & 0xF0) << 8)) >> shift) * 64;
    }
    int32_t h0 = hist[0], h1 = hist[1];
    // The chain from one sample to the next is kept short: the sample's own
    // nibble and the older sample's term go in before the shift (adding a
    // multiple of 64 commutes with it), and the clamp, which real data
    // rarely needs, is a branch.
    for (int32_t i = 0; i < 28; ++i) {
        int32_t s = (h0 * f0 + (h1 * f1 + 32 + x[i])) >> 6;
        if (__builtin_expect(uint32_t(s + 0x8000) > 0xFFFF, 0)) s = s < 0 ? -0x8000 : 0x7FFF;
        h1 = h0;
        h0 = s;
        pcm[i] = int16_t(s);
    }
    hist[0] = h0;
    hist[1] = h1;
}

// Voices and mixing.
int64_t spu_sample_now();  // the 48 kHz sample index of the IOP clock
void spu_catch_up();
void spu_mix_voices(int32_t core, std::span<int32_t> dry, std::span<int32_t> wet);
int32_t spu_voice_sample(Spu_Voice& v);
void spu_decode_block(Spu_Voice& v);
void spu_envelope_step(Spu_Voice& v);
void spu_sweep_step(Spu_Vol& vol);
Spu_Voice& spu_voice_at(uint32_t id);
int16_t spu_rd16(uint32_t address);
void spu_ram_write(uint32_t address, std::span<const uint8_t> bytes);
// SPU RAM to be written at address (clipped at its end): every writer takes
// it, which marks the pages for the rollback buffer.
std::span<uint8_t> spu_ram_span_w(uint32_t address, uint32_t len);

// Reverb.
int32_t reverb_set(Reverb& r, int32_t mode, int32_t depth_l, int32_t depth_r, bool clear);
void reverb_run(Reverb& r, std::span<const int32_t> in, std::span<int32_t> out);

// Register operations: each says whether it handled the id; reads also give the value.
struct Spu_Read {
    bool handled;
    uint32_t value;
};
bool spu_set_voice_param(uint32_t id, uint32_t value);
Spu_Read spu_get_voice_param(uint32_t id);
bool spu_set_core_param(uint32_t id, uint32_t value);
Spu_Read spu_get_core_param(uint32_t id);
bool spu_key_switch(uint32_t id, uint32_t bits);
bool spu_set_switch(uint32_t id, uint32_t value);
Spu_Read spu_get_switch(uint32_t id);
int32_t spu_switch_of(uint32_t id);  // a Spu_Switch, or -1
void spu_key_on(Spu_Voice& v);
bool spu_set_voice_addr(uint32_t id, uint32_t address);
Spu_Read spu_get_voice_addr(uint32_t id);
bool spu_set_core_addr(uint32_t id, uint32_t address);
Spu_Read spu_get_core_addr(uint32_t id);
bool spu_set_core_attr(uint32_t attr, uint32_t value);
Spu_Read spu_get_core_attr(uint32_t attr);
void spu_effect_enable(uint32_t core, bool on);
bool spu_effect_set(uint32_t core, uint32_t mode, int32_t depth_l, int32_t depth_r);
uint32_t spu_effect_depth(uint32_t core);
void spu_effect_clear(uint32_t core);
void spu_init();
void spu_core_reset();

// Transfers, the input stream and interrupts.
uint32_t spu_voice_trans(uint32_t mode, uint32_t iop_address, uint32_t spu_address, uint32_t size);
int32_t spu_block_trans(uint32_t core, uint32_t mode, uint32_t address, uint32_t size, uint32_t start_address);
void spu_block_play(uint32_t core, bool notify);
uint32_t spu_block_status(uint32_t core);
uint32_t spu_block_stop(uint32_t core);
struct Spu_Due {
    int64_t generation;
    bool fired;
};
Spu_Due spu_block_due(uint32_t core, uint64_t now);
void spu_block_refill(uint32_t core, int64_t generation);
void spu_block_fill(Sdr_Block& b);
void spu_block_mix(Sdr_Block& b, const int32_t volumes[2], std::span<int32_t> out);
void spu_input_ram(uint32_t core, std::span<int32_t> out);
void spu_irq_check(const Spu_Voice& v, int32_t mask);
void spu_irq_fire(uint32_t core);
void spu_irq_arm(uint32_t core);
void spu_irq_run(uint64_t now);
void spu_undo(std::span<const Sys_Block> dropped);

}  // namespace ps2::iop::spu2
