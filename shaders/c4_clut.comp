// CLUT runs, serial form: one invocation a CLUT entry walks the run's jobs
// in order (restore words, the job's own load, the version it stores).
#version 460
#extension GL_GOOGLE_include_directive : require
#extension GL_EXT_buffer_reference_uvec2 : require
#include "gs_clut.glsl"

layout(local_size_x = 64) in;

void main() {
    uint e = gl_GlobalInvocationID.x;
    if (e >= 512u) return;
    uvec2 run = uvec2(pc.extra);
    uint v = pc.input_clut.w[e];
    for (uint j = 0u; j < run.y; j++) {
        uint job = run.x + j, b = job * JOB_WORDS;
        for (uint r = 0u; r < 16u; r++) {
            uint word = pc.jobs.w[b + 9u + r];
            uint len = word >> 22, start = (word >> 13) & 511u;
            if (len != 0u && ((e - start) & 511u) < len) v = pc.versions.w[(word & 8191u) * 512u + e];
        }
        uint len = pc.jobs.w[b + 6u], csa16 = pc.jobs.w[b + 7u];
        if (((e - csa16) & 511u) < len) v = clut_entry_load(job, e);
        uint target = pc.jobs.w[b + 8u];
        if (target != 0xFFFFFFFFu) pc.versions.w[target * 512u + e] = v;
    }
    pc.output_clut.w[e] = v;
}
