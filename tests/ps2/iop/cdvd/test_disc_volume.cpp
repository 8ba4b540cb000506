// The mounted disc volume on the builder's discs: mounting, the console's
// path forms and their caches, file reads bounded by the file, the boot
// entry and raw sector reads at the end of the image.
#include <gtest/gtest.h>

#include "core/core.h"
#include "ps2/iop/cdvd/cdvd.h"
#include "ps2/iop/iop.h"
#include "tests/discs/disc_fixture.h"

using namespace ps2::iop;
using namespace ps2::iop::cdvd;
using namespace disc_fixture;

namespace {

// The result goes to ok by reference, so a caller reads it in a later statement than the one that
// compares the returned log.
std::string mount_logged(const std::string& path, bool& ok) {
    testing::internal::CaptureStderr();
    ok = disc_volume_open(path);
    return testing::internal::GetCapturedStderr();
}

}  // namespace

TEST(DiscVolume, MountNeedsAVolume) {
    std::string dir = scratch_dir("DiscVolume.MountNeedsAVolume");
    // Forty zero sectors reach past sector 16, where ISO9660 puts its first volume descriptor, so
    // the mount fails on the content and not on a short file.
    std::vector<uint8_t> zeros(40 * 2048, 0);
    write_bytes_to(dir + "/blank.iso", zeros.data(), zeros.size());
    // A good mount comes first, so that the failed one has a volume and a file list to clear.
    ASSERT_TRUE(disc_volume_open(disc_path("tree.iso")));
    bool ok;
    EXPECT_EQ(mount_logged(dir + "/blank.iso", ok), "disc: no ISO9660 volume on " + dir + "/blank.iso\n");
    EXPECT_FALSE(ok);
    EXPECT_EQ(mounted_disc.volume_size, 0u) << "the earlier mount is gone too";
    EXPECT_TRUE(mounted_disc.files.empty());
    EXPECT_EQ(mount_logged(dir + "/none.iso", ok), "disc: cannot open " + dir + "/none.iso No such file or directory\n");
    EXPECT_FALSE(ok);
    std::string path, token;
    EXPECT_FALSE(disc_boot(path, token));
}

TEST(DiscVolume, ConsolePathsResolveAndReadInEveryForm) {
    std::string iso = disc_path("tree.iso");
    // The expected bytes come from isoinfo, independently of the reader under test.
    std::string boot = isoinfo_extract(iso, "/ABCD_123.45;1");
    std::string leaf = isoinfo_extract(iso, "/DATA/Sub/Deep/leaf.txt;1");
    for (const std::string& form : disc_forms("tree")) {
        SCOPED_TRACE(form);
        ASSERT_TRUE(disc_volume_open(form));
        Disc_File a, b;
        // The filler shows that a path found on the disc makes disc_resolve empty the host string.
        std::string host = "x";
        ASSERT_TRUE(disc_resolve("cdrom0:\\ABCD_123.45;1", 0, a, host));
        EXPECT_TRUE(host.empty());
        ASSERT_TRUE(disc_resolve("host0:ABCD_123.45", 0, b, host));
        EXPECT_TRUE(a.disc);
        EXPECT_TRUE(a.path.empty());
        EXPECT_EQ(a.lba, b.lba);
        EXPECT_EQ(a.size, int64_t(boot.size()));
        // The cache is keyed by the path as given, so two spellings of one file take two entries.
        // The exact count also means that nothing is left from the form mounted before.
        EXPECT_EQ(disc_cache[0].size(), 2u) << "two keys for one file";
        ASSERT_TRUE(disc_resolve("cdrom0:\\ABCD_123.45;1", 0, b, host));
        EXPECT_EQ(disc_cache[0].size(), 2u) << "a repeated path is a cache hit";

        std::vector<uint8_t> bytes;
        // The directory holds Sub/Deep/leaf.txt in mixed case, so the lookup has to ignore case.
        ASSERT_TRUE(disc_file("cdrom0:\\DATA\\SUB\\DEEP\\LEAF.TXT;1", bytes, true));
        EXPECT_EQ(std::string(bytes.begin(), bytes.end()), leaf);
        ASSERT_TRUE(disc_file("cdrom0:\\ABCD_123.45;1", bytes, true));
        EXPECT_EQ(std::string(bytes.begin(), bytes.end()), boot);
        // An empty file is a success with no bytes, not a failure. The vector still holds the boot
        // file here, so the call must also clear it.
        ASSERT_TRUE(disc_file("DATA/EMPTY.BIN", bytes, false));
        EXPECT_TRUE(bytes.empty());

        // A read that reaches past the file's end gets only the file's bytes.
        std::vector<uint8_t> buf(4096, 0xEE);
        // With 100 bytes left and room for 4096, the call returns 100 and leaves the rest of the
        // buffer alone: byte 100 keeps its 0xEE.
        EXPECT_EQ(disc_file_read(a, a.size - 100, buf, true), 100);
        EXPECT_EQ(std::string(buf.begin(), buf.begin() + 100), boot.substr(boot.size() - 100));
        EXPECT_EQ(buf[100], 0xEE);
        EXPECT_EQ(disc_file_read(a, a.size, buf, true), 0);
        EXPECT_EQ(disc_file_read(a, -1, buf, true), 0);
        // Offset 5000 is byte 904 of the file's sector 2 (2 * 2048 + 904), so the read must start
        // inside a sector.
        EXPECT_EQ(disc_file_read(a, 5000, std::span<uint8_t>(buf).first(300), true), 300);
        EXPECT_EQ(std::string(buf.begin(), buf.begin() + 300), boot.substr(5000, 300));

        Disc_File d;
        EXPECT_FALSE(disc_resolve("cdrom0:\\DATA", 0, d, host)) << "a directory";
        EXPECT_FALSE(d.disc);
        EXPECT_FALSE(disc_resolve("cdrom0:\\NOPE.BIN;1", 0, d, host));
        // disc_resolve turns layer 2 down with false, whereas disc_lookup stops the program on it.
        EXPECT_FALSE(disc_resolve("cdrom0:\\ABCD_123.45;1", 2, d, host));
        EXPECT_FALSE(disc_resolve("cdrom0:\\ABCD_123.45;1", 1, d, host)) << "single-layer disc";
        EXPECT_FALSE(disc_file("cdrom0:\\NOPE.BIN;1", bytes, true));

        std::string path, token;
        // The path comes back without device and version, ready for a lookup, while the token
        // keeps the console's full form.
        ASSERT_TRUE(disc_boot(path, token));
        EXPECT_EQ(path, "ABCD_123.45");
        EXPECT_EQ(token, "cdrom0:\\ABCD_123.45;1");
    }
    disc_image_close();
    EXPECT_TRUE(disc_cache[0].empty());
    EXPECT_EQ(mounted_disc.volume_size, 0u);
}

TEST(DiscVolume, RomFiles) {
    static const uint8_t rom[10] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
    Disc_File f;
    f.disc = true;
    // The size field is left alone: for a ROM file the bound is the length of rom, so offset 8 of
    // 10 bytes yields 2 into a buffer of 4.
    f.rom = rom;
    uint8_t buf[4] = {};
    EXPECT_EQ(disc_file_read(f, 8, buf, true), 2);
    EXPECT_EQ(buf[0], 8);
    EXPECT_EQ(buf[1], 9);
    EXPECT_EQ(disc_file_read(f, 3, buf, false), 4);
    EXPECT_EQ(buf[3], 6);
    // An offset past the end must be caught before the remaining length is taken, since 10 - 11 in
    // an unsigned type wraps to a huge count.
    EXPECT_EQ(disc_file_read(f, 11, buf, false), 0) << "beyond the content";
    EXPECT_EQ(disc_file_read(f, 10, buf, false), 0);
}

TEST(DiscVolume, BootNeedsABoot2Line) {
    struct Case {
        const char* disc;
        bool ok;
    } cases[] = {{"ps1.iso", false}, {"psx.iso", false}, {"noboot.iso", true}, {"bigcnf.iso", false},
                 {"noserial.iso", true}};
    for (const Case& c : cases) {
        // The mount is asserted for each disc, so a false below comes from disc_boot and not from
        // an unreadable volume.
        ASSERT_TRUE(disc_volume_open(disc_path(c.disc))) << c.disc;
        std::string path, token;
        EXPECT_EQ(disc_boot(path, token), c.ok) << c.disc;
    }
    // The boot file named but missing: the boot itself then fails to read it.
    ASSERT_TRUE(disc_volume_open(disc_path("noboot.iso")));
    std::string path, token;
    ASSERT_TRUE(disc_boot(path, token));
    std::vector<uint8_t> bytes;
    EXPECT_FALSE(disc_file(path, bytes, true));
    disc_image_close();
}

TEST(DiscVolume, SectorReadsPastTheImage) {
    std::string iso = disc_path("tree.iso");
    std::vector<uint8_t> image = read_bytes_of(iso);
    uint32_t n = uint32_t(image.size() / 2048);
    // The raw cue form must give the same 2048 data bytes per sector as the plain image, which
    // serves as the reference for both.
    for (const std::string& form : {iso, disc_path("tree-mode2.cue")}) {
        ASSERT_TRUE(disc_volume_open(form));
        std::vector<uint8_t> buf(4 * 2048, 0xEE);
        testing::internal::CaptureStderr();
        // Four sectors are asked for from n - 2: the first two come from the image and the other
        // two are filled with zeros over the 0xEE. File reads differ, leaving the tail of the
        // buffer untouched.
        disc_sectors_read(n - 2, buf);
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  core::fmt("cdvd: read of lsn %x (4 sectors) past the image\n", n - 2));
        EXPECT_TRUE(std::equal(buf.begin(), buf.begin() + 4096, image.end() - 4096));
        EXPECT_TRUE(std::all_of(buf.begin() + 4096, buf.end(), [](uint8_t b) { return b == 0; }));
        testing::internal::CaptureStderr();
        disc_sectors_read(16, std::span<uint8_t>(buf).first(2048));
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        EXPECT_TRUE(std::equal(buf.begin(), buf.begin() + 2048, image.begin() + 16 * 2048));
    }
    disc_image_close();
}

TEST(DiscVolume, ExtentInATrackGap) {
    std::string dir = scratch_dir("DiscVolume.ExtentInATrackGap");
    ASSERT_TRUE(disc_volume_open(disc_path("tree.iso")));
    core::disc::Entry big;
    // The sector of BIG.BIN is taken from the whole disc, because the cue sheet below is built
    // around it.
    ASSERT_TRUE(disc_lookup("DATA/BIG.BIN", 0, big));
    disc_image_close();
    // Two tracks over one raw file, with the sectors around BIG.BIN's first
    // sector left between them.
    std::filesystem::copy_file(disc_path("tree-mode1.bin"), dir + "/tree.bin");
    // Cue times count 75 sectors a second and 4500 a minute: sector 4600 becomes 01:01:25.
    auto msf = [](uint32_t s) { return core::fmt("%02d:%02d:%02d", s / 4500, s / 75 % 60, s % 75); };
    // Track 2's pregap runs from INDEX 00 at big.lba - 2 up to INDEX 01 at big.lba + 10, so
    // BIG.BIN starts at the third of twelve gap sectors.
    write_text_to(dir + "/gap.cue", "FILE \"tree.bin\" BINARY\nTRACK 01 MODE1/2352\nINDEX 01 00:00:00\n"
                                    "TRACK 02 MODE1/2352\nINDEX 00 " + msf(big.lba - 2) + "\nINDEX 01 " +
                                        msf(big.lba + 10) + "\n");
    ASSERT_TRUE(disc_volume_open(dir + "/gap.cue"));
    Disc_File f;
    std::string host;
    // The volume still mounts and SYSTEM.CNF still resolves; just the file whose first sector lies
    // in the gap is refused.
    EXPECT_FALSE(disc_resolve("DATA/BIG.BIN", 0, f, host));
    EXPECT_TRUE(disc_resolve("cdrom0:\\SYSTEM.CNF;1", 0, f, host));
    disc_image_close();
}

TEST(DiscVolume, LayersCacheApart) {
    std::string dir = scratch_dir("DiscVolume.LayersCacheApart");
    std::vector<uint8_t> both = read_bytes_of(disc_path("tree.iso"));
    std::vector<uint8_t> l1 = read_bytes_of(disc_path("tree.iso"));
    // Two copies of one image back to back stand for the two layers, so the same path exists on
    // both.
    both.insert(both.end(), l1.begin(), l1.end());
    write_bytes_to(dir + "/dual.iso", both.data(), both.size());
    ASSERT_TRUE(disc_volume_open(dir + "/dual.iso"));
    core::disc::Entry e0, e1;
    ASSERT_TRUE(disc_lookup("SYSTEM.CNF", 0, e0));
    ASSERT_TRUE(disc_lookup("SYSTEM.CNF", 1, e1));
    // The sector found on layer 1 counts from the start of the whole image: layer 0's sector plus
    // the sectors of the first copy.
    EXPECT_EQ(e1.lba, e0.lba + l1.size() / 2048);
    EXPECT_EQ(disc_cache[0].size(), 1u);
    EXPECT_EQ(disc_cache[1].size(), 1u);
    Disc_File f;
    std::string host;
    ASSERT_TRUE(disc_resolve("SYSTEM.CNF", 1, f, host));
    std::vector<uint8_t> buf(size_t(f.size));
    EXPECT_EQ(disc_file_read(f, 0, buf, true), f.size);
    EXPECT_EQ(std::string(buf.begin(), buf.begin() + 5), "BOOT2");
    disc_image_close();
}

TEST(DiscVolumeDeathTest, LayerAboveOneStops) {
    core::disc::Entry e;
    // The statement runs in a child process, so the stop does not end the test run; the text is
    // matched against that child's standard error.
    EXPECT_DEATH(disc_lookup("SYSTEM.CNF", 2, e), "disc: lookup on layer 2");
}
