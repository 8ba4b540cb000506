/* Builds a DMA chain of GIF packets in RAM (cnt, call into a subroutine that
   sends an image by ref and returns, end), starts the GIF channel and waits
   for the kernel's DMA handler; then sends it again while PATH3 is masked,
   so that the channel stays started until the mask is lifted (the chain
   carries more than the 256 bytes the GIF takes without holding it). It prints what
   the channel registers show at each step and never returns. */
#include "gifdma.h"
#include "klib.h"

static qword chain[16];
static qword sub[2];
static qword picture[20];
static int dma_sema;
static volatile int handled, handled_channel;

static int on_dma(int channel) {
    handled++;
    handled_channel = channel;
    iSignalSema(dma_sema);
    return 0;
}

static void build(void) {
    int n = 0;
    /* cnt: REGLIST of PRIM and RGBAQ, the packet left open. */
    chain[n++] = dma_tag(2, TAG_CNT, 0);
    chain[n++] = gif_tag(1, 0, GIF_REGLIST, 2, 0x10);
    chain[n++] = qw(0x6, 0x80808080);
    /* call: the subroutine sends the picture by ref and returns here. */
    chain[n++] = dma_tag(0, TAG_CALL, sub);
    /* cnt: A+D writes of two registers, the packet's end. */
    chain[n++] = dma_tag(3, TAG_CNT, 0);
    chain[n++] = gif_tag(2, 1, GIF_PACKED, 1, 0xE);
    chain[n++] = qw(0x1234, 0x4C);
    chain[n++] = qw(0x5678, 0x4D);
    /* end: an empty packet. */
    chain[n++] = dma_tag(1, TAG_END, 0);
    chain[n++] = gif_tag(0, 1, GIF_PACKED, 1, 0);
    sub[0] = dma_tag(20, TAG_REF, picture);
    sub[1] = dma_tag(0, TAG_RET, 0);
    picture[0] = gif_tag(19, 0, GIF_IMAGE, 0, 0);
    for (int i = 1; i < 20; i++) picture[i] = qw(0x0101010101010101ull * i, ~0ull);
}

static void start(void) { gif_chain_start(chain); }

static void report(const char* when) {
    kprint("dma: %s: str %d tadr %s asr0 %s qwc %d gif_stat %08x\n", when, (*D2_CHCR >> 8) & 1,
           *D2_TADR == (u32)&chain[8] ? "end tag" : "elsewhere", *D2_ASR0 == (u32)&chain[4] ? "after call" : "elsewhere",
           *D2_QWC, *GIF_STAT);
}

int main(void) {
    struct sema_param p = {0, 10, 0, 0, 0, 0};
    dma_sema = CreateSema(&p);
    AddDmacHandler(2, on_dma, 0);
    EnableDmac(2);
    build();

    start();
    WaitSema(dma_sema);
    kprint("dma: handler %d ran for channel %d\n", handled, handled_channel);
    report("chain sent");

    *GIF_MODE = 1; /* PATH3 masked */
    start();
    report("masked");
    *GIF_MODE = 0;
    WaitSema(dma_sema);
    kprint("dma: handler %d ran for channel %d\n", handled, handled_channel);
    report("unmasked");
    for (;;) WaitSema(dma_sema);
}
