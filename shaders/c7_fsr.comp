// Output scaling with FSR 1: pass 0 is the edge-adaptive upsampling (EASU),
// pass 1 the contrast-adaptive sharpening (RCAS), both per output pixel over
// RGBA8 words, following the published algorithms.
#version 460
#extension GL_EXT_buffer_reference : require

layout(local_size_x = 8, local_size_y = 8) in;
layout(buffer_reference, std430, buffer_reference_align = 4) buffer Words {
    uint w[];
};
layout(push_constant) uniform Push {
    Words src;
    Words dst;
    uint in_w, in_h, out_w, out_h, pass, swap_rb;
    float sharpness;
    uint zero;
} pc;

vec3 texel(ivec2 p) {
    p = clamp(p, ivec2(0), ivec2(int(pc.in_w) - 1, int(pc.in_h) - 1));
    return unpackUnorm4x8(pc.src.w[uint(p.y) * pc.in_w + uint(p.x)]).rgb;
}

float luma(vec3 c) { return c.b * 0.5 + c.r * 0.5 + c.g; }

// One of the four bilinear quads' contribution to the edge direction and
// length: a is above the centre c, b left of it, d right, e below.
void easu_set(inout vec2 dir, inout float len, float w, float a, float b, float c, float d, float e) {
    float dc = d - c, cb = c - b;
    float lx = max(abs(dc), abs(cb));
    lx = lx > 0.0 ? 1.0 / lx : 0.0;
    float dx = d - b;
    dir.x += dx * w;
    lx = clamp(abs(dx) * lx, 0.0, 1.0);
    len += lx * lx * w;
    float ec = e - c, ca = c - a;
    float ly = max(abs(ec), abs(ca));
    ly = ly > 0.0 ? 1.0 / ly : 0.0;
    float dy = e - a;
    dir.y += dy * w;
    ly = clamp(abs(dy) * ly, 0.0, 1.0);
    len += ly * ly * w;
}

void easu_tap(inout vec3 ac, inout float aw, vec2 off, vec2 dir, vec2 len2, float lob, float clp, vec3 c) {
    vec2 v = vec2(off.x * dir.x + off.y * dir.y, off.x * -dir.y + off.y * dir.x) * len2;
    float d2 = min(dot(v, v), clp);
    float wb = 2.0 / 5.0 * d2 - 1.0, wa = lob * d2 - 1.0;
    wb *= wb;
    wa *= wa;
    wb = 25.0 / 16.0 * wb - (25.0 / 16.0 - 1.0);
    float w = wb * wa;
    ac += c * w;
    aw += w;
}

vec3 easu(uvec2 o) {
    vec2 pp = (vec2(o) + 0.5) * vec2(pc.in_w, pc.in_h) / vec2(pc.out_w, pc.out_h) - 0.5;
    vec2 fp = floor(pp);
    pp -= fp;
    ivec2 f0 = ivec2(fp);
    vec3 b = texel(f0 + ivec2(0, -1)), c = texel(f0 + ivec2(1, -1));
    vec3 e = texel(f0 + ivec2(-1, 0)), f = texel(f0), g = texel(f0 + ivec2(1, 0)), h = texel(f0 + ivec2(2, 0));
    vec3 i = texel(f0 + ivec2(-1, 1)), j = texel(f0 + ivec2(0, 1)), k = texel(f0 + ivec2(1, 1)),
         l = texel(f0 + ivec2(2, 1));
    vec3 n = texel(f0 + ivec2(0, 2)), oo = texel(f0 + ivec2(1, 2));
    float bl = luma(b), cl = luma(c), el = luma(e), fl = luma(f), gl = luma(g), hl = luma(h);
    float il = luma(i), jl = luma(j), kl = luma(k), ll = luma(l), nl = luma(n), ol = luma(oo);
    vec2 dir = vec2(0.0);
    float len = 0.0;
    easu_set(dir, len, (1.0 - pp.x) * (1.0 - pp.y), bl, el, fl, gl, jl);
    easu_set(dir, len, pp.x * (1.0 - pp.y), cl, fl, gl, hl, kl);
    easu_set(dir, len, (1.0 - pp.x) * pp.y, fl, il, jl, kl, nl);
    easu_set(dir, len, pp.x * pp.y, gl, jl, kl, ll, ol);
    float dr = dot(dir, dir);
    bool flat_dir = dr < 1.0 / 32768.0;
    dr = flat_dir ? 1.0 : inversesqrt(dr);
    dir.x = flat_dir ? 1.0 : dir.x;
    dir *= dr;
    len = len * 0.5;
    len *= len;
    float stretch = dot(dir, dir) / max(abs(dir.x), abs(dir.y));
    vec2 len2 = vec2(1.0 + (stretch - 1.0) * len, 1.0 - 0.5 * len);
    float lob = 0.5 + ((1.0 / 4.0 - 0.04) - 0.5) * len;
    float clp = 1.0 / lob;
    vec3 mn = min(min(f, g), min(j, k)), mx = max(max(f, g), max(j, k));
    vec3 ac = vec3(0.0);
    float aw = 0.0;
    easu_tap(ac, aw, vec2(0.0, -1.0) - pp, dir, len2, lob, clp, b);
    easu_tap(ac, aw, vec2(1.0, -1.0) - pp, dir, len2, lob, clp, c);
    easu_tap(ac, aw, vec2(-1.0, 1.0) - pp, dir, len2, lob, clp, i);
    easu_tap(ac, aw, vec2(0.0, 1.0) - pp, dir, len2, lob, clp, j);
    easu_tap(ac, aw, vec2(0.0, 0.0) - pp, dir, len2, lob, clp, f);
    easu_tap(ac, aw, vec2(-1.0, 0.0) - pp, dir, len2, lob, clp, e);
    easu_tap(ac, aw, vec2(1.0, 1.0) - pp, dir, len2, lob, clp, k);
    easu_tap(ac, aw, vec2(2.0, 1.0) - pp, dir, len2, lob, clp, l);
    easu_tap(ac, aw, vec2(2.0, 0.0) - pp, dir, len2, lob, clp, h);
    easu_tap(ac, aw, vec2(1.0, 0.0) - pp, dir, len2, lob, clp, g);
    easu_tap(ac, aw, vec2(1.0, 2.0) - pp, dir, len2, lob, clp, oo);
    easu_tap(ac, aw, vec2(0.0, 2.0) - pp, dir, len2, lob, clp, n);
    return min(mx, max(mn, ac / aw));
}

vec3 rcas(uvec2 o) {
    ivec2 p = ivec2(o);
    vec3 b = texel(p + ivec2(0, -1)), d = texel(p + ivec2(-1, 0)), e = texel(p), f = texel(p + ivec2(1, 0)),
         h = texel(p + ivec2(0, 1));
    vec3 mn4 = min(min(b, d), min(f, h)), mx4 = max(max(b, d), max(f, h));
    vec3 hit_min = min(mn4, e) / max(4.0 * mx4, vec3(1.0 / 65536.0));
    vec3 hit_max = (1.0 - max(mx4, e)) / min(4.0 * mn4 - 4.0, vec3(-1.0 / 65536.0));
    vec3 lobe3 = max(-hit_min, hit_max);
    float lobe = max(-(0.25 - 1.0 / 16.0), min(max(lobe3.r, max(lobe3.g, lobe3.b)), 0.0)) * exp2(-pc.sharpness);
    return (lobe * (b + d + f + h) + e) / (4.0 * lobe + 1.0);
}

void main() {
    uvec2 o = gl_GlobalInvocationID.xy;
    if (o.x >= pc.out_w || o.y >= pc.out_h) return;
    vec3 c = pc.pass == 0u ? easu(o) : rcas(o);
    if (pc.pass == 1u && pc.swap_rb != 0u) c = c.bgr;
    uvec3 q = uvec3(round(clamp(c, 0.0, 1.0) * 255.0));
    pc.dst.w[o.y * pc.out_w + o.x] = q.r | q.g << 8 | q.b << 16 | 0xFF000000u;
}
