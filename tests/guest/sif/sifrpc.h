/* A small SIF client for test programs, written from the link's protocol:
   command packets go to the IOP's command buffer through the SIF DMA system
   call; the IOP's answers arrive one at a time in a receive buffer that the
   program announces, each raising the SIF0 DMA channel (5), whose handler
   here takes RPC ends and the file server's done commands. */
#pragma once
#include "klib.h"

#define SIF_CMD_BUF 0x1F000u
#define SIF_SET_EE_BUF 0x80000000u
#define SIF_SET_SREG 0x80000001u
#define SIF_INIT 0x80000002u
#define SIF_RPC_END 0x80000008u
#define SIF_RPC_BIND 0x80000009u
#define SIF_RPC_CALL 0x8000000Au
#define SIF_FILEIO_DONE 0x80000011u

struct sif_client {
    volatile u32 done;
    volatile u32 server;
    volatile u32 buf;
    u32 unused;
};

static u32 sif_rx[32] __attribute__((aligned(64)));
static u32 sif_pkt[32] __attribute__((aligned(64)));
static u32 sif_list[8] __attribute__((aligned(16)));
static u8 sif_stage[1024] __attribute__((aligned(64)));
static int sif_sema;
static volatile u32 sif_answered_init;
static volatile u32 sif_fileio_done;
/* Commands of the user's own ids (bit 31 clear) go to this hook, when set. */
static void (*sif_user_command)(const u32* rx);

/* Commands of the program's own, and binds and calls of IOP code to the
   program's own servers: seen here first. */
static void (*sif_user_hook)(const u32* packet);

static int sif_on_dma(int channel) {
    (void)channel;
    u32 cid = sif_rx[2];
#ifdef SIF_REARM
    /* As the console's own SIF libraries do: start SIF0 again (chain mode,
       tag interrupt) for the next packet before taking this one. */
    *(volatile u32*)0x1000C000 = 0x184;
#endif
    if (sif_user_hook && (!(cid & 0x80000000u) || cid == SIF_RPC_BIND || cid == SIF_RPC_CALL)) sif_user_hook(sif_rx);
    if (cid == SIF_RPC_END) {
        struct sif_client* c = (struct sif_client*)sif_rx[4 + 3];
        /* Only a bind names the server and its buffer; a call's end
           carries no buffers. */
        if (sif_rx[4 + 4] == SIF_RPC_BIND) c->server = sif_rx[4 + 5], c->buf = sif_rx[4 + 6];
        c->done = 1;
        iSignalSema(sif_sema);
    } else if (cid == SIF_SET_SREG) {
        sif_answered_init = 1;
        iSignalSema(sif_sema);
    } else if (cid == SIF_FILEIO_DONE) {
        sif_fileio_done++;
    } else if (!(cid & 0x80000000u) && sif_user_command) {
        sif_user_command(sif_rx);
    }
    return 0;
}

static int sif_dma(u32 n) { return ksys(119, (u32)sif_list, n, 0, 0); }

/* Sends the packet in sif_pkt, after an optional data transfer. */
static void sif_send(u32 words, u32 data_src, u32 data_dst, u32 data_size) {
    u32 n = 0;
    sif_pkt[0] = 16 + 4 * words;
    sif_pkt[1] = 0;
    if (data_size) {
        sif_list[0] = data_src, sif_list[1] = data_dst, sif_list[2] = data_size, sif_list[3] = 0;
        n = 1;
    }
    sif_list[4 * n] = (u32)sif_pkt, sif_list[4 * n + 1] = SIF_CMD_BUF, sif_list[4 * n + 2] = sif_pkt[0];
    sif_list[4 * n + 3] = 0;
    sif_dma(n + 1);
}

static void sif_init(void) {
    struct sema_param p = {0, 1000, 0, 0, 0, 0};
    sif_sema = CreateSema(&p);
    AddDmacHandler(5, sif_on_dma, 0);
    EnableDmac(5);
    sif_pkt[2] = SIF_SET_EE_BUF, sif_pkt[3] = 0, sif_pkt[4] = (u32)sif_rx;
    sif_send(1, 0, 0, 0);
    sif_pkt[2] = SIF_INIT, sif_pkt[3] = 0;
    sif_send(0, 0, 0, 0);
    while (!sif_answered_init) WaitSema(sif_sema);
}

static void sif_wait(struct sif_client* c) {
    while (!c->done) WaitSema(sif_sema);
}

static u32 sif_bind(struct sif_client* c, u32 server_id) {
    c->done = 0;
    sif_pkt[2] = SIF_RPC_BIND, sif_pkt[3] = 0;
    sif_pkt[4] = 0, sif_pkt[5] = (u32)sif_pkt, sif_pkt[6] = 0, sif_pkt[7] = (u32)c, sif_pkt[8] = server_id;
    sif_send(5, 0, 0, 0);
    sif_wait(c);
    return c->server;
}

/* The request goes through a staging copy into the server's data area. */
static void sif_call(struct sif_client* c, u32 fno, const void* send, u32 send_size, void* recv, u32 recv_size) {
    u32 server = c->server, buf = c->buf;
    if (send_size > sizeof sif_stage) send_size = sizeof sif_stage;
    memcpy(sif_stage, send, send_size);
    c->done = 0;
    sif_pkt[2] = SIF_RPC_CALL, sif_pkt[3] = 0;
    sif_pkt[4] = 0, sif_pkt[5] = (u32)sif_pkt, sif_pkt[6] = 0, sif_pkt[7] = (u32)c;
    sif_pkt[8] = fno, sif_pkt[9] = send_size, sif_pkt[10] = (u32)recv, sif_pkt[11] = recv_size;
    sif_pkt[12] = 0, sif_pkt[13] = server;
    sif_send(10, (u32)sif_stage, buf, send_size);
    sif_wait(c);
}

/* The file server: requests of words, answers in the reply record. */
static struct sif_client fio;
static u32 fio_req[80] __attribute__((aligned(64)));
static u32 fio_reply[32] __attribute__((aligned(64)));
static u32 fio_ack[4] __attribute__((aligned(64)));

static u32 fio_strlen(const char* s) {
    u32 n = 0;
    while (s[n]) n++;
    return n;
}

static void fio_call(u32 fno, u32 name_at, const char* name) {
    u32 size = 24;
    if (name) {
        u32 n = fio_strlen(name);
        memcpy((u8*)fio_req + name_at, name, n + 1);
        size = name_at + n + 1;
    }
    fio_reply[4] = 0x7FFFFFFF;
    sif_call(&fio, fno, fio_req, (size + 3) & ~3u, fio_ack, sizeof fio_ack);
}

/* Binds the server and announces the reply record; the version digits. */
static u32 fio_init(void) {
    sif_bind(&fio, 0x80000001u);
    memset(fio_req, 0, sizeof fio_req);
    fio_req[0] = (u32)fio_reply;
    sif_call(&fio, 255, fio_req, 16, fio_ack, sizeof fio_ack);
    return fio_ack[0];
}

static int fio_open(const char* name, u32 flags) {
    memset(fio_req, 0, sizeof fio_req);
    fio_req[3] = flags;
    fio_call(0, 20, name);
    return (int)fio_reply[4];
}
static int fio_close(int fd) {
    memset(fio_req, 0, sizeof fio_req);
    fio_req[3] = (u32)fd;
    fio_call(1, 0, 0);
    return (int)fio_reply[4];
}
static int fio_read(int fd, void* buf, u32 size) {
    memset(fio_req, 0, sizeof fio_req);
    fio_req[3] = (u32)fd, fio_req[4] = (u32)buf, fio_req[5] = size;
    fio_call(2, 0, 0);
    return (int)fio_reply[4];
}
static int fio_lseek(int fd, int offset, u32 whence) {
    memset(fio_req, 0, sizeof fio_req);
    fio_req[3] = (u32)fd, fio_req[4] = (u32)offset, fio_req[5] = whence;
    fio_call(4, 0, 0);
    return (int)fio_reply[4];
}
/* The stat record's mode and size land in the two words given. */
static int fio_getstat(const char* name, u32* mode, u32* size) {
    memset(fio_req, 0, sizeof fio_req);
    fio_call(12, 16, name);
    *mode = fio_reply[6];
    *size = fio_reply[8];
    return (int)fio_reply[4];
}
