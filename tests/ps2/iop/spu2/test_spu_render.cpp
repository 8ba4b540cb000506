// The whole mix pinned by one digest: a long scripted sequence over many
// voices (key on and off, envelopes of every mode, pitch changes up to the
// top and to 0, fixed and swept volumes, loop-start, end and repeat flags,
// loop and next addresses moved while playing, blocks past the end of sound
// RAM, reverb presets switched and cleared, the effect send, the IRQ address
// hit by playing voices), every register change made part-way through a
// vertical blank after a catch-up, as the sound library makes them. The
// digest covers every output sample and each voice's state after every
// vertical blank. It guards the mixer's speed work: any change to one
// sample or one field shows.
#include <gtest/gtest.h>
#include <xxhash.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

#include "ps2/iop/sound/sound.h"
#include "ps2/iop/spu2/spu2.h"
#include "psx/cpu/cpu.h"
#include "tests/ps2/iop/spu2/spu_fixture.h"

namespace {

using namespace ps2::iop;
using namespace ps2::iop::sound;
using namespace ps2::iop::spu2;

constexpr uint32_t DATA = 0x10000, DATA_BLOCKS = 0x5000;

struct Digest {
    std::vector<uint8_t> bytes;
    template <class T>
    void add(const T& x) {
        const auto* p = reinterpret_cast<const uint8_t*>(&x);
        bytes.insert(bytes.end(), p, p + sizeof x);
    }
};

std::vector<uint8_t> random_blocks(std::mt19937& rng, uint32_t count) {
    std::vector<uint8_t> data(16 * count);
    for (uint8_t& b : data) b = uint8_t(rng());
    for (uint32_t b = 0; b < count; ++b) {
        uint8_t* blk = data.data() + 16 * b;
        // Filters 0-5 (5 decodes as 4) with every shift; mostly plain
        // blocks, some loop starts, ends that stop and ends that repeat.
        blk[0] = uint8_t((rng() % 6) << 4 | rng() % 16);
        const uint32_t f = rng() % 100;
        blk[1] = f < 88 ? 0 : f < 93 ? 4 : f < 95 ? 1 : f < 98 ? 3 : f < 99 ? 7 : 2;
    }
    return data;
}

void fill_ram(std::mt19937& rng) {
    spu_ram_write(DATA, random_blocks(rng, DATA_BLOCKS));
    // Quiet loud blocks near the top of sound RAM, without end flags, for
    // voices that run off its end.
    std::vector<uint8_t> top(0x100);
    for (size_t i = 0; i < top.size(); ++i) top[i] = uint8_t(i % 16 == 0 ? 0x2C : i % 16 == 1 ? 0 : rng());
    spu_ram_write(0x1FFF00, top);
}

uint32_t block_addr(std::mt19937& rng) {
    const uint32_t r = rng() % 64;
    if (r == 0) return 0x1FFF00 + 16 * (rng() % 16);
    if (r == 1) return 0x1FFFFF;  // unaligned, at the very end
    return DATA + 16 * (rng() % DATA_BLOCKS);
}

void random_change(std::mt19937& rng) {
    const uint32_t core = rng() % 2, voice = rng() % 24, id = voice << 1 | core;
    switch (rng() % 17) {
    case 0:
    case 1: spu_key_switch(0x1500 | core, rng()); break;
    case 2: spu_key_switch(0x1600 | core, rng() & rng() & rng()); break;
    case 3: {
        static const uint32_t pitches[] = {0, 1, 0x1000, 0x3FFF, 0x4000, 0xFFFF};
        spu_set_voice_param(0x0200 | id, rng() % 4 ? rng() % 0x4000 : pitches[rng() % 6]);
        break;
    }
    case 4: spu_set_voice_param(0x0300 | id, rng() & 0xFFFF); break;
    case 5: spu_set_voice_param(0x0400 | id, rng() & 0xFFFF); break;
    case 6:
    case 7: {
        // Fixed volumes, or sweeps of every mode at rates that finish
        // within a few frames.
        uint32_t v = rng() & 0xFFFF;
        if (v & 0x8000) v = (v & 0xF003) | (rng() % 24 + 4) << 2;
        spu_set_voice_param((rng() % 2 ? 0x0000 : 0x0100) | id, v);
        break;
    }
    case 8: spu_set_voice_addr(0x2000 | id, block_addr(rng)); break;
    case 9: spu_set_voice_addr(0x2100 | id, block_addr(rng)); break;
    case 10:
        if (rng() % 4 == 0) spu_set_voice_addr(0x2200 | id, block_addr(rng));
        break;
    case 11: {
        const uint32_t mode = rng() % 10 | (rng() % 3 == 0 ? 0x100 : 0);
        spu_effect_set(core, mode, int32_t(rng() % 0x10000) - 0x8000, int32_t(rng() % 0x8000));
        spu_effect_enable(core, rng() % 4 != 0);
        break;
    }
    case 12: spu_set_switch((rng() % 2 ? 0x1900 : 0x1B00) | core, rng() & 0xFFFFFF); break;
    case 13:
        // The IRQ address on a block some voice is playing or will play.
        if (rng() % 2) {
            const Spu_Voice& v = spu.voices[rng() % 2][rng() % 24];
            spu_set_core_addr(0x1F00 | core, uint32_t(v.nax + 16 * int32_t(rng() % 8) + rng() % 16));
        } else {
            spu_set_core_addr(0x1F00 | core, block_addr(rng));
        }
        spu_set_core_attr(4 | core, 1);
        break;
    case 14: spu_set_switch(0x1700 | core, 0); break;
    case 15: spu_set_core_param((rng() % 2 ? 0x0900 : 0x0A00) | core, rng() % 0x8000); break;
    case 16: {
        // New sound data over blocks a voice is playing, or one byte of it
        // changed.
        const Spu_Voice& v = spu.voices[core][voice];
        const uint32_t at = uint32_t(v.nax) + 16 * (rng() % 4);
        if (rng() % 2) {
            spu_ram_write(at, random_blocks(rng, 1 + rng() % 3));
        } else {
            const uint8_t b = uint8_t(rng());
            spu_ram_write(at + 2 + rng() % 14, std::span(&b, 1));
        }
        break;
    }
    }
}

TEST(SpuRender, ScriptedSequenceKeepsItsDigest) {
    spu_test::fresh_spu();
    std::mt19937 rng(25);
    fill_ram(rng);
    for (uint32_t c = 0; c < 2; ++c) {
        spu_effect_set(c, 0x100 | (3 + 4 * c), 0x5000, -0x3000);
        spu_effect_enable(c, true);
        for (uint32_t v = 0; v < 24; ++v) {
            const uint32_t id = v << 1 | c;
            spu_set_voice_addr(0x2000 | id, DATA + 16 * (rng() % DATA_BLOCKS));
            spu_set_voice_param(0x0200 | id, 0x400 + rng() % 0x3000);
            spu_set_voice_param(0x0300 | id, rng() & 0xFFFF);
            spu_set_voice_param(0x0400 | id, rng() & 0xFFFF);
            spu_set_voice_param(0x0000 | id, 0x1800 + rng() % 0x2000);
            spu_set_voice_param(0x0100 | id, 0x1800 + rng() % 0x2000);
        }
        spu_key_switch(0x1500 | c, 0xFFFFFF);
    }
    Digest d;
    std::vector<int32_t> out;
    const uint64_t period = VBLANK_PERIOD / 8;
    int64_t hits = 0, active = 0;
    for (uint64_t vb = 1; vb <= 600; ++vb) {
        const uint64_t start = (vb - 1) * period;
        std::vector<uint64_t> at(rng() % 9);
        for (uint64_t& t : at) t = start + rng() % period;
        std::sort(at.begin(), at.end());
        for (uint64_t t : at) {
            psx::cpu::state.cycles = int64_t(t);
            spu_catch_up();
            random_change(rng);
        }
        psx::cpu::state.cycles = int64_t(vb * period);
        out.assign(size_t(2 * vblank_samples(vb)), 0);
        spu_mix(out);
        d.bytes.insert(d.bytes.end(), reinterpret_cast<const uint8_t*>(out.data()),
                       reinterpret_cast<const uint8_t*>(out.data() + out.size()));
        for (const auto& core : spu.voices)
            for (const Spu_Voice& v : core) {
                d.add(v.phase), d.add(v.level), d.add(v.counter), d.add(v.nax), d.add(v.lsa), d.add(v.endx);
                d.add(v.vol[0].cur), d.add(v.vol[1].cur), d.add(v.idx), d.add(v.frac), d.add(v.hist);
                active += v.phase != Spu_Phase::Stopped;
            }
        d.add(iop_sd.pending), d.add(spu.irq_on), d.add(spu.effect[0].pos), d.add(spu.effect[1].pos);
        hits += (iop_sd.pending >> 2) & 1;
        hits += (iop_sd.pending >> 3) & 1;
        iop_sd.pending = 0;
    }
    // The script reaches what it means to: voices sounding throughout and
    // the IRQ address hit many times.
    EXPECT_GT(active, 600 * 20);
    EXPECT_GT(hits, 25);
    EXPECT_EQ(XXH3_64bits(d.bytes.data(), d.bytes.size()), 0x8d1926680b962c5aull);
}

}  // namespace
