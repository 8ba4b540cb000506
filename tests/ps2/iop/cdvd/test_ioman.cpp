// The cdrom devices of ioman and the gamedata notes of IOP-side reads: opens
// by device, reads into IOP memory against isoinfo's bytes, descriptors and
// seeks, and each reader's notes with the report's switch on and off.
#include <gtest/gtest.h>

#include "core/core.h"
#include "ps2/iop/sif/sif.h"
#include "tests/ps2/iop/cdvd/cdvd_fixture.h"

namespace {

using namespace ps2::iop;
using namespace ps2::iop::cdvd;
using namespace cdvd_test;

// Addresses in IOP RAM, far enough apart not to overlap: the path text, the record a file search
// fills in, and the target of reads.
constexpr uint32_t NAME = 0x8000, REC = 0x8400, BUF = 0x40000;

// The function numbers used below are 4 for open, 5 for close, 6 for read and 8 for seek.
uint64_t io(uint32_t fno, uint32_t a0 = 0, uint32_t a1 = 0, uint32_t a2 = 0) { return call(ioman_fn, fno, a0, a1, a2); }
int32_t open_file(const std::string& name, uint32_t flags = 1) {
    put_text(NAME, name);
    // Narrowing to 32 bits drops the upper half of the result and leaves a descriptor or a
    // negative error.
    return int32_t(uint32_t(io(4, NAME, flags)));
}
std::string isoinfo(const std::string& path) {
    return disc_fixture::isoinfo_extract(disc_fixture::disc_path("cdvdman.iso"), path);
}
std::string ram_text(uint32_t at, size_t n) { return std::string(reinterpret_cast<const char*>(psx::cpu::ram + at), n); }

TEST(Ioman, OpensByDevice) {
    struct Case {
        const char* name;
        bool opens;
    };
    const Case cases[] = {
        {"cdrom0:\\HELLO.TXT;1", true}, {"cdrom:\\DATA\\TEN.BIN;1", true}, {"rom0:ROMVER", true},
        {"host:HELLO.TXT", false},      {"mc0:/SAVE", false},               {"HELLO.TXT", false},
        {":HELLO.TXT", false},          {"cdrom1:\\HELLO.TXT;1", false},
    };
    for (const Case& c : cases) {
        // The IOP and the compatibility notes start afresh for each name, or the count of one note
        // below would include earlier cases.
        fresh();
        core::compat_reset();
        testing::internal::CaptureStderr();
        const int32_t fd = open_file(c.name);
        const std::string log = iop_test::captured_log();
        if (c.opens) {
            EXPECT_GE(fd, 0) << c.name;
            EXPECT_EQ(log, "") << c.name;
            continue;
        }
        EXPECT_EQ(fd, -19) << c.name;
        EXPECT_EQ(log, core::fmt("iop: ioman open \"%s\" on no device here\n", c.name));
        ASSERT_EQ(core::compat_notes().size(), 1u) << c.name;
        // The note is keyed by the first four characters of the name, whatever they are:
        // "cdrom1:..." gives "cdro" and ":HELLO.TXT" gives ":HEL".
        EXPECT_EQ(core::compat_kind_name(core::compat_notes()[0].key),
                  core::fmt("IOP ioman device %q", std::string(c.name).substr(0, 4)));
    }
    fresh();
    testing::internal::CaptureStderr();
    EXPECT_EQ(open_file("cdrom0:\\NOPE.BIN;1"), -2) << "a missing file is the file server's answer";
    iop_test::captured_log();
}

TEST(Ioman, ReadsSeeksAndCloses) {
    fresh();
    const std::string ten = isoinfo("/DATA/TEN.BIN;1");
    // The counts and seek positions below are worked out from this size.
    ASSERT_EQ(ten.size(), 10000u);
    const int32_t fd = open_file("cdrom0:\\DATA\\TEN.BIN;1");
    ASSERT_GE(fd, 0);
    EXPECT_EQ(io(6, uint32_t(fd), BUF, 3000), SERVED | 3000);
    EXPECT_EQ(ram_text(BUF, 3000), ten.substr(0, 3000));
    // The length is taken as unsigned: 0xFFFFFFFF is a huge request cut to the 7000 bytes left,
    // not -1.
    EXPECT_EQ(io(6, uint32_t(fd), BUF, 0xFFFFFFFF), SERVED | 7000) << "clipped to what is left";
    EXPECT_EQ(ram_text(BUF, 7000), ten.substr(3000));
    EXPECT_EQ(io(6, uint32_t(fd), BUF, 10), SERVED | 0) << "at the end";
    struct Seek {
        int32_t offset;
        uint32_t whence;
        int64_t pos;
    };
    // Each seek starts where the one before it ended, so the order matters: 100, then 100 + 50 =
    // 150, then 10000 - 20 = 9980. Results below 0 or past the end are clamped to 0 and 10000, and
    // an unknown whence returns -22.
    const Seek seeks[] = {{100, 0, 100}, {50, 1, 150}, {-20, 2, 9980}, {-99999, 1, 0}, {99999, 0, 10000}, {0, 3, -22}};
    for (const Seek& s : seeks) EXPECT_EQ(io(8, uint32_t(fd), uint32_t(s.offset), s.whence), SERVED | uint32_t(s.pos));
    io(8, uint32_t(fd), 8000, 0);
    // From 8000 the file still has the full 2000 bytes, so the cut to 1024 comes from the RAM's
    // end at 0x200000 alone.
    EXPECT_EQ(io(6, uint32_t(fd), 0x1FFC00, 2000), SERVED | 1024) << "a buffer at the end of IOP RAM is clipped";
    EXPECT_EQ(ram_text(0x1FFC00, 1024), ten.substr(8000, 1024));
    EXPECT_EQ(io(5, uint32_t(fd)), SERVED | 0);
    // A descriptor just closed, a negative one and one out of range are all answered with -9.
    for (const int32_t bad : {fd, -1, 99}) {
        EXPECT_EQ(io(5, uint32_t(bad)), SERVED | uint32_t(-9)) << bad;
        EXPECT_EQ(io(6, uint32_t(bad), BUF, 4), SERVED | uint32_t(-9)) << bad;
        EXPECT_EQ(io(8, uint32_t(bad), 0, 0), SERVED | uint32_t(-9)) << bad;
    }
    // A plain 0 lacks the SERVED mark, which tells an unserved call from a served one that returns
    // 0.
    for (const uint32_t fno : {3u, 7u, 9u}) EXPECT_EQ(io(fno), 0u) << fno << " is not served";
}

TEST(GamedataNotes, NameAndOffsetOfEachRead) {
    fresh();
    put_text(NAME, "\\DATA\\TEN.BIN;1");
    gd_on();
    EXPECT_EQ(call(cdvdman_fn, 10, REC, NAME), SERVED | 1) << "a search notes the file";
    const uint32_t lsn = iop_rd32(REC);
    // Sector 2 of the file is offset 4096. Three sectors are read, but the row counts just the
    // file's own 10000 - 4096 = 5904 bytes.
    call(cdvdman_fn, 6, lsn + 2, 3, BUF, 0);
    call(cdvdman_fn, 6, lsn + 4, 1, BUF, 0);
    // The file fills sectors 0 to 4, so sector 5 belongs to no noted file and is named by its
    // number, with the full 2048 bytes.
    call(cdvdman_fn, 6, lsn + 5, 1, BUF, 0);
    call(cdvdman_fn, 6, 16, 1, BUF, 0);
    const int32_t fd = open_file("cdrom0:\\DATA\\TEN.BIN;1");
    io(8, uint32_t(fd), 100, 0);
    io(6, uint32_t(fd), BUF + 8, 50);
    // Opening the file again gives a second descriptor and adds no row, and neither does the ROM
    // read that follows.
    const int32_t again = open_file("cdrom0:\\DATA\\TEN.BIN;1");
    const int32_t rom = open_file("rom0:ROMVER");
    io(6, uint32_t(rom), BUF, 16);
    // Call 59 sets the sector that call 57 then reads from, so the row is for offset 0 of the
    // file.
    call(cdvdman_fn, 59, lsn);
    call(cdvdman_fn, 57, 1, BUF + 4, 0, 0);
    const std::vector<Gd_Row> want = {
        {GD_IOP, "DATA/TEN.BIN", 4096, BUF, 5904},
        {GD_IOP, "DATA/TEN.BIN", 8192, BUF, 1808},
        {GD_IOP, core::fmt("lsn:%08x", lsn + 5), 0, BUF, 2048},
        {GD_IOP, "lsn:00000010", 0, BUF, 2048},
        {GD_IOP, "DATA/TEN.BIN", 100, BUF + 8, 50},
        {GD_IOP, "DATA/TEN.BIN", 0, BUF + 4, 2048},
    };
    EXPECT_EQ(gd_rows, want);
    EXPECT_NE(again, fd);
    gd_off();
}

TEST(GamedataNotes, EmptyFilesUnnotedSectorsAndTheSwitch) {
    fresh();
    gd_on();
    // No file has been noted yet, so the row can carry just the sector number.
    call(cdvdman_fn, 6, 16, 1, BUF, 0);
    const int32_t fd = open_file("cdrom0:\\EMPTY.BIN;1");
    put_text(NAME, "\\EMPTY.BIN;1");
    call(cdvdman_fn, 10, REC, NAME);
    call(cdvdman_fn, 6, iop_rd32(REC), 1, BUF, 0);
    // A read that delivers nothing still leaves a row, with a count of 0.
    io(6, uint32_t(fd), BUF, 10);
    std::vector<Gd_Row> want = {
        {GD_IOP, "lsn:00000010", 0, BUF, 2048},
        {GD_IOP, "EMPTY.BIN", 0, BUF, 0},
        {GD_IOP, "EMPTY.BIN", 0, BUF, 0},
    };
    // An empty file may share its sector number with the next file; the
    // builder gives it one of its own or none, so only the name is certain.
    if (iop_rd32(REC) == 0) want.erase(want.begin() + 1);
    EXPECT_EQ(gd_rows, want);
    gd_rows.clear();
    ps2::iop::cdvd::gamedata_on = false;
    call(cdvdman_fn, 6, 16, 1, BUF, 0);
    io(6, uint32_t(open_file("cdrom0:\\HELLO.TXT;1")), BUF, 10);
    EXPECT_TRUE(gd_rows.empty()) << "nothing while the report is off";
    gd_off();
}

TEST(GamedataNotes, RangesOfNotedFiles) {
    fresh();
    gd_on();
    Disc_File f;
    f.disc = true;
    f.lba = 100;
    f.size = 10000;
    gd_note(f, f.lba, "cdrom0:\\DATA\\X.BIN;1");
    // Noting a file twice must not lead to two rows for one load.
    gd_note(f, f.lba, "cdrom0:\\DATA\\X.BIN;1");
    Disc_File zero = f;
    // A file at sector 0 is not found by sector, as the case for sector 0 shows, but a load that
    // passes the file itself still gets its name.
    zero.lba = 0;
    gd_note(zero, 0, "cdrom0:\\ZERO.BIN;1");
    Disc_File top = f;
    // The file's 20 sectors run past the top of the 32-bit range. Sector 0xFFFFFFFF is its sector
    // 15, yet sector 0 must not match through the wrapped end.
    top.lba = int32_t(0xFFFFFFF0u);
    top.size = 40000;
    gd_note(top, top.lba, "cdrom0:\\TOP.BIN;1");
    const uint8_t data[6144] = {};
    struct Case {
        uint32_t sector;
        size_t n;
        Gd_Row row;
    };
    // X.BIN covers sectors 100 to 104. Sector 104 starts at 8192 and has 1808 bytes left, while 99
    // and 105 lie just outside.
    const Case cases[] = {
        {102, 6144, {GD_EE, "DATA/X.BIN", 4096, 1, 5904}},
        {100, 10, {GD_EE, "DATA/X.BIN", 0, 1, 10}},
        {104, 2048, {GD_EE, "DATA/X.BIN", 8192, 1, 1808}},
        {105, 2048, {GD_EE, "lsn:00000069", 0, 1, 2048}},
        {99, 2048, {GD_EE, "lsn:00000063", 0, 1, 2048}},
        {0, 2048, {GD_EE, "lsn:00000000", 0, 1, 2048}},
        {0xFFFFFFFFu, 2048, {GD_EE, "TOP.BIN", 15 * 2048, 1, 2048}},
    };
    for (const Case& c : cases) {
        gd_rows.clear();
        gd_lsn_load(GD_EE, c.sector, 1, std::span<const uint8_t>(data, c.n));
        ASSERT_EQ(gd_rows.size(), 1u);
        EXPECT_EQ(gd_rows[0], c.row) << c.sector;
    }
    gd_rows.clear();
    gd_file_load(GD_EE, zero, 5, 2, std::span<const uint8_t>(data, 3));
    Disc_File other = f;
    other.lba = 555;
    // No file was noted at sector 555, so the row falls back to the number (0x22b) but keeps the
    // offset 6 it was given.
    gd_file_load(GD_EE, other, 6, 3, std::span<const uint8_t>(data, 4));
    EXPECT_EQ(gd_rows, (std::vector<Gd_Row>{{GD_EE, "ZERO.BIN", 5, 2, 3}, {GD_EE, "lsn:0000022b", 6, 3, 4}}));
    gd_off();
}

}  // namespace
