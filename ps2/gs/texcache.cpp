// The texture cache: decoded 16 x 16 tiles of the texture levels that draws
// sample, with the page stamps that tell when local memory under a level
// was written since it was decoded.
#include <algorithm>
#include <cmath>

#include "ps2/gs/draw_internal.h"
#include "ps2/gs/gs_internal.h"

namespace ps2::gs {

namespace {

constexpr uint32_t PRIM_VERTICES[8] = {1, 2, 2, 3, 3, 3, 2, 1};

int32_t trunc_i32(float v) {
    if (!(v > -2147483648.0f && v < 2147483648.0f)) return v > 0 ? INT32_MAX : INT32_MIN;
    return int32_t(v);
}

}  // namespace

Prim_Rect prim_rect(const Draw_State& ds, uint8_t type, const Vertex* vs) {
    uint32_t n = PRIM_VERTICES[type & 7];
    float lo_x = vs[0].x, hi_x = vs[0].x, lo_y = vs[0].y, hi_y = vs[0].y;
    for (uint32_t i = 1; i < n; i++) {
        // A NaN running value gives way to the next vertex's.
        lo_x = std::isnan(lo_x) ? vs[i].x : std::min(lo_x, vs[i].x);
        hi_x = std::isnan(hi_x) ? vs[i].x : std::max(hi_x, vs[i].x);
        lo_y = std::isnan(lo_y) ? vs[i].y : std::min(lo_y, vs[i].y);
        hi_y = std::isnan(hi_y) ? vs[i].y : std::max(hi_y, vs[i].y);
    }
    int64_t x0 = std::max<int64_t>({trunc_i32(lo_x), int32_t(ds.scissor[0]), 0});
    int64_t y0 = std::max<int64_t>({trunc_i32(lo_y), int32_t(ds.scissor[2]), 0});
    int64_t x1 = std::min<int64_t>(int64_t(trunc_i32(hi_x)) + 1, int32_t(ds.scissor[1]));
    int64_t y1 = std::min<int64_t>(int64_t(trunc_i32(hi_y)) + 1, int32_t(ds.scissor[3]));
    if (x0 > x1 || y0 > y1) return {false, 0, 0, 0, 0};
    return {true, int32_t(x0), int32_t(y0), int32_t(x1 + 1), int32_t(y1 + 1)};
}

}  // namespace ps2::gs
