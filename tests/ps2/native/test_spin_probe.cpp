// The idle-loop spin probe's rules, one row per rule: the probe armed over
// a loop edge, a window of changes played between two probes, and what the
// second probe answers, skips and leaves behind. Beside the table, the store
// check that keeps loops which change RAM from being skipped, and the
// disarming by a snapshot load.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/core_snap.h"
#include "ps2/cpu/cpu_calls.h"
#include "ps2/kernel/kernel.h"
#include "ps2/mem/mem.h"
#include "ps2/native/native.h"
#include "ps2/vu/vu.h"
#include "tests/ps2/interp_fixture.h"

namespace {

namespace cpu = ps2::cpu;
namespace mem = ps2::mem;
namespace kn = ps2::kernel;
namespace nat = ps2::native;

constexpr uint32_t EDGE = 0x00100040;
constexpr uint64_t START = 1000;
constexpr uint64_t DUE = 100000;
constexpr uint32_t WORD = 0x2000;

struct Spin : interp_test::Interp {
    kn::Thread other{};
    // VU0's registers as the tests found them (VF0 holds its constant).
    ps2::vu::Vu vu0_before = ps2::vu::vu0;
    void SetUp() override {
        Interp::SetUp();
        kn::kernel_clear();
        nat::spin_init();
        nat::spin_on = true;
        cpu::state.cycles = START;
        cpu::state.next_event = DUE;
        cpu::in_interrupt = false;
        cpu::wasm_depth = 0;
        mem::watch_len = 0;
        mem::watch_on = 0;
        mem::fast_lim = mem::FAST_LIM_OPEN;
        ps2::vu::vu0 = vu0_before;
        other.id = 7;
    }
    void TearDown() override {
        ps2::vu::vu0 = vu0_before;
        cpu::in_interrupt = false;
        cpu::wasm_depth = 0;
        kn::k.current = nullptr;
        mem::watch_len = 0;
        nat::spin_init();
        mem::store_probe = false;
        mem::watch_on = 0;
        mem::fast_lim = mem::FAST_LIM_OPEN;
    }
};

// What happens between the arming probe and the judging one.
enum class Window {
    Idle,          // time only
    Still,         // no time
    Register,      // a general register changed
    LastCop0,      // the last COP0 register changed
    TailPad,       // only the Cpu record's tail padding changed
    Vu0,           // a VU0 register changed
    Dirty1,        // a side effect was flagged
    OnlyEvents,    // only the event step ran (flags exactly 2)
    EventsAndTime, // the event step ran while time moved
    Depth,         // the native call depth differs
    Due,           // the clock reached the next event
    LongLap,       // one lap is longer than the way to the next event
    SyscallSame,   // a system call with the thread table unchanged
    SyscallOther,  // a system call and a changed thread table
    OtherThread,   // the next probe comes from another thread
};

struct Row {
    const char* name;
    Window window;
    uint32_t answer;     // the second probe's result
    bool skipped;        // whether the clock jumped to just before the event
    uint32_t interval;   // the interval the probe keeps afterwards (0: untouched, still the first)
};

constexpr uint64_t LAP = 37;

const Row ROWS[] = {
    {"idle loop is skipped", Window::Idle, 1, true, 64},
    {"no time passed", Window::Still, 128, false, 128},
    {"register changed", Window::Register, 128, false, 128},
    {"last cop0 register changed", Window::LastCop0, 128, false, 128},
    {"tail padding is not compared", Window::TailPad, 1, true, 64},
    {"vu0 register changed", Window::Vu0, 128, false, 128},
    {"side effect flagged", Window::Dirty1, 128, false, 128},
    {"only the event step ran", Window::OnlyEvents, 1, false, 64},
    {"event step with time", Window::EventsAndTime, 1, false, 64},
    {"another native depth", Window::Depth, 128, false, 128},
    {"event already due", Window::Due, 128, false, 128},
    {"lap longer than the wait", Window::LongLap, 1, false, 64},
    {"system call, same threads", Window::SyscallSame, 1, true, 64},
    {"system call, changed threads", Window::SyscallOther, 128, false, 128},
};

void play(Window w) {
    cpu::state.cycles += LAP;
    switch (w) {
        case Window::Idle: break;
        case Window::Still: cpu::state.cycles -= LAP; break;
        case Window::Register: cpu::gpr(interp_test::T0)->d[0] += 1; break;
        case Window::LastCop0: cpu::state.cop0[31] ^= 1; break;
        case Window::TailPad: cpu::state.pad_844[3] ^= 1; break;
        case Window::Vu0: ps2::vu::vu0.vi[3] ^= 1; break;
        case Window::Dirty1: cpu::spin_dirty |= 1; break;
        case Window::OnlyEvents: cpu::spin_dirty = 2; cpu::state.cycles -= LAP; break;
        case Window::EventsAndTime: cpu::spin_dirty = 2; break;
        case Window::Depth: cpu::wasm_depth = 1; break;
        case Window::Due: cpu::state.cycles = DUE; break;
        case Window::LongLap: cpu::state.cycles += DUE; cpu::state.next_event = cpu::state.cycles + 10; break;
        case Window::SyscallSame: kn::spin_snapshot(); break;
        case Window::SyscallOther:
            kn::spin_snapshot();
            kn::k.thread_end += 1;
            break;
        case Window::OtherThread: kn::k.current = nullptr; break;
    }
}

TEST_F(Spin, RulesOfOneWindow) {
    for (const Row& r : ROWS) {
        SCOPED_TRACE(r.name);
        SetUp();
        ASSERT_EQ(nat::spin_probe(EDGE), 1u) << "the first probe arms";
        EXPECT_TRUE(mem::store_probe);
        EXPECT_EQ(mem::fast_lim, 0u);
        const int64_t skipped_before = nat::spin_skipped;
        play(r.window);
        const uint64_t before = cpu::state.cycles;
        const uint64_t lap = before - START;
        EXPECT_EQ(nat::spin_probe(EDGE), r.answer);
        EXPECT_EQ(nat::spin_tick, int32_t(r.answer));
        EXPECT_FALSE(mem::store_probe) << "the window is judged and closed";
        EXPECT_EQ(mem::fast_lim, mem::FAST_LIM_OPEN);
        if (r.skipped) {
            const uint64_t laps = (DUE - before - 1) / lap;
            EXPECT_EQ(cpu::state.cycles, before + laps * lap);
            EXPECT_LT(cpu::state.cycles, DUE);
            EXPECT_GE(cpu::state.cycles + lap, DUE);
            EXPECT_EQ(nat::spin_skipped - skipped_before, int64_t(laps * lap));
        } else {
            EXPECT_EQ(cpu::state.cycles, before);
            EXPECT_EQ(nat::spin_skipped, skipped_before);
        }
        // The interval shows in the answer of the next probe that cannot arm.
        cpu::state.next_event = ~0ull;
        EXPECT_EQ(nat::spin_probe(EDGE), r.interval);
        cpu::state.next_event = DUE;
        kn::k.thread_end = 0;
        TearDown();
    }
}

TEST_F(Spin, NoArmingWhenNothingCanBeSkippedTo) {
    struct Case {
        const char* name;
        void (*set)();
        uint32_t answer;
    };
    const Case cases[] = {
        {"spin off", [] { nat::spin_on = false; }, 0x7FFFFFFF},
        {"nothing scheduled", [] { cpu::state.next_event = ~0ull; }, 64},
        {"inside an interrupt", [] { cpu::in_interrupt = true; }, 64},
        {"a bus watch set", [] { mem::watch_len = 4; }, 64},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        c.set();
        for (int i = 0; i < 3; i++) EXPECT_EQ(nat::spin_probe(EDGE), c.answer);
        EXPECT_FALSE(mem::store_probe);
        TearDown();
    }
}

TEST_F(Spin, SixteenMissesAreWaitedForAndTheSeventeenthJudgesChanged) {
    kn::k.current = &other;
    for (bool thread : {false, true}) {
        SCOPED_TRACE(thread ? "another thread" : "another edge");
        SetUp();
        kn::k.current = &other;
        ASSERT_EQ(nat::spin_probe(EDGE), 1u);
        cpu::state.cycles += LAP;
        if (thread) kn::k.current = nullptr;
        const uint32_t edge = thread ? EDGE : EDGE + 0x100;
        for (int i = 0; i < 16; i++) ASSERT_EQ(nat::spin_probe(edge), 1u) << "miss " << i;
        EXPECT_TRUE(mem::store_probe) << "still armed after 16 misses";
        EXPECT_EQ(nat::spin_probe(edge), 128u) << "the 17th backs off";
        EXPECT_FALSE(mem::store_probe);
        EXPECT_EQ(cpu::state.cycles, START + LAP);
        TearDown();
    }
}

TEST_F(Spin, ABusyLoopBacksOffUpTo4096AndStaysThere) {
    std::vector<uint32_t> got;
    for (int i = 0; i < 9; i++) {
        if (nat::spin_probe(EDGE) != 1u) break;
        cpu::state.cycles += LAP;
        cpu::gpr(interp_test::T0)->d[0] += 1;
        got.push_back(nat::spin_probe(EDGE));
    }
    EXPECT_EQ(got, (std::vector<uint32_t>{128, 256, 512, 1024, 2048, 4096, 4096, 4096, 4096}));
}

// The store check: a lap that writes a new value into RAM is more than time
// passing, even though the registers compare equal; a store of the value
// already there is plain traffic.
TEST_F(Spin, ALoopThatBumpsARamWordIsNeverSkipped) {
    for (bool same : {true, false}) {
        SCOPED_TRACE(same ? "the same value stored" : "a new value stored");
        SetUp();
        mem::wr32(WORD, 5);
        ASSERT_EQ(nat::spin_probe(EDGE), 1u);
        mem::wr32(WORD, same ? 5 : 6);
        cpu::state.cycles += LAP;
        const uint64_t before = cpu::state.cycles;
        const uint32_t answer = nat::spin_probe(EDGE);
        if (same) {
            EXPECT_EQ(answer, 1u);
            EXPECT_GT(cpu::state.cycles, before);
        } else {
            EXPECT_EQ(answer, 128u);
            EXPECT_EQ(cpu::state.cycles, before);
        }
        TearDown();
    }
}

TEST_F(Spin, ASnapshotLoadDisarms) {
    ASSERT_EQ(nat::spin_probe(EDGE), 1u);
    ASSERT_TRUE(mem::store_probe);
    for (const core::Snap_Hook& h : core::snap_hooks)
        if (h.load) h.load(0);
    EXPECT_FALSE(mem::store_probe);
    EXPECT_EQ(mem::fast_lim, mem::FAST_LIM_OPEN);
    // The next probe arms afresh rather than judging the old picture.
    cpu::state.cycles += LAP;
    EXPECT_EQ(nat::spin_probe(EDGE), 1u);
    EXPECT_TRUE(mem::store_probe);
    EXPECT_EQ(cpu::state.cycles, START + LAP);
}

}  // namespace
