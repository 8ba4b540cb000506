/* Draws off the shown picture that make the GS's band workers wait for
   each other or draw alone, once a frame: render to a texture and sample
   it, a frame and a depth buffer on shared pages, a CT24 frame sampled as
   T8H through its own top bytes, an upload into pages that queued draws
   sample, a CLUT loaded from pages just drawn, 1,025 small blended sprites,
   and triangles across many 32-row stripes. Included by demo.c. */

/* Local memory past the shown frame, its Z buffer and the texture. */
#define COH_RT 0x2400   /* 64 x 64 CT32, the render target */
#define COH_DST 0x2440  /* 128 x 128 CT32, where the samples go */
#define COH_SH 0x2540   /* 128 x 64 CT32 with its Z24 buffer a page in */
#define COH_CT24 0x25C0 /* 64 x 64 CT24, sampled as T8H */
#define COH_CLUT 0x2600 /* 16 x 16 CT32, drawn and loaded as a CLUT */
#define COH_QWORDS 128

enum { ALPHA_1 = 0x42, TEXA = 0x3B };

/* The packets go out in chains of a small buffer: the GS sees one stream
   of writes whatever the chain boundaries. */
static qword coh_chain[COH_QWORDS] __attribute__((aligned(16)));
static int coh_n, coh_tag;
static u32 coh_seed = 45;

static u32 coh_rand(u32 n) {
    coh_seed = coh_seed * 1103515245u + 12345u;
    return (coh_seed >> 8) % n;
}

static void coh_send(void) {
    coh_chain[0] = dma_tag(coh_n - 1, TAG_END, 0);
    gif_chain_start(coh_chain);
    WaitSema(dma_sema);
    coh_n = 1;
}

static void coh_open(void) { coh_tag = coh_n++; }
static void coh_close(void) { coh_chain[coh_tag] = gif_tag(coh_n - coh_tag - 1, 0, GIF_PACKED, 1, 0xE); }
static void coh_ad(u32 reg, u64 value) {
    if (coh_n == COH_QWORDS) {
        coh_close();
        coh_send();
        coh_open();
    }
    coh_chain[coh_n++] = qw(value, reg);
}

static void coh_frame(u32 base, u32 fbw, u32 psm, u32 w, u32 h) {
    coh_ad(FRAME_1, (u64)(base >> 5) | (u64)fbw << 16 | (u64)psm << 24);
    coh_ad(SCISSOR_1, (u64)(w - 1) << 16 | (u64)(h - 1) << 48);
}

static void coh_sprite(u32 x0, u32 y0, u32 x1, u32 y1, u64 colour) {
    coh_ad(RGBAQ, colour);
    coh_ad(XYZ2, xy(x0, y0));
    coh_ad(XYZ2, xy(x1, y1));
}

static void coh_tex_sprite(u32 x0, u32 y0, u32 x1, u32 y1, u32 u0, u32 v0, u32 u1, u32 v1) {
    coh_ad(RGBAQ, rgba(128, 128, 128));
    coh_ad(UV, uv(u0, v0));
    coh_ad(XYZ2, xy(x0, y0));
    coh_ad(UV, uv(u1, v1));
    coh_ad(XYZ2, xy(x1, y1));
}

static void coh_triangles(u32 count, u32 w, u32 h) {
    coh_ad(PRIM, P_TRI | IIP);
    for (u32 i = 0; i < 3 * count; i++) {
        coh_ad(RGBAQ, rgba(coh_rand(256), coh_rand(256), coh_rand(256)));
        coh_ad(XYZ2, xy(coh_rand(w), coh_rand(h)) | (u64)coh_rand(1u << 24) << 32);
    }
}

static void demo_gs_frame(u32 frame) {
    coh_seed = 45 + frame;
    coh_n = 1;
    coh_open();
    coh_ad(PRMODECONT, 1);
    coh_ad(XYOFFSET_1, 0);
    coh_ad(TEST_1, 0);
    coh_ad(TEX1_1, 0);
    coh_ad(CLAMP_1, 0);
    coh_ad(TEXA, 0x80 | 0x80ull << 32);
    coh_ad(ZBUF_1, 140 | 1ull << 24 | 1ull << 32);
    /* Render to a texture, then sample it twice, drawing over it between. */
    coh_frame(COH_RT, 1, 0, 64, 64);
    coh_triangles(4, 64, 64);
    coh_frame(COH_DST, 2, 0, 128, 128);
    coh_ad(TEX0_1, COH_RT | 1ull << 14 | 6ull << 26 | 6ull << 30 | 1ull << 34 | 1ull << 35);
    coh_ad(PRIM, P_SPRITE | TME | FST);
    coh_tex_sprite(0, 0, 64, 64, 0, 0, 64, 64);
    coh_frame(COH_RT, 1, 0, 64, 64);
    coh_ad(PRIM, P_SPRITE);
    coh_sprite(0, frame % 48, 64, frame % 48 + 16, rgba(200, 90, 20));
    coh_frame(COH_DST, 2, 0, 128, 128);
    coh_ad(PRIM, P_SPRITE | TME | FST);
    coh_tex_sprite(64, 0, 128, 64, 0, 0, 64, 64);
    /* The sample's upload lands while the draws above still read the
       texture. */
    coh_ad(BITBLTBUF, (u64)COH_RT << 32 | 1ull << 48);
    coh_ad(TRXPOS, (u64)(frame % 48) << 32 | (u64)((frame * 7) % 48) << 48);
    coh_ad(TRXREG, 16ull << 32 | 16);
    coh_ad(TRXDIR, 0);
    coh_close();
    coh_send();
    coh_chain[coh_n++] = gif_tag(16 * 16 / 4, 0, GIF_IMAGE, 0, 0);
    for (u32 i = 0; i < 16 * 16; i += 4) {
        u32 t = 0x80000000u | (frame * 0x010307u + i * 0x0B0D11u);
        coh_chain[coh_n++] = qw(t | (u64)(t + 0x0B0D11u) << 32, (t + 0x161A22u) | (u64)(t + 0x212733u) << 32);
    }
    coh_send();
    coh_open();
    coh_ad(PRIM, P_SPRITE | TME | FST);
    coh_tex_sprite(0, 64, 64, 128, 0, 0, 64, 64);
    /* A frame and its depth buffer sharing pages. */
    coh_frame(COH_SH, 2, 0, 128, 64);
    coh_ad(ZBUF_1, (COH_SH + 32) >> 5 | 1ull << 24);
    coh_ad(TEST_1, 1 << 16 | 2 << 17);
    coh_triangles(2, 128, 64);
    coh_ad(TEST_1, 0);
    coh_ad(ZBUF_1, 140 | 1ull << 24 | 1ull << 32);
    /* A CLUT drawn, then loaded from the pages just drawn; a CT24 frame
       sampled as T8H through that CLUT, texel by texel over itself. */
    coh_frame(COH_CLUT, 1, 0, 16, 16);
    coh_ad(PRIM, P_SPRITE | IIP);
    coh_sprite(0, 0, 16, 16, rgba(frame & 0xFF, 60, 200));
    coh_frame(COH_CT24, 1, 1, 64, 64);
    coh_ad(TEX0_1, COH_CT24 | 1ull << 14 | 27ull << 20 | 6ull << 26 | 6ull << 30 | 1ull << 34 | 1ull << 35 |
                       (u64)COH_CLUT << 37 | 1ull << 61);
    coh_ad(PRIM, P_SPRITE | TME | FST);
    coh_tex_sprite(0, 0, 64, 64, 0, 0, 64, 64);
    /* 1,025 small sprites blended over the samples, no wait between. */
    coh_frame(COH_DST, 2, 0, 128, 128);
    coh_ad(ALPHA_1, 0 | 1 << 2 | 0 << 4 | 1 << 6);
    coh_ad(PRIM, P_SPRITE | 0x40);
    for (u32 i = 0; i < 1025; i++) {
        u32 x = coh_rand(120), y = coh_rand(120);
        coh_sprite(x, y, x + 2 + coh_rand(6), y + 2 + coh_rand(6), (rgba(coh_rand(256), coh_rand(256), 90) & ~0xFF000000ull) | 0x40000000ull);
    }
    /* Triangles across the target's 32-row stripes. */
    coh_triangles(3, 128, 128);
    coh_chain[coh_tag] = gif_tag(coh_n - coh_tag - 1, 1, GIF_PACKED, 1, 0xE);
    coh_send();
}
