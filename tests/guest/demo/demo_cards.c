/* The demo's memory cards, included by demo.c so that it shares the SIF
   client: a pad socket and a card socket on the controller manager, a save
   counter on the raw card in port 0 and another in /ZANDOLIN/SAVE.DAT on
   the folder card, each one more than the run before found; then every
   frame the manager's pad buttons when they change. */
#include "cardrpc.h"

static int demo_card_sock = -1;

static void demo_cards(u32 frame) {
    static u32 shown = ~0u;
    if (frame == 0) {
        cards_bind();
        int pad = dbc_open(2, 1, 0, dbc_pad0, dbc_pad1);
        demo_card_sock = dbc_open(1, 2, 0, card_buf0, card_buf1);
        kprint("demo: controller manager sockets pad %d card %d\n", pad, demo_card_sock);
        card_cmd(demo_card_sock, 13, 0, 0, 0, 0);
        int state = card_cmd(demo_card_sock, 4, 0, 0, 0, 0);
        u32 n = raw_load(demo_card_sock) + 1;
        int r = raw_store(demo_card_sock, n);
        kprint("demo: raw card (state %d) save %d, written %d\n", state, n, r);
        u32 m = folder_load() + 1;
        r = folder_store(m);
        kprint("demo: folder card save %d, written %d\n", m, r);
        return;
    }
    if (dbc_pad_buttons() != shown) {
        shown = dbc_pad_buttons();
        kprint("demo: manager pad buttons %04x\n", shown);
    }
}
