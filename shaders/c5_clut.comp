// CLUT runs, interval form: workgroup row j computes output j (a version
// made in the run, or the CLUT the run leaves) from its interval list, every
// entry from its one source: the run's input CLUT, an older version or a
// job's load.
#version 460
#extension GL_GOOGLE_include_directive : require
#extension GL_EXT_buffer_reference_uvec2 : require
#include "gs_clut.glsl"

layout(local_size_x = 64) in;

void main() {
    uint e = gl_GlobalInvocationID.x, j = gl_WorkGroupID.y;
    if (e >= 512u) return;
    Words iv = pc.extra;
    uint target = iv.w[3u * j], off = iv.w[3u * j + 1u], n = iv.w[3u * j + 2u];
    uint lo = 0u, hi = n - 1u;
    // The last interval starting at or below e; at most 32 intervals.
    for (int k = 0; k < 6 && lo < hi; k++) {
        uint mid = (lo + hi + 1u) >> 1;
        if ((iv.w[off + mid] & 1023u) <= e) lo = mid;
        else hi = mid - 1u;
    }
    uint entry = iv.w[off + lo];
    uint kind = (entry >> 10) & 3u, id = entry >> 12;
    uint v = kind == 0u ? pc.input_clut.w[e] : kind == 1u ? pc.versions.w[id * 512u + e] : clut_entry_load(id, e);
    if (target == 0xFFFFFFFFu) pc.output_clut.w[e] = v;
    else pc.versions.w[target * 512u + e] = v;
}
