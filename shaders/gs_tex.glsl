// The draw shader's texture unit: level of detail, level and filter choice,
// the wrap modes (normal and, for textures rendered at the internal scale,
// high-resolution), texel fetches from a texture pack, a decoded copy, the
// snapshot of local memory or local memory itself with the CLUT and TEXA,
// and nearest, bilinear and between-level filtering. Needs tex_mem_load()
// (the read-only view of local memory) and the specialization constants
// TEX_PACKS and HIRES_PATHS from its includer.

struct Tex_Level {
    uint base, bw;   // base block and buffer width in local memory
    uint w, h;       // size in texels
    uint prep;       // word offset of the level in a decoded copy or pack image
    uint minu, maxu, minv, maxv;
};

uint expand16(uint v, uint texa, bool aem) {
    uint r = (v & 31u) << 3, g = ((v >> 5) & 31u) << 3, b = ((v >> 10) & 31u) << 3;
    uint a = (v & 0x8000u) != 0u ? (texa >> 8) & 0xFFu : (aem && (v & 0x7FFFu) == 0u) ? 0u : texa & 0xFFu;
    return r | g << 8 | b << 16 | a << 24;
}

// A raw local-memory value of a texture as an RGBA8 word.
uint tex_decode(Hw_Draw D, uint flags, uint raw) {
    bool aem = (flags & F_AEM) != 0u;
    uint psm = D.tpsm;
    if (psm == 0u) return raw;
    if (psm == 1u) return (aem && raw == 0u) ? 0u : raw | (D.texa & 0xFFu) << 24;
    if (psm == 2u || psm == 10u) return expand16(raw, D.texa, aem);
    // Depth formats read as textures give their stored value unchanged.
    if (psm >= 48u) return raw;
    uint e = pc.cluts.w[D.clut + ((D.csa * 16u + raw) & 0x1FFu)];
    return D.cpsm == 0u ? e : expand16(e & 0xFFFFu, D.texa, aem);
}

uint tex_fetch(Hw_Draw D, uint flags, Tex_Level lv, uint p, int tu, int tv, uint layer) {
    uint u = uint(tu), v = uint(tv);
    if (D.prep_base != 0u) {
        uint row = lv.w << p;
        if (TEX_PACKS && (flags & F_PACK) != 0u) return pc.pack.w[lv.prep + v * row + u];
        return pc.pool.w[lv.prep + layer * D.prep_layer + v * row + u];
    }
    Gs_Addr a = gs_addr(D.tpsm, lv.base, lv.bw, u, v);
    if (!a.ok) return 0u;
    uint word = (flags & F_SNAP) != 0u ? pc.snap.w[layer * 1048576u + a.word] : tex_mem_load(layer * 1048576u + a.word);
    return tex_decode(D, flags, (word >> a.shift) & a.mask);
}

int wrap_normal(int i, uint mode, uint w, uint mn, uint mx, uint p) {
    int P = 1 << p;
    if (mode == 0u) return i & (int(w) * P - 1);
    if (mode == 1u) return clamp(i, 0, int(w) * P - 1);
    if (mode == 2u) return clamp(i, int(mn << p), int(mx << p) | (P - 1));
    return ((((i >> p) & int(mn)) | int(mx)) << p) | (i & (P - 1));
}

int floor_div(int a, int b) { return a >= 0 ? a / b : -((-a + b - 1) / b); }

// High-resolution wrap: the texel t and the sub-texel r of GPU pixel i.
ivec2 wrap_hires(int i, uint mode, uint w, uint mn, uint mx, int s) {
    if (mode == 0u) {
        int f = floor_div(i, s);
        return ivec2(f & (int(w) - 1), i - f * s);
    }
    if (mode == 1u) {
        int c = clamp(i, 0, int(w) * s - 1);
        return ivec2(c / s, c % s);
    }
    if (mode == 2u) {
        int c = clamp(i, int(mn) * s, (int(mx) + 1) * s - 1);
        return ivec2(c / s, c % s);
    }
    int f = floor_div(i, s);
    return ivec2((f & int(mn)) | int(mx), i - f * s);
}

uvec4 rgba(uint w) { return uvec4(w & 0xFFu, (w >> 8) & 0xFFu, (w >> 16) & 0xFFu, w >> 24); }

ivec4 lerp_i(ivec4 a, ivec4 b, int f) { return a + (b - a) * f / 256; }

Tex_Level tex_level(Hw_Draw D, uint n, uint p) {
    Tex_Level lv;
    lv.base = n == 0u ? D.tbp0 : D.mip[n - 1u] & 0xFFFFu;
    lv.bw = n == 0u ? D.tbw : D.mip[n - 1u] >> 16;
    lv.w = max(D.tw >> n, 1u);
    lv.h = max(D.th >> n, 1u);
    lv.prep = D.prep_base;
    for (uint k = 0u; k < n; k++) lv.prep += (max(D.tw >> k, 1u) << p) * (max(D.th >> k, 1u) << p);
    uint nu = (D.wrap & 3u) == 2u ? n : 0u, nv = ((D.wrap >> 2) & 3u) == 2u ? n : 0u;
    lv.minu = (D.clamp_u & 0xFFFFu) >> nu;
    lv.maxu = (D.clamp_u >> 16) >> nu;
    lv.minv = (D.clamp_v & 0xFFFFu) >> nv;
    lv.maxv = (D.clamp_v >> 16) >> nv;
    return lv;
}

// The sample: the level or the two levels and the filter first, then every
// tap through one fetch (the shader stays small where a rasteriser runs
// every branch), then the filter's integer blends.
ivec4 tex_sample(Hw_Draw D, uint flags, vec3 stq, vec4 box, uint layer) {
    float u, v;
    if ((flags & F_FST) != 0u) {
        u = stq.x;
        v = stq.y;
    } else {
        float q = stq.z == 0.0 ? 1.0 : stq.z;
        u = stq.x / q * float(D.tw);
        v = stq.y / q * float(D.th);
    }
    u = clamp(u, box.x, box.z);
    v = clamp(v, box.y, box.w);
    uint lcm = D.lod & 1u, mxl = (D.lod >> 1) & 7u, mmin = (D.lod >> 4) & 7u, L = (D.lod >> 7) & 3u;
    int K = int(D.lod) << 4 >> 20;
    int Dl = K << 19;
    if ((flags & F_FST) == 0u && lcm == 0u)
        Dl += clamp(0x3f800000 - int(floatBitsToUint(abs(stq.z))), -0x8000000, 0x8000000) << L;
    uint p = TEX_PACKS && (flags & F_PACK) != 0u ? (flags >> 17) & 3u : 0u;
    uint n0 = 0u, levels = 1u;
    bool bil = (flags & F_BILINEAR) != 0u;
    int blend = 0;
    if (Dl > 0) {
        bil = mmin == 1u || mmin >= 4u;
        if (mmin == 2u || mmin == 4u) n0 = min(uint((Dl + 0x400000) >> 23), mxl);
        if (mmin == 3u || mmin == 5u) {
            n0 = min(uint(Dl >> 23), mxl);
            if (n0 != mxl) {
                levels = 2u;
                blend = (Dl >> 15) & 255;
            }
        }
    }
    bool hires_on = HIRES_PATHS && (flags & F_HIRES) != 0u;
    uint wms = D.wrap & 3u, wmt = (D.wrap >> 2) & 3u;
    int s = int(pc.scale);
    float P = float(1 << p);
    uint taps = bil ? 4u : 1u;
    ivec4 t[8];
    int fu[2], fv[2];
    for (uint k = 0u; k < levels * taps; k++) {
        uint li = k / taps, tap = k % taps;
        uint n = n0 + li;
        Tex_Level lv = tex_level(D, n, p);
        bool hires = hires_on && n == 0u;
        float f = 1.0 / float(1u << n);
        float lu = u * f, lw = v * f;
        int i, j;
        if (bil) {
            float X = hires ? (lu - 0.5) * float(s) + 0.001953125 : lu * P - 0.498046875;
            float Y = hires ? (lw - 0.5) * float(s) + 0.001953125 : lw * P - 0.498046875;
            fu[li] = int((X - floor(X)) * 256.0);
            fv[li] = int((Y - floor(Y)) * 256.0);
            i = int(floor(X)) + int(tap & 1u);
            j = int(floor(Y)) + int(tap >> 1);
        } else {
            i = hires ? int(floor((lu - 0.5) * float(s) + 0.5)) : int(floor(lu * P));
            j = hires ? int(floor((lw - 0.5) * float(s) + 0.5)) : int(floor(lw * P));
        }
        uint tl = layer;
        if (hires) {
            ivec2 a = wrap_hires(i, wms, lv.w, lv.minu, lv.maxu, s);
            ivec2 b = wrap_hires(j, wmt, lv.h, lv.minv, lv.maxv, s);
            i = a.x;
            j = b.x;
            tl = uint(b.y * s + a.y);
        } else {
            i = wrap_normal(i, wms, lv.w, lv.minu, lv.maxu, p);
            j = wrap_normal(j, wmt, lv.h, lv.minv, lv.maxv, p);
        }
        t[k] = ivec4(rgba(tex_fetch(D, flags, lv, hires ? 0u : p, i, j, tl)));
    }
    ivec4 c[2];
    for (uint li = 0u; li < levels; li++) {
        uint b = li * taps;
        c[li] = bil ? lerp_i(lerp_i(t[b], t[b + 1u], fu[li]), lerp_i(t[b + 2u], t[b + 3u], fu[li]), fv[li]) : t[b];
    }
    return levels == 2u ? lerp_i(c[0], c[1], blend) : c[0];
}
