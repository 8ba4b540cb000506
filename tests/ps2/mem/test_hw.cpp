// The hardware-register dispatch: the write rules of the interrupt
// controller, the DMA status and channel controls, the GS registers, the
// timers, the character port and the unmapped-access report.
#include <gtest/gtest.h>

#include "core/core_snap.h"

#include <string>

#include "ps2/cpu/cpu_calls.h"
#include "ps2/mem/mem.h"
#include "ps2/mem/mem_hw.h"
#include "ps2/vu/vu.h"

namespace {

using namespace ps2;

class Hw : public ::testing::Test {
protected:
    void SetUp() override {
        // The unmapped-access report keeps its addresses in the snapshot heap.
        if (!core::snap_heap.head) core::snap_init(core::SNAP_HEAP_SIZE);
        mem::ram_init();
        std::memset(mem::hwregs, 0, sizeof mem::hwregs);
        std::memset(mem::gsregs, 0, sizeof mem::gsregs);
        mem::intc_stat = mem::intc_mask = mem::intc_pending = mem::dmac_stat = 0;
        mem::gs_csr = 0;
        mem::gs_imr = 0x7F00;
        for (uint32_t t = 0; t < mem::TIMERS; t++) {
            mem::timer_origin[t] = 0;
            mem::timer_next[t] = mem::TIMER_NONE;
        }
        cpu::state.cycles = 1000;
        cpu::state.next_event = ~0ull;
        cpu::in_interrupt = false;
        cpu::debug_level = 0;
    }
    static void advance(uint64_t n) { cpu::state.cycles += n; }
    static uint32_t tmode(uint32_t t) { return *mem::hw_word(0x10000010 + t * 0x800); }
};

TEST_F(Hw, StatusRegistersFollowTheirWriteRules) {
    struct Case {
        const char* what;
        uint32_t address;
        uint32_t* reg;
        uint32_t before;
        uint32_t value;
        uint32_t after;
    } cases[] = {
        {"INTC_STAT clears ones", 0x1000F000, &mem::intc_stat, 0x1FFFF, 0xFFFF, 0x10000},
        {"INTC_STAT keeps zeros", 0xB000F000, &mem::intc_stat, 0x0204, 0x0200, 0x0004},
        {"INTC_MASK flips ones", 0x1000F010, &mem::intc_mask, 0x0000, 0x0200, 0x0200},
        {"INTC_MASK flips back", 0x1000F010, &mem::intc_mask, 0x0200, 0x0200, 0x0000},
        {"D_STAT clears CIS, flips CIM", 0x1000E010, &mem::dmac_stat, 0x00000003, 0x00010001, 0x00010002},
        {"D_STAT flips CIM off", 0x1000E010, &mem::dmac_stat, 0x03FF0000, 0x00010000, 0x03FE0000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        *c.reg = c.before;
        mem::intc_pending = c.reg == &mem::intc_stat ? c.before : 0;
        mem::wr32(c.address, c.value);
        EXPECT_EQ(*c.reg, c.after);
        if (c.reg == &mem::intc_stat) {
            EXPECT_EQ(mem::intc_pending, c.after);
        }
        EXPECT_EQ(mem::rd32(c.address), c.after);
    }
}

TEST_F(Hw, RaisingAnInterruptMakesTheEventStepDueOutsideInterrupts) {
    mem::intc_raise(9);
    EXPECT_EQ(mem::intc_stat, 0x200u);
    EXPECT_EQ(mem::intc_pending, 0x200u);
    EXPECT_EQ(cpu::state.next_event, 1000u);
    cpu::state.next_event = ~0ull;
    cpu::in_interrupt = true;
    mem::intc_raise(2);
    EXPECT_EQ(mem::intc_stat, 0x204u);
    EXPECT_EQ(cpu::state.next_event, ~0ull);
    mem::intc_raise(32);
    EXPECT_EQ(mem::intc_stat, 0x204u);
}

TEST_F(Hw, GsCsrAndImr) {
    mem::gs_csr = 0x1F;
    EXPECT_EQ(mem::rd32(0x12001000), 0x551B001Fu);
    mem::wr32(0x12001000, 0x3);
    EXPECT_EQ(mem::gs_csr, 0x1Cu);

    mem::gs_csr = 1;
    mem::wr32(0x12001010, 0x7E00);  // unmasks SIGNAL while it is pending
    EXPECT_EQ(mem::intc_stat, 1u);
    EXPECT_EQ(mem::gs_imr, 0x7E00u);
    mem::intc_stat = 0;
    mem::wr32(0x12001010, 0x7F00);
    mem::wr32(0x12001010, 0x7F00);
    EXPECT_EQ(mem::intc_stat, 0u);
    EXPECT_EQ(mem::rd32(0x12001010), 0x7F00u);

    mem::wr64(0x12000040, 0x1122334455667788ull);
    EXPECT_EQ(mem::rd64(0x12000044), 0x1122334455667788ull);  // the low three bits are ignored
}

TEST_F(Hw, ChannelControlsStartStopAndProtectRunningChannels) {
    // SIF0 waits for the IOP's next packet: a start with nothing queued
    // signals nothing (the SIF's delivery ends it). SIF2 ends at once.
    mem::wr32(0x1000C000, mem::CHCR_STR | 0x5);
    EXPECT_EQ(*mem::dma_reg(5, 0), mem::CHCR_STR | 0x5u);
    EXPECT_EQ(mem::dmac_stat, 0u);
    mem::wr32(0x1000C000, 0x5);
    mem::wr32(0x1000C800, mem::CHCR_STR | 0x5);
    EXPECT_EQ(*mem::dma_reg(7, 0), 0x5u);
    EXPECT_EQ(mem::dmac_stat, 1u << 7);
    EXPECT_EQ(cpu::state.next_event, 1000u);

    // A byte write of STR to CHCR + 1 sets it without starting the channel.
    mem::dmac_stat = 0;
    mem::wr8(0x1000C401, 0x01);
    EXPECT_EQ(*mem::dma_reg(6, 0), mem::CHCR_STR);
    EXPECT_EQ(mem::dmac_stat, 0u);

    // VIF0 keeps running while its VIF is stalled; only its STR bit can
    // change while it runs.
    ps2::vu::vifs[0].stalled = true;
    mem::wr32(0x10008000, mem::CHCR_STR | 0x44);
    EXPECT_EQ(*mem::dma_reg(0, 0), mem::CHCR_STR | 0x44);
    mem::wr32(0x10008000, mem::CHCR_STR | 0xFF);
    EXPECT_EQ(*mem::dma_reg(0, 0), mem::CHCR_STR | 0x44);
    mem::wr32(0x10008000, 0xFF);
    EXPECT_EQ(*mem::dma_reg(0, 0), 0x44u);
    ps2::vu::vifs[0].stalled = false;

    mem::dma_end(3);
    EXPECT_EQ(mem::dmac_stat & (1u << 3), 1u << 3);
    mem::wr32(0x10008010, 0x12340);  // MADR is a plain register
    EXPECT_EQ(*mem::dma_reg(0, 0x10), 0x12340u);
}

TEST_F(Hw, DmaStartLogsAtDebugLevelTwo) {
    cpu::debug_level = 2;
    *mem::dma_reg(7, 0x30) = 0xABC0;
    ::testing::internal::CaptureStderr();
    mem::wr32(0x1000C800, mem::CHCR_STR);
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "dma: start ch 7 chcr 00000100 tadr 0000abc0\n");
}

using Hw_Death = Hw;
TEST_F(Hw_Death, ChannelNumbersAboveNineAreBrokenInvariants) {
    EXPECT_DEATH(mem::dma_reg(10, 0), "dma_reg: ch is a DMA_\\* channel");
    EXPECT_DEATH(mem::dma_end(12), "dma_reg: ch is a DMA_\\* channel");
}

TEST_F(Hw, TimersCountAtTheirDivisors) {
    mem::wr32(0x10000810, mem::T_CUE);  // timer 1, CLKS 0: one per 2 cycles
    mem::wr32(0x10000800, 0);
    advance(200);
    EXPECT_EQ(mem::rd32(0x10000800), 100u);
    mem::wr32(0x10000810, mem::T_CUE | 1);  // CLKS 1: the count goes on from 100
    EXPECT_EQ(mem::rd32(0x10000800), 100u);
    advance(31);
    EXPECT_EQ(mem::rd32(0x10000800), 100u);
    advance(1);
    EXPECT_EQ(mem::rd32(0x10000800), 101u);
    struct Case {
        uint32_t clks;
        uint64_t cycles;
        uint32_t count;
    } cases[] = {{0, 2, 1}, {1, 32 * 7, 7}, {2, 512 * 3 + 511, 3}, {3, 18779 * 2, 2}, {0, 2 * 0x10005, 5}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.clks);
        mem::wr32(0x10001010, mem::T_CUE | c.clks);  // timer 2
        mem::wr32(0x10001000, 0);
        advance(c.cycles);
        EXPECT_EQ(mem::timer_count(2), c.count);
        EXPECT_EQ(mem::rd16(0x10001000), c.count);
    }
    // The count runs whether or not CUE is set, and T_MODE keeps bits 0-9.
    mem::wr32(0x10001810, 0xF003);
    EXPECT_EQ(tmode(3), 0x003u);
}

TEST_F(Hw, CompareAndOverflowEventsRaiseTheirLinesOnce) {
    // CMPE with the count already at T_COMP: the next compare is a period later.
    mem::wr32(0x10000020, 100);
    mem::wr32(0x10000000, 100);
    mem::wr32(0x10000010, mem::T_CUE | mem::T_CMPE);
    EXPECT_EQ(mem::timer_next[0], mem::timer_origin[0] + 2 * (0x10000ull + 100));
    EXPECT_EQ(cpu::state.next_event, mem::timer_next[0]);

    uint64_t due = mem::timer_next[0];
    cpu::state.cycles = due;
    mem::timer_fire(due);
    EXPECT_EQ(mem::intc_stat, 1u << 9);
    EXPECT_EQ(tmode(0) & mem::T_EQUF, mem::T_EQUF);
    // A second compare while EQUF is still set raises nothing.
    mem::intc_stat = 0;
    due = mem::timer_next[0];
    EXPECT_EQ(due, mem::timer_origin[0] + 2 * (0x20000ull + 100));
    cpu::state.cycles = due;
    mem::timer_fire(due);
    EXPECT_EQ(mem::intc_stat, 0u);
    // Writing one to EQUF clears it; the next compare raises again.
    mem::wr32(0x10000010, mem::T_CUE | mem::T_CMPE | mem::T_EQUF);
    EXPECT_EQ(tmode(0) & mem::T_EQUF, 0u);
    due = mem::timer_next[0];
    cpu::state.cycles = due;
    mem::timer_fire(due);
    EXPECT_EQ(mem::intc_stat, 1u << 9);

    // ZRET: the count restarts at 0 at the compare tick.
    mem::wr32(0x10000820, 50);
    mem::wr32(0x10000810, mem::T_CUE | mem::T_ZRET | 1);
    mem::wr32(0x10000800, 0);
    uint64_t start = cpu::state.cycles;
    EXPECT_EQ(mem::timer_next[1], start + 32 * 50);
    cpu::state.cycles = start + 32 * 50 + 32 * 3;
    mem::timer_fire(cpu::state.cycles);
    EXPECT_EQ(mem::timer_count(1), 3u);
    EXPECT_EQ(mem::intc_stat & (1u << 10), 0u);  // ZRET alone raises nothing
    EXPECT_EQ(mem::timer_next[1], start + 32 * 100);

    // OVFE: the overflow from 0xFFF0 comes 16 ticks later and raises line 12.
    mem::wr32(0x10001810, mem::T_CUE | mem::T_OVFE);
    mem::wr32(0x10001800, 0xFFF0);
    start = cpu::state.cycles;
    EXPECT_EQ(mem::timer_next[3], start + 2 * 16);
    cpu::state.cycles = start + 2 * 16 + 1;
    mem::timer_fire(cpu::state.cycles);
    EXPECT_EQ(mem::intc_stat & (1u << 12), 1u << 12);
    EXPECT_EQ(tmode(3) & mem::T_OVFF, mem::T_OVFF);
    EXPECT_EQ(mem::timer_count(3), 0u);
    EXPECT_EQ(mem::timer_next[3], start + 2 * (16 + 0x10000ull));
}

TEST_F(Hw, TimerSchedulingLeavesNextEventAloneInsideInterrupts) {
    cpu::in_interrupt = true;
    mem::wr32(0x10000010, mem::T_CUE | mem::T_OVFE);
    EXPECT_NE(mem::timer_next[0], mem::TIMER_NONE);
    EXPECT_EQ(cpu::state.next_event, ~0ull);
    // Without CUE, or with no event enabled, nothing is scheduled.
    mem::wr32(0x10000010, mem::T_OVFE);
    EXPECT_EQ(mem::timer_next[0], mem::TIMER_NONE);
    mem::wr32(0x10000010, mem::T_CUE);
    EXPECT_EQ(mem::timer_next[0], mem::TIMER_NONE);
}

TEST_F(Hw, TheCharacterPortEscapesControlBytes) {
    ::testing::internal::CaptureStderr();
    for (char c : std::string("Hi\x1b[2J\tok\r\x7f\n")) mem::wr32(0x1000F180, uint8_t(c));
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "Hi\\x1b[2J\\tok\\r\\x7f\n");
    EXPECT_EQ(mem::rd32(0x1000F180), 0u);  // nothing stored; an ordinary read
    mem::hwregs[0xF180] = 0x41;
    EXPECT_EQ(mem::rd32(0x1000F180), 0x41u);
}

TEST_F(Hw, GenericRegistersKeepTheirBytesAndStayInsideThePage) {
    mem::wr64(0x10003C80, 0x1122334455667788ull);  // a VIF1 register
    EXPECT_EQ(mem::rd16(0x10003C82), 0x5566u);
    EXPECT_EQ(mem::rd32(0x10003C84), 0x11223344u);
    mem::wr64(0x1000FFFE, 0xAABBCCDDEEFF0102ull);  // runs off the page's end
    EXPECT_EQ(mem::hwregs[0xFFFE], 0x02);
    EXPECT_EQ(mem::hwregs[0xFFFF], 0x01);
    uint8_t q[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    mem::wr128(0x10003C90, q);
    mem::u128 back = mem::rd128(0x10003C90);
    EXPECT_EQ(std::memcmp(&back, q, 16), 0);
}

TEST_F(Hw, UnmappedAddressesAreLoggedOnceUpToSixtyFour) {
    ::testing::internal::CaptureStderr();
    for (uint32_t i = 0; i < 65; i++) EXPECT_EQ(mem::rd32(0x14000000 + 4 * i), 0u);
    mem::rd32(0x14000000);
    mem::wr32(0xB4000000, 1);  // reported without the segment bits
    mem::wr32(0x15000000, 1);
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("ee: unmapped read at 14000000\n"), std::string::npos);
    EXPECT_NE(err.find("ee: unmapped read at 140000fc\n"), std::string::npos);
    EXPECT_EQ(err.find("ee: unmapped read at 14000100\n"), std::string::npos);
    EXPECT_NE(err.find("ee: unmapped reads: 64 addresses logged, more only counted\n"), std::string::npos);
    EXPECT_NE(err.find("ee: unmapped write at 15000000\n"), std::string::npos);
    size_t lines = 0;
    for (char c : err) lines += c == '\n';
    EXPECT_EQ(lines, 64u + 1 + 1);  // 0x14000000 already seen for the write
    ::testing::internal::CaptureStderr();
    cpu::unmapped_stats();
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "ee: unmapped accesses: 66 reads, 2 writes, 65 logged\n");
}

}  // namespace
