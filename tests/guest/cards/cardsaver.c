/* Saves to both memory cards without a pause, for the tests that stop the
   runner at random: at start it finishes a safe write that was cut short,
   reads both saves and prints them, then saves counter after counter to the
   raw card and to /ZANDOLIN/SAVE.DAT on the folder card, four of each a
   frame (a host that syncs each folder save would otherwise spend seconds
   on one frame). */
/* The SIF client's file-server helpers and the pad reader go unused here. */
#pragma GCC diagnostic ignored "-Wunused-function"
#include "klib.h"
#include "sifrpc.h"
#include "cardrpc.h"

#define GS_PMODE ((volatile u64*)0x12000000)
#define GS_DISPFB2 ((volatile u64*)0x12000090)
#define GS_DISPLAY2 ((volatile u64*)0x120000A0)

static int vblank_sema;

static int on_vblank(int cause) {
    (void)cause;
    iSignalSema(vblank_sema);
    return 0;
}

int main(void) {
    sif_init();
    /* A display, so that the host counts frames for its snapshot and
       rollback tests. */
    *GS_PMODE = 0x0000000000008066ull;
    *GS_DISPFB2 = 10ull << 9;
    *GS_DISPLAY2 = 0x001BF9FF01800000ull;
    struct sema_param p = {0, 1000, 0, 0, 0, 0};
    vblank_sema = CreateSema(&p);
    AddIntcHandler(INTC_VBLANK_START, on_vblank, 0);
    EnableIntc(INTC_VBLANK_START);
    cards_bind();
    int sock = dbc_open(1, 2, 0, card_buf0, card_buf1);
    card_cmd(sock, 13, 0, 0, 0, 0);
    card_cmd(sock, 4, 0, 0, 0, 0);
    card_cmd(sock, 6, 0, 0, 0, 0);
    u32 raw = raw_load(sock), folder = folder_load();
    kprint("saver: found raw %d folder %d\n", raw, folder);
    for (u32 n = 1;; ++n) {
        if (n % 4 == 0) WaitSema(vblank_sema);
        if (raw_store(sock, raw + 1) == 1) raw++;
        if (folder_store(folder + 1) == 16) folder++;
        if ((raw & 63) == 0) kprint("saver: at raw %d folder %d\n", raw, folder);
    }
}
