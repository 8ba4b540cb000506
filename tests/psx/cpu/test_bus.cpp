// The memory map at its edges: every width at the ends of RAM, its mirrors,
// the scratchpad, the I/O window and the BIOS range, the accesses that split
// into bytes, the isolated cache, the unmapped-access log and ram_touch.
#include <gtest/gtest.h>

#include <cstring>

#include "tests/psx/cpu/r3000_fixture.h"

namespace {

using namespace r3000_test;
namespace cpu = psx::cpu;

// Accesses that reach the bus hooks, kept apart from io_log so that a test can tell which way an
// access went.
std::vector<Io_Access> bus_log;
uint32_t bus_read_rec(uint32_t p, uint32_t size) {
    bus_log.push_back({p, 0, size, false});
    // For example, address 0x1F800401 reads as 0xA1.
    return 0xA0 + (p & 0xF);  // a byte that tells the addresses apart
}
void bus_write_rec(uint32_t p, uint32_t value, uint32_t size) { bus_log.push_back({p, value, size, true}); }

// The bus hooks go in after reset, which empties the hook table.
void reset_bus() {
    reset();
    bus_log.clear();
    cpu::hooks.bus_read = bus_read_rec;
    cpu::hooks.bus_write = bus_write_rec;
}

// The narrow loads are the unsigned ones, so the result compares with the stored bytes without
// sign extension.
uint32_t load(uint32_t a, int size) { return size == 1 ? cpu::lbu(a) : size == 2 ? cpu::lhu(a) : cpu::lw(a); }
void store(uint32_t a, uint32_t v, int size) {
    if (size == 1) cpu::sb(a, v);
    else if (size == 2) cpu::sh(a, v);
    else cpu::sw(a, v);
}

// What a byte of the map holds, seen from the host: RAM and scratchpad
// bytes, the bus hook for the rest.
struct Where {
    enum Kind { Ram, Scratch, Bus, Io, Zero } kind;
    uint32_t index;
};
// A second, plain statement of the memory map, against which the core's loads and stores are
// checked. The tests run in order: the first that matches decides.
Where where(uint32_t a) {
    // Leaves out the segment bits 29 to 31 and needs bits 23 to 28 clear, which gives 8 MiB of
    // mirrors: 0x807FFFFF is index 0x1FFFFF, while 0x00800000 is no longer RAM.
    if ((a & 0x1F800000) == 0) return {Where::Ram, a & 0x1FFFFF};
    // The mask ignores only bit 31, so the scratchpad shows at 0x1F800000 and 0x9F800000, but
    // 0xBF800000 goes to the bus.
    if ((a & 0x7FFFFC00) == 0x1F800000) return {Where::Scratch, a & 0x3FF};
    const uint32_t p = a & 0x1FFFFFFF;
    if (p >= 0x1F801000 && p <= 0x1F802FFF) return {Where::Io, p};
    // The cache control register is compared by its full address, since it has no meaning here
    // once the segment bits are cut off.
    if ((p & 0x1FF80000) == 0x1FC00000 || a == 0xFFFE0130) return {Where::Zero, 0};
    return {Where::Bus, p};
}

TEST(Bus, EveryWidthAtEveryRegionEdgeLandsByteForByte) {
    const uint32_t edges[] = {0x00000000, 0x001FFFFC, 0x001FFFFD, 0x001FFFFE, 0x001FFFFF, 0x007FFFFC, 0x007FFFFF,
                              0x80000000, 0x801FFFFE, 0x807FFFFF, 0xA01FFFFF, 0xA07FFFFD, 0x1F7FFFFF, 0x1F800000,
                              0x1F8003FC, 0x1F8003FD, 0x1F8003FE, 0x1F8003FF, 0x9F8003FF, 0xBF800000, 0x1F800FFF,
                              0x1F801000, 0x1F802FFE, 0x1F802FFF, 0x1F803000, 0x1FBFFFFF, 0x1FC00000, 0x1FC7FFFF,
                              0x1FC80000, 0xFFFE012E, 0xFFFE0130, 0xFFFFFFFF, 0x00800000};
    for (uint32_t a : edges) {
        for (int size : {1, 2, 4}) {
            reset_bus();
            // The product is taken before the XOR, so the value changes with both the width and
            // the address, and a leftover from another place is unlikely to match.
            const uint32_t value = 0x4433221 * uint32_t(size) ^ a;
            store(a, value, size);
            const uint32_t got = load(a, size);
            // An access that starts in RAM or the scratchpad lands byte for
            // byte in the map, splitting where it runs past the end; any
            // other reaches its hook whole, with the physical address.
            const Where first = where(a);
            if (first.kind == Where::Zero) {
                // Reads of the BIOS range and the cache control register give 0
                // with no hook; writes to the BIOS range reach the bus hook.
                EXPECT_EQ(got, 0u);
                EXPECT_TRUE(io_log.empty());
                // The one entry is the store; the load of the BIOS range adds none.
                EXPECT_EQ(bus_log.size(), a == 0xFFFE0130 ? 0u : 1u) << std::hex << a;
                continue;
            }
            if (first.kind == Where::Io || first.kind == Where::Bus) {
                const std::vector<Io_Access>& log = first.kind == Where::Io ? io_log : bus_log;
                // One entry for the store and one for the load, in that order.
                ASSERT_EQ(log.size(), 2u) << std::hex << a;
                EXPECT_TRUE(log[0].write && log[0].p == first.index && log[0].size == uint32_t(size));
                // A shift by 32 is undefined in C++, so the four-byte mask is written out; for two
                // bytes the shift gives 0xFFFF.
                EXPECT_EQ(log[0].value, value & (size == 4 ? 0xFFFFFFFF : (1u << (8 * size)) - 1)) << std::hex << a;
                continue;
            }
            for (int i = 0; i < size; i++) {
                const uint32_t b = a + uint32_t(i);
                const uint8_t vb = uint8_t(value >> (8 * i)), gb = uint8_t(got >> (8 * i));
                // Each byte is looked up by itself: a word at 0x1F8003FE has two bytes in the
                // scratchpad and two on the bus, and a halfword at 0x001FFFFF ends at RAM index 0.
                const Where w = where(b);
                SCOPED_TRACE(testing::Message() << std::hex << "address " << a << " size " << size << " byte " << i);
                switch (w.kind) {
                case Where::Ram: EXPECT_EQ(cpu::ram[w.index], vb); EXPECT_EQ(gb, vb); break;
                case Where::Scratch: EXPECT_EQ(cpu::scratch[w.index], vb); EXPECT_EQ(gb, vb); break;
                default: {
                    // A split byte beyond the end reaches the bus alone.
                    bool covered = false;
                    for (const Io_Access& x : bus_log) covered |= x.write && x.p == (b & 0x1FFFFFFF) && x.size == 1;
                    EXPECT_TRUE(covered);
                    break;
                }
                }
            }
        }
    }
}

TEST(Bus, ScratchpadWordPastItsEndReadsTheRestThroughTheBus) {
    reset_bus();
    cpu::scratch[0x3FE] = 0x11;
    cpu::scratch[0x3FF] = 0x22;
    // The low bytes 0x11 and 0x22 come from the scratchpad, then the hook gives 0xA0 for
    // 0x1F800400 and 0xA1 for 0x1F800401.
    EXPECT_EQ(cpu::lw(0x1F8003FE), 0xA1A02211u);
    ASSERT_EQ(bus_log.size(), 2u);
    EXPECT_EQ(bus_log[0].p, 0x1F800400u);
    EXPECT_EQ(bus_log[1].p, 0x1F800401u);
    EXPECT_EQ(bus_log[0].size, 1u);
}

TEST(Bus, RamAccessPastTheEndWrapsToTheMirrorsStart) {
    reset_bus();
    cpu::sw(0x801FFFFE, 0xDDCCBBAA);
    EXPECT_EQ(cpu::ram[0x1FFFFE], 0xAA);
    EXPECT_EQ(cpu::ram[0x1FFFFF], 0xBB);
    EXPECT_EQ(cpu::ram[0], 0xCC);
    EXPECT_EQ(cpu::ram[1], 0xDD);
    EXPECT_EQ(cpu::lw(0x001FFFFE), 0xDDCCBBAAu);
    // The low byte is 0xBB at the last address and the high byte 0xCC at index 0; 0xCCBB is then
    // sign-extended.
    EXPECT_EQ(cpu::lh(0x001FFFFF), 0xFFFFCCBBu);
    EXPECT_TRUE(bus_log.empty());
}

TEST(Bus, FixedAnswersNeedNoHook) {
    reset_bus();
    testing::internal::CaptureStderr();
    EXPECT_EQ(cpu::lw(0xBFC00000), 0u);
    EXPECT_EQ(cpu::lw(0x1FC7FFFC), 0u);
    EXPECT_EQ(cpu::lw(0xFFFE0130), 0u);
    cpu::sw(0xFFFE0130, 5);
    EXPECT_TRUE(bus_log.empty());
    // A neighbour of the cache control register gets no fixed answer and goes to the bus hook.
    cpu::sw(0xFFFE0144, 7);
    ASSERT_EQ(bus_log.size(), 1u);
    EXPECT_EQ(bus_log[0].p, 0x1FFE0144u) << "the bus sees the physical address";
    EXPECT_TRUE(bus_log[0].write);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(Bus, IsolatedCacheDropsStoresSilently) {
    // Plain reset leaves the bus hooks empty, so the store to 0x1F000000 below has no hook to take
    // it and must still print nothing.
    reset();
    cpu::cop0.sr = cpu::SR_ISC;
    cpu::ram[0x100] = 0x5A;
    testing::internal::CaptureStderr();
    cpu::sw(0x100, 0xFFFFFFFF);
    cpu::sb(0x80000100, 0);
    cpu::sw_u(0x101, 0);
    cpu::sw(0x1F000000, 1);
    EXPECT_EQ(cpu::ram[0x100], 0x5A);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(Bus, UnmappedLogCountsAfterSixtyFourAddresses) {
    reset();
    testing::internal::CaptureStderr();
    // Of 66 new addresses, 64 get a line, the 65th prints the notice and the 66th prints nothing.
    for (uint32_t k = 0; k < 66; k++) cpu::lw(0x10000000 + 4 * k);
    cpu::lw(0x10000000);
    cpu::sw(0x10000000, 9);  // seen already as a read
    cpu::sw(0x10001000, 9);
    const std::string log = testing::internal::GetCapturedStderr();
    size_t lines = 0;
    for (char c : log) lines += c == '\n';
    // The last line is the write to 0x10001000: a new write address is still logged after the
    // reads have used up their 64.
    EXPECT_EQ(lines, 64u + 1 + 1);
    EXPECT_NE(log.find("bus: read32 from unmapped 0x10000000 (present 0, ra 00000000)"), std::string::npos)
        << log.substr(0, 200);
    EXPECT_NE(log.find("bus: unmapped reads: 64 addresses logged, more only counted"), std::string::npos);
    EXPECT_EQ(log.find("0x10000100"), std::string::npos) << "the 65th address is only counted";
    EXPECT_NE(log.find("bus: write32 0x9 to unmapped 0x10001000"), std::string::npos);
    testing::internal::CaptureStderr();
    cpu::unmapped_summary();
    // 66 reads in the loop and one repeat make 67; the logged accesses are 64 reads and one write.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "bus: unmapped accesses: 67 reads, 2 writes, 65 logged\n");
}

// At file scope because the hook below is a lambda without captures.
int pages_written[cpu::PAGES];
TEST(Bus, ArmedPagesAreHitOnceByStoresAndRamTouch) {
    reset();
    std::memset(pages_written, 0, sizeof pages_written);
    cpu::hooks.page_written = [](uint32_t page) { pages_written[page]++; };
    cpu::ram_armed[3] = 1;
    cpu::sw(0x3004, 1);
    cpu::sw(0x3008, 1);
    EXPECT_EQ(cpu::page_gen[3], 1) << "the second store finds the page disarmed";
    EXPECT_EQ(cpu::ram_armed[3], 0);

    cpu::ram_armed[511] = 1;
    cpu::ram_armed[0] = 1;
    cpu::ram_armed[5] = 1;
    // Covers 0x1FF800 to 0x1FFFFF and then 0 to 0x7FF, so pages 511 and 0.
    cpu::ram_touch(0x801FF800, 0x1000);  // the last page and, wrapping, the first
    EXPECT_EQ(cpu::page_gen[511], 1);
    EXPECT_EQ(cpu::page_gen[0], 1);
    EXPECT_EQ(cpu::ram_armed[5], 1);
    cpu::ram_touch(0x1F800000, 0x400);  // the scratchpad: nothing
    // A length of zero hits no page, even though page 5 is armed.
    cpu::ram_touch(0x5000, 0);
    EXPECT_EQ(cpu::ram_armed[5], 1);
    cpu::ram_touch(0x4FFF, 2);  // two pages, one armed
    EXPECT_EQ(cpu::page_gen[5], 1);
    EXPECT_EQ(cpu::page_gen[4], 0);
    EXPECT_EQ(pages_written[5], 1);
    // One byte more than the 2 MiB of RAM. The call runs in a child process, so its exit does not
    // end the test.
    EXPECT_EXIT(cpu::ram_touch(0, 0x200001), testing::ExitedWithCode(1), "fatal: RAM write wider than RAM");
}

TEST(Bus, UnalignedWordHelpersSplitAtPageEnds) {
    reset();
    for (uint32_t k = 0; k < 8; k++) cpu::ram[0xFFC + k] = uint8_t(0x10 + k);
    EXPECT_EQ(cpu::lw_u(0xFFD), 0x14131211u);
    EXPECT_EQ(cpu::lw_u(0xFFE), 0x15141312u) << "across the page end through the left and right pair";
    cpu::ram_armed[1] = 1;
    // The bytes D4 and C3 land at 0xFFE and 0xFFF, B2 and A1 at 0x1000 and 0x1001; the part on the
    // second page must disarm it.
    cpu::sw_u(0xFFE, 0xA1B2C3D4);
    EXPECT_EQ(cpu::lw(0xFFC), 0xC3D41110u);
    EXPECT_EQ(cpu::lw(0x1000), 0x1716A1B2u);
    EXPECT_EQ(cpu::page_gen[1], 1);
}

}  // namespace
