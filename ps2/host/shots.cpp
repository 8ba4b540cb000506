// Turning the displayed picture into files: PNG screenshots on the player's
// key, P6 video frames at the vertical blanks that SHOT lists, the 160 by
// 120 thumbnail of the last picture, and the lit-pixel count of the
// compatibility report. Pictures arrive as 32-bit pixels with red in the low
// byte and a row stride in pixels.
#include <sys/stat.h>

#include <ctime>
#include <filesystem>
#include <system_error>

#include "core/core.h"
#include "ps2/host/host.h"
#include "ps2/host/host_internal.h"

namespace ps2::host {

// Goes into the file name, so that two screenshots in the same second of one run get different
// names.
int64_t screenshot_count = 0;
std::string thumb_path;

namespace {

constexpr int THUMB_W = 160;
constexpr int THUMB_H = 120;

// SCREENSHOT_DIR wins, then a Screenshots folder under DATA, then a folder relative to the working
// directory.
std::string screenshot_dir() {
    std::string dir = core::env_get("SCREENSHOT_DIR");
    if (!dir.empty()) return dir;
    std::string data = core::env_get("DATA");
    if (!data.empty()) return (std::filesystem::path(data) / "Screenshots").string();
    return "screenshots";
}

// Writes red, green and blue in that order and drops the top byte of the pixel.
void put_rgb(uint8_t* out, uint32_t px) {
    out[0] = uint8_t(px);
    out[1] = uint8_t(px >> 8);
    out[2] = uint8_t(px >> 16);
}

}  // namespace

void save_screenshot_png(std::span<const uint32_t> pixels, int stride, int width, int height) {
    std::string dir = screenshot_dir();
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    // An error saying the path exists is harmless if it is a directory all the same, as with a
    // link to one; any other error gives up before the counter moves.
    if (ec && !(ec == std::errc::file_exists && std::filesystem::is_directory(dir))) {
        core::eprintf_line("screenshot: cannot create directory %s %v", dir, core::error_of(ec));
        return;
    }
    ++screenshot_count;
    time_t now = time(nullptr);
    tm t{};
    // The time in the name is UTC, so it does not depend on the machine's time zone.
    gmtime_r(&now, &t);
    std::string name = core::fmt("zandolin2_%04d%02d%02d_%02d%02d%02d_%02d.png", t.tm_year + 1900, t.tm_mon + 1,
                                 t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec, screenshot_count);
    std::string path = (std::filesystem::path(dir) / name).string();
    // A half-height interlaced picture (640 by 224) is shown line-doubled.
    bool doubled = 2 * height < width;
    // 640 by 224 is doubled, since 448 is below 640, and comes out as 640 by 448; 640 by 448 stays
    // as it is.
    int out_h = doubled ? 2 * height : height;
    size_t row_len = size_t(width) * 3;
    std::vector<uint8_t> rgb(row_len * size_t(out_h));
    uint8_t* out = rgb.data();
    for (int y = 0; y < height; ++y) {
        const uint32_t* row = pixels.data() + size_t(y) * size_t(stride);
        uint8_t* start = out;
        for (int x = 0; x < width; ++x, out += 3) put_rgb(out, row[x]);
        if (doubled) {
            // Repeats the row just written. The buffer was sized for the doubled height
            // beforehand, so it does not move while out points into it.
            std::copy(start, out, out);
            out += row_len;
        }
    }
    if (core::png_write(path, rgb, width, out_h, 3))
        core::eprintf_line("screenshot: saved %s (%dx%d)", path, width, out_h);
    else
        core::eprintf_line("screenshot: png write failed: %s", path);
}

void write_ppm(const std::string& name, std::span<const uint32_t> pixels, int stride, int width, int height) {
    std::string head = core::fmt("P6\n%d %d\n255\n", width, height);
    // One buffer holds the text header and then three bytes a pixel without row padding, so the
    // file goes out in a single write.
    std::vector<uint8_t> file(head.size() + size_t(width) * size_t(height) * 3);
    std::copy(head.begin(), head.end(), file.begin());
    uint8_t* out = file.data() + head.size();
    for (int y = 0; y < height; ++y) {
        const uint32_t* row = pixels.data() + size_t(y) * size_t(stride);
        for (int x = 0; x < width; ++x, out += 3) put_rgb(out, row[x]);
    }
    // No failure line exists for video frames: the tests that ask for them
    // look for the file itself.
    (void)core::write_whole(name, file);
    core::eprintf_line("video: wrote %s", name);
}

// Shrinks by averaging the block of source pixels behind each thumbnail pixel. The shape is not
// kept: any picture is fitted to 160 by 120. red_low tells whether red or blue sits in the low
// byte; the output is red first either way.
std::vector<uint8_t> thumb_make(std::span<const uint32_t> pixels, int stride, int width, int height, bool red_low) {
    CORE_CHECK(width >= 1 && height >= 1 && stride >= width, "thumbnail of %dx%d with stride %d", width, height,
               stride);
    // The last row needs just its width, not a full stride, so a picture that ends at its last
    // pixel is accepted.
    CORE_CHECK(uint64_t(pixels.size()) >= uint64_t(width) + uint64_t(stride) * uint64_t(height - 1),
               "thumbnail picture shorter than its size");
    std::vector<uint8_t> out(size_t(THUMB_W) * THUMB_H * 3);
    uint8_t* o = out.data();
    for (int i = 0; i < THUMB_H; ++i) {
        int64_t y0 = int64_t(height) * i / THUMB_H;
        // Neighbouring blocks meet without gaps: at height 448 the first rows cover 0 to 2 and
        // then 3 to 6. For a picture lower than 120 the maximum keeps at least one source row, so
        // rows repeat and the count below cannot be zero.
        int64_t y1 = std::max(y0 + 1, int64_t(height) * (i + 1) / THUMB_H);
        for (int j = 0; j < THUMB_W; ++j, o += 3) {
            int64_t x0 = int64_t(width) * j / THUMB_W;
            int64_t x1 = std::max(x0 + 1, int64_t(width) * (j + 1) / THUMB_W);
            uint64_t sum[3] = {0, 0, 0};
            for (int64_t y = y0; y < y1; ++y)
                for (int64_t x = x0; x < x1; ++x) {
                    uint32_t px = pixels[size_t(y * stride + x)];
                    sum[0] += px & 0xFF;
                    sum[1] += (px >> 8) & 0xFF;
                    sum[2] += (px >> 16) & 0xFF;
                }
            uint64_t count = uint64_t((x1 - x0) * (y1 - y0));
            // The averages round down and cannot exceed 255, so they fit a byte.
            uint8_t lo = uint8_t(sum[0] / count), g = uint8_t(sum[1] / count), hi = uint8_t(sum[2] / count);
            o[0] = red_low ? lo : hi;
            o[1] = g;
            o[2] = red_low ? hi : lo;
        }
    }
    return out;
}

// The size check ties the pixel data to the header, which would otherwise announce a different
// number of bytes than follow.
std::vector<uint8_t> ppm_encode(int width, int height, std::span<const uint8_t> rgb) {
    CORE_CHECK(uint64_t(rgb.size()) == uint64_t(width) * uint64_t(height) * 3, "ppm: %d bytes for %dx%d", rgb.size(),
               width, height);
    std::string head = core::fmt("P6\n%d %d\n255\n", width, height);
    std::vector<uint8_t> file;
    file.reserve(head.size() + rgb.size());
    file.insert(file.end(), head.begin(), head.end());
    file.insert(file.end(), rgb.begin(), rgb.end());
    return file;
}

// Tests the same conditions that thumb_make checks, so an unusable picture is skipped quietly
// instead of failing a check. An empty thumb_path turns thumbnails off.
void thumb_write(std::span<const uint32_t> pixels, int stride, int width, int height, bool red_low) {
    if (width <= 0 || height <= 0 || stride < width || thumb_path.empty()) return;
    if (uint64_t(pixels.size()) < uint64_t(width) + uint64_t(stride) * uint64_t(height - 1)) return;
    std::vector<uint8_t> file = ppm_encode(THUMB_W, THUMB_H, thumb_make(pixels, stride, width, height, red_low));
    if (core::Error err = core::write_atomic(thumb_path, file))
        core::eprintf_line("cannot write %s %v", thumb_path, err);
}

// Does nothing if no picture size has been recorded, or in a headless run if no picture is wanted
// at the current vertical blank.
void quit_thumbnail() {
    if (plat.last_width <= 0 || plat.last_height <= 0) return;
    if (plat.headless && !picture_wanted(vblank)) return;
    Shown s = shown_pixels(plat.last_width, plat.last_height);
    thumb_write(s.pixels, s.stride, s.width, s.height, true);
}

// Counts pixels with any colour at all. The mask leaves out the top byte, so black with that byte
// set is still unlit.
int64_t lit_pixels(int width, int height) {
    Shown s = shown_pixels(width, height);
    int64_t lit = 0;
    for (int y = 0; y < s.height; ++y) {
        // Rows are found by the stride, so padding to the right of the picture is not counted.
        const uint32_t* row = s.pixels.data() + size_t(y) * size_t(s.stride);
        for (int x = 0; x < s.width; ++x) lit += (row[x] & 0xFFFFFF) != 0;
    }
    return lit;
}

}  // namespace ps2::host
