// SPU2 transfers and interrupts: voice transfers clipped at the ends of
// both memories, block transfers with their positions, half-buffer due
// times and ring, the sound RAM input, and the IRQ from the output areas
// and from voices, all timed in EE cycles.
#include <gtest/gtest.h>

#include <cstring>

#include "ps2/iop/sound/sound.h"
#include "ps2/iop/spu2/spu2.h"
#include "psx/cpu/cpu.h"
#include "tests/ps2/iop/spu2/spu_fixture.h"

namespace {

using namespace ps2::iop;
using namespace ps2::iop::sound;
using namespace ps2::iop::spu2;

// A stereo frame of 4 bytes lasts 6144 EE cycles at 48000 Hz, so 0x2000 bytes are 2048 frames, and
// 2048 * 6144 = 12582912.
constexpr uint64_t HALF_OF_0x4000 = 12582912;  // 0x2000 bytes at 192000 bytes a second, in EE cycles

// The IOP's counter runs at an eighth of the EE clock. The division floors, so times here are
// multiples of 8 to stay exact.
void ee_at(uint64_t t) { psx::cpu::state.cycles = int64_t(t / 8); }

// The first argument is the direction: 0 writes IOP memory to sound RAM, 1 reads it back. The
// result is the count of bytes moved, the caller's sign that a transfer was cut short: 0x200000 -
// 0x1FFFF8 leaves room for 8 of the 64.
TEST(SpuTrans, VoiceTransfersClipAtBothEnds) {
    spu_test::fresh_spu();
    for (uint32_t i = 0; i < 64; ++i) psx::cpu::ram[0x1000 + i] = uint8_t(i + 1);
    EXPECT_EQ(spu_voice_trans(0, 0x1000, 0x1FFFF8, 64), 8u) << "clipped at the end of sound RAM";
    EXPECT_EQ(spu.ram[0x1FFFF8], 1);
    EXPECT_EQ(spu.ram[0x1FFFFF], 8);
    EXPECT_EQ(spu.ram[0], 0) << "nothing wraps to the start";
    // Reduced to the 2 MB of sound RAM, 0x3FFFF8 is 0x1FFFF8 again, so this rewrites the same
    // bytes and the read back below still finds 1 first.
    EXPECT_EQ(spu_voice_trans(0, 0x1000, 0x3FFFF8, 4), 4u) << "the address is taken inside sound RAM";
    EXPECT_EQ(spu_voice_trans(1, 0x2000, 0x1FFFF8, 8), 8u);
    EXPECT_EQ(psx::cpu::ram[0x2000], 1);
    EXPECT_EQ(spu_voice_trans(1, 0x7FFFFC, 0, 64), 4u) << "clipped at the end of the IOP's host area";
    EXPECT_EQ(spu_voice_trans(0, 0x1000, 0x100, 0), 0u);
}

// Each case checks the cycle before a boundary and the boundary itself, so a due time wrong by one
// cycle shows.
TEST(SpuTrans, BlockHalfBufferTimesAndStatus) {
    struct Case {
        uint32_t mode, size, start_address;
        bool handler;
        int32_t start;       // the offset the position counts from
        int64_t first_next;  // bytes to the first boundary, -1 none
        uint64_t first_due;  // EE cycles after the start, ~0 none
        uint64_t second_due;
        const char* what;
    };
    // Bit 4 of the mode makes the buffer loop. In the second case the start is 0x21000 - 0x20000 =
    // 0x1000 bytes in, so the boundary at 0x2000 is only 0x1000 bytes away and the next one a full
    // half later, at 3/2. A start at 0x24000 is an offset equal to the size, so it is not inside.
    // Without a handler the boundary is still kept in next, but no time is due.
    const Case cases[] = {
        {0x10, 0x4000, 0, true, 0, 0x2000, HALF_OF_0x4000, 2 * HALF_OF_0x4000, "looping with a handler"},
        {0x13, 0x4000, 0x21000, true, 0x1000, 0x1000, HALF_OF_0x4000 / 2, HALF_OF_0x4000 * 3 / 2,
         "mode 3 starts inside the buffer"},
        {0x13, 0x4000, 0x30000, true, 0, 0x2000, HALF_OF_0x4000, 2 * HALF_OF_0x4000, "a start outside plays from 0"},
        {0x13, 0x4000, 0x24000, true, 0, 0x2000, HALF_OF_0x4000, 2 * HALF_OF_0x4000, "a start just past the end"},
        {0x13, 0x4000, 0x1F000, true, 0, 0x2000, HALF_OF_0x4000, 2 * HALF_OF_0x4000, "a start below the buffer"},
        {0x11, 0x4000, 0x21000, true, 0, 0x2000, HALF_OF_0x4000, 2 * HALF_OF_0x4000, "only mode 3 takes the start"},
        {0x00, 0x4000, 0, true, 0, 0x2000, HALF_OF_0x4000, 2 * HALF_OF_0x4000, "once through: both halves"},
        {0x10, 0x4000, 0, false, 0, 0x2000, ~0ull, ~0ull, "without a handler nothing is due"},
        {0x10, 1, 0, true, 0, -1, ~0ull, ~0ull, "a buffer below 2 bytes has no halves"},
    };
    for (const Case& c : cases) {
        spu_test::fresh_spu();
        // A clock away from 0 shows that due times count from the start of the block.
        const uint64_t t0 = 8 * 1000;
        ee_at(t0);
        if (c.handler) iop_sd.trans[0].func = 0x1234;
        EXPECT_EQ(spu_block_trans(0, c.mode, 0x20000, c.size, c.start_address), 0) << c.what;
        EXPECT_TRUE(spu.blocks[0].on);
        EXPECT_FALSE(spu.blocks[0].play) << "a start alone does not play";
        spu_block_play(0, c.handler);
        EXPECT_EQ(spu.blocks[0].start, c.start) << c.what;
        EXPECT_EQ(spu.blocks[0].next, c.first_next) << c.what;
        EXPECT_EQ(spu_next_due(), c.first_due == ~0ull ? ~0ull : t0 + c.first_due) << c.what;
        if (c.first_due == ~0ull) continue;
        EXPECT_FALSE(spu_block_due(0, t0 + c.first_due - 1).fired) << c.what;
        const Spu_Due d = spu_block_due(0, t0 + c.first_due);
        EXPECT_TRUE(d.fired) << c.what;
        // One start since the reset gives 1. spu_block_refill takes this number, so a refill meant
        // for an earlier start can be told apart.
        EXPECT_EQ(d.generation, 1);
        EXPECT_EQ(spu_next_due(), t0 + c.second_due) << c.what;
        EXPECT_TRUE(spu_block_due(0, t0 + c.second_due).fired);
        if (!(c.mode & 0x10)) {
            EXPECT_EQ(spu_next_due(), ~0ull) << "a block played once ends";
        }
    }
}

TEST(SpuTrans, BlockPositionStatusAndStop) {
    spu_test::fresh_spu();
    ee_at(0);
    spu_block_trans(1, 0x10, 0x123400, 0x4000, 0);
    spu_block_play(1, false);
    EXPECT_EQ(spu_block_status(1), 0x123400u);
    ee_at(HALF_OF_0x4000);
    EXPECT_EQ(spu_block_status(1), 0x125400u | 1u << 24) << "the second half sets bit 24";
    // Two and a half halves are 0x5000 bytes, and 0x5000 % 0x4000 = 0x1000. That lies in the first
    // half, so bit 24 is clear again.
    ee_at(2 * HALF_OF_0x4000 + HALF_OF_0x4000 / 2);
    EXPECT_EQ(spu_block_status(1), 0x124400u) << "a looping position wraps";
    EXPECT_EQ(spu_block_stop(1), 0x124400u);
    EXPECT_FALSE(spu.blocks[1].on);
    // The stop keeps its position in start, and the answers below agree with it although the clock
    // moves on.
    EXPECT_EQ(spu.blocks[1].start, 0x1000);
    EXPECT_EQ(spu_block_stop(1), 0u) << "a stopped block answers 0";
    ee_at(5 * HALF_OF_0x4000);
    EXPECT_EQ(spu_block_status(1), 0x124400u) << "a stopped block stays where it stopped";
    // Mode 2 stops a block. For an idle one it answers the kept position, where spu_block_stop
    // answers 0.
    EXPECT_EQ(spu_block_trans(1, 2, 0, 0, 0), 0x124400) << "the stop of an idle block answers its position";

    // No spu_block_play follows: the position runs from the start call on. Ten halves are five
    // times the buffer, and without the loop bit the position is held at the size.
    spu_block_trans(0, 0, 0x20000, 0x4000, 0);
    ee_at(5 * HALF_OF_0x4000 + 10 * HALF_OF_0x4000);
    EXPECT_EQ(spu_block_trans(0, 2, 0, 0, 0), 0x20000 + 0x4000) << "a block played once stops at its end";
    EXPECT_EQ(spu.blocks[0].generation, 1);
}

// The stop answers an IOP address, base + position, which wraps as an
// address does: a buffer just below 0x80000000 stopped past that line.
TEST(SpuTrans, BlockStopNearTheTopOfTheAddressSpace) {
    spu_test::fresh_spu();
    ee_at(0);
    // Mode 3 starts 0x200 bytes in and no time passes, so the stop answers 0x7FFFFF00 + 0x200 =
    // 0x80000100. That is past the largest signed 32-bit value, hence the comparison as uint32_t.
    spu_block_trans(0, 3, 0x7FFFFF00, 0x400, 0x7FFFFF00u + 0x200);
    EXPECT_EQ(uint32_t(spu_block_trans(0, 2, 0, 0, 0)), 0x80000100u) << "a running block";
    EXPECT_EQ(uint32_t(spu_block_trans(0, 2, 0, 0, 0)), 0x80000100u) << "an idle block";
}

// A looping buffer of 0x1000 bytes: four chunks of 256 left then 256 right samples.
void stereo_buffer(uint32_t base) {
    // Frame 300 is number 44 of chunk 1: left at base + 0x400 + 88, right 0x200 further. The right
    // side is the negated left, so swapped sides show.
    for (uint32_t f = 0; f < 1024; ++f) {
        const uint32_t chunk = base + (f / 256) * 0x400, k = f % 256;
        const int16_t l = int16_t(f), r = int16_t(-int32_t(f));
        std::memcpy(psx::cpu::ram + chunk + 2 * k, &l, 2);
        std::memcpy(psx::cpu::ram + chunk + 0x200 + 2 * k, &r, 2);
    }
}

TEST(SpuTrans, RingFillMixAndUnderruns) {
    spu_test::fresh_spu();
    stereo_buffer(0x30000);
    spu_block_trans(0, 0x10, 0x30000, 0x1000, 0);
    spu_block_play(0, false);
    Sdr_Block& b = spu.blocks[0];
    EXPECT_EQ(b.audio_available, -1) << "no handler: the buffer repeats without limit";
    EXPECT_EQ(b.audio_write, BLOCK_RING) << "the ring is full";
    // Frames 255 and 256 lie on either side of a chunk's edge, 1023 and 1024 on either side of the
    // buffer's repeat.
    for (int32_t f : {0, 255, 256, 1023, 1024, 4095}) {
        EXPECT_EQ(b.audio[f][0], int16_t(f % 1024)) << "left of frame " << f;
        EXPECT_EQ(b.audio[f][1], int16_t(-(f % 1024))) << "right of frame " << f;
    }
    // Volumes are fractions of 0x8000 and products floor: 600 * 0x4000 >> 15 = 300, and -600 *
    // 0x7FFF >> 15 = -600.
    const int32_t vol[2] = {0x4000, 0x7FFF};
    std::vector<int32_t> out(2 * 6000, 0);
    spu_block_mix(b, vol, out);
    EXPECT_EQ(out[2 * 600], 300);
    EXPECT_EQ(out[2 * 600 + 1], -600);
    EXPECT_EQ(out[2 * 5000], (5000 % 1024) / 2) << "the ring refills as it plays";
    EXPECT_EQ(b.audio_underruns, 0);

    spu_test::fresh_spu();
    stereo_buffer(0x30000);
    spu_block_trans(0, 0x10, 0x30000, 0x1000, 0);
    spu_block_play(0, true);
    Sdr_Block& h = spu.blocks[0];
    EXPECT_EQ(h.audio_write, 1024) << "with a handler only one buffer is available";
    std::vector<int32_t> out2(2 * 1500, 0);
    spu_block_mix(h, vol, out2);
    EXPECT_EQ(h.audio_underruns, 1500 - 1024);
    EXPECT_EQ(out2[2 * 1100], 0) << "the missing frames are silent";
    spu_block_refill(0, h.generation - 1);
    EXPECT_EQ(h.audio_write, 1024) << "a refill for an older start is ignored";
    spu_block_refill(0, h.generation);
    // Half of 0x1000 bytes is 512 frames. Writing goes on from index 1024, so index 1025 holds
    // frame 1 of the buffer.
    EXPECT_EQ(h.audio_write, 1024 + 512) << "a refill makes half a buffer available";
    EXPECT_EQ(h.audio[1025][0], 1) << "from the start of the buffer again";

    spu_test::fresh_spu();
    stereo_buffer(0x30000);
    spu_block_trans(0, 0, 0x30000, 0x1000, 0);
    spu_block_play(0, false);
    std::vector<int32_t> out3(2 * 1500, 0);
    spu_block_mix(spu.blocks[0], vol, out3);
    EXPECT_EQ(spu.blocks[0].audio_underruns, 0) << "a block played once simply ends";
    EXPECT_EQ(out3[2 * 1023], 1023 / 2);
    EXPECT_EQ(out3[2 * 1024], 0);
}

TEST(SpuTrans, SoundRamInputAndCleanUp) {
    spu_test::fresh_spu();
    // Each sample holds its own byte offset from 0x4800, so an output value tells which address
    // was read. The 0x800 bytes cover both sides.
    for (uint32_t i = 0; i < 0x800; i += 2) {
        const int16_t v = int16_t(i);
        std::memcpy(spu.ram + 0x4800 + i, &v, 2);
    }
    spu.bvol[1][0] = 0x7FFF;
    spu.bvol[1][1] = -0x8000;
    ee_at(1000 * 6144);  // sample 1000
    // Eight values are four frames, samples 996 to 999. 2 * 996 % 1024 = 968, so the left gives
    // 0x7FFF * 968 >> 15 = 967. The right reads 968 + 0x400 = 1992, which the volume -0x8000
    // negates exactly.
    std::vector<int32_t> out(8, 0);
    spu_input_ram(1, out);
    // Frame j reads sample 996 + j of the 512-sample ring at 0x4800, the right one 0x400 further.
    const int32_t first = (2 * 996) % 1024;
    EXPECT_EQ(out[0], 0x7FFF * first >> 15);
    EXPECT_EQ(out[1], -(first + 0x400));
    EXPECT_EQ(out[6], 0x7FFF * ((2 * 999) % 1024) >> 15);

    // 0x80030000 is 0x30000 seen through the IOP's cached segment. The dropped block names the
    // plain address, so the two meet only with the segment bits left out.
    spu_block_trans(0, 0x10, 0x80030000, 0x1000, 0);
    spu_block_play(0, false);
    spu_block_trans(1, 0x10, 0x31000, 0x1000, 0);
    const Sys_Block dropped[] = {{0x30000, 0x1000, 0}};
    spu_undo(dropped);
    EXPECT_FALSE(spu.blocks[0].on) << "the buffer lay in dropped memory";
    EXPECT_FALSE(spu.blocks[0].play);
    EXPECT_TRUE(spu.blocks[1].on) << "a buffer just past the dropped block";
}

TEST(SpuIrq, OutputAreaTimes) {
    struct Case {
        uint32_t irqa;
        int64_t now_sample;
        int64_t due_sample;  // -1 none
    };
    // An output area is a ring of 512 samples of 2 bytes. 0x900 is 0x100 bytes into the one at
    // 0x800, so sample 0x80; from sample 1000 it next comes round at 2 * 512 + 128 = 1152. 0x7FE
    // and 0x5000 lie just outside the areas.
    const Case cases[] = {
        {0x900, 0, 0x80}, {0x900, 1000, 1152}, {0x800, 5, 512}, {0x4FFE, 0, 511}, {0x5000, 0, -1}, {0x7FE, 0, -1},
    };
    for (const Case& c : cases) {
        spu_test::fresh_spu();
        ee_at(uint64_t(c.now_sample) * 6144);
        spu_set_core_addr(0x1F00, c.irqa);
        EXPECT_TRUE(spu_set_core_attr(4, 1));
        // The IRQ is due when its sample is complete, hence + 1. No time is -1, which unsigned is
        // the ~0 of spu_next_due.
        const int64_t want = c.due_sample < 0 ? -1 : (c.due_sample + 1) * 6144;
        EXPECT_EQ(spu.irq_due[0], want) << std::hex << c.irqa;
        EXPECT_EQ(spu_next_due(), uint64_t(want)) << std::hex << c.irqa;
        if (want < 0) continue;
        spu_irq_run(uint64_t(want) - 1);
        EXPECT_EQ(iop_sd.pending, 0);
        spu_irq_run(uint64_t(want));
        EXPECT_EQ(iop_sd.pending, 4) << "core 0's SPU2 interrupt";
        EXPECT_EQ(spu.irq_on, 0) << "it fires once";
        EXPECT_EQ(spu_next_due(), uint64_t(psx::cpu::state.cycles) * 8)
            << "a pending interrupt is due now";
        iop_sd.pending = 0;
        // These cycles are over 1600 samples, three rounds of the ring, so an IRQ still armed
        // would fire.
        spu_irq_run(uint64_t(want) + 10000000);
        EXPECT_EQ(iop_sd.pending, 0) << "and not again until enabled";
    }
}

TEST(SpuIrq, VoiceAddressHits) {
    spu_test::fresh_spu();
    // irq_on has bit 0 for core 0 and bit 1 for core 1; pending has bits 2 and 3. The voice is
    // core 0's, yet its decode hits core 1's address.
    spu.irqa[1] = 0x10018;
    spu.irq_on = 2;
    spu_set_voice_addr(0x2200, 0x10010);  // a stopped voice decodes the block
    EXPECT_EQ(iop_sd.pending, 8) << "core 1's IRQ inside the decoded block";
    EXPECT_EQ(spu.irq_on, 0);

    spu_test::fresh_spu();
    spu.irqa[0] = 0x10018;
    spu.irq_on = 1;
    // Setting nax directly skips the decode, so only the mixer's own check is at work: 0x10018
    // inside the block does not match, 0x10010 does.
    spu.voices[0][0].nax = 0x10010;
    spu.voices[0][0].pitch = 0;
    std::vector<int32_t> dry(4, 0);
    spu_mix_voices(0, dry, {});
    EXPECT_EQ(iop_sd.pending, 0) << "the per-voice check matches all bits";
    spu.irqa[0] = 0x10010;
    spu_mix_voices(0, dry, {});
    EXPECT_EQ(iop_sd.pending, 4);

    spu_test::fresh_spu();
    const uint8_t nib[28] = {};
    spu_test::put_blocks(0x6000, spu_test::block(0, 0, 3, nib));
    Spu_Voice& v = spu.voices[0][4];
    // With endx set and nax at lsa, an address in the middle of the block counts as well, unlike
    // in the check above.
    v.nax = v.lsa = 0x6000;
    v.endx = true;
    spu.irqa[0] = 0x6004;
    spu.irq_on = 1;
    spu_mix_voices(0, dry, {});
    EXPECT_EQ(iop_sd.pending, 4) << "a voice parked in its loop block still hits";
}

}  // namespace
