// Band workers: the counts band_set accepts, a worker that cannot start,
// a ring that fills while the workers cannot run, a worker that the machine
// does not run, and sleeping workers woken for bursts of commands, every
// one of them.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <thread>
#include <vector>

#include "draw_fixture.h"
#include "ps2/gs/band_internal.h"

using namespace gstest;

namespace {

// Bands off again whatever a case leaves.
struct Bands_Off {
    ~Bands_Off() {
        gs::band_set(0);
        gs::band_thread_create = pthread_create;
    }
};

int creates = 0;
int fail_at = -1;
int counted_create(pthread_t* t, const pthread_attr_t* a, void* (*body)(void*), void* arg) {
    if (creates++ == fail_at) return EAGAIN;
    return pthread_create(t, a, body, arg);
}

// Workers that start only once the gate opens: every one, or only the one
// created as number gated_only.
std::atomic<bool> gate{false};
int gated_only = -1, gated_created = 0;
void* (*gated_body)(void*) = nullptr;
void* gated(void* arg) {
    gate.wait(false);
    return gated_body(arg);
}
int gated_create(pthread_t* t, const pthread_attr_t* a, void* (*body)(void*), void* arg) {
    gated_body = body;
    const bool held = gated_only < 0 || gated_created++ == gated_only;
    return pthread_create(t, a, held ? gated : body, arg);
}

// Sprites first to first + n - 1 of one sequence.
void sprites(int n, int first = 0) {
    reg(gs::REG_SCISSOR_1, uint64_t(63) << 16 | uint64_t(63) << 48);
    reg(gs::REG_PRIM, 6);
    uint64_t seed = 9;
    for (int i = 0; i < first + n; i++) {
        double x = double(lcg(seed) % 60), y = double(lcg(seed) % 60);
        if (i < first) continue;
        reg(gs::REG_RGBAQ, rgba(uint32_t(i), uint32_t(i >> 8), 7, 0x80));
        reg(gs::REG_XYZ2, xyz(x, y));
        reg(gs::REG_XYZ2, xyz(x + 3, y + 3));
    }
}

// The picture of n sprites drawn alone; then a clean frame and count bands
// whose workers wait at the closed gate (all, or only worker `only`).
std::vector<uint32_t> alone_then_gated_bands(int n, int count, int only) {
    draw_clear();
    sprites(n);
    std::vector<uint32_t> alone(gs::vram, gs::vram + 64 * 64 * 2);
    draw_clear();
    gate = false;
    gated_only = only;
    gated_created = 0;
    gs::band_thread_create = gated_create;
    gs::band_set(count);
    return alone;
}

}  // namespace

TEST(GsBands, CountsAndAWorkerWithoutAThread) {
    Bands_Off off;
    struct Count {
        int asked, running;
    } counts[] = {{0, 0}, {1, 0}, {-3, 0}, {2, 2}, {3, 3}, {40, 16}};
    for (Count c : counts) {
        gs::band_set(c.asked);
        EXPECT_EQ(gs::band_count, c.running) << "asked for " << c.asked;
    }
    gs::band_thread_create = counted_create;
    creates = 0;
    fail_at = 2;
    testing::internal::CaptureStderr();
    gs::band_set(4);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("gs: BANDS=4: worker 2 has no thread, drawing on one"), std::string::npos) << log;
    EXPECT_EQ(gs::band_count, 0);
    // Drawing goes on, on this thread.
    draw_clear();
    sprites(3);
    EXPECT_TRUE(std::any_of(gs::vram, gs::vram + 64 * 64, [](uint32_t w) { return w != 0; }));
}

TEST(GsBands, AFullRingWaitsForItsOldestCommand) {
    Bands_Off off;
    const std::vector<uint32_t> alone = alone_then_gated_bands(1025, 2, -1);
    ASSERT_EQ(gs::band_count, 2);
    // The workers start only after the producer has had time to write past
    // the ring's end: without the wait it would overwrite command 0 first.
    std::thread opener([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        gate = true;
        gate.notify_all();
    });
    sprites(1025);
    gs::band_drain();
    opener.join();
    EXPECT_TRUE(std::equal(alone.begin(), alone.end(), gs::vram));
    gs::Band_Stats st[16];
    gs::Band_Producer_Stats producer;
    EXPECT_EQ(gs::band_stats(st, producer), 2);
    EXPECT_GE(producer.waits, 1u);
}

// A worker that does not run (on a busy machine: a wake-up not yet served,
// a time slice given to another program) holds up neither the drain nor the
// picture: another thread runs its band's commands on the band's own state,
// and the worker, once it runs, carries on from where that thread stopped.
TEST(GsBands, ABandWhoseWorkerDoesNotRunIsRunByAnotherThread) {
    Bands_Off off;
    // Band 1 owns rows 32-63 of the 64-row frame.
    const std::vector<uint32_t> alone = alone_then_gated_bands(300, 3, 1);
    ASSERT_EQ(gs::band_count, 3);
    std::atomic<bool> drained{false};
    // Opens the gate at the latest after 20 s, so that a drain that waits
    // for the held worker fails the case rather than hanging it.
    std::thread opener([&drained] {
        for (int i = 0; i < 2000 && !drained.load(); i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        gate = true;
        gate.notify_all();
    });
    sprites(150);
    gs::band_drain();
    const bool before_gate = !gate.load();
    drained = true;
    opener.join();
    EXPECT_TRUE(before_gate) << "the drain waited for the held worker";
    // Then the held worker runs again beside the others.
    sprites(150, 150);
    gs::band_drain();
    EXPECT_TRUE(std::equal(alone.begin(), alone.end(), gs::vram));
}

// Bursts of commands reaching sleeping workers: a wake for each time a
// worker went to sleep at most, not one for every command published before
// a woken worker runs again (each a system call, and a woken worker can take
// long to run on a busy machine). The producer wakes one and that worker
// wakes the rest: every worker runs again after each burst, not only the
// one the producer woke (the drain alone would not show a lost wake, since
// the producer and the woken worker run the bands of workers still asleep).
TEST(GsBands, SleepingWorkersAreWokenOnceForABurstOfCommands) {
    Bands_Off off;
    draw_clear();
    gs::band_set(3);
    ASSERT_EQ(gs::band_count, 3);
    gs::Band_Stats st[16];
    gs::Band_Producer_Stats producer;
    gs::band_stats(st, producer);
    const uint64_t wakes = producer.wakes;  // the producer's counts run on across band_set
    for (int round = 0; round < 20; round++) {
        // Time for the workers to spin out and fall asleep.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        gs::band_stats(st, producer);
        uint64_t idle[3];
        for (int i = 0; i < 3; i++) idle[i] = st[i].idle;
        sprites(50);
        gs::band_drain();
        // A woken worker goes idle again, so its count moves; up to 20 s
        // for a busy machine to run them all.
        auto all_ran = [&] {
            gs::band_stats(st, producer);
            return st[0].idle != idle[0] && st[1].idle != idle[1] && st[2].idle != idle[2];
        };
        for (int i = 0; i < 4000 && !all_ran(); i++) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ASSERT_TRUE(all_ran()) << "round " << round << ": a worker still asleep";
    }
    ASSERT_EQ(gs::band_stats(st, producer), 3);
    const uint64_t sleeps = st[0].sleeps + st[1].sleeps + st[2].sleeps;
    EXPECT_GE(producer.wakes - wakes, 1u);  // the workers did sleep before a burst
    EXPECT_LE(producer.wakes - wakes, sleeps);
}
