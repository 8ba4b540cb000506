// The R3000 core bound as the IOP: the upper scratchpad window, the
// scratchpad base register, the once-per-address note of unmapped I/O, the
// host's word access to IOP RAM and the stops for what the IOP never serves.
#include <gtest/gtest.h>

#include <cstring>

#include "tests/ps2/iop/iop_machine.h"

namespace {

namespace cpu = psx::cpu;
using namespace ps2::iop;

TEST(IopCpu, UpperScratchpadWindowHoldsWhatFitsInIt) {
    iop_test::fresh_iop();
    testing::internal::CaptureStderr();
    cpu::sw(0x1F800FFE, 0x11223344);  // would run past 0x1F801000: noted
    cpu::sh(0x1F800FFE, 0xBEEF);      // fits: the last two bytes
    cpu::sw(0x1F800400, 0xA1B2C3D4);  // the first word of the window
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(log, "iop: unmapped io write32 1f800ffe\n");
    EXPECT_EQ(iop_spad_hi[SPAD_HI_SIZE - 2], 0xEF);
    EXPECT_EQ(iop_spad_hi[SPAD_HI_SIZE - 1], 0xBE);
    EXPECT_EQ(cpu::lhu(0x9F800FFE), 0xBEEFu);
    EXPECT_EQ(cpu::lw(0x1F800400), 0xA1B2C3D4u);
    // The core's own scratchpad runs into the window one byte at a time.
    cpu::sw(0x1F8003FE, 0x55667788);
    EXPECT_EQ(cpu::scratch[0x3FE], 0x88);
    EXPECT_EQ(iop_spad_hi[0], 0x66);
    EXPECT_EQ(iop_spad_hi[1], 0x55);
    EXPECT_EQ(cpu::lw(0x1F8003FE), 0x55667788u);
}

TEST(IopCpu, ScratchpadBaseRegisterTakesWordsOnly) {
    iop_test::fresh_iop();
    testing::internal::CaptureStderr();
    cpu::sh(0xFFFE0144, 0x1234);
    EXPECT_EQ(iop_spad_base, 0u);
    cpu::sw(0xFFFE0144, 0x1F800000);
    EXPECT_EQ(cpu::lw(0xFFFE0144), 0x1F800000u);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "iop: unmapped io write16 1ffe0144\n");
}

TEST(IopCpu, UnmappedIoIsNotedOncePerAddress) {
    iop_test::fresh_iop();
    testing::internal::CaptureStderr();
    EXPECT_EQ(cpu::lw(0x1F801070), 0u);
    EXPECT_EQ(cpu::lw(0xBF801070), 0u);
    cpu::sw(0x1F801070, 5);
    cpu::sb(0x1F801074, 5);
    cpu::lw(0x1F402000);  // nothing maps it: the bus slot is the same note
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "iop: unmapped io read32 1f801070\niop: unmapped io write8 1f801074\niop: unmapped io read32 1f402000\n");
    EXPECT_EQ(iop_io_seen.size(), 3u);
}

// The learned records' reader takes memory as it is and leaves devices alone.
TEST(IopCpu, TheLearnReaderReadsMemoryOnly) {
    iop_test::fresh_iop();
    cpu::sw(0x1000, 0x12345678);
    cpu::sw(0x1F800010, 0x55AA55AA);
    testing::internal::CaptureStderr();
    EXPECT_EQ(iop_learn_read(0x80001000), 0x12345678u);
    EXPECT_EQ(iop_learn_read(0x1F800010), 0x55AA55AAu) << "the scratchpad is memory";
    EXPECT_EQ(iop_learn_read(0x1F801070), 0u);
    EXPECT_EQ(iop_learn_read(0xBF402000), 0u);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << "no device was read";
    EXPECT_TRUE(iop_io_seen.empty());
}

TEST(IopCpu, HostWordAccessReducesToIopRamAndRevalidatesItsPage) {
    iop_test::fresh_iop();
    iop_wr32(0x00200004, 0xCAFEF00D);
    EXPECT_EQ(iop_rd32(4), 0xCAFEF00Du);
    EXPECT_EQ(iop_rd32(0xBFA00004), 0xCAFEF00Du);
    uint32_t w;
    std::memcpy(&w, cpu::ram + 4, 4);
    EXPECT_EQ(w, 0xCAFEF00Du);
    cpu::ram_armed[0] = 1;
    iop_rd32(8);
    EXPECT_EQ(cpu::page_gen[0], 1) << "reads re-validate as writes do";
    // The host area above RAM is the snapshot area, which guest code never sees.
    *iop_word_ptr(0x200000) = 0x77;
    EXPECT_EQ(iop_hle()[0], 0x77);
    EXPECT_EQ(cpu::lw(0x200004), 0xCAFEF00Du) << "guest code sees the mirror of RAM there";
    EXPECT_EQ(iop_hle().size(), IOP_HLE_SIZE);
}

TEST(IopCpu, ResetLeavesTheCoreAsTheIop) {
    iop_test::fresh_iop();
    cpu::state.r[5] = 3;
    cpu::cop0.sr = 0x401;
    cpu::scratch[7] = 9;
    cpu::ram[100] = 1;
    cpu::next_event = 0;
    sys_alloc(0, 256, 0);
    sif_init();
    EXPECT_EQ(cpu::state.r[5], 0);
    EXPECT_EQ(cpu::cop0.sr, 0u);
    EXPECT_EQ(cpu::scratch[7], 0);
    EXPECT_EQ(cpu::ram[100], 0);
    EXPECT_EQ(cpu::next_event, cpu::NEVER);
    EXPECT_EQ(cpu::mode, cpu::Mode::Iop);
    EXPECT_TRUE(sys_blocks.empty());
    ASSERT_EQ(cpu::dispatch.table.size(), cpu::TABLE_SIZE);
    EXPECT_EQ(cpu::dispatch.table[12345], nullptr);
}

// Runs the words as a function at 0x1000 of a fresh IOP.
void run_words(std::initializer_list<uint32_t> words) {
    iop_test::fresh_iop();
    uint32_t at = 0x1000;
    for (uint32_t w : words) std::memcpy(cpu::ram + at, &w, 4), at += 4;
    cpu::state.r[31] = 0x1FFFF0;
    cpu::call(0x1000);
}

TEST(IopCpuDeath, WhatTheIopNeverServesStops) {
    EXPECT_EXIT(
        {
            iop_test::fresh_iop();
            cpu::state.r[9] = 0x44;
            cpu::call(0x800000B0);
        },
        testing::ExitedWithCode(1), "fatal: iop: call to a PS1 BIOS vector, function 0x44");
    // li a0, 9; syscall; jr ra
    EXPECT_EXIT(run_words({0x24040009, 0x0000000C, 0x03E00008, 0}), testing::ExitedWithCode(1),
                "fatal: iop: syscall 9");
    // lwc2 $0, 0(a1): the IOP has no geometry coprocessor
    EXPECT_EXIT(run_words({0xC8A00000, 0x03E00008, 0}), testing::ExitedWithCode(1),
                "fatal: reserved instruction 0xc8a00000 at 0x001000");
}

}  // namespace
