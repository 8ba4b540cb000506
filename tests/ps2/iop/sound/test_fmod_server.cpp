// The sound library's server as the EE sees it: which requests answer and
// with what, the operation 27 double answer, the heap's first fit, the
// deferred replies at the vertical blank, the log lines, and requests that
// lie past IOP memory.
#include <gtest/gtest.h>

#include "tests/ps2/iop/sound/fmod_fixture.h"

namespace {

using namespace fmod_test;
using namespace ps2::iop::sound;

TEST(FmodServer, RepliesFollowTheWaitWord) {
    fresh_fmod();
    struct Case {
        int32_t op, wait;
        std::initializer_list<uint32_t> p;
        int32_t result;  // INT32_MIN: no reply
    };
    const Case cases[] = {
        {-3, 1, {}, 225008},
        {-3, 0, {}, INT32_MIN},
        {-2, 0, {}, 0x03730004},  // always answers
        {-2, 5, {}, 0x03730004},
        {37, 0, {}, INT32_MIN},
        {37, 1, {}, 1},
        {99, -1, {}, 1},
        {2, 1, {}, 0},
        {96, 1, {}, 0x400000},
        {0, 1, {0, 2, 0, 3}, 1},
        {0x4444, 1, {}, 0},       // unknown
        {20, 1, {0x5A000000}, 0}, // no such sample
        {30, 1, {0x5C000000}, -1},
    };
    for (const Case& c : cases) {
        replies();
        request(c.op, c.wait, c.p);
        const std::vector<Reply> r = replies();
        if (c.result == INT32_MIN) {
            EXPECT_TRUE(r.empty()) << c.op;
            continue;
        }
        ASSERT_EQ(r.size(), 1u) << c.op;
        EXPECT_EQ(r[0].cid, CID);
        EXPECT_EQ(r[0].opt, OPT);
        ASSERT_EQ(r[0].w.size(), 20u);
        EXPECT_EQ(r[0].w[0], 0);
        EXPECT_EQ(r[0].w[1], -1);
        EXPECT_EQ(r[0].w[4], c.result) << c.op;
    }
}

TEST(FmodServer, UpdateAnswersTwiceWithTheWaitWord) {
    fresh_fmod();
    for (int32_t wait : {0, 1}) {
        replies();
        request(27, wait, {0x40000, 0x100000});
        const std::vector<Reply> r = replies();
        ASSERT_EQ(r.size(), size_t(1 + wait)) << wait;
        EXPECT_EQ(r[0].w[0], 96);
        EXPECT_EQ(r[0].w[1], 27);
        for (size_t i = 2; i < 20; ++i) EXPECT_EQ(r[0].w[i], 0);
        if (wait) {
            EXPECT_EQ(r[1].w[0], 0);
            EXPECT_EQ(r[1].w[4], 0);
        }
    }
}

TEST(FmodServer, VoiceCountVolumeAndPause) {
    fresh_fmod();
    struct Case {
        uint32_t p1, p3;
        int64_t voices;
    };
    for (const Case& c : {Case{3, 5, 8}, Case{60, 40, 64}, Case{0x80000000u, 1, 64}, Case{0xFFFFFFFFu, 1, 0}}) {
        call(0, {0, c.p1, 0, c.p3});
        EXPECT_EQ(fmod_lib.num_voices, c.voices) << c.p1 << "+" << c.p3;
    }
    for (auto [p0, want] : {std::pair{-5, 0}, {300, 255}, {77, 77}}) {
        call(3, {uint32_t(p0)});
        EXPECT_EQ(fmod_lib.sfx_volume, want);
    }
    EXPECT_EQ(call(141, {0x101}), 1);
    for (const Voice& v : fmod_lib.voices) EXPECT_TRUE(v.paused);
    call(141, {0x100});  // only byte 0 counts
    for (const Voice& v : fmod_lib.voices) EXPECT_FALSE(v.paused);
}

TEST(FmodServer, HeapFirstFitAndFreeBytes) {
    fresh_fmod();
    const int32_t a = call(125, {1}), b = call(127, {1});
    EXPECT_EQ(a, 0x400000);
    EXPECT_EQ(b, 0x400040);
    EXPECT_EQ(call(97, {}), 0x400000 - 128);
    call(126, {uint32_t(a)});
    call(126, {0x123456});  // unknown: nothing
    EXPECT_EQ(call(97, {}), 0x400000 - 64);
    EXPECT_EQ(call(125, {64}), a) << "the freed gap is the first that fits";
    EXPECT_EQ(call(125, {0x400000}), 0) << "ends beyond the heap";
    const int32_t c = call(125, {0x200000});
    EXPECT_EQ(c, 0x400080);
    EXPECT_EQ(call(125, {0x1FFF81}), 0);
    call(126, {uint32_t(b)});
    EXPECT_EQ(call(97, {}), 0x400000 - 64 - 0x200000) << "free bytes, split among gaps";
    EXPECT_EQ(call(125, {0x1FFF80 - 0x40}), 0x400080 + 0x200000);

    // Sizes past the heap answer 0: rounded in 32 bits they would wrap to
    // a zero-sized block that "succeeds".
    fresh_fmod();
    for (uint32_t huge : {0xFFFFFFC1u, 0xFFFFFFFFu, 0x400001u}) {
        EXPECT_EQ(call(125, {huge}), 0) << huge;
        EXPECT_EQ(call(97, {}), 0x400000);
    }
    EXPECT_EQ(call(125, {0x400000}), 0x400000);
    EXPECT_EQ(call(97, {}), 0);
    fresh_fmod();
    EXPECT_EQ(call(125, {0}), 0x400000) << "a size of 0 takes no room";
    EXPECT_EQ(call(125, {1}), 0x400000);
    EXPECT_EQ(call(97, {}), 0x400000 - 64);
}

TEST(FmodServer, DeferredRepliesGoAtTheVerticalBlankInOrder) {
    fresh_fmod();
    const int32_t a[3] = {1, 2, 3};
    int32_t big[20];
    for (int32_t i = 0; i < 20; ++i) big[i] = 100 + i;
    send_later(5, 6, 134, a);
    send_later(7, 8, 137, big);
    send_later(9, 10, 28, {});
    EXPECT_TRUE(replies().empty());
    fmod_send_pending();
    const std::vector<Reply> r = replies();
    ASSERT_EQ(r.size(), 3u);
    EXPECT_EQ(r[0].cid, 5u);
    EXPECT_EQ(r[0].opt, 6u);
    EXPECT_EQ(r[0].w, (std::vector<int32_t>{96, 134, 0, 0, 1, 2, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(r[1].w[1], 137);
    for (int32_t i = 0; i < 16; ++i) EXPECT_EQ(r[1].w[4 + size_t(i)], 100 + i) << "16 payload words at most";
    EXPECT_EQ(r[2].cid, 9u);
    EXPECT_EQ(r[2].w[4], 0);
    EXPECT_TRUE(fmod_lib.pending.empty());
    fmod_send_pending();
    EXPECT_TRUE(replies().empty());
}

TEST(FmodServer, LogLines) {
    fresh_fmod();
    testing::internal::CaptureStderr();
    for (int i = 0; i < 10; ++i) request(0x7777, i, {});
    ps2::cpu::debug_level = 1;
    for (int i = 0; i < 8; ++i) request(37, 0, {uint32_t(i), 0xABCDEF01u});
    ps2::cpu::debug_level = 0;
    request(37, 0, {});
    const std::string log = iop_test::captured_log();
    EXPECT_EQ(log,
              "fmod: unhandled op 7777 (wait 0)\n"
              "fmod: op 25 wait 0  00000000 abcdef01 00000000 00000000 00000000 00000000 00000000\n"
              "fmod: op 25 wait 0  00000001 abcdef01 00000000 00000000 00000000 00000000 00000000\n"
              "fmod: op 25 wait 0  00000002 abcdef01 00000000 00000000 00000000 00000000 00000000\n"
              "fmod: op 25 wait 0  00000003 abcdef01 00000000 00000000 00000000 00000000 00000000\n"
              "fmod: op 25 wait 0  00000004 abcdef01 00000000 00000000 00000000 00000000 00000000\n"
              "fmod: op 25 wait 0  00000005 abcdef01 00000000 00000000 00000000 00000000 00000000\n");
}

TEST(FmodServer, ReverbLevelsAndMode) {
    fresh_fmod();
    struct Case {
        uint32_t mode, level, flags;
        int32_t want_mode, want_level;
    };
    const Case cases[] = {
        {3, 0, 0x100, 3, 16383},          // (0 + 163830000) / 10000
        {3, 0xFFFFD8F0u, 0x200, 3, 0},    // -10000: 0
        {5, 0xFFFFEC78u, 0x300, 5, 8191}, // -5000: (-81915000 + 163830000) / 10000
        {2, 0, 0x0FF, 5, 8191},           // bits 8-9 clear: unchanged
        {12, 0, 0x100, 0, 16383},         // no such mode: off
    };
    for (const Case& c : cases) {
        EXPECT_EQ(call(60, {c.mode, c.level, 0, 0, c.flags}), 1);
        EXPECT_EQ(fmod_lib.reverb.mode, c.want_mode) << c.mode;
        EXPECT_EQ(fmod_lib.reverb.evol[0], c.want_level) << c.mode;
        EXPECT_EQ(fmod_lib.reverb.evol[1], c.want_level) << c.mode;
    }
    // A new mode clears the work area, the same mode keeps it.
    call(60, {3, 0, 0, 0, 0x100});
    fmod_lib.reverb.work[10] = 77;
    call(60, {3, 0, 0, 0, 0x100});
    EXPECT_EQ(fmod_lib.reverb.work[10], 77);
    call(60, {4, 0, 0, 0, 0x100});
    EXPECT_EQ(fmod_lib.reverb.work[10], 0);
}

TEST(FmodServer, PacketsPastIopMemoryReadAsZero) {
    fresh_fmod();
    // The payload runs past the end: the words beyond read 0.
    replies();
    const uint32_t at = 0x800000 - 36;
    request(-2, 0, {7}, at);
    std::vector<Reply> r = replies();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].w[4], 0x03730004);
    // Wholly outside: operation 0 with wait 0, no answer and no change but
    // the voice count.
    fmod_command(CID, OPT, 0xFFFFFFF0u);
    fmod_command(CID, OPT, 0x7FFFFFF0u);
    EXPECT_TRUE(replies().empty());
    EXPECT_EQ(fmod_lib.num_voices, 0);
}

}  // namespace
