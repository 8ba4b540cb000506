/* ExecPS2 starting a new program: the kernel is reset around the calling
   thread, the arguments reach the new program through SetupThread. */
#include "klib.h"

static u8 stack[0x1000] __attribute__((aligned(16)));
static u32 args[32];

static void idle(void* arg) { (void)arg; SleepThread(); }

static void second(void) {
    SetupThread(0, (void*)0xFFFFFFFF, 0x4000, args, 0);
    kprint("second program: thread %d, argc %d, %s %s\n", GetThreadId(), args[0], (char*)args[1], (char*)args[2]);
    struct sema_param sp = {0, 1, 0, 0, 0, 0};
    kprint("semaphores start again at %d; thread slot 2 is free: %d\n", CreateSema(&sp), ReferThreadStatus(2, 0));
    for (;;) SleepThread();
}

int main(void) {
    struct sema_param sp = {0, 1, 0, 0, 0, 0};
    CreateSema(&sp);
    kprint("first program: sema %d\n", CreateSema(&sp));
    struct thread_param p = {0, idle, stack, sizeof stack, 0, 30, 0, 0, 0};
    StartThread(CreateThread(&p), 0);
    static char* argv[] = {"alpha", "beta"};
    ExecPS2((void*)second, 0, 2, argv);
    kprint("ExecPS2 returned\n");
    return 1;
}
