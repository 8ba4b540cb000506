/* The demo disc's program: it greets, then counts vertical blanks through a
   kernel interrupt handler and a semaphore and reports once a second. */
#include "klib.h"

static int vblank_sema;

static int on_vblank(int cause) {
    (void)cause;
    iSignalSema(vblank_sema);
    return 0;
}

int main(void) {
    kprint("demo: hello from the Zandolin 2 demo disc\n");
    struct sema_param p = {0, 1000, 0, 0, 0, 0};
    vblank_sema = CreateSema(&p);
    AddIntcHandler(INTC_VBLANK_START, on_vblank, 0);
    EnableIntc(INTC_VBLANK_START);
    for (u32 frame = 1;; ++frame) {
        WaitSema(vblank_sema);
        if (frame % 60 == 0) kprint("demo: %d seconds\n", frame / 60);
    }
}
