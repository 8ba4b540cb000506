// The EE CPU as a test starts it: the record zeroed, no event due, and the
// interpreter as the path of calls and jumps out of native code.
#pragma once

#include <cstring>

#include "ps2/cpu/cpu_calls.h"
#include "ps2/interp/interp.h"

namespace guest_run {

inline void cpu_fresh() {
    std::memset(&ps2::cpu::state, 0, sizeof ps2::cpu::state);
    ps2::cpu::state.next_event = ~uint64_t(0);
    ps2::cpu::interp_call = ps2::interp::interp_call;
    ps2::cpu::interp_jump = ps2::interp::interp_jump;
}

}  // namespace guest_run
