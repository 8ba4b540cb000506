// The demo module's part on the SIF: an RPC server on a thread of its own,
// a handler of a command from the EE, a handler of the sound driver's user
// command 0x9000, and, when the EE calls the server, a read of EE memory,
// pad 1 read through SIO2, a command sent to the EE and a DMA into EE
// memory whose completion runs a callback.
int sceSifSetRpcQueue(void *qd, int thread);
int sceSifRegisterRpc(void *sd, int sid, void *(*func)(int, void *, int), void *buf, void *cfunc, void *cbuf,
                      void *qd);
int sceSifRpcLoop(void *qd);
void *sceSifSetCmdBuffer(void *table, int entries);
int sceSifAddCmdHandler(int cid, void (*func)(void *, void *), void *arg);
unsigned sceSifSendCmd(int cid, void *packet, int psize, void *src, void *dst, int size);
int sceSifGetOtherData(void *rec, void *src, void *dst, int size, int mode);
int sceSifSetDmaIntr(void *list, int count, void (*func)(void *), void *arg);
int sdrSetUserCommandFunction(int command, int (*func)(int, void *));
int sio2_transfer(void *record);
int sceSifBindRpc(void *client, int sid, int mode);
int sceSifCallRpc(void *client, int fno, int mode, void *send, int ssize, void *recv, int rsize, void *end,
                  void *arg);
int DelayThread(int usec);

#define DEMO_SERVER 0x0DE70001

static unsigned rpc_qd[8], rpc_sd[20];
static unsigned rpc_buf[64] __attribute__((aligned(16)));
static unsigned cmd_table[2 * 32];
static unsigned to_ee[8] __attribute__((aligned(16)));
static unsigned dma_words[4] __attribute__((aligned(16)));
static unsigned dma_list[4] __attribute__((aligned(16)));
static unsigned other_rec[4], other_words[4];
static unsigned sio2_rec[36];
static unsigned char sio2_send[8], sio2_recv[8];

static volatile int ee_ready;
static volatile int ticks_done;
static unsigned tick_list[4] __attribute__((aligned(16)));

static void tick_done(void *arg) {
    (void)arg;
    ticks_done++;
}
static unsigned ee_client[16] __attribute__((aligned(16)));
static unsigned ee_send[4] __attribute__((aligned(16))), ee_recv[4] __attribute__((aligned(16)));

// Calls the EE program's own server once the EE has spoken: binds until it
// is there, then one call that waits for its answer.
static void ee_client_thread(void *arg) {
    (void)arg;
    for (int i = 0; i < 1000 && !ee_ready; ++i) DelayThread(1000);
    for (int i = 0; i < 100; ++i) {
        sceSifBindRpc(ee_client, 0x0EE00001, 0);
        if (ee_client[9]) break;
        DelayThread(1000);
    }
    ee_send[0] = 0x12345678;
    sceSifCallRpc(ee_client, 3, 0, ee_send, 16, ee_recv, 16, 0, 0);
    printf("demomod: the EE's server %08x answered %08x\n", 0x0EE00001, ee_recv[0]);
    // Then a call a frame, which the EE answers at its next vertical blank,
    // and every other one a DMA whose callback comes more than a frame
    // later: a waiting client and a pending callback at every frame's end.
    for (unsigned tick = 1; tick < 100000; ++tick) {
        ee_send[0] = tick;
        sceSifCallRpc(ee_client, 5, 0, ee_send, 16, ee_recv, 16, 0, 0);
        if (tick & 1) {
            tick_list[0] = 0, tick_list[1] = ee_recv[1], tick_list[2] = 0x300000, tick_list[3] = 0;
            sceSifSetDmaIntr(tick_list, 1, tick_done, 0);
        }
        if (tick % 50 == 0) printf("demomod: tick %d, %d callbacks\n", tick, ticks_done);
    }
}

static struct thread_param ee_client_param = {0x02000000, 0, ee_client_thread, 0x800, 50};

static void from_ee(void *packet, void *arg) {
    (void)arg;
    ee_ready = 1;
    printf("demomod: command %x from the EE, word %08x\n", ((unsigned *)packet)[2], ((unsigned *)packet)[4]);
}

static int sound_command(int command, void *buf) {
    printf("demomod: sound driver command %04x on thread %d, word %x\n", command, GetThreadId(),
           ((unsigned *)buf)[1]);
    return 0x5D0;
}

static void dma_done(void *arg) { printf("demomod: DMA to the EE done (%s)\n", (const char *)arg); }

// Pad 1's read-data packet, as the pad module sends it.
static void read_pad(void) {
    sio2_send[0] = 0x01, sio2_send[1] = 0x42;
    for (int i = 2; i < 5; ++i) sio2_send[i] = 0;
    sio2_rec[10] = 0 | 5 << 8 | 5 << 18;  // port 0, 5 bytes each way
    sio2_rec[11] = 0;
    sio2_rec[27] = 5, sio2_rec[28] = 5;
    sio2_rec[29] = (unsigned)sio2_send, sio2_rec[30] = (unsigned)sio2_recv;
    sio2_transfer(sio2_rec);
    printf("demomod: SIO2 pad 1 answers %02x %02x %02x, buttons %02x%02x\n", sio2_recv[0], sio2_recv[1],
           sio2_recv[2], sio2_recv[4], sio2_recv[3]);
}

static void *serve(int fno, void *data, int size) {
    unsigned *w = data;
    if (fno == 2) {  // the EE saw pad 1 change
        read_pad();
        return 0;
    }
    sceSifGetOtherData(other_rec, (void *)w[0], other_words, 16, 1);
    printf("demomod: rpc fno %d from the EE, %d bytes; EE memory holds %08x\n", fno, size, other_words[0]);
    read_pad();
    to_ee[4] = 0xD0C0FFEE;
    sceSifSendCmd(0x13, to_ee, 20, 0, 0, 0);
    dma_words[0] = 0xDA7A0001, dma_words[1] = 0xDA7A0002, dma_words[2] = other_words[0] + 1, dma_words[3] = 0;
    dma_list[0] = (unsigned)dma_words, dma_list[1] = w[1], dma_list[2] = 16, dma_list[3] = 0;
    sceSifSetDmaIntr(dma_list, 1, dma_done, "callback");
    w[0] = 0x600D0000 | fno;
    return data;
}

static void server_thread(void *arg) {
    (void)arg;
    sceSifSetRpcQueue(rpc_qd, GetThreadId());
    sceSifRegisterRpc(rpc_sd, DEMO_SERVER, serve, rpc_buf, 0, 0, rpc_qd);
    printf("demomod: rpc server %08x serves on thread %d\n", DEMO_SERVER, GetThreadId());
    sceSifRpcLoop(rpc_qd);
}

static struct thread_param server_param = {0x02000000, 0, server_thread, 0x800, 30};

static void demo_sif_start(void) {
    sceSifSetCmdBuffer(cmd_table, 32);
    sceSifAddCmdHandler(0x12, from_ee, 0);
    sdrSetUserCommandFunction(0x9000, sound_command);
    const int thread = CreateThread(&server_param);
    if (thread > 0) StartThread(thread, 0);
    const int client = CreateThread(&ee_client_param);
    if (client > 0) StartThread(client, 0);
}
