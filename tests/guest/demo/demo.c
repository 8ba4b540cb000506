/* The demo disc's program: it greets, turns the display on, then counts
   vertical blanks through a kernel interrupt handler and a semaphore and
   reports once a second. Every frame it draws the background as a sprite
   through the GIF: a DMA chain on channel 2 whose end the kernel's DMA
   handler reports. */
#include "gifdma.h"
#include "klib.h"

#define GS_PMODE ((volatile u64*)0x12000000)
#define GS_DISPLAY2 ((volatile u64*)0x120000A0)
#define GS_BGCOLOR ((volatile u64*)0x120000E0)

/* GS registers written through A+D. */
enum { PRIM = 0x00, RGBAQ = 0x01, XYZ2 = 0x05, XYOFFSET_1 = 0x18, SCISSOR_1 = 0x40, TEST_1 = 0x47, FRAME_1 = 0x4C };

static int vblank_sema, dma_sema;
static qword frame_chain[12];

static int on_vblank(int cause) {
    (void)cause;
    iSignalSema(vblank_sema);
    return 0;
}

static int on_dma(int channel) {
    (void)channel;
    iSignalSema(dma_sema);
    return 0;
}

/* cnt: the drawing context; end: a sprite over the whole 640 x 448 frame in
   a colour that steps with the seconds. */
static void draw_background(u32 second) {
    int n = 0;
    frame_chain[n++] = dma_tag(5, TAG_CNT, 0);
    frame_chain[n++] = gif_tag(4, 0, GIF_PACKED, 1, 0xE);
    frame_chain[n++] = qw(0x0000000000000000ull | (10ull << 16), FRAME_1); /* FBW 10 (640 pixels) */
    frame_chain[n++] = qw(0x01BF000000000027Full, SCISSOR_1);
    frame_chain[n++] = qw(0, XYOFFSET_1);
    frame_chain[n++] = qw(0x30000, TEST_1); /* depth test always passes */
    frame_chain[n++] = dma_tag(5, TAG_END, 0);
    frame_chain[n++] = gif_tag(4, 1, GIF_PACKED, 1, 0xE);
    frame_chain[n++] = qw(6, PRIM); /* sprite */
    frame_chain[n++] = qw(0x80000000ull | (second * 0x1F3D5Bu & 0xFFFFFF), RGBAQ);
    frame_chain[n++] = qw(0, XYZ2);
    frame_chain[n++] = qw((u64)(448 << 4) << 16 | (640 << 4), XYZ2);
    gif_chain_start(frame_chain);
    WaitSema(dma_sema);
}

int main(void) {
    kprint("demo: hello from the Zandolin 2 demo disc\n");
    *GS_PMODE = 0x0000000000008066ull;    /* circuit 2 on */
    *GS_DISPLAY2 = 0x001BF9FF01800000ull; /* 640 x 448 */
    *GS_BGCOLOR = 0x00302010ull;
    struct sema_param p = {0, 1000, 0, 0, 0, 0};
    vblank_sema = CreateSema(&p);
    dma_sema = CreateSema(&p);
    AddIntcHandler(INTC_VBLANK_START, on_vblank, 0);
    EnableIntc(INTC_VBLANK_START);
    AddDmacHandler(2, on_dma, 0);
    EnableDmac(2);
    draw_background(0);
    kprint("demo: background sent through DMA channel 2 and the GIF\n");
    for (u32 frame = 1;; ++frame) {
        WaitSema(vblank_sema);
        draw_background(frame / 60);
        if (frame % 60 == 0) kprint("demo: %d seconds\n", frame / 60);
    }
}
