// Texture sampling: the level choice, the per-level coordinate rules,
// texel fetches with the TEXA and CLUT expansions, nearest and bilinear
// filtering and the blend between two mip levels.
#include <algorithm>
#include <cmath>

#include "ps2/gs/draw_internal.h"

namespace ps2::gs {

namespace {

// Turns a pair of texel coordinates and a level of detail into one filtered colour. tex_sample
// sends a positive lod to mip_sample and anything else straight to level 0; both end in
// sample_level, which scales the coordinates, bounds them with tex_clamp4, reads texels through
// tc_tile or tc_texel and blends them with integer weights. texel_fetch and texel_expand go to
// local memory and apply the alpha and CLUT rules.
constexpr float LEVEL_SCALE[7] = {1.0f, 0.5f, 0.25f, 0.125f, 0.0625f, 0.03125f, 0.015625f};

int32_t floor_int(float v) {
    float f = std::floor(v);
    // The negated test also catches NaN, and 2^31 itself is excluded because the cast below would
    // overflow.
    if (!(f >= -2147483648.0f && f < 2147483648.0f)) return INT32_MIN;
    return int32_t(f);
}

// The 8-bit weight of a coordinate's fraction; 0 for coordinates that are
// not finite.
int32_t weight(float v) {
    float f = v - std::floor(v);
    // An infinite v makes f NaN and a tiny negative v can round f up to 1.0; both fail the test,
    // so the weight stays within 0 to 255.
    return f >= 0.0f && f < 1.0f ? int32_t(f * 256.0f) : 0;
}

int32_t lerp_channel(int32_t a, int32_t b, int32_t w) { return a + (b - a) * w / 256; }

}  // namespace

void tex_clamp4(int32_t c[4], const Tex_Clamp& k) {
    // The clamp comes before the masks. With limits wide open, and_mask 63 and or_bits 0, -1
    // becomes 63 and 70 becomes 6.
    for (int i = 0; i < 4; i++)
        c[i] = int32_t((uint32_t(std::min(std::max(c[i], k.lo[i]), k.hi[i])) & k.and_mask[i]) | k.or_bits[i]);
}

uint32_t color16_expand(const Draw_Tex& tex, uint32_t d) {
    uint32_t r = (d & 0x1F) << 3, g = ((d >> 5) & 0x1F) << 3, b = ((d >> 10) & 0x1F) << 3;
    uint32_t a = (d & 0x8000) ? tex.ta1 : ((d & 0x7FFF) != 0 || !tex.aem) ? tex.ta0 : 0;
    return r | g << 8 | b << 16 | a << 24;
}

uint32_t texel_expand(const Draw_Tex& tex, uint32_t level, uint32_t u, uint32_t v) {
    uint32_t raw = texel_read(tex.psm, tex.mip_tbp[level], tex.mip_tbw[level], u, v);
    switch (tex.psm) {
    case PSM_CT32: return raw;
    case PSM_CT24: return (!tex.aem || raw != 0) ? raw | tex.ta0 << 24 : 0;
    case PSM_CT16: case PSM_CT16S: return color16_expand(tex, raw);
    case PSM_T8: case PSM_T4: case PSM_T8H: case PSM_T4HL: case PSM_T4HH: {
        // The index wraps inside the 512 entries: csa 31 with raw 20 gives 516, which reads entry
        // 4.
        uint32_t e = tex_clut(tex)[(tex.csa * 16 + raw) & 0x1FF];
        return tex.cpsm == 0 ? e : color16_expand(tex, e & 0xFFFF);
    }
    default: return raw;
    }
}

// Short cuts for two formats, with the rest left to texel_expand. The T8 path repeats the CLUT
// rule found there, so a change to one must be made in both.
uint32_t texel_fetch(const Draw_Tex& tex, uint32_t level, uint32_t u, uint32_t v) {
    uint32_t base = tex.mip_tbp[level], width = tex.mip_tbw[level];
    if (tex.psm == PSM_CT32) return vram[addr_ct32(PSM_CT32, base, width, u, v)];
    if (tex.psm == PSM_T8) {
        uint32_t e = tex_clut(tex)[(tex.csa * 16 + local_mem8()[addr_t8(base, width, u, v)]) & 0x1FF];
        return tex.cpsm == 0 ? e : color16_expand(tex, e & 0xFFFF);
    }
    return texel_expand(tex, level, u, v);
}

Color4 sample_level(const Draw_Tex& tex, uint32_t level, float s, float t, bool bilinear) {
    float sl = s * LEVEL_SCALE[level], tl = t * LEVEL_SCALE[level];
    const Tex_Clamp& k = tex.clamp[level];
    if (!bilinear) {
        int32_t c[4] = {floor_int(sl), 0, floor_int(tl), 0};
        tex_clamp4(c, k);
        return rgba8_unpack(tc_texel(tex, level, uint32_t(c[0]), uint32_t(c[2])));
    }
    // Half a texel moves the sample point to texel centres; the added 1/512 is half a weight step,
    // so the truncation in weight() rounds to nearest.
    float fu = sl - 0.5f + 0.001953125f, fv = tl - 0.5f + 0.001953125f;
    int32_t iu = floor_int(fu), iv = floor_int(fv);
    int32_t wu = weight(fu), wv = weight(fv);
    int32_t c[4] = {iu, int32_t(int64_t(iu) + 1), iv, int32_t(int64_t(iv) + 1)};
    tex_clamp4(c, k);
    uint32_t ua = uint32_t(c[0]), ub = uint32_t(c[1]), va = uint32_t(c[2]), vb = uint32_t(c[3]);
    uint32_t w[4];
    const uint32_t* tile = nullptr;
    // The XOR is below 16 only when both coordinates share a 16-texel block: 14 and 15 do, 15 and
    // 16 do not. Wrapping can put ub below ua, hence the max.
    if ((ua ^ ub) < 16 && (va ^ vb) < 16) tile = tc_tile(tex, level, ua, va, std::max(ua, ub), std::max(va, vb));
    if (tile) {
        w[0] = tile[(va & 15) * 16 + (ua & 15)];
        w[1] = tile[(va & 15) * 16 + (ub & 15)];
        w[2] = tile[(vb & 15) * 16 + (ua & 15)];
        w[3] = tile[(vb & 15) * 16 + (ub & 15)];
    } else {
        w[0] = tc_texel(tex, level, ua, va);
        w[1] = tc_texel(tex, level, ub, va);
        w[2] = tc_texel(tex, level, ua, vb);
        w[3] = tc_texel(tex, level, ub, vb);
    }
    Color4 p[4] = {rgba8_unpack(w[0]), rgba8_unpack(w[1]), rgba8_unpack(w[2]), rgba8_unpack(w[3])};
    auto one = [&](int32_t Color4::*ch) {
        int32_t top = lerp_channel(p[0].*ch, p[1].*ch, wu);
        int32_t bottom = lerp_channel(p[2].*ch, p[3].*ch, wu);
        return lerp_channel(top, bottom, wv);
    };
    return {one(&Color4::r), one(&Color4::g), one(&Color4::b), one(&Color4::a)};
}

Color4 mip_sample(const Draw_Tex& tex, float s, float t, int32_t lod) {
    uint32_t mmin = tex.mmin;
    if (mmin < 2 || mmin > 5) return sample_level(tex, 0, s, t, mmin == 1 || mmin >= 4);
    if (mmin == 2 || mmin == 4) {
        // lod has 23 fraction bits, so adding 0x400000 rounds to the nearest level: 0xC00000, or
        // 1.5, gives 2. The 64-bit sum cannot overflow.
        int32_t level = std::min<int32_t>(int32_t((int64_t(lod) + 0x400000) >> 23), int32_t(tex.mxl));
        return sample_level(tex, uint32_t(std::max(level, 0)), s, t, mmin == 4);
    }
    // Nothing here raises a negative level to 0; tex_sample passes only a positive lod.
    int32_t level = std::min<int32_t>(lod >> 23, int32_t(tex.mxl));
    bool bilinear = mmin == 5;
    Color4 c0 = sample_level(tex, uint32_t(level), s, t, bilinear);
    if (level == int32_t(tex.mxl)) return c0;
    Color4 c1 = sample_level(tex, uint32_t(level + 1), s, t, bilinear);
    // The top eight fraction bits weigh the next level: 0xC00000 gives 128, an even blend.
    int32_t f = (lod >> 15) & 0xFF;
    return {c0.r + div256((c1.r - c0.r) * f), c0.g + div256((c1.g - c0.g) * f), c0.b + div256((c1.b - c0.b) * f),
            c0.a + div256((c1.a - c0.a) * f)};
}

Color4 tex_sample(const Draw_Tex& tex, float s, float t, int32_t lod) {
    if (lod > 0) return mip_sample(tex, s, t, lod);
    return sample_level(tex, 0, s, t, tex.mmag);
}

}  // namespace ps2::gs
