// Draw conversion and batching: one GS primitive becomes GPU vertex records
// in the frame slot's vertex buffer and joins the batch list, after the
// pass hazard checks have decided whether it may join the open pass. The
// coordinate adjustments for internal scales above 1 (sprite edges on whole
// scaled pixels, texel centres, the bilinear clamp box) live here too.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "core/core.h"
#include "ps2/gs/hw_internal.h"
#include "ps2/gs/texdump_internal.h"

namespace ps2::gs {

// Page ranges of the current draw's frame, depth and textures. In hw_draw they are read only after
// the hw_record call.
Hw_Ranges ranges;

namespace {

// The largest finite float. It stands for an open clamp box and also seeds the minimum and maximum
// searches.
constexpr float NO_CLAMP = 3.4028235e38f;

// The target ranges and stamps last passed to hw_rt_note. They count only while
// pass.rt_cache_valid is set, and they spare primitives with unchanged targets from being noted
// again.
struct Rt_Cache {
    Page_Range frame, z;
    uint32_t frame_stamp, z_stamp;
} rt_cache;

bool set_empty(const Page_Set& s) {
    for (uint64_t w : s.bits)
        if (w) return false;
    return true;
}

bool range_equal(Page_Range a, Page_Range b) { return a.first == b.first && a.count == b.count; }

// The negated test also sends NaN to 0, and both limits are handled before the cast because
// converting an out-of-range float to unsigned is undefined. Fractions are cut off: 254.9 gives
// 254.
uint32_t channel(float c) {
    if (!(c > 0)) return 0;
    return c >= 255.0f ? 255u : uint32_t(c);
}

// The first component lands in the lowest byte: {255, 128, 0, 127.9} packs to 0x7F0080FF.
uint32_t pack_colour(const float c[4]) {
    return channel(c[0]) | channel(c[1]) << 8 | channel(c[2]) << 16 | channel(c[3]) << 24;
}

// Fills the fields that all primitive kinds share. The clamp box starts fully open, and later
// steps narrow it only where they need to.
Hw_Vertex base_vertex(const Draw_State& ds, const Vertex& v, uint32_t draw_word) {
    Hw_Vertex h{};
    h.x = v.x, h.y = v.y;
    h.zf = float(v.z);
    // Depth is kept both as a float, which has 24 significant bits, and as a 32-bit integer. The
    // integer is clamped before the cast, so 5e9 becomes 0xFFFFFFFF and a negative value becomes
    // 0.
    h.zi = v.z >= 4294967295.0 ? 0xFFFFFFFFu : v.z > 0 ? uint32_t(v.z) : 0u;
    h.colour = pack_colour(v.c);
    // With fst set these are already texel positions; otherwise they are s and t, which still have
    // to be divided by q and scaled by the texture size.
    h.s = ds.fst ? v.u : v.s;
    h.t = ds.fst ? v.v : v.t;
    h.q = v.q;
    h.fog = v.fog;
    h.draw = draw_word;
    h.clamp_x0 = h.clamp_y0 = -NO_CLAMP;
    h.clamp_x1 = h.clamp_y1 = NO_CLAMP;
    return h;
}

// The texel position of a converted vertex.
void texel_pos(const Draw_State& ds, const Hw_Vertex& v, float& u, float& t) {
    if (ds.fst) {
        u = v.s, t = v.t;
    } else {
        // For example, s = 1, q = 2 and a width of 256 give texel 128.
        u = v.s / v.q * float(ds.tex.width);
        t = v.t / v.q * float(ds.tex.height);
    }
}

}  // namespace

// Writes three or six vertices and returns the count, or 0 for an unknown kind, so out needs room
// for six. It reads one vertex for kind 0, two for kinds 1, 2 and 6, and three for kinds 3 to 5.
// The top bit of the draw word marks a primitive whose depth is the same everywhere.
uint32_t hw_convert(const Draw_State& ds, uint8_t kind, const Vertex* q, uint32_t draw_word, Hw_Vertex* out) {
    constexpr uint32_t FLAT_Z = 0x80000000u;
    switch (kind) {
    case 0: {
        Hw_Vertex p = base_vertex(ds, q[0], draw_word | FLAT_Z);
        // A point becomes the whole pixel that contains it, as two triangles: (10.7, 5.2) covers x
        // 10 to 11 and y 5 to 6.
        float x0 = std::floor(q[0].x), y0 = std::floor(q[0].y);
        const float xs[6] = {x0, x0 + 1, x0, x0 + 1, x0 + 1, x0}, ys[6] = {y0, y0, y0 + 1, y0, y0 + 1, y0 + 1};
        for (int i = 0; i < 6; i++) out[i] = p, out[i].x = xs[i], out[i].y = ys[i];
        return 6;
    }
    case 1: case 2: {
        const Vertex &a = q[0], &b = q[1];
        // A line becomes a parallelogram one pixel thick, widened along its minor axis. From (0,
        // 0) to (10, 4) x is the major axis, so the copied edge lies one pixel further in y. A tie
        // counts as x major.
        bool x_major = std::fabs(b.y - a.y) <= std::fabs(b.x - a.x);
        float ox = x_major ? 0.0f : 1.0f, oy = x_major ? 1.0f : 0.0f;
        Hw_Vertex A = base_vertex(ds, a, draw_word), B = base_vertex(ds, b, draw_word);
        // Without iip the colour of the last vertex applies to the whole primitive, here and for
        // triangles.
        if (!ds.iip) A.colour = B.colour;
        Hw_Vertex Ao = A, Bo = B;
        Ao.x += ox, Ao.y += oy, Bo.x += ox, Bo.y += oy;
        out[0] = A, out[1] = B, out[2] = Bo, out[3] = A, out[4] = Bo, out[5] = Ao;
        return 6;
    }
    case 3: case 4: case 5: {
        bool flat_z = q[0].z == q[1].z && q[1].z == q[2].z;
        for (int i = 0; i < 3; i++) {
            out[i] = base_vertex(ds, q[i], draw_word | (flat_z ? FLAT_Z : 0));
            if (!ds.iip) out[i].colour = pack_colour(q[2].c);
        }
        return 3;
    }
    case 6: {
        // Depth, colour, fog and q all come from the second vertex, so q is equal at every corner.
        // The order is (a, a), (b, a), (a, b) and then the second triangle; hw_sprite_snap and
        // hw_texel_centre rely on corners 0 to 2 being laid out this way.
        const Vertex &a = q[0], &b = q[1];
        Hw_Vertex B = base_vertex(ds, b, draw_word | FLAT_Z);
        float as = ds.fst ? a.u : a.s, at = ds.fst ? a.v : a.t;
        // Corner i uses x from xa[i] ? a : b and y from ya[i] ? a : b.
        const bool xa[6] = {true, false, true, false, false, true}, ya[6] = {true, true, false, true, false, false};
        for (int i = 0; i < 6; i++) {
            out[i] = B;
            out[i].x = xa[i] ? a.x : b.x;
            out[i].s = xa[i] ? as : B.s;
            out[i].y = ya[i] ? a.y : b.y;
            out[i].t = ya[i] ? at : B.t;
        }
        return 6;
    }
    default: return 0;
    }
}

// True only if each covered pixel samples the very frame buffer pixel it is about to write. Every
// doubtful case returns false.
bool hw_same_pixel_tex(const Draw_State& ds, uint8_t kind, const Vertex* v) {
    const Draw_Tex& t = ds.tex;
    if (t.tbp0 != ds.fbp || t.tbw != ds.fbw || !t.fixed_filter || t.mmag) return false;
    // Texel and pixel addresses agree only when the layouts match. The formats in high read bits
    // from the upper byte of a 32-bit pixel, so they share the layout of PSM_CT32.
    bool direct = t.psm == PSM_CT32 || t.psm == PSM_CT24 || t.psm == PSM_CT16 || t.psm == PSM_CT16S;
    bool high = t.psm == PSM_T8H || t.psm == PSM_T4HL || t.psm == PSM_T4HH;
    if (!(direct && t.psm == ds.fpsm) && !(high && ds.fpsm == PSM_CT32)) return false;
    // Wrap mode 3 is region repeat, which can remap a coordinate to another texel.
    if (t.wms == 3 || t.wmt == 3) return false;
    if (kind < 3 || kind > 6) return false;
    uint32_t n = kind == 6 ? 2 : 3;
    float minx = v[0].x, maxx = v[0].x, miny = v[0].y, maxy = v[0].y;
    for (uint32_t i = 0; i < n; i++) {
        float tu, tv;
        if (ds.fst) {
            tu = v[i].u, tv = v[i].v;
        } else {
            // With one nonzero q for all vertices the mapping is linear, so the checks at the
            // vertices also hold between them.
            if (v[i].q != v[0].q || v[0].q == 0) return false;
            tu = float(t.width) * v[i].s / v[i].q;
            tv = float(t.height) * v[i].t / v[i].q;
        }
        // The texel position must lie strictly between 0 and 1 beyond the pixel position: for x =
        // 10, 10.5 passes while 10 and 11 fail. Written this way, the test also rejects NaN.
        if (!(std::fabs(tu - v[i].x - 0.5f) < 0.5f) || !(std::fabs(tv - v[i].y - 0.5f) < 0.5f)) return false;
        minx = std::min(minx, v[i].x), maxx = std::max(maxx, v[i].x);
        miny = std::min(miny, v[i].y), maxy = std::max(maxy, v[i].y);
    }
    // First and last covered pixel after the scissor: a right edge at 20 gives 19 as the last. If
    // all of them lie inside the texture and any region clamp, wrapping cannot change the texel.
    double x0 = std::max<double>(std::floor(minx), ds.scissor[0]), y0 = std::max<double>(std::floor(miny), ds.scissor[2]);
    double x1 = std::min<double>(std::ceil(maxx) - 1, ds.scissor[1]), y1 = std::min<double>(std::ceil(maxy) - 1, ds.scissor[3]);
    if (x0 < 0 || y0 < 0 || x1 >= t.width || y1 >= t.height) return false;
    if (t.wms == 2 && (x0 < t.minu || x1 > t.maxu)) return false;
    if (t.wmt == 2 && (y0 < t.minv || y1 > t.maxv)) return false;
    return true;
}

// Rounds the corners up to whole pixels and moves s and t along their gradients, so the picture
// stays where it was. With x from 10.25 to 20.25 and s from 0 to 10, the left corner moves to x =
// 11 and s = 0.75.
void hw_sprite_snap(const Draw_State& ds, Hw_Vertex* v, uint32_t n) {
    if (n == 0) return;
    if (ds.tme && !ds.tex.mmag) {
        float lo_u = NO_CLAMP, lo_v = NO_CLAMP, hi_u = -NO_CLAMP, hi_v = -NO_CLAMP;
        for (uint32_t i = 0; i < n; i++) {
            float u, t;
            texel_pos(ds, v[i], u, t);
            lo_u = std::min(lo_u, u), hi_u = std::max(hi_u, u), lo_v = std::min(lo_v, t), hi_v = std::max(hi_v, t);
        }
        for (uint32_t i = 0; i < n; i++) {
            v[i].clamp_x0 = lo_u, v[i].clamp_y0 = lo_v;
            // The moved coordinates can pass the sprite's original texel range, so the box is
            // taken from the unmoved ones. In the case above it ends at 9.9375, though s reaches
            // 10.75. The outer maximum keeps the box from inverting when the range is narrower
            // than 0.0625.
            v[i].clamp_x1 = std::max(hi_u - 0.0625f, lo_u), v[i].clamp_y1 = std::max(hi_v - 0.0625f, lo_v);
        }
    }
    // Corners 0 and 1 share y and differ in x; corners 0 and 2 share x.
    float w = v[1].x - v[0].x, h = v[2].y - v[0].y;
    // A sprite without width or height has no gradient to divide out; its corners stay, but the
    // clamp box set above remains.
    if (w == 0 || h == 0) return;
    float rx = (v[1].s - v[0].s) / w, ry = (v[2].t - v[0].t) / h;
    for (uint32_t i = 0; i < n; i++) {
        float cx = std::ceil(v[i].x), cy = std::ceil(v[i].y);
        v[i].s += (cx - v[i].x) * rx;
        v[i].t += (cy - v[i].y) * ry;
        v[i].x = cx, v[i].y = cy;
    }
}

// Works out texel position as a linear function of x and y, then shifts the whole primitive by a
// constant so that whole pixels land on texel centres. The gradients do not change.
void hw_texel_centre(const Draw_State& ds, uint8_t kind, Hw_Vertex* v, uint32_t n) {
    if (n < 3) return;
    double fu = 1, fv = 1;
    if (!ds.fst) {
        // Only a positive, common q makes the mapping linear. Kind 6 needs no comparison because
        // hw_convert gives all its corners one q.
        if (!(v[0].q > 0)) return;
        if (kind != 6 && (v[1].q != v[0].q || v[2].q != v[0].q)) return;
        // Scale from s to texels, also used in reverse at the end: with a width of 256 and q = 1,
        // a shift of half a texel adds 0.5 / 256 to s.
        fu = double(ds.tex.width) / v[0].q;
        fv = double(ds.tex.height) / v[0].q;
    }
    double du_dx, du_dy = 0, dv_dx = 0, dv_dy, u0, v0;
    bool tri = kind != 6;
    if (!tri) {
        double w = double(v[1].x) - v[0].x, h = double(v[2].y) - v[0].y;
        if (w == 0 || h == 0) return;
        du_dx = (double(v[1].s) - v[0].s) * fu / w;
        dv_dy = (double(v[2].t) - v[0].t) * fv / h;
        u0 = double(v[0].s) * fu - du_dx * v[0].x;
        v0 = double(v[0].t) * fv - dv_dy * v[0].y;
    } else {
        double x1 = double(v[1].x) - v[0].x, y1 = double(v[1].y) - v[0].y, x2 = double(v[2].x) - v[0].x,
               y2 = double(v[2].y) - v[0].y;
        // Twice the signed area, the divisor for solving the two edge equations; zero means a
        // degenerate triangle. For (0, 0), (4, 0), (0, 4) with texel positions 0, 8, 0 it is 16,
        // and du_dx = 8 * 4 / 16 = 2.
        double area2 = x1 * y2 - x2 * y1;
        if (area2 == 0) return;
        double a1 = (double(v[1].s) - v[0].s) * fu, a2 = (double(v[2].s) - v[0].s) * fu;
        double b1 = (double(v[1].t) - v[0].t) * fv, b2 = (double(v[2].t) - v[0].t) * fv;
        du_dx = (a1 * y2 - a2 * y1) / area2, du_dy = (a2 * x1 - a1 * x2) / area2;
        dv_dx = (b1 * y2 - b2 * y1) / area2, dv_dy = (b2 * x1 - b1 * x2) / area2;
        u0 = double(v[0].s) * fu - du_dx * v[0].x - du_dy * v[0].y;
        v0 = double(v[0].t) * fv - dv_dx * v[0].x - dv_dy * v[0].y;
    }
    // Accepts gradients that are multiples of a quarter texel per pixel, within a small tolerance:
    // 0.5 passes and 0.3 does not.
    auto quarter = [](double g) { return std::fabs(4 * g - std::round(4 * g)) < 0.001; };
    auto offset = [](double w) {
        // Gives the shift that brings the position at the origin to the centre of its texel: 3.0
        // gives 0.5, 3.5 gives 0 and 3.75 gives -0.25. Rounding to 1/64 first absorbs float noise,
        // so 2.9999 is treated as 3 and not as the end of texel 2.
        double r = std::round(w * 64) / 64;  // std::round rounds half away from zero
        return std::floor(r) - r + 0.5;
    };
    double ou = 0, ov = 0;
    if (quarter(du_dx) && (!tri || quarter(du_dy))) ou = offset(u0);
    if (quarter(dv_dy) && (!tri || quarter(dv_dx))) ov = offset(v0);
    if (ou == 0 && ov == 0) return;
    for (uint32_t i = 0; i < n; i++) {
        v[i].s = float(v[i].s + ou / fu);
        v[i].t = float(v[i].t + ov / fv);
    }
}

// Converts the primitive waiting in vertex_queue. The order matters: a slot change or pass break
// has to come before the vertices are stored, and the pass state must be settled before early_z
// goes into the draw word.
void hw_draw(const Draw_State& ds, uint8_t kind) {
    const Vertex* q = vertex_queue;
    // 1. Room in the slot for a primitive's vertices, a record and a version.
    {
        Hw_Slot& s = hw_slot();
        // Six is the most hw_convert can return, so room is checked before the real count is
        // known. The reference is scoped to this block because hw_next_slot changes the current
        // slot.
        if (s.vertices_used + 6 > SLOT_VERTICES || s.records_used == SLOT_RECORDS ||
            s.versions_used == SLOT_VERSIONS)
            hw_next_slot();
    }
    // 2. Uploads first.
    if (hw.pending) hw_flush_upload_run();
    bool zwrite = ds.zte && !ds.zmsk;
    Hw_Rect rect = hw_prim_rect(ds, kind, q);
    // 3. A primitive that writes texels the pass samples in place.
    if (!set_empty(pass.tex_src.pages) && rect.ok &&
        (hw_rect_blocks(ds.fpsm, ds.fbp, ds.fbw, rect.x0, rect.y0, rect.x1, rect.y1, 0, pass.tex_src.blocks,
                        &pass.tex_src.pages) ||
         (zwrite && hw_rect_blocks(ds.zpsm, ds.zbp, ds.fbw, rect.x0, rect.y0, rect.x1, rect.y1, 0,
                                   pass.tex_src.blocks, &pass.tex_src.pages))))
        hw_pass_break();
    // 4.
    hw_stats.prims++;
    // 5. Without interlock nothing orders overlapping fragments of a pass.
    Prim_Shape shape{};
    bool shape_ok = false;
    if (!vk.interlock) {
        shape_ok = prim_box(q, kind, float(hw.scale), shape);
        // Depth counts here whenever zte is set, even if depth writes are masked, because the
        // depth test reads values that earlier primitives of the pass wrote.
        if (!set_empty(pass.written.pages) && rect.ok &&
            (hw_rect_blocks(ds.fpsm, ds.fbp, ds.fbw, rect.x0, rect.y0, rect.x1, rect.y1, 0, pass.written.blocks,
                            &pass.written.pages) ||
             (ds.zte && hw_rect_blocks(ds.zpsm, ds.zbp, ds.fbw, rect.x0, rect.y0, rect.x1, rect.y1, 0,
                                       pass.written.blocks, &pass.written.pages)))) {
            // hw_pass_keep may count the split itself; comparing with the saved value avoids
            // counting it twice.
            uint64_t splits = hw_stats.overlap_splits;
            if (!(shape_ok && !hw.overlap_off && hw_pass_keep(ds, shape))) {
                if (hw_stats.overlap_splits == splits) hw_stats.overlap_splits++;
                hw_pass_break();
            }
        }
    }
    // 6-7.
    bool same_pixel = vk.interlock && ds.tme && hw_same_pixel_tex(ds, kind, q);
    uint64_t epoch_before = write_epoch;
    uint32_t index = hw_record(ds, kind, same_pixel);
    // Noted before hw_mark_writes, because step 15 must know whether the texture was current
    // without this draw's own writes.
    bool tex_current = tex_epoch == write_epoch;
    // 8. Targets and textures against the pass.
    if (!pass.targets_noted) {
        // Breaking before the targets are noted puts this draw's ranges into the pass it will
        // join.
        bool clash = hw_rt_conflict(ranges.frame, ranges.frame_stamp) ||
                     (ranges.zwrite.count && hw_rt_conflict(ranges.zwrite, ranges.z_stamp)) ||
                     hw_pages_in_set(pass.tex_pages, ranges.frame) || hw_pages_in_set(pass.tex_pages, ranges.zwrite);
        if (clash) hw_pass_break();
    }
    if (ds.tme && !pass.tex_checked) {
        // The opposite direction: a texture on pages that the pass already uses as targets. One
        // hit is enough, since the break deals with all of them.
        for (uint32_t i = 0; i < ranges.tex_count; i++)
            if (hw_pages_in_set(pass.rt_pages, ranges.tex[i])) {
                hw_pass_break();
                break;
            }
        pass.tex_checked = true;
    }
    if (!pass.targets_noted) {
        bool cached = pass.rt_cache_valid && range_equal(rt_cache.frame, ranges.frame) &&
                      range_equal(rt_cache.z, ranges.zwrite) && rt_cache.frame_stamp == ranges.frame_stamp &&
                      rt_cache.z_stamp == ranges.z_stamp;
        if (!cached) {
            hw_rt_note(ranges.frame, ranges.frame_stamp);
            hw_rt_note(ranges.zwrite, ranges.z_stamp);
            rt_cache = {ranges.frame, ranges.zwrite, ranges.frame_stamp, ranges.z_stamp};
            pass.rt_cache_valid = true;
        }
        for (uint32_t i = 0; i < ranges.tex_count; i++) page_set_add_range(pass.tex_pages, ranges.tex[i]);
        page_set_add_range(pass.zread_pages, ranges.zread);
        pass.targets_noted = true;
        // The pass has just gained new target pages, so the next textured primitive has to compare
        // its textures with them again.
        pass.tex_checked = false;
        // Collects pages whose depth may not simply rise: those written as colour, and those
        // written with a depth test other than 2 or 3, the greater-or-equal and greater tests.
        page_set_add_range(pass.nonmono_pages, ranges.frame);
        if (ds.ztst != 2 && ds.ztst != 3) page_set_add_range(pass.nonmono_pages, ranges.zwrite);
        if (ds.zpsm == PSM_Z32) page_set_add_range(pass.z32_pages, ranges.zwrite);
        pass.early_z = false;
        if (vk.interlock && ds.zte && (ds.ztst == 2 || ds.ztst == 3)) {
            Page_Range zr = ds.zmsk ? ranges.zread : ranges.zwrite;
            // Testing early is sound only if stored depth never falls, because then a fragment
            // that fails now would fail later too. Z24 on pages written as Z32 breaks this:
            // 0x00FFFFFF rising to 0x01000000 makes the low 24 bits drop to zero.
            pass.early_z = !hw_pages_in_set(pass.nonmono_pages, zr) &&
                           !(ds.zpsm == PSM_Z24 && hw_pages_in_set(pass.z32_pages, zr));
        }
    }
    // 9. Vertices.
    Hw_Vertex out[6];
    // The draw word holds the record index in its low bits, early_z in bit 30 and the flat depth
    // mark in bit 31, so an index must stay below 2^30.
    uint32_t n = hw_convert(ds, kind, q, index | (pass.early_z ? 0x40000000u : 0), out);
    // 10-11. Texture coordinates at scales above 1.
    bool tri_or_sprite = kind >= 3 && kind <= 6;
    const Hw_Draw& rec = reinterpret_cast<const Hw_Draw*>(hw_slot().draw_records.mapped)[index];
    bool hires = rec.flags & F_HIRES;
    if (ds.tme && n) {
        if (tex_active) {
            Tdump_Vertex tv[6];
            // The dump receives the coordinates before the scale adjustments below change them.
            for (uint32_t i = 0; i < n; i++) tv[i] = {out[i].s, out[i].t, out[i].q};
            tdump_uv(std::span<const Tdump_Vertex>(tv, n), ds.fst);
        }
        if (hw.scale >= 2 && tri_or_sprite && ds.tex.mmag && !hires) {
            bool same_q = true;
            for (uint32_t i = 1; i < n; i++) same_q = same_q && out[i].q == out[0].q;
            if (same_q) {
                float lo_u = NO_CLAMP, lo_v = NO_CLAMP, hi_u = -NO_CLAMP, hi_v = -NO_CLAMP;
                for (uint32_t i = 0; i < n; i++) {
                    float u, t;
                    texel_pos(ds, out[i], u, t);
                    lo_u = std::min(lo_u, u), hi_u = std::max(hi_u, u), lo_v = std::min(lo_v, t), hi_v = std::max(hi_v, t);
                }
                // Insets the box by half a texel: a range of 0 to 16 becomes 0.5 to 15.5, so
                // bilinear samples do not reach neighbouring texels. A range narrower than one
                // texel collapses to its middle: 4 to 4.5 gives 4.25 on both sides.
                float cu = (lo_u + hi_u) / 2, cv = (lo_v + hi_v) / 2;
                for (uint32_t i = 0; i < n; i++) {
                    out[i].clamp_x0 = std::min(lo_u + 0.5f, cu), out[i].clamp_y0 = std::min(lo_v + 0.5f, cv);
                    out[i].clamp_x1 = std::max(hi_u - 0.5f, cu), out[i].clamp_y1 = std::max(hi_v - 0.5f, cv);
                }
            }
        }
        // Limited to draws without mmag that use only the base texture level. It must run before
        // hw_sprite_snap, which derives its clamp box from the shifted coordinates.
        if (hw.scale >= 2 && tri_or_sprite && !ds.tex.mmag && hires && (ds.tex.mmin < 2 || ds.tex.mxl == 0))
            hw_texel_centre(ds, kind, out, n);
    }
    if (kind == 6 && hw.scale >= 2) hw_sprite_snap(ds, out, n);
    // 12-14.
    if (!set_empty(pass.tex_src_pending.pages)) hw_tex_src_fold();
    if (!vk.interlock) hw_pass_note_prim(ds, shape, shape_ok);
    // Writes are marked from the converted corners, not from the queue, so widened points and
    // lines and snapped sprite edges count with the area they really cover.
    Vertex marks[6];
    for (uint32_t i = 0; i < n; i++) marks[i] = Vertex{}, marks[i].x = out[i].x, marks[i].y = out[i].y;
    hw_mark_writes(ds, marks, n, draw_state_gen);
    // 15. The draw's own writes do not make its texture stale.
    if (ds.tme && tex_current && !ranges.tex_overlap) tex_epoch = write_epoch;
    (void)epoch_before;
    // 16-17.
    Hw_Slot& s = hw_slot();
    std::memcpy(static_cast<Hw_Vertex*>(s.vertex_buf.mapped) + s.vertices_used, out, n * sizeof(Hw_Vertex));
    uint8_t pipe = hires ? 1 : 0;
    int32_t x0 = int32_t(ds.scissor[0]), x1 = int32_t(ds.scissor[1]), y0 = int32_t(ds.scissor[2]),
            y1 = int32_t(ds.scissor[3]);
    // Consecutive primitives with the same pipeline share one batch, which works because their
    // vertices lie back to back in the buffer. Its box grows to the union of the scissors: x 0 to
    // 319 joined with 100 to 639 gives 0 to 639.
    if (hw.batches->empty() || hw.batches->back().pipe != pipe) {
        hw_push_batch(Hw_Batch{uint32_t(s.vertices_used), n, x0, y0, x1, y1, pipe});
    } else {
        Hw_Batch& b = hw.batches->back();
        b.vertex_count += n;
        b.x0 = std::min(b.x0, x0), b.y0 = std::min(b.y0, y0), b.x1 = std::max(b.x1, x1), b.y1 = std::max(b.y1, y1);
    }
    // Advanced last, because both the copy and a new batch use the old value as the position of
    // the first vertex.
    s.vertices_used += n;
}

}  // namespace ps2::gs
