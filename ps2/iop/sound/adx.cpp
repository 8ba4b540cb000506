// The ADX stream player that the host puts in place of the game's IOP-side
// driver. The EE decodes ADX itself and hands the IOP 16-bit PCM in chunks
// of IOP memory, grouped in SJ rings (one per channel); RNA players play SJ
// data at a sample rate; DTX work areas carry command blocks from the EE by
// SIF DMA, and their answers go back into EE memory. The SJ pump takes the
// chunks' samples into each player's ring at the player's rate and gives
// the used chunks back; the SPU2 mixer asks for the players' output.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>

#include <emmintrin.h>

#include "core/core.h"
#include "core/core_snap.h"
#include "ps2/cpu/cpu.h"
#include "ps2/cpu/cpu_calls.h"
#include "ps2/iop/sound/sound.h"
#include "ps2/iop/sound/sound_internal.h"
#include "ps2/iop/spu2/spu2.h"
#include "ps2/mem/mem.h"

namespace ps2::iop::sound {

Adx adx;
Adx_Ring adx_rings[16];

namespace {

constexpr int64_t EE_HZ = 294912000;
constexpr int32_t OWED_MAX = 8192;  // bytes per channel a player can be behind
constexpr int32_t ADX_HEADER = 16;
constexpr int32_t ADX_ENTRY = 16;

int64_t ee_now() { return int64_t(ps2::cpu::state.cycles); }

uint32_t word(std::span<const uint8_t> b, size_t at) {
    if (at > b.size() || b.size() - at < 4) return 0;
    uint32_t v;
    std::memcpy(&v, b.data() + at, 4);
    return v;
}
void set_word(std::span<uint8_t> b, size_t at, uint32_t v) {
    if (at > b.size() || b.size() - at < 4) return;
    std::memcpy(b.data() + at, &v, 4);
}

// A create without a free slot still answers a fresh handle, which names
// nothing; said once per kind of object.
void no_slot(const char* what, bool& said, uint32_t handle) {
    if (said) return;
    said = true;
    core::eprintf_line("adx: no free %s slot; handle %d names nothing", what, handle);
}
bool said_dtx, said_sj, said_rna;

Adx_Sjx* sj_by_iop(int32_t v) {
    for (Adx_Sjx& s : adx.sj_list)
        if (s.handle != 0 && s.iop_sj == v) return &s;
    return nullptr;
}
Adx_Sjx* sj_by_handle(int32_t h) {
    if (h == 0) return nullptr;
    for (Adx_Sjx& s : adx.sj_list)
        if (s.handle == h) return &s;
    return nullptr;
}

void flush_player_sjs(const Adx_Rna& p) {
    for (int32_t c = 0; c < std::min(p.channels, 2); ++c)
        if (Adx_Sjx* s = sj_by_iop(p.sj[c])) s->flush = true;
}

void held_pop_front(Adx_Sjx& s) {
    std::copy(s.held + 1, s.held + s.count, s.held);
    s.count -= 1;
    s.held[s.count] = {};
}

// The return entries of one DTX answer: at most as many as the answer area
// holds, never more than ADX_ENTRIES.
struct Returns {
    uint32_t ee_work;
    int32_t cap;
    int32_t k;
    bool room() const { return k < cap; }
    void put(const Adx_Sjx& s, int32_t addr, int32_t len) {
        CORE_CHECK(k < ADX_ENTRIES, "out^ < ADX_ENTRIES");
        const uint32_t at = ee_work + uint32_t(ADX_HEADER + ADX_ENTRY * k);
        mem::wr32(at, 0);
        mem::wr32(at + 4, uint32_t(s.ee_sjx));
        mem::wr32(at + 8, uint32_t(addr));
        mem::wr32(at + 12, uint32_t(len));
        k += 1;
    }
};

void ring_push(Adx_Ring& r, int32_t c, uint32_t addr, int32_t bytes) {
    for (int32_t i = 0; i < bytes / 2; ++i) {
        const std::span<const uint8_t> s = iop_span((addr + 2 * uint32_t(i)) & ~1u, 2);
        const int16_t v = s.size() == 2 ? int16_t(uint16_t(s[0] | s[1] << 8)) : 0;
        r.pcm_ring[c][r.written[c] & (ADX_RING - 1)] = v;
        r.written[c] += 1;
    }
}

void incoming(uint32_t work, int32_t count, Returns& out) {
    for (int32_t i = 0; i < count; ++i) {
        const uint32_t e = work + uint32_t(ADX_HEADER + ADX_ENTRY * i);
        Adx_Sjx* s = sj_by_handle(int32_t(iop_get32(e + 4)));
        if (!s) continue;
        const int32_t addr = int32_t(iop_get32(e + 8)), len = int32_t(iop_get32(e + 12));
        // A negative length is no chunk the pump can play: it goes back as it came.
        if (len < 0) {
            if (out.room()) out.put(*s, addr, len);
            continue;
        }
        if (s->count > 0) {
            Adx_Chunk& last = s->held[s->count - 1];
            if (uint32_t(last.addr) + uint32_t(last.size) == uint32_t(addr) && int64_t(last.size) + len <= INT32_MAX) {
                last.size += len;
                continue;
            }
        }
        if (s->count >= ADX_HELD) {
            if (out.room()) out.put(*s, addr, len);
            continue;
        }
        s->held[s->count++] = {addr, len};
    }
}

void flushes(Returns& out) {
    for (Adx_Sjx& s : adx.sj_list) {
        if (s.handle == 0 || !s.flush) continue;
        while (s.count > 0 && out.room()) {
            out.put(s, s.held[0].addr, s.held[0].size);
            held_pop_front(s);
        }
        s.flush = s.count > 0;
    }
}

void consume(Returns& out) {
    const int64_t now = ee_now();
    for (size_t slot = 0; slot < 16; ++slot) {
        Adx_Rna& p = adx.rna_list[slot];
        if (p.handle == 0 || !p.playing || p.rate <= 0) continue;
        const int64_t elapsed = std::max<int64_t>(0, now - std::max(p.since, adx.last_pump));
        const __int128 acc = __int128(p.rate) * elapsed + p.clock;
        p.clock = int64_t(acc % EE_HZ);
        const int64_t frames = int64_t(std::min<__int128>(acc / EE_HZ, OWED_MAX));
        for (int32_t c = 0; c < std::min(p.channels, 2); ++c) {
            Adx_Sjx* s = sj_by_iop(p.sj[c]);
            if (!s) continue;
            p.owed[c] = int32_t(std::min<int64_t>(int64_t(p.owed[c]) + 2 * frames, OWED_MAX));
            while (p.owed[c] > 0 && s->count > 0 && out.room()) {
                Adx_Chunk& ch = s->held[0];
                const int32_t take = std::min(p.owed[c], ch.size & ~1);
                ring_push(adx_rings[slot], c, uint32_t(ch.addr), take);
                const int32_t f = ch.size - take == 1 ? ch.size : take;
                out.put(*s, ch.addr, f);
                p.owed[c] -= f & ~1;
                ch.addr = int32_t(uint32_t(ch.addr) + uint32_t(f));  // addresses wrap as the bus does
                ch.size -= f;
                if (ch.size <= 0) held_pop_front(*s);
            }
        }
    }
    adx.last_pump = now;
}

void player_commands(uint32_t work, int32_t count) {
    for (int32_t i = 0; i < count; ++i) {
        const uint32_t e = work + uint32_t(ADX_HEADER + ADX_ENTRY * i);
        const uint32_t cmd = iop_get32(e) & 0xFFFF, handle = iop_get32(e + 4), a1 = iop_get32(e + 8);
        const int32_t a2 = int32_t(iop_get32(e + 12));
        if (handle == 0) continue;
        for (size_t slot = 0; slot < 16; ++slot) {
            Adx_Rna& p = adx.rna_list[slot];
            if (uint32_t(p.handle) != handle) continue;
            switch (cmd) {
            case 2:
                if (a1 != 0) {
                    if (!p.playing) p.since = ee_now();
                    p.playing = true;
                } else {
                    flush_player_sjs(p);
                    p.clock = 0;
                    p.owed[0] = p.owed[1] = 0;
                    adx_ring_reset(adx_rings[slot]);
                    p.playing = false;
                }
                break;
            case 4: p.rate = int32_t(a1); break;
            case 5: p.volume = std::clamp(a2, 0, 255); break;
            case 9:
                if (a1 < uint32_t(p.channels)) p.pan[a1] = std::clamp(a2, -15, 15);
                break;
            default: core::compat_unknown(27, cmd, 0, 0, 0, 0); break;
            }
        }
    }
}

uint32_t new_handle() { return ++adx.next_handle; }

void zero_answer(std::span<uint8_t> buf) {
    for (size_t i = 0; i < 4; ++i) set_word(buf, 4 * i, 0);
}

void ring_save(int64_t slot);
void ring_load(int64_t slot);

}  // namespace

void adx_ring_reset(Adx_Ring& ring) {
    ring.written[0] = ring.written[1] = 0;
    ring.read_pos = 1ull << 32;
    ring.started = false;
}

int32_t pan_gain(int32_t volume, int32_t k) {
    const int32_t s = int32_t(std::floor(std::sin(k * std::numbers::pi / 60) * 255));
    return (s * volume * 10 / 255 + 5) / 10;
}

bool adx_server(uint32_t fno, std::span<uint8_t> buf, uint32_t send_size) {
    const uint32_t q0 = word(buf, 0), q1 = word(buf, 4), q2 = word(buf, 8), q3 = word(buf, 12);
    const bool create = fno == 2 || fno == 0x400 || fno == 0x408 || (fno >= 0x420 && fno <= 0x422);
    if (!create && ps2::cpu::debug_level >= 1) core::eprintf_line("adx: call %x send %d", fno, send_size);
    switch (fno) {
    case 2: {
        const uint32_t h = new_handle();
        Adx_Dtx* d = std::find_if(std::begin(adx.dtx_list), std::end(adx.dtx_list), [](auto& x) { return !x.handle; });
        if (d == std::end(adx.dtx_list)) no_slot("DTX", said_dtx, h);
        else *d = {int32_t(h), int32_t(q0), int32_t(q1), int32_t(q2 & 0x7FFFFF), int32_t(q3)};
        set_word(buf, 0, h);
        return true;
    }
    case 3:
        for (Adx_Dtx& d : adx.dtx_list)
            if (uint32_t(d.handle) == q0) d = {};
        break;
    case 0x400: {
        const uint32_t h = new_handle();
        Adx_Sjx* s = std::find_if(std::begin(adx.sj_list), std::end(adx.sj_list), [](auto& x) { return !x.handle; });
        if (s == std::end(adx.sj_list)) {
            no_slot("SJ", said_sj, h);
        } else {
            *s = {};
            s->handle = int32_t(h);
            s->iop_sj = int32_t(q1);
            s->ee_sjx = int32_t(q3);
        }
        set_word(buf, 0, h);
        return true;
    }
    case 0x401:
        for (Adx_Sjx& s : adx.sj_list)
            if (uint32_t(s.handle) == q0) s = {};
        break;
    case 0x408: {
        const uint32_t h = new_handle();
        Adx_Rna* p = std::find_if(std::begin(adx.rna_list), std::end(adx.rna_list), [](auto& x) { return !x.handle; });
        if (p == std::end(adx.rna_list)) {
            no_slot("RNA", said_rna, h);
        } else {
            *p = {};
            p->handle = int32_t(h);
            p->channels = int32_t(std::min<uint32_t>(q0, 2));
            p->sj[0] = int32_t(q2);
            p->sj[1] = int32_t(q3);
            p->volume = 255;
            adx_ring_reset(adx_rings[p - adx.rna_list]);
        }
        set_word(buf, 0, h);
        return true;
    }
    case 0x409:
        for (size_t slot = 0; slot < 16; ++slot) {
            Adx_Rna& p = adx.rna_list[slot];
            if (uint32_t(p.handle) != q0) continue;
            flush_player_sjs(p);
            adx_ring_reset(adx_rings[slot]);
            p = {};
        }
        break;
    case 0x420:
    case 0x421:
    case 0x422: set_word(buf, 0, new_handle()); return true;
    default: break;
    }
    zero_answer(buf);
    return true;
}

void dtx_transfer(uint32_t dst, uint32_t size) {
    for (const Adx_Dtx& d : adx.dtx_list) {
        if (d.handle == 0 || uint32_t(d.iop_work) != dst || uint32_t(d.size) > size) continue;
        // The sequence word closes the area; an area too small to hold one
        // carries no block.
        if (d.size < 4) continue;
        const uint32_t work = uint32_t(d.iop_work), ee = uint32_t(d.ee_work), len = uint32_t(d.size);
        const uint32_t seq = iop_get32(work + len - 4);
        // Entries end before the sequence word, in the work area and in the
        // answer area alike.
        const int32_t room = d.size >= 20 ? (d.size - 20) / ADX_ENTRY : 0;
        const int32_t count = int32_t(std::min<uint32_t>(iop_get32(work), uint32_t(std::min(room, ADX_ENTRIES))));
        int32_t r = 0;
        if (d.id == 1) {
            player_commands(work, count);
        } else if (d.id == 0) {
            Returns out{ee, std::min(room, ADX_ENTRIES), 0};
            incoming(work, count, out);
            flushes(out);
            consume(out);
            r = out.k;
        }
        mem::wr32(ee, uint32_t(r));
        mem::wr32(ee + len - 4, seq + 1);
    }
}

namespace {

// The interpolation's four weights for each fraction, in the order of the
// samples they weigh (oldest first), twice over so that one register holds
// them for both channels of a frame.
struct Taps {
    alignas(16) int16_t w[256][8];
};
Taps make_taps() {
    Taps t{};
    const int32_t* g = spu2::spu_gauss;
    for (int32_t f = 0; f < 256; ++f) {
        const int32_t w[4] = {g[255 - f], g[511 - f], g[256 + f], g[f]};
        for (int32_t i = 0; i < 8; ++i) {
            CORE_CHECK(w[i & 3] >= INT16_MIN && w[i & 3] <= INT16_MAX, "interpolation weight %v fits 16 bits", w[i & 3]);
            t.w[f][i] = int16_t(w[i & 3]);
        }
    }
    return t;
}
const Taps taps = make_taps();

// The samples one block reads of a ring channel, from one before the first
// position to two past the last, laid out without the ring's wrap so that
// each frame's four samples are one 8-byte load.
void unwrap(const int16_t* ring, uint64_t first, size_t count, int16_t* out) {
    const size_t at = size_t(first & (ADX_RING - 1));
    const size_t head = std::min(count, size_t(ADX_RING) - at);
    std::memcpy(out, ring + at, head * 2);
    std::memcpy(out + head, ring, (count - head) * 2);
}

// The frames of one player's block: both channels' interpolations in one
// register. Each weighted sample is (sample * weight) >> 15 exactly as the
// plain interpolation takes it: the product's high and low halves give its
// bits 15-30, and the result always fits 16 bits, since no weight is above
// 2^15 in magnitude. The gains are at most 256 and the product of one with
// an interpolated sample fits 32 bits, so the low half of the unsigned
// 32 x 32 multiply is the signed product.
void mix_frames(const int16_t* s0, const int16_t* s1, uint64_t start, uint64_t step, size_t n,
                const int32_t (&gain)[2][2], int32_t* out) {
    const __m128i ones = _mm_set1_epi16(1);
    const __m128i gl = _mm_set_epi32(0, gain[1][0], 0, gain[0][0]);
    const __m128i gr = _mm_set_epi32(0, gain[1][1], 0, gain[0][1]);
    const uint64_t base = start >> 32;
    uint64_t pos = start;
    for (size_t k = 0; k < n; ++k, pos += step) {
        const size_t at = size_t((pos >> 32) - base);
        const __m128i w = _mm_load_si128(reinterpret_cast<const __m128i*>(taps.w[(pos >> 24) & 0xFF]));
        const __m128i x = _mm_unpacklo_epi64(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(s0 + at)),
                                             _mm_loadl_epi64(reinterpret_cast<const __m128i*>(s1 + at)));
        const __m128i q = _mm_or_si128(_mm_slli_epi16(_mm_mulhi_epi16(x, w), 1),
                                       _mm_srli_epi16(_mm_mullo_epi16(x, w), 15));
        const __m128i pairs = _mm_madd_epi16(q, ones);
        const __m128i s = _mm_add_epi32(pairs, _mm_srli_epi64(pairs, 32));  // lanes 0 and 2
        const __m128i l = _mm_srai_epi32(_mm_mul_epu32(s, gl), 8);
        const __m128i r = _mm_srai_epi32(_mm_mul_epu32(s, gr), 8);
        // (l0, r0, l2, r2): the two channels' shares of each side.
        const __m128i lr = _mm_unpacklo_epi32(l, r);
        const __m128i hi = _mm_unpackhi_epi32(l, r);
        __m128i sum = _mm_add_epi32(lr, hi);
        sum = _mm_add_epi32(sum, _mm_loadl_epi64(reinterpret_cast<const __m128i*>(out + 2 * k)));
        _mm_storel_epi64(reinterpret_cast<__m128i*>(out + 2 * k), sum);
    }
}

}  // namespace

void adx_mix(std::span<int32_t> buffer) {
    const size_t frames = buffer.size() / 2;
    for (size_t slot = 0; slot < 16; ++slot) {
        const Adx_Rna& p = adx.rna_list[slot];
        if (p.handle == 0 || !p.playing || p.rate <= 0 || p.channels == 0) continue;
        Adx_Ring& r = adx_rings[slot];
        const int32_t last = std::min(p.channels, 2) - 1;
        const int32_t first = sj_by_iop(p.sj[0]) ? 0 : last;
        const int32_t second = sj_by_iop(p.sj[last]) ? last : first;
        if (!sj_by_iop(p.sj[first])) continue;
        const int32_t chans[2] = {first, second};
        const int32_t nmix = first != second ? 2 : 1;
        int32_t gl[2], gr[2];
        for (int32_t c = 0; c < 2; ++c) {
            gl[c] = pan_gain(p.volume, 15 - p.pan[c]);
            gr[c] = pan_gain(p.volume, p.pan[c] + 15);
        }
        const uint64_t lo = std::min(r.written[first], r.written[second]);
        const uint64_t hi = std::max(r.written[first], r.written[second]);
        auto ahead = [&](uint64_t n) { return n > (r.read_pos >> 32) ? n - (r.read_pos >> 32) : 0; };
        if (ahead(hi) > 4092) r.read_pos = (hi - 2048) << 32;
        if (!r.started && ahead(lo) < uint64_t(p.rate / 30)) continue;
        r.started = true;
        const uint64_t step = uint64_t((__int128(p.rate) << 32) / 48000);
        // A gain of 255 passes samples unscaled: as 256 it does the same
        // in the one multiply the other gains take. A player of one mixed
        // channel mixes it twice, the second time at gain 0.
        int32_t gain[2][2] = {};
        for (int32_t m = 0; m < nmix; ++m) {
            gain[m][0] = gl[chans[m]] == 255 ? 256 : gl[chans[m]];
            gain[m][1] = gr[chans[m]] == 255 ? 256 : gr[chans[m]];
        }
        // The frames this ring can give: each reads up to two samples past
        // its position, and the newest of the channels mixed bounds them.
        const uint64_t start = r.read_pos;
        size_t n = 0;
        if (lo >= 3) {
            const unsigned __int128 limit = (unsigned __int128)(lo - 2) << 32;
            if (start < limit) n = size_t(std::min<unsigned __int128>(frames, (limit - start - 1) / step + 1));
        }
        if (n < frames) r.started = false;
        if (n > 0) {
            // At most 4092 samples are ahead of the reader, so the block's
            // samples never hold one ring sample twice.
            const size_t span = size_t(((start + (n - 1) * step) >> 32) - (start >> 32)) + 4;
            CORE_CHECK(span <= ADX_RING, "a block reads %v samples of a ring of %v", span, ADX_RING);
            alignas(16) int16_t lin[2][ADX_RING + 4];
            for (int32_t m = 0; m < nmix; ++m) unwrap(r.pcm_ring[chans[m]], (start >> 32) - 1, span, lin[m]);
            mix_frames(lin[0], lin[nmix - 1], start, step, n, gain, buffer.data());
        }
        r.read_pos = start + n * step;
    }
}

namespace {

// The rings of the playing players in each rollback frame and in each
// in-memory snapshot: the record says which chunks the rings have taken and
// given back, so a load that emptied them would drop the samples the EE
// counts as played, and a rewind would play whatever the ring held at the
// present instead of the same samples again. A save-state file keeps no
// rings (they start empty after its load).
struct Ring_Frame {
    int64_t slot;
    uint16_t mask;
    std::vector<Adx_Ring> rings;
};
Ring_Frame ring_frames[8];
std::vector<Ring_Frame> ring_slots;  // the memory slots', one per slot id

bool rollback_slot(int64_t slot) { return slot >= core::SNAP_SLOT_ROLLBACK && slot < core::SNAP_SLOT_ROLLBACK + 8; }

Ring_Frame* frame_of(int64_t slot, bool make) {
    if (rollback_slot(slot)) return &ring_frames[slot - core::SNAP_SLOT_ROLLBACK];
    if (slot < 0 || slot >= core::SNAP_SLOT_FILE) return nullptr;
    for (Ring_Frame& f : ring_slots)
        if (f.slot == slot) return &f;
    if (!make) return nullptr;
    ring_slots.push_back(Ring_Frame{slot, 0, {}});
    return &ring_slots.back();
}

void ring_save(int64_t slot) {
    Ring_Frame* f = frame_of(slot, true);
    if (!f) return;
    f->mask = 0;
    f->rings.clear();
    for (size_t i = 0; i < 16; ++i) {
        if (adx.rna_list[i].handle == 0 || !adx.rna_list[i].playing) continue;
        f->mask |= uint16_t(1u << i);
        f->rings.push_back(adx_rings[i]);
    }
}

void ring_load(int64_t slot) {
    const Ring_Frame* f = frame_of(slot, false);
    size_t next = 0;
    for (size_t i = 0; i < 16; ++i) {
        if (f && ((f->mask >> i) & 1) && next < f->rings.size()) adx_rings[i] = f->rings[next++];
        else adx_ring_reset(adx_rings[i]);
    }
}

}  // namespace

void adx_snap() {
    core::snap_add(&adx, "&adx", __FILE__);
    core::snap_hooks.push_back(core::Snap_Hook{ring_save, ring_load, nullptr, nullptr});
}

}  // namespace ps2::iop::sound
