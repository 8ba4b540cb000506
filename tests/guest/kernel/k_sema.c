/* Semaphores with their results: counts, limits, the order waiters are
   woken in, forced releases and deletion. */
#include "klib.h"

/* Main first drives a semaphore of limit 2 alone, then lets three threads block on it and ends
   their waits in three ways: a signal, a forced release and the deletion. All threads share the id
   in s, and each waiter prints the result its wait ended with. */
static u8 stacks[3][0x1000] __attribute__((aligned(16)));
static int s;

static void waiter(void* arg) {
    int r = WaitSema(s);
    kprint("waiter %d woken with %d\n", (u32)arg, r);
}

int main(void) {
    struct sema_param sp = {0, 2, 1, 0, 0, 0};
    s = CreateSema(&sp);
    kprint("sema %d\n", s);
    kprint("poll %d, poll %d\n", PollSema(s), PollSema(s));
    kprint("signal %d %d %d\n", SignalSema(s), SignalSema(s), SignalSema(s));
    struct sema_param st;
    kprint("refer %d: count %d max %d init %d waiters %d\n", ReferSemaStatus(s, &st), st.count, st.max_count,
           st.init_count, st.wait_threads);
    kprint("wait %d %d, poll %d\n", WaitSema(s), WaitSema(s), PollSema(s));
    kprint("bad ids: %d %d %d %d\n", WaitSema(0), SignalSema(256), PollSema(-3), DeleteSema(99));

    /* Main drops below the waiters' 10, so each one runs into its wait as soon as it is started. */
    ChangeThreadPriority(0, 20);
    struct thread_param p = {0, waiter, stacks[0], sizeof stacks[0], 0, 10, 0, 0, 0};
    int t[3];
    for (int i = 0; i < 3; ++i) {
        p.stack = stacks[i];
        t[i] = CreateThread(&p);
    }
    /* Starting out of creation order tells waiting order from id order. */
    StartThread(t[1], 2);
    StartThread(t[0], 1);
    StartThread(t[2], 3);
    ReferSemaStatus(s, &st);
    kprint("three waiting: waiters %d\n", st.wait_threads);
    kprint("signal %d\n", SignalSema(s));
    kprint("release %d\n", ReleaseWaitThread(t[0]));
    kprint("release again %d\n", ReleaseWaitThread(t[0]));
    kprint("delete %d\n", DeleteSema(s));
    kprint("deleted: wait %d\n", WaitSema(s));
    return 0;
}
