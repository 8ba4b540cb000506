// The software renderer's register writer and the draw state. Register
// values become current vertex attributes and queued vertices; a completed
// primitive rebuilds the decoded draw state when the registers moved and
// goes to primitive set-up. The Vulkan renderer shares the queue and the
// draw state.
#include <algorithm>
#include <bit>
#include <cstring>

#include "core/core.h"
#include "ps2/gs/draw_internal.h"
#include "ps2/gs/gs_internal.h"

namespace ps2::gs {

// Collects the attributes that separate register writes deliver. Each position write copies it
// whole into a queue slot, so colour, texture coordinates and fog must arrive before the position
// they belong to.
Vertex vertex_cur;
Vertex vertex_queue[3];
int64_t vertex_count = 0;
Draw_State draw_state;
uint64_t draw_state_gen = 0;

namespace {

int64_t built_gen = 0;
uint64_t built_bits = 0;

// Type 7 counts as one vertex, so each vertex of that type empties the queue again instead of
// piling up; it is never drawn.
constexpr int64_t PRIM_VERTICES[8] = {1, 2, 2, 3, 3, 3, 2, 1};


float float_of(uint32_t pattern) { return std::bit_cast<float>(pattern); }

// Relies on the second context's register having the number right after the first's, so pass only
// the first context's number.
uint64_t ctx_reg(uint8_t reg1, bool ctx2) { return state.regs[reg1 + (ctx2 ? 1 : 0)]; }

// Positions and offsets carry four fraction bits: x 0x8010 with offset 0x8000 leaves 16, and 16 *
// 0.0625 is pixel 1.0. The offset is applied on queueing, so a later offset write does not move
// vertices already queued. The subtraction is signed, as a vertex may lie left of or above the
// origin.
void vertex_fill(Vertex& out, uint64_t xy, double z, bool ctx2) {
    uint64_t off = ctx_reg(REG_XYOFFSET_1, ctx2);
    int32_t ofx = int32_t(bits(off, 0, 16)), ofy = int32_t(bits(off, 32, 16));
    int32_t x = int32_t(bits(xy, 0, 16)), y = int32_t(bits(xy, 16, 16));
    out = vertex_cur;
    out.x = float(x - ofx) * 0.0625f;
    out.y = float(y - ofy) * 0.0625f;
    out.z = z;
}

void vertex_copy(Vertex& to, const Vertex& from) { to = from; }

void texture_setup(Draw_State& d, bool ctx2) {
    uint64_t tex0 = ctx_reg(REG_TEX0_1, ctx2), tex1 = ctx_reg(REG_TEX1_1, ctx2), clamp = ctx_reg(REG_CLAMP_1, ctx2);
    uint64_t mip1 = ctx_reg(REG_MIPTBP1_1, ctx2), mip2 = ctx_reg(REG_MIPTBP2_1, ctx2), texa = state.regs[REG_TEXA];
    Draw_Tex& t = d.tex;
    t.tbp0 = uint32_t(bits(tex0, 0, 14));
    t.tbw = uint32_t(bits(tex0, 14, 6));
    t.psm = uint32_t(bits(tex0, 20, 6));
    // The exponent field reaches 15, so it is capped at 10, which gives at most 1024 texels a
    // side.
    t.width = 1u << std::min<uint64_t>(bits(tex0, 26, 4), 10);
    t.height = 1u << std::min<uint64_t>(bits(tex0, 30, 4), 10);
    t.tcc = uint8_t(bits(tex0, 34, 1));
    t.tfx = uint32_t(bits(tex0, 35, 2));
    t.cpsm = uint32_t(bits(tex0, 51, 4));
    if (t.cpsm == 1) t.cpsm = 0;
    t.csa = uint32_t(bits(tex0, 56, 5));
    t.mmag = uint8_t(bits(tex1, 5, 1));
    t.wms = uint32_t(bits(clamp, 0, 2));
    t.wmt = uint32_t(bits(clamp, 2, 2));
    t.minu = uint32_t(bits(clamp, 4, 10));
    t.maxu = uint32_t(bits(clamp, 14, 10));
    t.minv = uint32_t(bits(clamp, 24, 10));
    t.maxv = uint32_t(bits(clamp, 34, 10));
    t.ta0 = uint32_t(bits(texa, 0, 8));
    t.ta1 = uint32_t(bits(texa, 32, 8));
    t.aem = uint8_t(bits(texa, 15, 1));
    t.lcm = uint8_t(bits(tex1, 0, 1));
    // Capped at 6 because the level arrays hold seven entries, 0 to 6, and the loops below run up
    // to and including mxl.
    t.mxl = std::min<uint32_t>(uint32_t(bits(tex1, 2, 3)), 6);
    t.mmin = uint32_t(bits(tex1, 6, 3));
    t.l = uint32_t(bits(tex1, 19, 2));
    // Sign-extends a 12-bit field: 0xFF0 moves up to 0xFF000000 and comes back down as -16.
    t.k = int32_t(uint32_t(bits(tex1, 32, 12)) << 20) >> 20;
    t.mip_tbp[0] = t.tbp0;
    t.mip_tbw[0] = t.tbw;
    // Each register packs three levels of 20 bits, 14 of base and 6 of width. With i = 2 the base
    // starts at bit 40 and the width at bit 54, which fills levels 3 and 6.
    for (uint32_t i = 0; i < 3; i++) {
        t.mip_tbp[1 + i] = uint32_t(bits(mip1, 20 * i, 14));
        t.mip_tbw[1 + i] = uint32_t(bits(mip1, 20 * i + 14, 6));
        t.mip_tbp[4 + i] = uint32_t(bits(mip2, 20 * i, 14));
        t.mip_tbw[4 + i] = uint32_t(bits(mip2, 20 * i + 14, 6));
    }
    // Only minification modes 2 to 5 use mip levels. Without levels the LOD merely chooses between
    // the two filters, so when both are nearest or both are linear it has no effect and the filter
    // is fixed.
    bool mip = t.mmin >= 2 && t.mmin <= 5;
    bool no_levels = t.mxl == 0 || !mip;
    bool same_filter = (t.mmag == 1) == (t.mmin == 1 || t.mmin >= 4);
    t.fixed_filter = uint8_t(no_levels && same_filter);

    // Each level read as a texture is a read-back of whatever buffer lies
    // there, a shown one included.
    for (uint32_t i = 0; i <= t.mxl && !display.overwritten; i++) {
        Page_Geometry g = page_geometry(t.psm, 0);
        // At least one page per row: a width of 64 texels in a format with 128-texel pages would
        // otherwise round to 0 and give an empty range.
        uint32_t per_row = std::max<uint32_t>(1, t.mip_tbw[i] * 64 / g.width);
        uint32_t h = std::clamp<uint32_t>(t.height >> i, 1, 2048);
        uint32_t rows = (h + g.height - 1) / g.height;
        display_touch(t.mip_tbp[i], t.mip_tbp[i] + rows * per_row * 32);
    }
    if (!hw_on) tex_clamp_levels(t);
}

}  // namespace

// With PRMODECONT bit 0 clear the attributes come from PRMODE, but the primitive type in the low
// three bits is still PRIM's.
uint64_t prim_attrs() {
    uint64_t prim = state.regs[REG_PRIM];
    if (state.regs[REG_PRMODECONT] & 1) return prim;
    return (state.regs[REG_PRMODE] & ~7ull) | (prim & 7);
}

// Returns how many vertices stay queued. Without kick a completed primitive is not drawn, yet the
// queue moves on just the same, so a strip can skip a triangle and carry on.
int64_t vertex(uint64_t xy, double z, bool kick) {
    uint64_t attrs = prim_attrs();
    uint8_t type = uint8_t(attrs & 7);
    bool ctx2 = (attrs >> 9) & 1;
    if (vertex_count >= 3) CORE_STOP("gs: vertex queue overrun");
    vertex_fill(vertex_queue[vertex_count], xy, z, ctx2);
    vertex_count++;
    if (vertex_count < PRIM_VERTICES[type]) return vertex_count;
    // Must come before the shift below, since drawing reads the completed vertices from the queue.
    if (kick && type != 7) draw_prim(type, attrs);
    // Strips and fans keep the vertices the next primitive shares. After A, B, C a type 4 strip
    // keeps B and C, so D completes B, C, D; a type 5 fan keeps A and C, so D completes A, C, D.
    switch (type) {
    case 2:
        vertex_copy(vertex_queue[0], vertex_queue[1]);
        vertex_count = 1;
        break;
    case 4:
        vertex_copy(vertex_queue[0], vertex_queue[1]);
        vertex_copy(vertex_queue[1], vertex_queue[2]);
        vertex_count = 2;
        break;
    case 5:
        vertex_copy(vertex_queue[1], vertex_queue[2]);
        vertex_count = 2;
        break;
    default: vertex_count = 0; break;
    }
    return vertex_count;
}

void draw_prim(uint8_t type, uint64_t attrs) {
    // The mask 0x378 holds exactly the attribute bits that draw_setup reads: 3 to 6, 8 and 9. A
    // further bit read there must be added here too, or a change in it would leave the old state
    // in use.
    if (int64_t(gs_gen) != built_gen || (attrs & 0x378) != built_bits) {
        draw_state = draw_setup(attrs);
        built_gen = int64_t(gs_gen);
        built_bits = attrs & 0x378;
        draw_state_gen++;
        if (!hw_on) tc_bind(tc_main, draw_state);
        band_pages();
    }
    Draw_State& ds = draw_state;
    if (display.headless_skip && ds.frame_shown) return;
    // Depth test 0 never passes, so nothing would be written. The check follows the rebuild
    // because it reads the decoded state.
    if (ds.zte && ds.ztst == 0) return;
    if (haz_on) haz_prim(ds, type);
    if (hw_on) {
        hw_draw(ds, type);
        return;
    }
    // The bands' queue marks the pages it works out for its own checks.
    if (band_count >= 2) {
        band_queue(ds, type);
        return;
    }
    // Adds the pages this primitive writes to the rollback buffer's marks; a commit copies only
    // marked pages, so a drawing path that left this out would lose its pixels on a rollback.
    prim_pages(ds, type, vertex_queue, rb_pages);
    tc_prim_written(tc_main, ds, type, vertex_queue);
    prim_setup(ds, type, vertex_queue);
}

void prim_setup(Draw_State& ds, uint8_t type, const Vertex* v) {
    switch (type) {
    case 0: point_setup(ds, v[0]); break;
    case 1: case 2: line_setup(ds, v[0], v[1]); break;
    case 3: case 4: case 5: tri_setup(ds, v[0], v[1], v[2]); break;
    case 6: sprite_setup(ds, v[0], v[1]); break;
    default: break;
    }
}

void sw_reg_write(uint8_t reg, uint64_t value) {
    switch (reg) {
    // A new primitive type drops the vertices of an unfinished one.
    case REG_PRIM: vertex_count = 0; break;
    case REG_RGBAQ:
        for (int i = 0; i < 4; i++) vertex_cur.c[i] = float(bits(value, 8 * i, 8));
        vertex_cur.q = float_of(uint32_t(value >> 32));
        break;
    case REG_ST:
        vertex_cur.s = float_of(uint32_t(value));
        vertex_cur.t = float_of(uint32_t(value >> 32));
        break;
    case REG_UV:
        vertex_cur.u = float(bits(value, 0, 14)) * 0.0625f;
        vertex_cur.v = float(bits(value, 16, 14)) * 0.0625f;
        break;
    case REG_XYZF2:
        // Fog goes in first because vertex() copies vertex_cur. Depth is 24 bits here and 32 in
        // XYZ2; a double holds both exactly, where a float would round large 32-bit values.
        vertex_cur.fog = float(bits(value, 56, 8));
        vertex(value, double(bits(value, 32, 24)), true);
        break;
    case REG_XYZ2: vertex(value, double(bits(value, 32, 32)), true); break;
    case REG_TEX0_1: case REG_TEX0_2: clut_load(value); break;
    case REG_FOG: vertex_cur.fog = float(bits(value, 56, 8)); break;
    case REG_XYZF3:
        vertex_cur.fog = float(bits(value, 56, 8));
        vertex(value, double(bits(value, 32, 24)), false);
        break;
    case REG_XYZ3: vertex(value, double(bits(value, 32, 32)), false); break;
    case REG_TEX2_1: case REG_TEX2_2: {
        uint8_t t = reg == REG_TEX2_1 ? REG_TEX0_1 : REG_TEX0_2;
        uint64_t old = state.regs[t];
        // Keeps bits 0 to 19 and 26 to 36 of TEX0, the base, width, size and function, and takes
        // the format and CLUT fields from the write. The CLUT load gets the merged value and runs
        // even if nothing changed.
        uint64_t tex0 = (old & 0x1FFC0FFFFFull) | (value & 0xFFFFFFE003F00000ull);
        state.regs[t] = tex0;
        if (tex0 != old) gs_gen++;
        clut_load(tex0);
        break;
    }
    case REG_TRXDIR: trxdir(uint32_t(value)); break;
    default: break;
    }
}

void gs_reset_apply() {
    display_reset();
    gs_gen++;
}

// Turns the four wrap modes into one rule of limits plus masks, with the unused half neutral.
// Repeat at size 256 maps 300 to 300 & 255 = 44, which needs a power-of-two size. Mode 2 scales
// its limits down with the level; mode 3 uses min as AND mask and max as OR bits, unscaled.
Tex_Clamp tex_clamp_axis(uint32_t mode, uint32_t size, uint32_t min, uint32_t max, uint32_t level) {
    Tex_Clamp c{};
    // Small levels shift down to size 0, as 8 >> 4 does; they count as one texel, so last does not
    // wrap around.
    uint32_t last = size == 0 ? 0 : size - 1;
    int32_t lo = INT32_MIN, hi = INT32_MAX;
    uint32_t and_mask = 0xFFFFFFFF, or_bits = 0;
    switch (mode & 3) {
    case 0: and_mask = last; break;
    case 1: lo = 0, hi = int32_t(last); break;
    case 2: lo = int32_t(min >> level), hi = int32_t(max >> level); break;
    default: and_mask = min, or_bits = max; break;
    }
    for (int i = 0; i < 4; i++) c.lo[i] = lo, c.hi[i] = hi, c.and_mask[i] = and_mask, c.or_bits[i] = or_bits;
    return c;
}

void tex_clamp_levels(Draw_Tex& tex) {
    for (uint32_t i = 0; i <= tex.mxl && i < 7; i++) {
        Tex_Clamp u = tex_clamp_axis(tex.wms, tex.width >> i, tex.minu, tex.maxu, i);
        Tex_Clamp v = tex_clamp_axis(tex.wmt, tex.height >> i, tex.minv, tex.maxv, i);
        Tex_Clamp& c = tex.clamp[i];
        for (int l = 0; l < 4; l++) {
            const Tex_Clamp& from = l < 2 ? u : v;
            c.lo[l] = from.lo[l], c.hi[l] = from.hi[l], c.and_mask[l] = from.and_mask[l], c.or_bits[l] = from.or_bits[l];
        }
    }
}

Draw_State draw_setup(uint64_t attrs) {
    Draw_State d;
    // Fields not set below stay zero. A band_count of 0 makes band_owns_row accept every row.
    std::memset(&d, 0, sizeof d);
    bool ctx2 = (attrs >> 9) & 1;
    d.iip = uint8_t(bits(attrs, 3, 1));
    d.tme = uint8_t(bits(attrs, 4, 1));
    d.fge = uint8_t(bits(attrs, 5, 1));
    d.abe = uint8_t(bits(attrs, 6, 1));
    d.fst = uint8_t(bits(attrs, 8, 1));

    uint64_t frame = ctx_reg(REG_FRAME_1, ctx2);
    // The register counts pages of 32 blocks; the shift gives blocks, the unit of the shown
    // buffers' bases compared below.
    d.fbp = uint32_t(bits(frame, 0, 9)) << 5;
    d.fbw = uint32_t(bits(frame, 16, 6));
    d.fpsm = uint32_t(bits(frame, 24, 6));
    d.fbmsk = uint32_t(frame >> 32);
    bool wide = wide_frame(d.fpsm);
    uint32_t m = d.fbmsk;
    // Narrows the 32-bit write mask to the 16-bit pixel layout by keeping the top bits of each
    // channel: 0x00FF0000 becomes 0x7C00.
    d.fbmsk_store = wide ? m : ((m >> 3) & 0x1F) | ((m >> 6) & 0x3E0) | ((m >> 9) & 0x7C00) | ((m >> 16) & 0x8000);

    uint64_t zbuf = ctx_reg(REG_ZBUF_1, ctx2);
    d.zbp = uint32_t(bits(zbuf, 0, 9)) << 5;
    // The register holds only the low four bits of the format, so 0x30 is added: 2 becomes 50,
    // PSM_Z16.
    d.zpsm = uint32_t(bits(zbuf, 24, 4)) | 0x30;
    d.zmsk = uint8_t(bits(zbuf, 32, 1));

    uint64_t sc = ctx_reg(REG_SCISSOR_1, ctx2);
    d.scissor[0] = uint32_t(bits(sc, 0, 11));
    d.scissor[1] = uint32_t(bits(sc, 16, 11));
    d.scissor[2] = uint32_t(bits(sc, 32, 11));
    d.scissor[3] = uint32_t(bits(sc, 48, 11));

    uint64_t test = ctx_reg(REG_TEST_1, ctx2);
    d.ate = uint8_t(bits(test, 0, 1));
    d.atst = uint32_t(bits(test, 1, 3));
    d.aref = uint32_t(bits(test, 4, 8));
    d.afail = uint32_t(bits(test, 12, 2));
    d.date = uint8_t(bits(test, 14, 1));
    d.datm = uint8_t(bits(test, 15, 1));
    d.zte = uint8_t(bits(test, 16, 1));
    d.ztst = uint32_t(bits(test, 17, 2));

    uint64_t alpha = ctx_reg(REG_ALPHA_1, ctx2);
    d.blend_a = uint32_t(bits(alpha, 0, 2));
    d.blend_b = uint32_t(bits(alpha, 2, 2));
    d.blend_c = uint32_t(bits(alpha, 4, 2));
    d.blend_d = uint32_t(bits(alpha, 6, 2));
    d.fix = uint32_t(bits(alpha, 32, 8));
    d.pabe = uint8_t(state.regs[REG_PABE] & 1);
    d.fba = uint8_t(ctx_reg(REG_FBA_1, ctx2) & 1);
    d.colclamp = uint8_t(state.regs[REG_COLCLAMP] & 1);
    uint64_t fogcol = state.regs[REG_FOGCOL];
    for (int i = 0; i < 3; i++) d.fog_rgb[i] = uint32_t(bits(fogcol, 8 * i, 8));

    bool blend_reads = d.abe && (d.blend_a == 1 || d.blend_b == 1 || d.blend_c == 1 || d.blend_d == 1);
    // The old pixel is needed for a partial write mask, the destination alpha test, an alpha
    // failure that writes only RGB, or a blend input of 1, which selects the destination.
    d.needs_dst = uint8_t(d.fbmsk != 0 || d.date || (d.ate && d.afail == 3) || blend_reads);
    // Depth test 1 always passes, so only 2 and 3 compare with the stored value.
    d.needs_z = uint8_t(d.zte && (d.ztst == 2 || d.ztst == 3));

    for (int64_t i = 0; i < display.count && i < 4; i++)
        if (display.shown[i].base == d.fbp) d.frame_shown = 1;

    d.frame_cur = psm_info(d.fpsm);
    d.z_cur = psm_info(d.zpsm);
    if (d.tme) texture_setup(d, ctx2);
    if (!hw_on) {
        // Comes after the fields above are filled, since the routines are chosen from them.
        Draw_Routines r = sw_lookup(d);
        d.pixel_fn = r.pixel;
        d.tri_span_fn = r.tri_span;
        d.sprite_span_fn = r.sprite_span;
    }
    d.tex.cache = tc_main;
    return d;
}

}  // namespace ps2::gs
