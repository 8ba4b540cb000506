/* The demo disc's program: it greets, then counts vertical blanks through a
   kernel interrupt handler and a semaphore and reports once a second. */
#include "guest.h"

static int sys(int n, u32 a0, u32 a1, u32 a2, u32 a3) {
    register int v1 __asm__("v1") = n;
    register u32 r4 __asm__("a0") = a0;
    register u32 r5 __asm__("a1") = a1;
    register u32 r6 __asm__("a2") = a2;
    register u32 r7 __asm__("a3") = a3;
    register int v0 __asm__("v0");
    __asm__ volatile("syscall" : "=r"(v0) : "r"(v1), "r"(r4), "r"(r5), "r"(r6), "r"(r7) : "memory");
    return v0;
}

#define PRINT 117
#define ADD_INTC_HANDLER 16
#define ENABLE_INTC 20
#define CREATE_SEMA 64
#define SIGNAL_SEMA_I 67 /* the interrupt-context form (iSignalSema) */
#define WAIT_SEMA 68
#define INTC_VBLANK_START 2

struct sema_param {
    int count, max_count, init_count, wait_threads;
    u32 attr, option;
};

static int vblank_sema;

static int on_vblank(int cause) {
    (void)cause;
    sys(SIGNAL_SEMA_I, (u32)vblank_sema, 0, 0, 0);
    return -1; /* let other handlers run too */
}

int main(void) {
    sys(PRINT, (u32)"demo: hello from the Zandolin 2 demo disc\n", 0, 0, 0);
    struct sema_param p = {0, 1000, 0, 0, 0, 0};
    vblank_sema = sys(CREATE_SEMA, (u32)&p, 0, 0, 0);
    sys(ADD_INTC_HANDLER, INTC_VBLANK_START, (u32)on_vblank, 0, 0);
    sys(ENABLE_INTC, INTC_VBLANK_START, 0, 0, 0);
    for (u32 frame = 1;; ++frame) {
        sys(WAIT_SEMA, (u32)vblank_sema, 0, 0, 0);
        if (frame % 60 == 0) sys(PRINT, (u32)"demo: %d seconds\n", frame / 60, 0, 0);
    }
}
