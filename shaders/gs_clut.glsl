// What both CLUT shaders share: the job records and the load of one CLUT
// entry by a job, read from layer 0 of local memory.
#include "gs_mem.glsl"

layout(push_constant) uniform Push {
    Words mem;
    Words input_clut;
    Words output_clut;
    Words versions;
    Words jobs;
    Words extra;  // C4: first job | job count << 32; C5: the run's interval data
} pc;

const uint JOB_WORDS = 25u;

uint clut_entry_load(uint job, uint e) {
    uint b = job * JOB_WORDS;
    uint cpsm = pc.jobs.w[b], cbp = pc.jobs.w[b + 1u], cbw = pc.jobs.w[b + 2u], cou = pc.jobs.w[b + 3u],
         cov = pc.jobs.w[b + 4u], csm = pc.jobs.w[b + 5u], len = pc.jobs.w[b + 6u], csa16 = pc.jobs.w[b + 7u];
    uint i = (e - csa16) & 511u;
    uint x, y, bw;
    if (csm != 0u) {
        x = 16u * cou + i;
        y = cov;
        bw = cbw;
    } else if (len == 256u) {
        uint s = (i & ~24u) | (i & 8u) << 1 | (i & 16u) >> 1;
        x = s & 15u;
        y = s >> 4;
        bw = 1u;
    } else {
        x = i & 7u;
        y = i >> 3;
        bw = 1u;
    }
    Gs_Addr a = gs_addr(cpsm, cbp, bw, x & 2047u, y & 2047u);
    return a.ok ? gs_load(pc.mem, a.word, a) : 0u;
}
