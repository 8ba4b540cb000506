/*
 * Fires the timed events whose due time the core's clock has reached, then tells the core when to
 * come back. Handlers run with their event already disarmed and set its next due time themselves.
 * The interrupt is entered last, after next_event is set.
 */
#include "psx/io/io.h"

#include <algorithm>

#include "core/core.h"
#include "psx/cpu/cpu.h"

namespace psx::io {

Io_Events events;

const char* event_name(Event e) {
    static const char* const names[EVENTS] = {"VBlank", "Cdrom", "Cdrom_Read", "Dma", "Spu",
                                              "Sio",    "Timer0", "Timer1",   "Timer2"};
    return names[size_t(e) % EVENTS];
}

void events_reset() {
    events = Io_Events{};
    // Zeroed due times would make every event due at once.
    std::fill(std::begin(events.due), std::end(events.due), cpu::NEVER);
    events.deadline = cpu::NEVER;
}

void run_events() {
    if (events.stopped) {
        cpu::next_event = cpu::NEVER;
        return;
    }
    if (cpu::mod_depth > 0) {
        // Deferred while mod_depth is above zero; the pending mark records that a run is owed.
        cpu::events_pending = true;
        cpu::next_event = cpu::NEVER;
        return;
    }
    // Repeats until a pass fires nothing, since a handler may make another event due.
    for (bool fired = true; fired;) {
        fired = false;
        for (int k = 0; k < EVENTS; k++) {
            const uint64_t due = events.due[k];
            if (due > uint64_t(cpu::state.cycles)) continue;
            if (cpu::trace_on(cpu::TRACE_EVENT))
                cpu::trace_put(cpu::TRACE_EVENT, core::fmt("%v (due %d)", event_name(Event(k)), due));
            events.now = due;
            events.due[k] = cpu::NEVER;
            fired = true;
            if (events.handler[k]) events.handler[k]();
        }
    }
    uint64_t next = events.deadline;
    for (uint64_t due : events.due) next = std::min(next, due);
    cpu::next_event = next;
    if ((events.status & events.mask) && !events.in_interrupt &&
        (cpu::cop0.sr & cpu::SR_IRQ_ON) == cpu::SR_IRQ_ON && events.interrupt_entry)
        events.interrupt_entry();
}

}  // namespace psx::io
