/* Two players, each moving a square of their own with the d-pad, from the
   sixth second on (the first five keep the picture and the timing that the
   other checks measure). Pad 2 is slot 1 of port 0 behind the multitap:
   the multitap server opens its port first, then the pad module opens the
   slot like pad 1's. A slot with no one in it reads as an empty frame (mode
   byte 0) and moves nothing. Every ten seconds the program prints where the
   squares are. Included by demo.c after pad 1's code. */
static struct sif_client demo_mtap;
static u8 pad2_frames[256] __attribute__((aligned(64)));
static u32 mtap_req[4] __attribute__((aligned(64)));
static qword pads_chain[16] __attribute__((aligned(16)));
static u32 pads_x[2] = {96, 528}, pads_y[2] = {360, 360};

static void pads_open(void) {
    sif_bind(&demo_mtap, 0x80000900u);
    mtap_req[0] = 2;
    sif_call(&demo_mtap, 1, mtap_req, sizeof mtap_req, mtap_req, sizeof mtap_req);
    pad_req[0] = 1, pad_req[1] = 0, pad_req[2] = 1, pad_req[3] = 0, pad_req[4] = (u32)pad2_frames;
    sif_call(&pad, 1, pad_req, sizeof pad_req, pad_ans, sizeof pad_ans);
}

static u32 pad2_buttons(void) {
    if (pad2_frames[1] == 0) return 0;
    return ~(pad2_frames[2] | (u32)pad2_frames[3] << 8) & 0xFFFF;
}

/* Up, right, down and left are bits 4 to 7; each moves 2 pixels a frame,
   the square kept inside the picture. */
static void pads_move(int p, u32 b) {
    if ((b & 0x10) && pads_y[p] >= 2) pads_y[p] -= 2;
    if ((b & 0x40) && pads_y[p] <= 430) pads_y[p] += 2;
    if ((b & 0x80) && pads_x[p] >= 2) pads_x[p] -= 2;
    if ((b & 0x20) && pads_x[p] <= 622) pads_x[p] += 2;
}

static void demo_pads_frame(u32 frame) {
    static u32 shown2 = 0;
    if (frame < 300) return;
    if (frame == 300) pads_open();
    u32 b2 = pad2_buttons();
    if (b2 != shown2) {
        shown2 = b2;
        kprint("demo: pad 2 buttons %04x\n", b2);
    }
    pads_move(0, pad_buttons());
    pads_move(1, b2);
    int n = 0;
    pads_chain[n++] = dma_tag(8, TAG_END, 0);
    pads_chain[n++] = gif_tag(7, 1, GIF_PACKED, 1, 0xE);
    pads_chain[n++] = qw(P_SPRITE, PRIM);
    for (int p = 0; p < 2; ++p) {
        pads_chain[n++] = qw(p ? rgba(60, 240, 90) : rgba(250, 250, 250), RGBAQ);
        pads_chain[n++] = qw(xy(pads_x[p], pads_y[p]), XYZ2);
        pads_chain[n++] = qw(xy(pads_x[p] + 16, pads_y[p] + 16), XYZ2);
    }
    gif_chain_start(pads_chain);
    WaitSema(dma_sema);
    if (frame % 600 == 0)
        kprint("demo: frame %d squares at %d,%d and %d,%d\n", frame, pads_x[0], pads_y[0], pads_x[1], pads_y[1]);
}
