// The software renderer's records as its stages share them: the draw state
// built from the registers, the records that primitive set-up hands to the
// span routines, the pixel and span routine types, and the small fixed
// accessors of local memory that every pixel goes through.
#pragma once

#include <cstdint>

#include "ps2/gs/gs.h"

namespace ps2::gs {

// ---------------------------------------------------------------------------
// Register numbers the draw path reads.
constexpr uint8_t REG_RGBAQ = 0x01, REG_ST = 0x02, REG_UV = 0x03, REG_XYZF2 = 0x04, REG_XYZ2 = 0x05,
                  REG_CLAMP_1 = 0x08, REG_FOG = 0x0A, REG_XYZF3 = 0x0C, REG_XYZ3 = 0x0D, REG_TEX1_1 = 0x14,
                  REG_XYOFFSET_1 = 0x18, REG_PRMODECONT = 0x1A, REG_PRMODE = 0x1B, REG_MIPTBP1_1 = 0x34,
                  REG_MIPTBP2_1 = 0x36, REG_TEXA = 0x3B, REG_FOGCOL = 0x3D, REG_SCISSOR_1 = 0x40, REG_ALPHA_1 = 0x42,
                  REG_COLCLAMP = 0x46, REG_TEST_1 = 0x47, REG_PABE = 0x49, REG_FBA_1 = 0x4A, REG_FRAME_1 = 0x4C,
                  REG_ZBUF_1 = 0x4E;

// ---------------------------------------------------------------------------
// Draw state.
struct Tex_Cache;

// One level's coordinate rule; lanes 0 and 1 are the two columns of a
// bilinear quad, lanes 2 and 3 its two rows.
struct Tex_Clamp {
    int32_t lo[4];
    int32_t hi[4];
    uint32_t and_mask[4];
    uint32_t or_bits[4];
};

struct Draw_Tex {
    uint32_t tbp0, tbw, psm, width, height;
    uint8_t tcc;
    uint32_t tfx, cpsm, csa;
    uint8_t mmag, fixed_filter;
    uint32_t wms, wmt, minu, maxu, minv, maxv, ta0, ta1;
    uint8_t aem, lcm;
    uint32_t mxl, mmin, l;
    int32_t k;
    uint32_t mip_tbp[7];
    uint32_t mip_tbw[7];
    Tex_Clamp clamp[7];
    Tex_Cache* cache;
};

struct Draw_State;
struct Tri_Setup;
struct Tri_Edges;
struct Sprite_Rect;

using Pixel_Fn = void (*)(Draw_State& ds, int32_t x, int32_t y, double z, const float* c, float s, float t,
                          int32_t lod, float fog);
using Tri_Span_Fn = void (*)(Draw_State& ds, const Tri_Setup* setup, int32_t x0, int32_t x1, int32_t y,
                             const Tri_Edges* edges);
using Sprite_Span_Fn = void (*)(Draw_State& ds, const Sprite_Rect* rect, const Vertex* v, int32_t y, float row_v,
                                float row_t);

struct Draw_State {
    uint8_t iip, tme, fge, abe, fst;
    uint32_t fbp, fbw, fpsm, fbmsk, fbmsk_store;
    uint32_t zbp, zpsm;
    uint8_t zmsk;
    uint32_t scissor[4];
    uint8_t ate;
    uint32_t atst, aref, afail;
    uint8_t date, datm, zte;
    uint32_t ztst;
    uint32_t blend_a, blend_b, blend_c, blend_d, fix;
    uint8_t pabe, fba, colclamp, frame_shown, needs_dst, needs_z;
    Row_Cursor frame_cur;
    Row_Cursor z_cur;
    Pixel_Fn pixel_fn;
    Tri_Span_Fn tri_span_fn;
    Sprite_Span_Fn sprite_span_fn;
    uint32_t fog_rgb[3];
    Draw_Tex tex;
    uint32_t band_index;
    uint32_t band_count;
};

// The draw state every draw reads until the next rebuild, and a count that
// moves at every rebuild.
extern Draw_State draw_state;
extern uint64_t draw_state_gen;

Draw_State draw_setup(uint64_t attrs);
void tex_clamp_levels(Draw_Tex& tex);
Tex_Clamp tex_clamp_axis(uint32_t mode, uint32_t size, uint32_t min, uint32_t max, uint32_t level);
uint64_t prim_attrs();
int64_t vertex(uint64_t xy, double z, bool kick);
void draw_prim(uint8_t type, uint64_t attrs);
// The set-up of one primitive of the type from its vertices.
void prim_setup(Draw_State& ds, uint8_t type, const Vertex* v);

// The routine choice; the generic routines serve every state that no
// specialised routine covers.
struct Draw_Routines {
    Pixel_Fn pixel;
    Tri_Span_Fn tri_span;
    Sprite_Span_Fn sprite_span;
};
Draw_Routines sw_lookup(const Draw_State& ds);

// ---------------------------------------------------------------------------
// Primitive set-up.
struct Lod_Params {
    float scale[4];
    uint8_t fst;
    uint8_t lod_const;
    uint32_t l;
    int32_t k19;
};

struct Tri_Setup {
    double inv_area;
    double dy[3];
    double z[3];
    float c[3][4];
    float flat[4];
    float stuv[3][4];
    float q[3];
    float fog[3];
    uint8_t iip, tme, fge;
    Lod_Params lod;
};

struct Tri_Edges {
    double e[3];
};

struct Sprite_Rect {
    float min_x, max_x, min_y, max_y;
    float left_u, right_u, top_v, bottom_v, left_s, right_s, top_t, bottom_t;
    int32_t x0, x1, y0, y1;
};

void point_setup(Draw_State& ds, const Vertex& v0);
void line_setup(Draw_State& ds, const Vertex& v0, const Vertex& v1);
void tri_setup(Draw_State& ds, const Vertex& v0, const Vertex& v1, const Vertex& v2);
void sprite_setup(Draw_State& ds, const Vertex& v0, const Vertex& v1);
bool sprite_rect(const Draw_State& ds, const Vertex& v0, const Vertex& v1, Sprite_Rect& rect);
// The v and t of a sprite's row y.
void edge_lerp(const Sprite_Rect& rect, int32_t y, float& row_v, float& row_t);
void span_lod_setup(Lod_Params& lod, const Draw_State& ds);
int32_t texcoord_at(const Lod_Params& lod, const float stuv[4], float q, float& s, float& t);
int32_t tex_lod(const Lod_Params& lod, float q);
int32_t row_texcoord(const Draw_State& ds, const Sprite_Rect& rect, int32_t x, float row_v, float row_t, float q,
                     float& s, float& t);
void fb_cursor_row(Draw_State& ds, uint32_t y);
inline bool band_owns_row(const Draw_State& ds, int32_t y) {
    return ds.band_count < 2 || (uint32_t(y) >> 5) % ds.band_count == ds.band_index;
}
// Whether the band owns any of the rows y0 to y1 (at or above 0): a band
// sets up nothing of a primitive whose rows all lie in other bands' stripes.
inline bool band_owns_any_row(const Draw_State& ds, int32_t y0, int32_t y1) {
    if (ds.band_count < 2) return true;
    const uint32_t g0 = uint32_t(y0) >> 5, g1 = uint32_t(y1) >> 5;
    if (g1 - g0 >= ds.band_count - 1) return true;
    for (uint32_t g = g0; g <= g1; g++)
        if (g % ds.band_count == ds.band_index) return true;
    return false;
}

// Generic span loops and the generic pixel routine.
void sw_tri_span(Draw_State& ds, const Tri_Setup* setup, int32_t x0, int32_t x1, int32_t y, const Tri_Edges* edges);
void sw_sprite_span(Draw_State& ds, const Sprite_Rect* rect, const Vertex* v, int32_t y, float row_v, float row_t);
void sw_pixel(Draw_State& ds, int32_t x, int32_t y, double z, const float* c, float s, float t, int32_t lod,
              float fog);

struct Color4 {
    int32_t r, g, b, a;
};
Color4 color_to_int(const float c[4]);
inline Color4 rgba8_unpack(uint32_t w) {
    return {int32_t(w & 0xFF), int32_t((w >> 8) & 0xFF), int32_t((w >> 16) & 0xFF), int32_t(w >> 24)};
}

// ---------------------------------------------------------------------------
// Texture sampling.
Color4 tex_sample(const Draw_Tex& tex, float s, float t, int32_t lod);
Color4 mip_sample(const Draw_Tex& tex, float s, float t, int32_t lod);
Color4 sample_level(const Draw_Tex& tex, uint32_t level, float s, float t, bool bilinear);
void tex_clamp4(int32_t c[4], const Tex_Clamp& clamp);
uint32_t texel_fetch(const Draw_Tex& tex, uint32_t level, uint32_t u, uint32_t v);
uint32_t texel_expand(const Draw_Tex& tex, uint32_t level, uint32_t u, uint32_t v);
uint32_t color16_expand(const Draw_Tex& tex, uint32_t d);
inline int32_t div256(int32_t x) { return (x + (x < 0 ? 255 : 0)) >> 8; }

// The texture cache's side of sampling.
void tc_bind(Tex_Cache* cache, Draw_State& ds);
uint32_t tc_texel(const Draw_Tex& tex, uint32_t level, uint32_t u, uint32_t v);
const uint32_t* tc_tile(const Draw_Tex& tex, uint32_t level, uint32_t u, uint32_t v, uint32_t u_last,
                        uint32_t v_last);
void tc_prim_written(Tex_Cache* cache, const Draw_State& ds, uint8_t type, const Vertex* vertices);
extern Tex_Cache* tc_main;
// The CLUT a texture's texels expand through: its cache's (a band's own
// copy) or, with no cache, the global one.
const uint32_t* tex_clut(const Draw_Tex& tex);
// A primitive's pixel rectangle inside the scissor, ends exclusive.
struct Prim_Rect {
    bool ok;
    int32_t x0, y0, x1, y1;
};
Prim_Rect prim_rect(const Draw_State& ds, uint8_t type, const Vertex* vertices);
// The pages of local memory a primitive writes (its rectangle in the frame
// and, when Z is written, the Z buffer), added to pages.
void prim_pages(const Draw_State& ds, uint8_t type, const Vertex* vertices, Page_Set& pages);
// The rollback buffer's marks of local memory, per 8 KiB page.
extern Page_Set rb_pages;

// Neighbours of the draw path that land with their own subsystems.
uint8_t haz_prim(const Draw_State& ds, uint8_t type);
void band_queue(const Draw_State& ds, uint8_t type);
void band_pages();
void hw_draw(const Draw_State& ds, uint8_t type);

// ---------------------------------------------------------------------------
// Display read-out.
struct Shown_Buffer {
    uint32_t base, fbw, psm, height, y;
};
struct Display_State {
    Shown_Buffer shown[4];
    int64_t count;
    uint32_t last_base[2];
    int32_t vblanks_since_flip;
    uint8_t overwritten;
    uint8_t headless_skip;
    uint8_t logged[2];
    uint64_t last_key;
};
struct Display_Rect {
    uint32_t fbp, fbw, psm, dbx, dby;
    uint64_t width, height;
};
extern Display_State display;
void display_update(uint64_t pmode);
bool display_unchanged(const Display_Rect& r);
void display_copy(const Display_Rect& r, uint32_t row_first, uint32_t row_end);
uint32_t display_rgba(uint32_t value, bool is16);
void display_state_get(Display_State& out);
void display_state_set(const Display_State& in);
void display_reset();
void hw_present(uint32_t psm, uint32_t base, uint32_t fbw, uint32_t dbx, uint32_t dby, uint32_t width,
                uint32_t height);
// Set for a read-out of one field of an interlaced picture.
extern bool display_field;
// The last conversion can be compared with.
extern bool display_output_valid;

// ---------------------------------------------------------------------------
// Local-memory accessors. An index is used as given: every caller passes one
// that an address function has masked.
inline uint32_t vram_read32(uint32_t i) { return vram[i]; }
inline void vram_write32(uint32_t i, uint32_t v) { vram[i] = v; }
inline uint32_t vram_read24(uint32_t i) { return vram[i] & 0xFFFFFF; }
inline void vram_write24(uint32_t i, uint32_t v) { vram[i] = (v & 0xFFFFFF) | (vram[i] & 0xFF000000); }
inline uint32_t vram_read16(uint32_t i) { return local_mem16()[i]; }
inline uint32_t vram_read16(const Row_Cursor&, uint32_t i) { return local_mem16()[i]; }
inline void vram_write16(uint32_t i, uint32_t v) { local_mem16()[i] = uint16_t(v); }
inline void vram_write16(const Row_Cursor&, uint32_t i, uint32_t v) { local_mem16()[i] = uint16_t(v); }
inline uint32_t vram_read_masked(const Row_Cursor& c, uint32_t i) { return vram[i] & c.mask; }
inline void vram_write_masked(const Row_Cursor& c, uint32_t i, uint32_t v) {
    uint32_t old = vram[i];
    vram[i] = ((v ^ old) & c.mask) ^ old;
}

// Address functions of a cursor whose row is set: the 32-bit layout gives a
// word index, the 16-bit layouts a 16-bit index; bx acts on the block
// table's entry. The named forms fix the XOR.
inline uint32_t cursor_addr32_bx(const Row_Cursor& c, uint32_t x, uint32_t bx) {
    return ((32 * ((x >> 6) & 0x1FF) + uint32_t(c.row_base) + (c.block_row[(x >> 3) & 7] ^ bx)) * 64 +
            c.column_row[x & 7]) &
           0xFFFFF;
}
inline uint32_t cursor_addr16_bx(const Row_Cursor& c, uint32_t x, uint32_t bx) {
    return ((32 * ((x >> 6) & 0x1FF) + uint32_t(c.row_base) + (c.block_row[(x >> 4) & 3] ^ bx)) * 128 +
            c.column_row[x & 15]) &
           0x1FFFFF;
}
inline uint32_t cursor_addr32(const Row_Cursor& c, uint32_t x) { return cursor_addr32_bx(c, x, 0); }
inline uint32_t cursor_addr32z(const Row_Cursor& c, uint32_t x) { return cursor_addr32_bx(c, x, 24); }
inline uint32_t cursor_addr16(const Row_Cursor& c, uint32_t x) { return cursor_addr16_bx(c, x, 0); }
inline uint32_t cursor_addr16z(const Row_Cursor& c, uint32_t x) { return cursor_addr16_bx(c, x, 24); }
inline uint32_t cursor_addr16x(const Row_Cursor& c, uint32_t x) { return cursor_addr16_bx(c, x, c.zxor); }
inline uint32_t cursor_addr_ct32(const Row_Cursor& c, uint32_t x) { return cursor_addr32_bx(c, x, c.zxor); }

// The alpha tests' comparisons, unsigned.
inline bool cmp_never(uint32_t, uint32_t) { return false; }
inline bool cmp_equal(uint32_t a, uint32_t b) { return a == b; }
inline bool cmp_gequal(uint32_t a, uint32_t b) { return a >= b; }
inline bool cmp_greater(uint32_t a, uint32_t b) { return a > b; }
inline bool cmp_notequal(uint32_t a, uint32_t b) { return a != b; }

// Rows of a displayed buffer into the output image: rows row_first to
// row_end - 1 of the rectangle at (x0, y0), count pixels each.
void display_rows32(Row_Cursor& c, uint32_t base, uint32_t width, uint32_t x0, uint32_t y0, uint32_t count,
                    uint32_t row_first, uint32_t row_end);
void display_rows16(Row_Cursor& c, uint32_t base, uint32_t width, uint32_t x0, uint32_t y0, uint32_t count,
                    uint32_t row_first, uint32_t row_end);

}  // namespace ps2::gs
