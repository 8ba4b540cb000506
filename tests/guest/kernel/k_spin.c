/* Busy waits: on a RAM word that an interrupt handler sets, and on the
   vertical-blank handler's counter. The guest-visible result is the same
   whether the loops are skipped or run lap by lap. */
#include "klib.h"

static volatile u32 flag;
static volatile u32 frames;

static int on_vblank(int cause) {
    (void)cause;
    frames++;
    if (frames == 3) flag = 1;
    return 0;
}

int main(void) {
    AddIntcHandler(INTC_VBLANK_START, on_vblank, 0);
    EnableIntc(INTC_VBLANK_START);
    while (!flag) {
    }
    kprint("flag set at frame %d\n", frames);
    u32 until = frames + 2;
    while (frames < until) {
    }
    kprint("waited to frame %d\n", frames);
    return 0;
}
