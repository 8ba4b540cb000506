// The draw pipelines' vertex stage: the vertex records fetched by index and
// placed on a 2048 x 2048 GS-pixel viewport at the internal scale, with the
// attributes the fragment stage interpolates in screen space.
#version 460
#extension GL_GOOGLE_include_directive : require
#include "draw_common.glsl"

layout(location = 0) noperspective out vec4 v_colour;
layout(location = 1) noperspective out vec3 v_stq;
layout(location = 2) noperspective out float v_fog;
layout(location = 3) noperspective out float v_zf;
layout(location = 4) flat out uint v_zi;
layout(location = 5) flat out uint v_draw;
layout(location = 6) flat out vec4 v_clamp;

void main() {
    Hw_Vertex h = pc.verts.v[gl_VertexIndex];
    float s = float(pc.scale), span = 2048.0 * s;
    gl_Position = vec4((h.x * s + 0.5) / span * 2.0 - 1.0, (h.y * s + 0.5) / span * 2.0 - 1.0, 0.0, 1.0);
    v_colour = vec4(float(h.colour & 0xFFu), float(h.colour >> 8 & 0xFFu), float(h.colour >> 16 & 0xFFu),
                    float(h.colour >> 24));
    v_stq = vec3(h.s, h.t, h.q);
    v_fog = h.fog;
    v_zf = h.zf;
    v_zi = h.zi;
    v_draw = h.draw;
    v_clamp = vec4(h.cx0, h.cy0, h.cx1, h.cy1);
}
