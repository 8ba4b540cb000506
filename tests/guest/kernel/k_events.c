/* Alarms on 18,779-cycle ticks, interrupt handlers in order with their
   enable and disable rules, the vertical-blank start and end events at the
   console's times, and the DMA handler list. */
#include "klib.h"

/* Main and the handlers meet at one semaphore: each alarm and each vertical-blank end signals it,
   and main sleeps on it between steps. The handlers leave counts and times in shared variables,
   which main judges only after both interrupt lines are disabled. The DMA part only prints the
   results of its calls. */
static int sema;
static u32 set_at;
static volatile int vbs, vbe;
static u32 vbs_count[4], vbe_count[4];

static void alarm_fn(int id, u32 time, void* arg) {
    /* Adding half a tick rounds to the nearest tick: 19,279 cycles give 28,668 / 18,779 = 1. */
    u32 ticks = (count_now() - set_at + ALARM_TICK / 2) / ALARM_TICK;
    kprint("alarm %d fired after %d ticks (asked %d, arg %d)\n", id, ticks, time, (u32)arg);
    iSignalSema(sema);
}

static volatile int vbs_all;
/* Registered first, so no other handler's result keeps it from a start. */
static int on_vbs_time(int cause) {
    (void)cause;
    if (vbs_all < 4) vbs_count[vbs_all] = count_now();
    vbs_all++;
    return 0;
}
static int on_vbs_first(int cause) {
    vbs++;
    if (vbs == 2) kprint("vblank start handler 1 (cause %d) stops the chain this time\n", cause);
    /* The -1 keeps handler 2 from running for the second start; 0 passes the start on. */
    return vbs == 2 ? -1 : 0;
}
static int on_vbs_second(int cause) {
    (void)cause;
    kprint("vblank start handler 2, start %d\n", vbs);
    return 0;
}
static int on_vbe(int cause) {
    (void)cause;
    if (vbe < 4) vbe_count[vbe] = count_now();
    vbe++;
    iSignalSema(sema);
    return 0;
}
static int on_dma(int ch) {
    kprint("dma handler %d\n", ch);
    return 0;
}

/* An early event fails the first test, which also keeps got - want from wrapping. */
static int near(u32 got, u32 want) { return got >= want && got - want < 4096; }

int main(void) {
    struct sema_param sp = {0, 100, 0, 0, 0, 0};
    sema = CreateSema(&sp);
    set_at = count_now();
    int a1 = SetAlarm(3, alarm_fn, (void*)11);
    int a2 = SetAlarm(1, alarm_fn, (void*)22);
    int a3 = SetAlarm(2, alarm_fn, (void*)33);
    kprint("alarms %d %d %d; release %d: %d, again: %d\n", a1, a2, a3, a3, ReleaseAlarm(a3), ReleaseAlarm(a3));
    WaitSema(sema);
    WaitSema(sema);

    int h0 = AddIntcHandler(INTC_VBLANK_START, on_vbs_time, 0);
    int h1 = AddIntcHandler(INTC_VBLANK_START, on_vbs_first, 0);
    int h2 = AddIntcHandler(INTC_VBLANK_START, on_vbs_second, 0);
    int h3 = AddIntcHandler(INTC_VBLANK_END, on_vbe, 0);
    kprint("handlers %d %d %d %d; enable %d %d, again %d\n", h0, h1, h2, h3, EnableIntc(INTC_VBLANK_START),
           EnableIntc(INTC_VBLANK_END), EnableIntc(INTC_VBLANK_START));
    WaitSema(sema);
    WaitSema(sema);
    /* With handler 1 off, the third start steps vbs_all to 3 but leaves vbs at 2. */
    DisableIntcHandler(h1);
    WaitSema(sema);
    EnableIntcHandler(h1);
    kprint("remove %d, again %d\n", RemoveIntcHandler(INTC_VBLANK_START, h2), RemoveIntcHandler(INTC_VBLANK_START, h2));
    WaitSema(sema);
    kprint("disable lines %d %d, again %d\n", DisableIntc(INTC_VBLANK_START), DisableIntc(INTC_VBLANK_END),
           DisableIntc(INTC_VBLANK_END));
    /* The times are absolute counter values, so nothing may reset the counter before this: start 1
       is due at 4,506,977 + 4,920,115 = 9,427,092, end 1 at 9,840,230. */
    for (int i = 0; i < 4; ++i)
        kprint("vblank %d start %s end %s\n", i, near(vbs_count[i], VBLANK_START_FIRST + (u32)i * FRAME_CYCLES) ? "on time" : "late",
               near(vbe_count[i], FRAME_CYCLES * (u32)(i + 1)) ? "on time" : "late");
    kprint("vblank starts %d (handler 1 saw %d) ends %d\n", vbs_all, vbs, vbe);

    int d = AddDmacHandler(2, on_dma, 0);
    kprint("dma handler %d, enable %d %d, disable %d, remove %d %d\n", d, EnableDmac(2), EnableDmac(2), DisableDmac(2),
           RemoveDmacHandler(2, d), RemoveDmacHandler(2, d));
    return 0;
}
