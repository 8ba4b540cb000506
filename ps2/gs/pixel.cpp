// The generic pixel routine: every render state through one fixed order of
// stages (texture and texture function, fog, alpha test, destination alpha
// test, depth test and Z write, blend, clamp, masked store). The specialised
// routines must store exactly what this one stores.
#include <algorithm>

#include "ps2/gs/draw_internal.h"
#include "ps2/gs/gs_internal.h"

namespace ps2::gs {

namespace {


bool alpha_pass(uint32_t atst, uint32_t a, uint32_t ref) {
    switch (atst) {
    case 0: return cmp_never(a, ref);
    case 1: return true;
    case 2: return a < ref;
    case 3: return a <= ref;
    case 4: return cmp_equal(a, ref);
    case 5: return cmp_gequal(a, ref);
    case 6: return cmp_greater(a, ref);
    default: return cmp_notequal(a, ref);
    }
}

uint32_t z_limit(uint32_t zpsm) {
    if (zpsm == PSM_Z16 || zpsm == PSM_Z16S) return 0xFFFF;
    if (zpsm == PSM_Z24) return 0xFFFFFF;
    return 0xFFFFFFFF;
}

}  // namespace

Color4 color_to_int(const float c[4]) {
    return {int32_t(c[0] + 0.00390625f), int32_t(c[1] + 0.00390625f), int32_t(c[2] + 0.00390625f),
            int32_t(c[3] + 0.00390625f)};
}

void sw_pixel(Draw_State& ds, int32_t x, int32_t y, double z, const float* c, float s, float t, int32_t lod,
              float fog) {
    // 1-2. Colour, texture and texture function.
    Color4 f = color_to_int(c);
    int32_t r = f.r, g = f.g, b = f.b, a = f.a;
    if (ds.tme) {
        Color4 T = tex_sample(ds.tex, s, t, lod);
        bool tcc = ds.tex.tcc;
        switch (ds.tex.tfx) {
        case 0:
            r = std::min(255, (r * T.r) >> 7);
            g = std::min(255, (g * T.g) >> 7);
            b = std::min(255, (b * T.b) >> 7);
            if (tcc) a = std::min(255, (a * T.a) >> 7);
            break;
        case 1:
            r = T.r, g = T.g, b = T.b;
            if (tcc) a = T.a;
            break;
        default:
            r = std::min(255, ((r * T.r) >> 7) + a);
            g = std::min(255, ((g * T.g) >> 7) + a);
            b = std::min(255, ((b * T.b) >> 7) + a);
            if (tcc) a = ds.tex.tfx == 2 ? std::min(255, T.a + a) : T.a;
            break;
        }
    }
    // 3. Fog.
    if (ds.fge) {
        int32_t k = int32_t(fog);
        r = (k * r + (255 - k) * int32_t(ds.fog_rgb[0])) >> 8;
        g = (k * g + (255 - k) * int32_t(ds.fog_rgb[1])) >> 8;
        b = (k * b + (255 - k) * int32_t(ds.fog_rgb[2])) >> 8;
    }
    // 4. Alpha test.
    bool afailed = ds.ate && !alpha_pass(ds.atst, uint32_t(a), ds.aref);
    if (afailed && ds.afail == 0) return;

    // 5. Frame address and the old pixel.
    uint32_t faddr = 0, D = 0;
    Row_Cursor& fc = ds.frame_cur;
    if (fc.valid) {
        cursor_row(fc, ds.fbp, ds.fbw, uint32_t(y));
        faddr = cursor_addr(fc, uint32_t(x));
    }
    if (ds.needs_dst)
        D = fc.valid ? cursor_read(fc, faddr) : texel_read(ds.fpsm, ds.fbp, ds.fbw, uint32_t(x), uint32_t(y));
    bool wide = wide_frame(ds.fpsm);

    // 6. Destination alpha test.
    if (ds.date) {
        uint32_t bit = wide ? D >> 31 : (D >> 15) & 1;
        if (bit != ds.datm) return;
    }

    // 7. Depth test and Z write.
    if (ds.zte) {
        // A Z that is not a number fails the comparison and takes the
        // largest Z, as a Z beyond the range does.
        double zc = z < 4294967295.0 ? z : 4294967295.0;
        uint32_t zf = zc > 0 ? uint32_t(zc) : 0;
        zf = std::min(zf, z_limit(ds.zpsm));
        Row_Cursor& zcur = ds.z_cur;
        uint32_t zaddr = 0, zd = 0;
        if (zcur.valid) {
            cursor_row(zcur, ds.zbp, ds.fbw, uint32_t(y));
            zaddr = cursor_addr(zcur, uint32_t(x));
        }
        if (ds.needs_z)
            zd = zcur.valid ? cursor_read(zcur, zaddr) : texel_read(ds.zpsm, ds.zbp, ds.fbw, uint32_t(x), uint32_t(y));
        if (ds.ztst == 3 && !(zf > zd)) return;
        if (ds.ztst == 2 && !(zf >= zd)) return;
        if (!ds.zmsk && !(afailed && (ds.afail == 1 || ds.afail == 3))) {
            if (zcur.valid)
                cursor_write(zcur, zaddr, zf);
            else
                texel_write(ds.zpsm, ds.zbp, ds.fbw, uint32_t(x), uint32_t(y), zf);
        }
    }
    // 8. Z only.
    if (afailed && ds.afail == 2) return;

    // 9. Destination colour.
    int32_t dr, dg, db, da;
    if (wide) {
        dr = int32_t(D & 0xFF), dg = int32_t((D >> 8) & 0xFF), db = int32_t((D >> 16) & 0xFF);
        da = (ds.fpsm == PSM_CT24 || ds.fpsm == PSM_Z24) ? 0x80 : int32_t(D >> 24);
    } else {
        dr = int32_t(D & 0x1F) << 3, dg = int32_t((D >> 5) & 0x1F) << 3, db = int32_t((D >> 10) & 0x1F) << 3;
        da = (D & 0x8000) ? 0x80 : 0;
    }

    // 10. Blend, clamp or wrap, FBA and the kept alpha of an RGB-only pass.
    if (ds.abe && !(ds.pabe && a < 0x80)) {
        const int32_t src[3] = {r, g, b}, dst[3] = {dr, dg, db};
        int32_t cv = ds.blend_c == 0 ? a : ds.blend_c == 1 ? da : int32_t(ds.fix);
        int32_t out[3];
        for (int i = 0; i < 3; i++) {
            int32_t A = ds.blend_a == 0 ? src[i] : ds.blend_a == 1 ? dst[i] : 0;
            int32_t B = ds.blend_b == 0 ? src[i] : ds.blend_b == 1 ? dst[i] : 0;
            int32_t Dv = ds.blend_d == 0 ? src[i] : ds.blend_d == 1 ? dst[i] : 0;
            out[i] = (((A - B) * cv) >> 7) + Dv;
        }
        r = out[0], g = out[1], b = out[2];
    }
    if (ds.colclamp) {
        r = std::clamp(r, 0, 255), g = std::clamp(g, 0, 255), b = std::clamp(b, 0, 255);
    } else {
        r &= 0xFF, g &= 0xFF, b &= 0xFF;
    }
    if (ds.fba) a |= 0x80;
    if (afailed && ds.afail == 3) a = da;

    // 11-12. Pack and store under the frame mask.
    uint32_t N;
    if (wide) {
        N = uint32_t(r) | uint32_t(g) << 8 | uint32_t(b) << 16 | uint32_t(a & 0xFF) << 24;
    } else {
        N = uint32_t(r >> 3) | uint32_t(g >> 3) << 5 | uint32_t(b >> 3) << 10 | uint32_t(a & 0x80) << 8;
        D &= 0xFFFF;
    }
    uint32_t stored = ((D ^ N) & ds.fbmsk_store) ^ N;
    if (fc.valid)
        cursor_write(fc, faddr, stored);
    else
        texel_write(ds.fpsm, ds.fbp, ds.fbw, uint32_t(x), uint32_t(y), stored);
}

}  // namespace ps2::gs
