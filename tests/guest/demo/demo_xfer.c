/* The demo's local-memory transfers beside its drawing: every frame an IMAGE
   transfer puts a 32 x 32 pattern into the shown frame at (16, 416) and a
   local-to-local transfer copies it to (96, 416); once, a local-to-host
   transfer reads the copy back through VIF1's channel, and the demo prints
   the CRC-32 of the bytes it got. Included by demo.c. The pattern and the
   read-back share the texture's buffer (sent once, before the first frame)
   and the chain is the frame's, whose DMA has ended: the demo's other
   buffers keep their places. */

#define XFER_X 16
#define XFER_Y 416
#define COPY_X 96
#define XFER_W 32
#define XFER_H 32
#define D1_CHCR ((volatile u32*)0x10009000)
#define D1_MADR ((volatile u32*)0x10009010)
#define D1_QWC ((volatile u32*)0x10009020)
#define VIF1_STAT ((volatile u32*)0x10003C00)

#define xfer_pattern texture
#define xfer_back texture
#define xfer_chain frame_chain

/* Pixel (x, y) of the pattern; the end-to-end test makes the same. */
static u32 xfer_pixel(u32 x, u32 y) { return 0xFF000000u | (x * 4) << 16 | (y * 8) << 8 | ((x ^ y) * 5 & 0xFF); }

static u32 crc32(const u8* p, u32 n) {
    u32 c = 0xFFFFFFFFu;
    for (u32 i = 0; i < n; ++i) {
        c ^= p[i];
        for (int k = 0; k < 8; ++k) c = c >> 1 ^ (0xEDB88320u & (0u - (c & 1)));
    }
    return ~c;
}

static void xfer_regs(int* n, u64 bitbltbuf, u64 trxpos, u32 dir) {
    xfer_chain[(*n)++] = qw(bitbltbuf, BITBLTBUF);
    xfer_chain[(*n)++] = qw(trxpos, TRXPOS);
    xfer_chain[(*n)++] = qw((u64)XFER_H << 32 | XFER_W, TRXREG);
    xfer_chain[(*n)++] = qw(dir, TRXDIR);
}

/* The frame's upload and copy, after its drawing. */
static void xfer_frame(void) {
    for (u32 y = 0; y < XFER_H; ++y)
        for (u32 x = 0; x < XFER_W; ++x) xfer_pattern[y * XFER_W + x] = xfer_pixel(x, y);
    int n = 0;
    xfer_chain[n++] = dma_tag(6, TAG_CNT, 0);
    xfer_chain[n++] = gif_tag(4, 0, GIF_PACKED, 1, 0xE);
    xfer_regs(&n, 10ull << 48, (u64)(XFER_X | XFER_Y << 16) << 32, 0); /* host to the frame, CT32 */
    xfer_chain[n++] = gif_tag(XFER_W * XFER_H / 4, 0, GIF_IMAGE, 0, 0);
    xfer_chain[n++] = dma_tag(XFER_W * XFER_H / 4, TAG_REF, xfer_pattern);
    xfer_chain[n++] = dma_tag(5, TAG_END, 0);
    xfer_chain[n++] = gif_tag(4, 1, GIF_PACKED, 1, 0xE);
    xfer_regs(&n, 10ull << 16 | 10ull << 48,
              (u64)(XFER_X | XFER_Y << 16) | (u64)(COPY_X | XFER_Y << 16) << 32, 2); /* local to local */
    gif_chain_start(xfer_chain);
    WaitSema(dma_sema);
}

/* A local-to-host read of the copy: TRXDIR through the GIF, then the pixels
   through VIF1's channel towards memory. */
static void xfer_read_back(void) {
    int n = 0;
    xfer_chain[n++] = dma_tag(5, TAG_END, 0);
    xfer_chain[n++] = gif_tag(4, 1, GIF_PACKED, 1, 0xE);
    xfer_regs(&n, 10ull << 16, (u64)(COPY_X | XFER_Y << 16), 1);
    gif_chain_start(xfer_chain);
    WaitSema(dma_sema);
    *VIF1_STAT = 1u << 23; /* FDR: the FIFO runs from the GS */
    *D1_MADR = (u32)xfer_back;
    *D1_QWC = XFER_W * XFER_H / 4;
    *D1_CHCR = 0x100; /* normal mode, towards memory, started */
    while (*D1_CHCR & 0x100) {
    }
    *VIF1_STAT = 0;
    kprint("demo: read back %d x %d pixels from local memory, crc32 %08x\n", XFER_W, XFER_H,
           crc32((const u8*)xfer_back, sizeof xfer_back));
}
