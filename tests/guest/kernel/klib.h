/* The EE kernel's calls by number, for test programs: v1 holds the number,
   a0..a3 (and t0 for SetupThread) the arguments, v0 the result. The debug
   print takes its format in a0 and up to seven arguments from a1 to t3. */
#pragma once
#include "guest.h"

/* Puts the call number and up to eight arguments in the registers the kernel reads, executes
   syscall and returns v0. The named wrappers below reach it through ksys, which zeroes the last
   four arguments, or directly when they need more; kprint goes the same way. Pointers travel as
   32-bit addresses, so parameter blocks must stay in place while the kernel uses them. */
static inline int ksys8(int n, u32 a0, u32 a1, u32 a2, u32 a3, u32 t0, u32 t1, u32 t2, u32 t3) {
    register int v1 __asm__("v1") = n;
    register u32 r4 __asm__("$4") = a0;
    register u32 r5 __asm__("$5") = a1;
    register u32 r6 __asm__("$6") = a2;
    register u32 r7 __asm__("$7") = a3;
    register u32 r8 __asm__("$8") = t0;
    register u32 r9 __asm__("$9") = t1;
    register u32 r10 __asm__("$10") = t2;
    register u32 r11 __asm__("$11") = t3;
    register int v0 __asm__("v0");
    /* The argument registers are listed as in and out because the kernel may change them. The
       memory clobber makes the compiler store parameter blocks before the call and reload them
       after it, as ReferSemaStatus needs. */
    __asm__ volatile("syscall"
                     : "=r"(v0), "+r"(r4), "+r"(r5), "+r"(r6), "+r"(r7), "+r"(r8), "+r"(r9), "+r"(r10), "+r"(r11)
                     : "r"(v1)
                     : "memory", "$1", "$12", "$13", "$14", "$15", "$24", "$25", "ra");
    return v0;
}
static inline int ksys(int n, u32 a0, u32 a1, u32 a2, u32 a3) { return ksys8(n, a0, a1, a2, a3, 0, 0, 0, 0); }

/* Seven zeros are appended so that kprint_ can fill a to g: with one argument, a takes it, b to g
   take six zeros and the last zero is dropped. Arguments past the seventh are dropped silently. */
#define kprint(fmt, ...) kprint_((fmt), ##__VA_ARGS__, 0, 0, 0, 0, 0, 0, 0)
#define kprint_(fmt, a, b, c, d, e, f, g, ...) \
    ksys8(117, (u32)(fmt), (u32)(a), (u32)(b), (u32)(c), (u32)(d), (u32)(e), (u32)(f), (u32)(g))

/* The kernel reads this block by position, and the tests fill it by position too, so the field
   order must not change. */
struct thread_param {
    int status;
    void (*entry)(void*);
    void* stack;
    int stack_size;
    void* gp;
    int initial_priority;
    int current_priority;
    u32 attr, option;
};
/* Serves both ways: CreateSema takes max_count and init_count from it, and ReferSemaStatus fills
   it, which is where count and wait_threads are read. */
struct sema_param {
    int count, max_count, init_count, wait_threads;
    u32 attr, option;
};

static inline int CreateThread(struct thread_param* p) { return ksys(32, (u32)p, 0, 0, 0); }
static inline int DeleteThread(int id) { return ksys(33, (u32)id, 0, 0, 0); }
static inline int StartThread(int id, u32 arg) { return ksys(34, (u32)id, arg, 0, 0); }
static inline void ExitThread(void) { ksys(35, 0, 0, 0, 0); }
static inline void ExitDeleteThread(void) { ksys(36, 0, 0, 0, 0); }
static inline int TerminateThread(int id) { return ksys(37, (u32)id, 0, 0, 0); }
static inline int ChangeThreadPriority(int id, int prio) { return ksys(41, (u32)id, (u32)prio, 0, 0); }
static inline int RotateThreadReadyQueue(int prio) { return ksys(43, (u32)prio, 0, 0, 0); }
static inline int ReleaseWaitThread(int id) { return ksys(45, (u32)id, 0, 0, 0); }
static inline int GetThreadId(void) { return ksys(47, 0, 0, 0, 0); }
static inline int ReferThreadStatus(int id, void* info) { return ksys(48, (u32)id, (u32)info, 0, 0); }
static inline int SleepThread(void) { return ksys(50, 0, 0, 0, 0); }
static inline int WakeupThread(int id) { return ksys(51, (u32)id, 0, 0, 0); }
/* The i forms are for interrupt and alarm handlers and pass a negative number, here -52 beside the
   thread form's 51. */
static inline int iWakeupThread(int id) { return ksys(-52, (u32)id, 0, 0, 0); }
static inline int CancelWakeupThread(int id) { return ksys(53, (u32)id, 0, 0, 0); }
static inline int SuspendThread(int id) { return ksys(55, (u32)id, 0, 0, 0); }
static inline int ResumeThread(int id) { return ksys(57, (u32)id, 0, 0, 0); }
static inline int CreateSema(struct sema_param* p) { return ksys(64, (u32)p, 0, 0, 0); }
static inline int DeleteSema(int id) { return ksys(65, (u32)id, 0, 0, 0); }
static inline int SignalSema(int id) { return ksys(66, (u32)id, 0, 0, 0); }
static inline int iSignalSema(int id) { return ksys(-67, (u32)id, 0, 0, 0); }
static inline int WaitSema(int id) { return ksys(68, (u32)id, 0, 0, 0); }
static inline int PollSema(int id) { return ksys(69, (u32)id, 0, 0, 0); }
static inline int ReferSemaStatus(int id, struct sema_param* p) { return ksys(71, (u32)id, (u32)p, 0, 0); }
static inline int AddIntcHandler(int cause, int (*fn)(int), int next) { return ksys(16, (u32)cause, (u32)fn, (u32)next, 0); }
/* Shares call 16 with AddIntcHandler, but fixes next at 0 and passes arg in a3. */
static inline int AddIntcHandlerArg(int cause, int (*fn)(int), u32 arg) { return ksys(16, (u32)cause, (u32)fn, 0, arg); }
static inline int RemoveIntcHandler(int cause, int id) { return ksys(17, (u32)cause, (u32)id, 0, 0); }
static inline int AddDmacHandler(int ch, int (*fn)(int), int next) { return ksys(18, (u32)ch, (u32)fn, (u32)next, 0); }
static inline int RemoveDmacHandler(int ch, int id) { return ksys(19, (u32)ch, (u32)id, 0, 0); }
static inline int EnableIntc(int cause) { return ksys(20, (u32)cause, 0, 0, 0); }
static inline int DisableIntc(int cause) { return ksys(21, (u32)cause, 0, 0, 0); }
static inline int EnableDmac(int ch) { return ksys(22, (u32)ch, 0, 0, 0); }
static inline int DisableDmac(int ch) { return ksys(23, (u32)ch, 0, 0, 0); }
static inline int SetAlarm(u32 ticks, void (*fn)(int, u32, void*), void* arg) { return ksys(24, ticks, (u32)fn, (u32)arg, 0); }
static inline int ReleaseAlarm(int id) { return ksys(25, (u32)id, 0, 0, 0); }
/* Switches a single handler by its id, while EnableIntc switches the whole line. */
static inline void EnableIntcHandler(int id) { ksys(92, (u32)id, 0, 0, 0); }
static inline void DisableIntcHandler(int id) { ksys(93, (u32)id, 0, 0, 0); }
static inline void EnableDmacHandler(int id) { ksys(94, (u32)id, 0, 0, 0); }
static inline void DisableDmacHandler(int id) { ksys(95, (u32)id, 0, 0, 0); }
static inline void ExecPS2(void* entry, void* gp, int argc, char** argv) {
    ksys(7, (u32)entry, (u32)gp, (u32)argc, (u32)argv);
}
/* Needs ksys8 because its fifth argument goes in t0. The kernel fills args with argc first, then
   the argument pointers. */
static inline u32 SetupThread(void* gp, void* stack, int size, void* args, u32 t0) {
    return (u32)ksys8(60, (u32)gp, (u32)stack, (u32)size, (u32)args, t0, 0, 0, 0);
}

/* The EE's cycle counter (COP0 Count). */
static inline u32 count_now(void) {
    u32 c;
    /* Volatile forces a fresh read at each call. The value is 32 bits wide and wraps, so measure
       spans by unsigned subtraction. */
    __asm__ volatile("mfc0 %0, $9" : "=r"(c));
    return c;
}

/* Interrupt lines and the frame timing of the console. */
#define INTC_VBLANK_START 2
#define INTC_VBLANK_END 3
/* The frame's end is also the blank's end, so a blank lasts 4,920,115 - 4,506,977 = 413,138
   cycles. */
#define FRAME_CYCLES 4920115u
#define VBLANK_START_FIRST 4506977u
/* SetAlarm counts in these units: 3 ticks are 56,337 cycles, far short of the first blank. */
#define ALARM_TICK 18779u
