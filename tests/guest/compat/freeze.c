/* A program whose picture freezes after four seconds, for the compatibility
   report's probes. Each of its first 240 frames it draws a block in a colour
   of its own; from then on it draws the same picture again every
   frame and does nothing else. It waits
   for each vertical blank by polling a counter that its interrupt handler
   steps, the kind of idle loop the spin probe skips.
   REACT=1: every frame after the freeze it reads pad 1 and, while Start is
   held, fills a 256-byte record with the frame number: a game that reacts.
   REACT=0: it never opens the pad. BREAK_AT=n: it stops itself with BREAK
   at frame n. */
#include "gifdma.h"
#include "klib.h"
#include "sifrpc.h"

#ifndef REACT
#define REACT 0
#endif
#ifndef BREAK_AT
#define BREAK_AT 0
#endif

#define GS_PMODE ((volatile u64*)0x12000000)
#define GS_DISPFB2 ((volatile u64*)0x12000090)
#define GS_DISPLAY2 ((volatile u64*)0x120000A0)

enum { PRIM = 0x00, RGBAQ = 0x01, XYZ2 = 0x05, XYOFFSET_1 = 0x18, SCISSOR_1 = 0x40, TEST_1 = 0x47, FRAME_1 = 0x4C };

static volatile u32 vblanks;
static int dma_sema;
static qword chain[16];
static u8 record[256] __attribute__((aligned(64)));

static int on_vblank(int cause) {
    (void)cause;
    vblanks++;
    return 0;
}

static int on_dma(int channel) {
    (void)channel;
    iSignalSema(dma_sema);
    return 0;
}

/* A 128 x 64 sprite at the frame's corner: enough of a picture, and cheap
   to draw every frame. */
static void draw_block(u32 colour) {
    int n = 2;
    chain[n++] = qw(10ull << 16, FRAME_1);
    chain[n++] = qw(0x01BF0000027F0000ull, SCISSOR_1);
    chain[n++] = qw(0, XYOFFSET_1);
    chain[n++] = qw(0x30000, TEST_1);
    chain[n++] = qw(6, PRIM);
    chain[n++] = qw(0x80000000ull | colour, RGBAQ);
    chain[n++] = qw(0, XYZ2);
    chain[n++] = qw((u64)(64 << 4) << 16 | (128 << 4), XYZ2);
    chain[0] = dma_tag(n - 1, TAG_END, 0);
    chain[1] = gif_tag(n - 2, 1, GIF_PACKED, 1, 0xE);
    gif_chain_start(chain);
    WaitSema(dma_sema);
}

#if REACT
static struct sif_client pad;
static u8 pad_frames[256] __attribute__((aligned(64)));
static u32 pad_req[8] __attribute__((aligned(64)));
static u32 pad_ans[8] __attribute__((aligned(64)));

static void pad_open(void) {
    sif_init();
    sif_bind(&pad, 0x80000100u);
    pad_req[0] = 1, pad_req[1] = 0, pad_req[2] = 0, pad_req[3] = 0, pad_req[4] = (u32)pad_frames;
    sif_call(&pad, 1, pad_req, sizeof pad_req, pad_ans, sizeof pad_ans);
}

static u32 pad_buttons(void) { return ~(pad_frames[2] | (u32)pad_frames[3] << 8) & 0xFFFF; }
#endif

int main(void) {
    kprint("freeze: react %d\n", REACT);
#if REACT
    pad_open();
#endif
    *GS_PMODE = 0x0000000000008066ull;
    *GS_DISPFB2 = 10ull << 9;
    *GS_DISPLAY2 = 0x001BF9FF01800000ull;
    struct sema_param p = {0, 1000, 0, 0, 0, 0};
    dma_sema = CreateSema(&p);
    AddIntcHandler(INTC_VBLANK_START, on_vblank, 0);
    EnableIntc(INTC_VBLANK_START);
    AddDmacHandler(2, on_dma, 0);
    EnableDmac(2);
    for (u32 frame = 1;; ++frame) {
        u32 seen = vblanks;
        while (vblanks == seen) {
        }
        /* The same picture is drawn again every frame after the freeze. */
        draw_block(((frame < 240 ? frame : 240) * 0x0D0B07u) & 0xFFFFFF);
        if (frame == 240) kprint("freeze: frozen\n");
#if REACT
        if (frame > 240 && (pad_buttons() & 0x0008)) {
            if (!record[0] && !record[1]) kprint("freeze: start held at frame %d\n", frame);
            for (int i = 0; i < 256; ++i) record[i] = (u8)(frame + i);
        }
#endif
        if (BREAK_AT && frame == BREAK_AT) __asm__ volatile("break");
    }
}
