// A cross-compiled R5900 program, discovered from its executable, emitted
// whole into one native.bin and run function by function natively and in
// the interpreter from the same state. One function is left out of the
// native code, so that native code calls interpreted code which calls
// native code again.
#include <gtest/gtest.h>

#include "harness.h"
#include "shapes_check.h"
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
    shapes_check::every_function_matches(prog);
    harness::release(n);
    recomp::mips::discovery_free(d);
}

// __builtin_longjmp from the deepest of 40 calls back to the function that
// took the __builtin_setjmp, natively and with frames left to the
// interpreter on either side of the jump: the machine must end as the
// interpreter alone leaves it.
TEST(Native_Guest, a_longjmp_across_native_frames_matches_the_interpreter) {
    struct Case {
        const char* what;
        std::vector<const char*> interpreted;
    };
    const Case cases[] = {
        {"all native", {}},
        {"from interpreted frames into native code", {"dive", "dive_even", "dive_odd"}},
        {"from native frames into interpreted code", {"t_longjmp", "t_alternate"}},
        {"an interpreted caller between", {"t_wrapped"}},
        {"native and interpreted frames alternating", {"dive_odd"}},
        {"native frames under interpreted ones", {"main"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        harness::machine_reset();
        const guest_run::Program prog = guest_run::load(guest_run::guest_path("native_longjmp"));
        ASSERT_EQ(prog.error, "");
        recomp::mips::Image image = recomp::mips::image_from_bytes("native_longjmp", prog.file);
        recomp::mips::Discovery d = recomp::mips::discover_module(recomp::mips::Gen_Run{"test", {}}, image);
        std::set<uint32_t> left;
        for (const char* name : c.interpreted) {
            const uint32_t a = guest_run::symbol(prog, name);
            ASSERT_NE(a, 0u) << name;
            left.insert(a);
        }
        harness::Native n = harness::build(d.funcs, d.labels, left);
        ASSERT_EQ(n.loaded.error, "");
        harness::install(n, d.lo, d.hi);
        const cpu::Cpu init = shapes_check::program_entry(prog);
        const uint32_t main = guest_run::symbol(prog, "main");
        const harness::Outcome want = harness::run(main, init, false);
        // main's result as the C source gives it (both jumps taken, each
        // caller carrying on after), worked out apart from any EE code.
        ASSERT_EQ(want.cpu.r.slot[cpu::gpr_slot[2]].w[0], 96017u);
        const harness::Outcome got = harness::run(main, init, true);
        EXPECT_EQ(harness::compare(got, want), "");
        harness::release(n);
        recomp::mips::discovery_free(d);
    }
}
