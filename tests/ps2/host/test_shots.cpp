// Screenshots, video frames, thumbnails and the lit-pixel count, called
// directly; ffmpeg reads the files back.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "ps2/gs/gs.h"
#include "ps2/host/host.h"
#include "ps2/host/host_internal.h"
#include "tests/ps2/host/picture_read.h"

namespace {

namespace fs = std::filesystem;
using namespace ps2::host;

// Returns a folder that exists and is empty. The process id in the name keeps test runs at the
// same time apart, and remove_all clears what an earlier process with the same id left. Nothing
// deletes the folder afterwards, so its files can be looked at after a failure.
std::string temp_dir(const std::string& name) {
    std::string d = std::string(ZL_BUILD_DIR) + "/tests/ps2/host/tmp/" + name + "." + std::to_string(getpid());
    fs::remove_all(d);
    fs::create_directories(d);
    return d;
}

// Pixels with red low, junk in the top byte that nothing may show.
std::vector<uint32_t> noise(size_t n, uint32_t seed) {
    // A fixed seed gives the same pixels on every run, so a failing comparison can be repeated.
    std::mt19937 rng(seed);
    std::vector<uint32_t> px(n);
    for (uint32_t& p : px) p = rng();
    return px;
}

// The bytes expected from a reader: three per pixel, low byte first, the top byte dropped, so
// 0xAA332211 gives 11 22 33. The stride - w pixels at the end of each row are skipped, which packs
// the rows without gaps.
std::vector<uint8_t> rgb_of(const std::vector<uint32_t>& px, int stride, int w, int h) {
    std::vector<uint8_t> out;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            uint32_t p = px[size_t(y) * stride + x];
            out.insert(out.end(), {uint8_t(p), uint8_t(p >> 8), uint8_t(p >> 16)});
        }
    return out;
}

// Unsets its variables when the scope ends, also when a failing ASSERT returns early, so no
// setting reaches the next block or test. A value that a variable had before is not put back.
struct Env {
    std::vector<std::string> names;
    void set(const std::string& n, const std::string& v) {
        setenv(n.c_str(), v.c_str(), 1);
        names.push_back(n);
    }
    ~Env() {
        for (const std::string& n : names) unsetenv(n.c_str());
    }
};

TEST(Shots, ScreenshotsAreLineDoubledWhenHalfHeight) {
    struct Case {
        int w, h, out_h;
    };
    // 224 lines come out as 448, while 256 lines stay 256 and a single line stays single.
    const Case cases[] = {{640, 224, 448}, {640, 448, 448}, {512, 256, 256}, {1, 1, 1}};
    // Two levels below the temporary folder that do not exist yet, so saving has to create them.
    std::string dir = temp_dir("screens") + "/deep/er";
    Env env;
    env.set("LW_SCREENSHOT_DIR", dir);
    // Wider than each picture, so a writer that took the width for the stride would shift every
    // row after the first. The buffer has the 448 rows of the tallest case.
    const int stride = 700;
    std::vector<uint32_t> px = noise(size_t(stride) * 448, 5);
    std::regex name_re("zandolin2_[0-9]{8}_[0-9]{6}_([0-9]{2,})\\.png");
    std::vector<std::string> seen;
    for (const Case& c : cases) {
        testing::internal::CaptureStderr();
        save_screenshot_png(px, stride, c.w, c.h);
        std::string err = testing::internal::GetCapturedStderr();
        std::smatch m;
        // Groups count by their opening bracket: 1 is the whole path, 2 the file name inside it, 3
        // and 4 the printed size.
        std::regex line_re("screenshot: saved (" + dir + "/(zandolin2_[^ ]+)) \\(([0-9]+)x([0-9]+)\\)\n");
        ASSERT_TRUE(std::regex_search(err, m, line_re)) << err;
        std::string path = m[1], name = m[2];
        EXPECT_EQ(std::stoi(m[3]), c.w);
        EXPECT_EQ(std::stoi(m[4]), c.out_h);
        std::smatch nm;
        ASSERT_TRUE(std::regex_match(name, nm, name_re)) << name;
        seen.push_back(nm[1]);
        std::vector<uint8_t> png = ffmpeg_rgb(path);
        std::vector<uint8_t> want = rgb_of(px, stride, c.w, c.h);
        size_t row = size_t(c.w) * 3;
        ASSERT_EQ(png.size(), row * size_t(c.out_h)) << path;
        for (int y = 0; y < c.out_h; ++y) {
            // When doubled, output rows 2k and 2k + 1 both come from source row k: rows 446 and
            // 447 from row 223.
            int src = c.out_h == c.h ? y : y / 2;
            ASSERT_TRUE(std::equal(want.begin() + long(src * row), want.begin() + long((src + 1) * row),
                                   png.begin() + long(y * row)))
                << c.w << "x" << c.h << " row " << y;
        }
    }
    // Screenshots within one second differ in their running number.
    for (size_t i = 1; i < seen.size(); ++i) EXPECT_EQ(std::stoi(seen[i]), std::stoi(seen[i - 1]) + 1);
}

TEST(Shots, ScreenshotFolder) {
    std::string root = temp_dir("folder");
    std::vector<uint32_t> px(4, 0x00FF00FF);
    {
        // Without SCREENSHOT_DIR the data folder's Screenshots.
        Env env;
        env.set("LW_DATA", root + "/data");
        testing::internal::CaptureStderr();
        save_screenshot_png(px, 2, 2, 2);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find("screenshot: saved " + root + "/data/Screenshots/zandolin2_"), std::string::npos) << err;
    }
    {
        // A folder path that names a file: the line, and nothing written.
        std::string file = root + "/plain";
        // The temporary stream closes at the end of this statement, so the file is in place before
        // the screenshot is tried.
        std::ofstream(file) << "x";
        Env env;
        env.set("LW_SCREENSHOT_DIR", file);
        testing::internal::CaptureStderr();
        save_screenshot_png(px, 2, 2, 2);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(err.rfind("screenshot: cannot create directory " + file + " ", 0), 0u) << err;
        EXPECT_EQ(err.find("saved"), std::string::npos) << err;
    }
    {
        // A folder that cannot be written to: the PNG line.
        std::string ro = root + "/ro";
        fs::create_directories(ro);
        // The folder can be entered and listed but takes no new file, so creating the directory
        // succeeds and the failure comes at the PNG itself.
        fs::permissions(ro, fs::perms::owner_read | fs::perms::owner_exec);
        Env env;
        env.set("LW_SCREENSHOT_DIR", ro);
        testing::internal::CaptureStderr();
        save_screenshot_png(px, 2, 2, 2);
        std::string err = testing::internal::GetCapturedStderr();
        // Write permission comes back before the check, so the folder can be cleared later
        // whatever the result.
        fs::permissions(ro, fs::perms::owner_all);
        if (getuid() != 0) {  // root writes anyway
            EXPECT_EQ(err.rfind("screenshot: png write failed: " + ro + "/zandolin2_", 0), 0u) << err;
        }
    }
}

TEST(Shots, VideoFramesAndThumbnails) {
    std::string dir = temp_dir("ppm");
    const int stride = 40, w = 33, h = 7;
    std::vector<uint32_t> px = noise(size_t(stride) * h, 9);
    std::string name = dir + "/shot_12.ppm";
    testing::internal::CaptureStderr();
    write_ppm(name, px, stride, w, h);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "video: wrote " + name + "\n");
    std::ifstream f(name, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(f)), {});
    // The header is 3 + 5 + 4 = 12 bytes, then come 33 * 7 * 3 = 693 bytes of pixels.
    EXPECT_EQ(bytes.substr(0, 12), "P6\n33 7\n255\n");
    EXPECT_EQ(bytes.size(), 12u + size_t(w) * h * 3);
    EXPECT_EQ(ffmpeg_rgb(name), rgb_of(px, stride, w, h));

    // A 1 by 1 picture fills the thumbnail; 320 by 240 averages 2 by 2 boxes
    // (truncating), red taken from the low or the high byte.
    std::vector<uint8_t> one = thumb_make(std::vector<uint32_t>{0x00332211}, 1, 1, 1, true);
    // 160 * 120 pixels of three bytes.
    ASSERT_EQ(one.size(), 57600u);
    for (size_t i = 0; i < one.size(); i += 3) ASSERT_EQ((std::vector<uint8_t>{one[i], one[i + 1], one[i + 2]}),
                                                         (std::vector<uint8_t>{0x11, 0x22, 0x33}));
    std::vector<uint32_t> big = noise(320 * 240, 3);
    for (bool red_low : {true, false}) {
        std::vector<uint8_t> t = thumb_make(big, 320, 320, 240, red_low);
        // The first, a middle and the last row and column; the last box ends at source row 239 and
        // column 319, the picture's edge.
        for (int i : {0, 59, 119})
            for (int j : {0, 77, 159}) {
                int sum[3] = {0, 0, 0};
                for (int dy = 0; dy < 2; ++dy)
                    for (int dx = 0; dx < 2; ++dx) {
                        // Thumbnail pixel (59, 77) covers source rows 118 and 119, columns 154 and
                        // 155.
                        uint32_t p = big[size_t(2 * i + dy) * 320 + 2 * j + dx];
                        for (int c = 0; c < 3; ++c) sum[c] += (p >> (8 * c)) & 0xFF;
                    }
                const uint8_t* o = &t[(size_t(i) * 160 + j) * 3];
                // sum[0] belongs to the low byte. The thumbnail is in red, green, blue order
                // either way, so with red in the high byte the low one lands third.
                EXPECT_EQ(o[red_low ? 0 : 2], sum[0] / 4) << i << "," << j;
                EXPECT_EQ(o[1], sum[1] / 4) << i << "," << j;
                EXPECT_EQ(o[red_low ? 2 : 0], sum[2] / 4) << i << "," << j;
            }
    }
    // thumb_write takes its file name from this global; it is cleared right after the call so that
    // no later test finds it set.
    thumb_path = dir + "/thumb.ppm";
    thumb_write(big, 320, 320, 240, true);
    thumb_path.clear();
    std::vector<uint8_t> read = ffmpeg_rgb(dir + "/thumb.ppm");
    EXPECT_EQ(read, thumb_make(big, 320, 320, 240, true));
}

TEST(Shots, LitPixelsCountLow24Bits) {
    // Only the top byte is set, so a count that tested the whole word would find every pixel lit.
    std::fill(std::begin(ps2::gs::sw_output), std::end(ps2::gs::sw_output), 0xFF000000u);
    ps2::gs::sw_output[0] = 0x00000001;
    ps2::gs::sw_output[639] = 0x00010000;       // outside a 639-wide picture
    ps2::gs::sw_output[640 * 2 + 5] = 0x12000100;
    ps2::gs::sw_output[640 * 3] = 0x00000100;   // below a 3-high picture
    // All four pixels lie inside 640 by 4; 639 by 3 loses the one in column 639 and the one in row
    // 3, which leaves 2.
    EXPECT_EQ(lit_pixels(640, 4), 4);
    EXPECT_EQ(lit_pixels(639, 3), 2);
    EXPECT_EQ(lit_pixels(0, 0), 0);
}

}  // namespace
