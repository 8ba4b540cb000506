// The PlayStation's I/O event runner: the due times of the machine's timed
// events, which native R3000 code runs through the import "io.run_events"
// when the clock reaches the core's next_event. In this system the IOP has
// its own clock and scheduler and never sets any of this up.
#pragma once

#include <cstdint>

namespace psx::io {

enum class Event : uint8_t { VBlank, Cdrom, Cdrom_Read, Dma, Spu, Sio, Timer0, Timer1, Timer2 };
constexpr int EVENTS = 9;
const char* event_name(Event e);

struct Io_Events {
    uint64_t due[EVENTS];  // core cycles; psx::cpu::NEVER for never
    void (*handler[EVENTS])();
    uint64_t deadline;
    uint64_t now;  // the due time of the event whose handler runs
    uint32_t status, mask;  // interrupt status and mask
    bool stopped;
    bool in_interrupt;
    void (*interrupt_entry)();
};
extern Io_Events events;

// Every event never due, no handler, no deadline, nothing pending.
void events_reset();
// Runs every due event's handler, sets the core's next_event and enters the
// interrupt when one is raised and enabled.
void run_events();

}  // namespace psx::io
