// Display output: the shown rectangle of local memory into the slot's
// picture, one RGBA8 word a pixel, and in field mode the per-byte average of
// this field and the last.
#version 460
#extension GL_GOOGLE_include_directive : require
#include "gs_mem.glsl"

layout(local_size_x = 8, local_size_y = 8) in;
layout(push_constant) uniform Push {
    Words mem;
    Words disp;
    Words field_last;
    Words field_blend;
    uint psm, fbp, fbw, dbx, dby, w, h, scale, field_mode, zero;
} pc;

void main() {
    uint X = gl_GlobalInvocationID.x, Y = gl_GlobalInvocationID.y;
    if (X >= pc.w || Y >= pc.h) return;
    uint layer = (Y % pc.scale) * pc.scale + (X % pc.scale);
    Gs_Addr a = gs_addr(pc.psm, pc.fbp, pc.fbw, pc.dbx + X / pc.scale, pc.dby + Y / pc.scale);
    uint v = a.ok ? gs_load(pc.mem, layer * 1048576u + a.word, a) : 0u;
    if (pc.psm == 2u || pc.psm == 10u) v = (v & 0x1Fu) << 3 | (v & 0x3E0u) << 6 | (v & 0x7C00u) << 9;
    uint outv = v | 0xFF000000u;
    uint i = Y * pc.w + X;
    pc.disp.w[i] = outv;
    if (pc.field_mode != 0u) {
        uint prev = pc.field_mode == 2u ? pc.field_last.w[i] : outv;
        pc.field_last.w[i] = outv;
        pc.field_blend.w[i] = (outv & prev) + (((outv ^ prev) & 0xFEFEFEFEu) >> 1);
    }
}
