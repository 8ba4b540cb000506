// Texture decoding: every texel of a direct-colour texture's levels as an
// RGBA8 word in the decoded-texture pool, one workgroup row a sub-sample
// layer; with a page mask only the texels of the marked pages are decoded
// again.
#version 460
#extension GL_GOOGLE_include_directive : require
#include "gs_mem.glsl"

layout(local_size_x = 64) in;
layout(push_constant) uniform Push {
    Words mem;
    Words pool;
    Words mask;
    uint psm, texa, aem, width, height, levels, texels, mask_valid;
    uint level[7];
    uint zero;
} pc;

void main() {
    uint x = gl_GlobalInvocationID.x, k = gl_WorkGroupID.y;
    if (x >= pc.texels) return;
    uint rest = x, n = 0u, w = pc.width, h = pc.height;
    for (; n + 1u < pc.levels; n++) {
        w = max(pc.width >> n, 1u);
        h = max(pc.height >> n, 1u);
        if (rest < w * h) break;
        rest -= w * h;
    }
    w = max(pc.width >> n, 1u);
    uint u = rest % w, v = rest / w;
    Gs_Addr a = gs_addr(pc.psm, pc.level[n] & 0xFFFFu, pc.level[n] >> 16, u & 2047u, v & 2047u);
    if (!a.ok) return;
    uint page = a.word >> 11;
    if (pc.mask_valid != 0u && (pc.mask.w[page >> 5] >> (page & 31u) & 1u) == 0u) return;
    uint raw = gs_load(pc.mem, k * 1048576u + a.word, a);
    uint ta0 = pc.texa & 0xFFu, ta1 = (pc.texa >> 8) & 0xFFu;
    uint c;
    if (pc.psm == 0u) {
        c = raw;
    } else if (pc.psm == 1u) {
        c = (pc.aem != 0u && raw == 0u) ? 0u : raw | ta0 << 24;
    } else {
        uint al = (raw & 0x8000u) != 0u ? ta1 : (pc.aem != 0u && (raw & 0x7FFFu) == 0u) ? 0u : ta0;
        c = (raw & 0x1Fu) << 3 | (raw & 0x3E0u) << 6 | (raw & 0x7C00u) << 9 | al << 24;
    }
    pc.pool.w[k * pc.texels + x] = c;
}
