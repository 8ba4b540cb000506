// Stand-ins for the parts of the GS that are not built yet: hazard tracking,
// texture dumps and packs, the texture cache, the band workers, the
// specialised routine selection, the outline tests of the coherence work and
// the Vulkan renderer's drawing half. Without it the GPU renderer shows what
// transfers put into local memory but draws nothing. Each logs once when it
// is first reached.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "core/core.h"
#include "ps2/gs/draw_internal.h"

namespace ps2::gs {

namespace {

#define STANDIN()                                                                  \
    do {                                                                           \
        static bool seen = false;                                                  \
        if (!seen) core::say_once(seen, core::fmt("gs: %s is a stand-in", __func__)); \
    } while (0)

}  // namespace

// Hazard tracking.
bool haz_on = false;
void haz_set(bool) { STANDIN(); }
void haz_xfer(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t) { STANDIN(); }
void page_mask_rect(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, Page_Set&) { STANDIN(); }

// Texture dumps and packs.
bool tex_active = false;
void tex_vblank() { STANDIN(); }
bool tex_dump_init(const std::string& dir) {
    core::eprintf_line("gs: texture dumps are not supported in this build (LW_TEXTURE_DUMP=%s)", dir);
    return false;
}
bool tex_pack_init(const std::string& path) {
    core::eprintf_line("gs: texture packs are not supported in this build (LW_TEXTURE_PACK=%s)", path);
    return false;
}
void tex_dump_print() { CORE_STANDIN(); }

// Band workers.
int band_count = 0;
void band_set(int) { STANDIN(); }
void band_mark_pages(const Page_Set&) { STANDIN(); }
void band_sync_rect(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t) { STANDIN(); }
void band_sync_range(uint32_t, uint32_t) { STANDIN(); }
void band_drain() { STANDIN(); }
void band_barrier() { STANDIN(); }

// Routine selection: with no specialised routines yet, every state takes
// the generic pixel routine and span loops.
Draw_Routines sw_lookup(const Draw_State&) {
    STANDIN();
    return {sw_pixel, sw_tri_span, sw_sprite_span};
}

// The texture cache: texels come straight from local memory and no page
// stamps are kept, so the display read-out converts every frame.
Tex_Cache* tc_main = nullptr;
void tc_bind(Tex_Cache*, Draw_State&) { STANDIN(); }
uint32_t tc_texel(const Draw_Tex& tex, uint32_t level, uint32_t u, uint32_t v) {
    STANDIN();
    return texel_fetch(tex, level, u, v);
}
const uint32_t* tc_tile(const Draw_Tex&, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t) {
    STANDIN();
    return nullptr;
}
void tc_prim_written(Tex_Cache*, const Draw_State&, uint8_t, const Vertex*) { STANDIN(); }
bool display_unchanged(const Display_Rect&) {
    STANDIN();
    display_output_valid = true;
    return false;
}

// Hazard tracking and band workers on the draw path.
void haz_prim(const Draw_State&, uint8_t) { STANDIN(); }
void band_queue(const Draw_State&, uint8_t) { STANDIN(); }
void band_pages() { STANDIN(); }

// The Vulkan renderer's drawing half and its snapshot hooks.
const core::Snap_Hook hw_state_ops{[](int64_t) {}, [](int64_t) {}, nullptr, nullptr};
void hw_draw(const Draw_State&, uint8_t) { STANDIN(); }
bool hw_clut_load(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, bool, uint32_t, uint32_t) {
    STANDIN();
    return false;
}

// The outline tests of the GS coherence work, which the GPU renderer's pass
// rules use; written here after their description until that work lands.
bool prim_box(const Vertex* v, uint8_t kind, uint32_t scale, Prim_Shape& out) {
    STANDIN();
    out = Prim_Shape{};
    auto set = [&](int i, double x, double y) {
        out.points[i][0] = float(x);
        out.points[i][1] = float(y);
    };
    switch (kind) {
    case 0: {
        double x = std::floor(v[0].x), y = std::floor(v[0].y);
        set(0, x, y), set(1, x + 1, y), set(2, x + 1, y + 1), set(3, x, y + 1);
        out.count = 4, out.rect = true;
        break;
    }
    case 1: case 2: {
        bool flat = std::fabs(v[1].y - v[0].y) <= std::fabs(v[1].x - v[0].x);
        double ox = flat ? 0 : 1, oy = flat ? 1 : 0;
        set(0, v[0].x, v[0].y), set(1, v[1].x, v[1].y), set(2, v[1].x + ox, v[1].y + oy),
            set(3, v[0].x + ox, v[0].y + oy);
        out.count = 4;
        break;
    }
    case 3: case 4: case 5:
        for (int i = 0; i < 3; i++) set(i, v[i].x, v[i].y);
        out.count = 3;
        break;
    case 6: {
        double x0 = v[0].x, y0 = v[0].y, x1 = v[1].x, y1 = v[1].y;
        if (scale >= 2 && x0 != x1 && y0 != y1) x0 = std::ceil(x0), y0 = std::ceil(y0), x1 = std::ceil(x1), y1 = std::ceil(y1);
        set(0, x0, y0), set(1, x1, y0), set(2, x1, y1), set(3, x0, y1);
        out.count = 4, out.rect = true;
        break;
    }
    default:
        return false;
    }
    for (int i = 0; i < out.count; i++)
        for (int k = 0; k < 2; k++)
            if (!(std::fabs(out.points[i][k]) <= 65536.0f)) {
                out = Prim_Shape{};
                return false;
            }
    out.box[0] = out.box[2] = out.points[0][0];
    out.box[1] = out.box[3] = out.points[0][1];
    for (int i = 1; i < out.count; i++) {
        out.box[0] = std::min(out.box[0], out.points[i][0]), out.box[2] = std::max(out.box[2], out.points[i][0]);
        out.box[1] = std::min(out.box[1], out.points[i][1]), out.box[3] = std::max(out.box[3], out.points[i][1]);
    }
    return true;
}

std::array<float, 4> box_flip(const Prim_Shape& s) {
    STANDIN();
    return {s.box[0], s.box[1], -s.box[2], -s.box[3]};
}

bool boxes_overlap(const std::array<float, 4>& a, const Prim_Shape& b) {
    STANDIN();
    return a[0] < b.box[2] && a[1] < b.box[3] && -a[2] > b.box[0] && -a[3] > b.box[1];
}

namespace {

bool edge_separates(const Prim_Shape& a, const Prim_Shape& b, double eps) {
    for (int i = 0; i < a.count; i++) {
        int j = (i + 1) % a.count;
        double px = a.points[i][0], py = a.points[i][1];
        double dx = a.points[j][0] - px, dy = a.points[j][1] - py;
        if (dx == 0 && dy == 0) continue;
        double g = std::fabs(dx) + std::fabs(dy);
        auto side = [&](double vx, double vy) {
            double lx = vx - px, ly = vy - py, cross = ly * dx - lx * dy;
            double t = ((std::fabs(lx) + std::fabs(ly) + g) * 2.5 + 16 * eps) * eps;
            return cross > t ? 1 : cross < -t ? -1 : 0;
        };
        int h = 0;
        bool ok = true;
        for (int k = 2; k < a.count && ok; k++) {
            int q = (i + k) % a.count;
            int s = side(a.points[q][0], a.points[q][1]);
            if (s == 0 || (h != 0 && s != h)) ok = false;
            h = s;
        }
        if (!ok || h == 0) continue;
        bool all = true;
        for (int k = 0; k < b.count && all; k++) {
            float bx = b.points[k][0], by = b.points[k][1];
            if ((bx == a.points[i][0] && by == a.points[i][1]) || (bx == a.points[j][0] && by == a.points[j][1]))
                continue;
            if (side(bx, by) != -h) all = false;
        }
        if (all) return true;
    }
    return false;
}

}  // namespace

bool prims_separated(const Prim_Shape& a, const Prim_Shape& b, double eps) {
    STANDIN();
    if (a.rect && b.rect) return false;
    return edge_separates(a, b, eps) || edge_separates(b, a, eps);
}

}  // namespace ps2::gs
