// Disc images: the single-file opener, raw frames against the ISO they came
// from, byte-range reads and CUE sheets with their track layout and errors.
#include <gtest/gtest.h>

#include "core/disc/disc.h"
#include "core/disc/disc_internal.h"
#include "tests/discs/disc_fixture.h"

using namespace core::disc;
using namespace disc_fixture;

namespace {

// Opens an image and returns what it logged.
std::string open_logged(const std::string& path, Disc& disc, bool& ok) {
    // Capturing must end before the next capture starts, so both calls stay in this helper. The
    // result of open() goes out through ok because the return value is taken by the log.
    testing::internal::CaptureStderr();
    ok = open(path, disc);
    return testing::internal::GetCapturedStderr();
}

}  // namespace

TEST(DiscImage, RawFramesCarryTheIsoUserData) {
    std::vector<uint8_t> iso = read_bytes_of(disc_path("tree.iso"));
    for (const char* form : {"tree.iso", "tree-mode1.bin", "tree-mode2.bin", "tree-mode1.cue", "tree-mode2.cue"}) {
        SCOPED_TRACE(form);
        Disc disc;
        ASSERT_TRUE(open(disc_path(form), disc));
        ASSERT_EQ(disc.tracks.size(), 1u);
        // Only the plain ISO holds bare 2048-byte sectors; the other four forms hold 2352-byte
        // frames around the same user data.
        EXPECT_EQ(disc.tracks[0].raw, std::string(form) != "tree.iso");
        EXPECT_EQ(disc.tracks[0].start, 0u);
        // Sectors are counted the same way in each form: a raw frame counts as one sector of 2048
        // user bytes, whatever its size in the file.
        ASSERT_EQ(sector_count(disc), iso.size() / 2048);
        std::vector<uint8_t> all(iso.size());
        ASSERT_TRUE(read_image(disc, 0, all));
        EXPECT_TRUE(all == iso);
        // 5000 bytes after sector 10 is 904 bytes into sector 12.
        std::vector<uint8_t> part(3000);
        // 5000 is 2 * 2048 + 904, so the read takes the last 1144 bytes of sector 12 and then 1856
        // bytes of sector 13. In the raw forms it has to step over the frame bytes between the
        // two.
        ASSERT_EQ(read_bytes(disc, 10, 5000, part), 3000);
        EXPECT_TRUE(std::equal(part.begin(), part.end(), iso.begin() + 12 * 2048 + 904));
        // Past the end: the bytes that exist, then stop.
        uint32_t n = sector_count(disc);
        std::vector<uint8_t> tail(4096);
        // 4096 bytes are asked for, but only 1948 remain in the last sector after offset 100. A
        // short count is the normal answer here, not an error.
        EXPECT_EQ(read_bytes(disc, n - 1, 100, tail), 2048 - 100);
        // A negative offset reads nothing and reports 0 bytes.
        EXPECT_EQ(read_bytes(disc, 0, -1, tail), 0);
        // read_image is all or nothing, unlike read_bytes: two sectors asked for at the last one
        // fail, although the first of them exists.
        EXPECT_FALSE(read_image(disc, n - 1, tail));
        // Sector numbers run from 0 to n - 1, so n itself already belongs to no track.
        EXPECT_EQ(track_at(disc, n), nullptr);
        EXPECT_NE(track_at(disc, n - 1), nullptr);
        close(disc);
    }
}

TEST(DiscImage, SingleFileForms) {
    std::string dir = scratch_dir("DiscImage.SingleFileForms");
    std::vector<uint8_t> iso = read_bytes_of(disc_path("tree.iso"));
    std::vector<uint8_t> raw = read_bytes_of(disc_path("tree-mode2.bin"));
    // For failing images raw and sectors are not looked at. The 7056 zero bytes of the third case
    // make three raw frames but no whole number of 2048-byte sectors, so without a sync pattern
    // neither reading fits.
    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
        bool ok;
        bool raw;
        uint32_t sectors;
        const char* log;  // after the path's folder: the message with %s for the path
    } cases[] = {
        // 301,056 bytes is 147 ISO sectors and 128 raw frames: raw only with the sync.
        {"both multiples, no sync", std::vector<uint8_t>(iso.begin(), iso.begin() + 301056), true, false, 147, ""},
        {"both multiples, sync", std::vector<uint8_t>(raw.begin(), raw.begin() + 301056), true, true, 128, ""},
        {"raw multiple without sync", std::vector<uint8_t>(2352 * 3, 0), false, false, 0, "disc: not whole sectors: %s\n"},
        {"cut mid-frame", std::vector<uint8_t>(raw.begin(), raw.begin() + 2352 * 5 + 7), false, false, 0,
         "disc: not whole sectors: %s\n"},
        {"empty", {}, false, false, 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case overwrites the same file, so the name gives the opener no hint and only size
        // and content can decide the form.
        std::string path = dir + "/image.bin";
        write_bytes_to(path, c.bytes.data(), c.bytes.size());
        Disc disc;
        bool ok;
        std::string log = open_logged(path, disc, ok);
        EXPECT_EQ(ok, c.ok);
        std::string want = c.log;
        // The path is known only at run time, so the table carries a marker. Cases with an empty
        // log have no marker and are compared as they are.
        size_t at = want.find("%s");
        if (at != std::string::npos) want.replace(at, 2, path);
        EXPECT_EQ(log, want);
        if (ok) {
            EXPECT_EQ(disc.tracks[0].raw, c.raw);
            EXPECT_EQ(sector_count(disc), c.sectors);
        } else {
            // A failed open must leave nothing behind in the Disc, neither an open file nor a
            // half-built track list.
            EXPECT_TRUE(disc.files.empty());
            EXPECT_TRUE(disc.tracks.empty());
        }
        // Runs after a failed open as well: close() has to cope with a Disc that holds nothing.
        close(disc);
    }
    Disc disc;
    bool ok;
    EXPECT_EQ(open_logged(dir + "/missing.iso", disc, ok), "disc: cannot open " + dir + "/missing.iso No such file or directory\n");
    EXPECT_FALSE(ok);
    // A folder can be named where an image is expected, and it must be refused with the system's
    // reason. The same Disc is used again after the failure above.
    EXPECT_EQ(open_logged(dir, disc, ok), "disc: cannot open " + dir + " Is a directory\n");
    EXPECT_FALSE(ok);
}

TEST(DiscImage, RawSectorModes) {
    std::string dir = scratch_dir("DiscImage.RawSectorModes");
    std::vector<uint8_t> raw = read_bytes_of(disc_path("tree-mode2.bin"));
    // In a frame, 12 sync bytes and a 4-byte header come before the subheader, whose third byte,
    // at 18, holds the submode; bit 0x20 there marks Form 2. The subheader is stored twice, and
    // only the first copy is changed, so the reader must go by that one.
    raw[20 * 2352 + 18] |= 0x20;  // sector 20 becomes Mode 2 Form 2
    // Byte 15 is the last of the header and gives the sector mode. The frame keeps its sync and
    // its place, so the image still opens and only this sector becomes unreadable.
    raw[21 * 2352 + 15] = 0;      // sector 21 becomes mode 0
    write_bytes_to(dir + "/image.bin", raw.data(), raw.size());
    Disc disc;
    ASSERT_TRUE(open(dir + "/image.bin", disc));
    std::vector<uint8_t> s(2048);
    // Sectors 19 and 22 on either side show that a refused sector does not affect its neighbours.
    EXPECT_TRUE(read_image(disc, 19, s));
    EXPECT_FALSE(read_image(disc, 20, s));
    EXPECT_FALSE(read_image(disc, 21, s));
    EXPECT_TRUE(read_image(disc, 22, s));
    std::vector<uint8_t> run3(3 * 2048);
    // Sectors 18 and 19 are delivered and sector 20 ends the read, so the count is 4096 of the
    // 6144 bytes asked for.
    EXPECT_EQ(read_bytes(disc, 18, 0, run3), 2 * 2048) << "stops at the unreadable sector";
    close(disc);
}

// The result is (minutes * 60 + seconds) * 75 + frames: 1:2:3 gives 62 * 75 + 3 = 4653. Nothing is
// taken off for a lead-in, so 00:02:00 is 150. Seconds stop at 59 and frames at 74. Minutes may
// have three digits, and 0001 is refused for its length although its value is small.
TEST(DiscImage, MsfTimes) {
    struct Case {
        const char* text;
        bool ok;
        uint32_t sectors;
    } cases[] = {{"00:02:00", true, 150}, {"1:2:3", true, 4653},  {"999:59:74", true, 999 * 4500 + 59 * 75 + 74},
                 {"00:60:00", false, 0},  {"00:00:75", false, 0}, {"0001:00:00", false, 0},
                 {"00:00", false, 0},     {"00:00:00:00", false, 0}, {"0a:00:00", false, 0},
                 {"::", false, 0},        {"", false, 0}};
    for (const Case& c : cases) {
        uint32_t s = 0;
        EXPECT_EQ(msf_parse(c.text, s), c.ok) << c.text;
        // The output is compared only on success; what a refused time leaves in it is not part of
        // the contract.
        if (c.ok) {
            EXPECT_EQ(s, c.sectors) << c.text;
        }
    }
}

namespace {

// A folder with small data files for hand-written sheets: d2048.bin (40 ISO
// sectors), d2352.bin (40 raw frames), audio.raw (20 frames of silence) and
// "my disc.bin" (a copy of d2048.bin).
std::string cue_folder(const std::string& test) {
    // The folder is filled afresh for each test. The copies below take 40 sectors straight from
    // the buffers, so the tree images must hold at least that many.
    std::string dir = scratch_dir(test);
    std::vector<uint8_t> iso = read_bytes_of(disc_path("tree.iso"));
    std::vector<uint8_t> raw = read_bytes_of(disc_path("tree-mode1.bin"));
    write_bytes_to(dir + "/d2048.bin", iso.data(), 40 * 2048);
    write_bytes_to(dir + "/my disc.bin", iso.data(), 40 * 2048);
    write_bytes_to(dir + "/d2352.bin", raw.data(), 40 * 2352);
    // All zeros means no sync pattern either, so these frames can count as raw only because the
    // sheet says so, never by their content.
    std::vector<uint8_t> silence(20 * 2352, 0);
    write_bytes_to(dir + "/audio.raw", silence.data(), silence.size());
    // The folder must exist so that "sub/../../x.bin" is a path the system could follow out of the
    // sheet's folder, and not merely a missing one.
    std::filesystem::create_directories(dir + "/sub");
    return dir;
}

}  // namespace

TEST(CueSheet, Errors) {
    std::string dir = cue_folder("CueSheet.Errors");
    std::string sheet = dir + "/disc.cue";
    // A valid FILE line in front lets a case get as far as the line it is about. Without it, a
    // TRACK line would already stop at "TRACK before FILE".
    const std::string F = "FILE \"d2048.bin\" BINARY\n";
    // Times in the overlap cases are measured against the 40 sectors of d2048.bin: 00:01:00 is
    // sector 75 and lies past its end, while a second track at sector 5 starts before the first
    // one at sector 10.
    struct Case {
        std::string text;
        std::string log;  // "%s" stands for the sheet's path, "%d" for its folder
    } cases[] = {
        {"TRACK 01 MODE1/2048\n", "disc: TRACK before FILE in %s"},
        {F + "TRACK 0 MODE1/2048\n", "disc: bad track number in TRACK 0 MODE1/2048"},
        {F + "TRACK 100 MODE1/2048\n", "disc: bad track number in TRACK 100 MODE1/2048"},
        {F + "TRACK x1 MODE1/2048\n", "disc: bad track number in TRACK x1 MODE1/2048"},
        {F + "TRACK 01 mode3/2352\n", "disc: unknown track kind MODE3/2352"},
        {F + "INDEX 01 00:00:00\n", "disc: INDEX before TRACK in %s"},
        {F + "pregap 00:02:00\n", "disc: PREGAP before TRACK in %s"},
        {F + "TRACK 01 MODE1/2048\nINDEX 01 00:60:00\n", "disc: bad time in INDEX 01 00:60:00"},
        {F + "TRACK 01 MODE1/2048\nINDEX 01 00:00:75\n", "disc: bad time in INDEX 01 00:00:75"},
        {F + "TRACK 01 MODE1/2048\nINDEX 01 0001:00:00\n", "disc: bad time in INDEX 01 0001:00:00"},
        {F + "TRACK 01 MODE1/2048\nPREGAP soon\n", "disc: bad time in PREGAP soon"},
        {F + "WHATEVER 1 2\n", "disc: unknown cue line: WHATEVER 1 2"},
        {F + "TRACK 01 MODE1/2048\nINDEX 00 00:00:00\n", "disc: track 1 has no INDEX 01"},
        {"FILE d2048.bin\n", "disc: empty FILE name in FILE d2048.bin"},
        {"  FILE \"\" BINARY  \n", "disc: empty FILE name in FILE \"\" BINARY"},
        {"FILE \"missing.bin\" BINARY\n", "disc: cannot open %d/missing.bin No such file or directory"},
        {"FILE d2048.bin   BINARY\n", "disc: cannot open %d/d2048.bin   No such file or directory"},
        {F + "TRACK 01 MODE1/2048\nINDEX 01 00:01:00\n", "disc: track 1 overlaps another or lies past its file"},
        {F + "TRACK 01 MODE1/2048\nINDEX 01 00:00:10\nTRACK 02 MODE1/2048\nINDEX 01 00:00:05\n",
         "disc: track 1 overlaps another or lies past its file"},
        {F + "TRACK 01 MODE1/2048\nINDEX 01 00:00:00\nTRACK 02 MODE1/2352\nINDEX 01 00:00:10\n",
         "disc: tracks 1 and 2 share a file with different sector sizes"},
        {F + "TRACK 01 MODE2/2336\nINDEX 01 00:00:00\n", "disc: track 1 has 2336 byte sectors, not read"},
        {"REM nothing here\n\n", ""},
        // A sheet names only files beside it (or below it).
        {"FILE \"/etc/passwd\" BINARY\n", "disc: FILE outside the sheet's folder in FILE \"/etc/passwd\" BINARY"},
        {"FILE \"../d2048.bin\" BINARY\n", "disc: FILE outside the sheet's folder in FILE \"../d2048.bin\" BINARY"},
        {"FILE \"sub/../../x.bin\" BINARY\n",
         "disc: FILE outside the sheet's folder in FILE \"sub/../../x.bin\" BINARY"},
        {"FILE \"..\\x.bin\" BINARY\n", "disc: FILE outside the sheet's folder in FILE \"..\\x.bin\" BINARY"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        write_text_to(sheet, c.text);
        std::string want = c.log;
        // Replaces each marker in turn until none is left. The loop ends only if the path put in
        // does not contain the marker itself, so the scratch folder's name must stay free of "%s"
        // and "%d".
        for (size_t at; (at = want.find("%s")) != std::string::npos;) want.replace(at, 2, sheet);
        for (size_t at; (at = want.find("%d")) != std::string::npos;) want.replace(at, 2, dir);
        // Messages end in a newline. The one empty entry is the sheet with no tracks, which fails
        // without logging a word.
        if (!want.empty()) want += "\n";
        Disc disc;
        bool ok = true;
        EXPECT_EQ(open_logged(sheet, disc, ok), want);
        EXPECT_FALSE(ok);
        // Many of these sheets name a good data file before the faulty line, so this also checks
        // that a file opened on the way is let go again.
        EXPECT_TRUE(disc.files.empty());
    }
    Disc disc;
    bool ok;
    // The sheet itself gives "cannot read", a data file named in it gives "cannot open", which
    // tells the two apart in a log.
    EXPECT_EQ(open_logged(dir + "/none.cue", disc, ok), "disc: cannot read " + dir + "/none.cue No such file or directory\n");
}

TEST(CueSheet, Layouts) {
    std::string dir = cue_folder("CueSheet.Layouts");
    // The extension is in capitals on purpose: the opener has to know a sheet by its extension in
    // either case.
    std::string sheet = dir + "/disc.CUE";
    // start and count are in sectors of the whole disc, while offset is in bytes inside the
    // track's own data file. A track at INDEX 01 00:00:10 of a raw file therefore has offset 10 *
    // 2352, wherever it starts on the disc.
    struct Want {
        int number;
        uint32_t start, count;
        int64_t offset;
        bool raw, audio;
    };
    // A track in a new file gets a gap of 150 sectors unless the sheet states one: 40 + 150 = 190
    // by default, 40 + 75 = 115 with PREGAP 00:01:00, and 40 + 10 = 50 when INDEX 00 puts the gap
    // inside the file. Within one file a track ends at the next INDEX 00, or at the next INDEX 01
    // if there is none. A skipped 2336-byte track still takes up its 20 sectors, so the next
    // starts at 170.
    struct Case {
        const char* what;
        std::string text;
        std::vector<Want> tracks;
        std::string log;
    } cases[] = {
        {"data then audio in a second file: a 150-sector gap",
         "FILE \"d2352.bin\" BINARY\r\n  TRACK 01 MODE1/2352\r\n    INDEX 01 00:00:00\r\n"
         "FILE \"audio.raw\" WAVE\r\n  TRACK 02 AUDIO\r\n    INDEX 01 00:00:00\r\n",
         {{1, 0, 40, 0, true, false}, {2, 190, 20, 0, true, true}}, ""},
        {"an explicit PREGAP",
         "FILE \"d2352.bin\" BINARY\nTRACK 01 MODE1/2352\nINDEX 01 00:00:00\n"
         "FILE \"audio.raw\" BINARY\nTRACK 02 AUDIO\nPREGAP 00:01:00\nINDEX 01 00:00:00\n",
         {{1, 0, 40, 0, true, false}, {2, 115, 20, 0, true, true}}, ""},
        {"INDEX 00 in the second file: no added gap",
         "FILE \"d2352.bin\" BINARY\nTRACK 01 MODE1/2352\nINDEX 01 00:00:00\n"
         "FILE \"audio.raw\" BINARY\nTRACK 02 AUDIO\nINDEX 00 00:00:00\nINDEX 01 00:00:10\n",
         {{1, 0, 40, 0, true, false}, {2, 50, 10, 10 * 2352, true, true}}, ""},
        {"two tracks in one file end at the next INDEX 00",
         "file \"d2048.bin\" binary\ntrack 1 mode1/2048\nindex 1 00:00:00\n"
         "TRACK 0x2 MODE1/2048\nINDEX 0 00:00:20\nINDEX 01 00:00:25\n",
         {{1, 0, 20, 0, false, false}, {2, 25, 15, 25 * 2048, false, false}}, ""},
        {"numbers with a leading zero are decimal",
         "FILE \"d2352.bin\" BINARY\nTRACK 08 MODE1/2352\nINDEX 01 00:00:00\n"
         "FILE \"audio.raw\" BINARY\nTRACK 09 AUDIO\nINDEX 01 00:00:00\n",
         {{8, 0, 40, 0, true, false}, {9, 190, 20, 0, true, true}}, ""},
        {"track 99, the highest number a sheet may give",
         "FILE \"d2352.bin\" BINARY\nTRACK 98 MODE1/2352\nINDEX 01 00:00:00\n"
         "FILE \"audio.raw\" BINARY\nTRACK 99 AUDIO\nINDEX 01 00:00:00\n",
         {{98, 0, 40, 0, true, false}, {99, 190, 20, 0, true, true}}, ""},
        {"two tracks in one file end at the next INDEX 01",
         "FILE \"d2048.bin\" BINARY\nTRACK 01 MODE1/2048\nINDEX 01 00:00:00\n"
         "TRACK 02 MODE1/2048\nINDEX 01 00:00:30\n",
         {{1, 0, 30, 0, false, false}, {2, 30, 10, 30 * 2048, false, false}}, ""},
        {"a 2336-byte track is skipped, the sheet still opens",
         "FILE \"audio.raw\" BINARY\nTRACK 01 MODE2/2336\nINDEX 01 00:00:00\n"
         "FILE \"d2048.bin\" BINARY\nTRACK 02 MODE1/2048\nINDEX 01 00:00:00\n",
         {{2, 20 + 150, 40, 0, false, false}}, "disc: track 1 has 2336 byte sectors, not read\n"},
        {"quoted names with spaces, names in another case, ignored keywords",
         "REM x\nCATALOG 0000000000000\nTITLE \"t\"\nFILE \"my disc.bin\" BINARY\nTRACK 01 MODE1/2048\n"
         "FLAGS DCP\nISRC X\nINDEX 01 00:00:00\nPOSTGAP 00:00:01\nFILE \"D2352.BIN\" BINARY\nTRACK 02 MODE1/2352\n"
         "INDEX 01 00:00:00\n",
         {{1, 0, 40, 0, false, false}, {2, 190, 40, 0, true, false}}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        write_text_to(sheet, c.text);
        Disc disc;
        bool ok;
        // The log is compared on success too: a sheet that opens must be silent, apart from the
        // note about a skipped track.
        EXPECT_EQ(open_logged(sheet, disc, ok), c.log);
        ASSERT_TRUE(ok);
        // Stops the test on a different count, because the loop below indexes both lists with the
        // same i.
        ASSERT_EQ(disc.tracks.size(), c.tracks.size());
        for (size_t i = 0; i < c.tracks.size(); i++) {
            const Track& t = disc.tracks[i];
            const Want& w = c.tracks[i];
            EXPECT_EQ(t.number, w.number);
            EXPECT_EQ(t.start, w.start);
            EXPECT_EQ(t.count, w.count);
            EXPECT_EQ(t.offset, w.offset);
            EXPECT_EQ(t.raw, w.raw);
            EXPECT_EQ(t.audio, w.audio);
        }
        close(disc);
    }

    // Reads across the layout: data reads, the gap and the audio track do not.
    write_text_to(sheet, cases[0].text);
    Disc disc;
    ASSERT_TRUE(open(sheet, disc));
    // These checks depend on the first entry of the table staying first: data in sectors 0 to 39,
    // gap in 40 to 189, audio in 190 to 209.
    EXPECT_EQ(sector_count(disc), 210u);
    std::vector<uint8_t> iso = read_bytes_of(disc_path("tree.iso"));
    std::vector<uint8_t> s(2048);
    ASSERT_TRUE(read_image(disc, 39, s));
    // The sheet's data file holds raw frames of the same disc, so the plain ISO can serve as the
    // reference for its user data.
    EXPECT_TRUE(std::equal(s.begin(), s.end(), iso.begin() + 39 * 2048));
    // Sector 100 lies in the gap. It is below sector_count, yet no track covers it, so a number
    // within the disc's range does not guarantee a track.
    EXPECT_EQ(track_at(disc, 100), nullptr);
    EXPECT_FALSE(read_image(disc, 100, s));
    // Sector 195 does belong to a track, so the failed read that follows comes from the track
    // being audio and not from a missing track.
    ASSERT_NE(track_at(disc, 195), nullptr);
    EXPECT_FALSE(read_image(disc, 195, s)) << "audio is never data";
    std::vector<uint8_t> across(3 * 2048);
    // Sectors 38 and 39 give 4096 bytes less the offset of 10, then the gap at 40 ends the read
    // with 4086 bytes.
    EXPECT_EQ(read_bytes(disc, 38, 10, across), 2 * 2048 - 10);
    EXPECT_FALSE(disc.dvd);
    close(disc);
}
