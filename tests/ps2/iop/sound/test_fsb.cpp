// FSB3 banks and their samples: the header walk with full and basic
// headers, loop points clamped at load, the decoder's rules at its edges,
// the slots behind the sample handles, and loads from IOP memory with the
// operations on a loaded sample.
#include <gtest/gtest.h>

#include "tests/ps2/iop/sound/fmod_fixture.h"

namespace {

using namespace fmod_test;
using namespace ps2::iop::sound;

struct Loaded {
    core::Emu_Vector<Sample*> s;
    ~Loaded() {
        for (Sample* p : s) fmod_delete(p);
    }
};

TEST(Fsb, BankWalks) {
    fresh_fmod();
    Bank_Sample a;
    a.name = "first";
    a.frames = 56;
    a.data = flat_blocks(2, 1);
    a.loop_start = 10, a.loop_end = 40;
    a.mode = 0x800002;
    a.freq = 22050, a.vol = 0x1C8, a.pan = 0x330, a.pri = 7, a.channels = 1;
    Bank_Sample b;
    b.frames = 28;
    b.data = flat_blocks(1, 2);
    Bank_Sample c;
    c.frames = 14;
    c.data = flat_blocks(1, 3);
    {
        // Basic headers take everything but their lengths from the first.
        Loaded l{fsb_load(bank({a, b, c}, true))};
        ASSERT_EQ(l.s.size(), 3u);
        EXPECT_EQ(l.s[0]->name, "first");
        EXPECT_EQ(l.s[0]->loop_start, 10);
        EXPECT_EQ(l.s[0]->loop_end, 40);
        for (Sample* s : l.s) {
            EXPECT_EQ(s->mode, 0x800002);
            EXPECT_EQ(s->freq, 22050);
            EXPECT_EQ(s->vol, 0xC8);
            EXPECT_EQ(s->pan, 0x30);
            EXPECT_EQ(s->pri, 7);
            EXPECT_EQ(s->channels, 1);
        }
        EXPECT_EQ(l.s[1]->name, "");
        EXPECT_EQ(l.s[1]->loop_start, 0);
        EXPECT_EQ(l.s[1]->loop_end, 27);
        EXPECT_EQ(l.s[2]->loop_end, 13);
        EXPECT_EQ(l.s[0]->pcm, core::Emu_Vector<int16_t>(56, 1));
        EXPECT_EQ(l.s[1]->pcm, core::Emu_Vector<int16_t>(28, 2));
        EXPECT_EQ(l.s[2]->pcm, core::Emu_Vector<int16_t>(14, 3));
    }
    {
        // The count says 3, the header region holds one full header and 7
        // bytes: one sample.
        std::vector<uint8_t> bk = bank({a}, true);
        put32(bk, 4, 3);
        put32(bk, 8, 64 + 7);
        bk.insert(bk.begin() + 24 + 64, 7, 0);
        Loaded l{fsb_load(bk)};
        ASSERT_EQ(l.s.size(), 1u);
        EXPECT_EQ(l.s[0]->pcm.size(), 56u) << "the data follows the 71 header bytes";
        EXPECT_EQ(l.s[0]->pcm[0], 1);
    }
    {
        // A size field of 80 moves on 80 bytes; one past the region ends the walk.
        Bank_Sample a80 = a;
        a80.header_size = 80;
        Loaded l{fsb_load(bank({a80, b}))};
        ASSERT_EQ(l.s.size(), 2u);
        EXPECT_EQ(l.s[1]->pcm, core::Emu_Vector<int16_t>(28, 2));
        Bank_Sample big = a;
        big.header_size = 0xFFFF;
        std::vector<uint8_t> bk = bank({a, b});
        put16(bk, 24, 0xFFFF);
        Loaded l2{fsb_load(bk)};
        EXPECT_EQ(l2.s.size(), 1u);
    }
    {
        // A size field below a header's own 64 bytes still moves on 64: the
        // walk always ends.
        std::vector<uint8_t> bk = bank({a, b, c});
        put16(bk, 24, 0);
        put32(bk, 4, 0xFFFFFFFF);
        Loaded l{fsb_load(bk)};
        EXPECT_EQ(l.s.size(), 3u);
    }
    {
        // Data lengths whose sum wraps 32 bits: the later sample's range
        // lies past the data instead of over the first's again.
        Bank_Sample big = a, after = b;
        big.data_length = 0xFFFFFFF0u;
        after.data = {};
        Loaded l{fsb_load(bank({big, after, b}))};
        ASSERT_EQ(l.s.size(), 3u);
        EXPECT_EQ(l.s[0]->pcm.size(), 56u);
        EXPECT_TRUE(l.s[1]->pcm.empty());
        EXPECT_TRUE(l.s[2]->pcm.empty());
    }
    // Banks that yield nothing.
    std::vector<uint8_t> other = bank({a});
    std::memcpy(other.data(), "FSB4", 4);
    std::vector<uint8_t> zero = bank({a});
    put32(zero, 4, 0);
    std::vector<uint8_t> past = bank({a});
    put32(past, 8, uint32_t(past.size()));
    std::vector<uint8_t> wrap = bank({a});
    put32(wrap, 8, 0xFFFFFFF0u);  // 24 + this wraps in 32 bits
    std::vector<uint8_t> shortb = bank({a});
    shortb.resize(30);
    for (const std::vector<uint8_t>& bk : {other, zero, past, wrap, shortb, std::vector<uint8_t>(23, 'F')}) {
        Loaded l{fsb_load(bk)};
        EXPECT_TRUE(l.s.empty());
    }
    EXPECT_EQ(fsb_size(wrap), 24 + 0xFFFFFFF0ull);
}

TEST(Fsb, LoopPointsAreClampedAtLoad) {
    fresh_fmod();
    struct Case {
        uint32_t start, end;
        int32_t want_start, want_end;
    };
    const Case cases[] = {
        {4, 7, 4, 7},
        {0, 0xFFFFFFFFu, 0, 55},           // an end before the start: the whole sample
        {0xFFFFFFF0u, 20, 0, 55},          // a negative start
        {30, 10, 0, 55},                   // start after end
        {56, 60, 0, 55},                   // start past the sample
        {10, 1000, 10, 55},                // the end stays inside
    };
    for (const Case& c : cases) {
        Bank_Sample s;
        s.frames = 56;
        s.data = flat_blocks(2, 1);
        s.loop_start = c.start, s.loop_end = c.end;
        Loaded l{fsb_load(bank({s}))};
        ASSERT_EQ(l.s.size(), 1u);
        EXPECT_EQ(l.s[0]->loop_start, c.want_start) << c.start << "-" << c.end;
        EXPECT_EQ(l.s[0]->loop_end, c.want_end) << c.start << "-" << c.end;
    }
}

TEST(Fsb, UnsupportedFormatIsLoggedAndDecodedAnyway) {
    fresh_fmod();
    Bank_Sample s;
    s.name = "pcm16";
    s.mode = 0x10;
    s.data = flat_blocks(1, 5);
    testing::internal::CaptureStderr();
    Loaded l{fsb_load(bank({s}))};
    EXPECT_EQ(iop_test::captured_log(), "fmod: \"pcm16\": unsupported sample format 10\n");
    ASSERT_EQ(l.s.size(), 1u);
    EXPECT_EQ(l.s[0]->pcm[0], 5);
}

TEST(Fsb, DecoderEdges) {
    fresh_fmod();
    auto blk = [](uint8_t head, uint8_t nib) {
        std::vector<uint8_t> b(16, uint8_t(nib | nib << 4));
        b[0] = head;
        b[1] = 0xFF;  // flags are not read
        return b;
    };
    // Filter 4 from any byte 0 at 64 and above, the shift always from the low nibble.
    for (uint8_t head : {uint8_t(0x4C), uint8_t(0x5C), uint8_t(0xFC)}) {
        std::vector<uint8_t> d = blk(0x0C, 1);
        std::vector<uint8_t> e = blk(head, 1);
        d.insert(d.end(), e.begin(), e.end());
        core::Emu_Vector<int16_t> pcm = vag_decode(d, 56, 1);
        // Block 0 holds 1s; block 1 starts from s1 = s2 = 1: 1 + (122 - 60 + 32) >> 6 = 2.
        EXPECT_EQ(pcm[28], 2) << int(head);
    }
    // Stereo: block 0 left, block 1 right.
    {
        std::vector<uint8_t> d = blk(0x0C, 3), r = blk(0x0C, 0xD);
        d.insert(d.end(), r.begin(), r.end());
        core::Emu_Vector<int16_t> pcm = vag_decode(d, 28, 2);
        ASSERT_EQ(pcm.size(), 56u);
        for (size_t f = 0; f < 28; ++f) {
            EXPECT_EQ(pcm[2 * f], 3);
            EXPECT_EQ(pcm[2 * f + 1], -3);
        }
    }
    // Only what the data holds is decoded: a trailing partial block is
    // ignored, frames the data lacks are not allocated, samples past the
    // frames are dropped.
    struct Case {
        size_t bytes;
        int32_t frames;
        int64_t channels;
        size_t want;
    };
    const Case cases[] = {
        {16, 28, 1, 28},  {16, 10, 1, 10},   {31, 56, 1, 28},   {0, 28, 1, 0},
        {16, 0x7FFFFFFF, 1, 28}, {16, -5, 1, 0}, {48, 84, 2, 2 * 56},  // two rows, the second half full
        {16, 28, 65535, 0},  // fewer blocks than channels
        {64, 28, 4, 4 * 28},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> d = flat_blocks((c.bytes + 15) / 16, 1);
        d.resize(c.bytes);
        EXPECT_EQ(vag_decode(d, c.frames, c.channels).size(), c.want) << c.bytes << " " << c.frames;
    }
    // Eight histories: channel 8 carries on from channel 0's.
    {
        std::vector<uint8_t> d;
        for (int32_t row = 0; row < 2; ++row)
            for (int32_t c = 0; c < 9; ++c) {
                std::vector<uint8_t> b = row == 0 && c == 0 ? blk(0x0C, 7) : blk(0x1C, 0);
                d.insert(d.end(), b.begin(), b.end());
            }
        core::Emu_Vector<int16_t> pcm = vag_decode(d, 56, 9);
        // Channel 8's first sample predicts from channel 0's 7s: 7 + (420 + 32) >> 6 = 7.
        EXPECT_EQ(pcm[8], 7);
        EXPECT_EQ(pcm[1], 0);
    }
}

TEST(Fsb, SampleSlots) {
    fresh_fmod();
    auto make = [] {
        Sample* s = fmod_new<Sample>();
        s->frames = 1;
        return s;
    };
    Sample* a = make();
    EXPECT_EQ(sample_add(a, 5), 0x5A000005u);
    ASSERT_EQ(fmod_lib.samples.size(), 6u);
    for (size_t i = 0; i < 5; ++i) EXPECT_EQ(fmod_lib.samples[i], nullptr);
    EXPECT_EQ(sample_add(make(), 0xFFFFFFFFu), 0x5A000000u) << "the first empty slot";
    EXPECT_EQ(sample_add(make(), 0xFFFFFFFFu), 0x5A000001u);
    fmod_lib.samples[2] = fmod_lib.samples[3] = fmod_lib.samples[4] = nullptr;
    // Reusing a slot frees its sample, stops its voices and clears the
    // songs' entries that named it.
    fmod_lib.voices[3].sample = a;
    fmod_lib.voices[3].playing = true;
    Song* g = fmod_new<Song>();
    g->samples = {int32_t(0x5A000005), int32_t(0x5A000001)};
    fmod_lib.songs.push_back(g);
    Sample* b = make();
    EXPECT_EQ(sample_add(b, 5), 0x5A000005u);
    EXPECT_EQ(fmod_lib.samples[5], b);
    EXPECT_FALSE(fmod_lib.voices[3].playing);
    EXPECT_EQ(fmod_lib.voices[3].sample, nullptr);
    EXPECT_EQ(g->samples, (core::Emu_Vector<int32_t>{0, int32_t(0x5A000001)}));
    // Slots far past any bank's go to the first empty one instead of
    // growing the table by millions.
    EXPECT_EQ(sample_add(make(), 0x7FFFFFFF), 0x5A000002u);
    // Handles of another kind or slot are invalid.
    for (uint32_t h : {0x5B000005u, 0x5A000006u, 0x5A000003u})
        EXPECT_EQ(sample_of(h), nullptr) << std::hex << h;
    sample_free(0x5A000003u);  // empty slot: nothing
    sample_free(0x5A000005u);
    EXPECT_EQ(fmod_lib.samples[5], nullptr);
    EXPECT_EQ(g->samples[0], 0);
    // A song's or a stream's samples fill the empty slots in order, then
    // append, as one first-empty add after another.
    Sample* four[4] = {make(), make(), make(), make()};
    core::Emu_Vector<int32_t> handles;
    sample_add_all(four, handles);
    EXPECT_EQ(handles, (core::Emu_Vector<int32_t>{0x5A000003, 0x5A000004, 0x5A000005, 0x5A000006}));
    EXPECT_EQ(fmod_lib.samples.size(), 7u);
    EXPECT_EQ(fmod_lib.samples[6], four[3]);
}

TEST(Fsb, LoadsFromIopMemoryAndTheSampleOperations) {
    fresh_fmod();
    Bank_Sample a;
    a.name = "a_rather_long_sample_name_of30";
    a.frames = 28;
    a.data = flat_blocks(1, 2);
    a.loop_start = 3, a.loop_end = 20;
    a.mode = 0x801002;
    a.freq = 32000, a.vol = 200, a.pan = 64, a.pri = 0x1234, a.channels = 1;
    Bank_Sample b;
    b.data = flat_blocks(1, 4);
    const std::vector<uint8_t> bk = bank({a, b});
    iop_put(0x100000, bk);
    const int32_t h = call(9, {2, 0x100000, 0x8000, 0, uint32_t(bk.size())});
    EXPECT_EQ(h, 0x5A000002);
    ASSERT_EQ(fmod_lib.samples.size(), 3u);
    EXPECT_EQ(fmod_lib.samples[2]->pcm, core::Emu_Vector<int16_t>(28, 2)) << "the first sample is kept";

    replies();
    request(20, 1, {uint32_t(h)});
    std::vector<Reply> r = replies();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].w[4], 1);
    const char* name = reinterpret_cast<const char*>(r[0].w.data()) + 24;
    EXPECT_EQ(std::string(name, strnlen(name, 48)), "a_rather_long_sample_name_of30");

    request(132, 1, {uint32_t(h)});
    r = replies();
    ASSERT_EQ(r.size(), 1u);
    const std::vector<int32_t> info(r[0].w.begin() + 6, r[0].w.begin() + 15);
    EXPECT_EQ(info, (std::vector<int32_t>{0, 32000, int32_t(0xFF0140C8), 0, 0x12340000, 0x801002, 28, 3, 20}));

    EXPECT_EQ(call(15, {uint32_t(h), 0x5}), 0);
    EXPECT_EQ(fmod_lib.samples[2]->mode, 0x801005);
    call(15, {uint32_t(h), 0x8});  // low bits 0: unchanged
    EXPECT_EQ(fmod_lib.samples[2]->mode, 0x801005);

    // Bad banks answer 0 with the line; a bank running past IOP memory
    // holds what lies inside.
    testing::internal::CaptureStderr();
    EXPECT_EQ(call(9, {0, 0x100010, 0x8000, 0, 64}), 0);
    EXPECT_EQ(call(9, {0, 0x100000, 0x8000, 0, 30}), 0);
    iop_put(0x800000 - bk.size(), bk);
    EXPECT_EQ(call(9, {7, uint32_t(0x800000 - bk.size()), 0x8000, 0, 0xFFFFFFFFu}), 0x5A000007);
    EXPECT_EQ(call(9, {0, 0xFFFFFF00u, 0x8000, 0, 0x200}), 0);
    // A file with no disc mounted is missing.
    iop_text(0x1000, "cdrom0:\\SOUND\\NONE.FSB;1");
    EXPECT_EQ(call(9, {0, 0x1000, 0, 0, 0}), 0);
    EXPECT_EQ(iop_test::captured_log(),
              "fmod: sample load: bad data at 100010 size 40\n"
              "fmod: sample load: bad data at 100000 size 1e\n"
              "fmod: sample load: bad data at ffffff00 size 200\n"
              "fmod: \"cdrom0:\\SOUND\\NONE.FSB;1\" not found\n");

    EXPECT_EQ(call(11, {uint32_t(h)}), 0);
    EXPECT_EQ(fmod_lib.samples[2], nullptr);
    EXPECT_EQ(call(132, {uint32_t(h)}), 0);
}

}  // namespace
