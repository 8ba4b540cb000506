/* Memory cards from a test program, written from the servers' protocols:
   the controller manager (0x80001300) with a pad socket and a card socket
   and the card's page commands, and the folder card server (0x80000400).
   A save is one 512-byte page of the raw card (magic, counter, a stamp
   that fills the page, a checksum of all the words before it) written
   through the safe write, and 16 bytes of /ZANDOLIN/SAVE.DAT on the folder
   card (magic, counter, its complement, their sum), written in place so the
   file is never empty between two saves. */
#pragma once
#include "sifrpc.h"

#define CARD_MAGIC 0x56534C5Au /* "ZLSV" */
#define CARD_SAVE_PAGE 256     /* block 16 */

static struct sif_client dbc_client, mcs_client;
static u32 dbc_req[160] __attribute__((aligned(64)));
static u32 dbc_ans[64] __attribute__((aligned(64)));
static u8 card_buf0[1024] __attribute__((aligned(64)));
static u8 card_buf1[256] __attribute__((aligned(64)));
static u8 dbc_pad0[128] __attribute__((aligned(64)));
static u8 dbc_pad1[128] __attribute__((aligned(64)));
static u32 mcs_req[64] __attribute__((aligned(64)));
static u32 mcs_ans[16] __attribute__((aligned(64)));
static u32 card_page[128] __attribute__((aligned(64)));
static u32 folder_save[4] __attribute__((aligned(64)));

static void cards_bind(void) {
    sif_bind(&dbc_client, 0x80001300u);
    sif_bind(&mcs_client, 0x80000400u);
}

/* A socket: the index or a negative error. */
static int dbc_open(u32 flags, u32 type, u32 port, void* a, void* b) {
    memset(dbc_req, 0, 48);
    dbc_req[0] = flags, dbc_req[1] = type, dbc_req[2] = port;
    dbc_req[10] = (u32)a, dbc_req[11] = (u32)b;
    sif_call(&dbc_client, 0x1301, dbc_req, 48, dbc_ans, 48);
    return (int)dbc_ans[9];
}

/* A card command with the page parameters (start, count, ECC on) and data. */
static int card_cmd(int sock, u32 c, int start, int count, const void* data, u32 n) {
    const int p[10] = {start, count, 512, 16, 16384, 1022, 1023, 0, 0, 1};
    memset(dbc_req, 0, 52);
    dbc_req[0] = (u32)sock, dbc_req[1] = c;
    memcpy(dbc_req + 3, p, 40);
    if (n) memcpy((u8*)dbc_req + 52, data, n);
    sif_call(&dbc_client, 0x1319, dbc_req, 52 + n, dbc_ans, 144);
    return (int)dbc_ans[35];
}

static u32 page_sum(const u32* w) {
    u32 s = 0;
    for (int i = 0; i < 127; ++i) s = s * 31 + w[i];
    return s;
}

/* The saved counter, 0 when the page holds no whole save. */
static u32 raw_load(int sock) {
    if (card_cmd(sock, 1, CARD_SAVE_PAGE, 1, 0, 0) != 1) return 0;
    const u32* w = (const u32*)(card_buf0 + 128);
    if (w[0] != CARD_MAGIC || page_sum(w) != w[127]) return 0;
    for (int i = 2; i < 127; ++i)
        if (w[i] != w[1] * 2654435761u + (u32)i) return 0;
    return w[1];
}

static int raw_store(int sock, u32 n) {
    card_page[0] = CARD_MAGIC, card_page[1] = n;
    for (int i = 2; i < 127; ++i) card_page[i] = n * 2654435761u + (u32)i;
    card_page[127] = page_sum(card_page);
    return card_cmd(sock, 2, CARD_SAVE_PAGE, 1, card_page, 512);
}

static int mcs_call(u32 fno, u32 w0, u32 w2, u32 w3, u32 w6, const char* name) {
    memset(mcs_req, 0, sizeof mcs_req);
    mcs_req[0] = w0, mcs_req[2] = w2, mcs_req[3] = w3, mcs_req[6] = w6;
    u32 size = 64;
    if (name) {
        u32 k = 0;
        while (name[k]) k++;
        memcpy((u8*)mcs_req + 20, name, k + 1);
    }
    sif_call(&mcs_client, fno, mcs_req, size + 32, mcs_ans, 16);
    return (int)mcs_ans[0];
}

static u32 folder_load(void) {
    int fd = mcs_call(2, 0, 1, 0, 0, "/ZANDOLIN/SAVE.DAT");
    if (fd < 0) return 0;
    int got = mcs_call(5, (u32)fd, 0, 16, (u32)folder_save, 0);
    mcs_call(3, (u32)fd, 0, 0, 0, 0);
    if (got != 16 || folder_save[0] != CARD_MAGIC || folder_save[2] != ~folder_save[1] ||
        folder_save[3] != folder_save[0] + folder_save[1] + folder_save[2])
        return 0;
    return folder_save[1];
}

static int folder_store(u32 n) {
    mcs_call(2, 0, 0x40, 0, 0, "/ZANDOLIN");
    int fd = mcs_call(2, 0, 0x200 | 2, 0, 0, "/ZANDOLIN/SAVE.DAT");
    if (fd < 0) return fd;
    folder_save[0] = CARD_MAGIC, folder_save[1] = n, folder_save[2] = ~n;
    folder_save[3] = folder_save[0] + folder_save[1] + folder_save[2];
    int r = mcs_call(6, (u32)fd, 0, 16, (u32)folder_save, 0);
    mcs_call(3, (u32)fd, 0, 0, 0, 0);
    return r;
}

/* The buttons of the pad socket's newer buffer (the frame count in its last word). */
static u32 dbc_pad_buttons(void) {
    const u8* b = *(const u32*)(dbc_pad1 + 124) > *(const u32*)(dbc_pad0 + 124) ? dbc_pad1 : dbc_pad0;
    return ~(b[28] | (u32)b[29] << 8) & 0xFFFF;
}
