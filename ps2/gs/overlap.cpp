// Primitive outlines and the test whether two of them can overlap. The
// Vulkan renderer groups primitives into one pass only when none of them can
// touch a pixel another one touches, so the test must never call two
// overlapping shapes apart: every side test carries a tolerance that covers
// the rounding of the device's sub-pixel grid, and a point within it counts
// as on neither side.
#include <cmath>

#include "ps2/gs/gs.h"

namespace ps2::gs {

namespace {

constexpr float SHAPE_LIMIT = 65536.0f;

}  // namespace

bool prim_box(const Vertex* v, uint8_t kind, float scale, Prim_Shape& out) {
    out = Prim_Shape{};
    Prim_Shape s{};
    auto put = [&](int i, float x, float y) {
        s.points[i][0] = x;
        s.points[i][1] = y;
    };
    switch (kind) {
    case 0: {
        float x = std::floor(v[0].x), y = std::floor(v[0].y);
        put(0, x, y), put(1, x + 1, y), put(2, x + 1, y + 1), put(3, x, y + 1);
        s.count = 4, s.rect = true;
        break;
    }
    case 1: case 2: {
        float ax = v[0].x, ay = v[0].y, bx = v[1].x, by = v[1].y;
        // A line is one pixel thick across its minor axis.
        bool flat = std::fabs(by - ay) <= std::fabs(bx - ax);
        float ox = flat ? 0.0f : 1.0f, oy = flat ? 1.0f : 0.0f;
        put(0, ax, ay), put(1, bx, by), put(2, bx + ox, by + oy), put(3, ax + ox, ay + oy);
        s.count = 4;
        break;
    }
    case 3: case 4: case 5:
        put(0, v[0].x, v[0].y), put(1, v[1].x, v[1].y), put(2, v[2].x, v[2].y);
        s.count = 3;
        break;
    case 6: {
        float x0 = v[0].x, y0 = v[0].y, x1 = v[1].x, y1 = v[1].y;
        // Upscaled sprites cover whole pixels of the scaled target.
        if (scale >= 2 && x0 != x1 && y0 != y1) {
            x0 = std::ceil(x0), y0 = std::ceil(y0), x1 = std::ceil(x1), y1 = std::ceil(y1);
        }
        put(0, x0, y0), put(1, x1, y0), put(2, x1, y1), put(3, x0, y1);
        s.count = 4, s.rect = true;
        break;
    }
    default: return false;
    }
    float lo_x = s.points[0][0], lo_y = s.points[0][1], hi_x = lo_x, hi_y = lo_y;
    for (int i = 0; i < s.count; i++) {
        float x = s.points[i][0], y = s.points[i][1];
        if (!(std::fabs(x) <= SHAPE_LIMIT) || !(std::fabs(y) <= SHAPE_LIMIT)) return false;
        lo_x = std::fmin(lo_x, x), lo_y = std::fmin(lo_y, y), hi_x = std::fmax(hi_x, x), hi_y = std::fmax(hi_y, y);
    }
    s.box[0] = lo_x, s.box[1] = lo_y, s.box[2] = hi_x, s.box[3] = hi_y;
    out = s;
    return true;
}

std::array<float, 4> box_flip(const Prim_Shape& s) { return {s.box[0], s.box[1], -s.box[2], -s.box[3]}; }

bool boxes_overlap(const std::array<float, 4>& a, const Prim_Shape& b) {
    return a[0] < b.box[2] && a[1] < b.box[3] && a[2] < -b.box[0] && a[3] < -b.box[1];
}

bool prim_edge_separates(const Prim_Shape& a, const Prim_Shape& b, double eps) {
    int n = a.count;
    for (int i = 0; i < n; i++) {
        int j = (i + 1) % n;
        double px = a.points[i][0], py = a.points[i][1];
        double dx = double(a.points[j][0]) - px, dy = double(a.points[j][1]) - py;
        if (dx == 0 && dy == 0) continue;
        double g = std::fabs(dx) + std::fabs(dy);
        auto side = [&](double vx, double vy) {
            double lx = vx - px, ly = vy - py;
            double cross = ly * dx - lx * dy;
            double t = ((std::fabs(lx) + std::fabs(ly) + g) * 2.5 + 16 * eps) * eps;
            return cross > t ? 1 : cross < -t ? -1 : 0;
        };
        int h = 0;
        bool one_side = true;
        for (int k = 2; k < n && one_side; k++) {
            const float* p = a.points[(i + k) % n];
            int sd = side(p[0], p[1]);
            if (sd == 0 || (h != 0 && sd != h)) one_side = false;
            h = sd;
        }
        if (!one_side || h == 0) continue;
        bool apart = true;
        for (int k = 0; k < b.count && apart; k++) {
            const float* p = b.points[k];
            bool on_end = (p[0] == a.points[i][0] && p[1] == a.points[i][1]) ||
                          (p[0] == a.points[j][0] && p[1] == a.points[j][1]);
            if (!on_end && side(p[0], p[1]) != -h) apart = false;
        }
        if (apart) return true;
    }
    return false;
}

bool prims_separated(const Prim_Shape& a, const Prim_Shape& b, double eps) {
    if (a.rect && b.rect) return false;
    return prim_edge_separates(a, b, eps) || prim_edge_separates(b, a, eps);
}

}  // namespace ps2::gs
