// Local-to-local transfers: each layer copied within itself, the field read
// in the source format and written in the destination format.
#version 460
#extension GL_GOOGLE_include_directive : require
#include "gs_mem.glsl"

layout(local_size_x = 8, local_size_y = 8) in;
layout(push_constant) uniform Push {
    Words mem;
    uint sbp, sbw, spsm, dbp, dbw, dpsm, ssax, ssay, dsax, dsay, rrw, rrh;
    uint layers, zero;
} pc;

void main() {
    uint i = gl_GlobalInvocationID.x, j = gl_GlobalInvocationID.y;
    if (i >= pc.rrw || j >= pc.rrh) return;
    Gs_Addr s = gs_addr(pc.spsm, pc.sbp, pc.sbw, (pc.ssax + i) & 2047u, (pc.ssay + j) & 2047u);
    Gs_Addr d = gs_addr(pc.dpsm, pc.dbp, pc.dbw, (pc.dsax + i) & 2047u, (pc.dsay + j) & 2047u);
    if (!s.ok || !d.ok) return;
    for (uint l = 0u; l < pc.layers; l++) {
        uint base = l * 1048576u;
        gs_store(pc.mem, base + d.word, d, gs_load(pc.mem, base + s.word, s));
    }
}
