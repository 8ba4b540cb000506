// IOP threads under the scheduler: small guest threads call a host function
// that notes a transcript line or calls the thread primitives, and each
// scenario's transcript is the order worked out from the scheduling rule.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tests/ps2/iop/iop_machine.h"

namespace {

namespace cpu = psx::cpu;
using namespace ps2::iop;

constexpr uint32_t HOST = 0x3000;
enum Op : uint32_t { NOTE = 1, DELAY = 2, SLEEP = 3, WAKEUP = 4, ROTATE = 5 };

std::vector<std::string> transcript;

// Stub hook for the guest CPU. With run false it only tells whether the address is its own and
// leaves the transcript and the scheduler alone. The guest's arguments arrive in a0 and a1 (r4,
// r5), and the results of the thread primitives go back in v0 (r2).
bool host(uint32_t a, bool run) {
    if (a != HOST) return false;
    if (!run) return true;
    const uint32_t op = uint32_t(cpu::state.r[4]), arg = uint32_t(cpu::state.r[5]);
    switch (op) {
    case NOTE: transcript.push_back("t" + std::to_string(iop_sched.cur) + " " + std::to_string(arg)); break;
    case DELAY: cpu::state.r[2] = th_delay_until(uint64_t(cpu::state.cycles) + arg); break;
    case SLEEP:
        // For a thread that blocks, the call returns only once it has been woken, so the "slept"
        // line marks the moment it resumes, not the moment it went to sleep.
        cpu::state.r[2] = th_sleep();
        transcript.push_back("t" + std::to_string(iop_sched.cur) + " slept " + std::to_string(cpu::state.r[2]));
        break;
    case WAKEUP:
        cpu::state.r[2] = th_wakeup(int32_t(arg));
        // The wake-up itself does not switch threads; it only leaves resched set when the woken
        // thread outranks the caller. The line is noted first, because th_preempt lets the other
        // thread run before it returns here.
        if (iop_sched.resched) {
            transcript.push_back("preempt");
            th_preempt();
        }
        break;
    case ROTATE:
        // The running thread is queued again behind its equals and then gives up the CPU.
        // Switching without queueing it would leave it out of the ready order.
        th_ready(*th_find(iop_sched.cur), false);
        th_switch();
        break;
    }
    return true;
}

// A thread body: each step a host call (op, arg), or a burn loop of arg
// iterations for op 0; it returns through the ra saved at its entry.
struct Step {
    uint32_t op, arg;
};
// Assembles the steps into guest code and returns its entry address. Each jal overwrites ra, so
// the return address is kept in s0, which host leaves alone. The zero words fill the branch and
// jump delay slots.
uint32_t body(std::initializer_list<Step> steps) {
    std::vector<uint32_t> w;
    w.push_back(0x03E08021);  // move s0, ra
    for (const Step& s : steps) {
        // The branch offset of -2 counts from the delay slot and so lands on the addiu. The count
        // is lowered before it is tested, so arg must be at least 1: 0 would wrap and burn 2^32
        // rounds.
        if (s.op == 0) {
            w.push_back(0x3C080000 | (s.arg >> 16));     // lui t0, hi
            w.push_back(0x35080000 | (s.arg & 0xFFFF));  // ori t0, t0, lo
            w.push_back(0x2508FFFF);                     // addiu t0, t0, -1
            w.push_back(0x1500FFFE);                     // bnez t0, back one
            w.push_back(0);
            continue;
        }
        w.push_back(0x24040000 | s.op);           // li a0, op
        // Two instructions carry the full 32 bits. The delay of 36864 is 0x9000, which a single
        // addiu would sign-extend to a negative number; ori does not.
        w.push_back(0x3C050000 | (s.arg >> 16));  // lui a1, hi
        w.push_back(0x34A50000 | (s.arg & 0xFFFF));
        w.push_back(0x0C000000 | (HOST >> 2));    // jal HOST
        w.push_back(0);
    }
    w.push_back(0x02000008);  // jr s0
    w.push_back(0);
    return iop_test::place_code(w);
}

int32_t thread(uint32_t entry, int32_t prio) { return iop_test::start_thread(entry, prio); }

// Must come before a test's first body(), since it resets the code area that place_code fills.
void fresh() {
    iop_test::fresh_iop();
    cpu::hooks.stub = host;
    transcript.clear();
    iop_test::code_reset();
}

using Lines = std::vector<std::string>;

TEST(IopThreads, EqualPrioritiesRunInReadyOrderAndRotate) {
    fresh();
    thread(body({{NOTE, 1}, {ROTATE, 0}, {NOTE, 2}}), 10);
    thread(body({{NOTE, 3}}), 10);
    th_schedule(uint64_t(cpu::state.cycles) + IOP_SLICE, true);
    EXPECT_EQ(transcript, (Lines{"t1 1", "t2 3", "t1 2"}));
    EXPECT_TRUE(iop_sched.threads[0].status == Th_Status::Dormant);
    EXPECT_EQ(iop_sched.threads[0].co, nullptr) << "an ended thread's coroutine is gone";
}

TEST(IopThreads, AWakeThatOutranksTheCallerRunsWhenTheCallReturns) {
    // A lower number is a higher priority: at 20 the waker is outranked by the sleeper at 10 and
    // preempted, at 10 it runs to its end first.
    for (int waker_prio : {20, 10}) {
        fresh();
        const int32_t sleeper = thread(body({{NOTE, 1}, {SLEEP, 0}, {NOTE, 2}}), 10);
        thread(body({{NOTE, 3}, {WAKEUP, uint32_t(sleeper)}, {NOTE, 4}}), waker_prio);
        th_schedule(uint64_t(cpu::state.cycles) + IOP_SLICE, true);
        if (waker_prio == 20) EXPECT_EQ(transcript, (Lines{"t1 1", "t2 3", "preempt", "t1 slept 0", "t1 2", "t2 4"}));
        else EXPECT_EQ(transcript, (Lines{"t1 1", "t2 3", "t2 4", "t1 slept 0", "t1 2"})) << "equal: no preemption";
    }
}

TEST(IopThreads, AWakeupForAThreadNotAsleepIsKeptForItsNextSleep) {
    fresh();
    // Ids follow the order of creation, so 2 names the thread made on the next line. It is Ready
    // but has not run yet when the wake-up comes.
    thread(body({{WAKEUP, 2}, {NOTE, 1}}), 10);
    thread(body({{SLEEP, 0}, {NOTE, 2}}), 20);
    th_schedule(uint64_t(cpu::state.cycles) + IOP_SLICE, true);
    EXPECT_EQ(transcript, (Lines{"t1 1", "t2 slept 0", "t2 2"}));
    EXPECT_EQ(th_sleep(), -417) << "no thread runs";
    EXPECT_EQ(th_wakeup(0), -406);
    EXPECT_EQ(th_wakeup(9), -407);
    EXPECT_EQ(th_wakeup(1), -413) << "Dormant";
}

TEST(IopThreads, DelaysSkipIdleTimeOnlyWhenAdvancing) {
    fresh();
    cpu::state.cycles = 1000;
    thread(body({{NOTE, 1}, {DELAY, 36864}, {NOTE, 2}}), 10);
    // Half a slice ends before the delay does, so the thread stays asleep when this call returns.
    th_schedule(1000 + IOP_SLICE / 2, true);
    ASSERT_EQ(transcript, (Lines{"t1 1"})) << "the wake-up lies beyond the deadline";
    const uint64_t wake_at = iop_sched.threads[0].wake_at;
    EXPECT_GE(wake_at, 1000u + 36864);
    EXPECT_EQ(iop_next_event(), wake_at * 8) << "a delayed thread is due at wake_at, as an EE time";

    const int64_t before = cpu::state.cycles;
    // The deadline now lies beyond wake_at, so the false argument alone keeps the clock from
    // jumping there.
    th_schedule(uint64_t(cpu::state.cycles) + 2 * IOP_SLICE, false);
    EXPECT_EQ(transcript.size(), 1u) << "without advance the clock does not jump";
    EXPECT_EQ(cpu::state.cycles, before);
    th_schedule(uint64_t(cpu::state.cycles) + 2 * IOP_SLICE, true);
    EXPECT_EQ(transcript, (Lines{"t1 1", "t1 2"}));
    EXPECT_GE(uint64_t(cpu::state.cycles), wake_at);
    EXPECT_EQ(iop_next_event(), ~0ull);
}

TEST(IopThreads, AThreadPreemptedAtTheDeadlineGoesFirstNextSlice) {
    fresh();
    // The burn must outlast one slice but end within the second: 8000 rounds of three instructions
    // are 24000 instructions. Had the preempted thread been queued behind its equal, "t2 2" would
    // come first in the second slice.
    thread(body({{0, 8000}, {NOTE, 1}}), 10);
    thread(body({{NOTE, 2}}), 10);
    const uint64_t start = uint64_t(cpu::state.cycles);
    th_schedule(start + IOP_SLICE, true);
    EXPECT_TRUE(transcript.empty());
    EXPECT_GE(uint64_t(cpu::state.cycles), start + IOP_SLICE);
    EXPECT_EQ(iop_next_event(), uint64_t(cpu::state.cycles) * 8) << "a Ready thread is due now";
    th_schedule(uint64_t(cpu::state.cycles) + IOP_SLICE, true);
    EXPECT_EQ(transcript, (Lines{"t1 1", "t2 2"}));
}

TEST(IopThreads, HandlerRunsEndAsBlockedWhenTheyWouldBlock) {
    fresh();
    const uint32_t ok = body({{NOTE, 7}});
    // The sleep never returns in a handler, so neither a "slept" line nor note 8 reaches the
    // transcript. Handlers run with cur at 0, hence "t0".
    const uint32_t blocks = body({{SLEEP, 0}, {NOTE, 8}});
    EXPECT_EQ(th_intr(ok, 1, 2), Intr_Stop::None);
    EXPECT_EQ(th_intr(blocks, 1, 2), Intr_Stop::Blocked);
    EXPECT_EQ(iop_sched.intr_co, nullptr) << "an abandoned handler's coroutine is gone";
    EXPECT_EQ(th_intr(ok, 1, 2), Intr_Stop::None);
    EXPECT_EQ(transcript, (Lines{"t0 7", "t0 7"}));
    EXPECT_FALSE(iop_sched.intr);
}

}  // namespace
