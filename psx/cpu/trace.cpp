// The traces that native code and the interpreter share: stores inside the
// watched address window, and the registers at the start of each block in
// the trace window.
#include "psx/cpu/cpu_internal.h"

namespace psx::cpu {

namespace {

inline uint32_t R(uint32_t n) { return uint32_t(state.r[n]); }

}  // namespace

void trace_store(uint32_t address, uint32_t value, uint32_t size) {
    if (!trace_addr_on(address & 0x1FFFFFFF, size)) return;
    trace_put(TRACE_MEM, core::fmt("store%d [%08x] = %x ra=%x", size * 8, address, value, R(31)));
}

void trace_block(uint32_t pc) {
    if (!trace_on(TRACE_BLOCK) || !trace_pc_on(pc)) return;
    trace_put(TRACE_BLOCK, core::fmt("%08x v0=%x v1=%x a0=%x a1=%x a2=%x a3=%x t0=%x s0=%x sp=%x ra=%x", pc, R(2), R(3),
                                     R(4), R(5), R(6), R(7), R(8), R(16), R(29), R(31)));
}

}  // namespace psx::cpu
