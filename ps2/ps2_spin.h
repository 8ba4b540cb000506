// The idle-loop spin probe: native code counts its short backward jumps on
// spin_tick (the data import ps2.spin_tick) and calls spin_probe (the import
// ps2.spin_probe) when the count runs out; the interpreter counts through
// spin_loop_tick.
#pragma once

#include <cstdint>

namespace ps2 {

extern int32_t spin_tick;
// EE cycles the probe skipped, for the statistics.
extern int64_t spin_skipped;
// Off when the setting SPIN is "0".
extern bool spin_on;

uint32_t spin_probe(uint32_t edge);
void spin_loop_tick(uint32_t from, uint32_t to);
// Reads SPIN and starts the probe afresh.
void spin_init();

}  // namespace ps2
