// A failed load's rollback of the disc manager's and libsd's state: while
// the request runs, handlers are installed inside the memory it allocated,
// a callback code is queued and a block transfer plays from that memory;
// after the rollback the handlers from before the request are back, the
// queued code is gone, the transfer is stopped, and what points elsewhere
// stays as the request left it.
#include <gtest/gtest.h>

#include "ps2/iop/cdvd/cdvd.h"
#include "ps2/iop/loader/loader.h"
#include "ps2/iop/sound/sound.h"
#include "ps2/iop/spu2/spu2.h"
#include "tests/ps2/iop/iop_machine.h"
#include "tests/ps2/iop/loader/loader_fixture.h"

namespace {

using namespace ps2::iop;
using namespace iop_test;

TEST(IopLoadUndo, AFailedRequestGivesBackTheHandlersItInstalled) {
    fresh_loader();
    for (spu2::Sdr_Block& b : spu2::spu.blocks) b = spu2::Sdr_Block{};
    sound::iop_sd.spu2_cb = 0x1200;
    sound::iop_sd.spu2 = {0x1300, 0};
    sound::iop_sd.trans[0] = {0x1600, 0};
    cdvd::iop_cd.callback = 0x1400;
    sound::iop_sd.trans_cb[1] = 0x1500;
    spu2::spu_block_trans(1, 0x10, 0x30000, 0x1000, 0);
    loader::undo_save(loader::iop_loader.ee_undo);
    // What the failed module did, in the memory it allocated.
    const uint32_t mine = sys_alloc(uint32_t(Sys_Alloc::Low), 0x2000, 0);
    ASSERT_NE(mine, 0u);
    cdvd::iop_cd.callback = int32_t(mine + 0x10);
    cdvd::cd_callback_queue(5);
    sound::iop_sd.spu2_cb = int32_t(mine + 0x20);
    sound::iop_sd.trans[0] = {0x1700, int32_t(mine + 0x40)};
    sound::iop_sd.pending = 1 | 4;
    sound::iop_sd.trans_cb[1] = 0x1800;
    spu2::spu_block_trans(0, 0x10, mine + 0x100, 0x800, 0);
    loader::undo_restore();
    EXPECT_EQ(cdvd::iop_cd.callback, 0x1400) << "the callback from before the request";
    EXPECT_EQ(cdvd::iop_cd.n_pending, 0) << "the code queued for the dropped callback went with it";
    EXPECT_EQ(sound::iop_sd.spu2_cb, 0x1200);
    EXPECT_EQ(sound::iop_sd.spu2.func, 0x1300);
    EXPECT_EQ(sound::iop_sd.trans[0].func, 0x1600) << "a handler whose argument lay in the module";
    EXPECT_EQ(sound::iop_sd.pending, 0);
    EXPECT_EQ(sound::iop_sd.trans_cb[1], 0x1800) << "a callback outside the module's memory stays";
    EXPECT_FALSE(spu2::spu.blocks[0].on) << "the transfer from the module's memory is stopped";
    EXPECT_TRUE(spu2::spu.blocks[1].on);
}

}  // namespace
