// SPU2 sample decoding and its clock: ADPCM blocks against ffmpeg's own
// decoder, the interpolation table against the published one, and the
// number of 48 kHz frames in each vertical blank.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "ps2/iop/spu2/spu2.h"
#include "tests/ps2/iop/spu2/adpcm_encoder.h"
#include "tests/ps2/iop/spu2/spu_fixture.h"

namespace {

using namespace ps2::iop;
using namespace ps2::iop::spu2;

// The VAG header stores its words with the most significant byte first: 48000 goes out as 00 00 BB
// 80.
void put_be32(std::vector<uint8_t>& v, uint32_t x) {
    for (int i = 3; i >= 0; --i) v.push_back(uint8_t(x >> (8 * i)));
}

// The blocks in a mono VAG file, decoded by ffmpeg to 16-bit samples.
std::vector<int16_t> ffmpeg_decode(const std::vector<uint8_t>& blocks) {
    std::vector<uint8_t> file = {'V', 'A', 'G', 'p'};
    put_be32(file, 0x20);
    put_be32(file, 0);
    put_be32(file, uint32_t(blocks.size()));
    put_be32(file, 48000);
    // The tag and four words take 20 bytes; the zeros pad the header to 48, where the ADPCM data
    // has to start.
    file.resize(48, 0);
    file.insert(file.end(), blocks.begin(), blocks.end());
    // The process id keeps test processes that run at the same time out of each other's files.
    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("zl_spu_" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    const std::filesystem::path in = dir / "blocks.vag", out = dir / "blocks.raw";
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before ffmpeg opens it.
    std::ofstream(in, std::ios::binary).write(reinterpret_cast<const char*>(file.data()), std::streamsize(file.size()));
    const std::string cmd = "ffmpeg -nostdin -hide_banner -loglevel error -y -i '" + in.string() +
                            "' -f s16le -acodec pcm_s16le '" + out.string() + "'";
    std::vector<int16_t> samples;
    // If ffmpeg fails, samples stays empty and the caller's size check reports it. The raw bytes
    // are little-endian, so the plain copy below needs a little-endian host.
    if (std::system(cmd.c_str()) == 0) {
        std::ifstream f(out, std::ios::binary);
        std::vector<char> raw((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
        samples.resize(raw.size() / 2);
        std::memcpy(samples.data(), raw.data(), samples.size() * 2);
    }
    std::filesystem::remove_all(dir);
    return samples;
}

TEST(SpuDecode, BlocksEqualFfmpegForEveryFilterShiftAndFlag) {
    ASSERT_EQ(std::system("command -v ffmpeg >/dev/null"), 0) << "ffmpeg is required (scripts/setup.sh)";
    spu_test::fresh_spu();
    // The encoder changes the filter with each block and the shift after every five, so 80 blocks
    // meet each pair of filter and shift once and 160 meet it twice.
    const int32_t nblocks = 5 * 16 * 2;
    const spu_test::Encoded e = spu_test::encode_agreeing(nblocks, 7, 16);
    const std::vector<int16_t> ref = ffmpeg_decode(e.bytes);
    ASSERT_EQ(ref.size(), size_t(nblocks) * 28) << "ffmpeg decoded the container";
    // Comparing the encoder's samples with ffmpeg's first separates the two causes of failure: a
    // mismatch here lies in the test data, one in the later loop in spu_decode_block.
    for (size_t i = 0; i < ref.size(); ++i)
        ASSERT_EQ(e.samples[i], ref[i]) << "the encoder's own model agrees with ffmpeg at sample " << i << " (block "
                                        << i / 28 << ", flags " << int(e.bytes[i / 28 * 16 + 1]) << ")";
    spu_test::put_blocks(0x10000, e.bytes);
    // One voice serves the whole loop because each block predicts from the last two samples of the
    // one before. It must not be Stopped, or its samples would not be written.
    Spu_Voice v{};
    v.phase = Spu_Phase::Attack;
    v.nax = 0x10000;
    int32_t last_loop_start = -1;
    for (int32_t b = 0; b < nblocks; ++b) {
        spu_decode_block(v);
        for (int32_t i = 0; i < 28; ++i)
            ASSERT_EQ(v.pcm[i], ref[size_t(b) * 28 + size_t(i)]) << "block " << b << " sample " << i;
        EXPECT_EQ(uint8_t(v.flags), e.bytes[size_t(b) * 16 + 1]);
        // The last block with flag 4 is block 158, whose flags are 5, so the loop address must end
        // at 0x10000 + 16 * 158 = 0x109E0.
        if (e.bytes[size_t(b) * 16 + 1] & 4) last_loop_start = 0x10000 + 16 * b;
        // The test moves to the next block itself, so the blocks are read in order whatever their
        // end and repeat flags say.
        v.nax += 16;
    }
    EXPECT_EQ(v.lsa, last_loop_start) << "each loop-start flag moves the loop address";
}

// The cases where only the hardware's own rules decide: rounding of the
// prediction, shifts past 12, filter numbers past 4, clamping.
TEST(SpuDecode, RoundingShiftFilterAndClampEdges) {
    spu_test::fresh_spu();
    struct Case {
        uint8_t shift, filter;
        int32_t h0, h1;
        uint8_t nibble;
        int32_t want;
        const char* what;
    };
    const Case cases[] = {
        {12, 1, 1, 0, 0, 1, "60 + 32 >> 6 rounds up to 1 (ffmpeg truncates to 0)"},
        {12, 1, -1, 0, 0, -1, "-60 + 32 >> 6 is -1"},
        {15, 0, 0, 0, 7, 0, "shift 15 leaves only the sign: positive gives 0"},
        {15, 0, 0, 0, 8, -1, "shift 15 leaves only the sign: negative gives -1"},
        {13, 0, 0, 0, 8, -4, "shift 13: -0x8000 >> 13"},
        {0, 0, 0, 0, 7, 0x7000, "shift 0 takes the nibble as the top bits"},
        {12, 9, 1000, 500, 0, 1438, "filter 9 is filter 4: (122000 - 30000 + 32) >> 6"},
        {0, 4, 0x7FFF, 0, 7, 0x7FFF, "the sum clamps at the top"},
        {0, 0, 0, 0, 8, -0x8000, "the most negative nibble at shift 0"},
        {0, 4, -0x8000, 0x7FFF, 8, -0x8000, "the sum clamps at the bottom"},
    };
    // In the top clamp case the prediction is (0x7FFF * 122 + 32) >> 6 = 62462, and adding 0x7000
    // gives 91134, which is held at 0x7FFF.
    for (const Case& c : cases) {
        // Only the first nibble is set and only sample 0 is checked, since it alone depends on
        // nothing but the history given in the case.
        const uint8_t nib[28] = {c.nibble};
        spu_test::put_blocks(0x2000, spu_test::block(c.shift, c.filter, 0, nib));
        Spu_Voice v{};
        v.phase = Spu_Phase::Attack;
        v.nax = 0x2000;
        // hist[0] is the newest sample and takes the filter's first coefficient; hist[1] is the
        // one before it. Swapping them would break the filter 4 case with 1000 and 500.
        v.hist[0] = c.h0;
        v.hist[1] = c.h1;
        spu_decode_block(v);
        EXPECT_EQ(v.pcm[0], c.want) << c.what;
    }
}

TEST(SpuDecode, StoppedVoiceReadsFlagsButKeepsItsSamples) {
    spu_test::fresh_spu();
    const uint8_t nib[28] = {3, 3, 3};
    spu_test::put_blocks(0x3000, spu_test::block(0, 0, 4, nib));
    Spu_Voice v{};
    v.nax = 0x3005;  // low bits are ignored for the block
    // A marker: decoding nibble 3 at shift 0 would replace it with 0x3000. The phase is left at
    // its default, which the test relies on being Stopped.
    v.pcm[0] = 123;
    spu_decode_block(v);
    EXPECT_EQ(v.pcm[0], 123);
    EXPECT_EQ(v.flags, 4);
    EXPECT_EQ(v.lsa, 0x3005) << "the loop-start flag still moves the loop address";
    v.loop_mode = true;
    // The address differs from nax, so a loop-start flag that still took effect would show.
    v.lsa = 0x100;
    spu_decode_block(v);
    EXPECT_EQ(v.lsa, 0x100) << "a loop address the game wrote stays";
}

TEST(SpuClock, VerticalBlankSampleCounts) {
    const int64_t first[] = {800, 801, 801, 801, 800, 801, 801, 801, 801, 800};
    for (uint64_t n = 1; n <= 10; ++n) EXPECT_EQ(vblank_samples(n), first[n - 1]) << "vertical blank " << n;
    int64_t total = 0;
    for (uint64_t n = 1; n <= 6144; ++n) total += vblank_samples(n);
    // This averages just under 800.8 frames per blank (6144 * 800 + 4915), so a slow drift that
    // the first ten counts cannot show would change the total.
    EXPECT_EQ(total, 4920115);
    EXPECT_EQ(vblank_samples(6145), 800) << "the pattern starts again";
}

TEST(SpuGauss, TableEqualsThePublishedOneAndItsWeightsSumToUnity) {
    std::ifstream f("/work/shared/data/spu2-gauss-table.txt");
    // A successful open() clears the stream's failed state, so the check below passes if either
    // path exists.
    if (!f) f.open(std::string(ZL_SOURCE_DIR) + "/../shared/data/spu2-gauss-table.txt");
    ASSERT_TRUE(f) << "the published table";
    std::vector<int32_t> table;
    for (std::string line; std::getline(f, line);)
        if (!line.empty() && line[0] != '#') table.push_back(std::stoi(line));
    ASSERT_EQ(table.size(), 512u);
    for (size_t i = 0; i < 512; ++i) ASSERT_EQ(spu_gauss[i], table[i]) << "entry " << i;
    // These are the four weights applied together at interpolation position i; at i = 0 they are
    // entries 255, 511, 256 and 0. Their sum may differ from 32640 by at most 1, so the level
    // hardly depends on the position.
    for (int32_t i = 0; i < 256; ++i) {
        const int32_t sum = spu_gauss[255 - i] + spu_gauss[511 - i] + spu_gauss[256 + i] + spu_gauss[i];
        EXPECT_GE(sum, 32639) << i;
        EXPECT_LE(sum, 32641) << i;
    }
    EXPECT_EQ(spu_gauss[0], -1);
    EXPECT_EQ(spu_gauss[511], 22963);
}

}  // namespace
