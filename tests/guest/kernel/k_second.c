/* The program that k_loadexec loads from the disc. */
#include "klib.h"

static u32 args[32];

int main(void) {
    SetupThread(0, (void*)0xFFFFFFFF, 0x4000, args, 0);
    kprint("second program from the disc: argc %d: %s %s %s\n", args[0], (char*)args[1], (char*)args[2],
           (char*)args[3]);
    for (;;) SleepThread();
}
