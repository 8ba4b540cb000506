// The PNG writer checked against outside readers: pngcheck for the file's
// structure and libpng for the pixels; zlib inflates the bare deflate streams.
#include <gtest/gtest.h>
#include <png.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "core/core.h"
#include "core/png_internal.h"

namespace {

namespace fs = std::filesystem;

std::string tmp_path(const std::string& name) {
    std::string d = std::string(ZL_BUILD_DIR) + "/tests/core/tmp/png." + std::to_string(getpid());
    fs::create_directories(d);
    return d + "/" + name;
}

struct Decoded {
    bool ok = false;
    uint32_t width = 0, height = 0;
    int color_type = -1;
    std::vector<uint8_t> pixels;
};

Decoded decode(const std::string& path) {
    Decoded d;
    png_image img{};
    img.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&img, path.c_str())) return d;
    d.width = img.width;
    d.height = img.height;
    bool alpha = img.format & PNG_FORMAT_FLAG_ALPHA;
    d.color_type = alpha ? 6 : 2;
    img.format = alpha ? PNG_FORMAT_RGBA : PNG_FORMAT_RGB;
    d.pixels.resize(PNG_IMAGE_SIZE(img));
    d.ok = png_image_finish_read(&img, nullptr, d.pixels.data(), 0, nullptr) != 0;
    png_image_free(&img);
    return d;
}

std::vector<uint8_t> inflate_all(std::span<const uint8_t> z, bool& ok) {
    std::vector<uint8_t> out(1 << 16);
    z_stream s{};
    inflateInit(&s);
    s.next_in = const_cast<Bytef*>(z.data());
    s.avail_in = uInt(z.size());
    int rc = Z_OK;
    size_t have = 0;
    while (rc == Z_OK) {
        if (have == out.size()) out.resize(out.size() * 2);
        s.next_out = out.data() + have;
        s.avail_out = uInt(out.size() - have);
        rc = inflate(&s, Z_NO_FLUSH);
        have = out.size() - s.avail_out;
    }
    ok = rc == Z_STREAM_END && s.avail_in == 0;
    inflateEnd(&s);
    out.resize(have);
    return out;
}

bool pngcheck_ok(const std::string& path) {
    return std::system(("pngcheck -q " + path + " >/dev/null 2>&1").c_str()) == 0;
}

enum class Fill { Flat, Noise, Ramp };

std::vector<uint8_t> picture(int w, int h, int ch, Fill fill, uint32_t seed) {
    std::vector<uint8_t> px(size_t(w) * h * ch);
    std::mt19937 rng(seed);
    for (size_t i = 0; i < px.size(); ++i) {
        switch (fill) {
        case Fill::Flat: px[i] = uint8_t(0x40 + i % ch * 0x21); break;
        case Fill::Noise: px[i] = uint8_t(rng()); break;
        case Fill::Ramp: px[i] = uint8_t(i / ch % w * 3 + i / ch / w); break;
        }
    }
    return px;
}

// Writes, then checks the structure (pngcheck, when check is set) and every
// pixel (libpng); returns the file's size.
size_t round_trip(const std::vector<uint8_t>& px, int w, int h, int ch, const std::string& what, bool check = true) {
    std::string path = tmp_path("rt.png");
    EXPECT_TRUE(core::png_write(path, px, w, h, ch)) << what;
    if (check) {
        EXPECT_TRUE(pngcheck_ok(path)) << what;
    }
    Decoded d = decode(path);
    EXPECT_TRUE(d.ok) << what;
    EXPECT_EQ(d.width, uint32_t(w)) << what;
    EXPECT_EQ(d.height, uint32_t(h)) << what;
    EXPECT_EQ(d.color_type, ch == 4 ? 6 : 2) << what;
    EXPECT_TRUE(d.pixels == px) << what;
    return size_t(fs::file_size(path));
}

TEST(Png, PicturesReadBackExactly) {
    struct Case {
        int w, h, ch;
        Fill fill;
    };
    const Case cases[] = {
        {1, 1, 3, Fill::Noise},    {1, 1, 4, Fill::Flat},     {7, 5, 3, Fill::Ramp},
        {333, 17, 4, Fill::Noise}, {640, 448, 3, Fill::Ramp}, {640, 448, 4, Fill::Flat},
        {1920, 1080, 3, Fill::Flat}, {1920, 1080, 4, Fill::Noise},
    };
    for (const Case& c : cases) {
        std::string what = std::to_string(c.w) + "x" + std::to_string(c.h) + "x" + std::to_string(c.ch) + " fill " +
                           std::to_string(int(c.fill));
        std::vector<uint8_t> px = picture(c.w, c.h, c.ch, c.fill, uint32_t(c.w * 31 + c.h));
        size_t size = round_trip(px, c.w, c.h, c.ch, what);
        // A flat picture compresses to a sliver of its raw size: the matcher
        // finds the runs.
        if (c.fill == Fill::Flat && px.size() > 100000) {
            EXPECT_LT(size * 100, px.size()) << what;
        }
    }
}

// Random pictures of random sizes and contents (runs, noise, repeated rows)
// through libpng.
TEST(Png, RandomPicturesRoundTrip) {
    std::mt19937 rng(12345);
    for (int iter = 0; iter < 150; ++iter) {
        int w = 1 + int(rng() % 70), h = 1 + int(rng() % 40), ch = rng() % 2 ? 4 : 3;
        std::vector<uint8_t> px(size_t(w) * h * ch);
        for (size_t i = 0; i < px.size();) {
            size_t run = 1 + rng() % 40;
            uint32_t kind = rng() % 3;
            uint8_t v = uint8_t(rng());
            for (size_t k = 0; k < run && i < px.size(); ++k, ++i) {
                if (kind == 0)
                    px[i] = v;
                else if (kind == 1)
                    px[i] = uint8_t(rng());
                else
                    px[i] = i >= size_t(w) * ch ? px[i - size_t(w) * ch] : v;
            }
        }
        round_trip(px, w, h, ch, "iteration " + std::to_string(iter), false);
        if (testing::Test::HasFailure()) return;
    }
}

TEST(Png, DeflateStreams) {
    std::vector<uint8_t> empty;
    core::deflate(empty, {});
    EXPECT_EQ(empty, (std::vector<uint8_t>{0x78, 0x01, 0x03, 0x00, 0x00, 0x00, 0x00, 0x01}));

    // 300 equal bytes: a literal, a match of 258 and one of 41, all at
    // distance 1: 46 bits of codes in 6 bytes between header and checksum.
    std::vector<uint8_t> run(300, 0x55), z;
    core::deflate(z, run);
    EXPECT_EQ(z.size(), 2u + 6u + 4u);
    bool ok = false;
    EXPECT_EQ(inflate_all(z, ok), run);
    EXPECT_TRUE(ok);

    // Inputs whose repeats sit near and beyond the 32768-byte window, and
    // random mixtures of runs and noise.
    std::mt19937 rng(7);
    std::vector<std::vector<uint8_t>> inputs;
    for (size_t gap : {32765u, 32767u, 32768u, 32769u, 40000u}) {
        std::vector<uint8_t> in(gap + 600);
        for (size_t i = 0; i < gap; ++i) in[i] = uint8_t(rng());
        for (size_t i = gap; i < in.size(); ++i) in[i] = in[i - gap];
        inputs.push_back(in);
    }
    inputs.push_back({1});
    inputs.push_back({1, 2});
    inputs.push_back({9, 9, 9});
    for (int i = 0; i < 60; ++i) {
        std::vector<uint8_t> in(rng() % 5000);
        for (size_t k = 0; k < in.size(); ++k) in[k] = rng() % 4 ? uint8_t(k % 7) : uint8_t(rng());
        inputs.push_back(in);
    }
    for (const std::vector<uint8_t>& in : inputs) {
        std::vector<uint8_t> out;
        core::deflate(out, in);
        bool good = false;
        EXPECT_EQ(inflate_all(out, good), in) << "input of " << in.size();
        EXPECT_TRUE(good) << "input of " << in.size();
    }
}

// One colour of bytes 0x01..0x7F: Sub for the first row (only its first pixel
// scores), Up for every later row (Paeth ties at 0 and is not chosen).
TEST(Png, FilterChoice) {
    const int w = 5, h = 3;
    std::vector<uint8_t> px(size_t(w) * h * 3, 0x33);
    std::string path = tmp_path("flat.png");
    ASSERT_TRUE(core::png_write(path, px, w, h, 3));
    std::ifstream f(path, std::ios::binary);
    std::vector<uint8_t> file((std::istreambuf_iterator<char>(f)), {});
    ASSERT_GT(file.size(), 8u + 25u + 12u);
    // The IDAT chunk follows the signature and the 25-byte IHDR chunk.
    size_t at = 8 + 25;
    uint32_t len = uint32_t(file[at]) << 24 | file[at + 1] << 16 | file[at + 2] << 8 | file[at + 3];
    ASSERT_EQ(std::string(file.begin() + long(at) + 4, file.begin() + long(at) + 8), "IDAT");
    bool ok = false;
    std::vector<uint8_t> raw = inflate_all(std::span<const uint8_t>(file.data() + at + 8, len), ok);
    ASSERT_TRUE(ok);
    ASSERT_EQ(raw.size(), size_t(h) * (1 + w * 3));
    EXPECT_EQ(raw[0], 1);
    EXPECT_EQ(raw[1 + w * 3], 2);
    EXPECT_EQ(raw[2 * (1 + w * 3)], 2);
    EXPECT_EQ(core::paeth(10, 20, 15), 15);  // p = 15: pc is 0
    EXPECT_EQ(core::paeth(10, 20, 5), 20);
    EXPECT_EQ(core::paeth(10, 20, 25), 10);
}

TEST(Png, BadPicturesStopOrFail) {
    std::vector<uint8_t> px(2 * 2 * 3, 0);
    std::string path = tmp_path("bad.png");
    EXPECT_DEATH(core::png_write(path, px, 2, 2, 2), "png: RGB or RGBA only");
    EXPECT_DEATH(core::png_write(path, std::span<const uint8_t>(px.data(), px.size() - 1), 2, 2, 3),
                 "png: picture smaller than its size");
    EXPECT_FALSE(core::png_write(tmp_path("missing/dir/x.png"), px, 2, 2, 3));
}

}  // namespace
