// SPU2 voices: envelope phases and rates, volume sweeps, pitch stepping
// through the interpolation window and across blocks, the end and loop
// flags, and the mix of a frame with its catch-up. Expected values are
// worked out by hand from the hardware's rate and step rules.
#include <gtest/gtest.h>

#include <vector>

#include "ps2/cpu/cpu_calls.h"
#include "ps2/iop/spu2/spu2.h"
#include "psx/cpu/cpu.h"
#include "tests/ps2/iop/spu2/spu_fixture.h"

namespace {

using namespace ps2::iop;
using namespace ps2::iop::spu2;
using P = Spu_Phase;

// A step adds to counter, and the level moves only when the count reaches 0x8000; the count then
// starts again from 0. Up to shift 11 one step fills the count, and the change is shifted left by
// 11 - shift. Above that a step adds 0x8000 >> (shift - 11) to the count, but at least 1.
TEST(SpuEnvelope, PhasesAndRateEdges) {
    struct Case {
        P phase;
        int32_t adsr1, adsr2, level, counter, steps;
        int32_t want_level, want_counter;
        P want_phase;
        const char* what;
    };
    // adsr1 holds the attack shift from bit 10, its step from bit 8, the decay shift from bit 4
    // and the sustain level below that. 0x3300 is shift 12, step 3: each step counts 0x4000, so
    // the second completes the count and adds 7 - 3 = 4. 0x00F0 is decay shift 15: each step
    // counts 0x800, 15 of them leave 0x7800, and the 16th adds 0x7FFF * -8 >> 15 = -8, giving
    // 32759. An exponential rise counts a quarter as much once the level is above 0x6000, not at
    // it.
    const Case cases[] = {
        {P::Attack, 0x0000, 0, 0, 0, 2, 28672, 0, P::Attack, "attack at shift 0 adds 7 << 11 every step"},
        {P::Attack, 0x0000, 0, 0, 0, 3, 0x7FFF, 0, P::Decay, "the clamped top ends the attack"},
        {P::Attack, 0x3300, 0, 0, 0, 1, 0, 0x4000, P::Attack, "shift 12 halves the rate"},
        {P::Attack, 0x3300, 0, 0, 0, 2, 4, 0, P::Attack, "shift 12, step 3: + 4 every other step"},
        {P::Attack, 0x7C00, 0, 0, 0, 1, 0, 1, P::Attack, "shift 31: a zero increment still counts 1"},
        {P::Attack, 0x6C00, 0, 100, 0x7FFF, 1, 107, 0, P::Attack, "shift 27: the count of 1 completes the rate"},
        {P::Attack, 0x2C00, 0, 32759, 0, 1, 32766, 0, P::Attack, "attack up to 32766 goes on"},
        {P::Attack, 0xAC00, 0, 0x6001, 0, 3, 0x6001, 0x6000, P::Attack, "exponential above 0x6000: a quarter rate"},
        {P::Attack, 0xAC00, 0, 0x6001, 0, 4, 0x6008, 0, P::Attack, "exponential above 0x6000: + 7 per 4 steps"},
        {P::Attack, 0xAC00, 0, 0x6000, 0, 1, 0x6007, 0, P::Attack, "exponential at 0x6000 is still full rate"},
        {P::Decay, 0x0007, 0, 0x7FFF, 0, 1, 16383, 0, P::Sustain, "decay at shift 0 halves; at the sustain level"},
        {P::Decay, 0x00F0, 0, 0x7FFF, 0, 15, 0x7FFF, 0x7800, P::Decay, "decay at shift 15 steps every 16th"},
        {P::Decay, 0x00F0, 0, 0x7FFF, 0, 16, 32759, 0, P::Decay, "decay at shift 15: - level / 4096, floored"},
        {P::Decay, 0x00B7, 0, 16389, 0, 1, 16384, 0, P::Sustain, "decay onto the sustain level (7 + 1) * 0x800 ends"},
        {P::Decay, 0x00B7, 0, 16390, 0, 1, 16385, 0, P::Decay, "decay to one above the sustain level goes on"},
        {P::Sustain, 0, 0x0000, 20000, 0, 1, 0x7FFF, 0, P::Sustain, "sustain increase clamps at the top"},
        {P::Sustain, 0, 0x4000, 20000, 0, 1, 3616, 0, P::Sustain, "sustain decrease at shift 0: - 8 << 11"},
        {P::Sustain, 0, 0x4000, 20000, 0, 2, 0, 0, P::Stopped, "sustain reaching 0 stops the voice"},
        {P::Sustain, 0, 0xCB00, 0x4000, 0, 1, 16380, 0, P::Sustain, "exponential decrease: level * -8 >> 15"},
        {P::Sustain, 0, 0xCB00, 0x7000, 0, 1, 28665, 0, P::Sustain, "exponential decrease above 0x6000: full rate"},
        {P::Sustain, 0, 0x8B00, 0x6001, 0, 4, 0x6008, 0, P::Sustain, "exponential increase above 0x6000"},
        {P::Sustain, 0, 0x0BC0, 100, 0, 1, 104, 0, P::Sustain, "step field 3 gives 7 - 3"},
        {P::Release, 0, 0x000B, 100, 0, 1, 92, 0, P::Release, "release at shift 11: - 8"},
        {P::Release, 0, 0x0000, 100, 0, 1, 0, 0, P::Stopped, "release at shift 0 ends at once"},
        {P::Release, 0, 0x0020, 1000, 0, 1, 500, 0, P::Release, "exponential release at shift 0 halves"},
        {P::Release, 0, 0x0020, 1, 0, 1, 0, 0, P::Stopped, "exponential release floors the last step to 0"},
        {P::Release, 0, 0x001F, 100, 0, 1, 100, 1, P::Release, "release shift 31 counts 1"},
        {P::Stopped, 0, 0x0000, 0, 0, 5, 0, 0, P::Stopped, "a stopped voice's envelope does not run"},
    };
    // Each case by the step alone, then through the mixer, which takes the
    // steps that only count as one run (a voice at pitch 0 stays on its
    // first sample).
    spu_test::fresh_spu();
    for (const Case& c : cases) {
        for (const bool mixed : {false, true}) {
            Spu_Voice& v = spu.voices[0][0];
            // Both runs begin from a new voice, so that no counter, phase or level of the run
            // before carries over.
            v = Spu_Voice{};
            v.phase = c.phase;
            v.adsr1 = c.adsr1;
            v.adsr2 = c.adsr2;
            v.level = c.level;
            v.counter = c.counter;
            if (mixed) {
                // One frame of two values for each envelope step, so the mixer takes as many steps
                // as the loop below.
                std::vector<int32_t> dry(2 * size_t(c.steps), 0);
                spu_mix_voices(0, dry, {});
            } else {
                for (int32_t i = 0; i < c.steps; ++i) spu_envelope_step(v);
            }
            const char* how = mixed ? "mixed" : "stepped";
            EXPECT_EQ(v.level, c.want_level) << c.what << ", " << how;
            EXPECT_EQ(v.counter, c.want_counter) << c.what << ", " << how;
            EXPECT_EQ(v.phase, c.want_phase) << c.what << ", " << how;
        }
    }
}

TEST(SpuSweep, ModesDirectionsAndLimits) {
    struct Case {
        uint16_t reg;
        int32_t cur, counter, steps, want, want_counter;
        const char* what;
    };
    // Bit 15 makes the register a sweep, bit 14 makes it exponential, bit 13 a decrease and bit 12
    // inverts the phase. The shift is in bits 2 to 6 and the step in the low two. 0xE02C has shift
    // 11, so 0x4000 changes by 0x4000 * -8 >> 15 = -4 to 16380. 0xC078 counts 1 a step: from
    // 0x7000 it takes 0x1000 steps to reach 0x8000, and then 7 is added once. At 0x807B and the
    // two registers above it the counter does not move at all.
    const Case cases[] = {
        {0x8000, 0, 0, 1, 14336, 0, "linear increase at rate 0"},
        {0x8000, 0, 0, 3, 0x7FFF, 0, "linear increase clamps at 0x7FFF"},
        {0xA000, 20000, 0, 1, 3616, 0, "linear decrease at rate 0"},
        {0xA000, 20000, 0, 2, 0, 0, "linear decrease stops at 0"},
        {0xE02C, 0x4000, 0, 1, 16380, 0, "exponential decrease at rate 11"},
        {0xE02C, 0x7000, 0, 1, 28665, 0, "exponential decrease above 0x6000 keeps the full rate"},
        {0xC02C, 0x6001, 0, 3, 0x6001, 0x6000, "exponential increase above 0x6000 runs at a quarter"},
        {0xC02C, 0x6001, 0, 4, 0x6008, 0, "exponential increase above 0x6000 adds 7 per 4 steps"},
        {0x9000, 0, 0, 1, -14336, 0, "inverted phase increase moves down"},
        {0xB000, 0, 0, 1, 0, 0, "inverted phase decrease is held at 0"},
        {0xB000, -20000, 0, 1, -3616, 0, "inverted phase decrease below 0 moves up"},
        {0x807F, 1234, 0, 100, 1234, 0, "rate 31 with step 3 never moves"},
        {0x807C, 1234, 0x7FFF, 1, 1234, 0x7FFF, "rate 31 with step 0 does not count"},
        {0x807B, 1234, 0x7FFF, 1, 1234, 0x7FFF, "rate 30 with step 3 does not count"},
        {0x8078, 1234, 0x7FFF, 1, 1241, 0, "rate 30 with step 0 counts 1 and adds 7"},
        {0xC078, 1234, 0x7000, 0x1000, 1241, 0, "a slow sweep completes after many steps"},
        {0x4000, 1234, 0, 5, 1234, 0, "a fixed volume does not sweep"},
    };
    // Each case by the step alone, then on both sides of a voice in the
    // mixer, stopped and sounding at a steady envelope, where the steps that
    // only count are taken as one run.
    spu_test::fresh_spu();
    for (const Case& c : cases) {
        Spu_Vol vol{int16_t(c.reg), c.cur, c.counter};
        for (int32_t i = 0; i < c.steps; ++i) spu_sweep_step(vol);
        EXPECT_EQ(vol.cur, c.want) << c.what;
        EXPECT_EQ(vol.counter, c.want_counter) << c.what;
        // Sweeps run on in a stopped voice too, so both phases must give the same volumes.
        for (const P phase : {P::Stopped, P::Sustain}) {
            Spu_Voice& v = spu.voices[0][0];
            v = Spu_Voice{};
            v.phase = phase;
            v.adsr2 = 0x1F00;  // the slowest sustain: the level holds
            v.level = 0x7FFF;
            // Both sides start alike and are checked apart, so a side left out or advanced twice
            // by the mixer shows.
            v.vol[0] = v.vol[1] = Spu_Vol{int16_t(c.reg), c.cur, c.counter};
            std::vector<int32_t> dry(2 * size_t(c.steps), 0);
            spu_mix_voices(0, dry, {});
            for (const Spu_Vol& side : v.vol) {
                EXPECT_EQ(side.cur, c.want) << c.what << ", mixed";
                EXPECT_EQ(side.counter, c.want_counter) << c.what << ", mixed";
            }
        }
    }
}

// A voice keyed on at 0x10000 over blocks of constant samples 0x1000.
Spu_Voice& keyed(int32_t core, int32_t n, std::span<const uint8_t> flags, int32_t pitch) {
    // Nibble 1 at shift 0 decodes to 1 << 12 = 0x1000.
    std::vector<uint8_t> blocks;
    const std::vector<uint8_t> ones(28, 1);
    for (uint8_t f : flags) {
        const std::vector<uint8_t> b = spu_test::block(0, 0, f, ones);
        blocks.insert(blocks.end(), b.begin(), b.end());
    }
    // The order matters: key-on decodes the first block at once, so the data and the start address
    // must be in place before it.
    spu_test::put_blocks(0x10000, blocks);
    // The voice goes in from bit 1 and the core in bit 0 of a register number. The key switch
    // instead takes the core alone and the voices as a mask.
    const uint32_t id = uint32_t(n << 1 | core);
    EXPECT_TRUE(spu_set_voice_addr(0x2000 | id, 0x10000));
    EXPECT_TRUE(spu_set_voice_param(0x0200 | id, uint32_t(pitch)));
    EXPECT_TRUE(spu_key_switch(0x1500 | uint32_t(core), 1u << n));
    return spu.voices[core][n];
}

TEST(SpuVoice, PitchStepsThroughTheWindowAndAcrossBlocks) {
    spu_test::fresh_spu();
    const uint8_t flags[] = {0, 0, 0, 0};
    Spu_Voice& v = keyed(0, 0, flags, 0x1000);
    // Samples 0x1000 enter one per output sample: the window fills over three.
    const int32_t want[] = {-1, 608 - 1, 2870 + 608 - 1, 4077, 4077};
    // At pitch 0x1000 the position within a sample stays 0, so the weights are the same each time.
    // The first 0x1000 in the window gives -1, the second adds 608, the third 2870 and the fourth
    // 600: 3477 + 600 = 4077. With four equal samples in the window the value then holds, a little
    // below 0x1000.
    for (int32_t w : want) EXPECT_EQ(spu_voice_sample(v), w);

    spu_test::fresh_spu();
    Spu_Voice& still = keyed(0, 1, flags, 0);
    for (int32_t i = 0; i < 100; ++i) ASSERT_EQ(spu_voice_sample(still), -1) << "pitch 0 never advances";
    EXPECT_EQ(still.idx, 0);

    spu_test::fresh_spu();
    Spu_Voice& fast = keyed(0, 2, flags, 0xFFFF);
    EXPECT_EQ(fast.pitch, 0x3FFF) << "pitch is clamped";
    // 0x3FFF is just under four samples a step: 7 * 0x3FFF / 0x1000 = 27.998, still sample 27, the
    // last of its block. The eighth step gives 31.998, and 31 - 28 = 3 is the index in the next
    // block.
    for (int32_t i = 0; i < 7; ++i) spu_voice_sample(fast);
    EXPECT_EQ(fast.nax, 0x10000) << "27 source samples after 7 outputs";
    spu_voice_sample(fast);
    EXPECT_EQ(fast.nax, 0x10010) << "the eighth output crosses into the next block";
    EXPECT_EQ(fast.idx, 3);
}

TEST(SpuVoice, EndAndRepeatFlags) {
    spu_test::fresh_spu();
    const uint8_t end_only[] = {4, 1};
    Spu_Voice& v = keyed(0, 0, end_only, 0x1000);
    EXPECT_EQ(v.lsa, 0x10000) << "the first block's loop-start flag";
    // Two blocks of 28 samples at one sample a step, so both have been played to their end.
    for (int32_t i = 0; i < 56; ++i) spu_voice_sample(v);
    EXPECT_EQ(v.phase, P::Stopped) << "end without repeat stops the voice";
    EXPECT_EQ(v.level, 0);
    EXPECT_TRUE(v.endx);
    EXPECT_EQ(v.nax, 0x10000) << "it parks at the loop address";
    // Switch 0x1700 reads core 0's ENDX, one bit for each voice; 0x1701 below is core 1's.
    EXPECT_EQ(spu_get_switch(0x1700).value, 1u);
    EXPECT_TRUE(spu_set_switch(0x1700, 0));
    EXPECT_FALSE(v.endx) << "writing ENDX clears it";

    spu_test::fresh_spu();
    const uint8_t looped[] = {0, 4, 3};
    Spu_Voice& l = keyed(1, 5, looped, 0x1000);
    // Three blocks of 28 samples. The repeat goes to the address that flag 4 in the second block
    // set, not to the one the voice was keyed on at, and the phase is still the one key-on gave.
    for (int32_t i = 0; i < 84; ++i) spu_voice_sample(l);
    EXPECT_EQ(l.phase, P::Attack) << "end with repeat keeps playing";
    EXPECT_TRUE(l.endx);
    EXPECT_EQ(l.nax, 0x10010) << "from the block that set the loop address";
    EXPECT_EQ(spu_get_switch(0x1701).value, 1u << 5);
}

TEST(SpuVoice, NoEndFlagWrapsInsideSoundRam) {
    spu_test::fresh_spu();
    Spu_Voice& v = spu.voices[0][0];
    // This is the last 16-byte block of sound RAM. The address after it, 0x200000, has to come out
    // as 0.
    EXPECT_TRUE(spu_set_voice_addr(0x2000, 0x1FFFF0));
    EXPECT_TRUE(spu_key_switch(0x1500, 1));
    // At 0x1000 the 28 samples of the loop below use up exactly one block.
    v.pitch = 0x1000;
    for (int32_t i = 0; i < 28; ++i) spu_voice_sample(v);
    EXPECT_EQ(v.nax, 0) << "the block after the last one is the first";
    EXPECT_EQ(spu_get_voice_addr(0x2200).value, 0u);
}

// A voice keyed on at 0x10000 over four looping blocks of varied samples:
// filter 0, shift 2, sample k of block b from the nibble (3k + 5b + 1) % 16,
// so 1024, 4096, 7168, -6144, ... to begin with.
Spu_Voice& varied(int32_t n, int32_t pitch) {
    std::vector<uint8_t> blocks;
    const uint8_t flags[] = {4, 0, 0, 3};
    for (int32_t b = 0; b < 4; ++b) {
        std::vector<uint8_t> nib(28);
        // The factor 3 takes k through all 16 nibble values, negative ones included, and 5 * b
        // makes the blocks differ, so a sample from the wrong place shows in the output.
        for (int32_t k = 0; k < 28; ++k) nib[size_t(k)] = uint8_t((3 * k + 5 * b + 1) % 16);
        const std::vector<uint8_t> blk = spu_test::block(2, 0, flags[b], nib);
        blocks.insert(blocks.end(), blk.begin(), blk.end());
    }
    spu_test::put_blocks(0x10000, blocks);
    const uint32_t id = uint32_t(n << 1);
    EXPECT_TRUE(spu_set_voice_addr(0x2000 | id, 0x10000));
    EXPECT_TRUE(spu_set_voice_param(0x0200 | id, uint32_t(pitch)));
    EXPECT_TRUE(spu_set_voice_param(0x0000 | id, 0x3FFF));  // 0x7FFE
    EXPECT_TRUE(spu_set_voice_param(0x0100 | id, 0x2000));  // 0x4000
    EXPECT_TRUE(spu_key_switch(0x1500, 1u << n));
    Spu_Voice& v = spu.voices[0][n];
    // Set after key-on, which puts the voice in its attack. With the level full from the first
    // frame, the output follows from the samples and volumes alone. adsr2 is left to the caller.
    v.phase = P::Sustain;
    v.level = 0x7FFF;
    return v;
}

// What the mixer adds for a sample of such a voice: through the level
// 0x7FFF, then the volumes 0x7FFE and 0x4000.
int32_t gain_l(int32_t s) { return (s * 0x7FFF >> 15) * 0x7FFE >> 15; }
// Each product is floored before the next is taken: 551 becomes 550 through the level and then 275
// here, and -1 stays -1.
int32_t gain_r(int32_t s) { return (s * 0x7FFF >> 15) * 0x4000 >> 15; }

TEST(SpuVoice, InterpolationPositionsAndTheEffectSendThroughTheMix) {
    struct Case {
        int32_t pitch;
        std::vector<int32_t> first;  // worked out from the window and the table
        const char* what;
    };
    // Pitch 0x800 takes positions 0 and 128 in turn: at 128 the window
    // (0, 0, 0, 1024) gives g[128] * 1024 >> 15 = 424 * 1024 >> 15 = 13, and
    // (0, 0, 1024, 4096) gives (g[384] * 1024 >> 15) + (g[128] * 4096 >> 15)
    // = (15948 * 1024 >> 15) + (424 * 4096 >> 15) = 498 + 53 = 551.
    const Case cases[] = {
        {0x800, {-1, 13, 151, 551, 1324, 2580, 4085, 5401, 4709, 488}, "positions 0 and 128"},
        {0x1C00, {-1, 879, 5401, -4472, 4, 4465, -5400, -251, 2669, -5842}, "positions 0, 192, 128, 64"},
        {0x3FFF, {}, "nearly four samples a step, across block ends within a step"},
        {0x1000, {}, "one sample a step"},
    };
    // At the slowest pitch here, half a sample a frame, 300 frames read 150 samples. That is more
    // than the 112 in the four blocks, so each case also passes the loop back to the first block.
    constexpr size_t FRAMES = 300;
    for (const Case& c : cases) {
        // The voice's samples one at a time.
        spu_test::fresh_spu();
        Spu_Voice& ref = varied(0, c.pitch);
        std::vector<int32_t> want;
        // These are the bare interpolated samples; gain_l and gain_r put the level and the volumes
        // on them for the comparison with the mixer.
        for (size_t j = 0; j < FRAMES; ++j) want.push_back(spu_voice_sample(ref));
        // The cases without values worked by hand skip this and rest on the comparison between the
        // single samples and the mixer.
        for (size_t j = 0; j < c.first.size(); ++j) EXPECT_EQ(want[j], c.first[j]) << c.what << ", sample " << j;
        // Through the mixer: a sustain that steps at every sample takes the
        // whole procedure each time, the slowest one runs between block ends.
        for (const int32_t adsr2 : {0x0000, 0x1F00}) {
            for (const bool send : {true, false}) {
                spu_test::fresh_spu();
                Spu_Voice& v = varied(0, c.pitch);
                // Both values are rising sustains and the level is already at its top, so it holds
                // at 0x7FFF and the same expected samples serve for both.
                v.adsr2 = adsr2;
                // VMIXEL and VMIXER without the voice leave it out of the send.
                if (!send) {
                    EXPECT_TRUE(spu_set_switch(0x1900, 0));
                    EXPECT_TRUE(spu_set_switch(0x1B00, 0));
                }
                std::vector<int32_t> dry(2 * FRAMES, 0), wet(2 * FRAMES, 0);
                spu_mix_voices(0, dry, wet);
                for (size_t j = 0; j < FRAMES; ++j) {
                    ASSERT_EQ(dry[2 * j], gain_l(want[j])) << c.what << ", adsr2 " << adsr2 << ", frame " << j;
                    ASSERT_EQ(dry[2 * j + 1], gain_r(want[j])) << c.what << ", adsr2 " << adsr2 << ", frame " << j;
                    // The send takes the voice after its level and volumes, so the wet value is
                    // the dry one or nothing.
                    ASSERT_EQ(wet[2 * j], send ? dry[2 * j] : 0) << c.what << ", adsr2 " << adsr2 << ", frame " << j;
                    ASSERT_EQ(wet[2 * j + 1], send ? dry[2 * j + 1] : 0) << c.what << ", frame " << j;
                }
                EXPECT_EQ(v.nax, ref.nax) << c.what;
                EXPECT_EQ(v.idx, ref.idx) << c.what;
                EXPECT_EQ(v.frac, ref.frac) << c.what;
            }
        }
    }
}

// A voice playing constant samples at full envelope and volume.
void loud_voice(int32_t core, int32_t n) {
    const uint8_t flags[] = {4, 3};  // loops over its two blocks
    Spu_Voice& v = keyed(core, n, flags, 0x1000);
    // As in varied, the envelope is set after key-on, so that the attack does not shape the first
    // frames.
    v.phase = P::Sustain;
    v.adsr2 = 0;
    v.level = 0x7FFF;
    spu_set_voice_param(uint32_t(n << 1 | core), 0x3FFF);
    spu_set_voice_param(uint32_t(0x100 | n << 1 | core), 0x3FFF);
}

TEST(SpuMix, UnityMainVolumeAndClampingPerCore) {
    spu_test::fresh_spu();
    loud_voice(0, 0);
    // The buffer starts at 1000 to show that the mix adds to what it finds. Values 6 and 7 are
    // frame 3, the first with a full window.
    std::vector<int32_t> out(2 * 8, 1000);
    spu_mix(out);
    // 4077 through level 0x7FFF (4076) and volume 0x7FFE (4075), main 0x4000.
    EXPECT_EQ(out[6], 1000 + 4075);
    EXPECT_EQ(out[7], 1000 + 4075);
    EXPECT_EQ(out[0], 1000 - 1) << "the first frame's -1 stays -1: every shift floors";

    spu_test::fresh_spu();
    // Nine voices give 9 * 4075 = 36675, above 0x7FFF.
    for (int32_t n = 0; n < 9; ++n) loud_voice(1, n);
    std::vector<int32_t> big(2 * 8, 0);
    spu_mix(big);
    EXPECT_EQ(big[14], 0x7FFF) << "nine voices sum past 16 bits and the core clamps";
    EXPECT_TRUE(spu_set_core_param(0x0901, 0x4000));
    EXPECT_EQ(spu.mvol[1][0], -0x4000) << "bit 14 is the sign of a fixed main volume";
    // The mix adds, so the last result has to go first. The inverted sum is -36675. It ends at
    // -0x8000 and not at -0x7FFF, which shows that the clamp comes after the main volume: a sum
    // cut to 0x7FFF beforehand would turn into -0x7FFF.
    std::fill(big.begin(), big.end(), 0);
    spu_mix(big);
    EXPECT_EQ(big[14], -0x8000) << "the inverted sum clamps at the bottom";
    EXPECT_EQ(big[15], 0x7FFF);
}

TEST(SpuMix, ACatchUpIsTransparentAndAppliesChangesAtItsSample) {
    std::vector<int32_t> whole(2 * 800, 0), split(2 * 800, 0);
    spu_test::fresh_spu();
    loud_voice(0, 3);
    spu_mix(whole);

    spu_test::fresh_spu();
    loud_voice(0, 3);
    // A sample lasts 768 IOP cycles, so this is sample 300. The catch-up mixes up to there and
    // keeps the frames; spu_mix then gives them out first and mixes the other 500. How many it
    // gives depends on the length of its buffer, not on the clock.
    psx::cpu::state.cycles = 300 * 768;
    spu_catch_up();
    EXPECT_EQ(spu.caught, 300u);
    spu_mix(split);
    EXPECT_EQ(split, whole) << "mixing in two parts gives the same frame";
    EXPECT_EQ(spu.caught, 0u);
    // Frames after the first: the catch-up buffers hold the last frame's
    // values past the caught ones.
    std::vector<int32_t> next_whole(2 * 800, 0), next_split(2 * 800, 0);
    // A catch-up counts from where the last mix left off, so the clock stands at 800 for this mix
    // and the catch-up at 1100 takes 300 frames.
    psx::cpu::state.cycles = 800 * 768;
    spu_mix(next_split);
    psx::cpu::state.cycles = 1100 * 768;
    spu_catch_up();
    psx::cpu::state.cycles = 1600 * 768;
    std::fill(next_split.begin(), next_split.end(), 0);
    spu_mix(next_split);
    spu_test::fresh_spu();
    loud_voice(0, 3);
    std::vector<int32_t> first(2 * 800, 0);
    spu_mix(first);
    // After the first frame the window is full and the level steady, so the voice's output no
    // longer changes from one frame to the next.
    spu_mix(next_whole);
    EXPECT_EQ(next_split, next_whole) << "a later frame mixed in two parts";

    spu_test::fresh_spu();
    loud_voice(0, 3);
    std::vector<int32_t> changed(2 * 800, 0);
    psx::cpu::state.cycles = 300 * 768;
    spu_catch_up();
    // The catch-up has to come before the change. Without it the 300 samples already due would be
    // mixed later, with the new volume.
    spu_set_voice_param(0x0006, 0);  // voice 3's left volume to 0
    spu_mix(changed);
    // Two values make a frame, so index 600 is the left side of frame 300, where the change
    // begins.
    for (size_t i = 0; i < 600; i += 2) ASSERT_EQ(changed[i], whole[i]) << "before the change, frame " << i / 2;
    for (size_t i = 600; i < 1600; i += 2) ASSERT_EQ(changed[i], 0) << "after the change, frame " << i / 2;
    EXPECT_EQ(changed[601], whole[601]) << "the right side is untouched";
}

TEST(SpuMix, AGapPastTwoFramesIsDroppedAndLoggedOnce) {
    spu_test::fresh_spu();
    loud_voice(0, 0);
    psx::cpu::state.cycles = 1600 * 768;
    spu_catch_up();
    EXPECT_EQ(spu.caught, 1600u) << "a gap of two whole frames is still mixed";

    spu_test::fresh_spu();
    loud_voice(0, 0);
    ps2::cpu::debug_level = 1;
    psx::cpu::state.cycles = 100 * 768;
    spu_catch_up();
    // The gap counts from the last mix, at sample 0, so it is 2100 and over the limit. It is
    // dropped, and mixed_at moves to 2100 - 100 = 2000, which keeps the 100 caught frames just
    // behind the clock. At 4200 the gap is 2200 and is dropped too, with no second line in the
    // log.
    psx::cpu::state.cycles = 2100 * 768;
    testing::internal::CaptureStderr();
    spu_catch_up();
    psx::cpu::state.cycles = 4200 * 768;
    spu_catch_up();
    const std::string log = testing::internal::GetCapturedStderr();
    ps2::cpu::debug_level = 0;
    EXPECT_EQ(log, "spu: catch-up 2100 samples past the last mix, over 1600: the frame starts again (logged once)\n");
    EXPECT_EQ(spu.caught, 100u) << "the caught frames stay";
    EXPECT_EQ(spu.mixed_at, 4200 - 100);
}

// A mix that takes fewer frames than were caught up leaves the rest for the
// next, and the next catch-up counts from there: a change lands at its sample.
TEST(SpuMix, CaughtFramesThatAMixLeavesComeFirstInTheNext) {
    // Through the whole procedure at every sample, and in runs.
    for (const int32_t adsr2 : {0x0000, 0x1F00}) {
        spu_test::fresh_spu();
        // Varied samples rather than constant ones, so that a frame lost, repeated or out of order
        // changes the output.
        varied(3, 0x1C00).adsr2 = adsr2;
        std::vector<int32_t> whole(2 * 800, 0);
        spu_mix(whole);

        spu_test::fresh_spu();
        varied(3, 0x1C00).adsr2 = adsr2;
        psx::cpu::state.cycles = 300 * 768;
        spu_catch_up();
        // Only 100 of the 300 caught frames are taken. The 200 left are samples 100 to 299, and
        // the catch-up at 500 puts 200 more behind them.
        std::vector<int32_t> split(2 * 100, 0);
        spu_mix(split);
        EXPECT_EQ(spu.caught, 200u);
        psx::cpu::state.cycles = 500 * 768;
        spu_catch_up();
        EXPECT_EQ(spu.caught, 400u) << "frames 100 to 499";
        spu_set_voice_param(0x0006, 0);  // voice 3's left volume to 0 at sample 500
        psx::cpu::state.cycles = 800 * 768;
        // The 400 caught frames come first, then 300 new ones bring the voice to sample 800.
        std::vector<int32_t> rest(2 * 700, 0);
        spu_mix(rest);
        split.insert(split.end(), rest.begin(), rest.end());
        // The right side has to match over all 800 frames, across the joins at 100, 300 and 500.
        // The left follows it until the volume change at 500 and is silent from there.
        for (size_t j = 0; j < 800; ++j) {
            ASSERT_EQ(split[2 * j], j < 500 ? whole[2 * j] : 0) << "left, adsr2 " << adsr2 << ", frame " << j;
            ASSERT_EQ(split[2 * j + 1], whole[2 * j + 1]) << "right, adsr2 " << adsr2 << ", frame " << j;
        }
    }
}

}  // namespace
