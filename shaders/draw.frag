// The draw pipelines' fragment stage: the whole GS pixel pipeline (scissor,
// texture and texture function, fog, alpha test, destination alpha test,
// depth test, blending, clamping, masking and the write-back of colour and
// Z) against the GPU copy of local memory, with no attachments. One source,
// three builds: INTERLOCK orders each GPU pixel's read-modify-write in
// primitive order; SUBGROUP makes the draw-record index uniform around the
// record loads; SET_MODE reaches local memory through descriptor set 0
// instead of its device address.
#version 460
#pragma use_vulkan_memory_model
#extension GL_GOOGLE_include_directive : require
#extension GL_EXT_demote_to_helper_invocation : require
#extension GL_EXT_buffer_reference_uvec2 : require
#ifdef INTERLOCK
#extension GL_ARB_fragment_shader_interlock : require
layout(pixel_interlock_ordered) in;
#endif
#ifdef SUBGROUP
#extension GL_KHR_shader_subgroup_ballot : require
#endif

#define GS_FN
#include "gs_addr.glsl"
#include "draw_common.glsl"

layout(constant_id = 0) const bool TEX_PACKS = false;
layout(constant_id = 1) const bool HIRES_PATHS = false;

#ifdef SET_MODE
layout(set = 0, binding = 0, std430) coherent buffer Gs_Mem_W {
    uint w[];
} gs_w;
layout(set = 0, binding = 0, std430) readonly buffer Gs_Mem_R {
    uint w[];
} gs_r;
#define MEM_W gs_w.w
uint tex_mem_load(uint i) { return gs_r.w[i]; }
#else
layout(buffer_reference, std430, buffer_reference_align = 4) coherent buffer CWords {
    uint w[];
};
#define MEM_W CWords(uvec2(pc.mem)).w
uint tex_mem_load(uint i) { return pc.mem.w[i]; }
#endif

#include "gs_tex.glsl"

layout(location = 0) noperspective in vec4 v_colour;
layout(location = 1) noperspective in vec3 v_stq;
layout(location = 2) noperspective in float v_fog;
layout(location = 3) noperspective in float v_zf;
layout(location = 4) flat in uint v_zi;
layout(location = 5) flat in uint v_draw;
layout(location = 6) flat in vec4 v_clamp;

bool alpha_pass(uint atst, uint a, uint ref) {
    switch (atst) {
    case 0u: return false;
    case 1u: return true;
    case 2u: return a < ref;
    case 3u: return a <= ref;
    case 4u: return a == ref;
    case 5u: return a >= ref;
    case 6u: return a > ref;
    default: return a != ref;
    }
}

uint z_max(uint zpsm) { return zpsm == 0x31u ? 0xFFFFFFu : (zpsm == 0x32u || zpsm == 0x3Au) ? 0xFFFFu : 0xFFFFFFFFu; }

bool wide_format(uint psm) { return psm == 0u || psm == 1u || psm == 0x30u || psm == 0x31u; }

// What steps 4 to 11 leave for the write-back.
struct Frag {
    bool alive, write_colour, write_alpha, write_z;
    ivec4 c;
};

// Steps 8 to 10: the texture function, fog and the alpha test on colour c
// with texel t.
void tex_function(inout Frag f, Hw_Draw D, ivec4 t, bool textured) {
    uint flags = D.flags;
    ivec4 c = f.c;
    if (textured) {
        bool tcc = (flags & F_TCC) != 0u;
        if (D.tfx == 0u) {
            c.rgb = min((t.rgb * c.rgb) >> 7, ivec3(255));
            if (tcc) c.a = min((t.a * c.a) >> 7, 255);
        } else if (D.tfx == 1u) {
            c.rgb = t.rgb;
            if (tcc) c.a = t.a;
        } else {
            c.rgb = min(((t.rgb * c.rgb) >> 7) + c.a, ivec3(255));
            if (tcc) c.a = D.tfx == 2u ? min(t.a + c.a, 255) : t.a;
        }
    }
    if ((flags & F_FGE) != 0u) {
        int k = int(v_fog);
        ivec3 fc = ivec3(D.fogcol & 0xFFu, (D.fogcol >> 8) & 0xFFu, (D.fogcol >> 16) & 0xFFu);
        c.rgb = (k * c.rgb + (255 - k) * fc) >> 8;
    }
    f.c = c;
    if ((flags & F_ATE) != 0u && !alpha_pass(D.atst, uint(c.a), D.aref)) {
        if (D.afail == 0u) f.alive = false;
        else if (D.afail == 1u) f.write_z = false;
        else if (D.afail == 2u) f.write_colour = false;
        else {
            f.write_z = false;
            f.write_alpha = false;
        }
    }
}

void main() {
    uint s = pc.scale;
    uint px = uint(gl_FragCoord.x), py = uint(gl_FragCoord.y);
    uint x = px / s, y = py / s;
    uint layer = (py % s) * s + (px % s);
    uint lbase = layer * 1048576u;
    uint d = v_draw;
    uint idx = d & 0x3FFFFFFFu;
    uint z = (d & 0x80000000u) != 0u ? v_zi : uint(clamp(v_zf, 0.0, 4294967040.0));

    Frag f;
    Hw_Draw D;
#ifdef SUBGROUP
    for (;;) {
        uint u = subgroupBroadcastFirst(idx);
        if (u != idx) continue;
        D = pc.draws.d[u];
#else
    {
        D = pc.draws.d[idx];
#endif
        uint flags = D.flags;
        f.alive = x >= D.sx0 && x <= D.sx1 && y >= D.sy0 && y <= D.sy1;
        f.write_colour = true;
        f.write_alpha = true;
        f.write_z = (flags & F_ZMSK) == 0u;
        if (f.alive && (d & 0x40000000u) != 0u) {
            Gs_Addr za = gs_addr(D.zpsm, D.zbp, D.fbw, x, y);
            uint stored = (tex_mem_load(lbase + za.word) >> za.shift) & za.mask;
            uint zc = min(z, z_max(D.zpsm));
            if ((D.ztst == 2u && zc < stored) || (D.ztst == 3u && zc <= stored)) f.alive = false;
        }
        f.c = ivec4(v_colour + vec4(1.0 / 256.0));
        bool textured = (flags & F_TME) != 0u && (flags & F_INPLACE) == 0u;
        ivec4 t = ivec4(0);
        if (f.alive && textured) t = tex_sample(D, flags, v_stq, v_clamp, layer);
        tex_function(f, D, t, textured);
#ifdef SUBGROUP
        break;
#endif
    }

    if (!f.alive && (d & 0x40000000u) != 0u) demote;
    Gs_Addr fa = gs_addr(D.fpsm, D.fbp, D.fbw, x, y);
    Gs_Addr za = gs_addr(D.zpsm, D.zbp, D.fbw, x, y);
    uint flags = D.flags;

#ifdef INTERLOCK
    beginInvocationInterlockARB();
#endif
    if (f.alive && (flags & F_INPLACE) != 0u) {
        // The texel is the pixel itself, read under the interlock.
        Hw_Draw T = pc.draws.d[idx];
        Gs_Addr ta = gs_addr(T.tpsm, T.tbp0, T.tbw, x, y);
        uint raw = (MEM_W[lbase + ta.word] >> ta.shift) & ta.mask;
        tex_function(f, T, ivec4(rgba(tex_decode(T, T.flags, raw))), true);
    }
    if (f.alive) {
        uint dst = fa.ok ? (MEM_W[lbase + fa.word] >> fa.shift) & fa.mask : 0u;
        uint zbuf = (flags & F_ZTE) != 0u && za.ok ? (MEM_W[lbase + za.word] >> za.shift) & za.mask : 0u;
        bool wide = wide_format(D.fpsm);
        if ((flags & F_DATE) != 0u) {
            uint bit = wide ? dst >> 31 : (dst >> 15) & 1u;
            if (bit != ((flags & F_DATM) != 0u ? 1u : 0u)) f.alive = false;
        }
        uint zc = min(z, z_max(D.zpsm));
        if (f.alive && (flags & F_ZTE) != 0u) {
            if ((D.ztst == 2u && zc < zbuf) || (D.ztst == 3u && zc <= zbuf)) f.alive = false;
        }
        if (f.alive && f.write_z && (flags & F_ZTE) != 0u && za.ok) {
            uint i = lbase + za.word;
            if (za.mask == 0xFFFFFFFFu) {
                MEM_W[i] = zc;
            } else {
#ifdef INTERLOCK
                uint diff = (zbuf ^ zc) & za.mask;
                if (diff != 0u) atomicXor(MEM_W[i], diff << za.shift);
#else
                atomicAnd(MEM_W[i], ~(za.mask << za.shift));
                atomicOr(MEM_W[i], (zc << za.shift) & (za.mask << za.shift));
#endif
            }
        }
        if (f.alive && f.write_colour && fa.ok) {
            ivec4 dc;
            if (wide) {
                dc = ivec4(rgba(dst));
                if (D.fpsm == 1u || D.fpsm == 0x31u) dc.a = 128;
            } else {
                dc = ivec4((dst & 31u) << 3, ((dst >> 5) & 31u) << 3, ((dst >> 10) & 31u) << 3,
                           (dst & 0x8000u) != 0u ? 128 : 0);
            }
            ivec4 c = f.c;
            if ((flags & F_ABE) != 0u && !((flags & F_PABE) != 0u && c.a < 128)) {
                uint sel = D.alpha;
                ivec3 A = (sel & 3u) == 0u ? c.rgb : (sel & 3u) == 1u ? dc.rgb : ivec3(0);
                ivec3 B = ((sel >> 2) & 3u) == 0u ? c.rgb : ((sel >> 2) & 3u) == 1u ? dc.rgb : ivec3(0);
                uint cs = (sel >> 4) & 3u;
                int C = cs == 0u ? c.a : cs == 1u ? dc.a : int(D.fix);
                ivec3 Dv = ((sel >> 6) & 3u) == 0u ? c.rgb : ((sel >> 6) & 3u) == 1u ? dc.rgb : ivec3(0);
                c.rgb = (((A - B) * C) >> 7) + Dv;
            }
            if ((flags & F_COLCLAMP) != 0u) c.rgb = clamp(c.rgb, ivec3(0), ivec3(255));
            else c.rgb &= ivec3(255);
            if ((flags & F_FBA) != 0u) c.a |= 128;
            if (!f.write_alpha) c.a = dc.a;
            uint value, mask, old;
            if (wide) {
                value = uint(c.r) | uint(c.g) << 8 | uint(c.b) << 16 | (uint(c.a) & 255u) << 24;
                mask = D.fbmsk;
                old = dst;
            } else {
                value = uint(c.r >> 3) | uint(c.g >> 3) << 5 | uint(c.b >> 3) << 10 | ((c.a & 128) != 0 ? 0x8000u : 0u);
                uint m = D.fbmsk;
                mask = ((m >> 3) & 0x1Fu) | ((m >> 6) & 0x3E0u) | ((m >> 9) & 0x7C00u) | ((m >> 16) & 0x8000u);
                old = dst & 0xFFFFu;
            }
            uint nv = ((value & ~mask) | (old & mask)) & fa.mask;
            uint i = lbase + fa.word;
            if (fa.mask == 0xFFFFFFFFu) {
                MEM_W[i] = nv;
            } else {
#ifdef INTERLOCK
                uint cur = (flags & F_ZFB) != 0u ? (MEM_W[i] >> fa.shift) & fa.mask : old & fa.mask;
                uint diff = (cur ^ nv) & fa.mask;
                if (diff != 0u) atomicXor(MEM_W[i], diff << fa.shift);
#else
                atomicAnd(MEM_W[i], ~(fa.mask << fa.shift));
                atomicOr(MEM_W[i], nv << fa.shift);
#endif
            }
        }
    }
#ifdef INTERLOCK
    endInvocationInterlockARB();
#endif
}
