// The functions of the native_shapes program, each run from one entry
// state with the code the test installed and interpreted: both must leave
// the same machine.
#pragma once

#include <gtest/gtest.h>

#include "harness.h"
#include "tests/ps2/guest_run.h"

namespace shapes_check {

inline void every_function_matches(const guest_run::Program& prog) {
    namespace cpu = ps2::cpu;
    const uint32_t stack_top = guest_run::symbol(prog, "_stack_top");
    harness::snapshot(0x00100000, stack_top);
    cpu::Cpu init{};
    init.next_event = ~0ull;
    init.cycles = 1000;
    init.r.slot[cpu::gpr_slot[29]].d[0] = stack_top - 64;
    init.r.slot[cpu::gpr_slot[31]].d[0] = harness::RETURN_ADDRESS;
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
