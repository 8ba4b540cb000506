// The SPU2's voices and their mix: ADPCM decoding, pitch and interpolation,
// the envelope and the volume sweeps, and the two mixing paths. Nothing is
// mixed while the game runs; the host asks once per vertical blank
// (spu_mix), and every register change first catches the mix up to the IOP
// clock (spu_catch_up), so that the change lands at the sample it was made.
#include <algorithm>
#include <array>
#include <climits>
#include <cstring>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "core/core.h"
#include "core/core_snap.h"
#include "ps2/cpu/cpu_calls.h"
#include "ps2/iop/sound/sound.h"
#include "ps2/iop/spu2/spu2.h"
#include "psx/cpu/cpu.h"

namespace ps2::iop::spu2 {

Spu spu;

namespace {

int32_t rate_shift(int32_t shift) { return std::max(0, 11 - shift); }
int32_t rate_inc(int32_t base, int32_t shift) { return base >> std::max(0, shift - 11); }

bool irq_any() { return spu.irq_on != 0; }

// Per-frame mix buffers, kept for the run so that a frame allocates nothing
// once they have grown; host-side, never part of the machine's state.
std::vector<int32_t> mix_tmp, mix_wet;

bool said_gap;

// Decoded blocks by sound RAM address, each with what it was decoded from.
// Host-side and checked against the block's bytes at every use, so that it
// needs no word from whatever writes sound RAM; an entry of zeros is the
// true decoding of a silent block from silence.
struct Decoded {
    uint64_t key[2];  // the block's 16 bytes, its flags byte cleared
    int32_t hist[2];
    int16_t pcm[28];
};
constexpr uint32_t DECODED = 16384;
Decoded decoded[DECODED];

}  // namespace

int64_t spu_sample_now() { return psx::cpu::state.cycles / int64_t(IOP_CYCLES_PER_SAMPLE); }

int64_t vblank_samples(uint64_t n) {
    const uint64_t k = VBLANK_PERIOD * SPU_HZ;
    return int64_t(n * k / EE_HZ - (n - 1) * k / EE_HZ);
}

Spu_Voice& spu_voice_at(uint32_t id) { return spu.voices[id & 1][std::min<uint32_t>((id >> 1) & 31, 23)]; }

int16_t spu_rd16(uint32_t address) {
    const uint32_t a = address & (SPU_RAM_SIZE - 2);
    return int16_t(uint16_t(spu.ram[a] | spu.ram[a + 1] << 8));
}

namespace {

// SPU RAM's pages written since the rollback buffer's last commit. Its few
// writers mark them, so the area is not mapped with write watching as the
// design maps every area: a fault a page cost more than the marks.
uint64_t ram_marks[SPU_RAM_SIZE / core::WATCH_PAGE / 64];

void ram_pages_written(bool reset, std::vector<uint32_t>& pages) { core::page_bits_take(ram_marks, reset, pages); }
void ram_pages_all() { core::page_bits_all(ram_marks); }

}  // namespace

std::span<uint8_t> spu_ram_span_w(uint32_t address, uint32_t len) {
    const uint32_t a = address & (SPU_RAM_SIZE - 1);
    const uint32_t n = std::min(len, SPU_RAM_SIZE - a);
    core::page_bits_mark(ram_marks, a, n);
    return {spu.ram + a, n};
}

void spu_ram_write(uint32_t address, std::span<const uint8_t> bytes) {
    std::span<uint8_t> to = spu_ram_span_w(address, uint32_t(std::min<size_t>(bytes.size(), SPU_RAM_SIZE)));
    std::memcpy(to.data(), bytes.data(), to.size());
}

// The per-voice steps live here once, inlined into the mixer's loop; the
// named procedures below are the same steps one call at a time.
namespace {

// The block's 28 samples from the decoder's history, which they carry on.
[[gnu::always_inline]] inline void decode_samples(const uint8_t* blk, Spu_Voice& v) {
    adpcm_block(blk, v.hist, v.pcm);
}

[[gnu::always_inline]] inline void decode_block(Spu_Voice& v) {
    const uint32_t a = uint32_t(v.nax) & 0x1FFFF0;
    const uint8_t* blk = spu.ram + a;
    v.flags = int8_t(blk[1]);
    if ((blk[1] & 4) && !v.loop_mode) v.lsa = v.nax;
    if (v.phase != Spu_Phase::Stopped) {
        // The samples depend on the block's bytes but its flags, and on the
        // history they start from: a block decoded before from the same
        // history gives the same samples again.
        uint64_t key[2];
        std::memcpy(key, blk, 16);
        key[0] &= ~uint64_t(0xFF00);
        Decoded& e = decoded[(a >> 4) & (DECODED - 1)];
        if (e.key[0] == key[0] && e.key[1] == key[1] && e.hist[0] == v.hist[0] && e.hist[1] == v.hist[1]) {
            std::memcpy(v.pcm, e.pcm, sizeof v.pcm);
            v.hist[0] = e.pcm[27];
            v.hist[1] = e.pcm[26];
        } else {
            e = {{key[0], key[1]}, {v.hist[0], v.hist[1]}, {}};
            decode_samples(blk, v);
            std::memcpy(e.pcm, v.pcm, sizeof e.pcm);
        }
    }
    if (irq_any()) spu_irq_check(v, -16);
}

// The voice steps past its block's last sample: the flags of the block it
// leaves say where it goes on, and the next block is decoded.
[[gnu::always_inline]] inline void block_end(Spu_Voice& v) {
    if (v.flags & 1) {
        v.endx = true;
        v.nax = v.lsa;
        if (!(v.flags & 2)) {
            v.phase = Spu_Phase::Stopped;
            v.level = 0;
        }
    } else {
        // Kept inside the RAM so that read-backs and IRQ matches see the
        // address the data really comes from.
        v.nax = (v.nax + 16) & 0x1FFFF0;
    }
    decode_block(v);
}

[[gnu::always_inline]] inline int32_t voice_sample(Spu_Voice& v) {
    const int32_t i = (v.frac >> 4) & 0xFF;
    const int32_t* g = spu_gauss;
    int32_t l0 = v.last[0], l1 = v.last[1], l2 = v.last[2], idx = v.idx;
    const int32_t out =
        (g[255 - i] * l0 >> 15) + (g[511 - i] * l1 >> 15) + (g[256 + i] * l2 >> 15) + (g[i] * v.pcm[idx] >> 15);
    int32_t frac = v.frac + v.pitch;
    while (frac >= 4096) {
        frac -= 4096;
        l0 = l1;
        l1 = l2;
        l2 = v.pcm[idx];
        if (++idx <= 27) continue;
        idx = 0;
        block_end(v);
    }
    v.frac = frac;
    v.idx = idx;
    v.last[0] = l0;
    v.last[1] = l1;
    v.last[2] = l2;
    return out;
}

// The envelope's rate in its current phase: the shift of its rate field and
// what one step adds to the counter.
struct Env_Rate {
    int32_t shift, add;
};

[[gnu::always_inline]] inline Env_Rate envelope_rate(const Spu_Voice& v) {
    int32_t shift = 0, base = 0x8000;
    switch (v.phase) {
    case Spu_Phase::Attack:
        shift = (v.adsr1 >> 10) & 31;
        if ((v.adsr1 & 0x8000) && v.level > 0x6000) base = 0x2000;
        break;
    case Spu_Phase::Decay: shift = (v.adsr1 >> 4) & 15; break;
    case Spu_Phase::Sustain:
        shift = (v.adsr2 >> 8) & 31;
        if ((v.adsr2 & 0xC000) == 0x8000 && v.level > 0x6000) base = 0x2000;
        break;
    case Spu_Phase::Release: shift = v.adsr2 & 31; break;
    case Spu_Phase::Stopped: break;
    }
    const int32_t inc = rate_inc(base, shift);
    return {shift, inc == 0 && v.phase != Spu_Phase::Decay ? 1 : inc};
}

// Whether the level as it stands ends the phase at the next step.
[[gnu::always_inline]] inline bool envelope_phase_ends(const Spu_Voice& v) {
    switch (v.phase) {
    case Spu_Phase::Attack: return v.level > 32766;
    case Spu_Phase::Decay: return v.level <= ((v.adsr1 & 15) + 1) * 0x800;
    case Spu_Phase::Sustain:
    case Spu_Phase::Release: return v.level == 0;
    case Spu_Phase::Stopped: break;
    }
    return false;
}

[[gnu::always_inline]] inline void envelope_step(Spu_Voice& v) {
    if (v.phase == Spu_Phase::Stopped) return;
    const Env_Rate rate = envelope_rate(v);
    const int32_t shift = rate.shift;
    v.counter += rate.add;
    if (v.counter >= 0x8000) {
        v.counter = 0;
        const int32_t k = rate_shift(shift);
        switch (v.phase) {
        case Spu_Phase::Attack: v.level += (7 - ((v.adsr1 >> 8) & 3)) << k; break;
        case Spu_Phase::Decay: v.level += ((-16 << k) * v.level) >> 16; break;
        case Spu_Phase::Sustain: {
            const int32_t s = (v.adsr2 >> 6) & 3;
            const int32_t step = ((v.adsr2 & 0x4000) ? s - 8 : 7 - s) << k;
            if ((v.adsr2 & 0xC000) == 0xC000) v.level += int16_t(v.level * step >> 15);
            else v.level += step;
            break;
        }
        case Spu_Phase::Release:
            if (v.adsr2 & 0x20) v.level += ((-16 << k) * v.level) >> 16;
            else v.level += -8 << k;
            break;
        case Spu_Phase::Stopped: break;
        }
        v.level = std::clamp(v.level, 0, 0x7FFF);
    }
    if (envelope_phase_ends(v)) v.phase = v.phase == Spu_Phase::Attack  ? Spu_Phase::Decay
                                          : v.phase == Spu_Phase::Decay ? Spu_Phase::Sustain
                                                                        : Spu_Phase::Stopped;
}

// What one step of a volume sweep adds to its counter.
[[gnu::always_inline]] inline int32_t sweep_inc(const Spu_Vol& vol) {
    const int32_t reg = uint16_t(vol.reg);
    const bool expo = reg & 0x4000, decrease = reg & 0x2000;
    const int32_t r = (reg >> 2) & 31, s = reg & 3;
    const int32_t inc = rate_inc(expo && !decrease && vol.cur > 0x6000 ? 0x2000 : 0x8000, r);
    return inc == 0 && r != 31 && s != 3 ? 1 : inc;
}

[[gnu::always_inline]] inline void sweep_step(Spu_Vol& vol) {
    const int32_t reg = uint16_t(vol.reg);
    if (!(reg & 0x8000)) return;
    const bool expo = reg & 0x4000, decrease = reg & 0x2000, phase = reg & 0x1000;
    const int32_t r = (reg >> 2) & 31, s = reg & 3;
    vol.counter += sweep_inc(vol);
    if (vol.counter < 0x8000) return;
    vol.counter = 0;
    const int32_t step = (decrease ? s - 8 : 7 - s) << rate_shift(r);
    if (expo && decrease) {
        vol.cur = std::clamp(vol.cur + int16_t(vol.cur * step >> 15), 0, 0x7FFF);
    } else if (!phase) {
        vol.cur = std::min(std::max(vol.cur + step, decrease ? 0 : -0x8000), 0x7FFF);
    } else {
        const int32_t v = std::max(vol.cur - step, -0x8000);
        const int32_t limit = decrease ? 0 : 0x7FFF;
        vol.cur = v < limit ? v : limit;
    }
}

}  // namespace

void spu_decode_block(Spu_Voice& v) { decode_block(v); }
int32_t spu_voice_sample(Spu_Voice& v) { return voice_sample(v); }
void spu_envelope_step(Spu_Voice& v) { envelope_step(v); }
void spu_sweep_step(Spu_Vol& vol) { sweep_step(vol); }

namespace {

// The interpolation weights of each of the 256 phases in window order,
// oldest sample first, so that one phase's four lie together.
struct Gauss4 {
    int16_t w[4];
};
const std::array<Gauss4, 256> gauss4 = [] {
    std::array<Gauss4, 256> t{};
    for (size_t i = 0; i < 256; ++i)
        t[i] = {{int16_t(spu_gauss[255 - i]), int16_t(spu_gauss[511 - i]), int16_t(spu_gauss[256 + i]),
                 int16_t(spu_gauss[i])}};
    return t;
}();

constexpr int32_t BLOCK_SPAN = 28 << 12;  // a block's samples in pitch phase units
constexpr int64_t ENDLESS = INT32_MAX;

// The steps a counter that adds inc at each takes before it completes.
int64_t steps_before_full(int32_t counter, int32_t inc) {
    if (counter >= 0x8000) return 0;
    return inc > 0 ? (0x7FFF - counter) / inc : ENDLESS;
}

// A sweep at its limit: completing its count changes nothing, so that it
// only counts round and round.
[[gnu::always_inline]] inline bool sweep_idle(const Spu_Vol& vol, int32_t inc) {
    if (inc <= 0) return false;
    Spu_Vol t = vol;
    t.counter = 0x8000 - inc;
    sweep_step(t);
    return t.cur == vol.cur;
}

// The counter of an idle sweep after steps more steps.
int32_t idle_counter(int32_t counter, int32_t inc, int64_t steps) {
    const int64_t first = steps_before_full(counter, inc) + 1;  // the step that completes first
    if (steps < first) return counter + int32_t(steps) * inc;
    return int32_t((steps - first) % (0x7FFF / inc + 1)) * inc;
}

// A voice's interpolation window laid out as one run of samples: s[i + 3]
// is pcm[i], and the three before pcm[idx] sit just below it; pos is the
// pitch phase within the block (idx << 12 | frac).
struct Window {
    int16_t s[31];
    int32_t pos;
};

[[gnu::always_inline]] inline void window_load(Window& win, const Spu_Voice& v) {
    const int32_t idx = std::clamp(v.idx, 0, 27);
    // All of the block, and then the three before idx over what they hide.
    std::memcpy(win.s + 3, v.pcm, sizeof v.pcm);
    for (int32_t k = 0; k < 3; ++k) win.s[idx + k] = int16_t(v.last[k]);
    win.pos = idx << 12 | (v.frac & 0xFFF);
}

// The window at a block end: its last three samples come before the next
// block's first, and the position goes back by a block.
[[gnu::always_inline]] inline void window_next(Window& win, const Spu_Voice& v) {
    for (int32_t k = 0; k < 3; ++k) win.s[k] = win.s[28 + k];
    std::memcpy(win.s + 3, v.pcm, sizeof v.pcm);
    win.pos -= BLOCK_SPAN;
}

// The window's interpolated sample at a position.
[[gnu::always_inline]] inline int32_t window_sample(const Window& win, int32_t pos) {
    const int16_t* x = win.s + (pos >> 12);
    const int16_t* g = gauss4[(pos >> 4) & 0xFF].w;
#if defined(__SSE2__)
    // The four 32-bit products from their low and high halves, each shifted
    // on its own before the sum, as the scalar form below.
    const __m128i xv = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(x));
    const __m128i gv = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(g));
    __m128i p = _mm_srai_epi32(_mm_unpacklo_epi16(_mm_mullo_epi16(xv, gv), _mm_mulhi_epi16(xv, gv)), 15);
    p = _mm_add_epi32(p, _mm_shuffle_epi32(p, 0x4E));
    p = _mm_add_epi32(p, _mm_shuffle_epi32(p, 0xB1));
    return _mm_cvtsi128_si32(p);
#else
    return (g[0] * x[0] >> 15) + (g[1] * x[1] >> 15) + (g[2] * x[2] >> 15) + (g[3] * x[3] >> 15);
#endif
}

[[gnu::always_inline]] inline void window_store(const Window& win, Spu_Voice& v) {
    v.idx = win.pos >> 12;
    v.frac = win.pos & 0xFFF;
    for (int32_t k = 0; k < 3; ++k) v.last[k] = win.s[v.idx + k];
}

// A sounding voice's samples between two changes of its level or volumes,
// none of which leaves the block, added into the buffers at fixed gains.
template <bool Wet>
[[gnu::always_inline]] inline int32_t mix_run(const Window& win, int32_t pos, int32_t pitch, int64_t count,
                                              int32_t level, int32_t gain_l, int32_t gain_r, int32_t* __restrict d,
                                              int32_t* __restrict w) {
    for (int64_t t = 0; t < count; ++t) {
        const int32_t s = window_sample(win, pos) * level >> 15;
        const int32_t l = s * gain_l >> 15, r = s * gain_r >> 15;
        d[2 * t] += l;
        d[2 * t + 1] += r;
        if (Wet) {
            w[2 * t] += l;
            w[2 * t + 1] += r;
        }
        pos += pitch;
    }
    return pos;
}

// One voice over frames samples. Each sample is, in order: the two volume
// sweeps' steps, the voice's sample and its advance, and for a voice still
// sounding, the envelope's step and the sample into the buffers. Between
// two steps that change a level, a volume or a phase, the steps only add to
// their counters, and between two block ends the sample comes from the
// window alone: those runs take the short way, and only the samples where
// something changes take the whole procedure.
template <bool Wet>
void mix_voice(Spu_Voice& v, bool sweep_l, bool sweep_r, size_t frames, int32_t* __restrict d, int32_t* __restrict w) {
    // The register holds at most 0x3FFF: under four samples a step.
    const int32_t pitch = std::clamp(v.pitch, 0, 0x3FFF);
    Window win;
    window_load(win, v);
    auto add = [&](size_t at, int32_t s) {
        s = s * v.level >> 15;
        const int32_t l = s * v.vol[0].cur >> 15, r = s * v.vol[1].cur >> 15;
        d[2 * at] += l;
        d[2 * at + 1] += r;
        if (Wet) {
            w[2 * at] += l;
            w[2 * at + 1] += r;
        }
    };
    size_t j = 0;
    while (j < frames) {
        const bool sounding = v.phase != Spu_Phase::Stopped;
        int64_t n = int64_t(frames - j);
        Env_Rate env{};
        if (sounding) {
            env = envelope_rate(v);
            n = envelope_phase_ends(v) ? 0 : std::min(n, steps_before_full(v.counter, env.add));
        }
        const int32_t inc_l = sweep_l ? sweep_inc(v.vol[0]) : 0, inc_r = sweep_r ? sweep_inc(v.vol[1]) : 0;
        const bool idle_l = sweep_l && sweep_idle(v.vol[0], inc_l), idle_r = sweep_r && sweep_idle(v.vol[1], inc_r);
        if (sweep_l && !idle_l) n = std::min(n, steps_before_full(v.vol[0].counter, inc_l));
        if (sweep_r && !idle_r) n = std::min(n, steps_before_full(v.vol[1].counter, inc_r));
        if (n == 0) {
            window_store(win, v);
            if (sweep_l) sweep_step(v.vol[0]);
            if (sweep_r) sweep_step(v.vol[1]);
            const int32_t s = voice_sample(v);
            if (v.phase != Spu_Phase::Stopped) {
                envelope_step(v);
                add(j, s);
            }
            window_load(win, v);
            ++j;
            continue;
        }
        int64_t done = 0;
        bool stopped = false;
        while (done < n) {
            const int64_t inside = pitch > 0 ? (BLOCK_SPAN - 1 - win.pos) / pitch : ENDLESS;
            const int64_t m = std::min(n - done, inside);
            if (sounding)
                win.pos = mix_run<Wet>(win, win.pos, pitch, m, v.level, v.vol[0].cur, v.vol[1].cur, d + 2 * (j + done),
                                       w + 2 * (j + done));
            else
                win.pos += int32_t(m) * pitch;
            done += m;
            if (done == n) break;
            // The sample whose advance leaves the block: at most one block
            // end in a sample, as the pitch is below four samples.
            const int32_t s = window_sample(win, win.pos);
            win.pos += pitch;
            block_end(v);
            window_next(win, v);
            ++done;
            if (sounding && v.phase == Spu_Phase::Stopped) {
                stopped = true;
                break;
            }
            if (sounding) add(size_t(j + done - 1), s);
        }
        for (int32_t k = 0; k < 2; ++k) {
            Spu_Vol& vol = v.vol[k];
            const int32_t inc = k ? inc_r : inc_l;
            vol.counter = (k ? idle_r : idle_l) ? idle_counter(vol.counter, inc, done) : vol.counter + int32_t(done) * inc;
        }
        if (sounding) v.counter += int32_t(stopped ? done - 1 : done) * env.add;
        j += size_t(done);
    }
    window_store(win, v);
}

}  // namespace

void spu_mix_voices(int32_t core, std::span<int32_t> dry, std::span<int32_t> wet) {
    const size_t frames = dry.size() / 2;
    const bool send = !wet.empty();
    for (Spu_Voice& voice : spu.voices[core]) {
        if (irq_any()) spu_irq_check(voice, -1);
        const bool sweep_l = voice.vol[0].reg & 0x8000, sweep_r = voice.vol[1].reg & 0x8000;
        if (voice.phase == Spu_Phase::Stopped && !sweep_l && !sweep_r) {
            if (voice.pitch == 0) continue;
            // Parked in a block that loops onto itself: nothing can change
            // until a register does.
            const uint32_t a = uint32_t(voice.lsa) & 0x1FFFF0;
            if (voice.endx && voice.lsa == voice.nax && (spu.ram[a + 1] & 3) == 3) {
                if (irq_any()) spu_irq_check(voice, -16);
                continue;
            }
        }
        // Mixed from a local copy, so that the stores into the buffers do
        // not force the voice's fields to be read again.
        Spu_Voice v = voice;
        if (send && !v.dry) mix_voice<true>(v, sweep_l, sweep_r, frames, dry.data(), wet.data());
        else mix_voice<false>(v, sweep_l, sweep_r, frames, dry.data(), wet.data());
        voice = v;
    }
}

void spu_catch_up() {
    const int64_t now = spu_sample_now();
    const int64_t pending = std::max<int64_t>(0, now - spu.mixed_at);
    if (pending > int64_t(SPU_CATCH_FRAMES)) {
        if (ps2::cpu::debug_level > 0 && !said_gap) {
            said_gap = true;
            core::eprintf_line(
                "spu: catch-up %d samples past the last mix, over %d: the frame starts again (logged once)", pending,
                SPU_CATCH_FRAMES);
        }
        spu.mixed_at = std::max<int64_t>(0, now - spu.caught);
        return;
    }
    if (pending > int64_t(spu.caught)) {
        for (int32_t core = 0; core < 2; ++core) {
            const size_t from = 2 * size_t(spu.caught), len = 2 * size_t(pending - spu.caught);
            // The voices add into the buffers; what lies past the caught
            // frames is left over from the frame before.
            std::fill_n(spu.catch_dry[core] + from, len, 0);
            std::fill_n(spu.catch_wet[core] + from, len, 0);
            spu_mix_voices(core, std::span(spu.catch_dry[core] + from, len), std::span(spu.catch_wet[core] + from, len));
        }
        spu.caught = uint32_t(pending);
    }
    if (sound::iop_sd.pending) iop_schedule_event();
}

void spu_mix(std::span<int32_t> out) {
    const size_t n = out.size() / 2;
    const size_t k = std::min<size_t>(n, spu.caught);
    mix_tmp.resize(out.size());
    mix_wet.resize(out.size());
    const std::span<int32_t> tmp(mix_tmp), wet(mix_wet);
    for (int32_t core = 0; core < 2; ++core) {
        std::fill(tmp.begin(), tmp.end(), 0);
        std::copy_n(spu.catch_dry[core], 2 * k, tmp.begin());
        const bool effect = spu.effect_on[core] && spu.effect[core].mode != 0;
        if (effect) {
            std::fill(wet.begin(), wet.end(), 0);
            std::copy_n(spu.catch_wet[core], 2 * k, wet.begin());
            spu_mix_voices(core, tmp.subspan(2 * k, 2 * (n - k)), wet.subspan(2 * k, 2 * (n - k)));
        } else {
            spu_mix_voices(core, tmp.subspan(2 * k, 2 * (n - k)), {});
        }
        if (spu.bvol[core][0] != 0 || spu.bvol[core][1] != 0) {
            Sdr_Block& b = spu.blocks[core];
            if (b.on && b.play) spu_block_mix(b, spu.bvol[core], tmp);
            else spu_input_ram(uint32_t(core), tmp);
        }
        if (effect) reverb_run(spu.effect[core], wet, tmp);
        if (core == 1) sound::adx_mix(tmp);
        for (size_t i = 0; i < out.size(); ++i) {
            const int64_t v = int64_t(tmp[i]) * spu.mvol[core][i & 1] >> 14;
            out[i] += int32_t(std::clamp<int64_t>(v, -0x8000, 0x7FFF));
        }
    }
    const uint32_t remaining = spu.caught - uint32_t(k);
    for (int32_t core = 0; core < 2; ++core) {
        std::memmove(spu.catch_dry[core], spu.catch_dry[core] + 2 * k, 8 * size_t(remaining));
        std::memmove(spu.catch_wet[core], spu.catch_wet[core] + 2 * k, 8 * size_t(remaining));
    }
    spu.caught = remaining;
    spu.mixed_at = std::max<int64_t>(0, spu_sample_now() - remaining);
    if (sound::iop_sd.pending) iop_schedule_event();
}

void spu_snap() {
    std::memset(&spu, 0, sizeof spu);
    spu.ram = core::snap_area_add(core::snap_map(SPU_RAM_SIZE, false), "spu.ram", {ram_pages_written, ram_pages_all}).data();
    for (int32_t c = 0; c < 2; ++c) {
        spu.mvol[c][0] = spu.mvol[c][1] = 0x4000;
        spu.irq_due[c] = -1;
        spu.irqa[c] = 0x1000;
        for (Spu_Voice& v : spu.voices[c]) {
            v.ssa = v.lsa = v.nax = 0x5000;
            v.pitch = 0x3FFF;
        }
    }
    core::snap_add_bytes(&spu, sizeof spu, "&spu");
}

}  // namespace ps2::iop::spu2
