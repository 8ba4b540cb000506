// The kernel model driven by guest "functions" written here as native
// procedures: they sit in the function table like recompiled code and make
// system calls the way generated code does, through kernel.syscall.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/core_co.h"
#include "core/core_snap.h"
#include "ps2/cpu/cpu_calls.h"
#include "ps2/iop/iop.h"
#include "ps2/kernel/kernel.h"
#include "ps2/kernel/kernel_internal.h"
#include "ps2/mem/mem.h"
#include "ps2/mem/mem_hw.h"

namespace {

namespace kn = ps2::kernel;
namespace cpu = ps2::cpu;
namespace mem = ps2::mem;
using cpu::state;

constexpr uint32_t TEXT = 0x00100000;
std::string g_log;

void note(const std::string& s) {
    if (!g_log.empty()) g_log += ' ';
    g_log += s;
}

uint32_t reg(int n) { return cpu::gpr(n)->w[0]; }

int64_t sys(int n, uint32_t a0 = 0, uint32_t a1 = 0, uint32_t a2 = 0, uint32_t a3 = 0) {
    cpu::gpr(3)->d[0] = cpu::sx32(uint32_t(n));
    cpu::gpr(4)->d[0] = cpu::sx32(a0);
    cpu::gpr(5)->d[0] = cpu::sx32(a1);
    cpu::gpr(6)->d[0] = cpu::sx32(a2);
    cpu::gpr(7)->d[0] = cpu::sx32(a3);
    kn::syscall(0x1000);
    return cpu::gpr(2)->sd[0];
}

// Guest memory for parameter blocks.
uint32_t g_heap = 0x00200000;
uint32_t guest_words(std::initializer_list<uint32_t> words) {
    uint32_t at = g_heap;
    for (uint32_t w : words) mem::wr32(g_heap, w), g_heap += 4;
    g_heap = (g_heap + 15) & ~15u;
    return at;
}
uint32_t guest_text(const char* s) {
    uint32_t at = g_heap;
    for (size_t i = 0; i <= std::strlen(s); ++i) mem::wr8(g_heap++, uint8_t(s[i]));
    g_heap = (g_heap + 15) & ~15u;
    return at;
}
uint32_t thread_param(uint32_t entry, int32_t prio) {
    return guest_words({0, entry, 0x01000000, 0x1000, 0, uint32_t(prio), 0, 0, 0});
}
uint32_t sema_param(int32_t max, int32_t init) { return guest_words({0, uint32_t(max), uint32_t(init), 0, 0, 0}); }

// Guest functions at fixed addresses in the text range.
uint32_t g_next_fn = TEXT;
uint32_t guest_fn(cpu::Native_Fn f) {
    cpu::fn_set(g_next_fn, f);
    g_next_fn += 4;
    return g_next_fn - 4;
}

void (*g_main_body)() = nullptr;
void main_entry(void*) {
    g_main_body();
    core::co_switch(&core::co_main);
}

struct Kernel : testing::Test {
    static void SetUpTestSuite() {
        core::snap_init(core::SNAP_HEAP_SIZE);
        mem::ram_init();
    }
    void SetUp() override {
        g_log.clear();
        std::memset(&state, 0, sizeof state);
        // A guest program run earlier in this process leaves its IOP modules
        // behind, with their vertical-blank and timer handlers: those keep
        // the IOP due again and again, and an EE whose threads all wait would
        // idle on for ever instead of reporting the deadlock.
        ps2::iop::sif_init();
        kn::kernel_clear();
        mem::intc_mask = mem::intc_pending = mem::dmac_stat = 0;
        cpu::text_range(TEXT, TEXT + 0x1000);
        g_next_fn = TEXT;
        kn::kernel_init();
    }
    // Runs body as guest thread 1 until it returns.
    void run_main(void (*body)()) {
        g_main_body = body;
        kn::k.current->co = core::co_create(main_entry, nullptr, core::emu_allocator());
        core::co_switch(kn::k.current->co);
    }
};

// ---------------------------------------------------------------------------

uint32_t g_sema;
ZL_MS_ABI void thread_a() {
    note("A1");
    sys(43, 10);  // RotateThreadReadyQueue(10)
    note("A2");
    sys(66, g_sema);
    note("A3");
}
ZL_MS_ABI void thread_b() {
    note("B1");
    int64_t r = sys(68, g_sema);
    note("B2=" + std::to_string(r));
}

TEST_F(Kernel, PriorityAndFirstComeFirstServed) {
    run_main([] {
        g_sema = uint32_t(sys(64, sema_param(0, 0)));
        int64_t a = sys(32, thread_param(guest_fn(thread_a), 10));
        int64_t b = sys(32, thread_param(guest_fn(thread_b), 10));
        EXPECT_EQ(a, 2);
        EXPECT_EQ(b, 3);
        EXPECT_EQ(sys(34, uint32_t(a), 0), a);  // prio 10 does not preempt prio 0
        EXPECT_EQ(sys(34, uint32_t(b), 0), b);
        note("main");
        EXPECT_EQ(sys(41, 0, 20), 0);  // main drops below them: A, then B by rotation
        note("main-back");
        // A returned from its entry and is Dormant: starting it again runs the entry anew.
        EXPECT_EQ(kn::k.threads[a]->status, kn::Thread_Status::Dormant);
        EXPECT_EQ(sys(34, uint32_t(a), 0), a);
    });
    EXPECT_EQ(g_log, "main A1 B1 A2 A3 B2=1 main-back A1 A2 A3");
    EXPECT_EQ(kn::k.threads[2]->status, kn::Thread_Status::Dormant);
}

ZL_MS_ABI void thread_sleeper() {
    note("s1=" + std::to_string(sys(50)));
    note("s2=" + std::to_string(sys(50)));
    note("s3=" + std::to_string(sys(50)));
}

TEST_F(Kernel, CountedWakeups) {
    run_main([] {
        int64_t t = sys(32, thread_param(guest_fn(thread_sleeper), 5));
        sys(34, uint32_t(t), 0);
        EXPECT_EQ(sys(51, uint32_t(t)), t);
        EXPECT_EQ(sys(51, uint32_t(t)), t);
        sys(41, 0, 10);                           // let it run: two sleeps return at once, the third blocks
        EXPECT_EQ(sys(53, uint32_t(t)), 0);       // no counted wake-ups left
        EXPECT_EQ(sys(51, 0), -1);                // the current thread outside a handler
        EXPECT_EQ(sys(51, uint32_t(t)), t);       // wakes the sleeper, which preempts (prio 5 < 10)
        note("main");
    });
    EXPECT_EQ(g_log, "s1=0 s2=0 s3=0 main");
}

ZL_MS_ABI void thread_waiter() {
    uint32_t arg = reg(4);
    int64_t r = sys(68, g_sema);
    note("w" + std::to_string(arg) + "=" + std::to_string(r));
}

TEST_F(Kernel, SemaphoreResults) {
    run_main([] {
        sys(41, 0, 50);
        g_sema = uint32_t(sys(64, sema_param(1, 1)));
        EXPECT_EQ(sys(66, g_sema), g_sema);  // max 1, count 1: stays 1
        uint32_t block = guest_words({0, 0, 0, 0, 0, 0});
        EXPECT_EQ(sys(71, g_sema, block), g_sema);
        EXPECT_EQ(mem::rd32(block), 1u);
        EXPECT_EQ(sys(69, g_sema), g_sema);
        EXPECT_EQ(sys(69, g_sema), -419);
        EXPECT_EQ(sys(69, 0), -408);
        EXPECT_EQ(sys(69, 0xFFFFFFFF), -408);
        EXPECT_EQ(sys(68, 200), -408);
        // Two waiters of equal priority are woken in the order they blocked.
        uint32_t fn = guest_fn(thread_waiter);
        int64_t t1 = sys(32, thread_param(fn, 5)), t2 = sys(32, thread_param(fn, 5)), t3 = sys(32, thread_param(fn, 5));
        sys(34, uint32_t(t2), 2);
        sys(34, uint32_t(t1), 1);
        sys(34, uint32_t(t3), 3);
        sys(66, g_sema);
        sys(66, g_sema);
        // The third is released by force, after which the semaphore is deleted with nobody on it.
        EXPECT_EQ(sys(45, uint32_t(t3)), t3);
        EXPECT_EQ(sys(45, uint32_t(t3)), -1) << "no longer waiting";
        EXPECT_EQ(sys(65, g_sema), g_sema);
        EXPECT_EQ(sys(65, g_sema), -408);
    });
    EXPECT_EQ(g_log, "w2=1 w1=1 w3=-418");
}

TEST_F(Kernel, DeletedSemaphoreEndsTheWait) {
    run_main([] {
        sys(41, 0, 50);
        g_sema = uint32_t(sys(64, sema_param(0, 0)));
        int64_t t = sys(32, thread_param(guest_fn(thread_waiter), 5));
        sys(34, uint32_t(t), 7);
        EXPECT_EQ(sys(34, uint32_t(t), 0), -1) << "only a Dormant thread starts";
        sys(65, g_sema);
        note("main");
    });
    EXPECT_EQ(g_log, "w7=-1 main");
}

TEST_F(Kernel, ThreadSlotsAndStatus) {
    run_main([] {
        uint32_t p = thread_param(guest_fn(thread_a), 3);
        for (int i = 2; i < 256; ++i) ASSERT_EQ(sys(32, p), i);
        EXPECT_EQ(sys(32, p), -1);
        uint32_t block = guest_words({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
        EXPECT_EQ(sys(48, 2, block), 16);
        EXPECT_EQ(mem::rd32(block + 4), TEXT);
        EXPECT_EQ(mem::rd32(block + 24), 3u);
        EXPECT_EQ(sys(48, 300, 0), -1);
        EXPECT_EQ(sys(33, 0), -1) << "the current thread";
        EXPECT_EQ(sys(33, 2), 2);
        EXPECT_EQ(sys(33, 2), -1);
        EXPECT_EQ(sys(47), 1);
        EXPECT_EQ(sys(32, p), 2) << "the freed slot is taken again";
    });
}

// ---------------------------------------------------------------------------
// Alarms, handlers and the event step.

uint32_t g_alarm_sema;
std::vector<uint64_t> g_alarm_cycles;
ZL_MS_ABI void alarm_handler() {
    g_alarm_cycles.push_back(state.cycles);
    note("alarm id " + std::to_string(reg(4)) + " time " + std::to_string(reg(5)) + " arg " + std::to_string(reg(6)));
    EXPECT_EQ(reg(29), kn::HANDLER_SP);
    sys(-67, g_alarm_sema);  // iSignalSema
}

TEST_F(Kernel, AlarmsFireOnTheirTicks) {
    g_alarm_cycles.clear();
    run_main([] {
        g_alarm_sema = uint32_t(sys(64, sema_param(0, 0)));
        uint32_t fn = guest_fn(alarm_handler);
        state.cycles = 1000;
        EXPECT_EQ(sys(24, 3, fn, 77), 1);
        EXPECT_EQ(sys(24, 100000, fn, 78), 2);
        EXPECT_EQ(sys(25, 2), 0);
        EXPECT_EQ(sys(25, 2), -1);
        EXPECT_EQ(state.next_event, 1000u + 3 * 18779);
        sys(68, g_alarm_sema);  // idle until the alarm
        note("woken");
        EXPECT_EQ(kn::idle_cycles, 3u * 18779);
    });
    ASSERT_EQ(g_alarm_cycles.size(), 1u);
    EXPECT_EQ(g_alarm_cycles[0], 1000u + 3 * 18779);
    EXPECT_EQ(g_log, "alarm id 1 time 3 arg 77 woken");
}

TEST_F(Kernel, VerticalBlankTimesAndLines) {
    std::vector<uint64_t> steps;
    for (int i = 0; i < 6; ++i) {
        steps.push_back(state.next_event);
        state.cycles = state.next_event;
        kn::run_events();
    }
    EXPECT_EQ(steps, (std::vector<uint64_t>{4506977, 4920115, 9427092, 9840230, 14347207, 14760345}));
    EXPECT_EQ(kn::k.frame, 3);
    EXPECT_EQ(mem::intc_pending & 0xC, 0xCu) << "start and end lines raised (masked, so not dispatched)";
    EXPECT_TRUE(cpu::spin_dirty & 2);
}

ZL_MS_ABI void intc_first() {
    note("first cause " + std::to_string(reg(4)) + " arg " + std::to_string(reg(5)));
    cpu::gpr(2)->d[0] = cpu::sx32(uint32_t(-1));
}
ZL_MS_ABI void intc_second() {
    note("second");
    cpu::gpr(2)->d[0] = 0;
}
ZL_MS_ABI void dmac_handler() {
    note("dma " + std::to_string(reg(4)) + " arg " + std::to_string(reg(5)));
    cpu::gpr(2)->d[0] = 0;
}

TEST_F(Kernel, DmaHandlersRunForMaskedChannelsThatFinished) {
    run_main([] {
        int64_t h = sys(18, 2, guest_fn(dmac_handler), 0, 5);
        sys(18, 3, guest_fn(dmac_handler), 0, 6);  // channel 3 finishes but stays masked
        EXPECT_EQ(sys(22, 2), 1);
        mem::dmac_stat |= (1u << 2) | (1u << 3);
        state.cycles = state.next_event;
        kn::run_events();
        EXPECT_EQ(mem::dmac_stat & 0xF, 1u << 3) << "channel 2's status bit is cleared by the dispatch";
        sys(95, uint32_t(h), 0);  // disabled: the channel is dispatched but its handler not called
        mem::dmac_stat |= 1u << 2;
        state.cycles = kn::k.vblank_end;
        kn::run_events();
        EXPECT_EQ(mem::dmac_stat & 4, 0u);
        note("|");
        EXPECT_EQ(sys(23, 2), 1);
        EXPECT_EQ(sys(23, 2), 0);
        EXPECT_EQ(sys(22, 16), 0) << "no channel 16";
    });
    EXPECT_EQ(g_log, "dma 2 arg 5 |");
}

TEST_F(Kernel, InterruptHandlersInOrderWithSkip) {
    run_main([] {
        uint32_t flag = guest_words({0});
        int64_t h1 = sys(16, 2, guest_fn(intc_first), 0, 9);
        int64_t h2 = sys(16, 2, guest_fn(intc_second), 0, 0);
        EXPECT_EQ(h2, h1 + 1);
        EXPECT_EQ(sys(20, 2), 1);
        EXPECT_EQ(sys(20, 2), 0);
        sys(115, flag, 0);
        state.cycles = state.next_event;  // the vertical-blank start
        kn::run_events();
        EXPECT_EQ(mem::rd32(flag), 1u);
        note("|");
        sys(93, uint32_t(h1), 0);  // disable the first: the second runs
        state.cycles = kn::k.vblank_start;
        kn::run_events();
        note("|");
        EXPECT_EQ(sys(17, 0, uint32_t(h2)), 0);
        EXPECT_EQ(sys(17, 0, uint32_t(h2)), -1);
        // With EIE clear the line stays pending until EI.
        state.cop0[cpu::COP0_STATUS] &= ~0x10000u;
        sys(92, uint32_t(h1), 0);
        state.cycles = kn::k.vblank_start;
        kn::run_events();
        note("|");
        kn::ei();
        EXPECT_EQ(state.next_event, state.cycles);
        kn::run_events();
    });
    EXPECT_EQ(g_log, "first cause 2 arg 9 | second | | first cause 2 arg 9");
}

// INTC bits above line 14 name no line: pending and unmasked, they neither
// reach a handler nor keep the dispatch from returning.
TEST_F(Kernel, InterruptBitsAboveTheLinesAreIgnored) {
    // In a child process under an alarm: a dispatch that never returns
    // fails here within seconds instead of hanging the test program.
    EXPECT_EXIT(
        {
            alarm(10);
            run_main([] {
                sys(16, 2, guest_fn(intc_second), 0, 0);
                sys(20, 2);
                mem::intc_mask |= 0xFFFF8000u;
                mem::intc_pending |= 0xFFFF8000u;
                state.cycles = state.next_event;  // the vertical-blank start
                kn::run_events();
                note("|");
            });
            std::fprintf(stderr, "log: %s\n", g_log.c_str());
            std::exit(0);
        },
        testing::ExitedWithCode(0), "log: second \\|\n");
}

// FlushCache (100, 104) of the instruction cache steps the learned-function
// generation; a data-cache flush does not.
TEST_F(Kernel, InstructionCacheFlushStepsTheLearnedGeneration) {
    struct Case { int call; uint32_t a0; uint32_t steps; };
    for (Case c : {Case{100, 2, 1}, {104, 2, 1}, {100, 0, 0}, {104, 1, 0}, {100, 3, 1}}) {
        uint32_t gen = cpu::learned_gen;
        EXPECT_EQ(sys(c.call, c.a0), 0);
        EXPECT_EQ(cpu::learned_gen - gen, c.steps) << c.call << " " << c.a0;
    }
}

TEST_F(Kernel, DeadlockAndStackExhaustionStop) {
    EXPECT_EXIT(run_main([] {
                    kn::k.vblank_start = kn::k.vblank_end = -1;
                    kn::event_schedule();
                    sys(68, uint32_t(sys(64, sema_param(0, 0))));
                }),
                testing::ExitedWithCode(1), "deadlock: every thread waits and no event is pending");
    EXPECT_DEATH(run_main([] {
                     sys(41, 0, 50);  // every started thread runs at once and blocks, holding its stack
                     uint32_t p = thread_param(guest_fn(thread_waiter), 0);
                     g_sema = uint32_t(sys(64, sema_param(0, 0)));
                     for (int i = 0; i < 70; ++i) sys(34, uint32_t(sys(32, p)), 0);
                 }),
                 "coroutine stacks exhausted");
}

// ---------------------------------------------------------------------------
// The dispatcher.

ZL_MS_ABI void game_handler() {
    note("game handler v1 " + std::to_string(reg(3)) + " a0 " + std::to_string(reg(4)));
    cpu::gpr(2)->d[0] = 1234;
}

TEST_F(Kernel, DispatcherRules) {
    run_main([] {
        EXPECT_EQ(sys(11, 16), -1);
        EXPECT_EQ(cpu::gpr(2)->d[0], ~0ull) << "sign-extended";
        EXPECT_EQ(sys(11, 5), 5);
        EXPECT_EQ(sys(91, 32), 0x80001000 + 8 * 32);
        EXPECT_EQ(cpu::gpr(2)->d[1 - 1], 0x80001100ull) << "addresses are not sign-extended";
        sys(116, 32, guest_fn(game_handler));
        EXPECT_EQ(sys(91, 32), TEXT);
        EXPECT_EQ(sys(32, 55), 1234) << "the game's handler answers, not the model";
        EXPECT_EQ(kn::k.threads[2], nullptr);
        // Negative numbers and upper bits select by the low 16 bits' absolute value.
        uint32_t s = uint32_t(sys(64, sema_param(0, 0)));
        EXPECT_EQ(sys(int(0xFFFFFFBD), s), s);  // -67, iSignalSema: count 1
        EXPECT_EQ(sys(int(0x12340045), s), s);  // 0x45 = 69, PollSema: count 0
        EXPECT_EQ(sys(int(0x12340045), s), -419);
        // Call 110 with a2 = 120 and a1 = 20 copies 8 bytes; 128 or more copies nothing.
        uint32_t src = guest_words({0x04030201, 0x08070605, 0x0C0B0A09});
        sys(110, src, 20, 120);
        EXPECT_EQ(kn::k.osd_config2[127], 8);
        EXPECT_EQ(kn::k.osd_config2[119], 0);
        sys(110, src, 4, 128);
        sys(110, src, 4, 0xFFFFFFF0);  // a negative offset is not below 128
        EXPECT_EQ(kn::k.osd_config2[0], 0);
        EXPECT_EQ(sys(127), 0x2000000);
        EXPECT_EQ(sys(124), -1);
    });
}

TEST_F(Kernel, UnimplementedCalls) {
    testing::internal::CaptureStderr();
    run_main([] {
        state.cycles = 0;
        EXPECT_EQ(sys(3, 0x11, 0x22), 0);
        EXPECT_EQ(sys(200, 1, 2), 0);
    });
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("kernel: undefined syscall 3 (a0 00000011 a1 00000022) at 00001000 ra 00000000"), std::string::npos)
        << err;
    EXPECT_NE(err.find("kernel: undefined syscall 200 (a0 00000001"), std::string::npos) << err;
    bool reported_3 = false, reported_200 = false;
    for (const core::Compat_Note& n : core::compat_notes()) {
        if (n.key.kind == 3 && n.key.a == 3) reported_3 = true;
        if (n.key.kind == 3 && n.key.a == 200) reported_200 = true;
    }
    EXPECT_FALSE(reported_3) << "an unnamed call is not reported";
    EXPECT_TRUE(reported_200);
    EXPECT_EXIT(run_main([] { sys(80, 1, 2); }), testing::ExitedWithCode(1),
                "unimplemented syscall 80 CreateEventFlag \\(a0 00000001 a1 00000002\\) at 00001000");
    EXPECT_EXIT(run_main([] { sys(4, 7); }), testing::ExitedWithCode(1), "program exited with 7");
}

TEST_F(Kernel, GuestPrint) {
    run_main([] {
        uint32_t ab = guest_text("ab");
        uint32_t f = guest_text("%d %s %c %x %q %5.2s|%lld|%%|%-4u|");
        cpu::gpr(8)->d[0] = 0x1F;
        cpu::gpr(9)->d[0] = guest_text("xyz");
        cpu::gpr(10)->d[0] = 0xFFFFFFFFFFFFFFFEull;
        cpu::gpr(11)->d[0] = 42;
        testing::internal::CaptureStderr();
        // a1..a3 are set by sys; the rest from registers 8 and up.
        cpu::gpr(3)->d[0] = 117;
        cpu::gpr(4)->d[0] = f;
        cpu::gpr(5)->d[0] = cpu::sx32(uint32_t(-5));
        cpu::gpr(6)->d[0] = ab;
        cpu::gpr(7)->d[0] = 0x41;
        kn::syscall(0x1000);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "[_print] -5 ab A 1f %q    xy|-2|%|42  |");
        // Eight argument conversions: registers 5 to 11 give seven.
        for (int r = 5; r <= 11; ++r) cpu::gpr(r)->d[0] = uint64_t(r);
        EXPECT_EQ(kn::print_format("%d %d %d %d %d %d %d %d", 5), "5 6 7 8 9 10 11 ?");
        EXPECT_EQ(kn::print_format("%y %d", 5), "%y 5") << "an unknown conversion takes no argument";
        EXPECT_EQ(kn::print_format("cut %-0", 5), "cut %-0");
        EXPECT_EQ(kn::guest_cstring(0, 10).ok, false);
        EXPECT_EQ(kn::guest_cstring(0x20000000 | ab, 10).text, "ab");
        EXPECT_EQ(kn::guest_cstring(ab, 1).text, "a");
        testing::internal::CaptureStderr();
        cpu::gpr(3)->d[0] = 117;
        cpu::gpr(4)->d[0] = 0x12000000u;  // past RAM once the segment bits are masked
        kn::syscall(0x1000);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "[_print] ?\n");
    });
}

// ---------------------------------------------------------------------------
// Programs and the FLAT model's checks.

TEST_F(Kernel, ArgumentBlock) {
    run_main([] {
        kn::args_add("a", "t");
        kn::args_add("bc", "t");
        kn::args_add("", "t");
        uint32_t at = 0x00300000;
        kn::args_write(at);
        EXPECT_EQ(mem::rd32(at), 3u);
        EXPECT_EQ(mem::rd32(at + 4), at + 68);
        EXPECT_EQ(mem::rd32(at + 8), at + 70);
        EXPECT_EQ(mem::rd32(at + 12), at + 73);
        const uint8_t want[6] = {'a', 0, 'b', 'c', 0, 0};
        EXPECT_EQ(0, std::memcmp(mem::ram_base + at + 68, want, 6));
    });
    EXPECT_EXIT(run_main([] {
                    std::string s(15, 'x');
                    for (int i = 0; i < 16; ++i) kn::args_add(s, "ExecPS2");
                }),
                testing::ExitedWithCode(1), "ExecPS2: arguments past 16 strings or 256 bytes");
    EXPECT_EXIT(run_main([] { kn::args_read(17, 0x1000, "ExecPS2"); }), testing::ExitedWithCode(1),
                "ExecPS2: 17 arguments, past 16");
}

TEST_F(Kernel, CrossCheckReasons) {
    EXPECT_EQ(kn::ee_cross_check(2).reason, "");
    kn::Thread t{};
    t.id = 9;
    kn::k.dead = &t;
    kn::Cross_Reason r = kn::ee_cross_check(2);
    EXPECT_EQ(r.reason, "a deleted thread was not yet freed");
    EXPECT_EQ(r.id, 9);
    kn::k.dead = nullptr;
    kn::flat.ee[1].depth = 2;
    kn::flat.ee[1].ret.assign({0x100, 0x102});
    r = kn::ee_cross_check(2);
    EXPECT_EQ(r.reason, "a hooked call (a mod's) was open");
    kn::flat.ee[1].ret.resize(1);
    EXPECT_EQ(kn::ee_cross_check(2).reason, "a thread's call records are cut short");
    kn::flat.ee[1].depth = 1792;
    EXPECT_EQ(kn::ee_cross_check(2).reason, "a thread's calls are past cpu.INTERP_DEPTH_MAX");
    kn::flat.ee[1].depth = 0;
    kn::flat.nest_depth = 1;
    EXPECT_EQ(kn::ee_cross_check(2).reason, "a guest call from the host was running");
    kn::flat.nest_depth = 0;
    kn::flat.from = &t;
    r = kn::ee_cross_check(2);
    EXPECT_EQ(r.reason, "a thread switch was pending");
    EXPECT_EQ(r.id, 9);
    kn::flat.from = nullptr;
}

TEST_F(Kernel, FlatCommitSwitchesRegisters) {
    // A switch decided in the FLAT model completes at the commit: the old
    // thread's registers are kept, the new one's loaded, and its owed result
    // lands in v0.
    kn::Thread* main = kn::k.current;
    kn::Thread* other = kn::k.threads[2] = static_cast<kn::Thread*>(std::calloc(1, sizeof(kn::Thread)));
    kn::k.thread_end = 3;
    other->id = 2;
    other->status = kn::Thread_Status::Run;
    other->wait_result = -418;
    other->regs.r.slot[cpu::gpr_slot[29]].d[0] = 0x1234;
    state.r.slot[cpu::gpr_slot[29]].d[0] = 0x5678;
    main->status = kn::Thread_Status::Ready;
    kn::k.current = other;
    kn::flat.from = main;
    kn::flat.wait[2] = true;
    kn::flat_commit();
    EXPECT_EQ(main->regs.r.slot[cpu::gpr_slot[29]].d[0], 0x5678u);
    EXPECT_EQ(cpu::gpr(29)->d[0], 0x1234u);
    EXPECT_EQ(cpu::gpr(2)->sd[0], -418);
    EXPECT_FALSE(kn::flat.wait[2]);
    EXPECT_EQ(kn::flat.from, nullptr);
    kn::k.threads[2] = nullptr;
    kn::k.current = main;
    std::free(other);
}

TEST_F(Kernel, SpinSnapshotComparison) {
    kn::Thread* main = kn::k.current;
    mem::store_probe = true;
    cpu::spin_dirty = 0;
    kn::spin_snapshot();
    EXPECT_EQ(cpu::spin_dirty, 4u);
    EXPECT_TRUE(kn::spin_same());
    // The rotate call re-stamps the spinning thread each lap: still the same.
    main->seq = ++kn::k.seq;
    EXPECT_TRUE(kn::spin_same());
    kn::spin_shift(10, 50);
    EXPECT_EQ(kn::k.seq, 11);
    EXPECT_EQ(main->seq, 11);
    // A changed register or status is not a spin.
    kn::spin_snapshot();  // bit 2 already set: the snapshot is kept
    main->wakeups = 1;
    EXPECT_FALSE(kn::spin_same());
    mem::store_probe = false;
}

TEST_F(Kernel, TraceSettings) {
    // The watch turns the bus's fast path off; later tests need it back.
    const uint32_t fast_lim = mem::fast_lim, watch_lo = mem::watch_lo, watch_len = mem::watch_len;
    const uint8_t watch_on = mem::watch_on;
    ::setenv("LW_WATCH", "1000", 1);
    ::setenv("LW_TRACE", " 100_010 ,0x200,zz", 1);
    ::setenv("LW_TRACE_FRAMES", "100-200", 1);
    kn::trace_init();
    EXPECT_EQ(mem::watch_lo, 0x1000u);
    EXPECT_EQ(mem::watch_len, 4u);
    EXPECT_EQ(kn::trace_on, 1);
    testing::internal::CaptureStderr();
    kn::k.frame = 99;
    kn::trace_call(0x100010);
    kn::k.frame = 150;
    kn::trace_call(0x100010);
    kn::trace_call(0x200);
    kn::k.frame = 201;
    kn::trace_call(0x100010);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.rfind("trace f_00100010 a0 0 a1 0 a2 0 a3 0 ra 0 thread 1 frame 150 cyc 0 stack", 0), 0u) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    ::unsetenv("LW_WATCH");
    ::unsetenv("LW_TRACE");
    ::unsetenv("LW_TRACE_FRAMES");
    kn::trace_init();
    mem::fast_lim = fast_lim, mem::watch_lo = watch_lo, mem::watch_len = watch_len, mem::watch_on = watch_on;
}

ZL_MS_ABI void handler_fn() {}

// The in-place system call runs a call only when it can finish without the
// caller leaving its code, and then answers true.
TEST_F(Kernel, SystemCallsInPlace) {
    auto in_place = [](int n, uint32_t a0) {
        cpu::gpr(3)->d[0] = cpu::sx32(uint32_t(n));
        cpu::gpr(4)->d[0] = a0;
        cpu::gpr(2)->d[0] = 0x5555;
        return kn::sys_in_place(0x1000);
    };
    EXPECT_TRUE(in_place(47, 0));  // GetThreadId
    EXPECT_EQ(reg(2), 1u);
    EXPECT_FALSE(kn::flat.sync);
    EXPECT_TRUE(in_place(-47, 0));  // the interrupt form of the same call
    EXPECT_EQ(reg(2), 1u);
    for (int n : {4, 6, 7, 0x104, -7}) {
        EXPECT_FALSE(in_place(n, 0)) << n;  // ends or replaces the program
        EXPECT_EQ(reg(2), 0x5555u) << n;
    }
    const uint32_t handler = guest_fn(handler_fn);
    sys(116, 47, handler);  // the game's own handler for GetThreadId
    EXPECT_FALSE(in_place(47, 0));
    EXPECT_EQ(reg(2), 0x5555u);
    sys(116, 47, 0x80001000 + 8 * 47);
    EXPECT_TRUE(in_place(47, 0));
    kn::flat.nest_depth = 1;
    EXPECT_FALSE(in_place(47, 0));
    kn::flat.nest_depth = 0;
    ps2::mod_depth = 1;
    EXPECT_FALSE(in_place(47, 0));
    ps2::mod_depth = 0;
    EXPECT_EQ(reg(2), 0x5555u);
}

}  // namespace
