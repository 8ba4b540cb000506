// Songs and streams: asynchronous loads and their deferred replies, the
// stream's sub-sounds decoded when played and dropped when another is
// selected, and what freeing and destroying leave behind.
#include <gtest/gtest.h>

#include "tests/ps2/iop/sound/fmod_fixture.h"

namespace {

using namespace fmod_test;
using namespace ps2::iop::sound;

constexpr uint32_t BANK = 0x100000;

// Three samples, each of flat blocks of its own value.
std::vector<uint8_t> three() {
    // Sample i has i + 1 blocks of 28 frames at 1000 * (i + 1) Hz, so 28, 56 and 84 frames holding
    // 1, 2 and 3. The differing values show which sample was decoded. loop_end is the last frame
    // itself, 83 for the third.
    std::vector<Bank_Sample> ss(3);
    for (size_t i = 0; i < 3; ++i) {
        ss[i].name = "s" + std::to_string(i);
        ss[i].frames = uint32_t(28 * (i + 1));
        ss[i].loop_end = ss[i].frames - 1;
        ss[i].data = flat_blocks(i + 1, uint8_t(i + 1));
        ss[i].freq = 1000 * int32_t(i + 1);
    }
    return bank(ss);
}

TEST(FmodSong, AsynchronousLoadQueuesASampleReplyEachAndAnEnd) {
    fresh_fmod();
    const std::vector<uint8_t> bk = three();
    iop_put(BANK, bk);
    // In the last argument, 0x8000 makes the second one the address of a bank instead of a file
    // name, and 0x1000000 asks for the deferred replies. The first argument is a tag that comes
    // back in word 4.
    const int32_t song = call(61, {0xCAFE, BANK, 0, uint32_t(bk.size()), 0x1008000});
    EXPECT_EQ(song, 0x5B000000);
    EXPECT_EQ(call(135, {uint32_t(song)}), 1);
    EXPECT_TRUE(replies().empty()) << "the deferred replies wait for the vertical blank";
    fmod_send_pending();
    const std::vector<Reply> r = replies();
    ASSERT_EQ(r.size(), 4u);
    for (int32_t j = 0; j < 3; ++j) {
        const std::vector<int32_t>& w = r[size_t(j)].w;
        EXPECT_EQ(w[0], 96);
        EXPECT_EQ(w[1], 137);
        EXPECT_EQ(w[4], 0xCAFE);
        EXPECT_EQ(w[5], j);
        EXPECT_EQ(w[6], int32_t(0x5A000000) + j);
        EXPECT_EQ(w[7], 1000 * (j + 1)) << "freq";
        // The low byte is the volume, 255, and the next the pan, 128.
        EXPECT_EQ(w[8], int32_t(0xFF0180FF));
        EXPECT_EQ(w[12], 28 * (j + 1)) << "frames";
        EXPECT_EQ(w[14], 28 * (j + 1) - 1) << "loop end";
    }
    // The end reply comes after the samples' replies: word 5 is the song, word 6 is 0 for success
    // (-1 after a failed load) and word 12 the sample count.
    EXPECT_EQ(r[3].w, (std::vector<int32_t>{96, 136, 0, 0, 0xCAFE, song, 0, 0, 0, 0, 0, 0, 3, 0, 0, 0, 0, 0, 0, 0}));
    // The reply word 12 of 135, the sample count.
    replies();
    request(135, 1, {uint32_t(song)});
    EXPECT_EQ(replies().back().w[12], 3);

    // Freeing the song releases its samples.
    EXPECT_EQ(call(62, {uint32_t(song)}), 1);
    // Freed slots stay in the table as null. A handle's low bits are its slot's index, so removing
    // entries would shift the handles behind them.
    for (Sample* s : fmod_lib.samples) EXPECT_EQ(s, nullptr);
    EXPECT_EQ(fmod_lib.songs[0], nullptr);
    EXPECT_EQ(call(62, {uint32_t(song)}), 1) << "an invalid handle does nothing";
}

TEST(FmodSong, FailedLoads) {
    fresh_fmod();
    iop_text(0x1000, "cdrom0:\\NONE.FSB;1");
    testing::internal::CaptureStderr();
    EXPECT_EQ(call(61, {1, 0x1000, 0, 0, 0}), 0);
    fmod_send_pending();
    EXPECT_TRUE(replies().empty()) << "a synchronous load queues nothing";
    EXPECT_EQ(call(61, {2, 0x1000, 0, 0, 0x1000000}), 0);
    // Zero bytes lack the FSB3 mark, so this load fails too, but without a log line: the two lines
    // below come from the missing file.
    iop_put(BANK, std::vector<uint8_t>(64, 0));
    EXPECT_EQ(call(61, {3, BANK, 0, 64, 0x1008000}), 0);
    EXPECT_EQ(iop_test::captured_log(), "fmod: \"cdrom0:\\NONE.FSB;1\" not found\n"
                                        "fmod: \"cdrom0:\\NONE.FSB;1\" not found\n");
    fmod_send_pending();
    const std::vector<Reply> r = replies();
    // Two of the three loads set 0x1000000, and each failed one queues just its end reply.
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0].w, (std::vector<int32_t>{96, 136, 0, 0, 2, 0, -1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(r[1].w[4], 3);
    EXPECT_EQ(r[1].w[6], -1);
}

// The stream belongs to fmod_lib, so st must not be used once command 32 or 1 has removed the
// stream.
struct Opened {
    int32_t handle;
    Stream* st;
};

Opened open_stream(uint32_t mode) {
    const std::vector<uint8_t> bk = three();
    iop_put(BANK, bk);
    const int32_t h = call(28, {0xEE, BANK, mode, 0});
    return {h, stream_of(uint32_t(h))};
}

TEST(FmodStream, OpenSelectPlayAndDestroy) {
    fresh_fmod();
    call(0, {0, 8, 0, 0});
    const Opened o = open_stream(0x1008000);
    ASSERT_NE(o.st, nullptr);
    EXPECT_EQ(o.handle, 0x5C000000);
    ASSERT_EQ(o.st->subs.size(), 3u);
    for (const Fsb_Entry& e : o.st->subs) EXPECT_FALSE(e.sample->decoded) << "nothing is decoded at open";
    fmod_send_pending();
    std::vector<Reply> r = replies();
    // The reply to 28 is queued because the mode has 0x1000000; the information reply 134 is
    // queued without that bit as well.
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0].w[1], 28);
    EXPECT_EQ(r[0].w[4], 0xEE);
    EXPECT_EQ(r[0].w[5], o.handle);
    EXPECT_EQ(r[1].w[1], 134);
    // Words 4 to 18. The sub-sound count is in the upper half of word 6, 16 is the one block's
    // size in bytes, and the last four are the selected sample's mode, frames, loop start and loop
    // end.
    const std::vector<int32_t> info(r[1].w.begin() + 4, r[1].w.begin() + 19);
    EXPECT_EQ(info, (std::vector<int32_t>{0xEE, o.handle, 3 << 16, 0x1008000, 16, 28, int32_t(0x5A000000), 1000,
                                          int32_t(0xFF0180FF), 0, 128 << 16, 0x800000, 28, 0, 27}));

    // Play sub-sound 0 on voice 2, started paused.
    EXPECT_EQ(call(30, {uint32_t(o.handle), 0, 0x0201}), 2);
    const Voice& v = fmod_lib.voices[2];
    EXPECT_TRUE(v.playing);
    EXPECT_TRUE(v.paused);
    EXPECT_EQ(v.sample, o.st->subs[0].sample);
    EXPECT_EQ(v.sample->pcm, core::Emu_Vector<int16_t>(28, 1));
    EXPECT_EQ(o.st->channel, 2);
    EXPECT_EQ(call(30, {uint32_t(o.handle), 0, 0x0800}), -1) << "voice 8 is not in use";
    EXPECT_EQ(call(30, {0x5C000001, 0, 0}), -1);

    // Position: whole frames at the sample's frequency.
    fmod_lib.voices[2].pos = uint64_t(500) << 32 | 0xFFFFFFFF;
    EXPECT_EQ(call(41, {uint32_t(o.handle)}), 500);

    // Selecting the selected one changes nothing; another stops the voice
    // and drops the old PCM; playing it decodes the new one.
    EXPECT_EQ(call(104, {uint32_t(o.handle), 0}), 1);
    EXPECT_TRUE(fmod_lib.voices[2].playing);
    EXPECT_EQ(call(104, {uint32_t(o.handle), 2}), 1);
    EXPECT_FALSE(fmod_lib.voices[2].playing);
    EXPECT_TRUE(o.st->subs[0].sample->pcm.empty());
    EXPECT_EQ(o.st->channel, -1);
    // The valid indexes are 0 to 2. A refused index queues no reply, which is why three selections
    // leave two.
    EXPECT_EQ(call(104, {uint32_t(o.handle), 3}), 0);
    EXPECT_EQ(call(41, {uint32_t(o.handle)}), 0);
    fmod_send_pending();
    r = replies();
    ASSERT_EQ(r.size(), 2u) << "104 queues an information reply each time it selects";
    EXPECT_EQ(r[0].w[1], 134);
    EXPECT_EQ(r[0].w[10], int32_t(0x5A000000));
    EXPECT_EQ(r[1].w[10], int32_t(0x5A000002));
    EXPECT_EQ(call(30, {uint32_t(o.handle), 0, 0x0300}), 3);
    EXPECT_EQ(o.st->subs[2].sample->pcm, core::Emu_Vector<int16_t>(84, 3));
    EXPECT_FALSE(fmod_lib.voices[3].paused);

    // Information, handles and mode bits.
    replies();
    request(133, 1, {uint32_t(o.handle)});
    r = replies();
    ASSERT_EQ(r.size(), 1u);
    const std::vector<int32_t> w133(r[0].w.begin() + 11, r[0].w.begin() + 17);
    EXPECT_EQ(w133, (std::vector<int32_t>{0, int32_t(0x5A000002), 0x1008000, 48, 28, 3}));
    EXPECT_EQ(call(83, {uint32_t(o.handle), 1}), int32_t(0x5A000001));
    EXPECT_EQ(call(83, {uint32_t(o.handle), 3}), 0);
    EXPECT_EQ(call(118, {uint32_t(o.handle), 2}), 1);
    for (const Fsb_Entry& e : o.st->subs) EXPECT_EQ(e.sample->mode, 0x800002);

    // A voice taken over by another sample is not stopped with the stream.
    Sample* other = fmod_new<Sample>();
    // 0xFFFFFFFF asks for the first empty slot, which is 3 because the sub-sounds hold 0 to 2.
    sample_add(other, 0xFFFFFFFFu);
    fmod_lib.voices[3].sample = other;
    EXPECT_EQ(call(31, {uint32_t(o.handle)}), 1);
    EXPECT_TRUE(fmod_lib.voices[3].playing);
    EXPECT_EQ(o.st->channel, -1);

    // Freeing a sub-sound's sample stops its voices and keeps it.
    fmod_lib.voices[5] = Voice{o.st->subs[1].sample, 0, 1, 1, 1, 0, true, false, false, false, 0};
    // The stream's subs still point to this sample, so command 11 must leave it in place, though
    // it empties the slot of a sample loaded on its own.
    call(11, {0x5A000001});
    EXPECT_FALSE(fmod_lib.voices[5].playing);
    EXPECT_EQ(fmod_lib.samples[1], o.st->subs[1].sample);
    call(11, {0x5A000001});
    EXPECT_EQ(fmod_lib.samples[1], o.st->subs[1].sample);

    // Destroying empties the sub-sounds' slots.
    EXPECT_EQ(call(32, {uint32_t(o.handle)}), 1);
    EXPECT_EQ(fmod_lib.streams[0], nullptr);
    for (size_t i = 0; i < 3; ++i) EXPECT_EQ(fmod_lib.samples[i], nullptr);
    EXPECT_EQ(fmod_lib.samples[3], other);
    EXPECT_EQ(call(32, {uint32_t(o.handle)}), 0);
}

TEST(FmodStream, FailedOpens) {
    fresh_fmod();
    iop_text(0x1000, "cdrom0:\\NONE.FSB;1");
    testing::internal::CaptureStderr();
    EXPECT_EQ(call(28, {0x77, 0x1000, 0x1000000, 0x800}), 0);
    iop_put(BANK, std::vector<uint8_t>(64, 0));
    EXPECT_EQ(call(28, {0x78, BANK, 0x8000, 0}), 0);
    EXPECT_EQ(iop_test::captured_log(), "fmod: \"cdrom0:\\NONE.FSB;1\" not found\n"
                                        "fmod: stream open failed: \"cdrom0:\\NONE.FSB;1\" at 800\n"
                                        "fmod: stream open failed: \"\" at 0\n");
    fmod_send_pending();
    const std::vector<Reply> r = replies();
    // The first open is asynchronous and queues 28 and 134; the second is not and queues 134
    // alone.
    ASSERT_EQ(r.size(), 3u);
    EXPECT_EQ(r[0].w[1], 28);
    EXPECT_EQ(r[0].w[4], 0x77);
    EXPECT_EQ(r[0].w[5], 0);
    for (size_t i : {1u, 2u}) {
        EXPECT_EQ(r[i].w[1], 134);
        EXPECT_EQ(r[i].w[5], 0);
        EXPECT_EQ(r[i].w[6], 0xFFFF);
        for (size_t k = 7; k < 20; ++k) EXPECT_EQ(r[i].w[k], 0);
    }
    EXPECT_TRUE(fmod_lib.streams.empty());
    // A name without its NUL ends with IOP memory.
    iop_put(0x800000 - 4, std::vector<uint8_t>{'A', 'B', 'C', 'D'});
    testing::internal::CaptureStderr();
    EXPECT_EQ(call(61, {0, 0x800000 - 4, 0, 0, 0}), 0);
    EXPECT_EQ(iop_test::captured_log(), "fmod: \"ABCD\" not found\n");
}

TEST(FmodStream, CloseEmptiesEverythingButTheHeapAndVolumes) {
    fresh_fmod();
    call(0, {0, 8, 0, 0});
    call(3, {100});
    const int32_t block = call(125, {100});
    const Opened o = open_stream(0x8000);
    call(30, {uint32_t(o.handle), 0, 0});
    const std::vector<uint8_t> bk = three();
    iop_put(0x200000, bk);
    call(61, {0, 0x200000, 0, uint32_t(bk.size()), 0x8000});
    EXPECT_EQ(call(1, {}), 0);
    EXPECT_TRUE(fmod_lib.samples.empty());
    EXPECT_TRUE(fmod_lib.songs.empty());
    EXPECT_TRUE(fmod_lib.streams.empty());
    EXPECT_FALSE(fmod_lib.voices[0].playing);
    EXPECT_EQ(fmod_lib.num_voices, 8);
    EXPECT_EQ(fmod_lib.sfx_volume, 100);
    ASSERT_EQ(fmod_lib.heap.size(), 1u);
    EXPECT_EQ(fmod_lib.heap[0].addr, block);
    // This open lacks 0x1000000, so 134 is its single reply, and the synchronous song load queues
    // none.
    EXPECT_EQ(fmod_lib.pending.size(), 1u) << "the open's information reply stays queued";
}

}  // namespace

namespace {

TEST(FmodStream, DebugLines) {
    using namespace fmod_test;
    using namespace ps2::iop::sound;
    fresh_fmod();
    call(0, {0, 4, 0, 0});
    const std::vector<uint8_t> bk = three();
    iop_put(BANK, bk);
    // The level is global to the process. It must go back to 0 below, or the extra lines would
    // break later tests that compare the whole log.
    ps2::cpu::debug_level = 1;
    testing::internal::CaptureStderr();
    call(61, {0, BANK, 0, uint32_t(bk.size()), 0x8000});
    const int32_t h = call(28, {0xEE, BANK, 0x8000, 0});
    call(30, {uint32_t(h), 0, 0x0200});
    const std::string log = iop_test::captured_log();
    ps2::cpu::debug_level = 0;
    for (const char* line : {"fmod: song 5b000000: 3 samples\n", "fmod: stream 5c000000 \"\": 3 subsounds\n",
                             "fmod: stream sub 0 on ch 2: 28 frames @1000 Hz x1 mode 800000\n"})
        EXPECT_NE(log.find(line), std::string::npos) << line << "in\n" << log;
}

}  // namespace
