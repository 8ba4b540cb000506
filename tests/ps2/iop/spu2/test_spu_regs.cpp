// SPU2 register operations: what each id writes, what reads back, which ids
// an operation leaves to the next, and the initialisation.
#include <gtest/gtest.h>

#include "ps2/iop/spu2/spu2.h"
#include "tests/ps2/iop/spu2/spu_fixture.h"

namespace {

using namespace ps2::iop;
using namespace ps2::iop::spu2;

// An id holds the register code from bit 8 up, the voice in bits 1 to 5 and the core in bit 0, so
// 0x020B is code 2 of voice 5 on core 1.
TEST(SpuRegs, WritesAndReadBacks) {
    spu_test::fresh_spu();
    struct Case {
        uint32_t id, value, read;
        const char* what;
    };
    // Voice 5 of core 1 is id bits 0x0B; voice ids above 23 address voice 23.
    const Case voice[] = {
        {0x000B, 0x3FFF, 0x3FFF, "VOLL fixed"},
        {0x010B, 0xC07F, 0x407F, "VOLR in sweep mode reads without bit 15"},
        {0x020B, 0xFFFF, 0x3FFF, "PITCH is clamped"},
        {0x020B, 0x4000, 0x3FFF, "PITCH is clamped, not masked"},
        {0x030B, 0x12345, 0x2345, "ADSR1 keeps 16 bits"},
        {0x040B, 0xBEEF, 0xBEEF, "ADSR2"},
    };
    // Each value is read back before the next write, so PITCH can appear twice. 0xFFFF gives
    // 0x3FFF under a clamp or a mask alike; 0x4000 tells them apart, as a mask would leave 0.
    for (const Case& c : voice) {
        EXPECT_TRUE(spu_set_voice_param(c.id, c.value)) << c.what;
        const Spu_Read r = spu_get_voice_param(c.id);
        EXPECT_TRUE(r.handled);
        EXPECT_EQ(r.value, c.read) << c.what;
    }
    // A fixed volume is doubled into a signed 16-bit level, so 0x3FFF becomes 0x7FFE, and 0x4000
    // below becomes 0x8000, which is -0x8000.
    EXPECT_EQ(spu.voices[1][5].vol[0].cur, 0x7FFE) << "0x3FFF scales to 0x7FFE";
    EXPECT_EQ(spu_get_voice_param(0x060B).value, 0x7FFEu) << "VOLXL is the current volume";
    EXPECT_TRUE(spu_set_voice_param(0x000B, 0x4000));
    EXPECT_EQ(spu.voices[1][5].vol[0].cur, -0x8000) << "bit 14 is the sign of a fixed volume";
    EXPECT_EQ(spu_get_voice_param(0x060B).value, 0x8000u);
    // The loop wrote only 0xC07F to this side. Bit 15 selects the sweep, so the level is still the
    // 0 of the fresh state.
    EXPECT_EQ(spu.voices[1][5].vol[1].cur, 0) << "a sweep leaves the current volume";
    spu.voices[0][23].level = 0x1234;
    // The low byte 0x3E is voice 31 on core 0, which is held to 23, the last voice.
    EXPECT_EQ(spu_get_voice_param(0x053E).value, 0x1234u) << "ENVX of voice 31 is voice 23's";
    EXPECT_FALSE(spu_set_voice_param(0x0500, 1)) << "ENVX is read only";
    EXPECT_FALSE(spu_get_voice_param(0x0800).handled);

    const Case core[] = {
        {0x0800, 0x0ABC, 0x0ABC, "MMIX"},         {0x0901, 0x3FFF, 0x3FFF, "MVOLL"},
        {0x0A01, 0x8000, 0x8000, "MVOLR sweep"},  {0x0B00, 0x7FFF, 0x7FFF, "EVOLL"},
        {0x0C00, 0x9000, 0x9000, "EVOLR"},
    };
    for (const Case& c : core) {
        EXPECT_TRUE(spu_set_core_param(c.id, c.value)) << c.what;
        EXPECT_EQ(spu_get_core_param(c.id).value, c.read) << c.what;
    }
    // The register reads back as the 0x8000 written, while the level used for mixing is a separate
    // value.
    EXPECT_EQ(spu.mvol[1][1], 0x3FFF) << "a main volume sweep is held at 0x3FFF";
    EXPECT_EQ(spu.effect[0].evol[1], -0x7000) << "depths are signed";
    EXPECT_TRUE(spu_set_core_param(0x1000, 0xFFFF));
    EXPECT_EQ(spu.bvol[0][1], -1);
    EXPECT_TRUE(spu_set_core_param(0x0D00, 5)) << "AVOL is taken and ignored";
    EXPECT_TRUE(spu_set_core_param(0x1200, 5)) << "MVOLX is taken and ignored";
    EXPECT_FALSE(spu_set_core_param(0x1300, 5));
    EXPECT_FALSE(spu_get_core_param(0x0D00).handled);

    EXPECT_TRUE(spu_set_voice_addr(0x200B, 0x12345));
    // Voice addresses lose their low four bits, as blocks are 16 bytes long. The loop address
    // written next also sets loop_mode, which stops loop-start flags in the data from moving it.
    EXPECT_EQ(spu_get_voice_addr(0x200B).value, 0x12340u);
    EXPECT_TRUE(spu_set_voice_addr(0x210B, 0x3FFFFFF));
    EXPECT_EQ(spu_get_voice_addr(0x210B).value, 0x1FFFF0u) << "addresses stay inside sound RAM";
    EXPECT_TRUE(spu.voices[1][5].loop_mode);
    EXPECT_FALSE(spu_set_voice_addr(0x1C00, 0));
    EXPECT_TRUE(spu_set_core_addr(0x1C01, 0x1234F));
    EXPECT_TRUE(spu_set_core_addr(0x1D01, 0x20000));
    EXPECT_TRUE(spu_set_core_addr(0x1E01, 0x777)) << "TSA is taken and ignored";
    EXPECT_TRUE(spu_set_core_addr(0x1F01, 0x3FFFFF));
    EXPECT_EQ(spu_get_core_addr(0x1C01).value, 0x12340u);
    // This end address always reads with its low 17 bits set: 0x20000 becomes 0x3FFFF. The address
    // of code 0x1C is cut to 16 bytes instead, and that of code 0x1F keeps its low bits.
    EXPECT_EQ(spu_get_core_addr(0x1D01).value, 0x3FFFFu);
    EXPECT_EQ(spu_get_core_addr(0x1F01).value, 0x1FFFFFu);
    EXPECT_FALSE(spu_get_core_addr(0x1E01).handled);
    EXPECT_FALSE(spu_set_core_addr(0x2000, 0));
}

TEST(SpuRegs, SwitchesAndEffectSend) {
    spu_test::fresh_spu();
    EXPECT_EQ(spu_switch_of(0x1300), PMON);
    EXPECT_EQ(spu_switch_of(0x1B00), VMIXER);
    EXPECT_EQ(spu_switch_of(0x1500), -1);
    EXPECT_TRUE(spu_set_switch(0x1401, 0xFF123456));
    // A switch holds one bit for each of the 24 voices, so the top byte is dropped.
    EXPECT_EQ(spu_get_switch(0x1401).value, 0x123456u);
    // Both VMIXE registers drive the same dry flag of a voice, set where the bit is 0. The second
    // write has only bit 3 set, so it turns voice 3 back and makes voice 4 dry.
    EXPECT_TRUE(spu_set_switch(0x1900, 0xFFFFF7));  // VMIXEL without voice 3
    EXPECT_TRUE(spu.voices[0][3].dry);
    EXPECT_TRUE(spu_set_switch(0x1B00, 0x000008));  // VMIXER with it
    EXPECT_FALSE(spu.voices[0][3].dry) << "the last write decides";
    EXPECT_TRUE(spu.voices[0][4].dry);
    EXPECT_FALSE(spu_set_switch(0x1500, 1)) << "key-on belongs to the key switch";
    EXPECT_FALSE(spu_key_switch(0x1700, 1));
    EXPECT_FALSE(spu_get_switch(0x1C00).handled);

    Spu_Voice& v = spu.voices[0][2];
    EXPECT_TRUE(spu_key_switch(0x1600, 1u << 2));
    EXPECT_EQ(v.phase, Spu_Phase::Stopped) << "key-off leaves a stopped voice alone";
    // These values are planted to show what key-on clears (level, endx and the history) and what
    // it keeps (adsr1 and pitch).
    v.adsr1 = 0x1234;
    v.pitch = 0x800;
    v.level = 999;
    v.endx = true;
    v.hist[0] = 55;
    v.hist[1] = 77;
    // A loop address the game wrote, and at the start address a block that
    // starts a loop and predicts from the history (filter 2: 115, -52).
    EXPECT_TRUE(spu_set_voice_addr(0x2104, 0x7000));
    const uint8_t nib[28] = {1};
    // The test never writes the start address: the voice still has 0x5000 from the fresh state, so
    // the block has to lie there.
    spu_test::put_blocks(0x5000, spu_test::block(0, 2, 4, nib));
    EXPECT_TRUE(spu_key_switch(0x1500, 1u << 2));
    EXPECT_EQ(v.phase, Spu_Phase::Attack);
    EXPECT_EQ(v.level, 0);
    EXPECT_FALSE(v.endx);
    // From a cleared history: 0x1000 + (0 + 32 >> 6), then (0x1000 * 115 + 32) >> 6.
    EXPECT_EQ(v.pcm[0], 4096) << "key-on clears the decoder history";
    EXPECT_EQ(v.pcm[1], 7360);
    EXPECT_FALSE(v.loop_mode);
    // Key-on has to clear loop_mode before it decodes the first block; otherwise that block's
    // loop-start flag would be ignored and the address would stay 0x7000.
    EXPECT_EQ(v.lsa, 0x5000) << "key-on lets the data's loop-start flags move the loop address again";
    EXPECT_EQ(v.nax, v.ssa);
    EXPECT_EQ(v.adsr1, 0x1234) << "key-on keeps the voice's registers";
    EXPECT_EQ(v.pitch, 0x800);
    // A nonzero count shows that key-off restarts the envelope's counter for the release.
    v.counter = 77;
    EXPECT_TRUE(spu_key_switch(0x1600, 1u << 2));
    EXPECT_EQ(v.phase, Spu_Phase::Release);
    EXPECT_EQ(v.counter, 0);
}

TEST(SpuRegs, NaxRestartsAtTheNewBlockAndKeepsTheEnvelope) {
    spu_test::fresh_spu();
    const uint8_t nib[28] = {2, 3};
    spu_test::put_blocks(0x8000, spu_test::block(0, 0, 0, nib));
    Spu_Voice& v = spu.voices[0][0];
    EXPECT_TRUE(spu_key_switch(0x1500, 1));
    // Level, phase and idx are set to values that a key-on would not leave, so the checks can tell
    // a moved read position from a restarted voice.
    v.level = 0x4000;
    v.phase = Spu_Phase::Sustain;
    v.idx = 17;
    // The address is cut to 0x8000 and the block there is decoded at once, without waiting for the
    // mixer: nibbles 2 and 3 at shift 0 give 0x2000 and 0x3000.
    EXPECT_TRUE(spu_set_voice_addr(0x2200, 0x8008));
    EXPECT_EQ(v.nax, 0x8000);
    EXPECT_EQ(v.idx, 0);
    EXPECT_EQ(v.pcm[0], 0x2000);
    EXPECT_EQ(v.pcm[1], 0x3000);
    EXPECT_EQ(v.level, 0x4000);
    EXPECT_EQ(v.phase, Spu_Phase::Sustain);
}

TEST(SpuRegs, AttributesEffectsAndInitialisation) {
    spu_test::fresh_spu();
    struct Case {
        uint32_t attr, value, read;
        const char* what;
    };
    const Case cases[] = {
        {3, 5, 1, "effect enable of core 1"}, {4, 1, 1, "IRQ enable"},     {7, 3, 1, "mute takes bit 0"},
        {9, 0xFF, 0x3F, "noise clock"},       {10, 0x0102, 0x0102, "SPDIF"}, {11, 0x000F, 0x000F, "SPDIF 15"},
    };
    // The order matters for SPDIF: 0x000F is written last, and it is the value the refused mode
    // below must leave in place.
    for (const Case& c : cases) {
        EXPECT_TRUE(spu_set_core_attr(c.attr, c.value)) << c.what;
        EXPECT_EQ(spu_get_core_attr(c.attr).value, c.read) << c.what;
    }
    EXPECT_TRUE(spu_set_core_attr(10, 0x0105)) << "an SPDIF mode outside the list is taken";
    EXPECT_EQ(spu.spdif, 0x000F) << "and ignored";
    EXPECT_FALSE(spu_set_core_attr(12, 1));
    EXPECT_FALSE(spu_get_core_attr(12).handled);
    EXPECT_TRUE(spu.effect_on[1]);
    EXPECT_EQ(spu.irq_on, 1);

    // The low byte picks mode 3 and bit 8 asks for the work area to be cleared. The depths read
    // back as one word, the second in the high half: -2 gives 0xFFFE above 0x1111.
    EXPECT_TRUE(spu_effect_set(0, 0x103, 0x1111, -2));
    EXPECT_EQ(spu.effect[0].mode, 3);
    EXPECT_EQ(spu_effect_depth(0), 0xFFFE1111u);
    spu.effect[0].work[5] = 9;
    spu.effect[0].pos = 3;
    EXPECT_TRUE(spu_effect_set(0, 4, 1, 1));
    EXPECT_EQ(spu.effect[0].work[5], 9) << "a mode change without the clear bit keeps the work area";
    // Clearing empties the work area and rewinds its position, but the mode chosen by the last
    // accepted call stays.
    spu_effect_clear(0);
    EXPECT_EQ(spu.effect[0].work[5], 0);
    EXPECT_EQ(spu.effect[0].pos, 0);
    EXPECT_EQ(spu.effect[0].mode, 4);
    EXPECT_FALSE(spu_effect_set(0, 10, 0, 0));
    EXPECT_FALSE(spu_effect_set(2, 1, 0, 0));
    // The death test runs the call in a child process, so the state here is unchanged for the
    // checks that follow.
    EXPECT_DEATH(spu_effect_enable(2, true), "spu: no such core");

    // This byte lies just past the 16-byte block at 0x5000 that spu_init() fills with 7s, so it
    // shows that the sound RAM after the block is zeroed.
    spu.ram[0x5010] = 0x55;
    spu.voices[1][7].pitch = 5;
    spu.voices[1][7].dry = true;
    spu_init();
    for (uint32_t a = 0x5000; a < 0x5020; ++a) EXPECT_EQ(spu.ram[a], a < 0x5010 ? 7 : 0) << std::hex << a;
    EXPECT_EQ(spu.voices[1][7].pitch, 0x3FFF);
    EXPECT_FALSE(spu.voices[1][7].dry);
    EXPECT_EQ(spu.voices[1][7].nax, 0x5000);
    // The voices are left pointing at that block, whose second byte is the flags byte, hence 7.
    EXPECT_EQ(spu.voices[1][7].flags, 7);
    // Set after spu_init(), so that the checks below see the effect of spu_core_reset() alone:
    // bvol is cleared while mvol stays.
    spu.mvol[0][0] = 123;
    spu.bvol[1][0] = 5;
    spu_core_reset();
    EXPECT_EQ(spu.irq_on, 0);
    EXPECT_EQ(spu.irqa[0], 0u) << "the IRQ addresses go from 0x1000 to 0";
    EXPECT_EQ(spu.irqa[1], 0u);
    EXPECT_EQ(spu.bvol[1][0], 0);
    EXPECT_FALSE(spu.effect_on[1]);
    EXPECT_EQ(spu.esa[0], 0x1DFFF0u);
    EXPECT_EQ(spu.eea[1], 0x1FFFFFu);
    EXPECT_EQ(spu.mmix[1], 0x0FFC);
    EXPECT_EQ(spu_get_switch(0x1A01).value, 0xFFFFFFu);
    EXPECT_EQ(spu_get_switch(0x1300).value, 0u);
    EXPECT_EQ(spu.mvol[0][0], 123) << "main volumes stay";
    // The mode was last written by the attribute loop, so it has come through both spu_init() and
    // spu_core_reset().
    EXPECT_EQ(spu.spdif, 0x000F) << "the SPDIF mode stays";
}

}  // namespace
