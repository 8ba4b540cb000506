// The compatibility report fed by hand: pictures every 300 vertical blanks
// whose stretches the report must list or drop, input probes with their
// judgement, the end-of-run line read back through cJSON (a JSON reader no
// one here wrote), the settings, the progress file and the fatal stop.
#include <cjson/cJSON.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "core/core.h"
#include "core/core_compat.h"

namespace {

constexpr int W = 64, H = 32;

struct Report : testing::Test {
    // Three whole 4096-byte blocks and a tail of 100 bytes, so that comparing RAM also has to deal
    // with a partial block at the end.
    std::vector<uint8_t> ram = std::vector<uint8_t>(4096 * 3 + 100);
    std::vector<uint32_t> pixels = std::vector<uint32_t>(W * H);
    // Static so that the lambda without captures in SetUp can read it; a test raises it to act as
    // scripted input.
    static inline int64_t presses = 0;
    // Tests with several cases call this directly to start each one from nothing. The resets come
    // first, and the environment is set before compat_init, which takes the mode from LW_COMPAT.
    void SetUp() override {
        core::compat_report_reset();
        core::compat_reset();
        unsetenv("LW_COMPAT_PROGRESS");
        unsetenv("LW_COMPAT_PROBE");
        setenv("LW_COMPAT", "1", 1);
        // Static because compat_init is handed their addresses: the report line shows 1234 and 56
        // long after SetUp has returned.
        static uint64_t cycles = 1234, idle = 56;
        ASSERT_TRUE(core::compat_init("ps2", &cycles, 1, &idle));
        presses = 0;
        core::compat_sources.presses = [] { return presses; };
    }
    void TearDown() override {
        unsetenv("LW_COMPAT");
        core::compat_report_reset();
        core::compat_reset();
    }

    enum class Pic { Black, Plain, Grain, Other };
    // Plain and Grain differ in one pixel's lowest bit: another picture to
    // the hash, the same brightness map within the still threshold.
    void feed(int64_t vb, Pic p, bool ram_moves = true) {
        for (int i = 0; i < W * H; ++i) {
            uint32_t v = 0;
            if (p == Pic::Plain || p == Pic::Grain) v = 0x404040;
            // Dark and bright columns alternate, which gives a brightness map far from that of
            // Plain and Grain, so one such picture ends a still or frozen stretch.
            if (p == Pic::Other) v = (i & 1) ? 0xF0F0F0 : 0x101010;
            pixels[size_t(i)] = v;
        }
        if (p == Pic::Grain) pixels[0] ^= 1;
        // The vertical blank number differs at each call, so writing it into the first 8 bytes is
        // enough to make RAM differ from the picture before. Without it a ram_still stretch would
        // grow beside the one under test.
        if (ram_moves) std::memcpy(ram.data(), &vb, sizeof vb);
        core::compat_frame(uint64_t(vb), p != Pic::Black, ram);
        core::compat_picture(uint64_t(vb), pixels, W, W, H);
    }
    // One picture a probe from the first vertical blank on.
    void feed_run(int64_t from, std::initializer_list<Pic> pics, bool ram_moves = true) {
        int64_t vb = from;
        for (Pic p : pics) {
            feed(vb, p, ram_moves);
            vb += 300;
        }
    }
    // The listed stretches, or those of one kind.
    static std::string listed(std::string_view kind = {}) {
        // Entries are joined as "kind from-to;" so that a test can compare the whole list, order
        // included, with one string; an empty string means nothing was listed. The count of
        // unlisted stretches is added even when a kind is asked for.
        std::string out;
        core::Compat_Stretches s = core::compat_stretches();
        for (const core::Compat_Stretch& e : s.list)
            if (kind.empty() || e.kind == kind) out += core::fmt("%s %d-%d;", e.kind, e.from, e.to);
        if (s.other) out += core::fmt("other %d", s.other);
        return out;
    }
};

using P = Report::Pic;

TEST_F(Report, StretchesShorterThan1800AreDroppedAnd1800IsListed) {
    struct Case {
        const char* name;
        std::vector<P> pics;
        bool ram_moves;
        const char* want;
    };
    const P B = P::Black, L = P::Plain, G = P::Grain, O = P::Other;
    // A stretch runs from its first matching picture to its last, not to the picture that ends it.
    // Seven pictures are therefore needed for 1800: black at 600, 900 and so on up to 2400 is
    // listed, while six, 600 to 2100, span 1500 and are dropped.
    const std::vector<Case> cases = {
        // Black from 600 to 2100: 1500, the longest short one at this probe rate.
        {"black 1500", {O, B, B, B, B, B, B, O}, true, ""},
        {"black 1800", {O, B, B, B, B, B, B, B, O}, true, "black 600-2400;"},
        // The same picture every time is frozen, and only frozen.
        {"frozen", {L, L, L, L, L, L, L, O}, true, "frozen 300-2100;"},
        {"frozen 1500", {L, L, L, L, L, L, O}, true, ""},
        // Pictures that change by a grain are still, not frozen.
        {"still", {L, G, L, G, L, G, L, O}, true, "still 300-2100;"},
        {"still 1500", {L, G, L, G, L, G, O}, true, ""},
        // RAM that never changes.
        {"ram still", {L, G, L, G, L, G, L, O, O}, false, "ram_still 300-2700;still 300-2100;"},
        // Open at the end: listed when long enough.
        {"open still", {O, L, G, L, G, L, G, L}, true, "still 600-2400;"},
        {"open frozen", {O, L, L, L, L, L, L, L}, true, "frozen 600-2400;"},
        {"open black short", {O, B, B, B, B, B, B}, true, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears the stretches and the last picture of the case before; otherwise they would show
        // up in this case's list.
        SetUp();
        int64_t vb = 300;
        for (P p : c.pics) {
            feed(vb, p, c.ram_moves);
            vb += 300;
        }
        EXPECT_EQ(listed(), c.want);
    }
}

// A picture whose slice cannot hold its rows at the stride given is taken as
// no picture at all, not read past its end.
TEST_F(Report, APictureLargerThanItsSliceIsTakenAsBlack) {
    // The slice holds 64 * 32 = 2048 pixels. With a stride of 128 the last of 32 rows would end at
    // 31 * 128 + 64 = 4032, so the picture is refused although its pixels are grey and the frame
    // was reported as not black.
    std::vector<uint32_t> small(W * H, 0x404040);
    for (int64_t vb = 300; vb <= 2400; vb += 300) {
        core::compat_frame(uint64_t(vb), true, ram);
        core::compat_picture(uint64_t(vb), small, W * 2, W, H);
    }
    EXPECT_EQ(listed("black"), "black 300-2400;");
    // 33 rows of 64 need 2112 pixels, 64 more than there are.
    core::compat_picture(2700, small, W, W, H + 1);
    // Here the pixels would suffice (31 * 63 + 64 = 2017), but a stride shorter than the width is
    // refused as well. Both refused pictures lengthen the open black stretch, so its end moves
    // from 2400 to 3000.
    core::compat_picture(3000, small, W - 1, W, H);
    EXPECT_EQ(listed("black"), "black 300-3000;");
}

TEST_F(Report, AStillStretchWithScriptedPressesIsDeaf) {
    feed_run(300, {P::Plain, P::Grain});
    // The count rises after the pictures at 300 and 600, inside the stretch. The same pictures
    // without presses would be listed as still; with them the one entry is deaf, and it keeps its
    // start at 300.
    presses = 3;
    feed_run(900, {P::Plain, P::Grain, P::Plain, P::Grain, P::Plain, P::Other});
    EXPECT_EQ(listed(), "deaf 300-2100;");
}

TEST_F(Report, The33rdStretchIsCountedNotListed) {
    int64_t vb = 300;
    for (int n = 0; n < 33; ++n) {
        feed(vb, P::Other);
        vb += 300;
        // One round is 8 pictures or 2400 vertical blanks: Other, then black for 1800. Round n is
        // black from 600 + n * 2400, so the last one listed, n = 31, covers 75000 to 76800.
        for (int i = 0; i < 7; ++i, vb += 300) feed(vb, P::Black);
    }
    // Ends the black stretch of the 33rd round. The list is already full at 32, so this one is
    // just added to the other count.
    feed(vb, P::Other);
    core::Compat_Stretches s = core::compat_stretches();
    ASSERT_EQ(s.list.size(), 32u);
    EXPECT_EQ(s.other, 1);
    EXPECT_EQ(s.list[0].from, 600);
    EXPECT_EQ(s.list[31].from, 600 + 31 * 2400);
    EXPECT_EQ(s.list[31].to, 600 + 31 * 2400 + 1800);
}

TEST_F(Report, ProbesOnlyWhileNothingProgressesAndTheSecondDeafOneOpensStuck) {
    setenv("LW_COMPAT_PROBE", "1800", 1);
    // Reads the interval from the environment just set; the checks of when a probe is due below
    // rest on its 1800.
    ASSERT_TRUE(core::compat_probe_every().ok);
    feed(300, P::Other);
    EXPECT_FALSE(core::compat_probe_due(300)) << "the first picture probe counts as progress";
    feed(600, P::Other);  // no new entry since 300: a stuck candidate, due at 2100
    int64_t vb = 900;
    for (; vb < 2100; vb += 300) {
        feed(vb, P::Other);
        EXPECT_FALSE(core::compat_probe_due(uint64_t(vb))) << vb;
    }
    // The last progress was at 300, so the probe falls due at 300 + 1800 = 2100, on the vertical
    // blank of this picture.
    feed(2100, P::Other);
    EXPECT_FALSE(core::compat_probe_due(2400)) << "only at the vertical blank of the picture probe just made";
    ASSERT_TRUE(core::compat_probe_due(2100));
    // Each number is judged by itself: 64 changed bytes still count as deaf, although the six add
    // up to 134. The reacting probe further down has a single 65.
    const int64_t deaf[6] = {64, 0, 64, 1, 2, 3};
    testing::internal::CaptureStderr();
    core::compat_probe_begin();
    EXPECT_TRUE(core::compat_paused);
    EXPECT_TRUE(core::writes_suppressed);
    // Had this entry been recorded, it would count as progress, and the next probe would no longer
    // be due at 3900.
    core::compat_interp_note(0x1000, core::Learn_Cpu::Ee);  // not recorded while paused
    core::compat_probe_end(2100, deaf);
    EXPECT_FALSE(core::writes_suppressed);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "compat probe: vblank 2100, bytes changed [64, 0, 64, 1, 2, 3], deaf\n");
    EXPECT_EQ(listed("stuck"), "") << "one deaf probe only marks its vertical blank";
    // The probe at 2100 restarts the wait, so nothing is due up to 3600 and the next probe comes
    // at 2100 + 1800 = 3900.
    for (vb = 2400; vb < 3900; vb += 300) {
        feed(vb, P::Other);
        EXPECT_FALSE(core::compat_probe_due(uint64_t(vb)));
    }
    feed(3900, P::Other);
    ASSERT_TRUE(core::compat_probe_due(3900));
    testing::internal::CaptureStderr();
    core::compat_probe_begin();
    core::compat_probe_end(3900, deaf);
    testing::internal::GetCapturedStderr();
    // The second deaf probe opens the stretch backwards, from the vertical blank the first one
    // marked. The filter by kind matters here, since the unchanging Other pictures form a stretch
    // of their own.
    EXPECT_EQ(listed("stuck"), "stuck 2100-3900;");
    // A reaction (65 bytes in one run) closes it.
    feed(4200, P::Other);
    // Jumps straight to 3900 + 1800, as the pictures between would change nothing. The reaction
    // there leaves the end at 3900, the last deaf probe, rather than moving it to 5700.
    feed(5700, P::Other);
    ASSERT_TRUE(core::compat_probe_due(5700));
    const int64_t reacts[6] = {0, 0, 0, 0, 0, 65};
    testing::internal::CaptureStderr();
    core::compat_probe_begin();
    core::compat_probe_end(5700, reacts);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "compat probe: vblank 5700, bytes changed [0, 0, 0, 0, 0, 65]\n");
    EXPECT_EQ(listed("stuck"), "stuck 2100-3900;");
}

// Pictures come every 300 vertical blanks, so only a stuck stretch (from one
// deaf input probe to the next, at whatever vertical blanks the probes
// ended) can last 1799: dropped, open or closed, where 1800 is listed.
TEST_F(Report, AStretchOf1799OffThePictureCadenceIsDropped) {
    struct Case {
        int64_t first, second;
        bool closed;
        const char* want;
    };
    const int64_t deaf[6] = {0, 0, 0, 0, 0, 64};
    const int64_t reacts[6] = {65, 0, 0, 0, 0, 0};
    // 2800 - 1001 = 1799 is dropped and 2800 - 1000 = 1800 is listed, with the stretch left open
    // and again with it closed, because both ways of ending a stretch have to apply the same
    // limit.
    for (const Case& c : {Case{1001, 2800, false, ""}, Case{1000, 2800, false, "stuck 1000-2800;"},
                          Case{1001, 2800, true, ""}, Case{1000, 2800, true, "stuck 1000-2800;"}}) {
        SCOPED_TRACE(core::fmt("%d-%d%s", c.first, c.second, c.closed ? " closed" : ""));
        SetUp();
        testing::internal::CaptureStderr();
        // The probes are made by hand, without pictures and without asking whether one is due,
        // which is what allows a vertical blank such as 1001.
        for (int64_t vb : {c.first, c.second}) {
            core::compat_probe_begin();
            core::compat_probe_end(uint64_t(vb), deaf);
        }
        if (c.closed) {
            // A reaction one vertical blank later closes the stretch; the expected end is still
            // 2800, the last deaf probe.
            core::compat_probe_begin();
            core::compat_probe_end(uint64_t(c.second + 1), reacts);
        }
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(listed(), c.want);
    }
}

TEST_F(Report, NewInterpretedEntriesAndModuleLoadsAreProgress) {
    setenv("LW_COMPAT_PROBE", "300", 1);
    ASSERT_TRUE(core::compat_probe_every().ok);
    feed(300, P::Other);
    feed(600, P::Other);
    // An address not noted before is progress, but it takes effect at the next picture: at 900 the
    // wait starts again, and the probe comes at 1200.
    core::compat_interp_note(0x2000, core::Learn_Cpu::Ee);
    feed(900, P::Other);  // progress: the candidate is cleared
    EXPECT_FALSE(core::compat_probe_due(900));
    feed(1200, P::Other);  // a new candidate, due at 900 + 300
    EXPECT_TRUE(core::compat_probe_due(1200));
    // Progress reported without any interpreted entry; the picture at 1500 takes it up and no
    // probe is due there.
    core::compat_progress_note();
    feed(1500, P::Other);
    EXPECT_FALSE(core::compat_probe_due(1500));
}

TEST_F(Report, RamBytesChangedCountsBytesAcrossChunks) {
    std::vector<uint8_t> a(4096 * 2 + 7), b(a);
    EXPECT_EQ(core::ram_bytes_changed(a, b), 0);
    // Two bytes in the first block (its first and last), the first of the second block and the
    // last of the 7-byte tail make 4. Each differing byte counts once, however large the
    // difference.
    b[0] = 1, b[4095] = 1, b[4096] = 2, b[a.size() - 1] = 3;
    EXPECT_EQ(core::ram_bytes_changed(a, b), 4);
}

// The line parsed back: keys in declaration order with their types.
TEST_F(Report, TheLineIsJsonWithTheFieldsInOrder) {
    static uint64_t mods = 0x0123456789ABCDEF;
    core::compat_sources.commit = "89abcdef0123456789abcdef0123456789abcdef";
    core::compat_sources.mods_hash = &mods;
    core::compat_sources.frame_limit = 600;
    core::compat_frames = 600;
    core::compat_lit = 77;
    // Three notes of one address make a single entry with n 3. The same address on the other CPU,
    // in the next line, gets an entry of its own.
    for (int i = 0; i < 3; ++i) core::compat_interp_note(0x100000, core::Learn_Cpu::Ee);
    core::compat_interp_note(0x100000, core::Learn_Cpu::Iop);
    core::compat_interp_note(0xFFFFFFFF, core::Learn_Cpu::Ee);
    core::compat_interp_note(0xFFFFFFFF, core::Learn_Cpu::Ee);
    // Starts at the same slot as 0xFFFFFFFF, whose key (the address plus one)
    // is 0: it must not take that slot for an empty one.
    core::compat_interp_note(0x1012d4, core::Learn_Cpu::Ee);
    core::compat_unknown(3, 5, 0, 0x1000, 0, 0);
    // Holds what a JSON string has to escape: a control character, a quote and a backslash, and
    // two bytes above 0x7F that are not valid UTF-8 as they stand.
    uint32_t name = core::compat_name(std::string("sd\x01\"\\\xff\xc3", 7));
    core::compat_unknown(12, name, 0, 0, 0x20, 0x30);
    // Raises the count to 2 and must not overwrite the ra and client of the first call with these
    // zeros.
    core::compat_unknown(12, name, 0, 0, 0, 0);
    feed_run(300, {P::Other, P::Black, P::Black, P::Black, P::Black, P::Black, P::Black, P::Black});

    const std::string text = core::compat_json(core::compat_line(""));
    // Nothing but printable ASCII may appear, so a guest's name can neither break the report into
    // two lines nor put raw bytes into the log.
    for (char c : text) ASSERT_TRUE(c >= 0x20 && c < 0x7F) << text;
    cJSON* j = cJSON_Parse(text.c_str());
    ASSERT_NE(j, nullptr) << text;
    const char* keys[] = {"system", "result", "frames", "cycles", "idle_cycles", "cycles_per_insn", "interp_insns",
                          "interp_entries", "interp_entries_other", "unimplemented", "fatal", "shown", "lit",
                          "ram_still_since", "fallback", "build", "stretches", "stretches_other"};
    int i = 0;
    // Walks the members as they stand in the text, since a lookup by name would not notice a
    // changed order. The bound is checked before keys is indexed.
    for (cJSON* m = j->child; m; m = m->next, ++i) {
        ASSERT_LT(i, 18);
        EXPECT_STREQ(m->string, keys[i]);
    }
    EXPECT_EQ(i, 18);
    auto str = [&](cJSON* o, const char* k) { return std::string(cJSON_GetObjectItemCaseSensitive(o, k)->valuestring); };
    auto num = [&](cJSON* o, const char* k) { return cJSON_GetObjectItemCaseSensitive(o, k)->valuedouble; };
    EXPECT_EQ(str(j, "system"), "ps2");
    // 600 frames have reached the limit of 600, and there is neither a fatal message nor a watch
    // reason to come before it.
    EXPECT_EQ(str(j, "result"), "frames");
    EXPECT_EQ(num(j, "frames"), 600);
    EXPECT_EQ(num(j, "cycles"), 1234);
    EXPECT_EQ(num(j, "idle_cycles"), 56);
    EXPECT_EQ(num(j, "lit"), 77);
    EXPECT_EQ(num(j, "shown"), 1);
    EXPECT_TRUE(cJSON_IsTrue(cJSON_GetObjectItemCaseSensitive(j, "fallback")));
    EXPECT_EQ(str(j, "build"), "89abcdef0123456789abcdef0123456789abcdef+mods.0123456789abcdef");
    cJSON* entries = cJSON_GetObjectItemCaseSensitive(j, "interp_entries");
    // Entries come with the highest count first, 3 then 2; the two with a count of 1 follow in the
    // order they were noted.
    ASSERT_EQ(cJSON_GetArraySize(entries), 4);
    EXPECT_EQ(str(cJSON_GetArrayItem(entries, 0), "pc"), "00100000");
    EXPECT_EQ(num(cJSON_GetArrayItem(entries, 0), "n"), 3);
    // 0xFFFFFFFF keys as 0 and stays one entry counted twice.
    EXPECT_EQ(str(cJSON_GetArrayItem(entries, 1), "pc"), "ffffffff");
    EXPECT_EQ(num(cJSON_GetArrayItem(entries, 1), "n"), 2);
    EXPECT_EQ(str(cJSON_GetArrayItem(entries, 2), "pc"), "00100000");
    EXPECT_EQ(str(cJSON_GetArrayItem(entries, 3), "pc"), "001012d4");
    cJSON* un = cJSON_GetObjectItemCaseSensitive(j, "unimplemented");
    ASSERT_EQ(cJSON_GetArraySize(un), 2);
    // The syscall was noted first, yet this entry leads because its count is 2 against 1.
    cJSON* first = cJSON_GetArrayItem(un, 0);
    // Each byte outside printable ASCII comes back as the code point of its value.
    EXPECT_EQ(str(first, "name"), "IOP fallback sd\x01\"\\\xc3\xbf\xc3\x83");
    EXPECT_EQ(num(first, "n"), 2);
    // A pc of zero is written as an empty string, not as 00000000.
    EXPECT_EQ(str(first, "pc"), "");
    EXPECT_EQ(str(first, "ra"), "00000020");
    EXPECT_EQ(str(first, "client"), "00000030");
    EXPECT_EQ(str(cJSON_GetArrayItem(un, 1), "pc"), "00001000");
    cJSON* st = cJSON_GetObjectItemCaseSensitive(j, "stretches");
    ASSERT_EQ(cJSON_GetArraySize(st), 1);
    EXPECT_EQ(str(cJSON_GetArrayItem(st, 0), "kind"), "black");
    EXPECT_EQ(num(cJSON_GetArrayItem(st, 0), "from"), 600);
    EXPECT_EQ(num(cJSON_GetArrayItem(st, 0), "to"), 2400);
    cJSON_Delete(j);
}

TEST_F(Report, FatalWinsOverWatchWhichWinsOverTheFrameLimit) {
    // Static so that the lambda without captures can return it and each case can change it.
    static std::string watch;
    core::compat_sources.watch = [] { return watch; };
    core::compat_sources.frame_limit = 100;
    struct Case {
        const char* fatal;
        const char* watch;
        int64_t frames;
        const char* result;
        const char* reason;
    };
    // Each case takes away the reason that won before it. The text of a watch goes into the same
    // field as a fatal message, and the limit counts as reached at exactly 100 frames, not at 99.
    for (Case c : {Case{"ee: BREAK", "PRESS: timed out", 100, "fatal", "ee: BREAK"},
                   Case{"", "PRESS: timed out", 100, "watch", "PRESS: timed out"}, Case{"", "", 100, "frames", ""},
                   Case{"", "", 99, "exit", ""}}) {
        watch = c.watch;
        core::compat_frames = c.frames;
        core::Compat_Line l = core::compat_line(c.fatal);
        EXPECT_EQ(l.result, c.result);
        EXPECT_EQ(l.fatal, c.reason);
    }
    core::compat_sources.frame_limit = 0;
    watch.clear();
    core::compat_frames = 5000;
    EXPECT_EQ(core::compat_line("").result, "exit") << "no frame limit";
    EXPECT_EQ(core::compat_line("").build, "0000000000000000000000000000000000000000");
}

TEST_F(Report, WrittenOnceAndNotAtAllWithCompatModeOff) {
    testing::internal::CaptureStderr();
    core::compat_report("");
    // The report has been written by now, so this call adds nothing, not even its fatal message;
    // the single newline counted below proves it.
    core::compat_report("again");
    std::string out = testing::internal::GetCapturedStderr();
    EXPECT_EQ(out.rfind("compat: {\"system\":\"ps2\",\"result\":\"exit\"", 0), 0u) << out;
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1);
    // Allows a report again. Without this reset the silence expected at the end could come from
    // the report already written instead of from the mode being off.
    SetUp();
    unsetenv("LW_COMPAT");
    setenv("LW_COMPAT", "true", 1);
    core::compat_init("ps2", nullptr, 1, nullptr);
    EXPECT_FALSE(core::compat_mode) << "only \"1\" switches it on";
    testing::internal::CaptureStderr();
    core::compat_report("");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST_F(Report, RamStillSinceTheHalfwayMark) {
    for (bool change : {false, true}) {
        SetUp();
        // Half of the limit is the mark, so RAM is remembered at 300 and compared at 600.
        core::compat_sources.frame_limit = 600;
        core::compat_frame(300, true, ram);
        // Flips a bit in the very last byte, in the tail behind the three whole blocks, so a
        // comparison of whole blocks alone would miss it.
        if (change) ram[4096 * 3 + 99] ^= 1;
        core::compat_frame(600, true, ram);
        EXPECT_EQ(core::compat_line("").ram_still_since, change ? 0 : 300);
    }
    SetUp();
    // Half of 1 is 0, so there is no mark to compare with, and the result stays 0 although RAM did
    // not change.
    core::compat_sources.frame_limit = 1;
    core::compat_frame(0, true, ram);
    core::compat_frame(1, true, ram);
    EXPECT_EQ(core::compat_line("").ram_still_since, 0) << "no mark below a limit of 2";
}

TEST_F(Report, TheProbeIntervalSetting) {
    struct Case {
        const char* value;
        bool ok;
        uint64_t interval;
    };
    // An empty value gives the default of 3600. One leading plus and single underscores between
    // digits are accepted, 0 is a valid interval, and a number too large for 64 bits is refused
    // rather than wrapped.
    for (Case c : {Case{"", true, 3600}, {"1800", true, 1800}, {"+1_800", true, 1800}, {"0", true, 0},
                   {"1_2_3", true, 123}, {"_18", false, 0}, {"18_", false, 0}, {"1__8", false, 0},
                   {"-5", false, 0}, {"++5", false, 0}, {"0x10", false, 0}, {"99999999999999999999", false, 0}}) {
        SCOPED_TRACE(c.value);
        setenv("LW_COMPAT_PROBE", c.value, 1);
        testing::internal::CaptureStderr();
        core::Probe_Every e = core::compat_probe_every();
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(e.ok, c.ok);
        if (c.ok) {
            EXPECT_EQ(e.interval, c.interval);
            EXPECT_EQ(err, "");
        } else {
            EXPECT_EQ(err, std::string("compat: LW_COMPAT_PROBE is not a vblank count: ") + c.value + "\n");
        }
    }
}

TEST_F(Report, TheProgressFileHoldsTheLatestVblankAndProbeFramesWithBit63) {
    // The process id keeps test runs that go on at the same time from sharing one file.
    const std::string path = testing::TempDir() + "compat_progress_" + std::to_string(getpid()) + ".bin";
    std::filesystem::remove(path);
    // SetUp has already run compat_init without a path, so the report is reset and started again
    // with the variable in place.
    core::compat_report_reset();
    setenv("LW_COMPAT", "1", 1);
    setenv("LW_COMPAT_PROGRESS", path.c_str(), 1);
    ASSERT_TRUE(core::compat_init("ps2", nullptr, 1, nullptr));
    auto read = [&] {
        uint64_t v = 0;
        int fd = open(path.c_str(), O_RDONLY);
        EXPECT_EQ(pread(fd, &v, 8, 0), 8);
        close(fd);
        return v;
    };
    core::compat_frame(1, true, ram);
    EXPECT_EQ(read(), 1u);
    // Too soon after the write at 1, so the file keeps the old value; 120 is far enough on to be
    // written.
    core::compat_frame(59, true, ram);
    EXPECT_EQ(read(), 1u);
    core::compat_frame(120, true, ram);
    EXPECT_EQ(read(), 120u);
    // Probe frames have a count of their own, and 60 of them bring the next write. Bit 63 tells a
    // reader that the number is not a vertical blank.
    for (int i = 0; i < 60; ++i) core::compat_probe_tick();
    EXPECT_EQ(read(), (uint64_t(1) << 63) | 60);
    // The values replace each other at offset 0; the file does not grow with the run.
    EXPECT_EQ(std::filesystem::file_size(path), 8u);
    std::filesystem::remove(path);

    core::compat_report_reset();
    setenv("LW_COMPAT", "1", 1);
    setenv("LW_COMPAT_PROGRESS", "/nonexistent-folder/progress", 1);
    testing::internal::CaptureStderr();
    EXPECT_TRUE(core::compat_init("ps2", nullptr, 1, nullptr)) << "the run goes on";
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "compat: cannot open LW_COMPAT_PROGRESS /nonexistent-folder/progress No such file or directory\n");
    // A frame after the failed open has to pass without a file to write to.
    core::compat_frame(1, true, ram);
    unsetenv("LW_COMPAT_PROGRESS");
}

// Before the machine is set up, the framework's fatal stop logs, writes the
// report with the message as its reason and exits with 1.
TEST_F(Report, TheFatalStopWritesTheReportAndExits1) {
    // Runs in a child process, so neither the exit nor the report written there reaches this one.
    EXPECT_EXIT(core::fatal_exit("snapshot: %s", "broken"), testing::ExitedWithCode(1),
                "snapshot: broken\ncompat: .*\"result\":\"fatal\".*\"fatal\":\"snapshot: broken\"");
}

}  // namespace
