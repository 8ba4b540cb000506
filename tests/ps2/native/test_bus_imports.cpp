// The memory procedures that generated code calls: register operands by
// number, the direct fast path for RAM and the scratchpad, and the fall back
// to the bus while a watch is set or a code page is marked.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "ps2/mem/mem.h"
#include "ps2/native/native.h"

namespace {

using namespace ps2;

std::vector<uint32_t> hits;
void record_hit(uint32_t a, const void*) { hits.push_back(a); }

class Imports : public ::testing::Test {
protected:
    // Memory, registers and hits are globals shared by the tests, so each starts from zero.
    // Clearing 2 MB covers every RAM address used below.
    void SetUp() override {
        mem::ram_init();
        std::memset(mem::ram_base, 0, 0x200000);
        std::memset(mem::spr, 0, sizeof mem::spr);
        std::memset(mem::code_pages, 0, sizeof mem::code_pages);
        mem::watch_hit = record_hit;
        hits.clear();
        for (uint32_t n = 0; n < 32; n++) cpu::gpr(n)->q = 0;
    }
    // A watch or a lowered fast_lim left behind would change the path of the next test's stores.
    void TearDown() override {
        mem::watch_lo = mem::watch_len = 0;
        mem::watch_on = 0;
        mem::fast_lim = mem::FAST_LIM_OPEN;
    }
};

TEST_F(Imports, NarrowLoadsExtendAsTheirNamesSay) {
    // Little-endian, so 0x1000 to 0x1003 hold 7F FF 80 81: the byte at 0x1001 is negative when
    // signed, the one at 0x1000 is not.
    mem::wr32(0x1000, 0x8180FF7F);
    EXPECT_EQ(ps2::native::rd8(0x1001), 0xFFu);
    EXPECT_EQ(ps2::native::rd8s(0x1001), 0xFFFFFFFFu);
    EXPECT_EQ(ps2::native::rd8s(0x1000), 0x7Fu);
    EXPECT_EQ(ps2::native::rd16(0x1002), 0x8180u);
    EXPECT_EQ(ps2::native::rd16s(0x1002), 0xFFFF8180u);
    // 0x80001000 names the same RAM as 0x1000. Only the low half 0x5678 is stored, and 0x8180
    // above it stays.
    ps2::native::wr16(0x80001000, 0x12345678);
    EXPECT_EQ(ps2::native::rd32(0x1000), 0x81805678u);
}

TEST_F(Imports, DoublewordsAndQuadwordsMoveWholeRegisters) {
    cpu::gpr(8)->d[0] = 0x1122334455667788ull;
    cpu::gpr(8)->d[1] = 0x99AABBCCDDEEFF00ull;
    ps2::native::sd(0x2000, 8);
    ps2::native::ld(0x2000, 9);
    EXPECT_EQ(cpu::gpr(9)->d[0], 0x1122334455667788ull);
    EXPECT_EQ(cpu::gpr(9)->d[1], 0u);  // d[1] keeps its value
    ps2::native::sq(0x300C, 8);  // the low four bits are ignored
    EXPECT_EQ(mem::rd64(0x3008), 0x99AABBCCDDEEFF00ull);
    ps2::native::lq(0x3004, 10);
    EXPECT_EQ(cpu::gpr(10)->q, cpu::gpr(8)->q);
    // 0x3000 still holds register 8's quadword, so a skipped store would show.
    ps2::native::sq(0x3000, 0);  // register 0 stores zero
    EXPECT_EQ(mem::rd128(0x3000), mem::u128(0));
    ps2::native::lq(0x70000000, 0);  // and is never written
    EXPECT_EQ(cpu::gpr(0)->q, mem::u128(0));

    // The scratchpad takes the fast path as well.
    ps2::native::sd(0x70000010, 8);
    EXPECT_EQ(mem::rd64(0x70000010), 0x1122334455667788ull);
}

TEST_F(Imports, WatchesAndCodeMarksSendStoresThroughTheBus) {
    mem::code_pages_mark(0x4000, 4);
    uint32_t epoch = mem::code_epoch;
    cpu::gpr(8)->d[0] = 5;
    ps2::native::sd(0x4000, 8);
    // Index 4 is 0x4000 / 0x1000. One store into the marked page clears the mark and raises the
    // epoch by one.
    EXPECT_EQ(mem::code_pages[4], 0);
    EXPECT_EQ(mem::code_epoch, epoch + 1);

    // The watch covers 0x5000 to 0x5003; fast_lim at 0 keeps stores off the direct path, so the
    // bus can compare them with it.
    mem::watch_lo = 0x5000;
    mem::watch_len = 4;
    mem::watch_on = 1;
    mem::fast_lim = 0;
    ps2::native::sd(0x80005000, 8);
    ps2::native::sq(0x00004FF8, 8);  // the block at 0x4FF0 ends before the watch
    ps2::native::sq(0x2000500C, 8);
    ps2::native::swl(0x5003, 8);
    ps2::native::sd(0x70001000, 8);
    // A hit carries the address aligned to the access but with its segment bits kept: 0x2000500C
    // becomes 0x20005000, and swl at 0x5003 reports its word, 0x5000.
    EXPECT_EQ(hits, (std::vector<uint32_t>{0x80005000, 0x20005000, 0x5000}));
    ps2::native::ld(0x5000, 9);
    // Watched stores still reach memory.
    EXPECT_EQ(cpu::gpr(9)->d[0], 5u);
}

TEST_F(Imports, VectorRegistersLoadAndStoreThroughVu0) {
    uint8_t q[16];
    for (int i = 0; i < 16; i++) q[i] = uint8_t(0xA0 + i);
    mem::wr128(0x6000, q);
    ps2::native::lqc2(0x6008, 3);
    EXPECT_EQ(std::memcmp(vu::vu0_vf(3), q, 16), 0);
    ps2::native::sqc2(0x70000020, 3);
    EXPECT_EQ(std::memcmp(mem::spr + 0x20, q, 16), 0);
    // 0x6000 holds nonzero bytes, so a load that did write vf0 would be seen.
    ps2::native::lqc2(0x6000, 0);  // vf0 stays (0, 0, 0, 1)
    const uint32_t one[4] = {0, 0, 0, 0x3F800000};
    EXPECT_EQ(std::memcmp(vu::vu0_vf(0), one, 16), 0);
}

TEST_F(Imports, UnalignedImportsMergeIntoTheRegister) {
    mem::wr64(0x7000, 0x1716151413121110ull);
    cpu::gpr(4)->d[0] = 0xAAAAAAAABBBBBBBBull;
    cpu::gpr(4)->d[1] = 7;
    // Bytes 11 12 13 from 0x7001 to 0x7003 fill the low three; BB and the upper word stay.
    ps2::native::lwr(0x7001, 4);
    EXPECT_EQ(cpu::gpr(4)->d[0], 0xAAAAAAAABB131211ull);
    // Byte 14 completes the word, which is then sign-extended, so the upper AAAAAAAA becomes zero.
    ps2::native::lwl(0x7004, 4);
    EXPECT_EQ(cpu::gpr(4)->d[0], 0x14131211ull);
    ps2::native::ldl(0x7007, 4);
    ps2::native::ldr(0x7000, 4);
    EXPECT_EQ(cpu::gpr(4)->d[0], 0x1716151413121110ull);
    EXPECT_EQ(cpu::gpr(4)->d[1], 7u);
    cpu::gpr(5)->d[0] = 0xCAFEF00D;
    ps2::native::swr(0x7101, 5);
    ps2::native::swl(0x7104, 5);
    // swr put 0D F0 FE at 0x7101 to 0x7103 and swl put CA at 0x7104; the shift drops the byte at
    // 0x7100.
    EXPECT_EQ(mem::rd32(0x7100) >> 8 | uint32_t(mem::rd8(0x7104)) << 24, 0xCAFEF00Du);
    cpu::gpr(5)->d[0] = 0x8877665544332211ull;
    ps2::native::sdr(0x7200, 5);
    EXPECT_EQ(mem::rd64(0x7200), 0x8877665544332211ull);
    // At the last byte of a doubleword sdl stores all eight bytes, as sdr does at the first.
    ps2::native::sdl(0x7307, 5);
    EXPECT_EQ(mem::rd64(0x7300), 0x8877665544332211ull);
}

}  // namespace
