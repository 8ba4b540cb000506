// Raw card images: the blank card of port 0, images of the wrong size left
// alone, page and block access, write-back of changed blocks only, and
// flushes that are all or nothing through the journal beside the image.
#include <xxhash.h>

#include "tests/ps2/iop/cards/card_fixture.h"

using namespace card_test;
using namespace ps2::iop::cards;

namespace {

// A card lives in memory as an array of blocks, where a null pointer stands for an erased block;
// the tests change it through page writes and block erases and then look at the image file on the
// host. Changes are marked pending per block, and mcraw_flush_all carries them to the image with a
// journal beside it. Loading goes the other way: a valid journal is applied to the image first,
// then the image becomes the card. Image and journal files must therefore be in the folder before
// fresh_cards runs.
std::vector<uint8_t> page_of(uint8_t fill, size_t n = MC_PAGE) { return std::vector<uint8_t>(n, fill); }

std::string image(const std::string& dir, int port) { return dir + "/memcard" + std::to_string(port) + ".ps2"; }

// A journal that the next load will not apply: none, or one marked spent.
bool journal_done(const std::string& image_path) {
    const std::vector<uint8_t> j = file_bytes(image_path + ".journal");
    // Spent means that the eight magic bytes are zero. A missing journal reads as empty and is
    // tested first, because the range below needs at least 8 bytes.
    return j.empty() || std::all_of(j.begin(), j.begin() + 8, [](uint8_t v) { return v == 0; });
}

// A journal as the format stands: magic, count, zero, block numbers, the
// blocks, then XXH3-64 of all that.
std::vector<uint8_t> journal(const std::vector<std::pair<uint32_t, uint8_t>>& blocks) {
    std::vector<uint8_t> j = {'Z', 'L', 'M', 'C', 'J', 'R', 'N', '1'};
    put32(j, 8, uint32_t(blocks.size()));
    put32(j, 12, 0);
    // Writing at j.size() appends, so the two loops set the layout: first the numbers, then the
    // blocks in the same order. With two blocks the data starts at byte 16 + 2 * 4 = 24.
    for (auto [b, fill] : blocks) put32(j, j.size(), b);
    for (auto [b, fill] : blocks) j.insert(j.end(), MC_BLOCK, fill);
    // The hash is taken before the vector grows by its 8 bytes, so it covers everything in front
    // of itself.
    const uint64_t h = XXH3_64bits(j.data(), j.size());
    j.resize(j.size() + 8);
    std::memcpy(j.data() + j.size() - 8, &h, 8);
    return j;
}

}  // namespace

TEST(Mcraw, MissingFilesGiveABlankPortZeroAndNoPortOne) {
    const std::string dir = fresh_folder();
    fresh_cards(dir);
    EXPECT_TRUE(mcraw_present(0));
    EXPECT_FALSE(mcraw_present(1));
    std::vector<uint8_t> got(MC_PAGE);
    // A page that was never written reads as 0xFF, the erased state, and the read succeeds.
    EXPECT_TRUE(mcraw_read(0, 100, got));
    EXPECT_EQ(got, page_of(0xFF));
    EXPECT_TRUE(mcraw_write(0, 100, page_of(0x5A, 16)));
    EXPECT_FALSE(mcraw_write(1, 100, page_of(0x5A, 16)));
    EXPECT_FALSE(mcraw_erase(1, 100));
    mcraw_flush_all();
    // The first flush creates the image at full size, 16384 pages of 528 bytes, and not just the
    // changed block. The scan below expects 0x5A in the 16 bytes from 100 * 528 = 52800 and 0xFF
    // elsewhere.
    const std::vector<uint8_t> img = file_bytes(image(dir, 0));
    ASSERT_EQ(img.size(), 8650752u);
    for (size_t i = 0; i < img.size(); ++i)
        if (img[i] != ((i >= 100 * MC_PAGE && i < 100 * MC_PAGE + 16) ? 0x5A : 0xFF)) FAIL() << "byte " << i;
    EXPECT_FALSE(fs::exists(image(dir, 1)));
}

TEST(Mcraw, WrongSizedImagesEmptyThePortAndAreNeverWritten) {
    // One byte short, one byte over, and empty. An empty file is not the same as a missing one: it
    // leaves port 0 without a card, where a missing file would give a blank one.
    for (uint64_t size : {MC_IMAGE - 1, MC_IMAGE + 1, uint64_t(0)}) {
        SCOPED_TRACE(size);
        const std::string dir = fresh_folder();
        put_file(image(dir, 0), std::vector<uint8_t>(size, 0x11));
        testing::internal::CaptureStderr();
        fresh_cards(dir);
        const std::string log = iop_test::captured_log();
        EXPECT_NE(log.find("mc2: " + image(dir, 0) + " is " + std::to_string(size) + " bytes, not 8650752; no card in port 0"),
                  std::string::npos)
            << log;
        EXPECT_FALSE(mcraw_present(0));
        EXPECT_FALSE(mcraw_write(0, 0, page_of(0)));
        mcraw_flush_all();
        // The refused write and the flush must leave a file of the wrong size as it was, since it
        // may be something other than a card.
        EXPECT_EQ(file_bytes(image(dir, 0)), std::vector<uint8_t>(size, 0x11));
    }
}

TEST(Mcraw, PageAccessChecksItsBounds) {
    fresh_cards(fresh_folder());
    std::vector<uint8_t> p(MC_PAGE);
    for (size_t i = 0; i < p.size(); ++i) p[i] = uint8_t(i * 7);
    ASSERT_TRUE(mcraw_write(0, 16383, p));
    // Page 16383 is the last. A length of 528 is a whole page and 529 is refused, so an access
    // cannot run past its page. Page 0xFFFFFFFF is refused even for one byte; its byte offset
    // would wrap around in 32 bits.
    struct Case {
        uint32_t page;
        size_t len;
        bool ok;
    } cases[] = {{16383, 16, true}, {16383, 528, true}, {16383, 529, false}, {16384, 16, false}, {0xFFFFFFFF, 1, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.page);
        std::vector<uint8_t> got(c.len);
        EXPECT_EQ(mcraw_read(0, c.page, got), c.ok);
        if (c.ok) {
            EXPECT_TRUE(std::equal(got.begin(), got.end(), p.begin()));
        }
        if (!c.ok) {
            // What is out of range for a read must be out of range for a write too, and on the
            // last page the refused write must leave p's bytes for the checks after the loop.
            EXPECT_FALSE(mcraw_write(0, c.page, std::vector<uint8_t>(c.len, 1)));
        }
    }
    EXPECT_TRUE(mcraw_write(0, 16383, std::vector<uint8_t>(16, 1)));
    std::vector<uint8_t> got(MC_PAGE);
    mcraw_read(0, 16383, got);
    EXPECT_EQ(got[15], 1);
    EXPECT_EQ(got[16], p[16]) << "bytes beyond the write keep their value";
    EXPECT_FALSE(mcraw_erase(0, 16384));
}

TEST(Mcraw, EraseClearsTheWholeBlockAndWritesItBackAsErased) {
    const std::string dir = fresh_folder();
    fresh_cards(dir);
    for (uint32_t page = 30; page < 50; ++page) ASSERT_TRUE(mcraw_write(0, page, page_of(0x21)));
    // The flush puts 0x21 into the file first, so the 0xFF found there later can only come from
    // the erase being written back.
    mcraw_flush_all();
    // The argument is a page, and the whole block around it goes: 37 / 16 is block 2, pages 32 to
    // 47. Pages 30, 31, 48 and 49 belong to the neighbours and keep their data.
    ASSERT_TRUE(mcraw_erase(0, 37));
    for (uint32_t page = 30; page < 50; ++page) {
        std::vector<uint8_t> got(MC_PAGE);
        ASSERT_TRUE(mcraw_read(0, page, got));
        EXPECT_EQ(got, page_of(page >= 32 && page < 48 ? 0xFF : 0x21)) << page;
    }
    // Erasing drops the block's memory, yet the block still counts as changed, so the next flush
    // has to write 0xFF for a null pointer.
    EXPECT_EQ(mcraw[0].blocks[2], nullptr);
    mcraw_flush_all();
    const std::vector<uint8_t> img = file_bytes(image(dir, 0));
    EXPECT_TRUE(std::all_of(img.begin() + 2 * MC_BLOCK, img.begin() + 3 * MC_BLOCK, [](uint8_t v) { return v == 0xFF; }));
    EXPECT_EQ(img[30 * MC_PAGE], 0x21);
}

TEST(Mcraw, ErasedBlocksOfTheImageTakeNoMemory) {
    const std::string dir = fresh_folder();
    std::vector<uint8_t> img(MC_IMAGE, 0xFF);
    // One byte that differs from 0xFF is enough for block 5 to need memory.
    img[5 * MC_BLOCK + 3] = 0;
    put_file(image(dir, 1), img);
    fresh_cards(dir);
    EXPECT_TRUE(mcraw_present(1));
    int allocated = 0;
    for (auto* b : mcraw[1].blocks) allocated += b != nullptr;
    EXPECT_EQ(allocated, 1);
    EXPECT_NE(mcraw[1].blocks[5], nullptr);
    std::vector<uint8_t> got(MC_PAGE);
    ASSERT_TRUE(mcraw_read(1, 0, got));
    EXPECT_EQ(got, page_of(0xFF));
    // The comparison has to treat null blocks as 0xFF, or a card just loaded would already differ
    // from its image.
    EXPECT_TRUE(mcraw_same_as_image(1));
}

TEST(Mcraw, OnlyChangedBlocksAreWrittenAndAFailedOpenIsRetried) {
    const std::string dir = fresh_folder();
    fresh_cards(dir);
    mcraw_write(0, 0, page_of(1));
    mcraw_flush_all();
    // Bytes changed behind the card's back show which blocks a flush writes.
    std::vector<uint8_t> img = file_bytes(image(dir, 0));
    img[9 * MC_BLOCK] = 0x33;
    put_file(image(dir, 0), img);
    mcraw_write(0, 16 * 4, page_of(2));
    // The second page is in the same block as the first, so block 4 is pending once and card_quit
    // reports 1 changed block.
    mcraw_write(0, 16 * 4 + 1, page_of(3));
    host_io_fail = true;
    testing::internal::CaptureStderr();
    // Five failing flushes log one line, since flushing is repeated and would otherwise fill the
    // log. The block stays pending throughout.
    for (int vb = 0; vb < 5; ++vb) mcraw_flush_all();
    const std::string log = iop_test::captured_log();
    EXPECT_EQ(log, "mc2: cannot open " + image(dir, 0) + ": Input/output error\n");
    EXPECT_TRUE(mcraw_pending[0][4]);
    // The last flush before the program ends names what it could not write.
    testing::internal::CaptureStderr();
    card_quit();
    EXPECT_EQ(iop_test::captured_log(), "mc2: 1 changed blocks of " + image(dir, 0) + " were not written\n");
    host_io_fail = false;
    // No new write is made before this flush: the pending mark kept through the failures is enough
    // to write block 4.
    mcraw_flush_all();
    EXPECT_FALSE(mcraw_port_pending[0]);
    img = file_bytes(image(dir, 0));
    EXPECT_EQ(img[9 * MC_BLOCK], 0x33) << "an unchanged block was rewritten";
    EXPECT_EQ(img[4 * MC_BLOCK], 2);
    EXPECT_EQ(img[4 * MC_BLOCK + MC_PAGE], 3);
    EXPECT_TRUE(journal_done(image(dir, 0)));
}

TEST(Mcraw, SuppressedWritesChangeTheCardButNeverTheFile) {
    const std::string dir = fresh_folder();
    fresh_cards(dir);
    core::writes_suppressed = true;
    mcraw_write(0, 0, page_of(1));
    mcraw_flush_all();
    core::writes_suppressed = false;
    // This flush runs with writes allowed again and still creates no file, so changes flushed
    // while suppressed are dropped and not merely put off.
    mcraw_flush_all();
    EXPECT_FALSE(fs::exists(image(dir, 0)));
}

TEST(Mcraw, AWholeJournalIsAppliedAtLoadAndACutOneIsNot) {
    // Cutting 1 byte damages the hash at the end, while cutting 5000 removes the hash and 4992
    // bytes of block 700. The flipped byte 100 is inside block 3's data, which starts at 24. The
    // last three journals must be refused as a whole, so block 3 stays erased even where its own
    // data is intact.
    struct Case {
        const char* what;
        size_t cut;  // bytes dropped from the journal's end
        bool flip;   // one byte of a block changed
        bool applied;
    } cases[] = {{"whole", 0, false, true}, {"cut", 1, false, false}, {"cut in a block", 5000, false, false},
                 {"changed", 0, true, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string dir = fresh_folder();
        put_file(image(dir, 0), std::vector<uint8_t>(MC_IMAGE, 0xFF));
        std::vector<uint8_t> j = journal({{3, 0x44}, {700, 0x55}});
        j.resize(j.size() - c.cut);
        if (c.flip) j[100] ^= 1;
        put_file(image(dir, 0) + ".journal", j);
        testing::internal::CaptureStderr();
        fresh_cards(dir);
        iop_test::captured_log();
        const std::vector<uint8_t> img = file_bytes(image(dir, 0));
        ASSERT_EQ(img.size(), MC_IMAGE);
        EXPECT_EQ(img[3 * MC_BLOCK], c.applied ? 0x44 : 0xFF);
        // The last byte of block 700 is checked, so a block applied in part would be noticed.
        EXPECT_EQ(img[700 * MC_BLOCK + MC_BLOCK - 1], c.applied ? 0x55 : 0xFF);
        EXPECT_EQ(img[4 * MC_BLOCK], 0xFF);
        std::vector<uint8_t> got(4);
        mcraw_read(0, 3 * 16, got);
        EXPECT_EQ(got[0], c.applied ? 0x44 : 0xFF) << "the card loaded is the image after recovery";
        // A refused journal is also put out of use, so it is not judged again at each load.
        EXPECT_TRUE(journal_done(image(dir, 0)));
        // A later load applies nothing again.
        std::vector<uint8_t> changed = img;
        // Block 3 gets a value that the journal does not hold. Were the journal applied a second
        // time, 0x44 would replace this newer 0x66.
        changed[3 * MC_BLOCK] = 0x66;
        put_file(image(dir, 0), changed);
        testing::internal::CaptureStderr();
        fresh_cards(dir);
        EXPECT_EQ(iop_test::captured_log(), "");
        EXPECT_EQ(file_bytes(image(dir, 0))[3 * MC_BLOCK], 0x66);
    }
}

// The image has 1000 bytes, so block 3 has no place in it. The journal is valid and is kept,
// because it may hold the one good copy of those blocks.
TEST(Mcraw, AJournalWithoutARightImageIsLeftAlone) {
    const std::string dir = fresh_folder();
    put_file(image(dir, 0), std::vector<uint8_t>(1000, 0x11));
    put_file(image(dir, 0) + ".journal", journal({{3, 0x44}}));
    testing::internal::CaptureStderr();
    fresh_cards(dir);
    iop_test::captured_log();
    EXPECT_EQ(file_bytes(image(dir, 0)), std::vector<uint8_t>(1000, 0x11));
    EXPECT_TRUE(fs::exists(image(dir, 0) + ".journal"));
}

TEST(Mcraw, TheSettingMcNamesTheFolder) {
    const std::string dir = fresh_folder(), other = dir + "/elsewhere";
    // The variable has to be set before mcraw_init. The setup is written out here so that
    // card_folder names one folder and LW_MC another; the variable must win.
    setenv("LW_MC", other.c_str(), 1);
    iop_test::fresh_iop();
    cards_host_reset();
    card_folder = dir;
    mcraw_init(core::emu_allocator());
    mcraw_write(0, 0, page_of(1));
    mcraw_flush_all();
    // The variable belongs to the whole process, so it is removed before the checks and cannot
    // redirect the cards of later tests.
    unsetenv("LW_MC");
    EXPECT_TRUE(fs::exists(other + "/memcard0.ps2"));
    EXPECT_FALSE(fs::exists(image(dir, 0)));
}
