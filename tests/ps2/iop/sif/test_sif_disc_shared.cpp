// What the EE-side disc and file servers share with the disc manager: the
// drive state, clock and disc type of server 0x80000593, the stream
// commands of 0x80000595 with their reads into EE memory and the reply's
// hold, and the gamedata notes of EE-side reads (kind 0).
#include <gtest/gtest.h>

#include "ps2/iop/cdvd/cdvd.h"
#include "tests/discs/disc_fixture.h"
#include "tests/ps2/iop/sif/sif_fixture.h"

namespace {

using namespace ps2::iop;
using namespace ps2::iop::sif;
using namespace sif_test;

// One call of the gamedata sink. The defaulted comparison lets a test check a whole list of notes
// at once, order included.
struct Note {
    int32_t kind;
    std::string name;
    int64_t offset;
    uint32_t addr;
    size_t bytes;
    bool operator==(const Note&) const = default;
};
std::vector<Note> notes;
// The name is copied, since the view need not outlive the call, and only the length of the data is
// kept.
void record(int32_t kind, std::string_view name, int64_t offset, uint32_t addr, std::span<const uint8_t> data) {
    notes.push_back({kind, std::string(name), offset, addr, data.size()});
}

// A failed ASSERT returns from this helper alone, so the calling test would still go on, with
// gd_reset skipped.
void fresh_disc() {
    fresh_sif();
    ASSERT_TRUE(cdvd::disc_volume_open(disc_fixture::disc_path("sif_load.iso")));
    cdvd::gd_reset();
}

// The words go in from byte 0 and the rest stays zero. The servers write their reply over the same
// buffer, so tests build a new one when the request matters.
std::vector<uint8_t> words(std::initializer_list<uint32_t> w, size_t size = 0x400) {
    std::vector<uint8_t> b(size, 0);
    size_t at = 0;
    for (uint32_t v : w) buf_set(b, at, v), at += 4;
    return b;
}

TEST(DiscShared, TheSCommandServerAnswersFromTheDiscManager) {
    fresh_disc();
    std::vector<uint8_t> b = words({});
    ASSERT_TRUE(cdvd_server_593(12, b, 0));
    EXPECT_EQ(buf_word(b, 0), 10u);
    cdvd::iop_cd.stopped = true;
    ASSERT_TRUE(cdvd_server_593(12, b, 0));
    EXPECT_EQ(buf_word(b, 0), 0u) << "stopped by the disc manager";
    ASSERT_TRUE(cdvd_server_593(3, b, 0));
    EXPECT_EQ(buf_word(b, 0), cdvd::cd_disc_type());
    ASSERT_TRUE(cdvd_server_593(1, b, 0));
    uint8_t clock[8];
    cdvd::cd_clock(clock);
    EXPECT_EQ(std::vector<uint8_t>(b.begin() + 4, b.begin() + 12), std::vector<uint8_t>(clock, clock + 8));
    ASSERT_TRUE(cdvd_server_593(39, b, 0));
    EXPECT_EQ(buf_word(b, 4), 0u) << "no second layer on a CD";
}

TEST(DiscShared, StreamReadsOfTheNCommandServer) {
    fresh_disc();
    const std::vector<uint8_t> image = disc_fixture::read_bytes_of(disc_fixture::disc_path("sif_load.iso"));
    // The fourth word picks the stream command: 1 starts, 2 reads and 3 stops.
    std::vector<uint8_t> b = words({20, 0, 0, 1});  // start at sector 20
    ASSERT_TRUE(cdvd_server_595(9, b, 0));
    EXPECT_EQ(buf_word(b, 0), 1u);
    b = words({0, 3, EE_DATA, 2});
    ASSERT_TRUE(cdvd_server_595(9, b, 0));
    EXPECT_EQ(buf_word(b, 0), 3u);
    EXPECT_EQ(sif::sif.call_hold, 29491) << "the reply waits 0.1 ms";
    // Three sectors from 20 are image bytes 40960 up to 47104, and the stream position moves on to
    // 20 + 3 = 23.
    EXPECT_TRUE(std::equal(image.begin() + 20 * 2048, image.begin() + 23 * 2048, ps2::mem::ram_base + EE_DATA));
    EXPECT_EQ(cdvd::iop_cd.st_lsn, 23);
    b = words({0, 0, 0, 3});
    ASSERT_TRUE(cdvd_server_595(9, b, 0));
    b = words({0, 3, EE_DATA, 2});
    // The first read left 29491 here, so it is cleared to show that a read after the stop sets no
    // hold.
    sif::sif.call_hold = 0;
    ASSERT_TRUE(cdvd_server_595(9, b, 0));
    EXPECT_EQ(buf_word(b, 0), 0u) << "stopped: nothing read";
    EXPECT_EQ(sif::sif.call_hold, 0);
}

TEST(DiscShared, EeSideReadsAreNotedAsKindZero) {
    fresh_disc();
    notes.clear();
    cdvd::gamedata_on = true;
    cdvd::gamedata_sink = record;
    fileio_reset();
    const int32_t fd = fileio_open("cdrom0:\\DATA\\BLOCK.BIN;1", 1);
    ASSERT_GE(fd, 0);
    // Taken from the open file, so the sector numbers below follow wherever the disc image places
    // it.
    const int32_t lsn = file_get(fd)->file.lba;
    std::vector<uint8_t> b = words({0, 0, 0, uint32_t(fd), EE_DATA, 100});
    ASSERT_TRUE(fileio_server(2, b, 0));
    b = words({uint32_t(lsn) + 1, 2, EE_DATA + 0x1000});
    ASSERT_TRUE(cdvd_server_595(1, b, 0));
    // Sector 9 starts at byte 18432 of a 20000-byte file, so the expected note is cut to 1568
    // bytes although a whole sector is read.
    b = words({uint32_t(lsn) + 9, 1, 0x30000});
    ASSERT_TRUE(cdvd_server_595(13, b, 0));
    // The switch and the sink are globals that outlive the test.
    cdvd::gamedata_on = false;
    cdvd::gamedata_sink = nullptr;
    const std::vector<Note> want = {
        {cdvd::GD_EE, "DATA/BLOCK.BIN", 0, EE_DATA, 100},
        {cdvd::GD_EE, "DATA/BLOCK.BIN", 2048, EE_DATA + 0x1000, 4096},
        {cdvd::GD_IOP, "DATA/BLOCK.BIN", 9 * 2048, 0x30000, 20000 - 9 * 2048},
    };
    EXPECT_EQ(notes, want);
}

}  // namespace
