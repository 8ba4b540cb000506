// The sound library's voices: the channel update (flags in their order, the
// 3D gain, the playing status in EE memory) and the mixer against a Python
// model written from the mixer's rules, frame for frame.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>

#include "tests/ps2/iop/sound/fmod_fixture.h"

namespace {

using namespace fmod_test;
using namespace ps2::iop::sound;

// Voices are tested in two parts. For the channel update, a test writes voice records into a table
// in IOP memory, sends command 27 through update(), and reads fmod_lib.voices and the status bytes
// copied to EE memory. For the mixer, the same voices go to fmod_mix() and to a Python script run
// by model(), and samples, positions and playing flags must agree. The state is global, so each
// test or case begins with fresh_fmod(), and a table must be cleared before records with other
// flags are written.
constexpr uint32_t TABLE = 0x40000, STATUS = 0x50000;

// The table has a 208-byte header followed by one 112-byte record per voice. Word 40 of voice 2 is
// thus at TABLE + 208 + 224 + 40 = TABLE + 472.
void record(int32_t i, std::initializer_list<std::pair<uint32_t, uint32_t>> words) {
    for (auto [at, v] : words) {
        std::span<uint8_t> d = ps2::iop::iop_span_w(TABLE + 208 + 112 * uint32_t(i) + at, 4);
        std::memcpy(d.data(), &v, 4);
    }
}
// Volume (56) and pan (57) are neighbouring bytes, so a word write would overwrite both.
void record_byte(int32_t i, uint32_t at, uint8_t v) { ps2::iop::iop_span_w(TABLE + 208 + 112 * uint32_t(i) + at, 1)[0] = v; }
// Records stay in memory between updates, and an old flag left there would be applied again.
void clear_table() { std::memset(ps2::iop::iop_span_w(TABLE, 208 + 112 * 64).data(), 0, 208 + 112 * 64); }

// Builds a sample that is already decoded, without a bank. The caller owns it until sample_add()
// hands it to the library. frames and the PCM size are independent, which MixEdges uses for short
// data. Volume 200 and pan 30 differ from the values the records set, so a test can tell where a
// voice got its own.
Sample* sample(int32_t frames, int64_t channels, std::vector<int16_t> pcm, int32_t mode = 0x800000) {
    Sample* s = fmod_new<Sample>();
    s->frames = frames;
    s->channels = channels;
    s->mode = mode;
    s->freq = 44100;
    s->vol = 200;
    s->pan = 30;
    s->loop_start = 0;
    s->loop_end = frames - 1;
    s->pcm.assign(pcm.begin(), pcm.end());
    s->decoded = true;
    return s;
}

// Replies are read before and after, so none from the update is left for a later check.
void update() {
    replies();
    request(27, 0, {TABLE, STATUS});
    replies();
}

TEST(FmodVoice, UpdateAppliesTheFlagsInTableOrder) {
    fresh_fmod();
    call(0, {0, 4, 0, 0});
    const uint32_t h = sample_add(sample(100, 1, std::vector<int16_t>(100, 1)), 0xFFFFFFFFu);
    clear_table();
    // Voice 0: start with everything set at once.
    record(0, {{12, 0x1 | 0x4 | 0x10 | 0x20 | 0x100 | 0x200 | 0x1000 | 0x2000 | 0x4000}, {40, h}, {64, 12345},
               {68, 0xFE}, {72, 60}, {76, 0x2 | 0x10}});
    record_byte(0, 56, 99);
    record_byte(0, 57, 7);
    // Voice 1: a start with an invalid handle after a stop stays stopped.
    fmod_lib.voices[1] = Voice{fmod_lib.samples[0], 5ull << 32, 1, 2, 3, 0, true, false, false, false, 0};
    // 0x3 is start (1) with stop (2). Slot 9 was never filled, so the start does nothing and the
    // old position of 5 frames remains.
    record(1, {{12, 0x3}, {40, 0x5A000009}});
    // Voice 2: start paused (state bit 8), seek past the end ignored.
    record(2, {{12, 0x1 | 0x2000}, {40, h}, {72, 100}, {76, 0x100}});
    update();
    const Voice& v0 = fmod_lib.voices[0];
    EXPECT_TRUE(v0.playing);
    EXPECT_EQ(v0.vol, 99);
    EXPECT_EQ(v0.freq, 12345);
    EXPECT_EQ(v0.pan, 7);
    EXPECT_TRUE(v0.paused);
    EXPECT_TRUE(v0.muted);
    EXPECT_EQ(v0.loop, 6);
    EXPECT_EQ(v0.pos, 60ull << 32);
    EXPECT_TRUE(v0.dry);
    EXPECT_FALSE(fmod_lib.voices[1].playing);
    EXPECT_EQ(fmod_lib.voices[1].pos, 5ull << 32);
    EXPECT_TRUE(fmod_lib.voices[2].paused);
    EXPECT_EQ(fmod_lib.voices[2].pos, 0u);
    EXPECT_EQ(fmod_lib.voices[2].freq, 44100) << "from the sample";
    EXPECT_EQ(fmod_lib.voices[2].vol, 200);
    EXPECT_EQ(fmod_lib.voices[2].pan, 30);
    // The status array: 256 bytes, the voices in use.
    fmod_lib.voices[5].playing = true;  // past num_voices
    // The records are unchanged, so voices 0 and 2 start again. Both are paused and still count as
    // playing in the status array.
    update();
    std::vector<uint8_t> status(256);
    for (uint32_t i = 0; i < 256; ++i) status[i] = ps2::mem::ram_base[STATUS + i];
    std::vector<uint8_t> want(256, 0);
    want[0] = want[2] = 1;
    EXPECT_EQ(status, want);
    // Flags 3 restart from 0; 0x8000 clears dry; a restart keeps dry.
    clear_table();
    record(0, {{12, 0x3}, {40, h}});
    update();
    EXPECT_EQ(fmod_lib.voices[0].pos, 0u);
    EXPECT_TRUE(fmod_lib.voices[0].dry);
    EXPECT_FALSE(fmod_lib.voices[0].paused);
    // Without the start bit the voice carries on; the zero state word clears the mute.
    record(0, {{12, 0x8000 | 0x100 | 0x200}, {76, 0}});
    update();
    EXPECT_FALSE(fmod_lib.voices[0].dry);
    EXPECT_FALSE(fmod_lib.voices[0].muted);
}

TEST(FmodVoice, ThreeDimensionalGain) {
    fresh_fmod();
    call(0, {0, 1, 0, 0});
    // Mode bit 0x1000 makes the sample a 3D one. Its PCM is silent because only gain3d is read.
    const uint32_t h = sample_add(sample(10, 1, std::vector<int16_t>(10, 0), 0x801000), 0xFFFFFFFFu);
    struct Case {
        int32_t lx, x, y, z;
        uint32_t min, max;
        float gain;
    };
    // The gain is the minimum divided by the distance, with the distance held between minimum and
    // maximum. In the second case 10 / 20 = 0.5; in the third the distance is 5 (sides 3 and 4),
    // below the minimum 10, so 1. The last distance is one unit, 1/256 of the minimum.
    const Case cases[] = {
        {0, 0, 0, 0, 0, 100 << 8, 1.0f},              // minimum 0
        {0, 20 << 8, 0, 0, 10 << 8, 100 << 8, 0.5f},  // twice the minimum
        {0, 3 << 8, 4 << 8, 0, 10 << 8, 100 << 8, 1.0f},  // within the minimum
        {0, 500 << 8, 0, 0, 10 << 8, 100 << 8, 0.1f},     // beyond the maximum: min / max
        {100 << 8, 100 << 8, 0, 40 << 8, 20 << 8, 1000 << 8, 0.5f},  // from the listener
        {INT32_MIN, INT32_MAX, 0, 0, 1 << 8, 0xFFFFFFFF, 1.0f},  // the difference wraps to -1 in 32 bits
    };
    for (const Case& c : cases) {
        clear_table();
        // The listener's x is in the table's header, at 16, while a voice's position starts at 16
        // in its own record.
        std::span<uint8_t> l = ps2::iop::iop_span_w(TABLE + 16, 4);
        std::memcpy(l.data(), &c.lx, 4);
        record(0, {{12, 0x1}, {40, h}, {16, uint32_t(c.x)}, {20, uint32_t(c.y)}, {24, uint32_t(c.z)}, {48, c.min},
                   {52, c.max}});
        update();
        EXPECT_FLOAT_EQ(fmod_lib.voices[0].gain3d, c.gain) << c.x << " " << c.min;
    }
}

TEST(FmodVoice, StatusArrayOutsideEeMemoryIsRefused) {
    fresh_fmod();
    call(0, {0, 2, 0, 0});
    testing::internal::CaptureStderr();
    replies();
    // The status array would need 256 bytes from 7fffff00. The table address is also near the top
    // of the 32-bit range, yet the log has just the line for the status array.
    request(27, 1, {0xFFFFFFF0u, 0x7FFFFF00u});
    const std::vector<Reply> r = replies();
    EXPECT_EQ(iop_test::captured_log(), "sif: fmod status array 7fffff00+100 lies outside EE memory; nothing copied\n");
    EXPECT_EQ(r.size(), 2u) << "the update still answers";
}

// --- The mixer against the model.

struct Scripted {
    Voice v;
    Sample* s;
};

std::string gauss_table_path() {
    const char* paths[] = {"/work/shared/data/spu2-gauss-table.txt", ZL_SOURCE_DIR "/../shared/data/spu2-gauss-table.txt"};
    for (const char* p : paths)
        if (std::filesystem::exists(p)) return p;
    // With neither file present the first path is returned, so the failure shows up when the model
    // runs.
    return paths[0];
}

// Runs the model on the voices and returns its frames; positions and
// playing flags come back into model_voices.
std::vector<int32_t> model(size_t frames, int32_t sfx, std::vector<Scripted>& vs) {
    // The process number keeps test processes running side by side out of each other's files.
    const std::filesystem::path dir = std::filesystem::temp_directory_path() / ("zl_fmod_mix_" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    {
        // The stream closes at the end of this block, so the whole scenario is on disk before
        // Python opens it.
        std::ofstream f(dir / "scenario.txt");
        f << "frames " << frames << "\nsfx " << sfx << "\n";
        char g[64];
        for (const Scripted& x : vs) {
            // Nine significant digits bring a float back exactly.
            std::snprintf(g, sizeof g, "%.9g", double(x.v.gain3d));
            f << "voice freq " << x.v.freq << " vol " << int(x.v.vol) << " pan " << int(x.v.pan) << " loop " << x.v.loop
              << " muted " << x.v.muted << " paused " << x.v.paused << " gain3d " << g << " pos " << x.v.pos << " playing " << x.v.playing << "\n";
            f << "sample frames " << x.s->frames << " channels " << x.s->channels << " mode " << x.s->mode
              << " loop_start " << x.s->loop_start << " loop_end " << x.s->loop_end << " pcm";
            for (int16_t p : x.s->pcm) f << " " << p;
            f << "\n";
        }
    }
    const std::string cmd = "python3 '" ZL_SOURCE_DIR "/tests/ps2/iop/sound/mix_model.py' '" + gauss_table_path() +
                            "' '" + (dir / "scenario.txt").string() + "' '" + (dir / "out.bin").string() + "'";
    FILE* p = ::popen(cmd.c_str(), "r");
    std::vector<int32_t> out;
    // An empty result fails the size check in the caller.
    if (!p) return out;
    // The script prints one line per voice, in the order they were written. Storing them in vs
    // lets a second call go on from where this one stopped.
    for (Scripted& x : vs) {
        unsigned long long pos = 0;
        int playing = 0;
        if (std::fscanf(p, "%llu %d", &pos, &playing) == 2) {
            x.v.pos = pos;
            x.v.playing = playing;
        }
    }
    // EXPECT is needed here, as ASSERT cannot be used in a function that returns a value.
    EXPECT_EQ(::pclose(p), 0) << cmd;
    std::ifstream f(dir / "out.bin", std::ios::binary);
    std::vector<char> raw((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    out.resize(raw.size() / 4);
    std::memcpy(out.data(), raw.data(), out.size() * 4);
    std::filesystem::remove_all(dir);
    return out;
}

// A sine of 12000 with noise from -2000 to 2000 stays within 14000, so it fits 16 bits. Each
// channel is shifted by one radian, so swapped channels would show. A seed gives the same samples
// on each run.
std::vector<int16_t> tone(size_t n, int64_t channels, uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<int16_t> v(n * size_t(channels));
    for (size_t i = 0; i < v.size(); ++i)
        v[i] = int16_t(12000 * std::sin(double(i / size_t(channels)) * 0.3 + double(i % size_t(channels))) +
                       double(int32_t(rng() % 4001) - 2000));
    return v;
}

TEST(FmodVoice, MixEqualsTheModel) {
    struct Voice_Case {
        int32_t freq;
        uint8_t vol, pan;
        int64_t channels;
        int32_t frames, loop_start, loop_end, mode, loop;
        bool muted, paused;
        float gain3d;
    };
    struct Case {
        const char* what;
        int32_t sfx;
        size_t out_frames;
        std::vector<Voice_Case> voices;
    };
    // At 48000 Hz one sample frame passes per output frame, at 24000 half a frame. Loop ends are
    // inclusive, so 4-7 is four frames long. In the clamped case three peaks near 14000 could add
    // up to 42000 before volume and pan, beyond 32767.
    const Case cases[] = {
        {"48 kHz", 255, 800, {{48000, 255, 0, 1, 300, 0, 299, 0x800000, 0, false, false, 0}}},
        {"24 kHz", 255, 800, {{24000, 200, 128, 1, 300, 0, 299, 0x800000, 0, false, false, 0}}},
        {"44.1 kHz", 200, 801, {{44100, 180, 255, 1, 1000, 0, 999, 0x800000, 0, false, false, 0}}},
        {"10 frames then stop", 255, 64, {{48000, 255, 64, 1, 10, 0, 9, 0x800000, 0, false, false, 0}}},
        {"loop 4-7 by mode", 255, 200, {{48000, 255, 90, 1, 12, 4, 7, 0x800002, 0, false, false, 0}}},
        {"loop 4-7 by the voice", 255, 200, {{37000, 255, 90, 1, 12, 4, 7, 0x800000, 4, false, false, 0}}},
        {"stereo pans", 255, 400,
         {{48000, 255, 0, 2, 500, 0, 499, 0x800000, 0, false, false, 0},
          {32000, 255, 128, 2, 500, 0, 499, 0x800000, 0, false, false, 0},
          {22050, 255, 255, 2, 500, 0, 499, 0x800000, 0, false, false, 0}}},
        {"volume 0, muted, paused", 255, 300,
         {{48000, 0, 100, 1, 500, 0, 499, 0x800000, 0, false, false, 0},
          {48000, 255, 100, 1, 500, 0, 499, 0x800000, 0, true, false, 0},
          {48000, 255, 100, 1, 500, 0, 499, 0x800000, 0, false, true, 0}}},
        {"3D distances", 255, 300,
         {{48000, 255, 128, 1, 500, 0, 499, 0x801000, 0, false, false, 0.5f},
          {44100, 255, 20, 1, 500, 0, 499, 0x801000, 0, false, false, 0.1f},
          {30000, 255, 200, 1, 500, 0, 499, 0x801000, 0, false, false, 1.0f}}},
        {"clamped sum", 255, 300,
         {{48000, 255, 0, 1, 500, 0, 499, 0x800000, 0, false, false, 0},
          {48000, 255, 0, 1, 500, 0, 499, 0x800000, 0, false, false, 0},
          {48000, 255, 0, 1, 500, 0, 499, 0x800000, 0, false, false, 0}}},
        {"sfx volume 0", 0, 100, {{48000, 255, 0, 1, 500, 0, 499, 0x800000, 0, false, false, 0}}},
    };
    for (const Case& c : cases) {
        fresh_fmod();
        fmod_lib.num_voices = 64;
        fmod_lib.sfx_volume = c.sfx;
        std::vector<Scripted> vs;
        uint32_t seed = 1;
        for (const Voice_Case& vc : c.voices) {
            Sample* s = sample(vc.frames, vc.channels, tone(size_t(vc.frames), vc.channels, seed++), vc.mode);
            s->loop_start = vc.loop_start;
            s->loop_end = vc.loop_end;
            sample_add(s, 0xFFFFFFFFu);
            vs.push_back({Voice{s, 0, vc.freq, vc.vol, vc.pan, vc.loop, true, vc.paused, vc.muted, false, vc.gain3d}, s});
        }
        // Voices 1, 3 and 5 are used, so the mixer must also pass over idle voices between them.
        for (size_t i = 0; i < vs.size(); ++i) fmod_lib.voices[2 * i + 1] = vs[i].v;
        std::vector<int32_t> out(2 * c.out_frames);
        for (size_t i = 0; i < out.size(); ++i) out[i] = int32_t(i % 7) - 3;  // added to, not replaced
        // Two calls: the second carries on from the first's positions.
        const size_t half = (c.out_frames / 2) * 2;
        fmod_mix(std::span(out).first(half));
        fmod_mix(std::span(out).subspan(half));
        // The first half must be modelled first, because the second call starts from the positions
        // this one leaves in vs.
        std::vector<int32_t> want = model(half / 2, c.sfx, vs);
        const std::vector<int32_t> rest = model((out.size() - half) / 2, c.sfx, vs);
        want.insert(want.end(), rest.begin(), rest.end());
        ASSERT_EQ(want.size(), out.size()) << c.what;
        for (size_t i = 0; i < out.size(); ++i) ASSERT_EQ(out[i] - (int32_t(i % 7) - 3), want[i]) << c.what << " at " << i;
        for (size_t i = 0; i < vs.size(); ++i) {
            EXPECT_EQ(fmod_lib.voices[2 * i + 1].pos, vs[i].v.pos) << c.what << " voice " << i;
            EXPECT_EQ(fmod_lib.voices[2 * i + 1].playing, vs[i].v.playing) << c.what << " voice " << i;
        }
        // Checked on its own, so that a mixer and a model that both kept playing would not pass.
        if (std::string(c.what) == "10 frames then stop") {
            EXPECT_FALSE(fmod_lib.voices[1].playing);
        }
    }
}

TEST(FmodVoice, MixEdges) {
    fresh_fmod();
    fmod_lib.num_voices = 2;
    // A voice whose sample lost its PCM stops at the next mix.
    Sample* s = sample(50, 1, std::vector<int16_t>(50, 1000));
    sample_add(s, 0xFFFFFFFFu);
    fmod_lib.voices[0] = Voice{s, 0, 48000, 255, 0, 0, true, false, false, false, 0};
    s->pcm = {};
    s->decoded = false;
    std::vector<int32_t> out(100, 0);
    fmod_mix(out);
    EXPECT_FALSE(fmod_lib.voices[0].playing);
    EXPECT_EQ(out, std::vector<int32_t>(100, 0));
    // Short data: frames the bank's data did not hold play as silence, and
    // the voice plays on to its header's length.
    Sample* shortd = sample(1000, 1, std::vector<int16_t>(28, 8000));
    sample_add(shortd, 0xFFFFFFFFu);
    fmod_lib.voices[1] = Voice{shortd, 0, 48000, 255, 0, 0, true, false, false, false, 0};
    std::vector<int32_t> o2(2 * 200, 0);
    fmod_mix(o2);
    EXPECT_NE(o2[2 * 10], 0);
    // The PCM ends after frame 27; starting at 40 leaves room for the interpolation, which also
    // reads neighbouring frames.
    for (size_t k = 40; k < 200; ++k) EXPECT_EQ(o2[2 * k], 0) << k;
    EXPECT_TRUE(fmod_lib.voices[1].playing);
    EXPECT_EQ(fmod_lib.voices[1].pos, 200ull << 32);
    // A loop region that ends before the PCM starts is never tapped: a
    // sample whose loop end is before its first frame stops at once.
    Sample* bad = sample(1, 1, std::vector<int16_t>(1, 5), 0x800002);
    // The region from 0 to -1 has -1 - 0 + 1 = 0 frames, so wrapping around it could never bring
    // the position back inside.
    bad->loop_end = -1;
    fmod_lib.voices[1] = Voice{bad, 0, 96000, 255, 0, 0, true, false, false, false, 0};
    fmod_mix(o2);
    EXPECT_FALSE(fmod_lib.voices[1].playing);
    // This sample was never given to the library, so the test deletes it, and the voice must let
    // go of it first.
    fmod_lib.voices[1] = Voice{};
    fmod_delete(bad);
    // A dry voice feeds no reverb; a wet one does.
    Sample* t = sample(2000, 1, tone(2000, 1, 9));
    sample_add(t, 0xFFFFFFFFu);
    fmod_lib.voices[1] = Voice{};
    // Command 60 with 1 first turns the reverb on, and with 0 below turns it off for the plain
    // mix.
    call(60, {1, 0, 0, 0, 0x100});
    std::vector<int32_t> wet(2 * 12000, 0), dry(2 * 12000, 0), plain(2 * 12000, 0);
    fmod_lib.voices[0] = Voice{t, 0, 48000, 255, 0, 0, true, false, false, true, 0};
    // The dry voice is mixed before the wet one, so no echo of the wet voice can be heard in it.
    // The buffers are 12000 frames for a 2000-frame sample, which leaves time for an echo to
    // sound.
    fmod_mix(dry);
    fmod_lib.voices[0] = Voice{t, 0, 48000, 255, 0, 0, true, false, false, false, 0};
    fmod_mix(wet);
    call(60, {0, 0, 0, 0, 0x100});
    fmod_lib.voices[0] = Voice{t, 0, 48000, 255, 0, 0, true, false, false, false, 0};
    fmod_mix(plain);
    EXPECT_EQ(dry, plain);
    EXPECT_NE(wet, plain);
}

}  // namespace
