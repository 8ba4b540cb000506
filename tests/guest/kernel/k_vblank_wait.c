/* Waits for vertical blanks for ever by polling a counter that its
   interrupt handler steps: the idle loop that the spin probe skips. */
#include "klib.h"

static volatile u32 frames;

static int on_vblank(int cause) {
    (void)cause;
    frames++;
    return 0;
}

int main(void) {
    AddIntcHandler(INTC_VBLANK_START, on_vblank, 0);
    EnableIntc(INTC_VBLANK_START);
    for (;;) {
        u32 seen = frames;
        while (frames == seen) {
        }
    }
}
