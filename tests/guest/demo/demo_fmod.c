/* The demo's own client of the sound library's IOP side, from its command
   protocol: a request is a SIF command of a user id whose packet holds the
   operation at byte 20, the wait word at 24 and the payload from 32; an
   answer comes back with the same id, 20 words, the result in word 4 (word
   0 is 0 for an immediate answer, 96 for one sent at a vertical blank, whose
   word 1 names its operation). It sets the library up, loads TONE.FSB from
   the disc and from a heap block, loads it as a song asynchronously, plays
   its 660 Hz tone on voice 0 panned left through a channel table, and opens
   a stream of the same bank that it plays paused on voice 1. Included by
   demo.c after the SIF client. */

#define FMOD_CID 0x1Fu
#define FMOD_VOICES 32
#define FMOD_TABLE_BYTES (208 + 112 * FMOD_VOICES)

static u32 fmod_box[16][20];
static volatile u32 fmod_in, fmod_out;
static int fmod_sema;
static u8 fmod_status[256] __attribute__((aligned(64)));
static u32 fmod_table[FMOD_TABLE_BYTES / 4] __attribute__((aligned(64)));
static u8 fmod_bank[32768] __attribute__((aligned(64)));
static char fmod_name[32] __attribute__((aligned(64))) = "cdrom0:\\TONE.FSB;1";

static void fmod_on_reply(const u32* rx) {
    u32* w = fmod_box[fmod_in % 16];
    for (int i = 0; i < 20; ++i) w[i] = rx[4 + i];
    fmod_in++;
    iSignalSema(fmod_sema);
}

static const u32* fmod_next(void) {
    while (fmod_in == fmod_out) WaitSema(fmod_sema);
    return fmod_box[fmod_out++ % 16];
}

/* The answers sent at a vertical blank, as they come. */
static void fmod_print_deferred(const u32* w) {
    const u32* p = w + 4;
    switch (w[1]) {
        case 137: kprint("demo: fmod song sample %d: %08x, %d Hz, %d frames\n", p[1], p[2], p[3], p[8]); break;
        case 136: kprint("demo: fmod song %08x loaded: status %d, %d samples\n", p[1], p[2], p[8]); break;
        case 134: kprint("demo: fmod stream %08x: %d sub-sounds, status %x\n", p[1], p[2] >> 16, p[2] & 0xFFFF); break;
        case 28: kprint("demo: fmod stream open answered %08x\n", p[1]); break;
        default: kprint("demo: fmod deferred answer %d\n", w[1]); break;
    }
}

/* One request, its data sent to the IOP first when given; with wait set,
   the immediate answer's result. */
static u32 fmod_req(int op, int wait, const u32* payload, u32 n, const void* data, u32 data_at, u32 data_size) {
    sif_pkt[2] = FMOD_CID, sif_pkt[3] = 0;
    sif_pkt[4] = 0, sif_pkt[5] = (u32)op, sif_pkt[6] = (u32)wait, sif_pkt[7] = 0;
    for (u32 i = 0; i < n; ++i) sif_pkt[8 + i] = payload[i];
    sif_send(4 + n, (u32)data, data_at, data_size);
    if (!wait && op != -2) return 0;
    for (;;) {
        const u32* w = fmod_next();
        if (w[0] == 0) return w[4];
        if (w[1] == 27) continue; /* the update's own answer */
        fmod_print_deferred(w);
    }
}

static u32 fmod_call(int op, const u32* payload, u32 n) { return fmod_req(op, 1, payload, n, 0, 0, 0); }

static void fmod_wait_deferred(u32 op) {
    for (;;) {
        const u32* w = fmod_next();
        if (w[0] != 96) continue;
        fmod_print_deferred(w);
        if (w[1] == op) return;
    }
}

static void demo_fmod(void) {
    struct sema_param sp = {0, 1000, 0, 0, 0, 0};
    fmod_sema = CreateSema(&sp);
    sif_user_command = fmod_on_reply;

    const u32 init[4] = {0, FMOD_VOICES, 0, 0};
    kprint("demo: fmod init answered %d\n", fmod_call(0, init, 4));
    kprint("demo: fmod version %08x\n", fmod_req(-2, 0, 0, 0, 0, 0, 0));

    /* The file name in a heap block of the library, sent with the load. */
    const u32 name_size[1] = {sizeof fmod_name};
    const u32 name_at = fmod_call(125, name_size, 1);
    const u32 load_disc[5] = {0, name_at, 0, 0, 0};
    kprint("demo: fmod bank from the disc: sample %08x\n",
           fmod_req(9, 1, load_disc, 5, fmod_name, name_at, sizeof fmod_name));

    /* The bank read through the file server, sent into a heap block. */
    int fd = fio_open(fmod_name, 1);
    int size = fd >= 0 ? fio_read(fd, fmod_bank, sizeof fmod_bank) : 0;
    if (fd >= 0) fio_close(fd);
    const u32 bank_size[1] = {(u32)size};
    const u32 bank_at = fmod_call(125, bank_size, 1);
    kprint("demo: fmod heap block %x for %d bytes, %d bytes free\n", bank_at, size, fmod_call(97, 0, 0));
    const u32 load_mem[5] = {1, bank_at, 0x8000, 0, (u32)size};
    const u32 sample = fmod_req(9, 1, load_mem, 5, fmod_bank, bank_at, (u32)size);
    kprint("demo: fmod bank from the heap: sample %08x\n", sample);

    /* A song of the same bank, answered at the next vertical blank. */
    const u32 song[5] = {0x61, name_at, 0, 0, 0x1000000};
    kprint("demo: fmod song load answered %08x\n", fmod_call(61, song, 5));
    fmod_wait_deferred(136);

    /* Voice 0: start the tone at full volume, panned left. */
    memset(fmod_table, 0, sizeof fmod_table);
    u8* rec = (u8*)fmod_table + 208;
    *(u32*)(rec + 12) = 0x1 | 0x4 | 0x20;
    *(u32*)(rec + 40) = sample;
    rec[56] = 255;
    rec[57] = 64;
    const u32 table_size[1] = {sizeof fmod_table};
    const u32 table_at = fmod_call(125, table_size, 1);
    const u32 update[2] = {table_at, (u32)fmod_status};
    fmod_req(27, 1, update, 2, fmod_table, table_at, sizeof fmod_table);
    kprint("demo: fmod voice 0 playing %d, voice 1 playing %d\n", fmod_status[0], fmod_status[1]);

    /* The bank as a stream, its first sub-sound on voice 1, paused. */
    const u32 open[4] = {0x28, name_at, 0, 0};
    const u32 stream = fmod_call(28, open, 4);
    const u32 play[3] = {stream, 0, 1 << 8 | 1};
    kprint("demo: fmod stream %08x plays on voice %d\n", stream, fmod_call(30, play, 3));
    const u32 pos[1] = {stream};
    kprint("demo: fmod stream position %d ms\n", fmod_call(41, pos, 1));
    fmod_wait_deferred(134);
}
