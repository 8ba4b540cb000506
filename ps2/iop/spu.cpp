// The SPU2's voices and their mix: ADPCM decoding, pitch and interpolation,
// the envelope and the volume sweeps, and the two mixing paths. Nothing is
// mixed while the game runs; the host asks once per vertical blank
// (spu_mix), and every register change first catches the mix up to the IOP
// clock (spu_catch_up), so that the change lands at the sample it was made.
#include <algorithm>
#include <cstring>
#include <vector>

#include "core/core.h"
#include "core/core_snap.h"
#include "ps2/cpu/cpu_calls.h"
#include "ps2/iop/spu_internal.h"
#include "psx/cpu/cpu.h"

namespace ps2::iop {

Spu spu;

namespace {

constexpr int32_t FILTERS[5][2] = {{0, 0}, {60, 0}, {115, -52}, {98, -55}, {122, -60}};

int32_t clamp16(int32_t v) { return std::clamp(v, -0x8000, 0x7FFF); }
int32_t rate_shift(int32_t shift) { return std::max(0, 11 - shift); }
int32_t rate_inc(int32_t base, int32_t shift) { return base >> std::max(0, shift - 11); }

bool irq_any() { return spu.irq_on != 0; }

// Per-frame mix buffers, kept for the run so that a frame allocates nothing
// once they have grown; host-side, never part of the machine's state.
std::vector<int32_t> mix_tmp, mix_wet;

bool said_gap;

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

void spu_ram_write(uint32_t address, std::span<const uint8_t> bytes) {
    const uint32_t a = address & (SPU_RAM_SIZE - 1);
    const size_t n = std::min<size_t>(bytes.size(), SPU_RAM_SIZE - a);
    std::memcpy(spu.ram + a, bytes.data(), n);
}

// The per-voice steps live here once, inlined into the mixer's loop; the
// named procedures below are the same steps one call at a time.
namespace {

[[gnu::always_inline]] inline void decode_block(Spu_Voice& v) {
    const uint32_t a = uint32_t(v.nax) & 0x1FFFF0;
    const uint8_t* blk = spu.ram + a;
    v.flags = int8_t(blk[1]);
    if ((blk[1] & 4) && !v.loop_mode) v.lsa = v.nax;
    if (v.phase != Spu_Phase::Stopped) {
        const int32_t shift = blk[0] & 15;
        const int32_t filter = std::min(blk[0] >> 4, 4);
        const int32_t f0 = FILTERS[filter][0], f1 = FILTERS[filter][1];
        // The nibbles first, free of the predictor's chain from sample to sample.
        int32_t x[28];
        for (int32_t i = 0; i < 28; ++i) {
            const int32_t nib = (blk[2 + i / 2] >> (4 * (i & 1))) & 15;
            x[i] = int16_t(uint16_t(nib << 12)) >> shift;
        }
        int32_t h0 = v.hist[0], h1 = v.hist[1];
        for (int32_t i = 0; i < 28; ++i) {
            const int32_t s = clamp16(x[i] + ((h0 * f0 + h1 * f1 + 32) >> 6));
            h1 = h0;
            h0 = s;
            v.pcm[i] = int16_t(s);
        }
        v.hist[0] = h0;
        v.hist[1] = h1;
    }
    if (irq_any()) spu_irq_check(v, -16);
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
    v.frac = frac;
    v.idx = idx;
    v.last[0] = l0;
    v.last[1] = l1;
    v.last[2] = l2;
    return out;
}

[[gnu::always_inline]] inline void envelope_step(Spu_Voice& v) {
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
    case Spu_Phase::Stopped: return;
    }
    const int32_t inc = rate_inc(base, shift);
    v.counter += inc;
    if (inc == 0 && v.phase != Spu_Phase::Decay) v.counter += 1;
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
    switch (v.phase) {
    case Spu_Phase::Attack:
        if (v.level > 32766) v.phase = Spu_Phase::Decay;
        break;
    case Spu_Phase::Decay:
        if (v.level <= ((v.adsr1 & 15) + 1) * 0x800) v.phase = Spu_Phase::Sustain;
        break;
    case Spu_Phase::Sustain:
    case Spu_Phase::Release:
        if (v.level == 0) v.phase = Spu_Phase::Stopped;
        break;
    case Spu_Phase::Stopped: break;
    }
}

[[gnu::always_inline]] inline void sweep_step(Spu_Vol& vol) {
    const int32_t reg = uint16_t(vol.reg);
    if (!(reg & 0x8000)) return;
    const bool expo = reg & 0x4000, decrease = reg & 0x2000, phase = reg & 0x1000;
    const int32_t r = (reg >> 2) & 31, s = reg & 3;
    int32_t inc = rate_inc(expo && !decrease && vol.cur > 0x6000 ? 0x2000 : 0x8000, r);
    if (inc == 0 && r != 31 && s != 3) inc = 1;
    vol.counter += inc;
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

void spu_mix_voices(int32_t core, std::span<int32_t> dry, std::span<int32_t> wet) {
    const size_t frames = dry.size() / 2;
    const bool send = !wet.empty();
    // The voice is mixed from a local copy and the buffers through restrict
    // pointers, so that the stores into the buffers do not force every
    // field of the voice to be read again.
    int32_t* __restrict d = dry.data();
    int32_t* __restrict w = wet.data();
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
        Spu_Voice v = voice;
        const bool to_wet = send && !v.dry;
        // Between two level changes an envelope step only adds the same
        // increment to its counter: after a step that changed neither the
        // level nor the phase, the next ones take that short way until the
        // counter would complete.
        bool steady = false;
        int32_t add = 0;
        for (size_t j = 0; j < frames; ++j) {
            if (sweep_l) sweep_step(v.vol[0]);
            if (sweep_r) sweep_step(v.vol[1]);
            int32_t s = voice_sample(v);
            if (v.phase == Spu_Phase::Stopped) {
                steady = false;
                continue;
            }
            if (steady && v.counter + add < 0x8000) {
                v.counter += add;
            } else {
                const Spu_Phase before = v.phase;
                const int32_t counter = v.counter;
                envelope_step(v);
                steady = v.phase == before && v.counter != 0;
                add = v.counter - counter;
            }
            s = s * v.level >> 15;
            const int32_t l = s * v.vol[0].cur >> 15, r = s * v.vol[1].cur >> 15;
            d[2 * j] += l;
            d[2 * j + 1] += r;
            if (to_wet) {
                w[2 * j] += l;
                w[2 * j + 1] += r;
            }
        }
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
    if (iop_sd.pending) iop_schedule_event();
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
        if (core == 1) adx_mix(tmp);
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
    if (iop_sd.pending) iop_schedule_event();
}

void spu_snap() {
    std::memset(&spu, 0, sizeof spu);
    spu.ram = core::snap_area_map(SPU_RAM_SIZE, "spu.ram").data();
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

}  // namespace ps2::iop
