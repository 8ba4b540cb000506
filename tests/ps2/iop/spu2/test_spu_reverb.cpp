// The SPU2 reverb against a model of the published network written apart
// from it (reverb_model.py), over an impulse in every preset, and its edges.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "ps2/iop/spu2/spu2.h"
#include "tests/ps2/iop/spu2/spu_fixture.h"

namespace {

using namespace ps2::iop;
using namespace ps2::iop::spu2;

std::vector<int32_t> model(int32_t mode, int32_t evl, int32_t evr, const std::vector<int32_t>& in, bool seeded) {
    const std::filesystem::path file =
        std::filesystem::temp_directory_path() / ("zl_reverb_" + std::to_string(getpid()) + ".txt");
    {
        std::ofstream f(file);
        for (size_t i = 0; i + 1 < in.size(); i += 2) f << in[i] << ' ' << in[i + 1] << '\n';
    }
    const std::string cmd = "python3 '" + std::string(ZL_SOURCE_DIR) + "/tests/ps2/iop/spu2/reverb_model.py' " +
                            std::to_string(mode) + " " + std::to_string(evl) + " " + std::to_string(evr) + " " +
                            std::to_string(in.size() / 2) + (seeded ? " seeded" : "") + " < '" + file.string() + "'";
    std::vector<int32_t> out;
    std::unique_ptr<FILE, int (*)(FILE*)> p(popen(cmd.c_str(), "r"), pclose);
    if (p) {
        int l, r;
        while (std::fscanf(p.get(), "%d %d", &l, &r) == 2) {
            out.push_back(l);
            out.push_back(r);
        }
    }
    std::filesystem::remove(file);
    return out;
}

// Modes 7 and 8 first feed their combs after some 16000 steps; they start
// from a work area filled with a pattern instead, so that a short run
// reaches every tap.
TEST(SpuReverb, ImpulseInEveryPresetEqualsTheModel) {
    ASSERT_EQ(std::system("command -v python3 >/dev/null"), 0) << "python3 is required";
    spu_test::fresh_spu();
    const size_t frames = 4000;
    std::vector<int32_t> in(2 * frames, 0);
    in[0] = 0x7FFF;
    in[1] = -0x6000;
    in[2] = 0x7FFF;  // the pair's average is what the network takes
    in[2 * 2001] = 0x12345;  // a second impulse, past 16 bits, on an odd frame
    for (int32_t mode = 1; mode <= 9; ++mode) {
        const bool seeded = mode == 7 || mode == 8;
        Reverb& r = spu.effect[0];
        reverb_set(r, mode, 0x7FFF, -0x4000, true);
        if (seeded)
            for (int32_t i = 0; i < REVERB_WORK; ++i) r.work[i] = int16_t((i * 7919) % 2001 - 1000);
        std::vector<int32_t> out(in.size(), 3);
        reverb_run(r, in, out);
        std::vector<int32_t> want = model(mode, 0x7FFF, -0x4000, in, seeded);
        ASSERT_EQ(want.size(), out.size()) << "the model ran, mode " << mode;
        for (int32_t& w : want) w += 3;
        size_t moved = 0;
        for (size_t i = 0; i < out.size(); ++i) {
            ASSERT_EQ(out[i], want[i]) << "mode " << mode << " value " << i;
            moved += out[i] != 3;
        }
        EXPECT_GT(moved, 100u) << "mode " << mode << " reverberates";
    }
}

TEST(SpuReverb, Edges) {
    spu_test::fresh_spu();
    Reverb& r = spu.effect[1];
    EXPECT_EQ(reverb_set(r, 12, 1, 2, false), 0) << "mode 10 or more is off";
    r.work[9] = 5;
    EXPECT_EQ(reverb_set(r, 10, 1, 2, true), 0);
    EXPECT_EQ(r.work[9], 0) << "the clear bit still clears";
    std::vector<int32_t> in = {1000, 1000, 1000, 1000, 7, 7, 7}, out(7, 0);
    reverb_run(r, in, out);
    EXPECT_EQ(out, std::vector<int32_t>(7, 0)) << "mode 0 adds nothing";

    reverb_set(r, 2, 0x7FFF, 0x7FFF, true);
    reverb_run(r, in, out);
    EXPECT_EQ(r.pos, 1) << "one step for the one whole frame pair; the trailing three values are left";
    EXPECT_EQ(out[4], 0);
    EXPECT_EQ(out[6], 0);
    // The input enters inverted: the same-side reflection of mode 2 stores
    // 0 + (0x70F0 * (-1000 - 0) >> 15) at pos + 4 * 0x03E4.
    EXPECT_EQ(r.work[4 * 0x03E4], (0x70F0 * -1000) >> 15);

    // Mode 1's different-side reflections sit at offset 0 and read the
    // sample before the position, at position 0 the last of the work area.
    // From a cleared area with 1000 there and no input, the left one stores
    // 1000 + (0x6D80 * (0 + 0 - 1000) >> 15) = 144 at 0, and the right one
    // reads that through the wall: 1000 + (0x6D80 * (0 + (-0x4580 * 144 >> 15)
    // - 1000) >> 15) = 1000 + (0x6D80 * -1079 >> 15) = 76. Their outputs are
    // overwritten before anything reads them, so only the work area shows it.
    reverb_set(r, 1, 0x7FFF, 0x7FFF, true);
    r.work[4959] = 1000;
    reverb_run(r, std::vector<int32_t>(4, 0), out);
    EXPECT_EQ(r.work[0], 76);

    reverb_set(r, 1, 0, 0, true);
    r.pos = 4959;
    reverb_run(r, std::vector<int32_t>(4, 0), out);
    EXPECT_EQ(r.pos, 0) << "the position wraps at the mode's size";
}

}  // namespace
