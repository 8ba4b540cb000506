// The unaligned loads and stores: the merges of each offset, the pairs that
// assemble an unaligned word or doubleword, and the side channels of the
// aligned unit they work on.
#include <gtest/gtest.h>

#include "bus_fixture.h"

namespace bus_test {
namespace {

constexpr uint64_t RT = 0xAAAAAAAABBBBBBBBull;

class Unaligned : public Bus {
protected:
    void SetUp() override {
        Bus::SetUp();
        for (uint32_t i = 0; i < 16; i++) mem::ram_base[0x1000 + i] = uint8_t(0x10 + i);
    }
};

TEST_F(Unaligned, WordMergesFollowTheOffset) {
    struct Case {
        uint32_t a;
        uint64_t lwl, lwr;
    } cases[] = {
        {0x1000, 0x0000000010BBBBBBull, 0x0000000013121110ull},
        {0x1001, 0x000000001110BBBBull, 0xAAAAAAAABB131211ull},
        {0x1002, 0x00000000121110BBull, 0xAAAAAAAABBBB1312ull},
        {0x1003, 0x0000000013121110ull, 0xAAAAAAAABBBBBB13ull},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.a);
        EXPECT_EQ(mem::LWL(c.a, RT), c.lwl);
        EXPECT_EQ(mem::LWR(c.a, RT), c.lwr);
    }
    mem::ram_base[0x1004] = 0x94;
    // LWR then LWL assembles the word at 0x1001, sign-extended.
    EXPECT_EQ(mem::LWL(0x1004, mem::LWR(0x1001, RT)), 0xFFFFFFFF94131211ull);
    EXPECT_EQ(mem::LDL(0x1008, mem::LDR(0x1001, RT)), 0x1817161594131211ull);
}

TEST_F(Unaligned, DoublewordMergesFollowTheOffset) {
    EXPECT_EQ(mem::LDL(0x1007, RT), 0x1716151413121110ull);
    EXPECT_EQ(mem::LDL(0x1000, RT), 0x10AAAAAABBBBBBBBull);
    EXPECT_EQ(mem::LDL(0x1003, RT), 0x13121110BBBBBBBBull);
    EXPECT_EQ(mem::LDR(0x1000, RT), 0x1716151413121110ull);
    EXPECT_EQ(mem::LDR(0x1003, RT), 0xAAAAAA1716151413ull);
    EXPECT_EQ(mem::LDR(0x1007, RT), 0xAAAAAAAABBBBBB17ull);
}

TEST_F(Unaligned, StoresMergeIntoTheAlignedUnit) {
    struct Case {
        void (*store)(uint32_t, uint64_t);
        uint32_t a;
        uint64_t after;  // the doubleword at 0x1000
    } cases[] = {
        {mem::SWL, 0x1001, 0x1716151413124433ull}, {mem::SWL, 0x1003, 0x1716151444332211ull},
        {mem::SWR, 0x1001, 0x1716151433221110ull}, {mem::SWR, 0x1000, 0x1716151444332211ull},
        {mem::SDL, 0x1007, 0x8877665544332211ull}, {mem::SDL, 0x1002, 0x1716151413887766ull},
        {mem::SDR, 0x1000, 0x8877665544332211ull}, {mem::SDR, 0x1005, 0x3322111413121110ull},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.a);
        for (uint32_t i = 0; i < 8; i++) mem::ram_base[0x1000 + i] = uint8_t(0x10 + i);
        c.store(c.a, 0x8877665544332211ull);
        EXPECT_EQ(mem::rd64(0x1000), c.after);
    }
    // SWR then SWL stores a whole word at an unaligned address.
    mem::SWR(0x1005, 0xCAFEF00Dull);
    mem::SWL(0x1008, 0xCAFEF00Dull);
    EXPECT_EQ(mem::rd32(0x1005 - 1) >> 8 | uint32_t(mem::rd8(0x1008)) << 24, 0xCAFEF00Du);
}

TEST_F(Unaligned, IoUnitsAreReadThenWrittenBack) {
    cpu::spin_dirty = 0;
    mem::SWR(0x1000F000, 0x1);
    EXPECT_EQ(cpu::spin_dirty, 0u);
    ASSERT_EQ(io_log.size(), 2u);
    EXPECT_FALSE(io_log[0].write);
    EXPECT_EQ(io_log[0].address, 0x1000F000u);
    EXPECT_TRUE(io_log[1].write);
    EXPECT_EQ(io_log[1].size, 4u);
    EXPECT_EQ(io_log[1].value, 1u);
    io_log.clear();
    mem::SWL(0x1000F011, 0xAABBCCDD);
    EXPECT_EQ(cpu::spin_dirty, 1u);
    ASSERT_EQ(io_log.size(), 2u);
    EXPECT_EQ(io_log[1].address, 0x1000F010u);
    EXPECT_EQ(io_log[1].value, 0x4433AABBu);  // the register's upper half kept
    cpu::spin_dirty = 0;
    mem::LDR(0x1000F004, 0);  // the doubleword holds INTC_STAT
    EXPECT_EQ(cpu::spin_dirty, 0u);
}

TEST_F(Unaligned, ScratchpadEndsAtTheLastWholeUnit) {
    for (uint32_t i = 0; i < 8; i++) mem::spr[0x3FF8 + i] = uint8_t(0x30 + i);
    EXPECT_EQ(mem::LDL(0x70003FFF, 0), 0x3736353433323130ull);
    EXPECT_TRUE(io_log.empty());
    mem::LWL(0x70004000, 0);
    EXPECT_EQ(io_log.size(), 1u);
}

TEST_F(Unaligned, WatchesTestTheAlignedAddress) {
    watch(0x00100000, 4);
    mem::SWL(0x00100002, 0x1234);
    ASSERT_EQ(watch_log.size(), 1u);
    EXPECT_EQ(watch_log[0], 0x00100000u);
    mem::SDR(0x000FFFFD, 0);  // the doubleword at 0x000FFFF8 does not start in the watch
    EXPECT_EQ(watch_log.size(), 1u);
}

}  // namespace
}  // namespace bus_test
