// The channel trace: the channel set and the two windows its callers test.
#include "core/core.h"

namespace core {

uint8_t trace_channels[2];

namespace {

// The trace window, inclusive at both ends.
constexpr uint32_t trace_lo = 0, trace_hi = 0xFFFFFFFF;
// The watched address window: a 29-bit start and a length; 0 watches nothing.
constexpr uint32_t watch_lo = 0, watch_len = 0;

}  // namespace

void trace_put(uint16_t, const std::string& line) { eprint_line(line); }

bool trace_pc_on(uint32_t value) { return trace_lo <= value && value <= trace_hi; }

bool trace_addr_on(uint32_t address, uint32_t size) {
    if (watch_len == 0 || size == 0) return false;
    uint64_t a = address & 0x1FFFFFFF;
    return a < uint64_t(watch_lo) + watch_len && uint64_t(watch_lo) < a + size;
}

}  // namespace core
