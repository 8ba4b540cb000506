// Audio output: one vertical blank of 48 kHz stereo per frame, mixed from the
// sound library and the SPU2, scaled by the player's volume and appended to
// SDL's queue. The console's clock and the sound card's never agree, and the
// machine may run slower than real time, so each chunk is resampled with a
// step a little above or below 1 that holds the queue near its target depth,
// and stretched by the measured speed when the machine runs slow. Every
// mixed frame can also go to a WAV file.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>

#include "core/core.h"
#include "ps2/cpu/cpu_calls.h"
#include "ps2/host/host.h"
#include "ps2/host/host_internal.h"
#include "ps2/iop/sound/sound.h"
#include "ps2/iop/spu2/spu2.h"

namespace ps2::host {

namespace {

// Produces the sound of one vertical blank and keeps the output queue at a steady depth.
// audio_setup must run first: audio_init sets the rate and may open the WAV file, then audio_apply
// opens the device and derives the target depth. After that audio_frame mixes, packs stereo pairs
// into 32-bit frames and hands them to audio_push, which logs them, measures the queue and sends
// them through audio_resample to queue_bytes. The shared audio object carries the resampler's
// position and history and the learned drift between calls. With no device open, frames still
// reach the WAV file.
uint32_t sdl_queued(uint32_t dev) { return SDL_GetQueuedAudioSize(dev); }
int sdl_queue(uint32_t dev, const void* data, uint32_t len) { return SDL_QueueAudio(dev, data, len); }

int16_t left_of(uint32_t f) { return int16_t(uint16_t(f)); }
int16_t right_of(uint32_t f) { return int16_t(uint16_t(f >> 16)); }
// Left sits in the low half and right in the high half. The 16-bit casts remove the sign
// extension, which would otherwise let a negative left sample overwrite the right one.
uint32_t frame_of(int32_t l, int32_t r) { return uint32_t(uint16_t(l)) | uint32_t(uint16_t(r)) << 16; }

void put_le(uint8_t* p, uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) p[i] = uint8_t(v >> (8 * i));
}

// Queues bytes; on failure the device is closed and the run goes silent.
bool queue_bytes(const void* data, size_t frames) {
    if (audio.ops.queue(audio.device, data, uint32_t(frames * 4)) == 0) return true;
    core::eprintf_line("audio disabled: SDL_QueueAudio: %s", SDL_GetError());
    if (audio.ops.close) audio.ops.close(audio.device);
    audio.device = 0;
    return false;
}

// Per-frame buffers, kept for the run so that a frame's sound allocates
// nothing once they have grown.
std::vector<int16_t> mix_samples;
std::vector<uint32_t> frame_buffer;
// 32-bit sums, so that the two sources add up without wrapping before mix_frame clamps them.
std::vector<int32_t> mix_acc;

void wav_close() {
    if (audio.wav_fd >= 0) ::close(audio.wav_fd);
    audio.wav_fd = -1;
}

}  // namespace

Audio audio{.ops = {sdl_queued, sdl_queue, SDL_CloseAudioDevice}};

bool wav_header() {
    uint8_t h[44];
    std::copy_n("RIFF", 4, h);
    // The RIFF size leaves out its own first 8 bytes, so the 44-byte header contributes 36.
    put_le(h + 4, uint32_t(audio.wav_bytes + 36), 4);
    std::copy_n("WAVEfmt ", 8, h + 8);
    put_le(h + 16, 16, 4);
    put_le(h + 20, 1, 2);
    put_le(h + 22, 2, 2);
    put_le(h + 24, uint32_t(audio.rate), 4);
    put_le(h + 28, uint32_t(audio.rate * 4), 4);
    put_le(h + 32, 4, 2);
    put_le(h + 34, 16, 2);
    std::copy_n("data", 4, h + 36);
    put_le(h + 40, uint32_t(audio.wav_bytes), 4);
    return ::pwrite(audio.wav_fd, h, sizeof h, 0) == ssize_t(sizeof h);
}

void wav_append(std::span<const uint32_t> frames) {
    if (audio.wav_fd < 0 || frames.empty()) return;
    size_t len = frames.size() * 4;
    std::vector<uint8_t> bytes(len);
    for (size_t i = 0; i < frames.size(); ++i) put_le(&bytes[i * 4], frames[i], 4);
    // The explicit offset keeps appends independent of header rewrites. A short write closes the
    // file, and later calls then return at the top.
    if (::pwrite(audio.wav_fd, bytes.data(), len, off_t(44 + audio.wav_bytes)) != ssize_t(len)) {
        core::eprintf_line("audio dump: write failed: %v", core::errno_error(errno));
        wav_close();
        return;
    }
    int64_t second = audio.rate * 4;
    // The header is rewritten when the size crosses a whole second, 192000 bytes at 48 kHz: going
    // from 188800 to 192000 does it. A run cut short thus leaves a header that is nearly current.
    int64_t before = audio.wav_bytes;
    audio.wav_bytes += int64_t(len);
    // The WAV sizes are 32-bit: past 4 GiB of sound the header keeps its
    // last whole second.
    if (before / second != audio.wav_bytes / second && audio.wav_bytes + 36 <= int64_t(UINT32_MAX) && !wav_header())
        core::eprintf_line("audio dump: header write failed: %v", core::errno_error(errno));
}

bool audio_init(int64_t rate, const std::string& wav_path, bool open) {
    audio.rate = rate;
    // Marks that no queue depth has been seen yet; audio_stats reports it as 0.
    audio.lowest = INT64_MAX;
    if (!wav_path.empty()) {
        audio.wav_fd = ::open(wav_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (audio.wav_fd < 0) {
            core::eprintf_line("audio dump: cannot create %s %v", wav_path, core::errno_error(errno));
            return false;
        }
        audio.wav_bytes = 0;
        if (!wav_header()) core::eprintf_line("audio dump: header write failed: %v", core::errno_error(errno));
    }
    if (open) {
        if (SDL_InitSubSystem(SDL_INIT_AUDIO) != 0)
            core::eprintf_line("audio disabled: SDL_InitSubSystem: %s", SDL_GetError());
        else
            audio.ready = true;
    }
    return true;
}

void audio_apply(int64_t latency_ms) {
    CORE_CHECK(latency_ms >= AUDIO_LATENCY_MIN && latency_ms <= AUDIO_LATENCY_MAX, "audio latency %d ms",
               latency_ms);
    int64_t a = latency_ms * audio.rate;
    // The device buffer grows with the latency and is taken off the target, as it holds sound too.
    // 80 ms at 48000 Hz gives 3840000, so 512 frames and a target of 3840 - 512 = 3328.
    int64_t buffer = a < 2048000 ? 256 : a < 4096000 ? 512 : a < 8192000 ? 1024 : a < 16384000 ? 2048 : 4096;
    audio.target = a / 1000 - buffer;
    if (!audio.ready) return;
    SDL_AudioSpec want{};
    want.freq = int(audio.rate);
    want.format = AUDIO_S16LSB;
    want.channels = 2;
    want.silence = 0;
    want.samples = uint16_t(buffer);
    want.callback = nullptr;
    if (audio.device) SDL_CloseAudioDevice(audio.device);
    audio.device = SDL_OpenAudioDevice(nullptr, 0, &want, nullptr, 0);
    if (!audio.device) {
        core::eprintf_line("audio disabled: SDL_OpenAudioDevice: %s", SDL_GetError());
        return;
    }
    // SDL opens a device paused; nothing would play without this.
    SDL_PauseAudioDevice(audio.device, 0);
}

bool volume_parse(std::string_view text, int32_t& out) {
    size_t a = 0, b = text.size();
    while (a < b && std::isspace(static_cast<unsigned char>(text[a]))) ++a;
    while (b > a && std::isspace(static_cast<unsigned char>(text[b - 1]))) --b;
    text = text.substr(a, b - a);
    if (!text.empty() && text.back() == '%') text.remove_suffix(1);
    if (text.empty()) return false;
    std::string s(text);
    char* end = nullptr;
    double v = std::strtod(s.c_str(), &end);
    // Text left over after the number makes the parse fail with out untouched, so audio_setup
    // keeps its 100. Accepted values round half up and are clamped: 74.5% gives 75 and -3 gives 0.
    if (end != s.c_str() + s.size() || std::isnan(v)) return false;
    out = int32_t(std::clamp(std::trunc(v + 0.5), 0.0, 100.0));
    return true;
}

void audio_setup(bool headless) {
    std::string wav = core::env_get("WAV");
    bool muted = core::env_on("MUTE");
    audio.volume = 100;
    core::Env_Value vol = core::env_lookup("VOLUME");
    if (vol.present) volume_parse(vol.value, audio.volume);
    // A muted or headless run still gets here, so that it can write a WAV file without a device.
    if (!audio_init(48000, wav, !headless && !muted)) return;
    if (!muted && !headless) audio_apply(80);
}

void mix_frame(std::span<int16_t> out) {
    mix_acc.assign(out.size(), 0);
    iop::sound::fmod_mix(mix_acc);
    iop::spu2::spu_mix(mix_acc);
    for (size_t i = 0; i < out.size(); ++i) {
        // Clipping comes before the volume: a sum of 40000 at volume 50 becomes 32767, then 16383.
        int32_t v = std::clamp(mix_acc[i], -32768, 32767);
        if (audio.volume < 100) v = v * audio.volume / 100;
        out[i] = int16_t(v);
    }
}

std::span<const uint32_t> audio_resample(std::span<const uint32_t> in, double step0, double step1) {
    // A lower bound on the step bounds how many frames a chunk can produce, which matters because
    // audio.out has a fixed size.
    const double min_step = AUDIO_MIN_SPEED * (1 - AUDIO_RATE_MAX);
    CORE_CHECK(in.size() <= size_t(AUDIO_CHUNK) && step0 >= min_step && step1 >= min_step,
               "audio: resampling %d frames with steps %v and %v", in.size(), step0, step1);
    const int64_t m = int64_t(in.size());
    if (m == 0) return {};
    double p = audio.position;
    // The step changes along the chunk, from step0 at its start to step1 at its end, so a rate
    // change does not arrive as a jump.
    const double d = (step1 - step0) / double(m);
    size_t produced = 0;
    // Negative indices reach into the last three frames of the previous chunk: -1 is history[2].
    auto at = [&](int64_t i) { return i < 0 ? audio.history[3 + i] : in[size_t(i)]; };
    while (p < double(m) && produced < AUDIO_OUT_MAX) {
        int64_t f = int64_t(p);
        double t = p - double(f);
        // The cubic runs between the middle two of these four frames, so the output trails the
        // input by about two frames and needs no sample from the next chunk.
        uint32_t x[4] = {at(f - 3), at(f - 2), at(f - 1), at(f)};
        int32_t ch[2];
        for (int c = 0; c < 2; ++c) {
            double x0 = c ? right_of(x[0]) : left_of(x[0]), x1 = c ? right_of(x[1]) : left_of(x[1]);
            double x2 = c ? right_of(x[2]) : left_of(x[2]), x3 = c ? right_of(x[3]) : left_of(x[3]);
            double v = x1 + 0.5 * t *
                                ((x2 - x0) + t * ((2 * x0 - 5 * x1 + 4 * x2 - x3) + t * (3 * (x1 - x2) + x3 - x0)));
            ch[c] = int32_t(std::clamp(v, -32768.0, 32767.0));
        }
        audio.out[produced++] = frame_of(ch[0], ch[1]);
        p = p + step0 + d * p;
    }
    // The overshoot carries into the next chunk to keep the spacing even: p at 100.4 after 100
    // frames starts the next one at 0.4.
    audio.position = p - double(m);
    uint32_t h[3];
    for (int i = 0; i < 3; ++i) h[i] = at(m - 3 + i);
    std::copy(h, h + 3, audio.history);
    // The span points into audio.out and holds until the next call; audio_push queues it before
    // resampling again.
    return std::span<const uint32_t>(audio.out, produced);
}

void audio_push(std::span<const uint32_t> frames, double speed) {
    const int64_t n = int64_t(frames.size());
    audio.pushed += n;
    wav_append(frames);
    if (!audio.device) return;
    int64_t queued = int64_t(audio.ops.queued(audio.device) / 4);
    audio.lowest = std::min(audio.lowest, queued);
    // An overfull queue drops the whole push, though the WAV file already has it.
    if (queued > audio.rate * AUDIO_LATENCY_MAX / 1000) {
        ++audio.dropped;
        return;
    }
    // The queue ran dry: silence refills it to the target, and the drift estimate rests for a
    // second while the depth recovers.
    if (queued == 0) {
        ++audio.dry;
        for (int64_t left = audio.target; left > 0; left -= AUDIO_SILENCE)
            if (!queue_bytes(audio.silence, size_t(std::min<int64_t>(left, AUDIO_SILENCE)))) return;
        audio.settle = audio.rate;
    }
    // Relative distance from the target: 4160 queued against 3328 gives 0.25. A positive value
    // raises the step, so fewer frames are produced and the queue shrinks.
    double err = std::clamp(double(queued - audio.target) / double(audio.target < 2 ? 1 : audio.target), -1.0, 1.0);
    double trial = audio.drift + AUDIO_RATE_MAX * err;
    // True when the correction is already past its limit on the side the error pushes to. Learning
    // then would only build up drift that has to be undone later.
    bool beyond = err * trial > 0 && std::fabs(trial) > AUDIO_RATE_MAX;
    if (audio.settle <= 0 && speed == 1.0 && queued >= audio.target / 4 && !beyond)
        audio.drift = std::clamp(audio.drift + AUDIO_RATE_MAX * err * double(n) / double(audio.rate * 10),
                                 -AUDIO_RATE_MAX, AUDIO_RATE_MAX);
    audio.settle = std::max<int64_t>(audio.settle - n, 0);
    // A slow machine lowers the step, stretching its sound over more output frames: speed 0.5
    // roughly doubles them. Speeds above 1 do not shorten it.
    double ratio = (1 + std::clamp(trial, -AUDIO_RATE_MAX, AUDIO_RATE_MAX)) * std::min(speed, 1.0);
    double prev = audio.last_ratio == 0 ? ratio : audio.last_ratio;
    audio.last_ratio = ratio;
    for (int64_t o = 0; o < n; o += AUDIO_CHUNK) {
        int64_t m = std::min<int64_t>(AUDIO_CHUNK, n - o);
        double step0 = prev + (ratio - prev) * double(o) / double(n);
        double step1 = prev + (ratio - prev) * double(o + m) / double(n);
        std::span<const uint32_t> out = audio_resample(frames.subspan(size_t(o), size_t(m)), step0, step1);
        if (!out.empty() && !queue_bytes(out.data(), out.size())) return;
    }
}

void audio_frame(int64_t vb, bool queue, double speed) {
    int64_t n = iop::spu2::vblank_samples(uint64_t(vb));
    mix_samples.resize(size_t(2 * n));
    frame_buffer.resize(size_t(n));
    uint64_t t = cpu::prof_begin();
    mix_frame(mix_samples);
    cpu::prof_end(cpu::MIX, t);
    for (size_t i = 0; i < size_t(n); ++i) frame_buffer[i] = frame_of(mix_samples[2 * i], mix_samples[2 * i + 1]);
    // With queue false the mixers still run and move on, but the frames reach neither the device
    // nor the WAV file.
    if (queue) audio_push(frame_buffer, speed);
}

// Pauses the learning of drift for the next second of pushed frames; the correction by queue depth
// goes on.
void audio_hold() { audio.settle = audio.rate; }

Audio_Stats audio_stats() {
    Audio_Stats s{audio.pushed, audio.dry, audio.dropped,
                  audio.lowest == INT64_MAX ? 0.0 : double(audio.lowest) * 1000 / double(audio.rate), audio.drift};
    // Reading starts a new measuring period, while drift is kept because it steers the resampler.
    audio.pushed = audio.dry = audio.dropped = 0;
    audio.lowest = INT64_MAX;
    return s;
}

}  // namespace ps2::host
