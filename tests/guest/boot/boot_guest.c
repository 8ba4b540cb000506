/* The boot tests' program: it turns the display on the way a game does (so
   that frames count as shown), then a vertical-blank handler feeds a worker
   thread through a semaphore, an alarm wakes the main thread, and both
   print as they go. Each vertical blank also reads one I/O address that no
   device answers, a new one each time, so the machine's record of unmapped
   addresses grows while it runs. It never returns. */
#include "klib.h"

#define GS_PMODE ((volatile u64*)0x12000000)
#define GS_DISPLAY2 ((volatile u64*)0x120000A0)
#define GS_BGCOLOR ((volatile u64*)0x120000E0)
#define NO_DEVICE ((volatile u32*)0x14000000)

static int vblank_sema;
static volatile u32 ticks;
static u32 sum;
static u8 worker_stack[0x4000] __attribute__((aligned(16)));

static int on_vblank(int cause) {
    (void)cause;
    ticks++;
    (void)NO_DEVICE[ticks];
    iSignalSema(vblank_sema);
    return -1;
}

static void on_alarm(int id, u32 time, void* arg) {
    (void)id;
    (void)time;
    iWakeupThread((int)(u32)arg);
}

static void worker(void* arg) {
    (void)arg;
    for (;;) {
        WaitSema(vblank_sema);
        sum = sum * 31 + ticks;
        if (ticks % 100 == 0) kprint("boot: worker at vblank %d, sum %x\n", ticks, sum);
    }
}

int main(void) {
    kprint("boot: main thread %d running\n", GetThreadId());
    *GS_PMODE = 0x0000000000008066ull;      /* circuit 2 on */
    *GS_DISPLAY2 = 0x001BF9FF01800000ull;   /* 640 x 448: DW 2559, MAGH 3, DH 447 */
    *GS_BGCOLOR = 0x00402010ull;

    struct sema_param sp = {0, 1000, 0, 0, 0, 0};
    vblank_sema = CreateSema(&sp);
    AddIntcHandler(INTC_VBLANK_START, on_vblank, 0);
    EnableIntc(INTC_VBLANK_START);

    struct thread_param tp = {0, worker, worker_stack, sizeof worker_stack, 0, 10, 10, 0, 0};
    int t = CreateThread(&tp);
    StartThread(t, 0);
    kprint("boot: worker thread %d started\n", t);

    int self = GetThreadId();
    ChangeThreadPriority(self, 20);
    for (u32 round = 1;; ++round) {
        SetAlarm(262, on_alarm, (void*)(u32)self);
        SleepThread();
        if (round % 50 == 0) kprint("boot: main woke %d times\n", round);
    }
}
