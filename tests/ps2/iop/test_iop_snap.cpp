// Snapshots in the middle of interpreted IOP code: a guest function that
// calls out to the host is saved at one of those calls, run to its end, and
// loaded again; from the load it runs to the same end, byte for byte, as an
// uninterrupted run does.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/core_co.h"
#include "core/core_snap.h"
#include "tests/ps2/iop/iop_machine.h"
#include "tests/psx/cpu/r3000_fixture.h"

namespace {

namespace cpu = psx::cpu;
using namespace ps2::iop;

constexpr uint32_t HOST_FN = 0x3000;

// The per-thread call context as the IOP thread switch keeps it, so that it
// travels with the machine state.
struct Th_Context {
    uint32_t frame_ret;
    int64_t tail_depth;
    cpu::Interp_Frame* interp;
};
CORE_TYPE(Th_Context, CORE_FIELD(frame_ret), CORE_FIELD(tail_depth), CORE_FIELD(interp))
Th_Context th_ctx;
bool done;
int host_calls;
int yield_at;  // the host call at which the guest yields to the host; -1 never

uint32_t main_addr;

bool host_fn(uint32_t a, bool run) {
    if (a != HOST_FN) return false;
    if (!run) return true;
    host_calls++;
    cpu::state.r[2] = cpu::state.r[4] * 3 + cpu::state.r[5];
    if (host_calls == yield_at) {
        th_ctx = {cpu::frame_ret, cpu::tail_depth, cpu::interp_top};
        core::snap_yield();
        cpu::frame_ret = th_ctx.frame_ret;
        cpu::tail_depth = th_ctx.tail_depth;
        cpu::interp_top = th_ctx.interp;
    }
    return true;
}

void guest_body(void*) {
    cpu::state.r[29] = 0x1FF000;
    cpu::state.r[31] = 0x1FFFF0;
    cpu::call(main_addr);
    done = true;
    for (;;) core::snap_yield();
}

uint64_t state_hash() {
    uint64_t h = 0xCBF29CE484222325ull;
    auto mixin = [&](const void* p, size_t n) {
        for (size_t i = 0; i < n; i++) h = (h ^ static_cast<const uint8_t*>(p)[i]) * 0x100000001B3ull;
    };
    mixin(&cpu::state, sizeof cpu::state);
    mixin(&cpu::cop0, sizeof cpu::cop0);
    mixin(cpu::ram, cpu::RAM_SIZE);
    mixin(cpu::scratch, cpu::SCRATCH_SIZE);
    return h;
}

// A run that goes astray is stopped at a bound far beyond the whole run.
constexpr uint64_t CYCLE_BOUND = 20000000;
void runaway() {
    if (uint64_t(cpu::state.cycles) < CYCLE_BOUND) return;
    std::fprintf(stderr, "IopSnapshot: the guest ran past %llu cycles\n", static_cast<unsigned long long>(CYCLE_BOUND));
    std::_Exit(1);
}

// A fresh IOP with the program loaded and a guest coroutine about to call main.
core::Coroutine* start_guest() {
    iop_test::fresh_iop();
    const r3000_test::Program p = r3000_test::load(r3000_test::guest_path("r3000_snap"));
    EXPECT_EQ(p.error, "");
    main_addr = r3000_test::symbol(p, "main");
    EXPECT_NE(main_addr, 0u);
    cpu::hooks.stub = host_fn;
    cpu::hooks.run_events = runaway;
    cpu::next_event = CYCLE_BOUND;
    done = false;
    host_calls = 0;
    return core::co_create(guest_body, nullptr, core::emu_allocator());
}

void run_to_end(core::Coroutine* g) {
    while (!done) core::co_switch(g);
}

TEST(IopSnapshot, LoadInTheMiddleOfAnInterpretedFunctionResumesIt) {
    static bool registered = false;
    if (!registered) {
        registered = true;
        iop_test::fresh_iop();
        CORE_SNAP_ADD(&th_ctx);
        CORE_SNAP_ADD(&host_calls);
    }
    yield_at = -1;
    core::Coroutine* g = start_guest();
    run_to_end(g);
    const uint64_t whole = state_hash();
    const int calls = host_calls;
    EXPECT_EQ(calls, 24);
    core::co_kill(g, core::emu_allocator());

    yield_at = 10;
    g = start_guest();
    core::co_switch(g);  // runs to the tenth host call
    ASSERT_FALSE(done);
    core::Snap_Slot slot{0, {}};
    core::snap_save(slot);
    const int32_t gen = cpu::code_gen;
    run_to_end(g);
    EXPECT_EQ(state_hash(), whole) << "saving disturbed the run";

    core::snap_load(slot);
    EXPECT_EQ(cpu::code_gen, gen + 1) << "a restore makes validated code validate again";
    EXPECT_EQ(host_calls, 10);
    done = false;
    run_to_end(g);
    EXPECT_EQ(host_calls, calls);
    EXPECT_EQ(state_hash(), whole) << "the loaded state ran to another end";
    core::co_kill(g, core::emu_allocator());
}

}  // namespace
