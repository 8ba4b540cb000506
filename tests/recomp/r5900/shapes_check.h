// The functions of the native_shapes program, each run from one entry
// state with the code the test installed and interpreted: both must leave
// the same machine.
#pragma once

#include <gtest/gtest.h>

#include "harness.h"
#include "tests/ps2/guest_run.h"

namespace shapes_check {

// The state a guest program's function is called with: its image and
// stack kept for the runs (from the text to the stack's top), sp below the
// top, ra at the harness's return address, no event due.
inline ps2::cpu::Cpu program_entry(const guest_run::Program& prog) {
    namespace cpu = ps2::cpu;
    const uint32_t stack_top = guest_run::symbol(prog, "_stack_top");
    harness::snapshot(0x00100000, stack_top);
    cpu::Cpu init{};
    init.next_event = ~0ull;
    init.r.slot[cpu::gpr_slot[29]].d[0] = stack_top - 64;
    init.r.slot[cpu::gpr_slot[31]].d[0] = harness::RETURN_ADDRESS;
    return init;
}

inline void every_function_matches(const guest_run::Program& prog) {
    ps2::cpu::Cpu init = program_entry(prog);
    init.cycles = 1000;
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
