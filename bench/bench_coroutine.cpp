// Coroutine switch round trip (host -> coroutine -> host), next to glibc's
// swapcontext doing the same round trip on the same machine.
#include <ucontext.h>

#include <chrono>
#include <cstdio>
#include <vector>

#include "core/core_co.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr long ROUNDS = 5000000;

void co_body(void*) {
    // The loop never ends, so each resume comes back from this switch and at once makes the next
    // one: one round trip is two switches.
    for (;;) core::co_switch(&core::co_main);
}

ucontext_t uc_main, uc_co;
void uc_body() {
    for (;;) swapcontext(&uc_co, &uc_main);
}

// A 50 ms pass, for example, gives 50,000,000 / 5,000,000 = 10 ns per round trip.
double ns_per_round(Clock::duration d) { return std::chrono::duration<double, std::nano>(d).count() / ROUNDS; }

}  // namespace

int main() {
    core::Coroutine* co = core::co_create(co_body, nullptr, core::host_allocator());
    // Enters the body once before timing, so the timed loop only resumes a coroutine already
    // parked in its loop.
    core::co_switch(co);
    double best_co = 1e9, best_uc = 1e9;
    std::vector<char> stack(1 << 20);
    // makecontext needs a context filled by getcontext, with its stack already set.
    getcontext(&uc_co);
    uc_co.uc_stack.ss_sp = stack.data();
    uc_co.uc_stack.ss_size = stack.size();
    uc_co.uc_link = nullptr;
    makecontext(&uc_co, uc_body, 0);
    swapcontext(&uc_main, &uc_co);
    // The fastest of three passes counts for each side, as interruptions only add time.
    for (int pass = 0; pass < 3; pass++) {
        auto t0 = Clock::now();
        for (long i = 0; i < ROUNDS; i++) core::co_switch(co);
        auto t1 = Clock::now();
        for (long i = 0; i < ROUNDS; i++) swapcontext(&uc_main, &uc_co);
        auto t2 = Clock::now();
        if (ns_per_round(t1 - t0) < best_co) best_co = ns_per_round(t1 - t0);
        if (ns_per_round(t2 - t1) < best_uc) best_uc = ns_per_round(t2 - t1);
    }
    std::printf("coroutine round trip: co_switch %.1f ns, swapcontext %.1f ns, %.1fx faster (target: at least 10x)\n",
                best_co, best_uc, best_uc / best_co);
    return 0;
}
