// The IOP's hardware timers, alarms and interrupt lines. None of it is
// cycle-exact hardware: a timer is its start time, its counting rate in IOP
// cycles and its next interrupt time; an alarm is a due time. Handlers run
// at interrupt level once the IOP clock passes their due time, and the
// clock's event scheduling wakes the IOP exactly when one falls due. The
// record is saved with the machine and cleared by the IOP reset.
#include "core/core.h"
#include "ps2/iop/iop.h"
#include "psx/cpu/cpu.h"

namespace ps2::iop {

// Keeps timers, alarms and interrupt lines as due times on the IOP clock, all in one shared
// record. The timrman, alarm and intr calls change that record, timr_arm then works out which
// timers can interrupt, and iop_schedule_event follows where a new due time may be nearer.
// timr_next_due gives the nearest due time, and timr_run runs what has come due and sets the next
// time from what the handler returned. Handlers may change the record themselves, so it is read
// again after each th_intr. Starting or stopping a timer, or changing a line, must be followed by
// timr_arm, or its mask goes stale.
Iop_Timr iop_timr;

namespace {

// A handler may ask for a time that is already past, so a pass needs a bound. Alarms still due
// after 16 firings stay set for the next timr_run.
constexpr int ALARM_RUNS_MAX = 16;  // alarm firings in one pass
constexpr int TIMER_RUNS_MAX = 16;  // timer firings in one pass
constexpr uint32_t LINE_CYCLES = 2342;  // IOP cycles of one horizontal line

uint64_t iop_clock() { return uint64_t(psx::cpu::state.cycles); }
// The TH_SERVED flag tells a served call whose result is 0 from one that was not served. The
// 32-bit cast keeps a negative code such as -100 from spreading its sign over the upper half.
uint64_t served(int32_t v0) { return TH_SERVED | uint32_t(v0); }

// The six hardware timers as the console has them.
struct Timer_Row {
    uint32_t base;     // register base
    uint32_t sources;  // 1 system clock, 2 pixel clock, 4 horizontal line, 8 a fourth
    uint32_t bits;     // 16 or 32
    uint32_t prescale;  // the largest
    int32_t line;      // interrupt line
};
constexpr Timer_Row ROWS[6] = {
    {0xBF801100, 0x0B, 16, 1, 4},    {0xBF801110, 0x0D, 16, 1, 5},    {0xBF801120, 0x01, 16, 8, 6},
    {0xBF801480, 0x05, 32, 1, 14},   {0xBF801490, 0x01, 32, 256, 15}, {0xBF8014A0, 0x01, 32, 256, 16},
};
// Timers 2, 5 and 4 count only the system clock and are tried first, which leaves those with other
// sources free for longer.
constexpr int ALLOC_ORDER[6] = {2, 5, 4, 3, 0, 1};

// The top four bits hold the row plus one, the rest the register base without its last hex digit:
// row 0 gives 0x1BF80110. Shifting left by 4 drops the row again, which is how row_by_base finds
// the base.
uint32_t timer_id(int i) { return uint32_t(i + 1) << 28 | ROWS[i].base >> 4; }
uint64_t full(int i) { return 1ull << ROWS[i].bits; }
uint32_t compare_of(int i, uint32_t v) { return ROWS[i].bits == 16 ? v & 0xFFFF : v; }

// IOP cycles for one count, or 0 when the timer is not timed here: a gated mode (bit 0) or the
// pixel clock. Bit 0x100 matters only on a row with a pixel or line source. A 16-bit timer takes
// its prescale from bit 0x200, a 32-bit one from bits 13 and 14, so 0x4000 gives 16.
uint32_t timer_scale(int i, uint32_t mode) {
    const Timer_Row& r = ROWS[i];
    if (mode & 0x1) return 0;
    if ((mode & 0x100) && (r.sources & 0x06)) return (r.sources & 0x04) ? LINE_CYCLES : 0;
    if (r.bits == 16) return (r.prescale == 8 && (mode & 0x200)) ? 8 : 1;
    constexpr uint32_t PRESCALE[4] = {1, 8, 16, 256};
    return PRESCALE[mode >> 13 & 3];
}

// A compare value of 0 is reached after a full wrap: with scale 8, a 16-bit timer takes 65536 * 8
// cycles for 0, but 800 for 100.
uint64_t timer_cycles_to(int i, uint32_t v) {
    const uint64_t n = compare_of(i, v);
    return (n ? n : full(i)) * iop_timr.t[i].scale;
}
uint64_t timer_wrap(int i) { return full(i) * iop_timr.t[i].scale; }
// Time from one interrupt to the next. With a handler of its own or mode bit 0x8 the count starts
// again at the compare value; otherwise it must wrap before it meets that value again.
uint64_t timer_period(int i) {
    const Iop_Timer& t = iop_timr.t[i];
    return (t.handler || (t.mode & 0x8)) ? timer_cycles_to(i, t.compare) : timer_wrap(i);
}
// The count is worked out from the elapsed time, not stepped. A stopped or untimed timer gives its
// stored count, which also keeps a scale of 0 out of the division.
uint32_t timer_count(int i) {
    const Iop_Timer& t = iop_timr.t[i];
    if (!t.mode || !t.scale) return t.count;
    const uint64_t n = (iop_clock() - t.start) / t.scale;
    const uint64_t c = compare_of(i, t.compare);
    return uint32_t((t.mode & 0x8) ? n % (c ? c : full(i)) : n % full(i));
}

void timer_halt(int i) {
    // The count must be taken before mode is cleared, as timer_count gives the old stored value
    // once mode is 0.
    iop_timr.t[i].count = timer_count(i);
    iop_timr.t[i].mode = 0;
}

// The row that the id names by its register base; -1 for none.
int row_by_base(uint32_t id) {
    for (int i = 0; i < 6; i++)
        if (ROWS[i].base == id << 4) return i;
    return -1;
}

bool line_on(int32_t line) { return iop_timr.line_on >> line & 1; }

// Interrupt of a timer without its own handler: it goes to the handler registered on its line. The
// flag is set first, so that the handler can read it through timrman call 8.
void timer_intr(int i) {
    Iop_Timer& t = iop_timr.t[i];
    const int32_t line = ROWS[i].line;
    const Iop_Intr h = iop_timr.lines[line];
    // Kept to see afterwards whether the handler set the timer anew; if it did, its new times
    // stand and nothing is moved on here.
    const uint64_t due = t.due, start = t.start;
    t.flags |= 0x800;
    if (h.handler) {
        const Intr_Stop stop = th_intr(h.handler, h.arg, 0);
        if (stop == Intr_Stop::Call) core::eprintf_line("iop: interrupt handler at %x stopped", h.handler);
        if (stop == Intr_Stop::Blocked && !core::compat_unknown(22, h.handler, 0, h.handler, h.handler, 0))
            core::eprintf_line("iop: interrupt handler at %x blocked", h.handler);
        // A handler that returns 0, or did not finish, turns its line off until intr_enable turns
        // it on again.
        if (stop != Intr_Stop::None || iop_sched.intr_v0 == 0) iop_timr.line_on &= ~(int64_t(1) << line);
    }
    Iop_Timer& after = iop_timr.t[i];
    if (after.due == due && after.start == start) {
        // Without mode bit 0x40 the interrupt comes once. A spent timer goes on counting, but its
        // line cannot arm it until its mode is set or it is started again.
        if (!(after.mode & 0x40)) after.spent = true;
        // Counting restarts from the due time, not from the clock now, so a late handler causes no
        // drift.
        if (after.mode & 0x8) after.start = after.due;
        after.due += timer_period(i);
    }
    timr_arm();
}

// For a timer with its own handler the result is the next compare value, and 0 stops the timer. A
// handler that stopped or blocked leaves result at 0, so it stops the timer too.
void timer_fire(int i) {
    if (!iop_timr.t[i].handler) return timer_intr(i);
    const uint32_t handler = iop_timr.t[i].handler;
    uint32_t result = 0;
    switch (th_intr(handler, iop_timr.t[i].arg, 0)) {
    case Intr_Stop::Call: core::eprintf_line("iop: timer handler at %x stopped", handler); break;
    case Intr_Stop::Blocked:
        if (!core::compat_unknown(22, handler, 0, handler, handler, 0))
            core::eprintf_line("iop: timer handler at %x blocked", handler);
        break;
    case Intr_Stop::None: result = iop_sched.intr_v0; break;
    }
    Iop_Timer& t = iop_timr.t[i];
    // The handler may have stopped the timer itself; it must not be given a new due time then.
    if (t.mode) {
        if (result) {
            const uint64_t due = t.due;
            t.compare = compare_of(i, result);
            if (t.mode & 0x8) t.start = due;
            t.due = due + timer_cycles_to(i, t.compare);
        } else {
            timer_halt(i);
        }
    }
    timr_arm();
}

void timers_run() {
    if (!iop_timr.armed) return;
    int fired = 0;
    for (; fired < TIMER_RUNS_MAX; fired++) {
        // The clock and the armed mask are read again for each firing, since the handler before
        // may have changed both. The earliest due time goes first, and the lower row on a tie.
        const uint64_t now = iop_clock();
        int best = -1;
        for (int i = 0; i < 6; i++)
            if ((iop_timr.armed >> i & 1) && iop_timr.t[i].due <= now && (best < 0 || iop_timr.t[i].due < iop_timr.t[best].due))
                best = i;
        if (best < 0) return;
        timer_fire(best);
    }
    // A timer that keeps coming due faster than the IOP is looked at skips
    // the interrupts it missed.
    const uint64_t now = iop_clock();
    for (int i = 0; i < 6; i++) {
        Iop_Timer& t = iop_timr.t[i];
        if (!(iop_timr.armed >> i & 1) || t.due > now) continue;
        const uint64_t p = timer_period(i);
        // Moves due by whole periods to the first one after now: due 100, period 30 and now 175
        // give 175 + 30 - 15 = 190. An armed timer has a scale above 0, so the period is never 0.
        t.due = now + p - (now - t.due) % p;
    }
}

// The last alarm fills the gap, so the array keeps no order; seq remembers which was set first.
void alarm_drop(int32_t i) {
    iop_timr.alarms[i] = iop_timr.alarms[iop_timr.nalarm - 1];
    iop_timr.alarms[iop_timr.nalarm - 1] = {};
    iop_timr.nalarm -= 1;
}

// The caller must have checked that there is room.
void alarm_append(uint32_t handler, uint32_t arg, uint64_t due) {
    iop_timr.alarms[iop_timr.nalarm++] = Iop_Alarm{handler, arg, due, iop_timr.seq++};
}

void alarms_run() {
    for (int run = 0; run < ALARM_RUNS_MAX; run++) {
        const uint64_t now = iop_clock();
        int32_t best = -1;
        for (int32_t i = 0; i < iop_timr.nalarm; i++) {
            const Iop_Alarm& a = iop_timr.alarms[i];
            if (a.due > now) continue;
            if (best < 0 || a.due < iop_timr.alarms[best].due ||
                (a.due == iop_timr.alarms[best].due && a.seq < iop_timr.alarms[best].seq))
                best = i;
        }
        if (best < 0) return;
        const Iop_Alarm a = iop_timr.alarms[best];
        // The alarm is taken out before its handler runs, so the handler can set the same alarm
        // again without meeting itself as a duplicate.
        alarm_drop(best);
        switch (th_intr(a.handler, a.arg, 0)) {
        case Intr_Stop::Call: core::eprintf_line("iop: alarm handler at %x stopped", a.handler); break;
        case Intr_Stop::Blocked:
            if (!core::compat_unknown(22, a.handler, 0, a.handler, a.handler, 0))
                core::eprintf_line("iop: alarm handler at %x blocked", a.handler);
            break;
        case Intr_Stop::None: {
            const uint32_t v0 = iop_sched.intr_v0;
            if (v0 == 0) break;
            // Checked only now, because the handler may have filled the freed place with alarms of
            // its own.
            if (iop_timr.nalarm >= ALARM_MAX) {
                core::eprintf_line("iop: alarm handler at %x ended, its re-add finding all %d alarms set", a.handler,
                                   ALARM_MAX);
                break;
            }
            // The next time counts from the old due time, not from now, so a repeating alarm keeps
            // its pace even when it ran late.
            alarm_append(a.handler, a.arg, a.due + (v0 > ALARM_MIN ? v0 : ALARM_MIN));
            break;
        }
        }
    }
}

}  // namespace

// An alarm is known by its handler and argument together; the same handler may be set again with
// another argument. The interval is a 64-bit value in IOP memory, low word first.
int32_t alarm_set(uint32_t interval_addr, uint32_t handler, uint32_t arg) {
    for (int32_t i = 0; i < iop_timr.nalarm; i++)
        if (iop_timr.alarms[i].handler == handler && iop_timr.alarms[i].arg == arg) return -104;
    if (iop_timr.nalarm >= ALARM_MAX) {
        static bool said = false;
        if (!core::compat_unknown(22, handler, 0, handler, handler, 0) && !said) {
            said = true;
            core::eprintf_line("iop: SetAlarm of handler %x refused, KE_NO_MEMORY: all %d alarms set", handler,
                               ALARM_MAX);
        }
        return -400;
    }
    uint64_t interval = uint64_t(iop_rd32(interval_addr)) | uint64_t(iop_rd32(interval_addr + 4)) << 32;
    if (interval < ALARM_MIN) {
        interval = ALARM_MIN;
        // The caller's interval is raised in its own memory too. The low word is enough, as the
        // high word of so small an interval is already 0.
        iop_wr32(interval_addr, uint32_t(ALARM_MIN));
    }
    alarm_append(handler, arg, iop_clock() + interval);
    iop_schedule_event();
    return 0;
}

int32_t alarm_cancel(uint32_t handler, uint32_t arg) {
    for (int32_t i = 0; i < iop_timr.nalarm; i++) {
        if (iop_timr.alarms[i].handler != handler || iop_timr.alarms[i].arg != arg) continue;
        alarm_drop(i);
        iop_schedule_event();
        return 0;
    }
    return -105;
}

// The result is in EE cycles, 8 to an IOP cycle. All ones means that nothing is due and is passed
// on without the multiplication, which would spoil it.
uint64_t timr_next_due() {
    uint64_t next = ~0ull;
    for (int32_t i = 0; i < iop_timr.nalarm; i++)
        if (iop_timr.alarms[i].due < next) next = iop_timr.alarms[i].due;
    for (int i = 0; i < 6; i++)
        if ((iop_timr.armed >> i & 1) && iop_timr.t[i].due < next) next = iop_timr.t[i].due;
    return next == ~0ull ? next : next * 8;
}

void timr_run() {
    timers_run();
    alarms_run();
}

// Builds the mask afresh from the whole record, so it can be called after any change. It does not
// schedule the event; callers that may have brought a due time nearer do that.
void timr_arm() {
    int8_t armed = 0;
    for (int i = 0; i < 6; i++) {
        const Iop_Timer& t = iop_timr.t[i];
        const int32_t line = ROWS[i].line;
        // The line's way in needs more than a handler of the timer's own does: the line on, a
        // handler registered there, mode bit 0x10 and a timer not yet spent.
        const bool by_line = line_on(line) && iop_timr.lines[line].handler && (t.mode & 0x10) && !t.spent;
        if ((t.mode & 0x30) && t.scale && (t.handler || by_line)) armed = int8_t(armed | 1 << i);
    }
    iop_timr.armed = armed;
}

bool intr_line_valid(uint32_t line) { return line <= 45 || line == 62 || line == 63; }

// Refused at interrupt level. Registering does not turn the line on; that takes intr_enable.
int32_t intr_register(uint32_t line, uint32_t handler, uint32_t arg) {
    if (iop_sched.intr) return -100;
    if (!intr_line_valid(line)) return -101;
    if (iop_timr.lines[line].handler) return -104;
    iop_timr.lines[line] = Iop_Intr{handler, arg};
    timr_arm();
    iop_schedule_event();
    return 0;
}

int32_t intr_release(uint32_t line) {
    if (iop_sched.intr) return -100;
    if (!intr_line_valid(line)) return -101;
    if (!iop_timr.lines[line].handler) return -105;
    iop_timr.lines[line] = {};
    timr_arm();
    return 0;
}

void intr_enable(uint32_t line, bool on) {
    // A shift by 64 or more would be undefined.
    if (line >= 64) return;
    if (on) iop_timr.line_on |= int64_t(1) << line;
    else iop_timr.line_on &= ~(int64_t(1) << line);
    timr_arm();
    iop_schedule_event();
}

// Returns 0 for a call not served here. Calls 7, 8 and 11 find the timer by its register base
// alone, while the later ones go by the row in the id's top bits.
uint64_t timrman_fn(uint32_t fno) {
    if (fno < 4 || fno > 24) return 0;
    constexpr uint32_t SERVED = 1u << 4 | 1u << 6 | 1u << 7 | 1u << 8 | 1u << 10 | 1u << 11 | 1u << 16 | 1u << 20 |
                                1u << 22 | 1u << 23 | 1u << 24;
    if (!(SERVED >> fno & 1)) return 0;
    const uint32_t a0 = uint32_t(psx::cpu::state.r[4]), a1 = uint32_t(psx::cpu::state.r[5]),
                   a2 = uint32_t(psx::cpu::state.r[6]), a3 = uint32_t(psx::cpu::state.r[7]);
    auto unknown = [fno] {
        const uint32_t ra = uint32_t(psx::cpu::state.r[31]);
        core::compat_unknown(7, core::compat_name("timrman"), fno, ra, ra, 0);
        return served(0);
    };
    if (fno == 4) {
        if (iop_sched.intr) return served(-100);
        for (int i : ALLOC_ORDER) {
            const Timer_Row& r = ROWS[i];
            // The source is a mask and any shared bit will do, the width must match exactly, and
            // the prescale is a least value. Source 1, 32 bits and prescale 1 pass over row 2 and
            // take row 5.
            if (iop_timr.t[i].use == 0 && (r.sources & a0) && r.bits == a1 && r.prescale >= a2) {
                iop_timr.t[i].use = 1;
                return served(int32_t(timer_id(i)));
            }
        }
        return served(-150);
    }
    if (fno == 7 || fno == 8 || fno == 11) {
        const int i = row_by_base(a0);
        if (i < 0) return unknown();
        Iop_Timer& t = iop_timr.t[i];
        if (fno == 8) {
            const uint32_t v0 = (t.mode & 0xFFFF) | t.flags;
            // Reading the status clears its flags.
            t.flags = 0;
            return served(int32_t(v0));
        }
        if (fno == 7) {
            // The top bit marks the timer as running, even when the mode written is 0.
            t.mode = (a1 & 0xFFFF) | 0x80000000;
            t.start = iop_clock();
            t.count = 0;
            t.flags = 0;
            t.spent = false;
            t.scale = timer_scale(i, t.mode);
            t.due = t.start + timer_cycles_to(i, t.compare);
            if (!t.scale && !core::compat_unknown(21, t.mode, 7, a1, a1, 0))
                core::eprintf_line("iop: timer %d set to mode %x, not timed here", i, a1 & 0xFFFF);
        } else {
            t.compare = compare_of(i, a1);
            if (t.mode && t.scale) {
                const uint64_t now = iop_clock();
                t.due = t.start + timer_cycles_to(i, t.compare);
                if (t.due <= now) {
                    const uint64_t wrap = timer_wrap(i);
                    // The compare value was already passed, so it is met again after a wrap: 16
                    // bits, scale 1, start 0, compare 100 and now 500 give 100 + 65536.
                    t.due += ((now - t.due) / wrap + 1) * wrap;
                }
            }
        }
        timr_arm();
        iop_schedule_event();
        return served(0);
    }
    if (fno == 16) {
        const int i = row_by_base(a0);
        return served(i < 0 ? -1 : ROWS[i].line);
    }
    if ((fno == 6 || fno == 22) && iop_sched.intr) return served(-100);
    // An id with 0 on top becomes a huge unsigned row and fails the range check below.
    const uint32_t row = (a0 >> 28) - 1;
    if (fno == 10 && row >= 6) return unknown();
    if (row >= 6) return served(-151);
    const int i = int(row);
    Iop_Timer& t = iop_timr.t[i];
    switch (fno) {
    case 6:
        if (a0 != timer_id(i) || t.use == 0) return served(-150);
        t.use = int8_t(t.use - 1);
        return served(0);
    case 10: return served(int32_t(timer_count(i)));
    case 20:
        if (t.mode) return served(-154);
        t.compare = a1;
        t.handler = a2;
        t.arg = a3;
        // Added to the mode at the start: interrupt at the compare value (0x10), count again from
        // there (0x8) and repeat (0x40).
        t.cmp = a2 ? 0x58 : 0;
        return served(0);
    case 22: {
        if (t.mode) return served(-154);
        // Cleared before the checks, so that after a refused setup the start call finds none and
        // returns -155.
        t.setup = 0;
        t.scale = 0;
        const uint32_t source = a1, mode = a2, prescale = a3;
        if (mode != 0 && (mode > 7 || !(mode & 1))) return served(-405);
        if (source == 1) {
            // Lets through powers of two up to the row's largest; those without a select value,
            // such as 2 or 32, are refused further down.
            if (prescale == 0 || (prescale & (prescale - 1)) || prescale > ROWS[i].prescale) return served(-153);
            uint32_t select = 0;
            if (prescale == 8) select = ROWS[i].bits == 16 ? 0x200 : 0x2000;
            else if (prescale == 16) select = 0x4000;
            else if (prescale == 256) select = 0x6000;
            else if (prescale != 1) return served(-153);
            t.setup = mode | 0x80000000 | select;
        } else if (source == 2 || source == 4) {
            if (!(ROWS[i].sources & source)) return served(-152);
            t.setup = mode | 0x80000100;
        } else {
            return served(-152);
        }
        t.scale = timer_scale(i, t.setup);
        if (!t.scale && !core::compat_unknown(21, source, mode, a0, a0, 0))
            core::eprintf_line("iop: timer %d counts source %d in mode %d, not timed here", i, source, mode);
        return served(0);
    }
    case 23:
        if (t.mode) return served(-154);
        if (!t.setup) return served(-155);
        t.mode = t.setup | uint32_t(t.cmp);
        t.start = iop_clock();
        t.flags = 0;
        t.spent = false;
        t.due = t.start + timer_cycles_to(i, t.compare);
        timr_arm();
        iop_schedule_event();
        return served(0);
    case 24:
        if (!t.mode) return served(-156);
        timer_halt(i);
        timr_arm();
        return served(0);
    }
    return 0;
}

// Takes back what a dropped module left behind. A timer returns to its saved state if it was taken
// since or points into a dropped block; the others keep running. Lines and alarms that point there
// are cleared, not restored.
void timr_undo(const Iop_Timr& saved, std::span<const Sys_Block> dropped) {
    auto gone = [dropped](uint32_t handler, uint32_t arg) {
        return block_find(dropped, handler) || block_find(dropped, arg);
    };
    for (int i = 0; i < 6; i++) {
        const Iop_Timer& now = iop_timr.t[i];
        if (now.use <= saved.t[i].use && !gone(now.handler, now.arg)) continue;
        iop_timr.t[i] = saved.t[i];
    }
    for (Iop_Intr& line : iop_timr.lines)
        if (gone(line.handler, line.arg)) line = {};
    timr_arm();
    // Runs downwards because alarm_drop moves the last alarm into the gap, and that one has
    // already been checked.
    for (int32_t i = iop_timr.nalarm; i-- > 0;)
        if (gone(iop_timr.alarms[i].handler, iop_timr.alarms[i].arg)) alarm_drop(i);
}

void timr_reset() { iop_timr = {}; }

}  // namespace ps2::iop
