// Coverage against an outside rasteriser: the same triangles and sprites
// drawn by the software renderer and by lavapipe (Vulkan's software device,
// through vk_cover) cover the same pixels. The renderer samples pixels at
// their integer positions, Vulkan at their centres, so Vulkan gets every
// vertex moved by half a pixel; both use the top-left rule, and GS positions
// (1/16 pixel) lie on Vulkan's 1/256 sub-pixel grid, so the comparison is
// exact. Every triangle adds 1 to the pixels it covers on both sides, so a
// pixel of a shared edge drawn twice shows up as 2.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "draw_fixture.h"

using namespace gstest;

namespace {

constexpr int SIZE = 128;
// Vulkan draws into a frame twice as large with the renderer's frame in its
// middle, so that no vertex leaves Vulkan's frame: lavapipe clips such
// triangles, and the clipped edges may differ from the exact ones by a
// fraction of the sub-pixel grid. The renderer clips to its scissor.
constexpr int VK_SIZE = 2 * SIZE, VK_OFS = SIZE / 2;
constexpr double OFS = 1024;  // XYOFFSET, so that vertices left of and above the frame stay positive

struct Cover_Case {
    std::string what;
    std::vector<double> tris;  // x, y per vertex, three vertices a triangle
    bool sprite = false;       // the vertex pairs are sprite corners instead
};

double snap(double v) { return std::floor(v * 16) / 16; }

std::vector<uint8_t> renderer_counts(const Cover_Case& c) {
    draw_clear();
    regs({{0x4C, uint64_t(SIZE / 64) << 16},
          {0x40, uint64_t(SIZE - 1) << 16 | uint64_t(SIZE - 1) << 48},
          {0x18, uint64_t(OFS * 16) | uint64_t(OFS * 16) << 32},
          {0x42, 0 | 2 << 2 | 2 << 4 | 1 << 6 | uint64_t(0x80) << 32}});  // Cs x FIX(1.0) + Cd
    regs({{0x00, (c.sprite ? 6u : 3u) | 0x40}, {0x01, rgba(1, 0, 0, 0x80)}});
    for (size_t i = 0; i + 1 < c.tris.size(); i += 2) reg(0x05, xyz(c.tris[i] + OFS, c.tris[i + 1] + OFS));
    std::vector<uint8_t> out(SIZE * SIZE);
    for (int y = 0; y < SIZE; y++)
        for (int x = 0; x < SIZE; x++) out[y * SIZE + x] = uint8_t(gs::texel_read(gs::PSM_CT32, FB, SIZE / 64, x, y));
    return out;
}

// Vulkan's triangles: sprites become two triangles of their rectangle.
std::string vulkan_line(const Cover_Case& c) {
    std::ostringstream s;
    s.precision(17);
    auto put = [&](double x, double y) { s << x + 0.5 + VK_OFS << ' ' << y + 0.5 + VK_OFS << ' '; };
    if (c.sprite) {
        for (size_t i = 0; i + 3 < c.tris.size(); i += 4) {
            double x0 = c.tris[i], y0 = c.tris[i + 1], x1 = c.tris[i + 2], y1 = c.tris[i + 3];
            put(x0, y0), put(x1, y0), put(x0, y1), put(x1, y0), put(x1, y1), put(x0, y1);
        }
    } else {
        for (size_t i = 0; i + 1 < c.tris.size(); i += 2) put(c.tris[i], c.tris[i + 1]);
    }
    return s.str();
}

std::vector<Cover_Case> make_cases() {
    std::mt19937 rng(20261219);
    auto uni = [&](double lo, double hi) { return snap(std::uniform_real_distribution<double>(lo, hi)(rng)); };
    std::vector<Cover_Case> cases;
    cases.push_back({"the worked case", {0, 0, 4, 0, 0, 4}});
    cases.push_back({"the worked case, other winding", {0, 0, 0, 4, 4, 0}});
    for (int i = 0; i < 200; i++) {
        Cover_Case c{"random triangle " + std::to_string(i), {}};
        for (int k = 0; k < 6; k++) c.tris.push_back(uni(-20, SIZE + 20));
        cases.push_back(c);
    }
    for (int i = 0; i < 60; i++) {  // thin slivers: two vertices close together
        double x = uni(0, SIZE), y = uni(0, SIZE), dx = uni(-0.5, 0.5), dy = uni(-0.5, 0.5);
        cases.push_back({"sliver " + std::to_string(i), {x, y, x + dx, y + dy, uni(0, SIZE), uni(0, SIZE)}});
    }
    for (int i = 0; i < 60; i++) {  // sub-pixel triangles
        double x = uni(1, SIZE - 3), y = uni(1, SIZE - 3);
        cases.push_back({"sub-pixel " + std::to_string(i),
                         {x, y, x + uni(-2, 2), y + uni(-2, 2), x + uni(-2, 2), y + uni(-2, 2)}});
    }
    for (int i = 0; i < 4; i++) {  // meshes of shared edges, axis-aligned ones among them
        Cover_Case c{"mesh " + std::to_string(i), {}};
        const int n = 6;
        double p[n + 1][n + 1][2];
        for (int gy = 0; gy <= n; gy++)
            for (int gx = 0; gx <= n; gx++) {
                double j = i == 0 ? 0 : 7;
                p[gy][gx][0] = snap(gx * SIZE / double(n) + (gx % n ? uni(-j, j) : 0) - 4);
                p[gy][gx][1] = snap(gy * SIZE / double(n) + (gy % n ? uni(-j, j) : 0) - 4);
            }
        for (int gy = 0; gy < n; gy++)
            for (int gx = 0; gx < n; gx++) {
                const double* a = p[gy][gx];
                const double* b = p[gy][gx + 1];
                const double* d = p[gy + 1][gx];
                const double* e = p[gy + 1][gx + 1];
                for (const double* v : {a, b, d, b, e, d}) c.tris.push_back(v[0]), c.tris.push_back(v[1]);
            }
        cases.push_back(c);
    }
    for (int i = 0; i < 80; i++) {
        Cover_Case c{"sprite " + std::to_string(i), {}, true};
        double x0 = uni(-8, SIZE), y0 = uni(-8, SIZE);
        c.tris = {x0, y0, x0 + uni(0, 40), y0 + uni(0, 40)};
        if (i % 8 == 0) c.tris[2] = c.tris[0];  // empty
        if (i % 8 == 1) c.tris[2] = c.tris[0] + 0.5, c.tris[3] = c.tris[1] + 0.0625;
        cases.push_back(c);
    }
    return cases;
}

}  // namespace

TEST(GsCover, TrianglesAndSpritesCoverWhatLavapipeCovers) {
    std::vector<Cover_Case> cases = make_cases();
    std::string icd = "/usr/share/vulkan/icd.d/lvp_icd.x86_64.json";
    ASSERT_TRUE(std::ifstream(icd).good()) << "lavapipe (mesa-vulkan-drivers) is needed: " << icd;
    // The plain and the shuffled run of this program may run at once.
    std::string dir = testing::TempDir() + "/zl_cover_" + std::to_string(getpid());
    std::string in = dir + "_cases.txt", out = dir + "_counts.bin";
    {
        std::ofstream f(in);
        for (const Cover_Case& c : cases) f << vulkan_line(c) << '\n';
    }
    std::string spv = ZL_COVER_SPV;
    std::string cmd = "env VK_ICD_FILENAMES=" + icd + " ASAN_OPTIONS=detect_leaks=0 " + ZL_VK_COVER + " " + spv +
                      "/cover.vert.spv " + spv + "/cover.frag.spv " + std::to_string(VK_SIZE) + " " + in + " " + out;
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    std::ifstream f(out, std::ios::binary);
    std::string all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    std::remove(in.c_str());
    std::remove(out.c_str());
    ASSERT_EQ(all.size(), cases.size() * VK_SIZE * VK_SIZE);

    int covered = 0;
    for (size_t k = 0; k < cases.size(); k++) {
        std::vector<uint8_t> ours = renderer_counts(cases[k]);
        const uint8_t* theirs = reinterpret_cast<const uint8_t*>(all.data()) + k * VK_SIZE * VK_SIZE;
        int diffs = 0;
        for (int i = 0; i < SIZE * SIZE; i++) {
            int x = i % SIZE, y = i / SIZE;
            uint8_t t = theirs[(y + VK_OFS) * VK_SIZE + x + VK_OFS];
            covered += t != 0;
            if (ours[i] != t && diffs++ < 4)
                ADD_FAILURE() << cases[k].what << ": pixel " << x << "," << y << " counted " << int(ours[i])
                              << " times, by lavapipe " << int(t);
            if (cases[k].what.starts_with("mesh")) {
                EXPECT_LE(ours[i], 1) << cases[k].what;
            }
        }
    }
    EXPECT_GT(covered, 100000);  // the cases are not all empty
}
