// The pieces the sound library, libsd and the stream player share: the
// Gaussian interpolation, checked tap by tap with unit impulses (a sample of
// 32768 times a table entry, shifted by 15, is the entry itself), and libsd's
// effect attributes through the SPU2's effect registers.
#include <gtest/gtest.h>

#include "ps2/iop/sound/sound.h"
#include "ps2/iop/spu2/spu2.h"

namespace {

using namespace ps2::iop::sound;
namespace spu2 = ps2::iop::spu2;

TEST(SoundMix, GaussInterpTakesEachTapFromItsTableEntry) {
    const int32_t* t = spu2::spu_gauss;
    for (uint32_t f = 0; f < 256; f++) {
        EXPECT_EQ(gauss_interp(32768, 0, 0, 0, f), t[255 - f]) << f;
        EXPECT_EQ(gauss_interp(0, 32768, 0, 0, f), t[511 - f]) << f;
        EXPECT_EQ(gauss_interp(0, 0, 32768, 0, f), t[256 + f]) << f;
        EXPECT_EQ(gauss_interp(0, 0, 0, 32768, f), t[f]) << f;
    }
    // Each product is shifted on its own, arithmetically: -1 in every tap
    // gives -1 per tap with a positive entry (0 for a negative one), never a
    // rounded sum.
    int32_t taps = 0;
    for (int32_t e : {t[255], t[511], t[256], t[0]}) taps += e > 0 ? -1 : 0;
    EXPECT_EQ(gauss_interp(-1, -1, -1, -1, 0), taps);
    // The fraction is a byte.
    EXPECT_EQ(gauss_interp(1000, -2000, 3000, 500, 0x1A5), gauss_interp(1000, -2000, 3000, 500, 0xA5));
}

TEST(SoundMix, EffectAttributesGoThroughTheSpu2) {
    struct Case {
        Sd_Effect_Attr set;
        int32_t answer;
        uint32_t mode, delay, feedback;  // read back when accepted
    };
    const Case cases[] = {
        {{0, 7, 0x2000F000, 40, 90}, 0, 7, 40, 90},   // echo: delay and feedback kept
        {{1, 8, 0x00001000, 12, 34}, 0, 8, 12, 34},   // delay: likewise
        {{0, 3, 0x10001000, 40, 90}, 0, 3, 0, 0},     // other presets take neither
        {{1, 0x105, 0x7FFF7FFF, 1, 2}, 0, 5, 0, 0},   // bit 8 clears the work area, the mode keeps its low byte
        {{0, 10, 0x1000, 1, 2}, -1, 0, 0, 0},         // no such preset
        {{2, 1, 0x1000, 1, 2}, -1, 0, 0, 0},          // no such core
    };
    for (const Case& c : cases) {
        ps2::iop::sound::iop_sd = {};
        spu2::spu_effect_set(0, 0, 0, 0);
        spu2::spu_effect_set(1, 0, 0, 0);
        EXPECT_EQ(sd_effect_set(c.set), c.answer) << c.set.mode;
        if (c.answer != 0) {
            for (uint32_t core : {0u, 1u}) EXPECT_EQ(sd_effect_get(core).mode, 0u);
            continue;
        }
        const Sd_Effect_Attr got = sd_effect_get(c.set.core);
        EXPECT_EQ(got.core, c.set.core);
        EXPECT_EQ(got.mode, c.mode);
        EXPECT_EQ(got.depth, c.set.depth);
        EXPECT_EQ(got.delay, c.delay);
        EXPECT_EQ(got.feedback, c.feedback);
        EXPECT_EQ(sd_effect_get(c.set.core ^ 1).mode, 0u);
    }
}

}  // namespace
