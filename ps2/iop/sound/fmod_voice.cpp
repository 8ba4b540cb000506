// The sound library's 64 voices: the channel update that the EE half sends
// once a frame (its records in IOP memory copied into the voices, the
// playing status written back into EE memory), and the host-side mixer that
// resamples every playing voice to 48 kHz into the audio output.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "core/core.h"
#include "ps2/cpu/cpu_calls.h"
#include "ps2/iop/sif/sif.h"
#include "ps2/iop/sound/fmod_internal.h"
#include "ps2/iop/sound/sound.h"

namespace ps2::iop::sound {

namespace {

// Turns the EE's channel records into voice state and voice state into sound. fmod_update applies
// the changes that a record's flag bits ask for, and fmod_mix reads the result and moves each
// playing voice on; both work on fmod_lib.voices, so a sound that the mixer finds ended shows up
// in the status of the next update. Positions are fixed point, with the whole frame in the upper
// 32 bits and the fraction below. The mixer sums the voices into two work buffers, one for all of
// them and one for those that go to the reverb, before it adds to the output.
constexpr uint32_t TABLE_FIRST = 208, RECORD = 112;

int32_t rd32(const uint8_t* b, size_t at) {
    int32_t v;
    std::memcpy(&v, b + at, 4);
    return v;
}

// Gain by distance between two points held in 1/256 units: full up to lo, then lo divided by the
// distance, which is capped at hi. With lo 2 and hi 10, distance 4 gives 0.5 and distance 50 gives
// 0.2.
float gain_3d(const uint8_t* table, const uint8_t* rec) {
    float d2 = 0;
    for (int32_t axis = 0; axis < 3; ++axis) {
        // Subtracted unsigned, since coordinates far apart would overflow a signed difference,
        // which is undefined.
        const int32_t diff = int32_t(uint32_t(rd32(rec, 16 + 4 * axis)) - uint32_t(rd32(table, 16 + 4 * axis)));
        const float d = float(diff) / 256.0f;
        d2 += d * d;
    }
    const float d = std::sqrt(d2);
    const float lo = float(uint32_t(rd32(rec, 48))) / 256.0f, hi = float(uint32_t(rd32(rec, 52))) / 256.0f;
    const float dc = std::isnan(d) ? hi : std::min(hi, d);
    return lo > 0 && dc > lo ? lo / dc : 1.0f;
}

// The per-frame work buffers; host memory reused from frame to frame.
std::vector<int32_t> mix_dry, mix_send;

}  // namespace

// Rebuilds the voice from the sample's defaults and keeps only dry. The 3D gain starts at 0, so a
// 3D sample is silent until fmod_update works out its gain. The sample must not be null.
void voice_start(Voice& v, Sample* s, bool paused) {
    const bool dry = v.dry;
    v = Voice{s, 0, s->freq, s->vol, s->pan, 0, true, paused, false, dry, 0.0f};
}

void fmod_update(uint32_t cid, uint32_t opt, std::span<const int32_t> p) {
    const uint32_t table = uint32_t(p[0]) & 0x7FFFFF;
    uint8_t head[32];
    iop_read(table, head);
    for (int64_t i = 0; i < fmod_lib.num_voices; ++i) {
        uint8_t rec[RECORD];
        // Records follow each other from byte 208 on: voice 2 has its record at 208 + 2 * 112 =
        // 432.
        iop_read(uint64_t(table) + TABLE_FIRST + RECORD * uint64_t(i), rec);
        Voice& v = fmod_lib.voices[i];
        const uint32_t flags = uint32_t(rd32(rec, 12)), state = uint32_t(rd32(rec, 76));
        const uint32_t handle = uint32_t(rd32(rec, 40));
        if (ps2::cpu::debug_level >= 1 && (flags & 0xC003))
            core::eprintf_line("fmod: ch %d flags %x state %x sample %08x", i, flags, state, handle);
        // Stop comes before start, so a record with both bits leaves the new sample playing. The
        // start in turn comes before the field changes below, which would otherwise be overwritten
        // by the sample's defaults.
        if (flags & 0x0002) v.playing = false;
        if (flags & 0x0001)
            if (Sample* s = sample_of(handle)) voice_start(v, s, state & 0x100);
        if (flags & 0x000C) v.vol = rec[56];
        if (flags & 0x0010) v.freq = rd32(rec, 64);
        if (flags & 0x0020) v.pan = rec[57];
        if (flags & 0x0100) v.paused = state & 0x10;
        if (flags & 0x0200) v.muted = state & 0x2;
        if (flags & 0x1000) v.loop = rd32(rec, 68) & 7;
        // The unsigned comparison refuses a negative position as well as one past the end.
        if ((flags & 0x2000) && v.sample && uint32_t(rd32(rec, 72)) < uint32_t(v.sample->frames))
            v.pos = uint64_t(uint32_t(rd32(rec, 72))) << 32;
        if (flags & 0x4000) v.dry = true;
        if (flags & 0x8000) v.dry = false;
        if (v.sample && (v.sample->mode & MODE_3D)) v.gain3d = gain_3d(head, rec);
    }
    uint8_t status[256] = {};
    for (int64_t i = 0; i < fmod_lib.num_voices; ++i) status[i] = fmod_lib.voices[i].playing;
    sif::ee_write(uint32_t(p[1]), status, "fmod status array");
    uint32_t w[20] = {96, 27};
    sif::sif_reply(cid, opt, w, false, 0, 0);
}

void fmod_mix(std::span<int32_t> out) {
    const size_t n = out.size() & ~size_t(1);
    mix_dry.assign(n, 0);
    mix_send.assign(n, 0);
    const int64_t voices = std::clamp<int64_t>(fmod_lib.num_voices, 0, FMOD_VOICES);
    for (int64_t i = 0; i < voices; ++i) {
        Voice& v = fmod_lib.voices[i];
        if (!v.playing || v.paused || !v.sample) continue;
        const Sample& s = *v.sample;
        if (!sample_has_pcm(s)) {
            v.playing = false;
            continue;
        }
        const int32_t m = v.loop ? v.loop : s.mode;
        const bool looping = m & 6;
        const int64_t ch = std::max<int64_t>(s.channels, 1);
        const int64_t held = int64_t(s.pcm.size()) / ch;
        int64_t q = s.frames;
        // q is the end of play, one past the last frame: a loop from 100 to 299 gives l = 100 and
        // q = 300.
        if (looping) q = std::min<int64_t>(int64_t(s.loop_end) + 1, q);
        if (q <= 0) {
            v.playing = false;
            continue;
        }
        const int64_t l = s.loop_start >= 0 && s.loop_start < q ? s.loop_start : 0;
        // Frames per output sample in 32.32 fixed point: 24000 Hz gives 0x80000000, half a frame.
        // A negative rate counts as 0.
        const uint64_t step = (uint64_t(std::max(v.freq, 0)) << 32) / 48000;
        int32_t vol = (v.muted ? 0 : v.vol) * fmod_lib.sfx_volume / 255;
        if (s.mode & MODE_3D) vol = int32_t(float(vol) * v.gain3d);
        // Equal-power panning: pan 0 puts 1.414 times the volume on the left and nothing on the
        // right, and pan 128 gives about the plain volume on both.
        const float theta = float(v.pan) / 255.0f * 3.1415927f * 0.5f;
        int32_t gl = int32_t(std::cos(theta) * 1.4142f * float(vol));
        int32_t gr = int32_t(std::sin(theta) * 1.4142f * float(vol));
        if (s.channels == 2 && v.pan == 255) gl = gr = vol;
        const int16_t* pcm = s.pcm.data();
        const int64_t right = ch - 1;
        const int64_t direct = std::min(q, held);
        // Reads a frame that may lie outside the sound. Before the start it is silence; past the
        // end it wraps into the loop, so that with l = 100 and q = 300 frame 301 reads frame 101.
        // The cap at q - 1 serves loops shorter than the interpolation's reach.
        auto tap = [&](int64_t idx, int64_t c) -> int32_t {
            if (idx < 0) return 0;
            if (idx >= q) {
                if (!looping) return 0;
                idx = std::min(idx + l - q, q - 1);
            }
            return idx < held ? pcm[idx * ch + c] : 0;
        };
        for (size_t k = 0; k < n; k += 2) {
            int64_t f = int64_t(v.pos >> 32);
            if (f >= q) {
                if (!looping) {
                    v.playing = false;
                    break;
                }
                // The unsigned sum wraps, which takes off the loop length and keeps the fraction:
                // frame 305 becomes 105 for a loop from 100 to 299.
                v.pos += uint64_t(l - q) << 32;
                f = int64_t(v.pos >> 32);
            }
            const uint32_t frac = uint32_t(v.pos >> 24) & 0xFF;
            int32_t il, ir;
            if (f >= 1 && f + 2 < direct) {
                // All four taps inside the PCM and the loop: read straight.
                const int16_t* t = pcm + (f - 1) * ch;
                il = gauss_interp(t[0], t[ch], t[2 * ch], t[3 * ch], frac);
                ir = right ? gauss_interp(t[right], t[ch + right], t[2 * ch + right], t[3 * ch + right], frac) : il;
            } else {
                il = gauss_interp(tap(f - 1, 0), tap(f, 0), tap(f + 1, 0), tap(f + 2, 0), frac);
                ir = right ? gauss_interp(tap(f - 1, right), tap(f, right), tap(f + 1, right), tap(f + 2, right), frac)
                           : il;
            }
            const int32_t left = il * gl >> 8;
            const int32_t rgt = ir * gr >> 8;
            mix_dry[k] += left;
            mix_dry[k + 1] += rgt;
            if (!v.dry) {
                mix_send[k] += left;
                mix_send[k + 1] += rgt;
            }
            v.pos += step;
        }
    }
    spu2::reverb_run(fmod_lib.reverb, mix_send, mix_dry);
    // Clamped only after voices and reverb are done, so that peaks which cancel each other are not
    // cut. The result is added to what out already holds.
    for (size_t j = 0; j < n; ++j) out[j] += std::clamp(mix_dry[j], -32768, 32767);
}

}  // namespace ps2::iop::sound
