// The specialised routines of the software renderer: for each of the 108
// render-state keys a pixel routine, a triangle span and a sprite span in
// which the key's fields are constants, and the lookup that picks them for
// a draw state. Each stores exactly what the generic routines of pixel.cpp
// and setup.cpp store for the same state, in the same arithmetic and order
// of operations; they win by deciding nothing per pixel, by working out
// per row what does not change along a row, and by inlining the local-memory
// accesses. Texels still come through tc_texel, so the texture cache serves
// them as it serves the generic path.
#include <algorithm>
#include <emmintrin.h>
#include <immintrin.h>

#include <cmath>
#include <utility>

#include "core/core.h"
#include "ps2/cpu/cpu_calls.h"
#include "ps2/gs/keys_internal.h"
#include "ps2/gs/texcache_internal.h"

namespace ps2::gs {

bool sw_force_generic = false;

namespace {

// The stages are inlined into every span so that the key's constants reach
// the per-pixel code; the compiler would otherwise keep the larger ones out
// of line.
#define STAGE inline __attribute__((always_inline))

// ---------------------------------------------------------------------------
// What a key fixes.
template <Render_Key K>
struct Fixed {
    static constexpr bool textured = K.tfx >= 0;
    static constexpr Depth_Stage depth = depth_stage(K);
    static constexpr bool z16 = K.zpsm == int32_t(PSM_Z16S) || K.zpsm == int32_t(PSM_Z16);
    static constexpr uint32_t z_limit = z16 ? 0xFFFF : K.zpsm == int32_t(PSM_Z24) ? 0xFFFFFF : 0xFFFFFFFF;
    static constexpr bool z_store = !K.zmsk && depth != Depth_Stage::Off;
    static constexpr bool wide = K.fpsm != int32_t(PSM_CT16);
    static constexpr bool frame24 = K.fpsm == int32_t(PSM_CT24) || K.fpsm == int32_t(PSM_Z24);
    static constexpr bool blends = K.blend != 255 && K.blend != 0;
    static constexpr int32_t ba = K.blend & 3, bb = (K.blend >> 2) & 3, bc = (K.blend >> 4) & 3,
                             bd = (K.blend >> 6) & 3;
    static constexpr bool alpha_test = K.atst != 1;
    // The stored word is the clamped colour alone: four pixels pack in
    // vector lanes.
    static constexpr bool plain_colour = !textured && !K.fge && !alpha_test && K.date == 0 && !K.fbmsk &&
                                         K.blend == 255 && wide;
    // The stored word is the texture function's colour alone: the texel
    // and colour channels combine in vector lanes.
    static constexpr bool plain_texture = textured && !K.fge && !alpha_test && K.date == 0 && !K.fbmsk && !blends &&
                                          wide;
    static constexpr bool needs_dst =
        (blends && (ba == 1 || bb == 1 || bc == 1 || bd == 1)) || K.fbmsk || K.date != 0 ||
        (alpha_test && K.afail == 3);
};

// ---------------------------------------------------------------------------
// Depth-test stages: the generic routine's Z conversion, clamp, read and
// comparison with the format fixed; the store is the write stage's.
template <Render_Key K>
STAGE uint32_t depth_test(const Row_Cursor& zc, uint32_t x, double z, bool& pass, uint32_t& zout) {
    using F = Fixed<K>;
    if constexpr (F::depth == Depth_Stage::Off) {
        pass = true;
        zout = 0;
        return 0;
    } else {
        // A Z that is not a number takes the largest Z, as a Z beyond the
        // range does; a negative one becomes 0.
        double zc2 = z < 4294967295.0 ? z : 4294967295.0;
        uint32_t zf = zc2 > 0 ? uint32_t(zc2) : 0;
        zf = std::min(zf, F::z_limit);
        uint32_t addr = F::z16 ? cursor_addr16z(zc, x) : cursor_addr32z(zc, x);
        zout = zf;
        if constexpr (F::depth == Depth_Stage::Always) {
            pass = true;
        } else {
            uint32_t zd = F::z16 ? vram_read16(addr) : K.zpsm == int32_t(PSM_Z24) ? vram_read24(addr) : vram_read32(addr);
            pass = F::depth == Depth_Stage::Gequal ? zf >= zd : zf > zd;
        }
        return addr;
    }
}

// ---------------------------------------------------------------------------
// The source half of the colour and write stage: integer colour, texture
// function, fog and alpha test. Its result depends on no frame or Z value,
// so a span whose inputs are constant along the row computes it once.
struct Source {
    int32_t r, g, b, a;
    bool afailed;
};

STAGE Color4 colour_int(const float c[4]) {
    return {int32_t(c[0] + 0.00390625f), int32_t(c[1] + 0.00390625f), int32_t(c[2] + 0.00390625f),
            int32_t(c[3] + 0.00390625f)};
}

template <int32_t ATST>
inline bool alpha_pass(uint32_t a, uint32_t ref) {
    if constexpr (ATST == 0) return cmp_never(a, ref);
    if constexpr (ATST == 2) return a < ref;
    if constexpr (ATST == 3) return a <= ref;
    if constexpr (ATST == 4) return cmp_equal(a, ref);
    if constexpr (ATST == 5) return cmp_gequal(a, ref);
    if constexpr (ATST == 6) return cmp_greater(a, ref);
    if constexpr (ATST == 7) return cmp_notequal(a, ref);
    return true;
}

// False when the pixel is dropped before anything is stored (an alpha-test
// failure with KEEP).
template <Render_Key K>
STAGE bool source(const Draw_State& ds, const Color4& f, const Color4& T, float fog, Source& out) {
    int32_t r = f.r, g = f.g, b = f.b, a = f.a;
    if constexpr (K.tfx == 0) {
        r = std::min(255, (r * T.r) >> 7);
        g = std::min(255, (g * T.g) >> 7);
        b = std::min(255, (b * T.b) >> 7);
        if constexpr (K.tcc) a = std::min(255, (a * T.a) >> 7);
    } else if constexpr (K.tfx == 1) {
        r = T.r, g = T.g, b = T.b;
        if constexpr (K.tcc) a = T.a;
    }
    if constexpr (K.fge) {
        int32_t k = int32_t(fog);
        r = (k * r + (255 - k) * int32_t(ds.fog_rgb[0])) >> 8;
        g = (k * g + (255 - k) * int32_t(ds.fog_rgb[1])) >> 8;
        b = (k * b + (255 - k) * int32_t(ds.fog_rgb[2])) >> 8;
    }
    bool afailed = false;
    if constexpr (Fixed<K>::alpha_test) {
        afailed = !alpha_pass<K.atst>(uint32_t(a), ds.aref);
        if constexpr (K.afail == 0)
            if (afailed) return false;
    }
    out = {r, g, b, a, afailed};
    return true;
}

// ---------------------------------------------------------------------------
// The store half: destination read, destination alpha test, Z store, blend,
// clamp, pack and the masked frame store.
template <Render_Key K>
STAGE uint32_t frame_addr(const Row_Cursor& fc, uint32_t x) {
    if constexpr (!Fixed<K>::wide)
        return cursor_addr16(fc, x);
    else if constexpr (K.fpsm == int32_t(PSM_Z24))
        return cursor_addr32z(fc, x);
    else
        return cursor_addr32(fc, x);
}
// The frame addresses of pixels x to x + 3 of a 32-bit frame; when they
// share a block, one block address serves the four (its low bits are
// clear, so adding the column offset commutes with the address mask).
template <Render_Key K>
STAGE void frame_addr4(const Row_Cursor& fc, uint32_t x, uint32_t out[4]) {
    static_assert(Fixed<K>::wide);
    if ((x >> 3) == ((x + 3) >> 3)) {
        uint32_t base = frame_addr<K>(fc, x & ~7u) - fc.column_row[0];
        for (uint32_t i = 0; i < 4; i++) out[i] = base + fc.column_row[(x + i) & 7];
    } else {
        for (uint32_t i = 0; i < 4; i++) out[i] = frame_addr<K>(fc, x + i);
    }
}
template <Render_Key K>
STAGE void frame_put(uint32_t faddr, uint32_t N) {
    if constexpr (!Fixed<K>::wide)
        vram_write16(faddr, N);
    else if constexpr (Fixed<K>::frame24)
        vram_write24(faddr, N);
    else
        vram_write32(faddr, N);
}
template <Render_Key K>
STAGE void z_put(uint32_t zaddr, uint32_t zval) {
    if constexpr (Fixed<K>::z16)
        vram_write16(zaddr, zval);
    else if constexpr (K.zpsm == int32_t(PSM_Z24))
        vram_write24(zaddr, zval);
    else
        vram_write32(zaddr, zval);
}

template <Render_Key K>
STAGE void store(const Draw_State& ds, const Row_Cursor& fc, uint32_t x, uint32_t zval, uint32_t zaddr,
                  const Source& src) {
    using F = Fixed<K>;
    const uint32_t faddr = frame_addr<K>(fc, x);
    uint32_t D = 0;
    if constexpr (F::needs_dst) D = !F::wide ? vram_read16(faddr) : F::frame24 ? vram_read24(faddr) : vram_read32(faddr);

    if constexpr (K.date != 0) {
        uint32_t bit = F::wide ? D >> 31 : (D >> 15) & 1;
        if (bit != uint32_t(K.date - 1)) return;
    }
    const bool afailed = src.afailed;
    if constexpr (F::z_store) {
        if (!(afailed && (K.afail == 1 || K.afail == 3))) z_put<K>(zaddr, zval);
    }
    if constexpr (F::alpha_test && K.afail == 2)
        if (afailed) return;

    int32_t r = src.r, g = src.g, b = src.b, a = src.a;
    int32_t dr = 0, dg = 0, db = 0, da = 0;
    if constexpr (F::needs_dst) {
        if constexpr (F::wide) {
            dr = int32_t(D & 0xFF), dg = int32_t((D >> 8) & 0xFF), db = int32_t((D >> 16) & 0xFF);
            da = F::frame24 ? 0x80 : int32_t(D >> 24);
        } else {
            dr = int32_t(D & 0x1F) << 3, dg = int32_t((D >> 5) & 0x1F) << 3, db = int32_t((D >> 10) & 0x1F) << 3;
            da = (D & 0x8000) ? 0x80 : 0;
        }
    }
    if constexpr (F::blends) {
        int32_t cv = F::bc == 0 ? a : F::bc == 1 ? da : int32_t(ds.fix);
        auto one = [cv](int32_t s, int32_t d) {
            int32_t A = F::ba == 0 ? s : F::ba == 1 ? d : 0;
            int32_t B = F::bb == 0 ? s : F::bb == 1 ? d : 0;
            int32_t Dv = F::bd == 0 ? s : F::bd == 1 ? d : 0;
            return (((A - B) * cv) >> 7) + Dv;
        };
        r = one(r, dr), g = one(g, dg), b = one(b, db);
    }
    r = std::clamp(r, 0, 255), g = std::clamp(g, 0, 255), b = std::clamp(b, 0, 255);
    if constexpr (F::alpha_test && K.afail == 3)
        if (afailed) a = da;

    uint32_t N;
    if constexpr (F::wide)
        N = uint32_t(r) | uint32_t(g) << 8 | uint32_t(b) << 16 | uint32_t(a & 0xFF) << 24;
    else
        N = uint32_t(r >> 3) | uint32_t(g >> 3) << 5 | uint32_t(b >> 3) << 10 | uint32_t(a & 0x80) << 8;
    if constexpr (K.fbmsk) N = ((D ^ N) & ds.fbmsk_store) ^ N;
    frame_put<K>(faddr, N);
}

// The words of the first n of four pixels at x, for keys whose word is
// the source colour alone (nothing read from the frame, no alpha test):
// each pixel's depth test and Z store, then its frame store, in the order
// store() keeps. z_at(i) gives pixel i's Z.
template <Render_Key K, typename Z_At>
STAGE void put_words(const Row_Cursor& fc, const Row_Cursor& zc, int32_t x, int n, const uint32_t word[4],
                     Z_At z_at) {
    using F = Fixed<K>;
    uint32_t faddr[4];
    frame_addr4<K>(fc, uint32_t(x), faddr);
    if (F::depth == Depth_Stage::Off && n == 4) {
        for (int i = 0; i < 4; i++) frame_put<K>(faddr[i], word[i]);
        return;
    }
    for (int i = 0; i < n; i++) {
        if constexpr (F::depth != Depth_Stage::Off) {
            bool pass;
            uint32_t zval;
            uint32_t zaddr = depth_test<K>(zc, uint32_t(x + i), z_at(i), pass, zval);
            if (!pass) continue;
            if constexpr (F::z_store) z_put<K>(zaddr, zval);
        }
        frame_put<K>(faddr[i], word[i]);
    }
}

// ---------------------------------------------------------------------------
// Texture coordinates and texels.

// The generic sampler's integer coordinate: values outside the range (and
// NaN) become the lowest integer, which the clamp then handles.
inline int32_t floor_int(float v) {
    float f = std::floor(v);
    if (!(f >= -2147483648.0f && f < 2147483648.0f)) return INT32_MIN;
    return int32_t(f);
}
inline uint32_t clamp_lane(int32_t c, const Tex_Clamp& k, int lane) {
    return (uint32_t(std::min(std::max(c, k.lo[lane]), k.hi[lane])) & k.and_mask[lane]) | k.or_bits[lane];
}

// The texel of a nearest level-0 sample at (s, t): what tex_sample fetches
// when the level of detail is 0 or below and magnification is nearest.
STAGE Color4 point_texel(const Draw_Tex& tex, float s, uint32_t v) {
    uint32_t u = clamp_lane(floor_int(s * 1.0f), tex.clamp[0], 0);
    return rgba8_unpack(tc_texel(tex, 0, u, v));
}

// floor_int of four coordinates and the 8-bit weights of their fractions,
// as the generic sampler computes them: the truncation is the floor but one
// below for negative fractions; out of range and NaN truncate to the lowest
// integer and weigh 0.
STAGE __m128i floor_weight4(__m128 f, __m128i& weight) {
    const __m128 low_ok = _mm_cmpge_ps(f, _mm_set1_ps(-2147483648.0f));
    const __m128 in_range = _mm_and_ps(low_ok, _mm_cmplt_ps(f, _mm_set1_ps(2147483648.0f)));
    __m128i i = _mm_cvttps_epi32(f);
    i = _mm_add_epi32(i, _mm_castps_si128(_mm_and_ps(_mm_cmpgt_ps(_mm_cvtepi32_ps(i), f), low_ok)));
    const __m128 frac = _mm_sub_ps(f, _mm_cvtepi32_ps(i));
    weight = _mm_and_si128(_mm_cvttps_epi32(_mm_mul_ps(frac, _mm_set1_ps(256.0f))), _mm_castps_si128(in_range));
    return i;
}

// One lane of tex_clamp4 applied to four coordinates.
STAGE __m128i clamp_lane4(__m128i c, const Tex_Clamp& k, int lane) {
    const __m128i lo = _mm_set1_epi32(k.lo[lane]), hi = _mm_set1_epi32(k.hi[lane]);
    __m128i below = _mm_cmpgt_epi32(lo, c);
    c = _mm_or_si128(_mm_and_si128(below, lo), _mm_andnot_si128(below, c));
    __m128i above = _mm_cmpgt_epi32(c, hi);
    c = _mm_or_si128(_mm_and_si128(above, hi), _mm_andnot_si128(above, c));
    c = _mm_and_si128(c, _mm_set1_epi32(int32_t(k.and_mask[lane])));
    return _mm_or_si128(c, _mm_set1_epi32(int32_t(k.or_bits[lane])));
}

// Eight 16-bit lanes of a + (b - a) * w / 256 with the quotient truncated
// toward zero, as lerp_channel divides; |b - a| * w stays below 65536.
STAGE __m128i lerp_lanes(__m128i a, __m128i b, __m128i w) {
    __m128i d = _mm_sub_epi16(b, a);
    __m128i sign = _mm_srai_epi16(d, 15);
    __m128i mag = _mm_sub_epi16(_mm_xor_si128(d, sign), sign);
    __m128i q = _mm_srli_epi16(_mm_mullo_epi16(mag, w), 8);
    return _mm_add_epi16(a, _mm_sub_epi16(_mm_xor_si128(q, sign), sign));
}

// The bilinear level-0 samples of sample_level at the first n of four
// pixels: the same coordinates, weights, clamp and four texels a pixel,
// the texels read straight from the cache tile the last lookup left when
// the four share it, the channels filtered in 16-bit vector lanes. The
// result holds pixels 0 and 1 in out[0], 2 and 3 in out[1], four channels
// each.
STAGE void bilinear0_4(const Draw_Tex& tex, __m128 s, __m128 t, int n, __m128i out[2]) {
    const __m128 half = _mm_set1_ps(0.5f), bias = _mm_set1_ps(0.001953125f);
    __m128i wu, wv;
    const __m128i iu = floor_weight4(_mm_add_ps(_mm_sub_ps(s, half), bias), wu);
    const __m128i iv = floor_weight4(_mm_add_ps(_mm_sub_ps(t, half), bias), wv);
    // The + 1 wraps as the generic 64-bit sum cast back does.
    const __m128i one = _mm_set1_epi32(1);
    const Tex_Clamp& k = tex.clamp[0];
    alignas(16) uint32_t ua[4], ub[4], va[4], vb[4];
    _mm_store_si128(reinterpret_cast<__m128i*>(ua), clamp_lane4(iu, k, 0));
    _mm_store_si128(reinterpret_cast<__m128i*>(ub), clamp_lane4(_mm_add_epi32(iu, one), k, 1));
    _mm_store_si128(reinterpret_cast<__m128i*>(va), clamp_lane4(iv, k, 2));
    _mm_store_si128(reinterpret_cast<__m128i*>(vb), clamp_lane4(_mm_add_epi32(iv, one), k, 3));
    alignas(16) uint32_t tl[4] = {}, tr[4] = {}, bl[4] = {}, br[4] = {};
    const Tex_Cache* cache = tex.cache;
    for (int i = 0; i < n; i++) {
        const uint32_t u0 = ua[i], u1 = ub[i], v0 = va[i], v1 = vb[i];
        const uint32_t* tile = nullptr;
        if ((u0 ^ u1) < 16 && (v0 ^ v1) < 16) {
            // The four share one block, so one key names it.
            tile = cache && tc_key(0, u0, v0) == cache->key
                       ? cache->key_tile
                       : tc_tile(tex, 0, u0, v0, std::max(u0, u1), std::max(v0, v1));
        }
        if (tile) {
            tl[i] = tile[(v0 & 15) * 16 + (u0 & 15)];
            tr[i] = tile[(v0 & 15) * 16 + (u1 & 15)];
            bl[i] = tile[(v1 & 15) * 16 + (u0 & 15)];
            br[i] = tile[(v1 & 15) * 16 + (u1 & 15)];
        } else {
            tl[i] = tc_texel(tex, 0, u0, v0);
            tr[i] = tc_texel(tex, 0, u1, v0);
            bl[i] = tc_texel(tex, 0, u0, v1);
            br[i] = tc_texel(tex, 0, u1, v1);
        }
    }
    // Each pixel's weight in its four channel lanes: (w0 x4, w1 x4) and
    // (w2 x4, w3 x4).
    const __m128i wu16 = _mm_unpacklo_epi16(_mm_packs_epi32(wu, wu), _mm_packs_epi32(wu, wu));
    const __m128i wv16 = _mm_unpacklo_epi16(_mm_packs_epi32(wv, wv), _mm_packs_epi32(wv, wv));
    const __m128i wu_pair[2] = {_mm_unpacklo_epi32(wu16, wu16), _mm_unpackhi_epi32(wu16, wu16)};
    const __m128i wv_pair[2] = {_mm_unpacklo_epi32(wv16, wv16), _mm_unpackhi_epi32(wv16, wv16)};
    const __m128i zero = _mm_setzero_si128();
    auto texels = [&](const uint32_t* w, int p) {
        return _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(w + 2 * p)), zero);
    };
    for (int p = 0; p < 2; p++) {
        __m128i top = lerp_lanes(texels(tl, p), texels(tr, p), wu_pair[p]);
        __m128i bottom = lerp_lanes(texels(bl, p), texels(br, p), wu_pair[p]);
        out[p] = lerp_lanes(top, bottom, wv_pair[p]);
    }
}

// The four pixels' samples as colours.
STAGE void texels_of(const __m128i pairs[2], Color4 T[4]) {
    const __m128i zero = _mm_setzero_si128();
    _mm_storeu_si128(reinterpret_cast<__m128i*>(&T[0]), _mm_unpacklo_epi16(pairs[0], zero));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(&T[1]), _mm_unpackhi_epi16(pairs[0], zero));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(&T[2]), _mm_unpacklo_epi16(pairs[1], zero));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(&T[3]), _mm_unpackhi_epi16(pairs[1], zero));
}
static_assert(sizeof(Color4) == 16);

// Colours as two pixel pairs of 16-bit channel lanes, like texel pairs.
STAGE void pairs_of(const Color4 T[4], __m128i pairs[2]) {
    const __m128i* c = reinterpret_cast<const __m128i*>(T);
    pairs[0] = _mm_packs_epi32(_mm_loadu_si128(c), _mm_loadu_si128(c + 1));
    pairs[1] = _mm_packs_epi32(_mm_loadu_si128(c + 2), _mm_loadu_si128(c + 3));
}
// Four pixels' colours from channel lanes (R, G, B and A of the four) as
// pixel pairs; false when a channel is outside 0-255, where the scalar
// arithmetic must serve.
STAGE bool colour_pairs(const __m128i lanes[4], __m128i pairs[2]) {
    const __m128i any = _mm_or_si128(_mm_or_si128(lanes[0], lanes[1]), _mm_or_si128(lanes[2], lanes[3]));
    if (_mm_movemask_epi8(_mm_cmpeq_epi32(_mm_and_si128(any, _mm_set1_epi32(~0xFF)), _mm_setzero_si128())) != 0xFFFF)
        return false;
    const __m128i rg = _mm_packs_epi32(lanes[0], lanes[1]), ba = _mm_packs_epi32(lanes[2], lanes[3]);
    const __m128i rb = _mm_unpacklo_epi16(rg, ba), ga = _mm_unpackhi_epi16(rg, ba);
    pairs[0] = _mm_unpacklo_epi16(rb, ga);
    pairs[1] = _mm_unpackhi_epi16(rb, ga);
    return true;
}
// One colour for the four pixels; false as above.
STAGE bool colour_pairs(const Color4& c, __m128i pairs[2]) {
    const __m128i lanes[4] = {_mm_set1_epi32(c.r), _mm_set1_epi32(c.g), _mm_set1_epi32(c.b), _mm_set1_epi32(c.a)};
    return colour_pairs(lanes, pairs);
}

// The frame words of four pixels of a plain-texture key: the texture
// function of source(), the clamp and pack of store(), on colour and texel
// channels of 0-255 (so MODULATE's product stays below 65536).
template <Render_Key K>
STAGE void texture_words(const __m128i colour[2], const __m128i texel[2], uint32_t word[4]) {
    static_assert(Fixed<K>::plain_texture);
    const __m128i alpha = _mm_set_epi16(-1, 0, 0, 0, -1, 0, 0, 0);
    __m128i out[2];
    for (int p = 0; p < 2; p++) {
        __m128i c;
        if constexpr (K.tfx == 0)
            c = _mm_min_epi16(_mm_srli_epi16(_mm_mullo_epi16(colour[p], texel[p]), 7), _mm_set1_epi16(255));
        else
            c = texel[p];
        if constexpr (!K.tcc) c = _mm_or_si128(_mm_andnot_si128(alpha, c), _mm_and_si128(alpha, colour[p]));
        out[p] = c;
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(word), _mm_packus_epi16(out[0], out[1]));
}

STAGE Color4 bilinear0(const Draw_Tex& tex, float s, float t) {
    __m128i pairs[2];
    bilinear0_4(tex, _mm_set1_ps(s), _mm_set1_ps(t), 1, pairs);
    Color4 T[4];
    texels_of(pairs, T);
    return T[0];
}

// The texel tex_sample gives, with its level-0 forms inline.
STAGE Color4 sample(const Draw_Tex& tex, float s, float t, int32_t lod) {
    if (lod > 0) return tex_sample(tex, s, t, lod);
    if (tex.mmag) return bilinear0(tex, s, t);
    return point_texel(tex, s, clamp_lane(floor_int(t * 1.0f), tex.clamp[0], 2));
}

// ---------------------------------------------------------------------------
// Pixel routine: points and lines.
template <Render_Key K>
void pixel_k(Draw_State& ds, int32_t x, int32_t, double z, const float* c, float s, float t, int32_t lod, float fog) {
    bool pass;
    uint32_t zval;
    uint32_t zaddr = depth_test<K>(ds.z_cur, uint32_t(x), z, pass, zval);
    if (!pass) return;
    Color4 T{};
    if constexpr (Fixed<K>::textured) T = sample(ds.tex, s, t, lod);
    Source src;
    if (source<K>(ds, colour_int(c), T, fog, src)) store<K>(ds, ds.frame_cur, uint32_t(x), zval, zaddr, src);
}

// ---------------------------------------------------------------------------
// Triangle spans. The per-pixel values follow sw_tri_span's arithmetic step
// for step (edge values by successive subtraction, the same products and
// sums in the same order), four pixels a step in vector lanes, whose
// operations round as the scalar ones do; only what the key uses is
// computed.

// One interpolated value's vertex values, broadcast once per row.
struct Lerp {
    __m128 a0, a1, a2;
};
STAGE Lerp lerp_of(float a0, float a1, float a2) { return {_mm_set1_ps(a0), _mm_set1_ps(a1), _mm_set1_ps(a2)}; }
// Four lanes of a2 * w2 + (a1 * w1 + a0 * w0), the order of colours and
// texture coordinates.
STAGE __m128 lerp4(const Lerp& l, const __m128 w[3]) {
    __m128 inner = _mm_add_ps(_mm_mul_ps(l.a1, w[1]), _mm_mul_ps(l.a0, w[0]));
    return _mm_add_ps(_mm_mul_ps(l.a2, w[2]), inner);
}
// Four lanes of a2 * w2 + (a0 * w0 + a1 * w1), the order of q and fog.
STAGE __m128 lerp4_q(const Lerp& l, const __m128 w[3]) {
    __m128 inner = _mm_add_ps(_mm_mul_ps(l.a0, w[0]), _mm_mul_ps(l.a1, w[1]));
    return _mm_add_ps(_mm_mul_ps(l.a2, w[2]), inner);
}
// One edge's values at two successive pixels, (e, e - dy); each step of a
// lane subtracts dy once, as the scalar loop does, so the pair two pixels
// on is (e, e - dy) - dy - dy, lane for lane the same values.
struct Edge_Pair {
    __m128d e, dy;
};
STAGE Edge_Pair edge_pair(double e, double dy) { return {_mm_set_pd(e - dy, e), _mm_set1_pd(dy)}; }
// The values at four successive pixels; the pair moves past them.
STAGE void edge4(Edge_Pair& p, __m128d& lo, __m128d& hi) {
    lo = p.e;
    hi = _mm_sub_pd(_mm_sub_pd(lo, p.dy), p.dy);
    p.e = _mm_sub_pd(_mm_sub_pd(hi, p.dy), p.dy);
}

template <Render_Key K, bool GOURAUD>
void tri_row(Draw_State& ds, const Tri_Setup& st, int32_t x0, int32_t x1, const Tri_Edges& edges) {
    using F = Fixed<K>;
    const Row_Cursor fc = ds.frame_cur, zc = ds.z_cur;
    Edge_Pair ep[3] = {edge_pair(edges.e[0], st.dy[0]), edge_pair(edges.e[1], st.dy[1]),
                       edge_pair(edges.e[2], st.dy[2])};
    const __m128d inv = _mm_set1_pd(st.inv_area);
    constexpr bool constant_source = !GOURAUD && !F::textured && !K.fge;
    Source flat_src{};
    if constexpr (constant_source)
        if (!source<K>(ds, colour_int(st.flat), Color4{}, 0.0f, flat_src)) return;
    const Color4 flat = colour_int(st.flat);
    const __m128 bias = _mm_set1_ps(0.00390625f);
    Lerp col_l[4], stuv_l[4], q_l, fog_l;
    for (int ch = 0; ch < 4; ch++) {
        col_l[ch] = lerp_of(st.c[0][ch], st.c[1][ch], st.c[2][ch]);
        stuv_l[ch] = lerp_of(st.stuv[0][ch], st.stuv[1][ch], st.stuv[2][ch]);
    }
    q_l = lerp_of(st.q[0], st.q[1], st.q[2]);
    fog_l = lerp_of(st.fog[0], st.fog[1], st.fog[2]);
    for (int32_t x = x0; x <= x1; x += 4) {
        const int32_t n = std::min<int64_t>(4, int64_t(x1) - x + 1);
        // The edge values of the four pixels, by successive subtraction.
        __m128d e_lo[3], e_hi[3];
        edge4(ep[0], e_lo[0], e_hi[0]);
        edge4(ep[1], e_lo[1], e_hi[1]);
        edge4(ep[2], e_lo[2], e_hi[2]);
        if constexpr (constant_source && F::depth == Depth_Stage::Off) {
            for (int i = 0; i < n; i++) store<K>(ds, fc, uint32_t(x + i), 0, 0, flat_src);
            continue;
        }
        alignas(16) double d[3][4];
        __m128 w[3];
#pragma GCC unroll 3
        for (int k = 0; k < 3; k++) {
            __m128d lo = _mm_mul_pd(e_lo[k], inv), hi = _mm_mul_pd(e_hi[k], inv);
            _mm_store_pd(&d[k][0], lo);
            _mm_store_pd(&d[k][2], hi);
            w[k] = _mm_movelh_ps(_mm_cvtpd_ps(lo), _mm_cvtpd_ps(hi));
        }
        alignas(16) int32_t col[4][4];
        __m128i lanes[4];
        if constexpr (GOURAUD && !constant_source)
#pragma GCC unroll 4
            for (int ch = 0; ch < 4; ch++) {
                __m128 c = lerp4(col_l[ch], w);
                lanes[ch] = _mm_cvttps_epi32(_mm_add_ps(c, bias));
                if constexpr (!F::plain_colour) _mm_store_si128(reinterpret_cast<__m128i*>(col[ch]), lanes[ch]);
            }
        if constexpr (GOURAUD && F::plain_colour) {
            // Signed then unsigned saturation clamps R, G and B to 0-255 as
            // the scalar clamp does; alpha keeps its low byte.
            __m128i alpha = _mm_and_si128(lanes[3], _mm_set1_epi32(0xFF));
            __m128i bytes = _mm_packus_epi16(_mm_packs_epi32(lanes[0], lanes[1]), _mm_packs_epi32(lanes[2], alpha));
            __m128i rb = _mm_unpacklo_epi8(bytes, _mm_srli_si128(bytes, 8));
            alignas(16) uint32_t word[4];
            _mm_store_si128(reinterpret_cast<__m128i*>(word), _mm_unpacklo_epi8(rb, _mm_srli_si128(rb, 8)));
            put_words<K>(fc, zc, x, n, word,
                         [&](int i) { return d[0][i] * st.z[0] + st.z[1] * d[1][i] + d[2][i] * st.z[2]; });
            continue;
        }
        alignas(16) float fog[4];
        Color4 T[4];
        if constexpr (F::textured) {
            // Texel coordinates take u and v with the constant level of
            // detail, or s, t and q through texcoord_at; the texels of
            // pixels the depth test then drops are never stored.
            alignas(16) float s4[4], t4[4];
            int32_t lod4[4];
            bool level0 = true;
            if (st.lod.fst) {
                _mm_store_ps(s4, lerp4(stuv_l[2], w));
                _mm_store_ps(t4, lerp4(stuv_l[3], w));
                for (int i = 0; i < 4; i++) lod4[i] = st.lod.k19;
                level0 = st.lod.k19 <= 0;
            } else {
                alignas(16) float sq[4], tq[4], q[4];
                _mm_store_ps(sq, lerp4(stuv_l[0], w));
                _mm_store_ps(tq, lerp4(stuv_l[1], w));
                _mm_store_ps(q, lerp4_q(q_l, w));
                for (int i = 0; i < 4; i++) s4[i] = t4[i] = 0.0f;
                for (int i = 0; i < n; i++) {
                    const float coords[4] = {sq[i], tq[i], 0.0f, 0.0f};
                    lod4[i] = texcoord_at(st.lod, coords, q[i], s4[i], t4[i]);
                    level0 &= lod4[i] <= 0;
                }
            }
            __m128i texel_pairs[2];
            if (level0 && ds.tex.mmag) {
                bilinear0_4(ds.tex, _mm_load_ps(s4), _mm_load_ps(t4), n, texel_pairs);
            } else {
                for (int i = 0; i < n; i++) T[i] = sample(ds.tex, s4[i], t4[i], lod4[i]);
                for (int i = n; i < 4; i++) T[i] = Color4{};
                pairs_of(T, texel_pairs);
            }
            if constexpr (F::plain_texture) {
                __m128i colour[2];
                if (GOURAUD ? colour_pairs(lanes, colour) : colour_pairs(flat, colour)) {
                    alignas(16) uint32_t word[4];
                    texture_words<K>(colour, texel_pairs, word);
                    put_words<K>(fc, zc, x, n, word,
                                 [&](int i) { return d[0][i] * st.z[0] + st.z[1] * d[1][i] + d[2][i] * st.z[2]; });
                    continue;
                }
            }
            texels_of(texel_pairs, T);
        }
        if constexpr (K.fge != 0) _mm_store_ps(fog, lerp4_q(fog_l, w));
        for (int i = 0; i < n; i++) {
            const uint32_t xi = uint32_t(x + i);
            bool pass;
            uint32_t zval, zaddr;
            if constexpr (F::depth == Depth_Stage::Off) {
                pass = true, zval = 0, zaddr = 0;
            } else {
                double z = d[0][i] * st.z[0] + st.z[1] * d[1][i] + d[2][i] * st.z[2];
                zaddr = depth_test<K>(zc, xi, z, pass, zval);
                if (!pass) continue;
            }
            if constexpr (constant_source) {
                store<K>(ds, fc, xi, zval, zaddr, flat_src);
            } else {
                Color4 c = GOURAUD ? Color4{col[0][i], col[1][i], col[2][i], col[3][i]} : flat;
                Source src;
                if (source<K>(ds, c, F::textured ? T[i] : Color4{}, K.fge ? fog[i] : 0.0f, src))
                    store<K>(ds, fc, xi, zval, zaddr, src);
            }
        }
    }
}

// ---------------------------------------------------------------------------
// Gouraud rows of the plain-colour keys, eight pixels a step in 256-bit
// lanes where the processor has them: tri_row's operations on the same
// values in wider registers (no fused multiply-add, which would round once
// where the generic routine rounds twice). The edge values are taken as
// e - k dy for each pixel k instead of by one subtraction after another,
// which waits on every rounding in turn; the two agree when each of the
// row's subtractions is exact: the edge value and dy whole multiples of
// 1/256 that stay far inside a double's 53 bits over the row, as they are
// for vertices on the 1/16 grid the register writer places them on.
STAGE bool steps_exact(double e, double dy, int64_t count) {
    const double E = e * 256.0, D = std::fabs(dy * 256.0), LIMIT = 4503599627370496.0;  // 2^52
    if (!(std::fabs(E) < LIMIT) || !(D * double(count) < LIMIT)) return false;
    return E == double(int64_t(E)) && D == double(int64_t(D));
}

bool has_avx2() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2");
}
const bool HAS_AVX2 = has_avx2();

template <Render_Key K>
__attribute__((target("avx2"))) void gouraud_row8(Draw_State& ds, const Tri_Setup& st, int32_t x0, int32_t x1,
                                                 const Tri_Edges& edges) {
    using F = Fixed<K>;
    static_assert(F::plain_colour);
    const Row_Cursor fc = ds.frame_cur, zc = ds.z_cur;
    // Steps start at the block column of x0, so that every step but the
    // row's first and last covers one block row; the lanes left of x0 are
    // never stored.
    const int32_t xa = x0 & ~7;
    __m256d lo[3], hi[3], step[3];
    for (int k = 0; k < 3; k++) {
        const double e = edges.e[k], dy = st.dy[k];
        alignas(32) double v[8];
        for (int i = 0; i < 8; i++) v[i] = xa + i == x0 ? e : e - double(xa + i - x0) * dy;
        lo[k] = _mm256_load_pd(v);
        hi[k] = _mm256_load_pd(v + 4);
        step[k] = _mm256_set1_pd(8 * dy);
    }
    // A 32-bit frame row keeps pixel pairs side by side, two words apart
    // from the next pair: a whole block row is four 8-byte stores.
    const uint8_t* col = fc.column_row;
    const bool pairs = !F::frame24 && col[1] == col[0] + 1 && col[2] == col[0] + 4 && col[3] == col[0] + 5 &&
                       col[4] == col[0] + 8 && col[5] == col[0] + 9 && col[6] == col[0] + 12 && col[7] == col[0] + 13;
    const __m256d inv = _mm256_set1_pd(st.inv_area);
    const __m256 bias = _mm256_set1_ps(0.00390625f);
    __m256 a0[4], a1[4], a2[4];
    for (int ch = 0; ch < 4; ch++) {
        a0[ch] = _mm256_set1_ps(st.c[0][ch]);
        a1[ch] = _mm256_set1_ps(st.c[1][ch]);
        a2[ch] = _mm256_set1_ps(st.c[2][ch]);
    }
    // Bytes R0-3 G0-3 B0-3 A0-3 of each half into the four pixels' words.
    const __m256i to_words = _mm256_setr_epi8(0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15, 0, 4, 8, 12, 1,
                                              5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15);
    for (int32_t x = xa; x <= x1; x += 8) {
        const int32_t first = std::max(x0 - x, 0), end = int32_t(std::min<int64_t>(8, int64_t(x1) - x + 1));
        alignas(32) double d[3][8];
        __m256 w[3];
#pragma GCC unroll 3
        for (int k = 0; k < 3; k++) {
            const __m256d l = _mm256_mul_pd(lo[k], inv), h = _mm256_mul_pd(hi[k], inv);
            if constexpr (F::depth != Depth_Stage::Off) {
                _mm256_store_pd(&d[k][0], l);
                _mm256_store_pd(&d[k][4], h);
            }
            w[k] = _mm256_insertf128_ps(_mm256_castps128_ps256(_mm256_cvtpd_ps(l)), _mm256_cvtpd_ps(h), 1);
            lo[k] = _mm256_sub_pd(lo[k], step[k]);
            hi[k] = _mm256_sub_pd(hi[k], step[k]);
        }
        __m256i lanes[4];
#pragma GCC unroll 4
        for (int ch = 0; ch < 4; ch++) {
            const __m256 inner = _mm256_add_ps(_mm256_mul_ps(a1[ch], w[1]), _mm256_mul_ps(a0[ch], w[0]));
            const __m256 c = _mm256_add_ps(_mm256_mul_ps(a2[ch], w[2]), inner);
            lanes[ch] = _mm256_cvttps_epi32(_mm256_add_ps(c, bias));
        }
        // Signed then unsigned saturation clamps R, G and B to 0-255 as the
        // scalar clamp does; alpha keeps its low byte.
        const __m256i alpha = _mm256_and_si256(lanes[3], _mm256_set1_epi32(0xFF));
        const __m256i bytes = _mm256_packus_epi16(_mm256_packs_epi32(lanes[0], lanes[1]),
                                                  _mm256_packs_epi32(lanes[2], alpha));
        const __m256i words = _mm256_shuffle_epi8(bytes, to_words);
        if (F::depth == Depth_Stage::Off && pairs && first == 0 && end == 8) {
            uint32_t* p = &vram[frame_addr<K>(fc, uint32_t(x))];
            const __m128i a = _mm256_castsi256_si128(words), b = _mm256_extracti128_si256(words, 1);
            _mm_storel_epi64(reinterpret_cast<__m128i*>(p), a);
            _mm_storel_epi64(reinterpret_cast<__m128i*>(p + 4), _mm_unpackhi_epi64(a, a));
            _mm_storel_epi64(reinterpret_cast<__m128i*>(p + 8), b);
            _mm_storel_epi64(reinterpret_cast<__m128i*>(p + 12), _mm_unpackhi_epi64(b, b));
            continue;
        }
        alignas(32) uint32_t word[8];
        _mm256_store_si256(reinterpret_cast<__m256i*>(word), words);
        for (int h = first; h < end; h += 4)
            put_words<K>(fc, zc, x + h, std::min(4, end - h), word + h, [&](int i) {
                return d[0][h + i] * st.z[0] + st.z[1] * d[1][h + i] + d[2][h + i] * st.z[2];
            });
    }
}

template <Render_Key K>
void tri_span_k(Draw_State& ds, const Tri_Setup* setup, int32_t x0, int32_t x1, int32_t, const Tri_Edges* edges) {
    if (setup->iip) {
        if constexpr (Fixed<K>::plain_colour) {
            // The steps reach 7 pixels left of x0 and past x1.
            const int64_t count = int64_t(x1) - x0 + 16;
            if (HAS_AVX2 && steps_exact(edges->e[0], setup->dy[0], count) &&
                steps_exact(edges->e[1], setup->dy[1], count) && steps_exact(edges->e[2], setup->dy[2], count)) {
                gouraud_row8<K>(ds, *setup, x0, x1, *edges);
                return;
            }
        }
        tri_row<K, true>(ds, *setup, x0, x1, *edges);
    }
    else
        tri_row<K, false>(ds, *setup, x0, x1, *edges);
}

// ---------------------------------------------------------------------------
// Sprite spans. Z, colour, q and fog are the second vertex's for the whole
// sprite; the texture coordinates follow row_texcoord per pixel.
template <Render_Key K>
void sprite_span_k(Draw_State& ds, const Sprite_Rect* rect, const Vertex* v, int32_t, float row_v, float row_t) {
    using F = Fixed<K>;
    const Row_Cursor fc = ds.frame_cur, zc = ds.z_cur;
    const int32_t x0 = rect->x0, x1 = rect->x1;
    const double z = v->z;
    if constexpr (!F::textured) {
        Source src;
        if (!source<K>(ds, colour_int(v->c), Color4{}, v->fog, src)) return;
        for (int32_t x = x0; x <= x1; x++) {
            bool pass;
            uint32_t zval;
            uint32_t zaddr = depth_test<K>(zc, uint32_t(x), z, pass, zval);
            if (pass) store<K>(ds, fc, uint32_t(x), zval, zaddr, src);
        }
    } else {
        if (x0 > x1) return;
        Lod_Params lp;
        span_lod_setup(lp, ds);
        const Sprite_Rect r = *rect;
        const float q = v->q;
        const float span_x = r.max_x - r.min_x;
        float s0, t0;
        const float f0 = (float(x0) - r.min_x) / span_x;
        const float stuv0[4] = {r.left_s + (r.right_s - r.left_s) * f0, row_t, r.left_u + (r.right_u - r.left_u) * f0,
                                row_v};
        const int32_t lod0 = texcoord_at(lp, stuv0, q, s0, t0);
        const Draw_Tex& tex = ds.tex;
        const Color4 colour = colour_int(v->c);
        // t and the level of detail are the row's; s follows the generic
        // arithmetic lane by lane, four pixels a step.
        const bool fst = lp.fst;
        const __m128 left = _mm_set1_ps(fst ? r.left_u : r.left_s),
                     width = _mm_set1_ps(fst ? r.right_u - r.left_u : r.right_s - r.left_s),
                     min_x = _mm_set1_ps(r.min_x), span = _mm_set1_ps(span_x),
                     divisor = _mm_set1_ps(q == 0.0f ? 1.0f : q), scale = _mm_set1_ps(lp.scale[0]);
        __m128i colour_lanes[2];
        const bool colour_ok = colour_pairs(colour, colour_lanes);
        // texels_at gives the texels of the first n of four pixels at s.
        auto row = [&](auto texels_at) {
            for (int32_t x = x0; x <= x1; x += 4) {
                const int32_t n = std::min<int64_t>(4, int64_t(x1) - x + 1);
                __m128 xf = _mm_cvtepi32_ps(_mm_add_epi32(_mm_set1_epi32(x), _mm_set_epi32(3, 2, 1, 0)));
                __m128 sv = _mm_add_ps(left, _mm_mul_ps(width, _mm_div_ps(_mm_sub_ps(xf, min_x), span)));
                if (!fst) sv = _mm_mul_ps(_mm_div_ps(sv, divisor), scale);
                __m128i texel_pairs[2];
                texels_at(sv, n, texel_pairs);
                if constexpr (F::plain_texture) {
                    if (colour_ok) {
                        alignas(16) uint32_t word[4];
                        texture_words<K>(colour_lanes, texel_pairs, word);
                        put_words<K>(fc, zc, x, n, word, [z](int) { return z; });
                        continue;
                    }
                }
                Color4 T[4];
                texels_of(texel_pairs, T);
                for (int i = 0; i < n; i++) {
                    bool pass;
                    uint32_t zval;
                    uint32_t zaddr = depth_test<K>(zc, uint32_t(x + i), z, pass, zval);
                    if (!pass) continue;
                    Source src;
                    if (source<K>(ds, colour, T[i], v->fog, src)) store<K>(ds, fc, uint32_t(x + i), zval, zaddr, src);
                }
            }
        };
        auto per_pixel = [&](auto texel_at) {
            return [texel_at](__m128 sv, int n, __m128i pairs[2]) {
                alignas(16) float s4[4];
                _mm_store_ps(s4, sv);
                Color4 T[4] = {};
                for (int i = 0; i < n; i++) T[i] = texel_at(s4[i]);
                pairs_of(T, pairs);
            };
        };
        if (lod0 <= 0 && !tex.mmag) {
            // Every pixel of the row has the same level of detail and t, so
            // the row reads one texel row of level 0.
            const uint32_t tv = clamp_lane(floor_int(t0 * 1.0f), tex.clamp[0], 2);
            row(per_pixel([&](float s) { return point_texel(tex, s, tv); }));
        } else if (lod0 <= 0) {
            const __m128 tv = _mm_set1_ps(t0);
            row([&](__m128 sv, int n, __m128i pairs[2]) { bilinear0_4(tex, sv, tv, n, pairs); });
        } else {
            row(per_pixel([&](float s) { return tex_sample(tex, s, t0, lod0); }));
        }
    }
}

// ---------------------------------------------------------------------------
// The routine tables, one instance of each template per key.
template <size_t... I>
constexpr std::array<Pixel_Fn, KEY_COUNT> pixel_table(std::index_sequence<I...>) {
    return {pixel_k<RENDER_KEYS[I]>...};
}
template <size_t... I>
constexpr std::array<Tri_Span_Fn, KEY_COUNT> tri_table(std::index_sequence<I...>) {
    return {tri_span_k<RENDER_KEYS[I]>...};
}
template <size_t... I>
constexpr std::array<Sprite_Span_Fn, KEY_COUNT> sprite_table(std::index_sequence<I...>) {
    return {sprite_span_k<RENDER_KEYS[I]>...};
}

}  // namespace

const std::array<Pixel_Fn, KEY_COUNT> KEY_PIXELS = pixel_table(std::make_index_sequence<KEY_COUNT>());
const std::array<Tri_Span_Fn, KEY_COUNT> KEY_TRI_SPANS = tri_table(std::make_index_sequence<KEY_COUNT>());
const std::array<Sprite_Span_Fn, KEY_COUNT> KEY_SPRITE_SPANS = sprite_table(std::make_index_sequence<KEY_COUNT>());

bool render_key_of(const Draw_State& ds, Render_Key& k) {
    // The specialised routines always clamp and never apply PABE or FBA.
    if (ds.pabe || ds.fba || !ds.colclamp) return false;
    if (!ds.frame_cur.valid) return false;
    bool depth = ds.zte && !(ds.ztst == 1 && ds.zmsk);
    if (depth && !ds.z_cur.valid) return false;
    bool alpha = ds.ate && ds.atst != 1;
    k.tfx = ds.tme ? int32_t(ds.tex.tfx) : -1;
    k.tcc = ds.tme && ds.tex.tcc;
    k.ztst = depth ? int32_t(ds.ztst) : 1;
    k.zmsk = depth ? ds.zmsk != 0 : true;
    k.zpsm = depth ? int32_t(ds.zpsm) : 0;
    k.blend = ds.abe ? int32_t(ds.blend_a | ds.blend_b << 2 | ds.blend_c << 4 | ds.blend_d << 6) : 255;
    k.fpsm = int32_t(ds.fpsm);
    k.fbmsk = ds.fbmsk != 0;
    k.atst = alpha ? int32_t(ds.atst) : 1;
    k.afail = alpha ? int32_t(ds.afail) : 0;
    k.fge = ds.fge;
    k.date = !ds.date ? 0 : ds.datm ? 2 : 1;
    return true;
}

int key_index(const Draw_State& ds) {
    Render_Key k;
    if (!render_key_of(ds, k)) return -1;
    for (int i = 0; i < KEY_COUNT; i++)
        if (key_compared(RENDER_KEYS[i]) == k) return i;
    return -1;
}

Draw_Routines sw_lookup(const Draw_State& ds) {
    int i = sw_force_generic ? -1 : key_index(ds);
    if (i < 0) return {sw_pixel, sw_tri_span, sw_sprite_span};
    // The GS trace names each key the first time a draw state takes it.
    static bool traced[KEY_COUNT];
    if (cpu::debug_level == 2 && !traced[i]) {
        traced[i] = true;
        core::eprintf_line("gs: render key %d", i);
    }
    return {KEY_PIXELS[size_t(i)], KEY_TRI_SPANS[size_t(i)], KEY_SPRITE_SPANS[size_t(i)]};
}

}  // namespace ps2::gs
