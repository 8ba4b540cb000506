// The bank decoder against references no one here wrote: ffmpeg's FSB
// demuxer and PS-ADPCM decoder on banks from the project's bank writer, for
// blocks that decode alike under both roundings; and a Python model of the
// decoder's own rules for what ffmpeg lacks (filter bytes from 64, shifts
// 13-15, short data, many channels).
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "tests/ps2/iop/sound/fmod_fixture.h"
#include "tests/ps2/iop/spu2/adpcm_encoder.h"

namespace {

using namespace fmod_test;
using namespace ps2::iop::sound;
namespace fs = std::filesystem;

fs::path scratch() {
    const fs::path d = fs::temp_directory_path() / ("zl_fsb_" + std::to_string(getpid()));
    fs::create_directories(d);
    return d;
}

void write_file(const fs::path& p, const std::vector<uint8_t>& b) {
    std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
}
std::vector<uint8_t> read_file(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}
std::vector<int16_t> s16(const std::vector<uint8_t>& raw) {
    std::vector<int16_t> v(raw.size() / 2);
    std::memcpy(v.data(), raw.data(), 2 * v.size());
    return v;
}

const std::string SCRIPTS = ZL_SOURCE_DIR "/tests/ps2/iop/sound/";

TEST(FsbDecode, EqualsFfmpegOnTheWritersBanks) {
    ASSERT_EQ(std::system("command -v ffmpeg >/dev/null"), 0) << "ffmpeg is required (scripts/setup.sh)";
    fresh_fmod();
    const fs::path dir = scratch();
    const int32_t nblocks = 5 * 13 * 2;
    for (int64_t channels : {1, 2}) {
        // Block k of the data belongs to channel k mod channels.
        std::vector<spu_test::Encoded> ch;
        for (int64_t c = 0; c < channels; ++c) ch.push_back(spu_test::encode_agreeing(nblocks, 7 + uint32_t(c) * 4, 13));
        std::vector<uint8_t> blocks;
        for (int32_t b = 0; b < nblocks; ++b)
            for (int64_t c = 0; c < channels; ++c)
                blocks.insert(blocks.end(), ch[size_t(c)].bytes.begin() + 16 * b, ch[size_t(c)].bytes.begin() + 16 * b + 16);
        write_file(dir / "blocks.bin", blocks);
        const int32_t frames = 28 * nblocks;
        const std::string mk = "python3 '" + SCRIPTS + "fsb_write.py' raw '" + (dir / "bank.fsb").string() + "' " +
                               std::to_string(channels) + " 32000 " + std::to_string(frames) + " '" +
                               (dir / "blocks.bin").string() + "'";
        ASSERT_EQ(std::system(mk.c_str()), 0) << mk;
        const std::string ff = "ffmpeg -nostdin -hide_banner -loglevel error -y -f fsb -i '" +
                               (dir / "bank.fsb").string() + "' -f s16le -acodec pcm_s16le '" +
                               (dir / "out.raw").string() + "'";
        ASSERT_EQ(std::system(ff.c_str()), 0) << ff;
        const std::vector<int16_t> ref = s16(read_file(dir / "out.raw"));
        ASSERT_EQ(ref.size(), size_t(frames * channels)) << channels;
        for (int32_t f = 0; f < frames; ++f)
            for (int64_t c = 0; c < channels; ++c)
                ASSERT_EQ(ch[size_t(c)].samples[size_t(f)], ref[size_t(f * channels + c)])
                    << "the encoder agrees with ffmpeg, channel " << c << " frame " << f;
        const core::Emu_Vector<int16_t> ours = vag_decode(blocks, frames, channels);
        ASSERT_EQ(ours.size(), ref.size());
        for (size_t i = 0; i < ref.size(); ++i) ASSERT_EQ(ours[i], ref[i]) << channels << " channels, sample " << i;
        // The whole bank through the reader.
        core::Emu_Vector<Sample*> got = fsb_load(read_file(dir / "bank.fsb"));
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0]->freq, 32000);
        EXPECT_EQ(got[0]->channels, channels);
        EXPECT_TRUE(std::equal(got[0]->pcm.begin(), got[0]->pcm.end(), ref.begin(), ref.end()));
        for (Sample* s : got) fmod_delete(s);
    }
    fs::remove_all(dir);
}

TEST(FsbDecode, EqualsTheModelWhereFfmpegHasNoRule) {
    fresh_fmod();
    const fs::path dir = scratch();
    std::mt19937 rng(3);
    struct Case {
        size_t bytes;
        int32_t frames;
        int64_t channels;
    };
    const Case cases[] = {
        {16 * 40, 28 * 40, 1},   // every head byte, mono
        {16 * 40, 28 * 20, 2},   // stereo
        {16 * 41, 28 * 21, 2},   // the last row holds only the left block
        {16 * 10 + 9, 28 * 30, 1},  // short data with a partial block
        {16 * 36, 28 * 4, 9},    // nine channels: history 0 serves channels 0 and 8
        {16 * 12, 50, 3},        // frames ending inside a block
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> data(c.bytes);
        for (uint8_t& b : data) b = uint8_t(rng());
        // Head bytes walk through all 256 values, clamping included.
        for (size_t k = 0; 16 * k < data.size(); ++k) data[16 * k] = uint8_t(k * 37 + c.bytes);
        write_file(dir / "data.bin", data);
        const std::string cmd = "python3 '" + SCRIPTS + "vag_model.py' '" + (dir / "data.bin").string() + "' " +
                                std::to_string(c.frames) + " " + std::to_string(c.channels) + " '" +
                                (dir / "out.raw").string() + "'";
        ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
        const std::vector<int16_t> ref = s16(read_file(dir / "out.raw"));
        ASSERT_EQ(ref.size(), size_t(c.frames * c.channels));
        const core::Emu_Vector<int16_t> ours = vag_decode(data, c.frames, c.channels);
        // What the data does not hold is not allocated; the model has it 0.
        ASSERT_LE(ours.size(), ref.size());
        for (size_t i = 0; i < ours.size(); ++i) ASSERT_EQ(ours[i], ref[i]) << c.bytes << " at " << i;
        for (size_t i = ours.size(); i < ref.size(); ++i) ASSERT_EQ(ref[i], 0) << c.bytes << " at " << i;
        const size_t rows = (c.bytes / 16 + size_t(c.channels) - 1) / size_t(c.channels);
        EXPECT_EQ(ours.size(), std::min<size_t>(size_t(c.frames), 28 * rows) * size_t(c.channels)) << c.bytes;
    }
    fs::remove_all(dir);
}

}  // namespace
