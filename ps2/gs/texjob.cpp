// Texture pack decoding jobs: one job turns the PNG files a pack names for
// one texture into the image the pack buffer gets. It checks each file's
// header before reading it, decodes with libpng's simplified reader to 8-bit
// RGBA, lays the files over one another (over the game's own texture when no
// file covers it all), brings alpha to the GS scale and builds eight levels.
// Runs on a pool thread and touches only its own job.
#include <png.h>

#include <cstdio>
#include <cstring>

#include "ps2/gs/texdump_internal.h"

namespace ps2::gs {

namespace {

constexpr uint8_t PNG_SIGNATURE[8] = {137, 80, 78, 71, 13, 10, 26, 10};

uint32_t tpack_be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

void skip(Tpack_Job& job, const std::string& path, const char* reason) { job.messages.push_back(path + " " + reason); }

// The most bytes a PNG of w x h could need: 16-bit RGBA rows stored without
// compression, twice over for chunk and block overheads, and a megabyte of
// room for ancillary chunks. Anything larger is not read.
uint64_t png_size_limit(uint64_t w, uint64_t h) { return 2 * h * (1 + 8 * w) + (uint64_t(1) << 20); }

struct File_Bytes {
    std::vector<uint8_t> bytes;
    bool ok;
};

// Reads the file once its first 33 bytes have passed the header check.
File_Bytes read_checked(const Tpack_File& f, Tpack_Job& job, Png_Scale& scale) {
    File_Bytes r{{}, false};
    scale = {0, false};
    FILE* fp = std::fopen(f.path.c_str(), "rb");
    if (!fp) {
        skip(job, f.path, "cannot be read");
        return r;
    }
    uint8_t head[33];
    size_t got = std::fread(head, 1, sizeof head, fp);
    scale = tpack_png_scale(std::span<const uint8_t>(head, got), f.w, f.h);
    if (!scale.ok) {
        std::fclose(fp);
        skip(job, f.path, "is not a PNG 1, 2, 4 or 8 times its texture's size");
        return r;
    }
    bool fail = std::fseek(fp, 0, SEEK_END) != 0;
    long size = fail ? -1 : std::ftell(fp);
    uint64_t limit = png_size_limit(uint64_t(f.w) << scale.s, uint64_t(f.h) << scale.s);
    if (size < 0 || uint64_t(size) > limit || std::fseek(fp, 0, SEEK_SET) != 0) {
        std::fclose(fp);
        skip(job, f.path, "cannot be read");
        return r;
    }
    r.bytes.resize(size_t(size));
    if (std::fread(r.bytes.data(), 1, r.bytes.size(), fp) != r.bytes.size()) {
        std::fclose(fp);
        r.bytes.clear();
        skip(job, f.path, "cannot be read");
        return r;
    }
    std::fclose(fp);
    r.ok = true;
    return r;
}

}  // namespace

Png_Scale tpack_png_scale(std::span<const uint8_t> bytes, uint32_t w, uint32_t h) {
    if (bytes.size() < 33 || std::memcmp(bytes.data(), PNG_SIGNATURE, 8) != 0 || std::memcmp(&bytes[12], "IHDR", 4) != 0)
        return {0, false};
    uint64_t pw = tpack_be32(&bytes[16]), ph = tpack_be32(&bytes[20]);
    for (uint32_t s = 0; s < 4; s++)
        if (pw == uint64_t(w) << s && ph == uint64_t(h) << s) return {s, true};
    return {0, false};
}

Png_Image tpack_decode(std::span<const uint8_t> bytes) {
    Png_Image r{{}, 0, 0, false};
    png_image im;
    std::memset(&im, 0, sizeof im);
    im.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&im, bytes.data(), bytes.size())) return r;
    im.format = PNG_FORMAT_RGBA;
    uint64_t n = uint64_t(im.width) * im.height;
    // The header names the size; 8192 x 8192 is the largest a pack may hold.
    if (im.width == 0 || im.height == 0 || im.width > 8192 || im.height > 8192 || PNG_IMAGE_SIZE(im) != n * 4) {
        png_image_free(&im);
        return r;
    }
    r.pixels.resize(size_t(n));
    if (!png_image_finish_read(&im, nullptr, r.pixels.data(), 0, nullptr)) {
        png_image_free(&im);
        r.pixels.clear();
        return r;
    }
    png_image_free(&im);
    // The reader's bytes are R, G, B, A in memory order: on this little-endian
    // host each word already reads R | G << 8 | B << 16 | A << 24.
    r.width = im.width, r.height = im.height;
    r.ok = true;
    return r;
}

Tpack_Levels tpack_levels(uint32_t w, uint32_t h, uint32_t s) {
    Tpack_Levels l{};
    for (uint32_t k = 0; k < 8; k++) {
        l.w[k] = std::max(w >> k, 1u) << s;
        l.h[k] = std::max(h >> k, 1u) << s;
        l.total += uint64_t(l.w[k]) * l.h[k];
    }
    return l;
}

void tpack_job(Tpack_Job& job) {
    struct Accepted {
        const Tpack_File* file;
        std::vector<uint8_t> bytes;
    };
    std::vector<Accepted> accepted;
    uint32_t s = 0;
    for (const Tpack_File& f : job.files) {
        Png_Scale sc;
        File_Bytes fb = read_checked(f, job, sc);
        if (!fb.ok) continue;
        if (!accepted.empty() && sc.s != s) {
            skip(job, f.path, "is not at the scale of its texture's other files");
            continue;
        }
        s = sc.s;
        accepted.push_back({&f, std::move(fb.bytes)});
    }
    job.ok = false;
    if (accepted.empty()) return;
    Tpack_Levels lv = tpack_levels(job.width, job.height, s);
    std::vector<uint32_t> image(size_t(lv.total), 0);
    uint32_t w0 = lv.w[0], h0 = lv.h[0];
    bool composed = false;
    for (Accepted& a : accepted) {
        const Tpack_File& f = *a.file;
        Png_Image d = tpack_decode(a.bytes);
        a.bytes = {};
        if (!d.ok || d.width != f.w << s || d.height != f.h << s) {
            skip(job, f.path, "does not decode to an 8-bit RGB or RGBA image of its size");
            continue;
        }
        if (!composed && (d.width != w0 || d.height != h0)) {
            // The base is the game's texture, W x H words.
            for (uint32_t y = 0; y < h0; y++)
                for (uint32_t x = 0; x < w0; x++) {
                    size_t k = size_t(y >> s) * job.width + (x >> s);
                    image[size_t(y) * w0 + x] = k < job.base.size() ? job.base[k] : 0;
                }
        }
        uint32_t x0 = f.x << s, y0 = f.y << s;
        for (uint32_t y = 0; y < d.height; y++)
            std::memcpy(&image[size_t(y0 + y) * w0 + x0], &d.pixels[size_t(y) * d.width], size_t(d.width) * 4);
        composed = true;
    }
    if (!composed) return;
    for (size_t i = 0; i < size_t(w0) * h0; i++) {
        uint32_t a = image[i] >> 24;
        image[i] = (image[i] & 0xFFFFFF) | ((a * 128 + 127) / 255) << 24;
    }
    size_t prev = 0, at = size_t(w0) * h0;
    for (uint32_t k = 1; k < 8; k++) {
        uint32_t pw = lv.w[k - 1], ph = lv.h[k - 1], w = lv.w[k], h = lv.h[k];
        uint32_t rx = pw / w, ry = ph / h, n = rx * ry, shift = n == 4 ? 2 : n == 2 ? 1 : 0;
        // Channels are summed two at a time in 16-bit lanes (R and B, G and
        // A): four texels of at most 255 stay below 1024, and dividing by a
        // block of 1, 2 or 4 texels is a shift that the mask keeps inside
        // each lane.
        uint32_t half = (n / 2) * 0x00010001u;
        for (uint32_t y = 0; y < h; y++)
            for (uint32_t x = 0; x < w; x++) {
                uint32_t rb = 0, ga = 0;
                for (uint32_t j = 0; j < ry; j++)
                    for (uint32_t i = 0; i < rx; i++) {
                        uint32_t t = image[prev + size_t(y * ry + j) * pw + x * rx + i];
                        rb += t & 0x00FF00FFu;
                        ga += t >> 8 & 0x00FF00FFu;
                    }
                image[at + size_t(y) * w + x] =
                    ((rb + half) >> shift & 0x00FF00FFu) | ((ga + half) >> shift & 0x00FF00FFu) << 8;
            }
        prev = at;
        at += size_t(w) * h;
    }
    job.pixels = std::move(image);
    job.scale = s;
    job.ok = true;
}

}  // namespace ps2::gs
