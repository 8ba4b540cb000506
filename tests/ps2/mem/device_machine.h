// The EE side that the device tests stand on, set up once per test program:
// the snapshot heap, the memory and hardware-register state, the DMA
// controller, then each device's own registration, then RAM; and the clean
// bus every test starts from.
#pragma once

#include <cstring>
#include <initializer_list>

#include "core/core_snap.h"
#include "ps2/cpu/cpu_calls.h"
#include "ps2/dma/dma.h"
#include "ps2/mem/mem.h"
#include "ps2/mem/mem_hw.h"

namespace device_machine {

// True the one time it builds the machine, for a caller's own one-time steps.
inline bool machine_once(std::initializer_list<void (*)()> devices) {
    static bool made = false;
    if (made) return false;
    core::snap_init(core::SNAP_HEAP_SIZE);
    ps2::mem::mem_snap();
    ps2::mem::hw_snap();
    ps2::dma::dma_snap();
    for (void (*snap)() : devices) snap();
    ps2::mem::ram_init();
    made = true;
    return true;
}

// RAM and the hardware registers cleared, no channel done, no debug output.
inline void bus_clear() {
    std::memset(ps2::mem::ram_base, 0, ps2::mem::RAM_SIZE);
    std::memset(ps2::mem::hwregs, 0, sizeof ps2::mem::hwregs);
    ps2::mem::dmac_stat = 0;
    ps2::cpu::debug_level = 0;
}

}  // namespace device_machine
