/* The demo's part with the IOP code on the SIF: the demo module's own RPC
   server, called once it has registered it, which reads a word of EE memory,
   sends a command back and writes EE memory by DMA; a command of the
   program's own to the module; and the sound driver's commands, which
   upload a looping sine, set up voice 0 of core 0 and key it on (440 Hz),
   then run the module's handler of user command 0x9000 on the driver's
   thread. Included by demo.c, which calls demo_sif once and demo_sif_pad
   when pad 1 changes. */
#define DEMO_SERVER 0x0DE70001u
#define SDR_SERVER 0x80000701u

static struct sif_client demo_srv, sdr;
static u32 srv_req[8] __attribute__((aligned(64)));
static u32 srv_ans[4] __attribute__((aligned(64)));
static u32 sdr_req[8] __attribute__((aligned(64)));
static u32 sdr_ans[4] __attribute__((aligned(64)));
static u32 dma_target[4] __attribute__((aligned(64)));
static volatile u32 ee_word = 0xC0DE0440u;
static volatile u32 iop_cmd_word;

/* Two ADPCM blocks (filter 0, shift 2) of one period of a sine, 56 samples,
   the first block the loop start, the second the end that repeats. */
static const u8 sine_blocks[32] __attribute__((aligned(16))) = {
    0x02, 0x04, 0x10, 0x22, 0x43, 0x54, 0x65, 0x76, 0x77, 0x77, 0x77, 0x66, 0x55, 0x44, 0x23, 0x12,
    0x02, 0x03, 0xF0, 0xEE, 0xCD, 0xBC, 0xAB, 0x9A, 0x99, 0x99, 0x99, 0xAA, 0xBB, 0xCC, 0xED, 0xFE,
};

/* The demo's own server, which the module binds and calls: answered here,
   in the SIF handler, with the answer written into the module's receive
   buffer and the end sent to the IOP, from buffers of the handler's own. */
static u32 srv_pkt[16] __attribute__((aligned(64)));
static u32 srv_list[8] __attribute__((aligned(16)));
static u32 srv_data[16] __attribute__((aligned(64)));
static u32 srv_answer[4] __attribute__((aligned(64)));
static volatile u32 srv_calls;

/* The module's call of fno 5 comes once a frame and is answered at the
   next vertical blank, with the EE address of the module's DMA target. */
static u32 tick_call[16];
static volatile u32 tick_waiting;
static u32 tick_pkt[16] __attribute__((aligned(64)));
static u32 tick_list[8] __attribute__((aligned(16)));
static u32 tick_answer[4] __attribute__((aligned(64)));
static u8 tick_target[0x200000] __attribute__((aligned(64)));

static void on_iop_command(const u32* packet) {
    const u32 cid = packet[2];
    if (cid == 0x13) iop_cmd_word = packet[4];
    if (cid == SIF_RPC_CALL && packet[8] == 5) {
        memcpy(tick_call, packet, sizeof tick_call);
        tick_waiting = 1;
        return;
    }
    if (cid != SIF_RPC_BIND && cid != SIF_RPC_CALL) return;
    u32 n = 0;
    if (cid == SIF_RPC_CALL) {
        srv_answer[0] = srv_data[0] ^ 0xEE000000u;
        srv_calls++;
        srv_list[0] = (u32)srv_answer, srv_list[1] = packet[10];
        srv_list[2] = packet[11] < sizeof srv_answer ? packet[11] : sizeof srv_answer, srv_list[3] = 0;
        n = 1;
    }
    srv_pkt[0] = 48, srv_pkt[1] = 0, srv_pkt[2] = SIF_RPC_END, srv_pkt[3] = 0;
    srv_pkt[4] = packet[5], srv_pkt[5] = packet[6], srv_pkt[6] = 0, srv_pkt[7] = packet[7];
    srv_pkt[8] = cid, srv_pkt[9] = (u32)srv_data, srv_pkt[10] = (u32)srv_data, srv_pkt[11] = (u32)srv_data;
    srv_list[4 * n] = (u32)srv_pkt, srv_list[4 * n + 1] = SIF_CMD_BUF, srv_list[4 * n + 2] = 48;
    srv_list[4 * n + 3] = 0;
    ksys(119, (u32)srv_list, n + 1, 0, 0);
}

static u32 sdr_cmd(u32 command, u32 w1, u32 w2, u32 w3, u32 w4, u32 w5) {
    sdr_req[0] = 0, sdr_req[1] = w1, sdr_req[2] = w2, sdr_req[3] = w3, sdr_req[4] = w4, sdr_req[5] = w5;
    sif_call(&sdr, command, sdr_req, 32, sdr_ans, 4);
    return sdr_ans[0];
}

static u32 voice_id(u32 code) { return code << 8; }

static void demo_sif(void) {
    sif_user_hook = on_iop_command;
    /* The module's thread registers the server once it runs: bind until then. */
    u32 tries = 0;
    while (!sif_bind(&demo_srv, DEMO_SERVER) && ++tries < 10000) {
    }
    sif_pkt[2] = 0x12, sif_pkt[3] = 0, sif_pkt[4] = 0xABCD0012u;
    sif_send(1, 0, 0, 0);
    srv_req[0] = (u32)&ee_word, srv_req[1] = (u32)dma_target;
    sif_call(&demo_srv, 1, srv_req, 16, srv_ans, 4);
    for (u32 i = 0; i < 100000 && !iop_cmd_word; ++i) {
    }
    kprint("demo: IOP server answered %x after %d binds; its command said %x, its DMA wrote %x %x\n", srv_ans[0],
           tries + 1, iop_cmd_word, dma_target[0], dma_target[2]);

    sif_bind(&sdr, SDR_SERVER);
    sif_list[0] = (u32)sine_blocks, sif_list[1] = 0x1F400, sif_list[2] = sizeof sine_blocks, sif_list[3] = 0;
    sif_dma(1);
    sdr_cmd(0x8010, voice_id(0x09), 0x3FFF, 0, 0, 0); /* master volume */
    sdr_cmd(0x8010, voice_id(0x0A), 0x3FFF, 0, 0, 0);
    const u32 sent = sdr_cmd(0x80D0, 0, 0, 0x1F400, 0x10000, sizeof sine_blocks);
    sdr_cmd(0x8050, voice_id(0x20), 0x10000, 0, 0, 0);
    sdr_cmd(0x8010, voice_id(0x02), 2103, 0, 0, 0); /* 48000 * 2103 / 4096 / 56 = 440.1 Hz */
    sdr_cmd(0x8010, voice_id(0x03), 0x000F, 0, 0, 0);
    sdr_cmd(0x8010, voice_id(0x04), 0x1FC0, 0, 0, 0);
    sdr_cmd(0x8010, voice_id(0x00), 0x3000, 0, 0, 0);
    sdr_cmd(0x8010, voice_id(0x01), 0x3000, 0, 0, 0);
    sdr_cmd(0x8030, 0x1500, 1, 0, 0, 0); /* key on */
    const u32 user = sdr_cmd(0x9000, 0x440, 0, 0, 0, 0);
    kprint("demo: sound driver took %d bytes of the sine and answered %x to command 9000; a 440 Hz tone plays\n",
           sent, user);
    for (u32 i = 0; i < 20000000 && !srv_calls; ++i) {
    }
    kprint("demo: the module called the demo's own server %d time(s)\n", srv_calls);
}

/* When the demo sees pad 1 change, the module reads it through SIO2. */
static void demo_sif_pad(void) {
    if (demo_srv.server) sif_call(&demo_srv, 2, srv_req, 16, 0, 0);
}

/* At each vertical blank: the module's waiting call gets its answer. */
static void demo_sif_frame(void) {
    if (!tick_waiting) return;
    tick_waiting = 0;
    tick_answer[0] = srv_data[0] ^ 0x7000u, tick_answer[1] = (u32)tick_target;
    tick_list[0] = (u32)tick_answer, tick_list[1] = tick_call[10], tick_list[2] = 8, tick_list[3] = 0;
    tick_pkt[0] = 48, tick_pkt[1] = 0, tick_pkt[2] = SIF_RPC_END, tick_pkt[3] = 0;
    tick_pkt[4] = tick_call[5], tick_pkt[5] = tick_call[6], tick_pkt[6] = 0, tick_pkt[7] = tick_call[7];
    tick_pkt[8] = SIF_RPC_CALL, tick_pkt[9] = (u32)srv_data, tick_pkt[10] = 0, tick_pkt[11] = 0;
    tick_list[4] = (u32)tick_pkt, tick_list[5] = SIF_CMD_BUF, tick_list[6] = 48, tick_list[7] = 0;
    ksys(119, (u32)tick_list, 2, 0, 0);
}
