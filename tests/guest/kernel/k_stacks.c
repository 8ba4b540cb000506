/* More started threads than the machine has coroutine stacks. */
#include "klib.h"

static u8 stack[0x100] __attribute__((aligned(16)));

static void blocker(void* arg) { (void)arg; SleepThread(); }

int main(void) {
    ChangeThreadPriority(0, 50);
    struct thread_param p = {0, blocker, stack, sizeof stack, 0, 10, 0, 0, 0};
    for (int i = 0; i < 100; ++i) {
        int t = CreateThread(&p);
        kprint("thread %d\n", t);
        StartThread(t, 0);
    }
    return 0;
}
