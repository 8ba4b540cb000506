// The ADX stream player: the RPC server's objects, DTX work areas reached
// through the SIF DMA call, the SJ pump's cases (merging, 32 held, what a
// player owes in 1/60 s, odd, stray and negative chunks, flushes, answers
// cut to the DTX's size), the mix with its gains, waits, jumps and
// underruns, and the rings kept by the rollback frames and the in-memory
// snapshots.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <random>
#include <vector>

#include "core/core.h"
#include "core/core_snap.h"
#include "ps2/cpu/cpu_calls.h"
#include "ps2/iop/sif/sif.h"
#include "tests/ps2/iop/sound/sound_fixture.h"

namespace {

using namespace ps2::iop;
using namespace ps2::iop::sound;
using namespace sound_test;

constexpr uint32_t EE_ANS = 0x100000, IOP_WORK = 0x30000, EE_CMD = 0x110000, IOP_CMD = 0x34000;
constexpr uint32_t FULL = 16 + 16 * 128 + 4;  // a work area for 128 entries
constexpr int64_t FRAME = 4915200;            // 1/60 s of EE cycles
constexpr uint32_t PCM = 0x40000;             // chunks of PCM in IOP memory
using Entry = std::array<uint32_t, 4>;

uint32_t call(uint32_t fno, uint32_t q0 = 0, uint32_t q1 = 0, uint32_t q2 = 0, uint32_t q3 = 0) {
    uint8_t buf[64] = {};
    const uint32_t q[4] = {q0, q1, q2, q3};
    std::memcpy(buf, q, 16);
    EXPECT_TRUE(adx_server(fno, buf, 16));
    uint32_t w0;
    std::memcpy(&w0, buf, 4);
    return w0;
}

struct Stream {
    uint32_t pump, cmd, sj[2], player;
};

void fresh_adx() {
    fresh();
    adx = Adx{};
    std::memset(adx_rings, 0, sizeof adx_rings);
    for (Adx_Ring& r : adx_rings) adx_ring_reset(r);
}

// A pump DTX, a command DTX, two SJs and a player over them.
Stream stream(uint32_t channels, uint32_t pump_size = FULL) {
    Stream s{};
    s.pump = call(2, 0, EE_ANS, IOP_WORK, pump_size);
    s.cmd = call(2, 1, EE_CMD, IOP_CMD, FULL);
    s.sj[0] = call(0x400, 0, 0x500, 0, 0xEE0);
    s.sj[1] = call(0x400, 0, 0x501, 0, 0xEE1);
    s.player = call(0x408, channels, 0, 0x500, 0x501);
    return s;
}

void put_work(uint32_t iop, uint32_t size, uint32_t count, const std::vector<Entry>& entries, uint32_t seq) {
    iop_wr32(iop, count);
    for (size_t i = 0; i < entries.size(); ++i)
        for (size_t w = 0; w < 4; ++w) iop_wr32(iop + 16 + 16 * uint32_t(i) + 4 * uint32_t(w), entries[i][w]);
    iop_wr32(iop + size - 4, seq);
}

struct Answer {
    uint32_t r, seq;
    std::vector<Entry> entries;
};
Answer pump(const std::vector<Entry>& chunks, uint32_t size = FULL, uint32_t count = ~0u) {
    put_work(IOP_WORK, size, count == ~0u ? uint32_t(chunks.size()) : count, chunks, 41);
    dtx_transfer(IOP_WORK, size);
    Answer a{ps2::mem::rd32(EE_ANS), ps2::mem::rd32(EE_ANS + size - 4), {}};
    for (uint32_t k = 0; k < a.r && k < 128; ++k) {
        Entry e;
        for (uint32_t w = 0; w < 4; ++w) e[w] = ps2::mem::rd32(EE_ANS + 16 + 16 * k + 4 * w);
        a.entries.push_back(e);
    }
    return a;
}

void commands(const std::vector<Entry>& entries) {
    put_work(IOP_CMD, FULL, uint32_t(entries.size()), entries, 7);
    dtx_transfer(IOP_CMD, FULL);
    EXPECT_EQ(ps2::mem::rd32(EE_CMD), 0u);
    EXPECT_EQ(ps2::mem::rd32(EE_CMD + FULL - 4), 8u);
}

Entry chunk(uint32_t sj, uint32_t addr, uint32_t len) { return {0, sj, addr, len}; }
Entry ret(uint32_t ee_sjx, uint32_t addr, uint32_t len) { return {0, ee_sjx, addr, len}; }

void put_pcm(uint32_t at, size_t n, int16_t v) {
    for (size_t i = 0; i < n; ++i) std::memcpy(psx::cpu::ram + at + 2 * i, &v, 2);
}

TEST(Adx, ServerObjectsAndHandles) {
    fresh_adx();
    EXPECT_EQ(call(2, 0, EE_ANS, 0x80830000, 100), 1u);
    EXPECT_EQ(adx.dtx_list[0].iop_work, 0x030000) << "masked to 0x7FFFFF";
    EXPECT_EQ(call(0x420), 2u);
    EXPECT_EQ(call(0x400, 9, 0x500, 9, 0xEE0), 3u);
    EXPECT_EQ(call(0x408, 7, 0, 0x500, 0x501), 4u);
    EXPECT_EQ(adx.rna_list[0].channels, 2) << "at most two channels";
    EXPECT_EQ(adx.rna_list[0].volume, 255);
    ps2::cpu::debug_level = 1;
    testing::internal::CaptureStderr();
    EXPECT_EQ(call(0x409, 4), 0u);
    EXPECT_EQ(call(0x401, 3), 0u);
    EXPECT_EQ(call(3, 1), 0u);
    EXPECT_EQ(call(0x999, 1, 2, 3, 4), 0u);
    ps2::cpu::debug_level = 0;
    EXPECT_EQ(iop_test::captured_log(), "adx: call 409 send 16\nadx: call 401 send 16\nadx: call 3 send 16\n"
                                        "adx: call 999 send 16\n");
    EXPECT_EQ(adx.rna_list[0].handle, 0);
    EXPECT_EQ(adx.sj_list[0].handle, 0);
    EXPECT_EQ(adx.dtx_list[0].handle, 0);
    uint8_t buf[16] = {1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3, 4, 4, 4, 4};
    adx_server(0x401, buf, 16);
    EXPECT_EQ(std::vector<uint8_t>(buf, buf + 16), std::vector<uint8_t>(16, 0)) << "words 0-3 zeroed";
}

TEST(Adx, ACreateWithoutASlotNamesNothing) {
    fresh_adx();
    for (int i = 0; i < 4; ++i) call(2, 0, EE_ANS, IOP_WORK + 0x1000 * uint32_t(i), FULL);
    testing::internal::CaptureStderr();
    const uint32_t h = call(2, 0, EE_ANS, 0x50000, FULL);
    call(2, 0, EE_ANS, 0x50000, FULL);
    for (int i = 0; i < 40; ++i) call(0x400, 0, 0x500, 0, 0xEE0);
    EXPECT_EQ(iop_test::captured_log(), "adx: no free DTX slot; handle 5 names nothing\n"
                                        "adx: no free SJ slot; handle 39 names nothing\n");
    EXPECT_EQ(h, 5u) << "a fresh handle all the same";
    ps2::mem::wr32(EE_ANS, 0xAAAA);
    put_work(0x50000, FULL, 0, {}, 1);
    dtx_transfer(0x50000, FULL);
    EXPECT_EQ(ps2::mem::rd32(EE_ANS), 0xAAAAu) << "no DTX answers for it";
}

TEST(Adx, PumpTakesChunks) {
    struct Case {
        const char* what;
        std::vector<Entry> chunks;  // for SJ 0 (0) or 1 (1), or a stray handle
        uint32_t held, first_size;
        std::vector<Entry> returns;
    };
    const Case cases[] = {
        {"contiguous chunks are held as one", {chunk(0, PCM, 100), chunk(0, PCM + 100, 60)}, 1, 160, {}},
        {"a gap keeps them apart", {chunk(0, PCM, 100), chunk(0, PCM + 102, 60)}, 2, 100, {}},
        {"a stray SJ handle is skipped", {chunk(99, PCM, 100), chunk(0, PCM, 10)}, 1, 10, {}},
        {"a negative length goes back as it came", {chunk(0, PCM, 0xFFFFFFF0)}, 0, 0, {ret(0xEE0, PCM, 0xFFFFFFF0)}},
    };
    for (const Case& c : cases) {
        fresh_adx();
        const Stream s = stream(1);
        std::vector<Entry> in = c.chunks;
        for (Entry& e : in) e[1] = e[1] == 0 ? s.sj[0] : e[1] == 1 ? s.sj[1] : e[1];
        const Answer a = pump(in);
        EXPECT_EQ(a.entries, c.returns) << c.what;
        EXPECT_EQ(a.seq, 42u) << "the sequence + 1";
        EXPECT_EQ(uint32_t(adx.sj_list[0].count), c.held) << c.what;
        if (c.held) {
            EXPECT_EQ(uint32_t(adx.sj_list[0].held[0].size), c.first_size) << c.what;
        }
    }
}

TEST(Adx, AFullSjGivesANewChunkBackAtOnce) {
    fresh_adx();
    const Stream s = stream(1);
    std::vector<Entry> in;
    for (uint32_t i = 0; i < 33; ++i) in.push_back(chunk(s.sj[0], PCM + 0x100 * i, 0x80));
    const Answer a = pump(in);
    EXPECT_EQ(adx.sj_list[0].count, 32);
    EXPECT_EQ(a.entries, (std::vector<Entry>{ret(0xEE0, PCM + 0x100 * 32, 0x80)}));
}

TEST(Adx, APlayerOwesWhatItsRatePlays) {
    struct Case {
        const char* what;
        uint32_t rate, chunk_len;
        std::vector<Entry> returns;
        uint64_t pushed;
        int32_t owed;
    };
    const Case cases[] = {
        {"48 kHz for 1/60 s: 1600 bytes, 800 samples", 48000, 4000, {ret(0xEE0, PCM, 1600)}, 800, 0},
        {"an 801-byte chunk with 800 owed goes back whole", 24000, 801, {ret(0xEE0, PCM, 801)}, 400, 0},
        {"a short chunk leaves the rest owed", 48000, 1000, {ret(0xEE0, PCM, 1000)}, 500, 600},
    };
    for (const Case& c : cases) {
        fresh_adx();
        const Stream s = stream(1);
        pump({chunk(s.sj[0], PCM, c.chunk_len)});
        ps2::cpu::state.cycles = 100000;
        commands({{4, s.player, c.rate, 0}, {2, s.player, 1, 0}});
        ps2::cpu::state.cycles += FRAME;
        const Answer a = pump({});
        EXPECT_EQ(a.entries, c.returns) << c.what;
        EXPECT_EQ(adx_rings[0].written[0], c.pushed) << c.what;
        EXPECT_EQ(adx.rna_list[0].owed[0], c.owed) << c.what;
    }
}

TEST(Adx, AChunkAtTheTopOfTheAddressesWraps) {
    fresh_adx();
    const Stream s = stream(1);
    pump({chunk(s.sj[0], 0x7FFFFF80, 4000)});
    commands({{4, s.player, 48000, 0}, {2, s.player, 1, 0}});
    ps2::cpu::state.cycles += FRAME;
    EXPECT_EQ(pump({}).entries, (std::vector<Entry>{ret(0xEE0, 0x7FFFFF80, 1600)}));
    EXPECT_EQ(uint32_t(adx.sj_list[0].held[0].addr), 0x7FFFFF80u + 1600) << "the rest goes on past 2^31";
    EXPECT_EQ(adx_rings[0].written[0], 800u);
}

TEST(Adx, StoppingAPlayerFlushesItsSjs) {
    fresh_adx();
    const Stream s = stream(2);
    pump({chunk(s.sj[0], PCM, 100), chunk(s.sj[0], PCM + 200, 100), chunk(s.sj[1], PCM + 400, 50)});
    commands({{4, s.player, 48000, 0}, {2, s.player, 1, 0}, {2, s.player, 0, 0}});
    EXPECT_FALSE(adx.rna_list[0].playing);
    const Answer a = pump({});
    EXPECT_EQ(a.entries, (std::vector<Entry>{ret(0xEE0, PCM, 100), ret(0xEE0, PCM + 200, 100),
                                             ret(0xEE1, PCM + 400, 50)}));
    EXPECT_FALSE(adx.sj_list[0].flush);
    EXPECT_EQ(pump({}).r, 0u);
}

TEST(Adx, AnswersFitTheirWorkArea) {
    // 80 bytes hold (80 - 20) / 16 = 3 entries before the sequence word.
    fresh_adx();
    const Stream s = stream(1, 80);
    std::vector<Entry> in;
    for (uint32_t i = 0; i < 5; ++i) in.push_back(chunk(s.sj[0], PCM + 0x100 * i, 0x80));
    pump(in, 80, 5);
    EXPECT_EQ(adx.sj_list[0].count, 3) << "entries past the area are not read";
    for (uint32_t i = 3; i < 5; ++i) adx.sj_list[0].held[i] = {int32_t(PCM + 0x100 * i), 0x80};
    adx.sj_list[0].count = 5;
    adx.sj_list[0].flush = true;
    ps2::mem::wr32(EE_ANS + 16 + 16 * 3, 0xBBBB);
    ps2::mem::wr32(EE_ANS + 80, 0xCCCC);
    const Answer a = pump({}, 80);
    EXPECT_EQ(a.r, 3u);
    EXPECT_EQ(a.seq, 42u);
    EXPECT_EQ(ps2::mem::rd32(EE_ANS + 16 + 16 * 3), 0xBBBBu) << "nothing written past the area's entries";
    EXPECT_EQ(ps2::mem::rd32(EE_ANS + 80), 0xCCCCu);
    EXPECT_TRUE(adx.sj_list[0].flush) << "the rest comes back next time";
    EXPECT_EQ(pump({}, 80).r, 2u);
    EXPECT_FALSE(adx.sj_list[0].flush);
    // A count of 1000 in a full-sized area is cut at 128, and so are the returns.
    fresh_adx();
    const Stream t = stream(1);
    for (uint32_t i = 0; i < 32; ++i) adx.sj_list[0].held[i] = {int32_t(PCM + 0x100 * i), 0x80};
    adx.sj_list[0].count = 32;
    std::vector<Entry> many;
    for (uint32_t i = 0; i < 128; ++i) many.push_back(chunk(t.sj[0], PCM + 0x10000 + 0x100 * i, 0x80));
    iop_wr32(IOP_WORK + 16 + 16 * 128, t.sj[0]);  // a 129th entry would overlap the sequence word
    const Answer b = pump(many, FULL, 1000);
    EXPECT_EQ(b.r, 128u) << "every refused chunk goes back, none beyond the area";
    EXPECT_EQ(adx.sj_list[0].count, 32);
    ps2::mem::wr32(EE_ANS, 0xAAAA);
    put_work(IOP_WORK, 40, 0, {}, 1);
    dtx_transfer(IOP_WORK, 40);
    EXPECT_EQ(ps2::mem::rd32(EE_ANS), 0xAAAAu) << "a transfer shorter than the DTX is no block of it";
}

TEST(Adx, ATransferThroughTheSifDma) {
    fresh_adx();
    const Stream s = stream(1);
    put_work(0x2000, FULL, 1, {chunk(s.sj[0], PCM, 64)}, 5);
    std::memcpy(ps2::mem::ram_base + 0x200000, psx::cpu::ram + 0x2000, FULL);
    const uint32_t list[2][4] = {{0x200000, IOP_WORK, FULL - 8, 0}, {0x200000, 0x80000000 | IOP_WORK, FULL, 0}};
    std::memcpy(ps2::mem::ram_base + 0x1000, list, sizeof list);
    ps2::iop::sif::sif_set_dma(0x1000, 1, 0);
    EXPECT_EQ(adx.sj_list[0].count, 0) << "a transfer shorter than the DTX is not its block";
    std::memcpy(ps2::mem::ram_base + 0x1000, list[1], 16);
    ps2::iop::sif::sif_set_dma(0x1000, 1, 0);
    EXPECT_EQ(adx.sj_list[0].count, 1) << "the destination is masked to 0x7FFFFF";
    EXPECT_EQ(ps2::mem::rd32(EE_ANS + FULL - 4), 6u);
}

TEST(Adx, PlayerCommands) {
    fresh_adx();
    const Stream s = stream(2);
    core::compat_reset();
    commands({{5, s.player, 0, 300}, {9, s.player, 1, uint32_t(-40)}, {9, s.player, 2, 5}, {7, s.player, 0, 0},
              {7, 0, 0, 0}, {4, 99, 123, 0}, {0x10004, s.player, 4410, 0}});
    const Adx_Rna& p = adx.rna_list[0];
    EXPECT_EQ(p.volume, 255);
    EXPECT_EQ(p.pan[1], -15);
    EXPECT_EQ(p.pan[0], 0) << "a channel past the player's is ignored";
    EXPECT_EQ(p.rate, 4410) << "the command is the low half";
    ASSERT_EQ(core::compat_notes().size(), 1u);
    EXPECT_EQ(core::compat_kind_name(core::compat_notes()[0].key), "IOP ADX RNA command 7");
    commands({{5, s.player, 0, uint32_t(-3)}});
    EXPECT_EQ(p.volume, 0);
}

TEST(Adx, PanGains) {
    const int32_t full[] = {0,   13,  26,  39,  53,  65,  78,  91,  103, 115, 127, 138, 149, 160, 170, 180,
                            189, 198, 206, 213, 220, 227, 232, 238, 242, 246, 249, 251, 253, 254, 255};
    for (int32_t k = 0; k <= 30; ++k) EXPECT_EQ(pan_gain(255, k), full[k]) << k;
    EXPECT_EQ(pan_gain(77, 1), 4);
    EXPECT_EQ(pan_gain(77, 15), 54);
    EXPECT_EQ(pan_gain(77, 30), 77);
    EXPECT_EQ(pan_gain(0, 30), 0);
}

// Plays a constant stream and mixes one block; the sums per side.
struct Mixed {
    int64_t left, right;
    size_t frames;
};
Mixed mix_block(std::vector<int32_t>& out) {
    std::fill(out.begin(), out.end(), 0);
    adx_mix(out);
    Mixed m{0, 0, 0};
    for (size_t k = 0; k < out.size() / 2; ++k) {
        m.left += out[2 * k];
        m.right += out[2 * k + 1];
        if (out[2 * k] || out[2 * k + 1]) m.frames++;
    }
    return m;
}

TEST(Adx, MixGainsAndChannels) {
    struct Case {
        const char* what;
        uint32_t channels;
        bool sj1;
        int32_t pan0, volume;
        int32_t gl, gr, mixed;  // the gains on each side and the channels mixed
    };
    const Case cases[] = {
        {"pan -15: all left", 1, true, -15, 255, 255, 0, 1},
        {"pan 15: all right", 1, true, 15, 255, 0, 255, 1},
        {"pan 0: 180/256 both", 1, true, 0, 255, 180, 180, 1},
        {"volume 254 scales by 254/256 at the full side", 1, true, -15, 254, 254, 0, 1},
        {"stereo: both channels at pan 0", 2, true, 0, 255, 180, 180, 2},
        {"stereo without its second SJ mixes channel 0 only", 2, false, -15, 255, 255, 0, 1},
    };
    // A constant stream at the output rate: every frame the same sample, a
    // gain of 255 unscaled and any other by n/256.
    const int32_t one = gauss_interp(1000, 1000, 1000, 1000, 0);
    EXPECT_NEAR(one, 1000, 10);
    auto side = [&](int32_t g) { return g == 255 ? one : one * g >> 8; };
    for (const Case& c : cases) {
        fresh_adx();
        const Stream s = stream(c.channels);
        if (!c.sj1) call(0x401, s.sj[1]);
        put_pcm(PCM, 8000, 1000);
        commands({{4, s.player, 48000, 0}, {5, s.player, 0, uint32_t(c.volume)}, {9, s.player, 0, uint32_t(c.pan0)},
                  {9, s.player, 1, uint32_t(c.pan0)}, {2, s.player, 1, 0}});
        pump({chunk(s.sj[0], PCM, 8000), chunk(s.sj[1], PCM, 8000)});
        ps2::cpu::state.cycles += 3 * FRAME;
        pump({});
        std::vector<int32_t> out(2 * 800);
        const Mixed m = mix_block(out);
        EXPECT_EQ(m.frames, 800u) << c.what;
        EXPECT_EQ(m.left, 800 * c.mixed * side(c.gl)) << c.what;
        EXPECT_EQ(m.right, 800 * c.mixed * side(c.gr)) << c.what;
    }
}

TEST(Adx, MixWaitsJumpsAndUnderruns) {
    fresh_adx();
    const Stream s = stream(1);
    call(0x401, s.sj[1]);
    commands({{4, s.player, 48000, 0}, {9, s.player, 0, uint32_t(-15)}, {2, s.player, 1, 0}});
    Adx_Ring& r = adx_rings[0];
    std::vector<int32_t> out(2 * 800);
    for (int16_t& v : r.pcm_ring[0]) v = 1000;
    r.written[0] = 1500;
    EXPECT_EQ(mix_block(out).frames, 0u) << "it waits for 1/30 s of data";
    r.written[0] = 1601;
    EXPECT_EQ(mix_block(out).frames, 800u);
    EXPECT_TRUE(r.started);
    const Mixed under = mix_block(out);
    EXPECT_EQ(under.frames, 1601u - 800 - 3) << "up to 3 samples before the newest, then silence";
    EXPECT_FALSE(r.started) << "an underrun waits again";
    r.written[0] = 9000;
    mix_block(out);
    EXPECT_EQ(r.read_pos >> 32, 9000u - 2048 + 800) << "far behind: it jumps to 2048 behind the newest";
    fresh_adx();
    const Stream t = stream(1);
    call(0x401, t.sj[0]);
    commands({{4, t.player, 48000, 0}, {2, t.player, 1, 0}});
    adx_rings[0].written[0] = 4000;
    EXPECT_EQ(mix_block(out).frames, 0u) << "a mono player without its SJ is skipped";
}

// Random rings, rates, positions and gains against the mix's definition,
// one frame and one channel at a time through the plain interpolation:
// every sum the same, across ring wraps, fractions and mono players.
TEST(Adx, MixMatchesThePlainInterpolation) {
    std::mt19937 rng(41);
    for (int32_t round = 0; round < 200; ++round) {
        fresh_adx();
        const uint32_t channels = 1 + rng() % 2;
        const Stream s = stream(channels);
        if (rng() % 4 == 0) call(0x401, s.sj[rng() % 2]);
        const int32_t rate = int32_t(1000 + rng() % 96000);
        const int32_t volume = int32_t(rng() % 256), pan0 = int32_t(rng() % 31) - 15, pan1 = int32_t(rng() % 31) - 15;
        commands({{4, s.player, uint32_t(rate), 0}, {5, s.player, 0, uint32_t(volume)},
                  {9, s.player, 0, uint32_t(pan0)}, {9, s.player, 1, uint32_t(pan1)}, {2, s.player, 1, 0}});
        Adx_Ring& r = adx_rings[0];
        for (auto& ch : r.pcm_ring)
            for (int16_t& v : ch) v = int16_t(rng());
        const uint64_t at = 5000 + rng() % 20000;
        r.read_pos = at << 32 | rng();
        r.written[0] = at + rng() % 4000;
        r.written[1] = at + rng() % 4000;
        r.started = true;
        const Adx_Ring before = r;
        std::vector<int32_t> out(2 * (1 + rng() % 1000)), want(out.size());
        for (size_t i = 0; i < out.size(); ++i) out[i] = want[i] = int32_t(rng() % 2001) - 1000;
        adx_mix(out);
        // The definition, as written: a gain of 255 passes the sample.
        const Adx_Rna& p = adx.rna_list[0];
        const auto has_sj = [&](int32_t c) {
            for (const Adx_Sjx& x : adx.sj_list)
                if (x.handle && x.iop_sj == p.sj[c]) return true;
            return false;
        };
        const int32_t last = int32_t(channels) - 1;
        const int32_t first = has_sj(0) ? 0 : last, second = has_sj(last) ? last : first;
        uint64_t pos = before.read_pos;
        const uint64_t lo = std::min(before.written[first], before.written[second]);
        const uint64_t step = uint64_t((__int128(rate) << 32) / 48000);
        const int32_t pans[2] = {pan0, pan1};
        for (size_t k = 0; has_sj(first) && k < out.size() / 2 && (pos >> 32) + 3 <= lo; ++k, pos += step) {
            for (int32_t c : {first, second}) {
                const int16_t* ring = before.pcm_ring[c];
                const uint64_t n = pos >> 32;
                const int32_t v = gauss_interp(ring[(n - 1) & 0xFFF], ring[n & 0xFFF], ring[(n + 1) & 0xFFF],
                                               ring[(n + 2) & 0xFFF], uint32_t(pos >> 24) & 0xFF);
                const int32_t gl = pan_gain(volume, 15 - pans[c]), gr = pan_gain(volume, pans[c] + 15);
                want[2 * k] += gl == 255 ? v : v * gl >> 8;
                want[2 * k + 1] += gr == 255 ? v : v * gr >> 8;
                if (first == second) break;
            }
        }
        ASSERT_EQ(out, want) << "round " << round << " rate " << rate << " channels " << channels;
        EXPECT_EQ(r.read_pos, has_sj(first) ? pos : before.read_pos) << round;
    }
}

TEST(Adx, RollbackFramesKeepThePlayingRings) {
    fresh_adx();
    const Stream s = stream(1);
    stream(1);
    commands({{4, s.player, 48000, 0}, {2, s.player, 1, 0}});
    adx_rings[0].written[0] = 123;
    adx_rings[0].pcm_ring[0][5] = 77;
    adx_rings[1].written[0] = 55;
    for (const core::Snap_Hook& h : core::snap_hooks) h.save(core::SNAP_SLOT_ROLLBACK + 3);
    adx_rings[0].written[0] = 999;
    adx_rings[0].pcm_ring[0][5] = 1;
    for (const core::Snap_Hook& h : core::snap_hooks) h.load(core::SNAP_SLOT_ROLLBACK + 3);
    EXPECT_EQ(adx_rings[0].written[0], 123u);
    EXPECT_EQ(adx_rings[0].pcm_ring[0][5], 77);
    EXPECT_EQ(adx_rings[1].written[0], 0u) << "a player not playing has its ring reset";
    for (const core::Snap_Hook& h : core::snap_hooks) h.load(core::SNAP_SLOT_FILE);
    EXPECT_EQ(adx_rings[0].written[0], 0u) << "a save-state file's load resets every ring";
    EXPECT_EQ(adx_rings[0].read_pos, 1ull << 32);
}

// An in-memory snapshot keeps the playing rings as a rollback frame does:
// the record it restores has counted their samples as taken from the chunks.
TEST(Adx, MemorySnapshotsKeepThePlayingRings) {
    fresh_adx();
    const Stream s = stream(1);
    stream(1);
    commands({{4, s.player, 48000, 0}, {2, s.player, 1, 0}});
    auto save = [](int64_t slot) {
        for (const core::Snap_Hook& h : core::snap_hooks) h.save(slot);
    };
    auto load = [](int64_t slot) {
        for (const core::Snap_Hook& h : core::snap_hooks) h.load(slot);
    };
    adx_rings[0].written[0] = 123;
    adx_rings[0].read_pos = 5ull << 32 | 7;
    adx_rings[0].started = true;
    adx_rings[0].pcm_ring[0][5] = 77;
    adx_rings[1].written[0] = 55;
    save(7);
    adx_rings[0].written[0] = 321;
    adx_rings[0].pcm_ring[0][5] = 5;
    save(8);
    adx_rings[0].written[0] = 999;
    adx_rings[0].pcm_ring[0][5] = 1;
    adx_rings[0].started = false;
    load(7);
    EXPECT_EQ(adx_rings[0].written[0], 123u);
    EXPECT_EQ(adx_rings[0].read_pos, 5ull << 32 | 7);
    EXPECT_TRUE(adx_rings[0].started);
    EXPECT_EQ(adx_rings[0].pcm_ring[0][5], 77);
    EXPECT_EQ(adx_rings[1].written[0], 0u) << "a player not playing has its ring reset";
    load(8);
    EXPECT_EQ(adx_rings[0].written[0], 321u) << "each slot keeps its own rings";
    EXPECT_EQ(adx_rings[0].pcm_ring[0][5], 5);
    save(7);  // now with the rings of slot 8
    load(7);
    EXPECT_EQ(adx_rings[0].written[0], 321u) << "a save over a slot replaces its rings";
}

}  // namespace
