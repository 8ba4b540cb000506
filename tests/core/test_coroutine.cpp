/*
 * Checks coroutines that share a fixed set of stacks. A coroutine takes a slot and its stack at
 * the first switch to it, not when it is created, and gives both back when it is killed. The
 * bodies loop and hand control back with co_switch, because returning from an entry is fatal, and
 * they leave what they saw in globals for the test to check. Registers, floating-point control and
 * the allocator in the context each have to follow the switch.
 */
#include <gtest/gtest.h>
#include <xmmintrin.h>

#include <cstring>
#include <vector>

#include "core/core_co.h"

extern "C" int co_regs_switch(core::Coroutine* target);
extern "C" void co_regs_clobber_switch(core::Coroutine* target);

namespace {

using core::Coroutine;

// The x87 unit has a control word of its own beside MXCSR, so a switch has to keep both.
uint16_t x87_cw() {
    uint16_t cw;
    asm volatile("fnstcw %0" : "=m"(cw));
    return cw;
}
void set_x87_cw(uint16_t cw) { asm volatile("fldcw %0" : : "m"(cw)); }

// A ring of coroutines: each bumps its counter and passes control on; the
// last one returns to the main context.
struct Ring {
    std::vector<Coroutine*> cos;
    std::vector<int> counts;
};
// Global because a body receives just its index as argument; cos and counts must be filled before
// the first switch.
Ring ring;

void ring_body(void* arg) {
    size_t me = reinterpret_cast<size_t>(arg);
    for (;;) {
        ring.counts[me]++;
        // The last member goes to the main context, so one switch to the first member runs one lap
        // in which each counter rises by one.
        core::co_switch(me + 1 < ring.cos.size() ? ring.cos[me + 1] : &core::co_main);
    }
}

void kill_all(std::vector<Coroutine*>& cos) {
    for (Coroutine* c : cos) core::co_kill(c, core::host_allocator());
    cos.clear();
}

// Other tests of this executable may hold slots of their own (the snapshot
// machine's guests); the ring fills every slot that is still free, so that
// 64 coroutines are alive at once either way.
TEST(Coroutine, SixtyFourLiveAtOnceAndTheSixtyFifthStops) {
    size_t free_slots = 0;
    for (Coroutine* owner : core::co_stack_owner) free_slots += owner == nullptr;
    ASSERT_GE(free_slots, 2u);
    ring.cos.clear();
    ring.counts.assign(free_slots, 0);
    for (size_t i = 0; i < free_slots; i++)
        ring.cos.push_back(core::co_create(ring_body, reinterpret_cast<void*>(i), core::host_allocator()));
    for (int lap = 0; lap < 3; lap++) core::co_switch(ring.cos[0]);
    for (int c : ring.counts) EXPECT_EQ(c, 3);
    for (Coroutine* owner : core::co_stack_owner) EXPECT_NE(owner, nullptr);
    // Creating it works although no slot is free. The failing switch runs in the death test's
    // child, so here the coroutine remains unstarted and can take over a slot below.
    Coroutine* extra = core::co_create(ring_body, nullptr, core::host_allocator());
    EXPECT_DEATH(core::co_switch(extra), "coroutine stacks exhausted");

    // A killed coroutine's slot and stack go to the next one started.
    size_t k = free_slots / 2;
    // Stack and slot are looked up before the kill, since the coroutine must not be read after it.
    uint8_t* stack = ring.cos[k]->ctx.stack;
    size_t slot = 0;
    while (core::co_stack_owner[slot] != ring.cos[k]) slot++;
    core::co_kill(ring.cos[k], core::host_allocator());
    ring.cos[k] = extra;
    ring.counts[k] = 0;
    // It was created with a null argument, which stands for index 0. Changing that before its
    // first start makes it member k of the ring.
    extra->arg = reinterpret_cast<void*>(k);
    core::co_switch(ring.cos[0]);
    EXPECT_EQ(extra->ctx.stack, stack);
    EXPECT_EQ(core::co_stack_owner[slot], extra);
    EXPECT_EQ(ring.counts[k], 1);
    EXPECT_EQ(ring.counts.back(), 4);
    kill_all(ring.cos);
    size_t now_free = 0;
    for (Coroutine* owner : core::co_stack_owner) now_free += owner == nullptr;
    EXPECT_EQ(now_free, free_slots);
}

TEST(Coroutine, CreatingManyTakesNoStack) {
    std::vector<Coroutine*> cos;
    // 100 is more than the 64 slots there are, so this works just because creation takes none.
    for (int i = 0; i < 100; i++) cos.push_back(core::co_create(ring_body, nullptr, core::host_allocator()));
    for (Coroutine* c : cos) EXPECT_EQ(c->ctx.stack, nullptr);
    kill_all(cos);
}

TEST(Coroutine, SwitchToRunningOrMainDoesNotStart) {
    // The main context is already running, so both switches here must return at once without
    // giving it a stack.
    core::co_switch(core::co_running());
    EXPECT_EQ(core::co_running(), &core::co_main);
    core::co_switch(&core::co_main);
    EXPECT_FALSE(core::co_main.started);
    EXPECT_EQ(core::co_main.ctx.stack, nullptr);
}

TEST(Coroutine, OwnedArgumentBlockIsZeroedAndAligned) {
    for (size_t size : {1, 24, 100, 4096}) {
        Coroutine* c = core::co_create_owned(ring_body, size, core::host_allocator());
        uint8_t* a = static_cast<uint8_t*>(c->arg);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(a) % 16, 0u);
        // The block lies directly behind the Coroutine, moved up by at most 15 bytes to reach a
        // multiple of 16.
        EXPECT_GE(a, reinterpret_cast<uint8_t*>(c + 1));
        EXPECT_LT(a, reinterpret_cast<uint8_t*>(c + 1) + 16);
        for (size_t i = 0; i < size; i++) ASSERT_EQ(a[i], 0) << size;
        core::co_kill(c, core::host_allocator());
    }
}

// Floating-point control state per coroutine.
struct Fp_Seen {
    uint32_t mxcsr_at_start;
    uint16_t cw_at_start;
    uint32_t mxcsr_after;
};
Fp_Seen fp_seen;

void fp_body(void*) {
    fp_seen.mxcsr_at_start = _mm_getcsr();
    fp_seen.cw_at_start = x87_cw();
    _mm_setcsr(0x7F80);  // round toward zero, all masked
    set_x87_cw(0x0C7F);
    core::co_switch(&core::co_main);
    fp_seen.mxcsr_after = _mm_getcsr();
    core::co_switch(&core::co_main);
    for (;;) core::co_switch(&core::co_main);
}

TEST(Coroutine, FloatingPointControlIsPerCoroutine) {
    uint32_t saved_csr = _mm_getcsr();
    uint16_t saved_cw = x87_cw();
    // A setting unlike the coroutine's start value, so that inheriting it from the creator would
    // be noticed.
    _mm_setcsr(0x3F80);  // the creator rounds down
    set_x87_cw(0x037F);
    Coroutine* c = core::co_create(fp_body, nullptr, core::host_allocator());
    core::co_switch(c);
    EXPECT_EQ(fp_seen.mxcsr_at_start, core::CO_MXCSR);
    EXPECT_EQ(fp_seen.cw_at_start, core::CO_X87_CW);
    EXPECT_EQ(_mm_getcsr(), 0x3F80u) << "the coroutine's rounding leaked into the creator";
    EXPECT_EQ(x87_cw(), 0x037F);
    // The creator's settings were active in between; the body must find the 0x7F80 it set before
    // it gave up control.
    core::co_switch(c);
    EXPECT_EQ(fp_seen.mxcsr_after, 0x7F80u);
    // Without this, later tests in the process would go on rounding down.
    _mm_setcsr(saved_csr);
    set_x87_cw(saved_cw);
    core::co_kill(c, core::host_allocator());
}

void clobber_body(void*) {
    for (;;) co_regs_clobber_switch(&core::co_main);
}

TEST(Coroutine, CalleeSavedRegistersSurviveEverySwitch) {
    Coroutine* c = core::co_create(clobber_body, nullptr, core::host_allocator());
    // The first switch starts the body and the other three resume it, so both ways in are covered.
    for (int i = 0; i < 4; i++) EXPECT_EQ(co_regs_switch(c), 0) << "switch " << i;
    core::co_kill(c, core::host_allocator());
}

void returning_body(void*) {}

void self_kill_body(void*) { core::co_kill(core::co_running(), core::host_allocator()); }

TEST(Coroutine, FatalMisuse) {
    // The coroutine is created inside the statement and so exists just in the child process;
    // nothing is left here to kill.
    EXPECT_DEATH(core::co_switch(core::co_create(returning_body, nullptr, core::host_allocator())),
                 "coroutine returned from its entry");
    EXPECT_DEATH(core::co_switch(core::co_create(self_kill_body, nullptr, core::host_allocator())),
                 "co_kill on the running coroutine");
}

// The run context follows the coroutine: a body sees the coroutine allocator,
// the host keeps its own.
core::Alloc_Proc seen_proc;
void context_body(void*) {
    seen_proc = core::context().allocator.proc;
    for (;;) core::co_switch(&core::co_main);
}

// Serves as an address to recognise: the body does not allocate, and the coroutine itself comes
// from the host allocator.
core::Alloc_Result marker_alloc(void*, core::Alloc_Mode, size_t, size_t, void*, size_t, const core::Source_Site&) {
    return {};
}

TEST(Coroutine, BodiesRunWithTheCoroutineAllocator) {
    core::Alloc_Proc host = core::context().allocator.proc;
    core::co_set_allocator(core::Allocator{marker_alloc, nullptr});
    Coroutine* c = core::co_create(context_body, nullptr, core::host_allocator());
    core::co_switch(c);
    EXPECT_EQ(seen_proc, &marker_alloc);
    EXPECT_EQ(core::context().allocator.proc, host);
    core::co_kill(c, core::host_allocator());
    // Coroutines started by later tests would otherwise run with the marker, which returns no
    // memory.
    core::co_set_allocator(core::host_allocator());
}

}  // namespace
