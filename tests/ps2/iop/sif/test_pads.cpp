// The pad module: frames written into the game's pad buffers each vertical
// blank from the host's pad records, in the mode the button mask picks, the
// multitap's slots, and rumble requests taken from the exchange area.
#include <gtest/gtest.h>

#include <algorithm>

#include "ps2/iop/sif/sif.h"
#include "tests/ps2/iop/sif/sif_fixture.h"

using namespace ps2::iop;
using namespace ps2::iop::sif;
using namespace sif_test;
namespace mem = ps2::mem;

namespace {

constexpr uint32_t PADBUF = 0x60000;

std::vector<uint8_t> cmd(std::initializer_list<uint32_t> words) {
    std::vector<uint8_t> b(0x100, 0);
    size_t i = 0;
    for (uint32_t w : words) std::memcpy(b.data() + 4 * i++, &w, 4);
    pad_command(0x80000100u, b);
    return b;
}
uint32_t word(const std::vector<uint8_t>& b, size_t n) { return buf_word(b, 4 * n); }
const uint8_t* frame(uint32_t slot, int half) { return mem::ram_base + PADBUF + slot * 0x100 + half * 128; }

void open_slot(uint32_t port, uint32_t slot) { cmd({1, port, slot, 0, PADBUF + (port * 4 + slot) * 0x100}); }

}  // namespace

TEST(Pads, FramesFollowTheModeTheMaskPicks) {
    fresh_sif();
    pad_slots[0].buttons = 1u << 14 | 1u << 4;  // Cross and Up
    pad_slots[0].right_x = 0x10, pad_slots[0].right_y = 0x20, pad_slots[0].left_x = 0x30, pad_slots[0].left_y = 0x40;
    open_slot(0, 0);
    struct Case {
        uint32_t info;  // set button information word; ~0u: the mode after open
        uint8_t mode;
    } cases[] = {{~0u, 0x73}, {0xFFF, 0x79}, {0, 0x73}, {0x7, 0x41}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        if (c.info != ~0u) {
            EXPECT_EQ(word(cmd({10, 0, 0, c.info}), 4), 1u);
        }
        pad_update();
        const uint8_t* f = frame(0, 0);
        EXPECT_EQ(f[0], 0);
        EXPECT_EQ(f[1], c.mode);
        EXPECT_EQ(f[2], 0xEF) << "Up pressed: bit 4 clear";
        EXPECT_EQ(f[3], 0xBF) << "Cross pressed: bit 6 of the second byte clear";
        const uint8_t sticks[4] = {0x10, 0x20, 0x30, 0x40};
        EXPECT_EQ(std::memcmp(f + 4, sticks, 4) == 0, c.mode != 0x41);
        if (c.mode == 0x41) {
            EXPECT_EQ(buf_word(std::span<const uint8_t>(f, 128), 4), 0u);
        }
        // Pressures: Up is the third, Cross the seventh (byte 12 of the pad data).
        EXPECT_EQ(f[8 + 2], c.mode == 0x79 ? 0xFF : 0);
        EXPECT_EQ(f[8 + 6], c.mode == 0x79 ? 0xFF : 0);
        EXPECT_EQ(f[8 + 0], 0);
        EXPECT_EQ(f[0x65], c.mode);
        EXPECT_EQ(f[0x69], c.mode != 0x41 ? 1 : 0);
        EXPECT_EQ(buf_word(std::span<const uint8_t>(f, 128), 0x60), uint32_t(c.mode & 0x0F) * 2 + 2);
        // Two frames a vertical blank, consecutive, the second the larger.
        const uint32_t n0 = buf_word(std::span<const uint8_t>(f, 128), 0x58);
        const uint32_t n1 = buf_word(std::span<const uint8_t>(frame(0, 1), 128), 0x58);
        EXPECT_EQ(n0, pad_frame * 2);
        EXPECT_EQ(n1, n0 + 1);
        EXPECT_EQ(frame(0, 1)[3], 0xBF);
    }
    EXPECT_EQ(word(cmd({9, 0, 0}), 3), 0x3FFFFu);
    EXPECT_EQ(word(cmd({9, 0, 2}), 3), 0u) << "a slot that is not open";
    EXPECT_EQ(word(cmd({13, 0, 0}), 3), 1u);
    EXPECT_EQ(word(cmd({18, 0, 0}), 3), 0x400u);
    testing::internal::CaptureStderr();
    EXPECT_EQ(word(cmd({3, 0, 0, 77}), 3), 0u);
    EXPECT_EQ(iop_test::captured_log(), "pad: unhandled command 00000003\n");

    // The IOP's reset closes the port: the next program's memory there gets no frames.
    fresh_sif();
    pad_update();
    EXPECT_EQ(std::count(mem::ram_base + PADBUF, mem::ram_base + PADBUF + 0x100, 0), 0x100);
}

TEST(Pads, OnlyPortZeroAndTheMultitapHavePads) {
    fresh_sif();
    pad_slots[1].connected = 1;
    pad_slots[1].buttons = 0x0008;  // Start
    std::memset(mem::ram_base + PADBUF, 0x99, 0x800);
    open_slot(1, 0);
    open_slot(0, 1);
    pad_update();
    for (uint32_t at : {4u, 1u}) {  // port 1 slot 0, port 0 slot 1 without the multitap
        const uint8_t* f = mem::ram_base + PADBUF + at * 0x100;
        EXPECT_EQ(buf_word(std::span<const uint8_t>(f, 128), 0x58), pad_frame * 2) << at;
        for (size_t i = 0; i < 128; ++i)
            if (i < 0x58 || i >= 0x5C) {
                EXPECT_EQ(f[i], 0) << at << " byte " << i;
            }
    }
    std::vector<uint8_t> m(0x100, 0);
    buf_set(m, 0, 2);
    mtap_command(1, m);
    buf_set(m, 0, 0), buf_set(m, 4, 0x70000);
    mtap_command(6, m);
    EXPECT_EQ(mem::rd32(0x70000 + 0x18), 1u);
    EXPECT_EQ(word(cmd({13, 0, 0}), 3), 4u);
    EXPECT_EQ(frame(1, 0)[1], 0x73);
    EXPECT_EQ(frame(1, 0)[2], 0xF7) << "player 2's Start";
    pad_slots[1].connected = 0;
    pad_update();
    EXPECT_EQ(frame(1, 0)[1], 0) << "a player who left reads as empty";
    EXPECT_EQ(mem::rd32(0x70000 + 0x18), 0u);
}

TEST(Pads, RumbleRequestsReachTheHostMotors) {
    fresh_sif();
    open_slot(0, 0);
    const uint32_t x = pad_dma_base;
    ASSERT_NE(x, 0u);
    EXPECT_EQ(word(cmd({1, 0, 0, 0, PADBUF}), 5), x) << "the slot's exchange area";
    // Alignment: byte 0 the small motor, byte 1 the large one.
    std::vector<uint8_t> a(0x100, 0);
    buf_set(a, 0, 8);
    const uint8_t align[6] = {0, 1, 0xFF, 0xFF, 0xFF, 0xFF};
    std::memcpy(a.data() + 12, align, 6);
    pad_command(0x80000100u, a);
    struct Case {
        uint32_t count0, count1;
        uint8_t small, large;
    } cases[] = {{5, 5, 0x11, 0x22}, {4, 5, 0x33, 0x44}, {6, 5, 0x11, 0x22}};
    for (const Case& c : cases) {
        uint8_t* e = psx::cpu::ram + x;
        std::memset(e, 0, 64);
        buf_set(std::span<uint8_t>(e, 64), 0, c.count0);
        buf_set(std::span<uint8_t>(e, 64), 32, c.count1);
        buf_set(std::span<uint8_t>(e, 64), 4, 1);
        buf_set(std::span<uint8_t>(e, 64), 36, 1);
        e[12] = 0x11, e[13] = 0x22, e[44] = 0x33, e[45] = 0x44;
        pad_update();
        EXPECT_EQ(pad_slots[0].small_motor, c.small) << c.count0;
        EXPECT_EQ(pad_slots[0].large_motor, c.large) << c.count0;
        const size_t half = c.count0 < c.count1 ? 32 : 0;
        EXPECT_EQ(buf_word(std::span<uint8_t>(e, 64), half + 4), 0u) << "the request is taken";
    }
    // A buffer outside EE memory gets nothing and the module carries on.
    cmd({1, 0, 2, 0, 0x7FFFFFF0});
    pad_update();
    EXPECT_EQ(frame(0, 0)[1], 0x73);
}
