// The disc manager as IOP code calls it: sector reads against the image's
// own bytes (capped, clipped, past the image, refused patterns), the queued
// completion codes and their delivery, the drive state shared with the
// EE-side servers, streams, searches, disc types, and the rollback of a
// failed load's callback.
#include <gtest/gtest.h>

#include <filesystem>

#include "core/core.h"
#include "tests/ps2/iop/cdvd/cdvd_fixture.h"

namespace {

using namespace ps2::iop;
using namespace ps2::iop::cdvd;
using namespace cdvd_test;

// Calls the disc manager by function number with register arguments, then compares IOP memory, the
// returned value and the shared drive state iop_cd with what the image and the call should give.
// The constants are fixed places in IOP RAM for path text, file records, the callback recorder's
// log, read modes and output words; FILL marks bytes that nothing has written. Drive state carries
// over from call to call, so each case starts with fresh() and the order of calls inside a case
// matters.
constexpr uint32_t NAME = 0x8000, REC = 0x8400, LOG = 0x7000, MODE = 0x8800, ERR = 0x8900;
constexpr uint8_t FILL = 0xAA;

// The result has the SERVED bit, bit 32, above the 32-bit return value. A served call that answers
// 0 can therefore be told from a function that is not served, which gives plain 0.
uint64_t cd(uint32_t fno, uint32_t a0 = 0, uint32_t a1 = 0, uint32_t a2 = 0, uint32_t a3 = 0) {
    return call(cdvdman_fn, fno, a0, a1, a2, a3);
}

// The first sector of a file, by the disc manager's own search (checked
// against isoinfo in Cdvdman.SearchWritesTheFileRecord).
uint32_t lsn_of(const std::string& name) {
    put_text(NAME, name);
    EXPECT_EQ(cd(10, REC, NAME), SERVED | 1) << name;
    return iop_rd32(REC);
}

TEST(Cdvdman, ReadsCopyAtMostAThousandAndTwentyFourSectors) {
    // The copied size is the smallest of the request, 1024 sectors and the room left in the area
    // that holds the buffer. From 0x40000 the room is 0x200000 - 0x40000 = 0x1C0000 bytes, or 896
    // sectors, which is below the 1024 cap.
    struct Case {
        uint32_t count, buffer;
        size_t copied;
        const char* what;
    };
    const Case cases[] = {
        {16, 0x100000, 16 * 2048, "16 sectors"},
        {2000, 0x200000, 1024 * 2048, "2000 sectors copy 1024"},
        {0xFFFFFFFF, 0x300000, 1024 * 2048, "a huge count is capped the same"},
        {2000, 0x40000, 0x1C0000, "and stop at the end of IOP RAM"},
        {0, 0x100000, 0, "a count of 0 reads nothing"},
        {4, 0x1FF800, 2048, "a buffer at the end of IOP RAM is clipped there"},
        {4, 0x801FF800, 2048, "a kernel-segment address is the same memory"},
        {4, 0x7FF800, 2048, "and one at the end of the host area"},
    };
    for (const Case& c : cases) {
        fresh();
        const uint32_t lsn = lsn_of("\\BIG.BIN");
        // Done after the search, since this wipes the name and record it used. IOP RAM and the
        // host area are both marked, so a copy that runs too far shows in either.
        std::memset(psx::cpu::ram, FILL, 0x200000);
        std::memset(iop_hle().data(), FILL, iop_hle().size());
        EXPECT_EQ(cd(6, lsn, c.count, c.buffer, 0), SERVED | 1) << c.what;
        // Asks for one byte beyond the copy to see whether it was touched. Where the copy ends at
        // the end of its area there is no such byte, and the size test below skips the check.
        const std::span<const uint8_t> got = iop_span(c.buffer, uint32_t(c.copied + 1));
        const std::vector<uint8_t> want = image_bytes("cdvdman.iso", uint64_t(lsn) * 2048, c.copied);
        EXPECT_TRUE(std::equal(want.begin(), want.end(), got.begin())) << c.what;
        if (got.size() > c.copied) {
            EXPECT_EQ(got[c.copied], FILL) << c.what << ": no more";
        }
        // The mask drops the segment bits, so 0x801FF800 counts as 0x1FF800 in IOP RAM. Buffers in
        // the host area are left out, as a copy to 0x200000 rightly changes its first byte.
        if ((c.buffer & 0x7FFFFF) < 0x200000) {
            EXPECT_EQ(iop_hle()[0], FILL) << c.what << ": nothing runs on into the host area";
        }
        EXPECT_EQ(psx::cpu::ram[0], FILL) << c.what << ": nothing wraps";
    }
}

TEST(Cdvdman, SectorsPastTheImageReadAsZerosAndAreReported) {
    fresh();
    const uint32_t end = core::disc::sector_count(mounted_disc);
    std::memset(psx::cpu::ram + 0x40000, FILL, 4 * 2048);
    testing::internal::CaptureStderr();
    // The last two sectors of the image fill 0x40000 to 0x41000, and the two past its end must
    // arrive as zeros from 0x41000 on. The call still answers 1; the log line is the sign that the
    // range was too long.
    EXPECT_EQ(cd(6, end - 2, 4, 0x40000, 0), SERVED | 1);
    EXPECT_EQ(cd(6, 0xFFFFFFF0u, 2, 0x42000, 0), SERVED | 1) << "a sector number near the top does not wrap";
    const std::string log = iop_test::captured_log();
    EXPECT_EQ(ram(0x40000, 2 * 2048), image_bytes("cdvdman.iso", uint64_t(end - 2) * 2048, 2 * 2048));
    EXPECT_EQ(ram(0x41000, 2048 * 2), std::vector<uint8_t>(2048 * 2, 0));
    EXPECT_EQ(log, core::fmt("cdvd: read of lsn %x (4 sectors) past the image\n", end - 2) +
                       "cdvd: read of lsn fffffff0 (2 sectors) past the image\n");
}

TEST(Cdvdman, ADataPatternIsRefusedWithoutAReadOrACallback) {
    fresh();
    const uint32_t cb = iop_test::place_recorder(LOG);
    // A callback is set so that a completion code would be queued if the refused read produced
    // one. Without it, the empty queue below would prove nothing.
    cd(37, cb);
    std::memset(psx::cpu::ram + 0x40000, FILL, 2048);
    // Byte 2 of the mode block is the data pattern, and 0 is the value that lets the read go
    // ahead.
    psx::cpu::ram[MODE + 2] = 1;
    core::compat_reset();
    testing::internal::CaptureStderr();
    EXPECT_EQ(cd(6, 16, 1, 0x40000, MODE), SERVED | 0);
    EXPECT_EQ(iop_test::captured_log(), "iop: cdvdman read with data pattern 1\n");
    EXPECT_EQ(psx::cpu::ram[0x40000], FILL);
    EXPECT_EQ(iop_cd.n_pending, 0);
    ASSERT_EQ(core::compat_notes().size(), 1u);
    EXPECT_EQ(core::compat_kind_name(core::compat_notes()[0].key), "IOP cdvdman read pattern 1");
    psx::cpu::ram[MODE + 2] = 0;
    EXPECT_EQ(cd(6, 16, 1, 0x40000, MODE), SERVED | 1) << "pattern 0 reads";
    // Sector 16 of an ISO 9660 image is a volume descriptor that starts with 1, so its first byte
    // cannot be mistaken for the marker.
    EXPECT_NE(psx::cpu::ram[0x40000], FILL);
}

TEST(Cdvdman, CallbackCodesWaitForTheNextStepAndAFifthIsDropped) {
    fresh();
    EXPECT_EQ(cd(6, 16, 1, 0x40000, 0), SERVED | 1);
    EXPECT_EQ(iop_cd.n_pending, 0) << "no callback: nothing queued";
    // All ones means that nothing is due.
    EXPECT_EQ(cd_next_due(), ~0ull);
    const uint32_t cb = iop_test::place_recorder(LOG);
    EXPECT_EQ(cd(37, cb), SERVED | 0) << "the old callback";
    // Three reads queue code 1 each and the next call queues code 5, which fills the four places.
    for (int i = 0; i < 3; ++i) cd(6, 16, 1, 0x40000, 0);
    cd(5);
    // The due time is in EE cycles, eight to one IOP cycle, so an IOP count of 1000 becomes 8000.
    EXPECT_EQ(cd_next_due(), uint64_t(psx::cpu::state.cycles) * 8) << "due at once";
    core::compat_reset();
    testing::internal::CaptureStderr();
    // The call itself succeeds although its code finds no room. The codes already waiting are kept
    // and the newest one is lost, with a log line and a compat note.
    EXPECT_EQ(cd(15), SERVED | 1);
    EXPECT_EQ(iop_test::captured_log(), core::fmt("iop: cdvdman callback at %x: 4 runs owed, code 6 dropped\n", cb));
    ASSERT_EQ(core::compat_notes().size(), 1u);
    EXPECT_EQ(core::compat_kind_name(core::compat_notes()[0].key),
              core::fmt("IOP cdvdman callback %08x code 6 dropped", cb));
    EXPECT_TRUE(iop_test::recorded(LOG).empty()) << "nothing runs before the step";
    cdvdman_run();
    const std::vector<iop_test::Call_Args> got = iop_test::recorded(LOG);
    ASSERT_EQ(got.size(), 4u);
    const uint32_t codes[] = {1, 1, 1, 5};
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(got[i].a0, codes[i]) << i;
        EXPECT_EQ(got[i].a1, 0u) << i;
    }
    EXPECT_EQ(iop_cd.n_pending, 0);
    EXPECT_EQ(cd_next_due(), ~0ull);
    cd(38);
    cdvdman_run();
    // The recorder's log keeps growing, so the latest run is its last entry.
    EXPECT_EQ(iop_test::recorded(LOG).back().a0, 7u) << "pause";
}

TEST(Cdvdman, TheDriveStateIsSharedWithTheEeSide) {
    fresh();
    EXPECT_EQ(cd(28), SERVED | 10);
    cd(15);
    EXPECT_EQ(cd(28), SERVED | 0) << "after stop";
    EXPECT_EQ(cd_status(), 0u);
    cd(6, 16, 1, 0x40000, 0);
    EXPECT_EQ(cd(28), SERVED | 10) << "a read spins the drive again";
    // The drive is stopped again before each of the next two checks; otherwise the status would be
    // 10 already and show nothing.
    cd(15);
    std::vector<uint8_t> data;
    EXPECT_TRUE(disc_file("HELLO.TXT", data, true));
    EXPECT_EQ(cd_status(), 10u) << "so does a file read of the EE side";
    cd(15);
    EXPECT_EQ(cd_stream_command(1, 20, 0).answer, 1);
    EXPECT_EQ(cd_status(), 10u) << "and a stream start";
}

TEST(Cdvdman, FixedAnswers) {
    fresh();
    // Function 13 depends on its argument, giving 2 for 0 and 0x40 for 8; the other functions here
    // are tried with 0.
    struct Case {
        uint32_t fno, a0;
        uint32_t v0;
    };
    const Case cases[] = {{4, 0, 1},  {39, 0, 1}, {67, 0, 1}, {68, 0, 1}, {75, 0, 1}, {8, 0, 0},
                          {11, 0, 0}, {44, 0, 0}, {13, 0, 2}, {13, 8, 0x40}};
    for (const Case& c : cases) EXPECT_EQ(cd(c.fno, c.a0), SERVED | c.v0) << c.fno;
    for (const uint32_t fno : {0u, 7u, 9u, 85u, 0xFFFFFFFFu}) EXPECT_EQ(cd(fno), 0u) << fno << " is not served";
    // A non-zero value is put there first, so the zero read back must come from the call.
    iop_wr32(ERR, 0xDEAD);
    EXPECT_EQ(cd(14, 0, ERR), SERVED | 1);
    EXPECT_EQ(iop_rd32(ERR), 0u);
    EXPECT_EQ(cd(24, ERR), SERVED | 1);
    EXPECT_EQ(ram(ERR, 8), (std::vector<uint8_t>{0, 0, 0, 0x12, 1, 1, 1, 4}));
    uint8_t ee_side[8];
    cd_clock(ee_side);
    EXPECT_EQ(ram(ERR, 8), std::vector<uint8_t>(ee_side, ee_side + 8)) << "one clock for both sides";
    // This call stores its two arguments and returns the first one stored before: 0 at the start,
    // then 5. The second argument is kept in poff[1].
    EXPECT_EQ(cd(78, 5, 6), SERVED | 0);
    EXPECT_EQ(cd(78, 7, 8), SERVED | 5);
    EXPECT_EQ(iop_cd.poff[1], 8);
}

TEST(Cdvdman, StreamsReadOnFromTheirSector) {
    fresh();
    const uint32_t lsn = lsn_of("\\BIG.BIN");
    iop_wr32(ERR, 0xDEAD);
    EXPECT_EQ(call(cdvdman_fn, 57, 3, 0x40000, 0, ERR), SERVED | 0) << "streaming is off";
    EXPECT_EQ(iop_rd32(ERR), 0u) << "the error word is cleared all the same";
    EXPECT_EQ(cd(56, 64), SERVED | 1);
    EXPECT_EQ(cd(60), SERVED | 0);
    // The answer is 0 until a stream is started, although the size of 64 is already set. After the
    // start below, the same call gives 64.
    EXPECT_EQ(cd(59, lsn), SERVED | 1);
    EXPECT_EQ(cd(60), SERVED | 64);
    EXPECT_EQ(cd(57, 3, 0x40000, 0, 0), SERVED | 3);
    EXPECT_EQ(cd(57, 2, 0x50000, 0, 0), SERVED | 2);
    EXPECT_EQ(ram(0x40000, 3 * 2048), image_bytes("cdvdman.iso", uint64_t(lsn) * 2048, 3 * 2048));
    EXPECT_EQ(ram(0x50000, 2 * 2048), image_bytes("cdvdman.iso", uint64_t(lsn + 3) * 2048, 2 * 2048));
    // The count is capped at 1024, and both the answer and the stream position go by that number.
    // From 0x60000 IOP RAM has room for just 832 sectors, so the position does not depend on how
    // much fitted. With the 3 and 2 sectors read before, it stands at lsn + 5 + 1024.
    EXPECT_EQ(cd(57, 5000, 0x60000, 0, 0), SERVED | 1024);
    EXPECT_EQ(iop_cd.st_lsn, int32_t(lsn + 5 + 1024));
    EXPECT_EQ(cd(58, lsn), SERVED | 1);
    EXPECT_EQ(cd(57, 1, 0x40000, 0, 0), SERVED | 1);
    EXPECT_EQ(cd(61), SERVED | 1);
    EXPECT_EQ(cd(57, 1, 0x40000, 0, 0), SERVED | 0);
}

TEST(Cdvdman, StreamCommandsOfTheEeSide) {
    fresh();
    // The rows run in order on one drive state, so each depends on those before it. Starting at
    // 100 and reading 0x10005 sectors, of which the low 16 bits count, gives 5 sectors from 100,
    // and the next read therefore begins at 105. The delay is the same for 5 sectors as for 3.
    struct Case {
        uint32_t type, sector, count;
        int32_t answer;
        int64_t delay;
        uint32_t read_count;
    };
    const Case cases[] = {
        {2, 0, 5, 0, 0, 0},          // not streaming
        {1, 100, 0, 1, 0, 0},        // start at 100
        {2, 0, 0x10005, 5, 29491, 5}, // count & 0xFFFF, from 100
        {2, 0, 3, 3, 29491, 3},       // from 105
        {4, 300, 0, 1, 0, 0},        // seek
        {9, 400, 0, 1, 0, 0},
        {6, 0, 0, 0, 0, 0},          // no buffer size yet
        {7, 0, 0, 1, 0, 0},         {8, 0, 0, 1, 0, 0},
        {0, 0, 0, 0, 0, 0},         {10, 0, 0, 0, 0, 0}, {0xFFFFFFFF, 0, 0, 0, 0, 0},
        {5, 32, 0, 1, 0, 0},         // stop, buffer size 32
        {6, 0, 0, 0, 0, 0},          // not streaming: 0
        {3, 0, 0, 1, 0, 0},
    };
    // Indexed by row number. The reads that deliver sectors are rows 2 and 3, so four entries are
    // enough; a new row with a read count further down would need a longer array.
    uint32_t expect_lsn[] = {0, 0, 100, 105};
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        const Cd_Stream r = cd_stream_command(c.type, c.sector, c.count);
        EXPECT_EQ(r.answer, c.answer) << i;
        EXPECT_EQ(r.delay, c.delay) << i;
        EXPECT_EQ(r.read_count, c.read_count) << i;
        if (c.read_count) {
            EXPECT_EQ(r.read_lsn, expect_lsn[i]) << i;
        }
    }
    EXPECT_EQ(iop_cd.st_bufmax, 32);
    // The size query answers 0 while no stream runs, so a stream is started to make the 32 set
    // earlier visible.
    cd_stream_command(1, 7, 0);
    EXPECT_EQ(cd_stream_command(6, 0, 0).answer, 32);
}

TEST(Cdvdman, SearchWritesTheFileRecord) {
    fresh();
    // Function 84 takes a layer, and asking for layer 1 of this disc finds nothing even though the
    // file exists. The empty file is found with size 0, so size cannot serve as the sign of a
    // match. For the rows not found, base is not compared.
    struct Case {
        const char* name;
        uint32_t fno, layer;
        bool found;
        uint32_t size;
        const char* base;
    };
    const Case cases[] = {
        {"\\DATA\\TEN.BIN;1", 10, 0, true, 10000, "TEN.BIN;1"},
        {"\\EMPTY.BIN;1", 84, 0, true, 0, "EMPTY.BIN;1"},
        {"\\NOPE.BIN;1", 10, 0, false, 0, ""},
        {"\\DATA\\TEN.BIN;1", 84, 1, false, 0, "the second layer of a single-layer disc"},
    };
    for (const Case& c : cases) {
        // Forty bytes are marked for a 36-byte record: sector, size, 16 bytes of name, then 12
        // bytes of date and flags. The byte at 36 must keep its marker, and a failed search must
        // leave the record alone.
        std::memset(psx::cpu::ram + REC, FILL, 40);
        put_text(NAME, c.name);
        EXPECT_EQ(cd(c.fno, REC, NAME, c.layer), SERVED | (c.found ? 1 : 0)) << c.name;
        if (!c.found) {
            EXPECT_EQ(psx::cpu::ram[REC], FILL) << "nothing written";
            continue;
        }
        EXPECT_EQ(iop_rd32(REC + 4), c.size) << c.name;
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(psx::cpu::ram + REC + 8)), c.base);
        EXPECT_EQ(ram(REC + 24, 12), std::vector<uint8_t>(12, 0)) << "date and flags are zero";
        EXPECT_EQ(psx::cpu::ram[REC + 36], FILL) << "36 bytes";
    }
    // isoinfo reads the file independently, so agreement with the raw image bytes at the record's
    // sector shows that the sector is right.
    const std::string want = disc_fixture::isoinfo_extract(disc_fixture::disc_path("cdvdman.iso"), "/DATA/TEN.BIN;1");
    const uint32_t lsn = lsn_of("\\DATA\\TEN.BIN;1");
    const std::vector<uint8_t> at = image_bytes("cdvdman.iso", uint64_t(lsn) * 2048, 10000);
    EXPECT_EQ(std::string(at.begin(), at.end()), want) << "the record's sector holds the file";
}

TEST(Cdvdman, DiscTypeAndLayersFollowTheImage) {
    const std::string dir = disc_fixture::scratch_dir("Cdvdman.DiscType");
    // The cue sheet below gives its files by bare name, so the image is copied into the same
    // folder.
    std::filesystem::copy_file(disc_fixture::disc_path("tree.iso"), dir + "/tree.iso");
    // Twenty silent audio sectors of 2352 bytes each. A data track followed by an audio track is
    // what turns type 0x12 into 0x13.
    std::vector<uint8_t> audio(2352 * 20, 0);
    disc_fixture::write_bytes_to(dir + "/audio.raw", audio.data(), audio.size());
    disc_fixture::write_text_to(dir + "/mixed.cue",
                                "FILE \"tree.iso\" BINARY\n  TRACK 01 MODE1/2048\n    INDEX 01 00:00:00\n"
                                "FILE \"audio.raw\" BINARY\n  TRACK 02 AUDIO\n    INDEX 01 00:00:00\n");
    struct Case {
        std::string path;
        uint32_t type;
        bool dvd;
    };
    const Case cases[] = {
        {disc_fixture::disc_path("tree.iso"), 0x12, false},
        {disc_fixture::disc_path("tree-mode2.cue"), 0x12, false},
        {dir + "/mixed.cue", 0x13, false},
        {disc_fixture::disc_path("wide.iso"), 0x14, true},
    };
    for (const Case& c : cases) {
        fresh("cdvdman.iso");
        ASSERT_TRUE(disc_volume_open(c.path)) << c.path;
        EXPECT_EQ(cd(12), SERVED | c.type) << c.path;
        EXPECT_EQ(cd_disc_type(), c.type) << c.path;
        const uint64_t dual = cd_dual_info();
        // The upper 32 bits hold the sector count for a DVD, and a CD gives 0 altogether. The
        // lower half is 0 in every row, and function 83 writes the two halves to separate words.
        EXPECT_EQ(dual, c.dvd ? uint64_t(core::disc::sector_count(mounted_disc)) << 32 : 0) << c.path;
        EXPECT_EQ(cd(83, ERR, ERR + 4), SERVED | 1);
        EXPECT_EQ(iop_rd32(ERR), 0u);
        EXPECT_EQ(iop_rd32(ERR + 4), uint32_t(dual >> 32));
    }
    disc_image_close();
    EXPECT_EQ(cd_disc_type(), 0x14u) << "no volume";
}

TEST(Cdvdman, AFailedLoadGivesTheOldCallbackBack) {
    fresh();
    cd(37, 0x1000);
    // A copy of the state as it was before the load, with 0x1000 as the callback. It is what
    // cd_undo falls back on.
    Iop_Cd saved = iop_cd;
    // One block of 0x1000 bytes from 0x50000. The callback at 0x50100 lies inside it and is
    // undone; 0x60000 lies outside and is kept.
    const Sys_Block dropped[] = {{0x50000, 0x1000, 0}};
    cd(37, 0x50100);
    // Queues a code for the new callback, so the undo has something to clear.
    cd(6, 16, 1, 0x40000, 0);
    cd_undo(saved, dropped);
    EXPECT_EQ(iop_cd.callback, 0x1000);
    EXPECT_EQ(iop_cd.n_pending, 0) << "the dropped callback's codes go with it";
    cd(37, 0x60000);
    cd_undo(saved, dropped);
    EXPECT_EQ(iop_cd.callback, 0x60000) << "a callback outside the dropped memory stays";
}

}  // namespace
