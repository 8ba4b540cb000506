// Primitive set-up and the generic span loops: which pixels a point, line,
// triangle or sprite covers (edge functions in 1/256 pixel with the top-left
// rule, half-open rectangles, stepped lines), clipped to the scissor and to
// the caller's band rows, and the per-pixel values the pixel routine gets.
#include <algorithm>
#include <bit>
#include <cmath>

#include "ps2/gs/draw_internal.h"

namespace ps2::gs {

namespace {

// A ceiling or floor as a 32-bit integer; values outside the range (and
// NaN) become the lowest integer, so that they clip away.
int32_t to_i32(double v) {
    if (!(v >= -2147483648.0 && v <= 2147483647.0)) return INT32_MIN;
    return int32_t(v);
}
int32_t ceil_i32(double v) { return to_i32(std::ceil(v)); }
int32_t floor_i32(double v) { return to_i32(std::floor(v)); }

// Floored division; a divisor of -1 cannot overflow.
int64_t floor_div(int64_t a, int64_t b) {
    if (b == -1) return a == INT64_MIN ? INT64_MAX : -a;
    int64_t q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0))) q--;
    return q;
}

int64_t fixed(double v) {
    if (!(v > -9.2e18 && v < 9.2e18)) return v > 0 ? INT64_MAX / 4 : -(INT64_MAX / 4);
    return int64_t(v);
}

// Whether adding d to E n times, one row at a time, rounds nowhere, so
// that E + n d is what the rows' sum comes to: both multiples of 1/256 and
// every partial sum below 2^44, far inside a double's 53 bits. Vertex
// coordinates in 1/16 pixel give such values; anything else (NaN and
// infinities fail here) is stepped row by row.
bool steps_exact(double E, double d, int64_t n) {
    const double a = E * 256.0, b = d * 256.0;
    return a == std::floor(a) && b == std::floor(b) && std::fabs(a) + double(n) * std::fabs(b) < 0x1p44;
}

// The first row at or after y (at or above 0) in one of the band's stripes.
int64_t next_band_row(const Draw_State& ds, int32_t y) {
    const uint32_t g = uint32_t(y) >> 5, n = ds.band_count;
    const uint32_t ahead = (ds.band_index + n - g % n) % n;
    return ahead == 0 ? int64_t(y) : int64_t(g + ahead) << 5;
}

bool in_scissor(const Draw_State& ds, int32_t x, int32_t y) {
    return x >= int32_t(ds.scissor[0]) && x <= int32_t(ds.scissor[1]) && y >= int32_t(ds.scissor[2]) &&
           y <= int32_t(ds.scissor[3]);
}

// The texel coordinates and level of detail of one pixel from its own
// interpolated values, for points and lines.
int32_t vertex_texcoord(const Draw_State& ds, const Vertex& v, float& s, float& t) {
    if (!ds.tme) {
        s = t = 0;
        return 0;
    }
    Lod_Params lod;
    span_lod_setup(lod, ds);
    const float stuv[4] = {v.s, v.t, v.u, v.v};
    return texcoord_at(lod, stuv, v.q, s, t);
}

// One pixel of a point or line.
void line_pixel(Draw_State& ds, const Vertex& v) {
    int32_t x = floor_i32(v.x), y = floor_i32(v.y);
    if (!in_scissor(ds, x, y) || !band_owns_row(ds, y)) return;
    float s, t;
    int32_t lod = vertex_texcoord(ds, v, s, t);
    fb_cursor_row(ds, uint32_t(y));
    ds.pixel_fn(ds, x, y, v.z, v.c, s, t, lod, v.fog);
}

}  // namespace

void fb_cursor_row(Draw_State& ds, uint32_t y) {
    if (ds.frame_cur.valid) cursor_row(ds.frame_cur, ds.fbp, ds.fbw, y);
    if (ds.z_cur.valid) cursor_row(ds.z_cur, ds.zbp, ds.fbw, y);
}

void span_lod_setup(Lod_Params& lod, const Draw_State& ds) {
    const Draw_Tex& t = ds.tex;
    if (ds.fst) {
        lod.scale[0] = lod.scale[1] = 1;
    } else {
        lod.scale[0] = float(t.width);
        lod.scale[1] = float(t.height);
    }
    lod.scale[2] = lod.scale[3] = 1;
    lod.fst = ds.fst;
    lod.lod_const = t.fixed_filter ? 1 : t.lcm;
    lod.l = t.l;
    lod.k19 = t.fixed_filter ? 0 : int32_t(uint32_t(t.k) << 19);
}

int32_t tex_lod(const Lod_Params& lod, float q) {
    if (lod.lod_const) return lod.k19;
    int64_t d = int64_t(0x3F800000) - int64_t(std::bit_cast<uint32_t>(std::fabs(q)));
    d = std::clamp<int64_t>(d, -0x8000000, 0x8000000);
    return int32_t(int64_t(lod.k19) + d * (int64_t(1) << (lod.l & 31)));
}

int32_t texcoord_at(const Lod_Params& lod, const float stuv[4], float q, float& s, float& t) {
    if (lod.fst) {
        s = stuv[2];
        t = stuv[3];
        return lod.k19;
    }
    float qq = q == 0.0f ? 1.0f : q;
    s = stuv[0] / qq * lod.scale[0];
    t = stuv[1] / qq * lod.scale[1];
    return tex_lod(lod, q);
}

int32_t row_texcoord(const Draw_State& ds, const Sprite_Rect& r, int32_t x, float row_v, float row_t, float q,
                     float& s, float& t) {
    if (!ds.tme) {
        s = t = 0;
        return 0;
    }
    float f = (float(x) - r.min_x) / (r.max_x - r.min_x);
    const float stuv[4] = {r.left_s + (r.right_s - r.left_s) * f, row_t, r.left_u + (r.right_u - r.left_u) * f,
                           row_v};
    Lod_Params lod;
    span_lod_setup(lod, ds);
    return texcoord_at(lod, stuv, q, s, t);
}

void point_setup(Draw_State& ds, const Vertex& v0) { line_pixel(ds, v0); }

void line_setup(Draw_State& ds, const Vertex& v0, const Vertex& v1) {
    float len = std::max(std::fabs(v1.x - v0.x), std::fabs(v1.y - v0.y));
    if (!(len >= 1.0f)) return;
    int64_t n = len > 1e7f ? int64_t(1e7) : int64_t(len);
    for (int64_t i = 0; i < n; i++) {
        float f = float(i) / float(n);
        Vertex v;
        v.x = v0.x + f * (v1.x - v0.x);
        v.y = v0.y + f * (v1.y - v0.y);
        v.s = v0.s + f * (v1.s - v0.s);
        v.t = v0.t + f * (v1.t - v0.t);
        v.u = v0.u + f * (v1.u - v0.u);
        v.v = v0.v + f * (v1.v - v0.v);
        v.q = v0.q + f * (v1.q - v0.q);
        v.fog = v0.fog + f * (v1.fog - v0.fog);
        v.z = v0.z + double(f) * (v1.z - v0.z);
        for (int c = 0; c < 4; c++) v.c[c] = ds.iip ? v0.c[c] + f * (v1.c[c] - v0.c[c]) : v1.c[c];
        line_pixel(ds, v);
    }
}

void tri_setup(Draw_State& ds, const Vertex& v0, const Vertex& v1, const Vertex& v2) {
    double area = double(v1.x - v0.x) * double(v2.y - v0.y) - double(v2.x - v0.x) * double(v1.y - v0.y);
    if (area == 0 || std::isnan(area)) return;
    const Vertex& a = area < 0 ? v2 : v1;
    const Vertex& b = area < 0 ? v1 : v2;

    int32_t xmin = std::max(int32_t(ds.scissor[0]), ceil_i32(std::min({v0.x, v1.x, v2.x})));
    int32_t xmax = std::min(int32_t(ds.scissor[1]), floor_i32(std::max({v0.x, v1.x, v2.x})));
    int32_t ymin = std::max(int32_t(ds.scissor[2]), ceil_i32(std::min({v0.y, v1.y, v2.y})));
    int32_t ymax = std::min(int32_t(ds.scissor[3]), floor_i32(std::max({v0.y, v1.y, v2.y})));
    if (xmax < xmin || ymax < ymin) return;
    if (!band_owns_any_row(ds, ymin, ymax)) return;

    const Vertex* from[3] = {&a, &b, &v0};
    const Vertex* to[3] = {&b, &v0, &a};
    float dx[3], dy[3];
    double E[3];
    int64_t e[3], sx[3], sy[3];
    for (int i = 0; i < 3; i++) {
        const Vertex& p = *from[i];
        const Vertex& q = *to[i];
        dx[i] = q.x - p.x;
        dy[i] = q.y - p.y;
        E[i] = (double(ymin) - double(p.y)) * double(dx[i]) - (double(xmin) - double(p.x)) * double(dy[i]);
        int64_t bias = (dy[i] > 0 || (dy[i] == 0 && dx[i] <= 0)) ? 1 : 0;
        e[i] = fixed(256.0 * E[i]) - bias;
        sx[i] = fixed(256.0 * double(dy[i]));
        sy[i] = fixed(256.0 * double(dx[i]));
    }

    Tri_Setup st;
    st.inv_area = 1.0 / std::fabs(area);
    const Vertex* vs[3] = {&v0, &a, &b};
    for (int i = 0; i < 3; i++) {
        st.dy[i] = double(dy[i]);
        st.z[i] = vs[i]->z;
        for (int c = 0; c < 4; c++) st.c[i][c] = vs[i]->c[c];
        st.stuv[i][0] = vs[i]->s;
        st.stuv[i][1] = vs[i]->t;
        st.stuv[i][2] = vs[i]->u;
        st.stuv[i][3] = vs[i]->v;
        st.q[i] = vs[i]->q;
        st.fog[i] = vs[i]->fog;
    }
    for (int c = 0; c < 4; c++) st.flat[c] = ds.iip ? v0.c[c] : v2.c[c];
    st.iip = ds.iip, st.tme = ds.tme, st.fge = ds.fge;
    span_lod_setup(st.lod, ds);

    int64_t width = int64_t(xmax) - xmin;
    // A band worker works out the covered columns (three divisions) and
    // draws only in its own stripes of 32 rows; it steps the edge values
    // over the others' rows at once where that rounds as stepping them row
    // by row does on one thread, else row by row in registers (through the
    // arrays each step waited for the last one's store, which cost a band
    // at 15 a tenth of its time on large triangles).
    for (int32_t y = ymin; y <= ymax;) {
        const int32_t last = std::min(ymax, y | 31);
        if (!band_owns_row(ds, y)) {
            const int32_t end = int32_t(std::min(int64_t(ymax) + 1, next_band_row(ds, y)));
            const int64_t n = end - y;
            if (steps_exact(E[0], dx[0], n) && steps_exact(E[1], dx[1], n) && steps_exact(E[2], dx[2], n)) {
                for (int i = 0; i < 3; i++) {
                    e[i] += sy[i] * n;
                    E[i] += double(n) * double(dx[i]);
                }
                y = end;
                continue;
            }
            int64_t e0 = e[0], e1 = e[1], e2 = e[2];
            double E0 = E[0], E1 = E[1], E2 = E[2];
            const double d0 = dx[0], d1 = dx[1], d2 = dx[2];
            for (; y < end; y++) {
                e0 += sy[0], e1 += sy[1], e2 += sy[2];
                E0 += d0, E1 += d1, E2 += d2;
            }
            e[0] = e0, e[1] = e1, e[2] = e2;
            E[0] = E0, E[1] = E1, E[2] = E2;
            continue;
        }
        for (; y <= last; y++) {
            int64_t hi = width, lo = 0;
            for (int i = 0; i < 3; i++) {
                if (sx[i] > 0)
                    hi = std::min(hi, floor_div(e[i], sx[i]));
                else if (sx[i] == 0) {
                    if (e[i] < 0) hi = -1;
                } else
                    lo = std::max(lo, -floor_div(e[i], -sx[i]));
            }
            if (lo <= hi) {
                fb_cursor_row(ds, uint32_t(y));
                Tri_Edges edges;
                for (int i = 0; i < 3; i++) edges.e[i] = E[i] - double(lo) * double(dy[i]);
                ds.tri_span_fn(ds, &st, int32_t(xmin + lo), int32_t(xmin + hi), y, &edges);
            }
            for (int i = 0; i < 3; i++) {
                e[i] += sy[i];
                E[i] += double(dx[i]);
            }
        }
    }
}

bool sprite_rect(const Draw_State& ds, const Vertex& v0, const Vertex& v1, Sprite_Rect& r) {
    r = {};
    r.min_x = std::min(v0.x, v1.x);
    r.max_x = std::max(v0.x, v1.x);
    r.min_y = std::min(v0.y, v1.y);
    r.max_y = std::max(v0.y, v1.y);
    if (!(r.max_x > r.min_x) || !(r.max_y > r.min_y)) return false;
    r.x0 = std::max(int32_t(ds.scissor[0]), ceil_i32(r.min_x));
    r.x1 = std::min(int32_t(ds.scissor[1]), int32_t(int64_t(ceil_i32(r.max_x)) - 1));
    r.y0 = std::max(int32_t(ds.scissor[2]), ceil_i32(r.min_y));
    r.y1 = std::min(int32_t(ds.scissor[3]), int32_t(int64_t(ceil_i32(r.max_y)) - 1));
    const Vertex& left = v1.x < v0.x ? v1 : v0;
    const Vertex& right = v1.x < v0.x ? v0 : v1;
    const Vertex& top = v1.y < v0.y ? v1 : v0;
    const Vertex& bottom = v1.y < v0.y ? v0 : v1;
    r.left_u = left.u, r.right_u = right.u, r.left_s = left.s, r.right_s = right.s;
    r.top_v = top.v, r.bottom_v = bottom.v, r.top_t = top.t, r.bottom_t = bottom.t;
    return true;
}

void edge_lerp(const Sprite_Rect& r, int32_t y, float& row_v, float& row_t) {
    float f = (float(y) - r.min_y) / (r.max_y - r.min_y);
    row_v = r.top_v + (r.bottom_v - r.top_v) * f;
    row_t = r.top_t + (r.bottom_t - r.top_t) * f;
}

void sprite_setup(Draw_State& ds, const Vertex& v0, const Vertex& v1) {
    Sprite_Rect r;
    if (!sprite_rect(ds, v0, v1, r)) return;
    for (int32_t y = r.y0; y <= r.y1; y++) {
        // To the last row of a stripe the band does not own.
        if (!band_owns_row(ds, y)) {
            y |= 31;
            continue;
        }
        float v, t;
        edge_lerp(r, y, v, t);
        fb_cursor_row(ds, uint32_t(y));
        ds.sprite_span_fn(ds, &r, &v1, y, v, t);
    }
}

void sw_tri_span(Draw_State& ds, const Tri_Setup* setup, int32_t x0, int32_t x1, int32_t y, const Tri_Edges* edges) {
    const Tri_Setup& st = *setup;
    double E0 = edges->e[0], E1 = edges->e[1], E2 = edges->e[2];
    for (int32_t x = x0; x <= x1; x++) {
        double d0 = E0 * st.inv_area, d1 = E1 * st.inv_area, d2 = E2 * st.inv_area;
        float w0 = float(d0), w1 = float(d1), w2 = float(d2);
        double z = d0 * st.z[0] + st.z[1] * d1 + d2 * st.z[2];
        float c[4];
        for (int i = 0; i < 4; i++) c[i] = st.iip ? st.c[2][i] * w2 + (st.c[1][i] * w1 + st.c[0][i] * w0) : st.flat[i];
        float s = 0, t = 0;
        int32_t lod = 0;
        if (st.tme) {
            float stuv[4];
            for (int i = 0; i < 4; i++) stuv[i] = st.stuv[2][i] * w2 + (st.stuv[1][i] * w1 + st.stuv[0][i] * w0);
            float q = st.q[2] * w2 + (st.q[0] * w0 + st.q[1] * w1);
            lod = texcoord_at(st.lod, stuv, q, s, t);
        }
        float fog = st.fge ? st.fog[2] * w2 + (st.fog[0] * w0 + st.fog[1] * w1) : 0.0f;
        ds.pixel_fn(ds, x, y, z, c, s, t, lod, fog);
        E0 -= st.dy[0];
        E1 -= st.dy[1];
        E2 -= st.dy[2];
    }
}

void sw_sprite_span(Draw_State& ds, const Sprite_Rect* rect, const Vertex* v, int32_t y, float row_v, float row_t) {
    for (int32_t x = rect->x0; x <= rect->x1; x++) {
        float s, t;
        int32_t lod = row_texcoord(ds, *rect, x, row_v, row_t, v->q, s, t);
        ds.pixel_fn(ds, x, y, v->z, v->c, s, t, lod, v->fog);
    }
}

}  // namespace ps2::gs
