/* A row of small drawings across the top of the shown picture, once a
   frame after the frame's own drawing: an 8 x 8 T8 texture through a
   CLUT, the same texture again after new entries are uploaded over that
   CLUT and reloaded, a T4 texture through a 16-entry CLUT, a quad that
   samples the second level of a three-level mipmap, a sprite blended over
   another and over the background, two flat triangles behind a depth test,
   a fogged sprite, a point, a line, and a sprite that samples a target the
   block draws first. demo_picture.py draws the same from the hardware's
   rules. Included by demo.c; the frame's drawing context is put back after.
   Everything here lies at block 0x3000 and up, past what the rest uses.
   The packets go out through demo_gs.c's chain buffer. */

enum {
    XYZF2 = 0x04, MIPTBP1_1 = 0x34, FOGCOL = 0x3D, TEXFLUSH = 0x3F,
    P_POINT = 0, P_LINE = 1, FGE = 0x20, ABE = 0x40
};

#define SCENE_RT 0x3000   /* 16 x 16 CT32, the render target */
#define SCENE_T8 0x3020   /* 8 x 8 T8 */
#define SCENE_T4 0x3040   /* 8 x 8 T4 */
#define SCENE_CLUT8 0x3060 /* 16 x 16 CT32, 256 entries */
#define SCENE_CLUT4 0x3080 /* 8 x 2 CT32, 16 entries */
#define SCENE_MIP0 0x30A0 /* 16 x 16, 8 x 8 and 4 x 4 CT32 levels */
#define SCENE_MIP1 0x30C0
#define SCENE_MIP2 0x30E0
#define SCENE_Z 400       /* page of the Z24 buffer under the strip */

/* Pixel values of the block's images, as demo_picture.py computes them. */
static u32 scene_t8(u32 x, u32 y) { return (x * 7 + y * 13 + 5) & 0xFF; }
static u32 scene_t4(u32 x, u32 y) { return (x + 2 * y) & 15; }
static u32 scene_clut8(u32 p, u32 round) { return ((p * 3 + round * 80) & 0xFF) | (255 - p) << 8 | (p * 5 & 0xFF) << 16; }
static u32 scene_clut4(u32 p) { return p * 16 | (240 - p * 8) << 8 | 0x60 << 16; }
static const u32 scene_mip[3] = {0x2020E0, 0x30D040, 0xE03030};

/* An IMAGE transfer of w x h pixels of psm at block bp, width bw; the
   pixels come from a function of (x, y), packed as the format's bits. */
static void scene_upload(u32 bp, u32 bw, u32 psm, u32 w, u32 h, u32 (*pixel)(u32, u32, u32), u32 arg) {
    coh_open();
    coh_ad(BITBLTBUF, (u64)bp << 32 | (u64)bw << 48 | (u64)psm << 56);
    coh_ad(TRXPOS, 0);
    coh_ad(TRXREG, (u64)h << 32 | w);
    coh_ad(TRXDIR, 0);
    coh_close();
    u32 bits = psm == 0x13 ? 8 : psm == 0x14 ? 4 : 32;
    u32 qwords = (w * h * bits + 127) / 128;
    coh_chain[coh_n++] = gif_tag(qwords, 0, GIF_IMAGE, 0, 0);
    u32* words = (u32*)&coh_chain[coh_n];
    for (u32 i = 0; i < qwords * 4; i++) words[i] = 0;
    for (u32 i = 0; i < w * h; i++) {
        u32 v = pixel(i % w, i / w, arg);
        u32 bit = i * bits;
        words[bit / 32] |= (bits == 32 ? v : v & ((1u << bits) - 1)) << (bit % 32);
    }
    coh_n += qwords;
    coh_send();
}

static u32 px_t8(u32 x, u32 y, u32 arg) { return (void)arg, scene_t8(x, y); }
static u32 px_t4(u32 x, u32 y, u32 arg) { return (void)arg, scene_t4(x, y); }
static u32 px_clut8(u32 x, u32 y, u32 round) { return 0x80000000u | scene_clut8(x + 16 * y, round); }
static u32 px_clut4(u32 x, u32 y, u32 arg) { return (void)arg, 0x80000000u | scene_clut4(x + 8 * y); }
static u32 px_mip(u32 x, u32 y, u32 level) { return (void)x, (void)y, 0x80000000u | scene_mip[level]; }

static u64 scene_rgba(u32 c, u32 a) { return c | (u64)a << 24 | 0x3F800000ull << 32; }

static void scene_sprite(u32 x0, u32 y0, u32 x1, u32 y1, u64 colour) {
    coh_ad(RGBAQ, colour);
    coh_ad(XYZ2, xy(x0, y0));
    coh_ad(XYZ2, xy(x1, y1));
}

/* A 32 x 32 textured sprite at (x, 12) over a w-texel-wide texture: u and
   v start an eighth of the sprite's step past the texel edge, so no
   sample lands on one. */
static void scene_tex_sprite(u32 x, u32 w) {
    u32 off = w * 16 / 32 / 2; /* half a pixel's step, in sixteenths */
    coh_ad(RGBAQ, scene_rgba(0x808080, 0x80));
    coh_ad(UV, (u64)off << 16 | off);
    coh_ad(XYZ2, xy(x, 12));
    coh_ad(UV, (u64)(w * 16 + off) << 16 | (w * 16 + off));
    coh_ad(XYZ2, xy(x + 32, 44));
}

static void scene_tri(const u32 (*v)[2], u32 z, u32 colour) {
    for (int i = 0; i < 3; i++) {
        coh_ad(RGBAQ, scene_rgba(colour, 0x80));
        coh_ad(XYZ2, xy(v[i][0], v[i][1]) | (u64)z << 32);
    }
}

static void demo_scene_frame(void) {
    coh_n = 1;
    scene_upload(SCENE_T8, 2, 0x13, 8, 8, px_t8, 0);
    scene_upload(SCENE_T4, 2, 0x14, 8, 8, px_t4, 0);
    scene_upload(SCENE_CLUT8, 1, 0, 16, 16, px_clut8, 0);
    scene_upload(SCENE_CLUT4, 1, 0, 8, 2, px_clut4, 0);
    scene_upload(SCENE_MIP0, 1, 0, 16, 16, px_mip, 0);
    scene_upload(SCENE_MIP1, 1, 0, 8, 8, px_mip, 1);
    scene_upload(SCENE_MIP2, 1, 0, 4, 4, px_mip, 2);
    coh_open();
    coh_ad(TEXFLUSH, 0);
    coh_ad(TEX1_1, 0);
    coh_ad(CLAMP_1, 0);
    /* T8 through the first CLUT (loaded: CLD 1). */
    coh_ad(TEX0_1, SCENE_T8 | 2ull << 14 | 0x13ull << 20 | 3ull << 26 | 3ull << 30 | 1ull << 34 | 1ull << 35 |
                         (u64)SCENE_CLUT8 << 37 | 1ull << 61);
    coh_ad(PRIM, P_SPRITE | TME | FST);
    scene_tex_sprite(8, 8);
    coh_close();
    coh_send();
    /* New entries over the same CLUT, loaded again for the same texture. */
    scene_upload(SCENE_CLUT8, 1, 0, 16, 16, px_clut8, 1);
    coh_open();
    coh_ad(TEXFLUSH, 0);
    coh_ad(TEX0_1, SCENE_T8 | 2ull << 14 | 0x13ull << 20 | 3ull << 26 | 3ull << 30 | 1ull << 34 | 1ull << 35 |
                         (u64)SCENE_CLUT8 << 37 | 1ull << 61);
    coh_ad(PRIM, P_SPRITE | TME | FST);
    scene_tex_sprite(48, 8);
    /* T4 through 16 entries. */
    coh_ad(TEX0_1, SCENE_T4 | 2ull << 14 | 0x14ull << 20 | 3ull << 26 | 3ull << 30 | 1ull << 34 | 1ull << 35 |
                         (u64)SCENE_CLUT4 << 37 | 1ull << 61);
    scene_tex_sprite(88, 8);
    /* Three levels, the level of detail fixed at 1 (LCM 1, K 1.0, nearest
       within the nearest level): the quad shows level 1. */
    coh_ad(MIPTBP1_1, SCENE_MIP1 | 1ull << 14 | (u64)SCENE_MIP2 << 20 | 1ull << 34);
    coh_ad(TEX1_1, 1 | 2 << 2 | 2 << 6 | 16ull << 32);
    coh_ad(TEX0_1, SCENE_MIP0 | 1ull << 14 | 4ull << 26 | 4ull << 30 | 1ull << 34 | 1ull << 35);
    scene_tex_sprite(128, 16);
    coh_ad(TEX1_1, 0);
    /* A sprite, then one blended half over it and half over the
       background: (Cs - Cd) x As / 128 + Cd with As = 0x40. */
    coh_ad(PRIM, P_SPRITE);
    scene_sprite(168, 12, 192, 36, scene_rgba(0x20A0F0, 0x80));
    coh_ad(ALPHA_1, 0 | 1 << 2 | 0 << 4 | 1 << 6);
    coh_ad(PRIM, P_SPRITE | ABE);
    scene_sprite(180, 20, 204, 44, scene_rgba(0xF04010, 0x40));
    /* Depth: the strip's Z cleared to 0, a triangle at Z 0x1000, then one
       at Z 0x800 that a GEQUAL test hides behind it. */
    coh_ad(ZBUF_1, SCENE_Z | 1ull << 24);
    coh_ad(PRIM, P_SPRITE);
    scene_sprite(210, 4, 264, 54, scene_rgba(0, 0x80));
    coh_ad(TEST_1, 1 << 16 | 2 << 17);
    coh_ad(PRIM, P_TRI);
    static const u32 near_tri[3][2] = {{216, 10}, {256, 14}, {222, 48}};
    static const u32 far_tri[3][2] = {{232, 6}, {260, 46}, {212, 38}};
    scene_tri(near_tri, 0x1000, 0xE0C020);
    scene_tri(far_tri, 0x800, 0x4020C0);
    coh_ad(TEST_1, 0x30000);
    coh_ad(ZBUF_1, 140 | 1ull << 24 | 1ull << 32);
    /* Fog: (F x C + (255 - F) x FOGCOL) >> 8 with F = 0x60. */
    coh_ad(FOGCOL, 0xF02814);
    coh_ad(PRIM, P_SPRITE | FGE);
    coh_ad(RGBAQ, scene_rgba(0x3264C8, 0x80));
    coh_ad(XYZF2, xy(268, 12) | 0x60ull << 56);
    coh_ad(XYZF2, xy(300, 44) | 0x60ull << 56);
    /* A point and a line. */
    coh_ad(PRIM, P_POINT);
    coh_ad(RGBAQ, scene_rgba(0xFFFFFF, 0x80));
    coh_ad(XYZ2, xy(310, 28));
    coh_ad(PRIM, P_LINE);
    coh_ad(RGBAQ, scene_rgba(0x40FF80, 0x80));
    coh_ad(XYZ2, xy(320, 28));
    coh_ad(XYZ2, xy(360, 28));
    /* Render to a texture: a 16 x 16 target with its top-left quarter in
       another colour, sampled two pixels a texel. */
    coh_ad(FRAME_1, SCENE_RT >> 5 | 1ull << 16);
    coh_ad(SCISSOR_1, 15ull << 16 | 15ull << 48);
    coh_ad(PRIM, P_SPRITE);
    scene_sprite(0, 0, 16, 16, scene_rgba(0x60E0A0, 0x80));
    scene_sprite(0, 0, 8, 8, scene_rgba(0xA03070, 0x80));
    coh_ad(FRAME_1, 10ull << 16);
    coh_ad(SCISSOR_1, 0x01BF0000027F0000ull);
    coh_ad(TEXFLUSH, 0);
    coh_ad(TEX0_1, SCENE_RT | 1ull << 14 | 4ull << 26 | 4ull << 30 | 1ull << 34 | 1ull << 35);
    coh_ad(PRIM, P_SPRITE | TME | FST);
    scene_tex_sprite(372, 16);
    coh_close();
    coh_send();
}
