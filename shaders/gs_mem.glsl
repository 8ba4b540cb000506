// Local memory as the compute shaders reach it: through a device address,
// layer l starting at word l x 1,048,576. A field narrower than a word is
// written with an atomic AND and OR, so that a neighbouring pixel written at
// the same time by another invocation keeps its bits.
#extension GL_EXT_buffer_reference : require

#define GS_FN
#include "gs_addr.glsl"

layout(buffer_reference, std430, buffer_reference_align = 4) buffer Words {
    uint w[];
};

void gs_store(Words m, uint index, Gs_Addr a, uint v) {
    if (a.mask == 0xFFFFFFFFu) {
        m.w[index] = v;
        return;
    }
    uint field = a.mask << a.shift;
    atomicAnd(m.w[index], ~field);
    atomicOr(m.w[index], (v << a.shift) & field);
}

uint gs_load(Words m, uint index, Gs_Addr a) { return (m.w[index] >> a.shift) & a.mask; }
