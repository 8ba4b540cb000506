/* The demo disc's program: it greets, reads a text file from its own disc
   through the IOP's file server and prints it, loads and starts its own IOP
   module from the disc through the module-load server and prints the
   module id it answered, opens pad 1, turns the display on, then counts
   vertical blanks through a kernel interrupt handler and a semaphore and
   reports once a second, and the pad's buttons whenever they change. It uploads a texture once through an IMAGE
   transfer; every frame it clears the frame with a background sprite and
   draws a flat and a Gouraud triangle, three sprites and a textured quad,
   all through the GIF: DMA chains on channel 2 whose end the kernel's DMA
   handler reports. Last VU1 draws a triangle: its micro program, uploaded
   once by VIF1's MPG from the .vutext section, loops over three vertices,
   scales and moves them, converts them to fixed point into a GIF packet in
   VU1 memory and XGKICKs it on PATH1. After the drawing, each frame puts a
   pattern into the shown frame with an IMAGE transfer and copies it beside
   itself; once it reads the copy back and prints its CRC-32. */
#include "gifdma.h"
#include "klib.h"
#include "sifrpc.h"
#include "demo_cards.c"
#include "demo_fmod.c"

#define GS_PMODE ((volatile u64*)0x12000000)
#define GS_DISPFB2 ((volatile u64*)0x12000090)
#define GS_DISPLAY2 ((volatile u64*)0x120000A0)
#define GS_BGCOLOR ((volatile u64*)0x120000E0)

/* GS registers written through A+D. */
enum {
    PRIM = 0x00, RGBAQ = 0x01, UV = 0x03, XYZ2 = 0x05, TEX0_1 = 0x06, CLAMP_1 = 0x08, TEX1_1 = 0x14,
    XYOFFSET_1 = 0x18, PRMODECONT = 0x1A, SCISSOR_1 = 0x40, COLCLAMP = 0x46, TEST_1 = 0x47, FRAME_1 = 0x4C, ZBUF_1 = 0x4E,
    BITBLTBUF = 0x50, TRXPOS = 0x51, TRXREG = 0x52, TRXDIR = 0x53
};
enum { P_TRI = 3, P_STRIP = 4, P_SPRITE = 6, IIP = 0x08, TME = 0x10, FST = 0x100 };

/* The texture: 32 x 32 CT32 texels at block 8192, past the frame. */
#define TEX_BLOCK 8192
#define TEX_SIZE 32

/* VU micro code as words (there is no VU assembler): the upper and lower
   instruction shapes the program uses. */
#define VU_UP(funct, dest, fd, fs, ft) ((dest) << 21 | (ft) << 16 | (fs) << 11 | (fd) << 6 | (funct))
#define VU_UP2(op, dest, ft, fs) ((dest) << 21 | (ft) << 16 | (fs) << 11 | ((op) >> 2) << 6 | 0x3C | ((op)&3))
#define VU_LOW2(op, dest, ft, fs) (0x80000000u | VU_UP2(op, dest, ft, fs))
#define VU_NOP VU_UP2(0x2F, 0, 0, 0)
#define VU_E (1u << 30)
#define VU_LNOP VU_LOW2(0x30, 0, 0, 0)
#define VU_LQ(dest, ft, is, imm) ((dest) << 21 | (ft) << 16 | (is) << 11 | (imm))
#define VU_SQ(dest, fs, it, imm) (1u << 25 | (dest) << 21 | (it) << 16 | (fs) << 11 | (imm))
#define VU_IADDIU(it, is, imm) (8u << 25 | (it) << 16 | (is) << 11 | (imm))
#define VU_ISUBIU(it, is, imm) (9u << 25 | (it) << 16 | (is) << 11 | (imm))
#define VU_IBNE(it, is, off) (0x29u << 25 | (it) << 16 | (is) << 11 | ((off)&0x7FF))
#define VU_XGKICK(is) VU_LOW2(0x6C, 0, 0, (is))
/* DIV Q, fs.z, ft.z; ESQRT P, fs.z; WAITQ; WAITP; MFP.dest ft. */
#define VU_DIVZ(fs, ft) VU_LOW2(0x38, 2 << 2 | 2, (ft), (fs))
#define VU_ESQRTZ(fs) VU_LOW2(0x78, 2, 0, (fs))
#define VU_WAITQ VU_LOW2(0x3B, 0, 0, 0)
#define VU_WAITP VU_LOW2(0x7B, 0, 0, 0)
#define VU_MFP(dest, ft) VU_LOW2(0x64, dest, ft, 0)
#define VU_MUL(dest, fd, fs, ft) VU_UP(0x2A, dest, fd, fs, ft)
#define VU_MULQ(dest, fd, fs) VU_UP(0x1C, dest, fd, fs, 0)
#define VU_ADD(dest, fd, fs, ft) VU_UP(0x28, dest, fd, fs, ft)
#define VU_FTOI4(dest, ft, fs) VU_UP2(0x15, dest, ft, fs)
#define XYZ 14u
#define XYZW 15u

#define VIF_CODE(cmd, num, imm) ((u32)(cmd) << 24 | (u32)(num) << 16 | (u32)(imm))
#define VU1_PAIRS 21

/* VU1 memory: qwords 0-2 the vertices, 3 the scale (z 1.0), 4 the offset;
   8-14 the GIF packet (tag, then colour and position of each vertex). The
   program loops over the vertices; Q (z / z) and P (the root of z) are 1,
   so the positions are scale times vertex plus offset. Pairs are lower
   word, upper word. The upload lies in .vutext as the VIF stream it is, so
   that the preparation tool finds the program without running the game. */
static const u32 vu1_stream[] __attribute__((section(".vutext"), aligned(16))) = {
    0, VIF_CODE(0x4A, VU1_PAIRS, 0), /* NOP, MPG to address 0 */
    VU_LQ(XYZW, 4, 0, 3), VU_NOP,                 /* 0: scale */
    VU_LQ(XYZW, 5, 0, 4), VU_NOP,                 /* 1: offset */
    VU_IADDIU(2, 0, 0), VU_NOP,                   /* 2: vertex in */
    VU_IADDIU(3, 0, 10), VU_NOP,                  /* 3: position out */
    VU_IADDIU(4, 0, 3), VU_NOP,                   /* 4: count */
    VU_DIVZ(4, 4), VU_NOP,                        /* 5 */
    VU_ESQRTZ(4), VU_NOP,                         /* 6 */
    VU_WAITQ, VU_NOP,                             /* 7 */
    VU_LQ(XYZW, 1, 2, 0), VU_NOP,                 /* 8: loop */
    VU_IADDIU(2, 2, 1), VU_MUL(XYZ, 6, 1, 4),     /* 9 */
    VU_ISUBIU(4, 4, 1), VU_MULQ(XYZ, 6, 6),       /* 10 */
    VU_LNOP, VU_ADD(XYZ, 6, 6, 5),                /* 11 */
    VU_LNOP, VU_FTOI4(XYZ, 6, 6),                 /* 12 */
    VU_SQ(XYZ, 6, 3, 0), VU_NOP,                  /* 13 */
    VU_IBNE(4, 0, -7), VU_NOP,                    /* 14: back to 8 */
    VU_IADDIU(3, 3, 2), VU_NOP,                   /* 15: delay slot */
    VU_WAITP, VU_NOP,                             /* 16 */
    VU_MFP(XYZW, 9), VU_NOP,                      /* 17 */
    VU_IADDIU(1, 0, 8), VU_NOP,                   /* 18 */
    VU_XGKICK(1), VU_NOP | VU_E,                  /* 19 */
    VU_LNOP, VU_NOP,                              /* 20 */
};

#define VIF1_FIFO ((volatile u64*)0x10005000)

static u32 vif_stream[128] __attribute__((aligned(16)));

/* Hands whole qwords to VIF1 through its FIFO. */
static void vif1_send(const u32* words, int n) {
    for (int k = 0; k < n; k += 4)
        __asm__ volatile("lq $8, 0(%0)\n\tsq $8, 0(%1)" ::"r"(words + k), "r"(VIF1_FIFO) : "$8", "memory");
}

static int vif_put(int n, const u32* w, int count) {
    for (int k = 0; k < count; k++) vif_stream[n++] = w[k];
    return n;
}

static int vif_float(int n, float x, float y, float z, float w) {
    union { float f[4]; u32 u[4]; } v = {{x, y, z, w}};
    return vif_put(n, v.u, 4);
}

static int vif_pad(int n) {
    while (n % 4) vif_stream[n++] = 0; /* VIF NOP */
    return n;
}

static void vu1_upload(void) { vif1_send(vu1_stream, sizeof vu1_stream / 4); }

/* The vertices, a scale that breathes with the frames and an offset that
   walks along the bottom of the screen; the packet template; then MSCAL. */
static void vu1_draw(u32 frame) {
    const float scale = 0.75f + (float)(frame % 64) / 128.0f;
    const float x = 60.0f + (float)(frame % 260);
    int n = 0;
    vif_stream[n++] = VIF_CODE(0x01, 0, 0x0101); /* STCYCL 1, 1 */
    vif_stream[n++] = VIF_CODE(0x6C, 5, 0);      /* UNPACK V4-32 to qword 0 */
    n = vif_float(n, 0.0f, -40.0f, 0.0f, 1.0f);
    n = vif_float(n, 35.0f, 20.0f, 0.0f, 1.0f);
    n = vif_float(n, -35.0f, 20.0f, 0.0f, 1.0f);
    n = vif_float(n, scale, scale, 1.0f, 0.0f);
    n = vif_float(n, x, 390.0f, 0.0f, 0.0f);
    vif_stream[n++] = VIF_CODE(0x6C, 7, 8); /* UNPACK V4-32 to qword 8 */
    const qword tag = gif_tag(1, 1, GIF_PACKED, 6, 0x515151);
    /* PRE (bit 46) with PRIM (bits 47-57) a Gouraud triangle. */
    const u32 tag_words[4] = {(u32)tag.lo, (u32)(tag.lo >> 32) | 1u << 14 | (3u | 1u << 3) << 15, (u32)tag.hi,
                              (u32)(tag.hi >> 32)};
    n = vif_put(n, tag_words, 4);
    static const u32 colours[3][4] = {{0xFF, 0x40, 0x40, 0x80}, {0x40, 0xFF, 0x40, 0x80}, {0x40, 0x40, 0xFF, 0x80}};
    static const u32 no_position[4] = {0, 0, 0, 0};
    for (int k = 0; k < 3; k++) n = vif_put(vif_put(n, colours[k], 4), no_position, 4);
    vif_stream[n++] = VIF_CODE(0x14, 0, 0); /* MSCAL 0 */
    vif1_send(vif_stream, vif_pad(n));
}

/* VU0 in macro mode once a frame: the frame number through VI1 (CTC2),
   converted, scaled through I, divided, clipped and back to integers, with
   the clip, status and Q words read back by CFC2; the words land in RAM. */
static volatile u32 vu0_result[4];
static void vu0_macro_frame(u32 frame) {
    u32 a, b, c, d;
    __asm__ volatile(
        "ctc2 %[f], $vi1\n\t"
        "vmfir.xyzw $vf1, $vi1\n\t"
        "vitof0.xyzw $vf2, $vf1\n\t"
        "vaddw.xyzw $vf3, $vf0, $vf0w\n\t"
        "ctc2 %[half], $vi21\n\t"
        "vmuli.xyzw $vf4, $vf2, $I\n\t"
        "vdiv $Q, $vf3x, $vf4y\n\t"
        "vwaitq\n\t"
        "vmulq.xyz $vf5, $vf4, $Q\n\t"
        "vmaddax.xyzw $ACC, $vf3, $vf4x\n\t"
        "vmsubw.xyzw $vf6, $vf5, $vf3w\n\t"
        "vclipw.xyz $vf6, $vf3w\n\t"
        "vftoi4.xyzw $vf7, $vf6\n\t"
        "vmtir $vi2, $vf7x\n\t"
        "viadd $vi3, $vi2, $vi1\n\t"
        "cfc2 %[a], $vi3\n\t"
        "cfc2 %[b], $vi18\n\t"
        "cfc2 %[c], $vi16\n\t"
        "cfc2 %[d], $vi22\n\t"
        : [a] "=&r"(a), [b] "=&r"(b), [c] "=&r"(c), [d] "=&r"(d)
        : [f] "r"(frame), [half] "r"(0x3F000000u));
    vu0_result[0] = a, vu0_result[1] = b, vu0_result[2] = c, vu0_result[3] = d;
}

static int vblank_sema, dma_sema;
static qword frame_chain[96];
static int chain_n;
static qword upload_chain[8];
static u32 texture[TEX_SIZE * TEX_SIZE] __attribute__((aligned(16)));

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

static void ad(u32 reg, u64 value) { frame_chain[chain_n++] = qw(value, reg); }

static u64 rgba(u32 r, u32 g, u32 b) { return r | g << 8 | b << 16 | 0x80ull << 24 | 0x3F800000ull << 32; }

static u64 xy(u32 x, u32 y) { return (u64)(y << 4) << 16 | (x << 4); }

static u64 uv(u32 u, u32 v) { return (u64)(v << 4) << 16 | (u << 4); }

/* The texture, a checkerboard of 8 x 8 squares: light squares one colour,
   dark ones a gradient; sent once through an IMAGE transfer. */
static void upload_texture(void) {
    for (u32 y = 0; y < TEX_SIZE; ++y)
        for (u32 x = 0; x < TEX_SIZE; ++x)
            texture[y * TEX_SIZE + x] =
                ((x >> 3) ^ (y >> 3)) & 1 ? 0xFF20C0F0u : 0xFF400000u | (y * 8) << 8 | (x * 8);
    int n = 0;
    upload_chain[n++] = dma_tag(6, TAG_CNT, 0);
    upload_chain[n++] = gif_tag(4, 0, GIF_PACKED, 1, 0xE);
    upload_chain[n++] = qw((u64)TEX_BLOCK << 32 | 1ull << 48, BITBLTBUF); /* DBW 1 (64), CT32 */
    upload_chain[n++] = qw(0, TRXPOS);
    upload_chain[n++] = qw((u64)TEX_SIZE << 32 | TEX_SIZE, TRXREG);
    upload_chain[n++] = qw(0, TRXDIR); /* host to local */
    upload_chain[n++] = gif_tag(TEX_SIZE * TEX_SIZE / 4, 1, GIF_IMAGE, 0, 0);
    upload_chain[n++] = dma_tag(TEX_SIZE * TEX_SIZE / 4, TAG_REFE, texture);
    gif_chain_start(upload_chain);
    WaitSema(dma_sema);
}

/* One frame: the drawing context, the background as a sprite over the whole
   640 x 448 frame in a colour that steps with the seconds, then the
   shapes. */
static void draw_frame(u32 second) {
    chain_n = 2;
    ad(PRMODECONT, 1);
    ad(FRAME_1, 10ull << 16);                   /* FBW 10 (640 pixels), CT32 at block 0 */
    ad(ZBUF_1, 140 | 1ull << 24 | 1ull << 32); /* past the frame, Z24, not written */
    ad(SCISSOR_1, 0x01BF0000027F0000ull); /* x 0 to 639, y 0 to 447 */
    ad(XYOFFSET_1, 0);
    ad(TEST_1, 0x30000); /* depth test always passes */
    ad(COLCLAMP, 1);     /* colours clamp to 0-255 rather than wrap */
    ad(PRIM, P_SPRITE);
    ad(RGBAQ, 0x80000000ull | (second * 0x1F3D5Bu & 0xFFFFFF));
    ad(XYZ2, 0);
    ad(XYZ2, xy(640, 448));
    /* A flat triangle takes its last vertex's colour. */
    ad(PRIM, P_TRI);
    ad(RGBAQ, rgba(40, 40, 40));
    ad(XYZ2, xy(60, 60));
    ad(XYZ2, xy(260, 80));
    ad(RGBAQ, rgba(230, 50, 40));
    ad(XYZ2, xy(120, 220));
    /* A Gouraud triangle with red, green and blue corners. */
    ad(PRIM, P_TRI | IIP);
    ad(RGBAQ, rgba(255, 0, 0));
    ad(XYZ2, xy(340, 60));
    ad(RGBAQ, rgba(0, 255, 0));
    ad(XYZ2, xy(600, 120));
    ad(RGBAQ, rgba(0, 0, 255));
    ad(XYZ2, xy(400, 240));
    /* Three sprites. */
    static const u32 colours[3][3] = {{250, 220, 40}, {40, 220, 230}, {220, 60, 220}};
    ad(PRIM, P_SPRITE);
    for (u32 i = 0; i < 3; ++i) {
        ad(RGBAQ, rgba(colours[i][0], colours[i][1], colours[i][2]));
        ad(XYZ2, xy(60 + 100 * i, 280));
        ad(XYZ2, xy(140 + 100 * i, 340));
    }
    /* A textured quad, two triangles of a strip, the texture shown twice in
       each direction, three pixels a texel. */
    ad(TEX0_1, TEX_BLOCK | 1ull << 14 | 5ull << 26 | 5ull << 30 | 1ull << 34 | 1ull << 35); /* decal */
    ad(TEX1_1, 0);
    ad(CLAMP_1, 0); /* repeat */
    ad(PRIM, P_STRIP | TME | FST);
    ad(RGBAQ, rgba(128, 128, 128));
    ad(UV, uv(0, 0));
    ad(XYZ2, xy(380, 260));
    ad(UV, uv(64, 0));
    ad(XYZ2, xy(572, 260));
    ad(UV, uv(0, 48));
    ad(XYZ2, xy(380, 404));
    ad(UV, uv(64, 48));
    ad(XYZ2, xy(572, 404));
    frame_chain[0] = dma_tag(chain_n - 1, TAG_END, 0);
    frame_chain[1] = gif_tag(chain_n - 2, 1, GIF_PACKED, 1, 0xE);
    gif_chain_start(frame_chain);
    WaitSema(dma_sema);
}

static char text[512] __attribute__((aligned(64)));

static void print_text_file(void) {
    fio_init();
    int fd = fio_open("cdrom0:\\HELLO.TXT;1", 1);
    if (fd < 0) {
        kprint("demo: no text file on the disc (%d)\n", fd);
        return;
    }
    int n = fio_read(fd, text, sizeof text - 1);
    fio_close(fd);
    text[n > 0 ? n : 0] = 0;
    kprint("demo: HELLO.TXT says: %s", text);
}

/* The demo's IOP module through the module-load server, as a game loads its
   own: the request holds the argument length in word 0, the path at byte 8
   and the arguments (each ended by a 0 byte) at byte 260; the answer's words
   0 and 1 are the module id and the module's start result. */
static struct sif_client loader;
static u32 load_req[128] __attribute__((aligned(64)));
static u32 load_ans[4] __attribute__((aligned(64)));

static void load_iop_module(void) {
    static const char path[] = "cdrom0:\\DEMOMOD.IRX;1";
    static const char args[] = "from the EE";
    sif_bind(&loader, 0x80000006u);
    memset(load_req, 0, sizeof load_req);
    load_req[0] = sizeof args;
    memcpy((u8*)load_req + 8, path, sizeof path);
    memcpy((u8*)load_req + 260, args, sizeof args);
    sif_call(&loader, 0, load_req, sizeof load_req, load_ans, sizeof load_ans);
    kprint("demo: IOP module DEMOMOD.IRX loaded as module %d, start result %d\n", load_ans[0], load_ans[1]);
}

/* Pad 1 through the pad module: its frames land in pad_frames every
   vertical blank; bytes 2-3 hold the buttons, a pressed one as 0. */
static struct sif_client pad;
static u8 pad_frames[256] __attribute__((aligned(64)));
static u32 pad_req[8] __attribute__((aligned(64)));
static u32 pad_ans[8] __attribute__((aligned(64)));

static void pad_open(void) {
    sif_bind(&pad, 0x80000100u);
    pad_req[0] = 1, pad_req[1] = 0, pad_req[2] = 0, pad_req[3] = 0, pad_req[4] = (u32)pad_frames;
    sif_call(&pad, 1, pad_req, sizeof pad_req, pad_ans, sizeof pad_ans);
}

static u32 pad_buttons(void) { return ~(pad_frames[2] | (u32)pad_frames[3] << 8) & 0xFFFF; }

#include "demo_sif.c"
#include "demo_adx.h"
#include "demo_gs.c"
#include "demo_xfer.c"
#include "demo_mods.c"
#include "demo_score.c"
#include "demo_pads.c"
#include "demo_scene.c"

int main(void) {
    kprint("demo: hello from the Zandolin 2 demo disc\n");
    sif_init();
    print_text_file();
    load_iop_module();
    pad_open();
    demo_cards(0);
    demo_fmod();
    demo_sif();
    adx_start();
    u32 buttons = ~0u;
    *GS_PMODE = 0x0000000000008066ull;    /* circuit 2 on */
    *GS_DISPFB2 = 10ull << 9;             /* CT32 at block 0, 640 wide */
    *GS_DISPLAY2 = 0x001BF9FF01800000ull; /* 640 x 448 */
    *GS_BGCOLOR = 0x00302010ull;
    struct sema_param p = {0, 1000, 0, 0, 0, 0};
    vblank_sema = CreateSema(&p);
    dma_sema = CreateSema(&p);
    AddIntcHandler(INTC_VBLANK_START, on_vblank, 0);
    EnableIntc(INTC_VBLANK_START);
    AddDmacHandler(2, on_dma, 0);
    EnableDmac(2);
    upload_texture();
    draw_frame(0);
    kprint("demo: frame drawn through DMA channel 2 and the GIF\n");
    vu1_upload();
    vu1_draw(0);
    kprint("demo: a triangle transformed by VU1 and kicked on PATH1\n");
    for (u32 frame = 1;; ++frame) {
        WaitSema(vblank_sema);
        demo_sif_frame();
        /* From the sixth second on: the first five keep the timing that
           the sound's checks measure. */
        if (frame >= 300) demo_gs_frame(frame);
        draw_frame(frame / 60);
        demo_scene_frame();
        demo_pads_frame(frame);
        vu1_draw(frame);
        vu0_macro_frame(frame);
        adx_frame();
        if (frame % 60 == 0) kprint("demo: %d seconds\n", frame / 60);
        demo_cards(frame);
        demo_score_frame(pad_buttons());
        if (pad_buttons() != buttons) {
            buttons = pad_buttons();
            kprint("demo: pad buttons %04x\n", buttons);
            demo_sif_pad();
        }
        /* Last in the frame, so that the sound work above keeps its time. */
        xfer_frame();
        if (frame == 2) xfer_read_back();
        demo_mods_frame(frame);
    }
}
