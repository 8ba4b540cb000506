// The EE memory map and bus.
#pragma once

#include <cstdint>

namespace ps2::mem {

constexpr uint32_t RAM_SIZE = 0x2000000;

// Host address of EE RAM; null until the machine is set up.
extern uint8_t* ram_base;

}  // namespace ps2::mem
