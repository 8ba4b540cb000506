// Host-served IOP library rows on their own: the interrupt-state word that
// intrman stores, and the heap library's walks over a block chain that guest
// code has bent into a cycle.
#include <gtest/gtest.h>
#include <unistd.h>

#include "ps2/iop/loader/loader.h"
#include "tests/ps2/iop/iop_machine.h"

namespace {

namespace cpu = psx::cpu;
using namespace ps2::iop;
using namespace ps2::iop::loader;

void regs(uint32_t a0, uint32_t a1 = 0) { cpu::state.r[4] = int32_t(a0), cpu::state.r[5] = int32_t(a1); }

TEST(IopHostLibs, IntrmanStoresWhetherInterruptsWereOn) {
    iop_test::fresh_iop();
    ASSERT_FALSE(intr_off_get());
    iop_wr32(0x1100, 0x55);
    regs(0x1100);
    EXPECT_EQ(hle_fn("intrman", 17), TH_SERVED | 0);
    EXPECT_EQ(iop_rd32(0x1100), 1u);
    EXPECT_TRUE(intr_off_get());
    EXPECT_EQ(hle_fn("intrman", 17), TH_SERVED | uint32_t(-102));
    EXPECT_EQ(iop_rd32(0x1100), 0u);
    regs(0);
    EXPECT_EQ(hle_fn("intrman", 17), TH_SERVED | uint32_t(-102));
    EXPECT_TRUE(intr_off_get());
    regs(1);
    EXPECT_EQ(hle_fn("intrman", 18), TH_SERVED | 0);
    EXPECT_FALSE(intr_off_get());
}

TEST(IopHostLibs, HeapWalksEndOnACyclicChain) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    iop_test::fresh_iop();
    const size_t blocks = sys_blocks.size();
    const uint32_t heap = uint32_t(heaplib_fn(4));
    ASSERT_NE(heap, 0u);
    regs(heap, 16);
    const uint32_t b = uint32_t(heaplib_fn(6)) - 8;
    iop_wr32(b, b);  // the block's next link points at itself
    // Both walks run in a child process that an alarm stops should either
    // of them follow the cycle for ever. Freeing an address that is no
    // block's gives up; deleting the heap frees the block and the head.
    EXPECT_EXIT(
        {
            alarm(3);
            regs(heap, 0x1000);
            bool ok = heaplib_fn(7) == (TH_SERVED | uint32_t(-1)) && sys_blocks.size() == blocks + 2;
            regs(heap);
            ok = ok && heaplib_fn(5) == TH_SERVED && sys_blocks.size() == blocks;
            _exit(ok ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

}  // namespace
