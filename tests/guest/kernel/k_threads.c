/* Threads started, rotated, suspended, slept and woken: who runs when, by
   priority and, within a priority, first come first served. */
#include "klib.h"

/* Four threads hand the processor to each other, and the order of the printed lines is the result.
   Main creates A and B at priority 10 and C at 5, where a lower number runs first, and then drops
   to 20 to let them go. A yields to B, B sleeps until A wakes it, B starts C, and main resumes
   once all three have returned. */
static u8 stacks[4][0x1000] __attribute__((aligned(16)));
static int a, b, c;

static int status_of(int id) {
    static u32 info[12];
    ReferThreadStatus(id, info);
    return (int)info[0];
}

static void thread_c(void* arg) {
    kprint("C runs with arg %d, preempting B\n", (u32)arg);
    kprint("C suspends B: %d, B status %d\n", SuspendThread(b), status_of(b));
    kprint("C resumes B: %d, B status %d\n", ResumeThread(b), status_of(b));
    kprint("C wakes dormant A: %d, A counts %d wake-ups\n", WakeupThread(a), CancelWakeupThread(a));
    kprint("C returns\n");
}

static void thread_b(void* arg) {
    (void)arg;
    kprint("B runs after A rotated\n");
    kprint("B woken from sleep with %d\n", SleepThread());
    /* C's 5 beats B's 10, so C runs to its end before this call returns to B. */
    kprint("B starts C: %d\n", StartThread(c, 7));
    kprint("B back, returns\n");
}

static void thread_a(void* arg) {
    (void)arg;
    kprint("A runs first (ready first)\n");
    /* Moves A behind B in the queue for priority 10, so B runs until it sleeps. */
    RotateThreadReadyQueue(10);
    kprint("A back after B slept; wakes B: %d\n", WakeupThread(b));
    kprint("A still runs (B is its equal), returns\n");
}

int main(void) {
    struct thread_param p = {0, thread_a, stacks[0], sizeof stacks[0], 0, 10, 0, 0, 0};
    a = CreateThread(&p);
    p.entry = thread_b;
    p.stack = stacks[1];
    b = CreateThread(&p);
    p.entry = thread_c;
    p.stack = stacks[2];
    p.initial_priority = 5;
    c = CreateThread(&p);
    kprint("main %d created %d %d %d\n", GetThreadId(), a, b, c);
    kprint("start A %d, start B %d: nothing runs yet (main has priority 0)\n", StartThread(a, 0), StartThread(b, 0));
    kprint("A status %d, B status %d\n", status_of(a), status_of(b));
    kprint("main lowers itself to 20 (old %d)\n", ChangeThreadPriority(0, 20));
    kprint("main back: A %d B %d C %d\n", status_of(a), status_of(b), status_of(c));
    /* B starts from its entry again and prints its first line before this one, then sleeps with
       nobody left to wake it. */
    kprint("start B again: %d; delete A: %d, again %d; refer A %d\n", StartThread(b, 0), DeleteThread(a),
           DeleteThread(a), ReferThreadStatus(a, 0));
    kprint("bad ids: %d %d %d\n", StartThread(300, 0), SuspendThread(-1), WakeupThread(0));
    return 0;
}
