// The records the draw shaders share with the renderer's C++: the 64-byte
// vertex, the 160-byte draw record and the push-constant block of a
// rendering pass. Their byte offsets are fixed; the C++ side asserts them.
#extension GL_EXT_buffer_reference : require
#extension GL_EXT_scalar_block_layout : require

struct Hw_Vertex {
    float x, y, zf;
    uint zi, colour;
    float s, t, q, fog;
    uint draw;
    float cx0, cy0, cx1, cy1;
    uint r0, r1;
};

struct Hw_Draw {
    uint fbp, fbw, fpsm, fbmsk, zbp, zpsm, flags;
    uint sx0, sx1, sy0, sy1;
    uint atst, aref, afail, ztst, alpha, fix, fogcol;
    uint tbp0, tbw, tpsm, tw, th, tfx, cpsm, csa, wrap, clamp_u, clamp_v, texa, clut, lod;
    uint mip[6];
    uint prep_base, prep_layer;
};

layout(buffer_reference, scalar, buffer_reference_align = 4) readonly buffer Verts {
    Hw_Vertex v[];
};
layout(buffer_reference, scalar, buffer_reference_align = 4) readonly buffer Draws {
    Hw_Draw d[];
};
layout(buffer_reference, std430, buffer_reference_align = 4) readonly buffer RWords {
    uint w[];
};

layout(push_constant) uniform Push {
    RWords mem;
    Draws draws;
    RWords cluts;
    Verts verts;
    RWords pool;
    RWords snap;
    RWords pack;
    uint scale;
    uint zero;
} pc;

// Hw_Flag bits.
const uint F_TME = 1u << 0, F_FGE = 1u << 1, F_ABE = 1u << 2, F_FST = 1u << 3, F_ATE = 1u << 4, F_DATE = 1u << 5,
           F_DATM = 1u << 6, F_ZTE = 1u << 7, F_ZMSK = 1u << 8, F_PABE = 1u << 9, F_FBA = 1u << 10,
           F_COLCLAMP = 1u << 11, F_TCC = 1u << 12, F_BILINEAR = 1u << 13, F_AEM = 1u << 14, F_SNAP = 1u << 15,
           F_PACK = 1u << 16, F_INPLACE = 1u << 19, F_ZFB = 1u << 20, F_HIRES = 1u << 21;
