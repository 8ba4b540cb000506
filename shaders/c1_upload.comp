// Host-to-local transfers: one invocation a staged pixel, written into every
// layer of the GPU copy of local memory.
#version 460
#extension GL_GOOGLE_include_directive : require
#include "gs_mem.glsl"

layout(local_size_x = 64) in;
layout(push_constant) uniform Push {
    Words mem;
    Words staging;
    uint psm, dbp, dbw, dsax, dsay, rrw, pos, count, layers, zero;
} pc;

void main() {
    uint i = gl_GlobalInvocationID.x;
    if (i >= pc.count || pc.rrw == 0u) return;
    uint p = pc.pos + i;
    uint x = (pc.dsax + p % pc.rrw) & 2047u;
    uint y = (pc.dsay + p / pc.rrw) & 2047u;
    Gs_Addr a = gs_addr(pc.psm, pc.dbp, pc.dbw, x, y);
    if (!a.ok) return;
    uint v = pc.staging.w[i];
    for (uint l = 0u; l < pc.layers; l++) gs_store(pc.mem, l * 1048576u + a.word, a, v);
}
