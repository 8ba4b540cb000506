// A cross-compiled R5900 program, discovered from its executable, emitted
// whole into one native.bin and run function by function natively and in
// the interpreter from the same state. One function is left out of the
// native code, so that native code calls interpreted code which calls
// native code again.
#include <gtest/gtest.h>

#include "harness.h"
#include "ps2/mem/mem.h"
#include "tests/ps2/guest_run.h"

namespace cpu = ps2::cpu;

TEST(Native_Guest, every_function_shape_matches_the_interpreter) {
    harness::machine_reset();
    const guest_run::Program prog = guest_run::load(guest_run::guest_path("native_shapes"));
    ASSERT_EQ(prog.error, "");
    recomp::mips::Image image = recomp::mips::image_from_bytes("native_shapes", prog.file);
    recomp::mips::Discovery d = recomp::mips::discover_module(recomp::mips::Gen_Run{"test", {}}, image);
    ASSERT_GT(d.funcs.size(), 10u);
    const uint32_t middle = guest_run::symbol(prog, "middle");
    ASSERT_NE(middle, 0u);

    harness::Native n = harness::build(d.funcs, d.labels, {middle});
    ASSERT_EQ(n.undecoded, "");
    ASSERT_EQ(n.loaded.error, "");
    EXPECT_EQ(n.entries.count(middle), 0u);
    for (const recomp::mips::Func* f : d.funcs)
        if (f->entry != middle) {
            EXPECT_EQ(n.entries.count(f->entry), 1u) << std::hex << f->entry;
        }
    harness::install(n, d.lo, d.hi);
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
    harness::release(n);
    recomp::mips::discovery_free(d);
}
