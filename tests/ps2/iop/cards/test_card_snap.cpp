// Cards across snapshots, rollback and save states: what changed in the last
// rollback commits is written again after a rewind, and a loaded state whose
// card is not the host's writes to a side file or folder.
#include "core/core_compat.h"
#include "tests/ps2/iop/cards/card_fixture.h"

using namespace card_test;
using namespace ps2::iop::cards;

namespace {

constexpr int64_t RB = core::SNAP_SLOT_ROLLBACK;

std::vector<uint8_t> page_of(uint8_t fill) { return std::vector<uint8_t>(MC_PAGE, fill); }

void commit(int64_t frame) {
    mcraw_committed(RB + frame);
    mcserv_committed(RB + frame);
}

void rewind(int64_t slot) {
    mcraw_rewound(slot);
    mc_rewound(slot);
}

int32_t save_file(const char* name, std::vector<uint8_t> data) {
    std::vector<uint8_t> b(0xFF00, 0);
    put32(b, 8, 0x603);
    std::memcpy(b.data() + 20, name, strlen(name) + 1);
    mc_server(2, b, 64);
    const uint32_t fd = get32(b, 0);
    std::memcpy(ee(0x200000), data.data(), data.size());
    std::fill(b.begin(), b.end(), 0);
    put32(b, 0, fd), put32(b, 12, uint32_t(data.size())), put32(b, 24, 0x200000);
    mc_server(6, b, 64);
    put32(b, 0, fd);
    mc_server(3, b, 64);
    return int32_t(fd);
}

}  // namespace

TEST(CardSnap, ARewindWritesBackWhatChangedInTheLastCommits) {
    const std::string dir = fresh_folder();
    fresh_cards(dir);
    mcraw_write(0, 16 * 9, page_of(9));  // block 9, 10 commits before the rewind
    mcraw_flush_all();
    for (int f = 1; f <= 10; ++f) commit(f);
    mcraw_write(0, 16 * 5, page_of(5));
    mcraw_flush_all();
    commit(11);
    // The rewind restores memory; here the card's memory as the restore
    // leaves it is the older page, and the file holds the newer one.
    mcraw[0].blocks[5]->b[0] = 1;
    mcraw[0].blocks[9]->b[0] = 2;
    rewind(RB + 8);
    EXPECT_TRUE(mcraw_pending[0][5]);
    EXPECT_FALSE(mcraw_pending[0][9]) << "last written 10 commits ago";
    mcraw_flush_all();
    const std::vector<uint8_t> img = file_bytes(dir + "/memcard0.ps2");
    EXPECT_EQ(img[5 * MC_BLOCK], 1);
    EXPECT_EQ(img[9 * MC_BLOCK], 9);
}

TEST(CardSnap, AStateWhoseCardIsNotTheImageWritesToASideFile) {
    const std::string dir = fresh_folder();
    fresh_cards(dir);
    core::compat_frames = 77;
    mcraw_write(0, 0, page_of(1));
    mcraw_flush_all();
    core::Snap_Slot slot;
    slot.id = core::SNAP_SLOT_FILE;
    core::snap_save(slot);
    mcraw_write(0, 0, page_of(2));  // the newer save, after the state
    mcraw_flush_all();
    testing::internal::CaptureStderr();
    core::snap_load(slot);
    const std::string log = iop_test::captured_log();
    const std::string side = dir + "/memcard0.ps2.state-77";
    EXPECT_NE(log.find("mc2: the save state's card 0 is not its image; its writes go to " + side), std::string::npos)
        << log;
    std::vector<uint8_t> got(1);
    mcraw_read(0, 0, got);
    EXPECT_EQ(got[0], 1) << "the state's card";
    EXPECT_FALSE(fs::exists(side)) << "made at the first write";
    mcraw_write(0, 1, page_of(3));
    mcraw_flush_all();
    EXPECT_EQ(file_bytes(dir + "/memcard0.ps2")[0], 2) << "the real file keeps the newer save";
    const std::vector<uint8_t> s = file_bytes(side);
    ASSERT_EQ(s.size(), MC_IMAGE);
    EXPECT_EQ(s[0], 1);
    EXPECT_EQ(s[MC_PAGE], 3);
    // A second differing load in the same frame takes the next name.
    mcraw_write(0, 0, page_of(4));
    testing::internal::CaptureStderr();
    core::snap_load(slot);
    EXPECT_NE(iop_test::captured_log().find(side + "-1"), std::string::npos);
    // A state equal to the file: no side name.
    mcraw_side_set(0, "");
    mcraw_write(0, 0, page_of(2));
    mcraw_write(0, 1, page_of(0xFF));
    mcraw_flush_all();
    core::snap_save(slot);
    testing::internal::CaptureStderr();
    core::snap_load(slot);
    EXPECT_EQ(iop_test::captured_log().find("side"), std::string::npos);
    EXPECT_EQ(mcraw_side[0], "");
}

TEST(CardSnap, AFolderRewindRemovesFilesBeforeTheirFolders) {
    const std::string dir = fresh_folder();
    fresh_cards(dir);
    commit(1);
    core::Snap_Slot slot;
    slot.id = 3;
    core::snap_save(slot);
    std::vector<uint8_t> b(0xFF00, 0);
    put32(b, 8, 0x40);
    std::memcpy(b.data() + 20, "/A", 3);
    mc_server(2, b, 64);
    save_file("/A/B", {1, 2});
    ASSERT_TRUE(fs::exists(dir + "/memcard0/A/B"));
    // Memory back to before the save (the snapshot), then the rewind hooks
    // as a rollback frame.
    core::snap_load(slot);
    EXPECT_EQ(mc_find(0, "/A"), nullptr);
    EXPECT_TRUE(fs::exists(dir + "/memcard0/A/B")) << "a snapshot load forgets the changes";
    EXPECT_NE(mc_side[0], "") << "and the card differs from the host's";
    mc_side[0].clear();
    card_dirty_note(mc_dirty[0], std::string("/A"));
    card_dirty_note(mc_dirty[0], std::string("/A/B"));
    mc_rewound(RB + 1);
    EXPECT_FALSE(fs::exists(dir + "/memcard0/A"));
}

TEST(CardSnap, AFolderStateNotTheHostsFillsASideFolder) {
    const std::string dir = fresh_folder();
    fresh_cards(dir);
    core::compat_frames = 12;
    save_file("/F", {1});
    core::Snap_Slot slot;
    slot.id = core::SNAP_SLOT_FILE;
    core::snap_save(slot);
    save_file("/F", {2});
    testing::internal::CaptureStderr();
    core::snap_load(slot);
    const std::string log = iop_test::captured_log();
    EXPECT_NE(log.find("mcserv: the save state's card 0 is not the host's; its writes go to " + dir +
                       "/memcard0.state-12"),
              std::string::npos)
        << log;
    save_file("/G", {3});
    EXPECT_EQ(file_bytes(dir + "/memcard0/F"), (std::vector<uint8_t>{2}));
    EXPECT_FALSE(fs::exists(dir + "/memcard0/G"));
    EXPECT_EQ(file_bytes(dir + "/memcard0.state-12/F"), (std::vector<uint8_t>{1}));
    EXPECT_EQ(file_bytes(dir + "/memcard0.state-12/G"), (std::vector<uint8_t>{3}));
}

TEST(CardSnap, CommitsAndSuppressedWrites) {
    Card_Dirty<uint32_t> d;
    card_dirty_init(d);
    card_dirty_note(d, 4u);
    card_dirty_committed(d, 5);  // a snapshot slot: not a rollback commit
    EXPECT_EQ(d.count, 0);
    for (int i = 0; i < 8; ++i) card_dirty_committed(d, RB + i);
    EXPECT_TRUE(d.seen.count(4));
    card_dirty_committed(d, RB + 8);
    EXPECT_FALSE(d.seen.count(4)) << "more than 8 commits old";
    card_dirty_note(d, 7u);
    card_dirty_note(d, 3u);
    core::writes_suppressed = true;
    EXPECT_TRUE(card_dirty_rewound(d, RB + 1).empty());
    core::writes_suppressed = false;
    EXPECT_EQ(card_dirty_rewound(d, RB + 1), (std::vector<uint32_t>{3, 7}));
    EXPECT_TRUE(card_dirty_rewound(d, core::SNAP_SLOT_FILE).empty());
    EXPECT_TRUE(d.seen.empty());
}
