// The IOP's alarms: handlers that run at interrupt level once the IOP clock
// passes their due time, re-added when they ask for it. They are due times
// and nothing more, so the clock's event scheduling wakes the IOP exactly
// when one falls due. The record also holds the hardware timers and the
// interrupt-line table, saved with the machine and cleared by the IOP reset.
#include "core/core.h"
#include "ps2/iop/iop.h"
#include "psx/cpu/cpu.h"

namespace ps2::iop {

Iop_Timr iop_timr;

namespace {

constexpr int ALARM_RUNS_MAX = 16;  // alarm firings in one pass

uint64_t iop_clock() { return uint64_t(psx::cpu::state.cycles); }

void alarm_drop(int32_t i) {
    iop_timr.alarms[i] = iop_timr.alarms[iop_timr.nalarm - 1];
    iop_timr.alarms[iop_timr.nalarm - 1] = {};
    iop_timr.nalarm -= 1;
}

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
        alarm_drop(best);
        switch (th_intr(a.handler, a.arg, 0)) {
        case Intr_Stop::Call: core::eprintf_line("iop: alarm handler at %x stopped", a.handler); break;
        case Intr_Stop::Blocked:
            core::compat_unknown(22, a.handler, 0, a.handler, a.handler, 0);
            core::eprintf_line("iop: alarm handler at %x blocked", a.handler);
            break;
        case Intr_Stop::None: {
            const uint32_t v0 = iop_sched.intr_v0;
            if (v0 == 0) break;
            if (iop_timr.nalarm >= ALARM_MAX) {
                core::eprintf_line("iop: alarm handler at %x ended, its re-add finding all %d alarms set", a.handler,
                                   ALARM_MAX);
                break;
            }
            alarm_append(a.handler, a.arg, a.due + (v0 > ALARM_MIN ? v0 : ALARM_MIN));
            break;
        }
        }
    }
}

}  // namespace

int32_t alarm_set(uint32_t interval_addr, uint32_t handler, uint32_t arg) {
    for (int32_t i = 0; i < iop_timr.nalarm; i++)
        if (iop_timr.alarms[i].handler == handler && iop_timr.alarms[i].arg == arg) return -104;
    if (iop_timr.nalarm >= ALARM_MAX) {
        core::compat_unknown(22, handler, 0, handler, handler, 0);
        static bool said = false;
        if (!said) {
            said = true;
            core::eprintf_line("iop: SetAlarm of handler %x refused, KE_NO_MEMORY: all %d alarms set", handler,
                               ALARM_MAX);
        }
        return -400;
    }
    uint64_t interval = uint64_t(iop_rd32(interval_addr)) | uint64_t(iop_rd32(interval_addr + 4)) << 32;
    if (interval < ALARM_MIN) {
        interval = ALARM_MIN;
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

uint64_t timr_next_due() {
    uint64_t next = ~0ull;
    for (int32_t i = 0; i < iop_timr.nalarm; i++)
        if (iop_timr.alarms[i].due < next) next = iop_timr.alarms[i].due;
    for (int i = 0; i < 6; i++)
        if ((iop_timr.armed >> i & 1) && iop_timr.t[i].due < next) next = iop_timr.t[i].due;
    return next == ~0ull ? next : next * 8;
}

void timr_run() { alarms_run(); }

void timr_reset() { iop_timr = {}; }

}  // namespace ps2::iop
