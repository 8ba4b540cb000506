/* The demo's ADX stream: a sine of 1 kHz in 16-bit PCM, played by the IOP's
   stream player (RPC server 0x90000200) as a game plays its decoded ADX. The
   EE creates two DTX work areas (commands and the SJ pump), an SJ and a mono
   player; it puts eight chunks of the sine into IOP memory once, hands them
   to the SJ, starts the player at 48 kHz on the left, and every vertical
   blank sends the pump's block, whose answer gives back the bytes the
   player took; a chunk whose bytes have all come back is handed over again.
   Included by demo.c, which has the SIF client. */

#define ADX_SERVER 0x90000200u
#define ADX_CHUNKS 8
#define ADX_CHUNK 4800                /* 2400 samples: 50 periods of 1 kHz at 48 kHz */
#define ADX_STRIDE 5120               /* a gap between chunks keeps them apart in the SJ */
#define ADX_IOP_PCM 0x400000u         /* in the IOP's host-buffer area */
#define ADX_IOP_PUMP 0x3F0000u
#define ADX_IOP_CMD 0x3F1000u
#define ADX_AREA (16 + 16 * 16 + 4)   /* room for 16 entries */
#define ADX_SJ_ID 0x55
#define ADX_SJX 0x77

static struct sif_client adx_rpc;
static u32 adx_req[4] __attribute__((aligned(64)));
static u32 adx_ans[4] __attribute__((aligned(64)));
static u32 adx_block[ADX_AREA / 4] __attribute__((aligned(64)));
static u32 adx_pump_ans[ADX_AREA / 4] __attribute__((aligned(64)));
static u32 adx_cmd_ans[ADX_AREA / 4] __attribute__((aligned(64)));
static short adx_pcm[ADX_CHUNK / 2] __attribute__((aligned(64)));
static u32 adx_taken[ADX_CHUNKS];
static u32 adx_player, adx_sj, adx_seq, adx_recycled;
static u32 adx_pending[ADX_CHUNKS], adx_npending;

static u32 adx_call(u32 fno, u32 q0, u32 q1, u32 q2, u32 q3) {
    adx_req[0] = q0, adx_req[1] = q1, adx_req[2] = q2, adx_req[3] = q3;
    sif_call(&adx_rpc, fno, adx_req, sizeof adx_req, adx_ans, sizeof adx_ans);
    return adx_ans[0];
}

/* One block of 16-byte entries into a DTX work area by SIF DMA; its answer
   is in EE memory when the transfer returns. */
static void adx_send(u32 iop, const u32 (*entries)[4], u32 n) {
    memset(adx_block, 0, sizeof adx_block);
    adx_block[0] = n;
    for (u32 i = 0; i < n; ++i)
        for (u32 w = 0; w < 4; ++w) adx_block[4 + 4 * i + w] = entries[i][w];
    adx_block[ADX_AREA / 4 - 1] = ++adx_seq;
    sif_list[0] = (u32)adx_block, sif_list[1] = iop, sif_list[2] = ADX_AREA, sif_list[3] = 0;
    sif_dma(1);
}

static void adx_start(void) {
    sif_bind(&adx_rpc, ADX_SERVER);
    adx_call(2, 0, (u32)adx_pump_ans, ADX_IOP_PUMP, ADX_AREA);
    adx_call(2, 1, (u32)adx_cmd_ans, ADX_IOP_CMD, ADX_AREA);
    adx_sj = adx_call(0x400, 0, ADX_SJ_ID, 0, ADX_SJX);
    adx_player = adx_call(0x408, 1, 0, ADX_SJ_ID, 0);
    /* A sine of 48 samples a period by its quarter-wave symmetry, from a
       table of sin(2 pi k / 48) for k = 0..12 at amplitude 10000. */
    static const short quarter[13] = {0, 1305, 2588, 3827, 5000, 6088, 7071, 7934, 8660, 9239, 9659, 9914, 10000};
    for (u32 i = 0; i < ADX_CHUNK / 2; ++i) {
        const u32 k = i % 48;
        const short q = k <= 12 ? quarter[k] : k <= 24 ? quarter[24 - k] : k <= 36 ? -quarter[k - 24] : -quarter[48 - k];
        adx_pcm[i] = q;
    }
    for (u32 c = 0; c < ADX_CHUNKS; ++c) {
        sif_list[0] = (u32)adx_pcm, sif_list[1] = ADX_IOP_PCM + c * ADX_STRIDE, sif_list[2] = ADX_CHUNK;
        sif_list[3] = 0;
        sif_dma(1);
        adx_pending[adx_npending++] = c;
    }
    /* Rate 48 kHz, channel 0 panned fully left, start. */
    const u32 cmds[3][4] = {{4, adx_player, 48000, 0}, {9, adx_player, 0, (u32)-15}, {2, adx_player, 1, 0}};
    adx_send(ADX_IOP_CMD, cmds, 3);
    kprint("demo: ADX stream of 1 kHz: player %d on SJ %d, answer %d\n", adx_player, adx_sj, adx_cmd_ans[0]);
}

/* Every vertical blank: the chunks waiting go to the SJ, and what the
   player took comes back. */
static void adx_frame(void) {
    u32 entries[ADX_CHUNKS][4];
    for (u32 i = 0; i < adx_npending; ++i) {
        entries[i][0] = 0;
        entries[i][1] = adx_sj;
        entries[i][2] = ADX_IOP_PCM + adx_pending[i] * ADX_STRIDE;
        entries[i][3] = ADX_CHUNK;
    }
    adx_send(ADX_IOP_PUMP, (const u32(*)[4])entries, adx_npending);
    adx_npending = 0;
    const u32 r = adx_pump_ans[0] < 16 ? adx_pump_ans[0] : 16;
    for (u32 k = 0; k < r; ++k) {
        const u32 addr = adx_pump_ans[4 + 4 * k + 2], len = adx_pump_ans[4 + 4 * k + 3];
        const u32 c = (addr - ADX_IOP_PCM) / ADX_STRIDE;
        if (c >= ADX_CHUNKS) continue;
        adx_taken[c] += len;
        if (adx_taken[c] >= ADX_CHUNK) {
            adx_taken[c] = 0;
            adx_pending[adx_npending++] = c;
            if (++adx_recycled == ADX_CHUNKS) kprint("demo: ADX chunks recycled once each\n");
        }
    }
}
