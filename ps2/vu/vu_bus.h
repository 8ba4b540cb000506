// What the bus's register dispatch reaches of the VIFs: the FIFO writes and
// the FBRST registers. Kept apart from the unit state so that the bus
// builds without it.
#pragma once

#include <cstdint>
#include <span>

namespace ps2::vu {

// FIFO and MFIFO data: what the VIF cannot carry out now waits in its hold.
void vif_feed(uint32_t id, std::span<const uint8_t> bytes);
void vif_fbrst(uint32_t id, uint32_t value);

}  // namespace ps2::vu
