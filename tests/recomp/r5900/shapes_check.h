// The functions of the native_shapes program, each run from one entry
// state with the code the test installed and interpreted: both must leave
// the same machine.
#pragma once

#include <gtest/gtest.h>

#include "harness.h"
#include "tests/ps2/guest_run.h"

namespace shapes_check {

// A guest function's entry: no event due, the stack below stack_top and the
// return address the harness stops at.
inline ps2::cpu::Cpu entry_state(uint32_t stack_top) {
    namespace cpu = ps2::cpu;
    cpu::Cpu init{};
    init.next_event = ~0ull;
    init.cycles = 1000;
    init.r.slot[cpu::gpr_slot[29]].d[0] = stack_top - 64;
    init.r.slot[cpu::gpr_slot[31]].d[0] = harness::RETURN_ADDRESS;
    return init;
}

inline void every_function_matches(const guest_run::Program& prog) {
    const uint32_t stack_top = guest_run::symbol(prog, "_stack_top");
    harness::snapshot(0x00100000, stack_top);
    const ps2::cpu::Cpu init = entry_state(stack_top);
    for (const char* name : {"t_arith", "t_wide", "t_switch", "t_calls", "t_recursion", "t_memory", "t_loop", "main"}) {
        const uint32_t entry = guest_run::symbol(prog, name);
        ASSERT_NE(entry, 0u) << name;
        const harness::Outcome want = harness::run(entry, init, false);
        const harness::Outcome got = harness::run(entry, init, true);
        EXPECT_EQ(harness::compare(got, want), "") << name;
        EXPECT_GT(want.cpu.cycles, init.cycles + 20) << name;
    }
}

}  // namespace shapes_check
