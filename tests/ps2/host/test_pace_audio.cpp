// Pacing on a fake clock, the speed estimate, and the audio output against a
// model of the device's queue, SDL's dummy driver and sox.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/core.h"
#include "ps2/host/host.h"
#include "ps2/host/host_internal.h"
#include "ps2/iop/spu2/spu2.h"

namespace {

namespace fs = std::filesystem;
using namespace ps2::host;

constexpr int64_t P = 16683333;

int64_t fake_t = 0;
std::vector<int64_t> waits;
int64_t fake_now() { return fake_t; }
void fake_sleep(int64_t left, int64_t deadline) {
    waits.push_back(left);
    EXPECT_EQ(deadline - fake_t, left);
    fake_t = deadline;
}

struct Fake_Clock {
    Fake_Clock() {
        pace_now = fake_now;
        pace_sleep = fake_sleep;
        fake_t = 1000000000;
        plat.deadline = fake_t;
        plat.pace_rate = 60;
        waits.clear();
    }
    ~Fake_Clock() {
        pace_now = now_ns;
        pace_sleep = pace_wait;
    }
};

TEST(Pace, DeadlinesAdvanceByThePeriod) {
    EXPECT_EQ(frame_period(60), P);
    EXPECT_EQ(frame_period(30), 33366666);
    EXPECT_EQ(frame_period(0), 0);
    EXPECT_EQ(frame_period(-5), 0);
    Fake_Clock clock;
    int64_t start = fake_t;
    for (int i = 0; i < 300; ++i) pace_frame();
    EXPECT_EQ(fake_t - start, 300 * P);  // 5.005 s

    // Each row: the frame's work, then what the pacing does.
    struct Row {
        int64_t work;
        int64_t wait;  // 0: no wait
        bool hold;     // the audio drift control is held
        const char* what;
    };
    const Row rows[] = {
        {10000000, P - 10000000, false, "early: waits out its period"},
        {P + 3000000, 0, false, "3 ms late: no hold"},
        {0, P - 3000000, false, "the next frame absorbs the 3 ms"},
        {P + 5000000, 0, true, "5 ms late: a quarter period, the drift holds"},
        {0, P - 5000000, false, "absorbed"},
        {5000000000, 0, true, "5 s late: the schedule restarts from now"},
        {0, P, false, "a full period again, no burst of unpaced frames"},
        {P + P / 2, 0, true, "half a period late"},
        {0, P - P / 2, false, "the next frame absorbs it"},
    };
    for (const Row& r : rows) {
        waits.clear();
        audio.settle = 0;
        fake_t += r.work;
        pace_frame();
        EXPECT_EQ(waits.empty() ? 0 : waits[0], r.wait) << r.what;
        EXPECT_EQ(audio.settle != 0, r.hold) << r.what;
    }
}

TEST(Pace, SpeedEstimate) {
    const double nom = 1.0 / 59.94;
    struct Row {
        double speed;  // the machine's speed over the window; 0: a 5-period stall
        int frames;
        double want;  // the ratio after the last of them
        const char* what;
    };
    const Row rows[] = {
        {1.0, 3, 1.0, "fewer than four measures change nothing"},
        {1.0, 1, 1.0, "a window at full speed"},
        {0.9, 4, 1.0, "a first slow window is not trusted"},
        {0.9, 4, 0.9, "a second one confirms it"},
        {0.7, 4, 2 / (1 / 0.7 + 1 / 0.9), "then the harmonic mean of the last two"},
        {0.99, 4, 1.0, "a window at full speed ends the smoothing"},
        {0.5, 4, 0.5, "below 0.8 at once"},
        {0.3, 4, 2 / (1 / 0.3 + 1 / 0.5), "smoothing again"},
        {1.5, 4, 1.0, "faster than real time counts as full speed"},
        {0.5, 3, 1.0, "three slow measures"},
        {0, 1, 1.0, "a stall drops the window"},
        {0.5, 3, 1.0, "so three more do not finish it"},
        {0.5, 1, 0.5, "the fourth does"},
    };
    Speed_Estimate e;
    for (const Row& r : rows) {
        double got = 0;
        for (int i = 0; i < r.frames; ++i) got = speed_estimate(e, nom, r.speed ? nom / r.speed : 5 * nom);
        EXPECT_NEAR(got, r.want, 1e-12) << r.what;
    }
}

// STATS=2: a shown frame whose work exceeds 16.67 ms gets a line, from the
// second shown frame on; the ring keeps the frame's work without its waits.
TEST(Pace, SlowFrameLine) {
    Fake_Clock clock;
    plat.stats_on = plat.stats_detail = true;
    pace = Pace{};
    struct Row {
        int64_t work, wait;
        bool line;
    };
    // The first shown frame has no previous one; the second only sets the
    // line's baselines.
    const Row rows[] = {{30000000, 0, false}, {20000000, 5000000, false}, {16666666, 3000000, false},
                        {16666667, 0, true},  {25000000, 2000000, true}};
    for (const Row& r : rows) {
        ++frame;
        fake_t += r.work + r.wait;
        pace.wait_total += r.wait;
        testing::internal::CaptureStderr();
        frame_stats();
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(err.rfind("stats: f " + std::to_string(frame) + "  work ", 0) == 0, r.line) << err;
        if (r.line) {
            EXPECT_NE(err.find(core::fmt("  work %.2f  EE+rest ", double(r.work) / 1e6)), std::string::npos) << err;
            EXPECT_NE(err.find(core::fmt("  pace %.2f\n", double(r.wait) / 1e6)), std::string::npos) << err;
            EXPECT_NE(err.find("  VU0 0.00  VU1 0.00"), std::string::npos) << err;
        }
        if (&r != rows) {
            EXPECT_DOUBLE_EQ(pace.frame_ms[frame % FRAME_RING], double(r.work) / 1e6);
        }
    }
    plat.stats_on = plat.stats_detail = false;
}

// The device's queue as a model: the card plays at its own rate.
struct Model_Queue {
    double frames = 0;
    int64_t calls = 0;
    std::vector<uint32_t> last;  // the frame counts of each queue call since cleared
};
Model_Queue model;
uint32_t model_queued(uint32_t) { return uint32_t(model.frames) * 4; }
int model_queue(uint32_t, const void*, uint32_t bytes) {
    model.frames += bytes / 4;
    model.last.push_back(bytes / 4);
    return 0;
}
void model_close(uint32_t) {}

void reset_audio(uint32_t device) {
    audio = Audio{};
    audio.ops = Audio_Device_Ops{model_queued, model_queue, model_close};
    audio.lowest = INT64_MAX;
    audio.device = device;
    model = Model_Queue{};
}

TEST(Audio, FrameCountsFollowTheConsoleClock) {
    reset_audio(0);
    std::vector<int64_t> first;
    int64_t total = 0;
    for (int64_t vb = 1; vb <= 6144; ++vb) {
        audio_frame(vb, true, 1.0);
        int64_t n = audio_stats().pushed;
        if (vb <= 5) first.push_back(n);
        EXPECT_TRUE(n == 800 || n == 801) << vb;
        total += n;
    }
    EXPECT_EQ(first, (std::vector<int64_t>{800, 801, 801, 801, 800}));
    EXPECT_EQ(total, 4920115);
}

// The card drains its real-time share each vertical blank while the machine
// pushes one vertical blank: the queue must hold between its bounds.
TEST(Audio, DriftHoldsTheQueue) {
    struct Case {
        double card;   // the card's rate against the console's
        double speed;  // the machine's speed
    };
    const Case cases[] = {{1.0, 1.0}, {1.003, 1.0}, {0.997, 1.0}, {1.0, 0.8}, {1.003, 0.5}, {0.997, 0.8}};
    for (const Case& c : cases) {
        reset_audio(1);
        audio_apply(80);
        ASSERT_EQ(audio.target, 3328);
        int64_t lo = INT64_MAX, hi = 0;
        Audio_Stats late{};
        for (int64_t vb = 1; vb <= 6000; ++vb) {
            double drain = 48000.0 * c.card / 59.94 / c.speed;
            model.frames = std::max(0.0, model.frames - drain);
            audio_frame(vb, true, c.speed);
            if (vb == 3000) audio_stats();
            if (vb > 3000) {
                lo = std::min(lo, int64_t(model.frames));
                hi = std::max(hi, int64_t(model.frames));
            }
        }
        late = audio_stats();
        std::string what = "card " + std::to_string(c.card) + " speed " + std::to_string(c.speed);
        // Never dry, never beyond 250 ms; at full speed the drift also keeps
        // it near the target.
        EXPECT_EQ(late.dry, 0) << what;
        EXPECT_EQ(late.dropped, 0) << what;
        EXPECT_GT(lo, audio.target / 4) << what;
        EXPECT_LT(hi, 12000) << what;
        if (c.speed == 1.0) {
            EXPECT_GT(lo, audio.target / 2) << what;
            EXPECT_LT(hi, audio.target * 3 / 2) << what;
        }
        EXPECT_LE(std::fabs(audio.drift), AUDIO_RATE_MAX) << what;
    }
}

TEST(Audio, QueueEdges) {
    // The first chunk finds the queue empty: counted dry, target frames of
    // silence go first, in pieces of at most 1024.
    reset_audio(1);
    audio_apply(80);
    audio_frame(1, true, 1.0);
    Audio_Stats s = audio_stats();
    EXPECT_EQ(s.dry, 1);
    ASSERT_GE(model.last.size(), 4u);
    EXPECT_EQ((std::vector<uint32_t>(model.last.begin(), model.last.begin() + 4)),
              (std::vector<uint32_t>{1024, 1024, 1024, 256}));
    EXPECT_EQ(audio.settle, 48000 - 800);

    // At the target depth and ratio 1, 801 frames come out as 801, in pieces
    // of 256, 256, 256 and 33.
    reset_audio(1);
    audio.target = 3328;
    audio.last_ratio = 1.0;
    model.frames = 3328;
    std::vector<uint32_t> in(801, 0);
    audio_push(in, 1.0);
    EXPECT_EQ(model.last, (std::vector<uint32_t>{256, 256, 256, 33}));

    // Deeper than 250 ms: dropped.
    model.frames = 12001;
    model.last.clear();
    audio_push(in, 1.0);
    EXPECT_TRUE(model.last.empty());
    EXPECT_EQ(audio_stats().dropped, 1);
}

// However far the queue lies from its target, and whatever the drift has
// built up, the step stays within half a percent of 1: 801 frames become
// ceil(801 / step) at the bound's own step, no fewer and no more.
TEST(Audio, TheResamplingStepStaysWithinHalfAPercent) {
    struct Case {
        const char* what;
        double queued, drift, step;
    };
    const Case cases[] = {
        {"at the target", 3328, 0, 1.0},
        {"twice the target", 6656, 0, 1.005},
        {"twice the target with the drift at its bound", 6656, 0.005, 1.005},
        {"nearly dry", 1, 0, 0.995},
        {"nearly dry with the drift at its bound", 1, -0.005, 0.995},
        {"at the target with the drift at its bound", 3328, 0.005, 1.005},
    };
    for (const Case& c : cases) {
        reset_audio(1);
        audio.target = 3328;
        audio.settle = 48000;  // the drift holds still through the push
        audio.drift = c.drift;
        model.frames = c.queued;
        std::vector<uint32_t> in(801, 0);
        audio_push(in, 1.0);
        uint32_t out = 0;
        for (uint32_t n : model.last) out += n;
        EXPECT_EQ(out, uint32_t(std::ceil(801 / c.step))) << c.what;
        EXPECT_NEAR(audio.last_ratio, c.step, 1e-5) << c.what;
    }
}

TEST(Audio, ResamplerInterpolates) {
    std::vector<uint32_t> ramp(256);
    for (int i = 0; i < 256; ++i) ramp[i] = uint32_t(uint16_t(i * 100)) | uint32_t(uint16_t(-i * 50)) << 16;
    auto left = [](uint32_t f) { return int(int16_t(uint16_t(f))); };
    auto right = [](uint32_t f) { return int(int16_t(uint16_t(f >> 16))); };

    // Step 1: the input, two frames late (the history fills the gap).
    reset_audio(0);
    std::span<const uint32_t> o = audio_resample(ramp, 1.0, 1.0);
    ASSERT_EQ(o.size(), 256u);
    for (int k = 2; k < 256; ++k) ASSERT_EQ(o[size_t(k)], ramp[size_t(k - 2)]) << k;
    EXPECT_EQ(audio.position, 0.0);
    EXPECT_EQ((std::vector<uint32_t>(audio.history, audio.history + 3)),
              (std::vector<uint32_t>{ramp[253], ramp[254], ramp[255]}));
    // Cut in two chunks, the second goes on from the first's history.
    reset_audio(0);
    audio_resample(std::span<const uint32_t>(ramp).first(128), 1.0, 1.0);
    o = audio_resample(std::span<const uint32_t>(ramp).subspan(128), 1.0, 1.0);
    ASSERT_EQ(o.size(), 128u);
    for (int k = 0; k < 128; ++k) ASSERT_EQ(o[size_t(k)], ramp[size_t(126 + k)]) << k;

    // Step 0.5 on a straight line: the midpoints (Catmull-Rom keeps lines).
    reset_audio(0);
    o = audio_resample(ramp, 0.5, 0.5);
    ASSERT_EQ(o.size(), 512u);
    for (int k = 8; k < 512; ++k) {
        double pos = k * 0.5 - 2;
        ASSERT_EQ(left(o[size_t(k)]), int(pos * 100)) << k;
        ASSERT_EQ(right(o[size_t(k)]), int(-pos * 50)) << k;
    }

    // A full-scale step overshoots and is clamped.
    reset_audio(0);
    std::vector<uint32_t> edge(16, 0x80008000u);  // both channels -32768
    for (int i = 8; i < 16; ++i) edge[size_t(i)] = 0x7FFF7FFFu;
    o = audio_resample(edge, 0.5, 0.5);
    int lo = 0, hi = 0;
    for (uint32_t f : o) lo = std::min(lo, left(f)), hi = std::max(hi, left(f));
    EXPECT_EQ(lo, -32768);
    EXPECT_EQ(hi, 32767);

    EXPECT_DEATH(audio_resample(ramp, 0.2, 1.0), "resampling");
}

TEST(Audio, VolumeSetting) {
    struct Case {
        const char* text;
        int32_t want;
    };
    const Case cases[] = {{"49.5", 50}, {"80%", 80}, {"-3", 0}, {"250", 100}, {"abc", 77},
                          {" 70 ", 70}, {"nan", 77}, {"", 77},  {"5%%", 77},  {"inf", 100}};
    for (const Case& c : cases) {
        int32_t v = 77;
        volume_parse(c.text, v);
        EXPECT_EQ(v, c.want) << c.text;
    }
}

std::string run_out(const std::string& cmd) {
    std::string out;
    FILE* f = popen(cmd.c_str(), "r");
    char buf[4096];
    size_t n;
    while (f && (n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    if (f) pclose(f);
    return out;
}

TEST(Audio, WavDump) {
    std::string dir = std::string(ZL_BUILD_DIR) + "/tests/ps2/host/tmp/wav." + std::to_string(getpid());
    fs::remove_all(dir);
    fs::create_directories(dir);
    std::string path = dir + "/mix.wav";
    reset_audio(0);
    ASSERT_TRUE(audio_init(48000, path, false));
    // A second and a half of a 1 kHz tone on the left, silence on the right.
    std::vector<uint32_t> pushed;
    for (int64_t vb = 1; vb <= 90; ++vb) {
        std::vector<uint32_t> chunk(size_t(ps2::iop::spu2::vblank_samples(uint64_t(vb))));
        for (uint32_t& f : chunk) {
            f = uint32_t(uint16_t(int16_t(std::lround(10000 * std::sin(2 * M_PI * 1000 * double(pushed.size()) / 48000)))));
            pushed.push_back(f);
        }
        audio_push(chunk, 1.0);
    }
    // The header describes the sound up to the chunk that crossed the last
    // whole second.
    size_t described = 0;
    for (int64_t vb = 1; described < 48000; ++vb) described += size_t(ps2::iop::spu2::vblank_samples(uint64_t(vb)));
    std::string info = run_out("sox --i '" + path + "' 2>&1");
    EXPECT_NE(info.find("Channels       : 2"), std::string::npos) << info;
    EXPECT_NE(info.find("Sample Rate    : 48000"), std::string::npos) << info;
    EXPECT_NE(info.find("Precision      : 16-bit"), std::string::npos) << info;
    EXPECT_EQ(run_out("sox --i -s '" + path + "' 2>&1"), std::to_string(described) + "\n");
    std::string stat = run_out("sox '" + path + "' -n remix 1 stat 2>&1");
    size_t at = stat.find("Rough   frequency:");
    ASSERT_NE(at, std::string::npos) << stat;
    EXPECT_NEAR(std::atof(stat.c_str() + at + 18), 1000, 5) << stat;
    std::ifstream f(path, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(f)), {});
    ASSERT_EQ(bytes.size(), 44 + pushed.size() * 4);
    EXPECT_EQ(std::memcmp(bytes.data() + 44, pushed.data(), pushed.size() * 4), 0);
    ::close(audio.wav_fd);
    audio.wav_fd = -1;

    // A dump into a missing folder: the line, and no sound at all.
    reset_audio(0);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(audio_init(48000, dir + "/missing/mix.wav", true));
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.rfind("audio dump: cannot create " + dir + "/missing/mix.wav ", 0), 0u) << err;
    EXPECT_FALSE(audio.ready);
}

// SDL's dummy driver: the device opens, and the first vertical blank queues
// the silence ahead of its 800 frames.
TEST(Audio, DummyDevice) {
    setenv("SDL_AUDIODRIVER", "dummy", 1);
    reset_audio(0);
    audio.ops = Audio_Device_Ops{[](uint32_t d) { return SDL_GetQueuedAudioSize(d); },
                                 [](uint32_t d, const void* p, uint32_t n) { return SDL_QueueAudio(d, p, n); },
                                 SDL_CloseAudioDevice};
    ASSERT_TRUE(audio_init(48000, "", true));
    ASSERT_TRUE(audio.ready) << SDL_GetError();
    audio_apply(80);
    ASSERT_NE(audio.device, 0u) << SDL_GetError();
    audio_frame(1, true, 1.0);
    uint32_t queued = SDL_GetQueuedAudioSize(audio.device) / 4;
    EXPECT_EQ(audio_stats().dry, 1);
    // The card may have taken a little already.
    EXPECT_LE(queued, 3328u + 810u);
    EXPECT_GT(queued, 3328u);
    SDL_CloseAudioDevice(audio.device);
    audio.device = 0;
    SDL_QuitSubSystem(SDL_INIT_AUDIO);
    unsetenv("SDL_AUDIODRIVER");
}

}  // namespace
