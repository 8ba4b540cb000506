// Frame pacing and the statistics lines. Every frame ends by waiting for its
// deadline on the monotonic clock; the deadlines advance by a fixed period
// (the console's 59.94 Hz for a rate of 60), so a late frame is absorbed by
// the ones after it. The same clock measures how fast the machine really
// runs, which the audio output uses to stretch its sound, and times each
// frame's work for the STATS lines.
#include <immintrin.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <ctime>

#include "core/core.h"
#include "core/core_snap.h"
#include "core/core_state.h"
#include "ps2/cpu/cpu_calls.h"
#include "ps2/gs/gs.h"
#include "ps2/host/host.h"
#include "ps2/host/host_internal.h"
#include "ps2/kernel/kernel.h"
#include "ps2/native/native.h"

namespace ps2::host {

// Holds each frame to its deadline and turns the timings into an audio speed and log lines.
// pace_frame moves plat.deadline and adds the time it waited to pace.wait_total; frame_stats
// subtracts that total's growth from the frame interval to get the work time, which it stores in a
// ring. stats_report later summarises the ring together with differences of running counters since
// its last call. speed_estimate is separate and works on the time between audio_speed calls. Frame
// timing reads the clock through pace_now and sleeps through pace_sleep, so both can be replaced.
Pace pace;
int64_t (*pace_now)() = now_ns;
void (*pace_sleep)(int64_t left, int64_t deadline) = pace_wait;

namespace {

// 1000 / 60, the length of one frame at 60 per second.
constexpr double SLOW_FRAME_MS = 16.666666666666668;
constexpr int BAND_SPIN = 4000;
// The order must match the cpu profiling slots, because names and counters share one index.
const char* const PROF_NAMES[cpu::PROF_SLOTS] = {"VU0", "VU1", "VIF", "GIF", "IPU", "MIX", "IOP", "PRESENT"};

// The profiling and rollback counters that the lines take differences of.
struct Counters {
    uint64_t clock = 0;
    uint64_t slots[cpu::PROF_SLOTS] = {};
    uint64_t total = 0;
    int64_t rb_ns = 0;
};
Counters counters_now() {
    Counters c;
    c.clock = cpu::prof_now();
    std::copy(std::begin(cpu::prof_totals), std::end(cpu::prof_totals), c.slots);
    c.total = cpu::prof_total;
    c.rb_ns = int64_t(core::rb_stats().total.count());
    return c;
}

// Running totals as of the last stats_report. While started is false there is nothing to subtract,
// so the first report prints no rates.
struct Report_Base {
    bool started = false;
    int64_t time = 0;
    uint64_t cycles = 0;
    uint64_t idle = 0;
    int64_t spin = 0;
    Counters c;
    int64_t wait_total = 0;
    double speed_sum = 0;
    int64_t speed_count = 0;
};
Report_Base report_base;
// The slow-frame line's counters at the previous shown frame.
bool slow_started = false;
Counters slow_base;

// Used as a divisor, so equal or backward readings give 1 and not 0 or a huge unsigned number.
double ticks_per(uint64_t now, uint64_t before) { return double(now > before + 1 ? now - before : 1); }

// The time is absolute, so after a signal the same call can simply be repeated without lengthening
// the wait.
void sleep_until(int64_t at) {
    timespec t{time_t(at / 1000000000), long(at % 1000000000)};
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &t, nullptr) == EINTR) {
    }
}

}  // namespace

int64_t frame_period(int64_t rate) {
    // Beyond a billion frames a second the period is below a nanosecond.
    if (rate <= 0 || rate > 1000000000) return 0;
    // Nanoseconds per frame at rate * 1000 / 1001 frames a second: 60 gives 1001000000000 / 60000
    // = 16683333.
    return 1001000000000ll / (rate * 1000);
}

// Linux has no waitable timer to create: an absolute clock_nanosleep on the
// monotonic clock is the high-resolution wait, and it needs no 1 ms period.
void pace_timer_open() { pace.timer = true; }
void pace_timer_close() { pace.timer = false; }

// Sleeps short of the deadline and spins the rest, because a sleep may wake late. With the timer
// open and 5 ms left it sleeps 4.5 ms and spins 0.5 ms; without it the spin is the last 2 ms.
void pace_wait(int64_t left, int64_t deadline) {
    if (pace.timer) {
        if (left > 600000) sleep_until(deadline - 500000);
    } else if (left > 2000000) {
        sleep_until(now_ns() + left - 2000000);
    }
    while (now_ns() < deadline) _mm_pause();
}

void pace_frame() {
    int64_t now = pace_now();
    int64_t period = frame_period(plat.pace_rate);
    // net_pace is a fraction of the period: 0.01 makes a 16683333 ns frame 166833 ns longer.
    int64_t step = period + int64_t(double(core::net_pace()) * double(period));
    plat.deadline += step;
    int64_t late = now - plat.deadline;
    // With a step of about 16.7 ms, being 10 ms late holds the audio but keeps the deadline, so
    // later frames catch up. At 30 ms late the deadline restarts from now, which avoids a long
    // burst of unpaced frames.
    if (late > step / 4) {
        audio_hold();
        if (late > step) plat.deadline = now;
    }
    int64_t left = plat.deadline - now;
    if (left > 0) pace_sleep(left, plat.deadline);
    if (plat.stats_on) pace.wait_total += pace_now() - now;
}

// Judges speed in batches of four intervals and returns the previous ratio in between. The result
// runs from 0.25 to 1, where 1 is full speed.
double speed_estimate(Speed_Estimate& e, double nominal, double measured) {
    // The negated tests also catch NaN. An interval over four periods, such as a pause, discards
    // the batch but leaves the ratio alone.
    if (!(nominal > 0) || !(measured > 0) || measured > 4 * nominal) {
        e.sum = 0;
        e.count = 0;
        e.pending = 0;
        return e.ratio;
    }
    e.sum += measured;
    e.count += 1;
    if (e.count <= 3) return e.ratio;
    // Four intervals of 20 ms against a nominal 16 ms give 64 / 80 = 0.8.
    double r = std::clamp(nominal * double(e.count) / e.sum, 0.25, 1.0);
    e.sum = 0;
    e.count = 0;
    // Within two percent counts as full speed, so small jitter does not stretch the sound.
    if (r > 0.98) {
        e.ratio = 1.0;
        e.pending = 0;
        e.smoothing = false;
        return 1.0;
    }
    if (e.smoothing) {
        // A harmonic mean averages frame times and not speeds: 0.8 after 0.6 gives about 0.686.
        // last is set whenever smoothing begins, so it is not zero here.
        e.ratio = 2 / (1 / r + 1 / e.last);
        e.last = r;
        return e.ratio;
    }
    // A large drop takes effect at once, without waiting for a second batch.
    if (r < 0.8) {
        e.ratio = r;
        e.last = r;
        e.pending = 0;
        e.smoothing = true;
        return r;
    }
    // A mild drop, from 0.8 to 0.98, must show in two batches running before the ratio moves. Zero
    // can mean "none pending" because r is at least 0.25.
    if (e.pending == 0) {
        e.pending = r;
        return e.ratio;
    }
    e.ratio = 2 / (1 / r + 1 / e.pending);
    e.last = r;
    e.pending = 0;
    e.smoothing = true;
    return e.ratio;
}

// Compares the time since its previous call with one frame period, so it has to be called once per
// frame.
double audio_speed() {
    if (plat.headless || plat.pace_rate <= 0) return 1.0;
    int64_t now = pace_now();
    int64_t measured = now - plat.speed_tick;
    plat.speed_tick = now;
    double r = speed_estimate(pace.speed, double(frame_period(plat.pace_rate)) / 1e9, double(measured) / 1e9);
    pace.speed_sum += r;
    pace.speed_count += 1;
    return r;
}

void frame_stats() {
    int64_t now = pace_now();
    if (pace.stamp != 0) {
        int64_t interval = now - pace.stamp;
        int64_t waited = pace.wait_total - pace.wait_at_stamp;
        // An interval of 20 ms with 6 ms spent in pace_frame counts as 14 ms of work.
        double work = double(interval - waited) / 1e6;
        pace.frame_ms[size_t(frame % FRAME_RING)] = work;
        if (plat.stats_detail) slow_frame_line(work, interval, waited);
    }
    pace.stamp = now;
    pace.wait_at_stamp = pace.wait_total;
}

void slow_frame_line(double work_ms, int64_t interval, int64_t waited) {
    Counters c = counters_now();
    if (slow_started && work_ms > SLOW_FRAME_MS) {
        double interval_ms = double(interval) / 1e6;
        double waited_ms = double(waited) / 1e6;
        double rb_ms = double(c.rb_ns - slow_base.rb_ns) / 1e6;
        // Milliseconds per profiler tick, found from the interval itself so that the tick rate
        // need not be known. If 20 ms spans 60 million ticks, a slot with 15 million took 5 ms.
        double unit = interval_ms / ticks_per(c.clock, slow_base.clock);
        double rest = interval_ms - waited_ms - rb_ms - double(c.total - slow_base.total) * unit;
        std::string line = core::fmt("stats: f %d  work %.2f  EE+rest %.2f  RB %.2f", frame, work_ms, rest, rb_ms);
        for (uint32_t i = 0; i < cpu::PROF_SLOTS; ++i)
            line += core::fmt("  %v %.2f", PROF_NAMES[i], double(c.slots[i] - slow_base.slots[i]) * unit);
        line += core::fmt("  pace %.2f", waited_ms);
        core::eprint_line(line);
    }
    // The base moves on after fast frames too, so a slow frame's figures cover that frame alone.
    slow_started = true;
    slow_base = c;
}

// The GS lines of the report: hazard counts per frame since the last
// report, and the band workers' waits.
static void gs_stats_report() {
    static gs::Haz_Counts last;
    if (gs::haz_on) {
        const gs::Haz_Counts& h = gs::haz_counts;
        // Dividing by FRAME_RING gives a per-frame figure only if reports come exactly that many
        // frames apart; stats_report relies on the same spacing.
        auto per = [](uint64_t now, uint64_t was) { return double(now - was) / FRAME_RING; };
        core::eprintf_line(
            "stats: haz/frame  batches %.1f  raw %.1f  xfer %.1f  read %.1f  hoist %.1f  snapshot %.1f  ordered %.1f",
            per(h.batches, last.batches), per(h.raw, last.raw), per(h.xfer, last.xfer), per(h.read, last.read),
            per(h.hoist, last.hoist), per(h.snapshot, last.snapshot), per(h.ordered, last.ordered));
        last = h;
    }
    gs::Band_Stats bands[16];
    gs::Band_Producer_Stats producer;
    int n = gs::band_stats(bands, producer);
    if (n == 0) return;
    std::string line = core::fmt("stats: bands  waits %v spun %v (%v pauses) slept %v", producer.waits,
                                 producer.spin_waits, producer.spins, producer.sleeps);
    for (int i = 0; i < n; i++)
        line += core::fmt("  b%v idle %v woke %v spins %v slept %v", i, bands[i].idle, bands[i].spin_wakes,
                          bands[i].spins, bands[i].sleeps);
    core::eprint_line(line);
}

void stats_report() {
    if (!report_base.started) core::eprintf_line("stats: band spin %d", BAND_SPIN);
    int64_t now = pace_now();
    Counters c = counters_now();
    const Report_Base& b = report_base;
    if (b.started) {
        double seconds = double(now - b.time) / 1e9;
        uint64_t cycles_now = cpu::state.cycles;
        double cycles = double(cycles_now > b.cycles + 1 ? cycles_now - b.cycles : 1);
        double ticks = ticks_per(c.clock, b.c.clock);
        std::string one = core::fmt("stats: frame %d  %.1f fps  idle %.0f%%  spin %.0f%%", frame,
                                    double(FRAME_RING) / seconds, double(kernel::idle_cycles - b.idle) * 100 / cycles,
                                    double(native::spin_skipped - b.spin) * 100 / cycles);
        for (uint32_t i = 0; i < cpu::PROF_SLOTS; ++i)
            one += core::fmt("  %v %.0f%%", PROF_NAMES[i], double(c.slots[i] - b.c.slots[i]) * 100 / ticks);
        Audio_Stats a = audio_stats();
        int64_t ratios = pace.speed_count - b.speed_count;
        // Averages the ratios audio_speed returned since the last report; the divisor is at least
        // 1 in case there were none.
        double speed = (pace.speed_sum - b.speed_sum) / double(ratios < 2 ? 1 : ratios) * 100;
        one += core::fmt("  audio dry %d dropped %d low %.0f ms speed %.0f%%", a.dry, a.dropped, a.low_ms, speed);
        core::eprint_line(one);

        double wall = seconds * 1000 / FRAME_RING;
        double unit = wall / ticks;
        double paced = double(pace.wait_total - b.wait_total) / 1e6 / FRAME_RING;
        double rb = double(c.rb_ns - b.c.rb_ns) / 1e6 / FRAME_RING;
        // Sorted as a copy, because frame_stats addresses the ring by frame number.
        double sorted[FRAME_RING];
        std::copy(std::begin(pace.frame_ms), std::end(pace.frame_ms), sorted);
        std::sort(std::begin(sorted), std::end(sorted));
        double sum = 0;
        int over = 0;
        for (double ms : sorted) {
            sum += ms;
            over += ms > SLOW_FRAME_MS;
        }
        // Index 285 marks the 95th percentile of 300 sorted samples, so it is tied to the ring's
        // size. EE+rest is what remains of the frame after pacing, rollback and all profiled time.
        std::string two = core::fmt(
            "stats: ms/frame  work %.2f p95 %.2f max %.2f  over 16.7 ms %d/%d  EE+rest %.2f  RB %.2f",
            sum / FRAME_RING, sorted[285], sorted[FRAME_RING - 1], over, FRAME_RING,
            wall - paced - rb - double(c.total - b.c.total) * unit, rb);
        for (uint32_t i = 0; i < cpu::PROF_SLOTS; ++i)
            two += core::fmt("  %v %.2f", PROF_NAMES[i], double(c.slots[i] - b.c.slots[i]) * unit);
        two += core::fmt("  pace %.2f", paced);
        core::eprint_line(two);
        if (plat.vulkan) core::eprint_line(gs::hw_stats_line(FRAME_RING));
    }
    gs_stats_report();
    // now and c are the readings from the start, so the time spent printing falls into the next
    // report and is not lost.
    report_base = Report_Base{true,          now, cpu::state.cycles, kernel::idle_cycles, native::spin_skipped, c,
                              pace.wait_total, pace.speed_sum, pace.speed_count};
}

}  // namespace ps2::host
