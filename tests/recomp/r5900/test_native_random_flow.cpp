// Random functions with control flow, each run natively and interpreted from
// the same random state: forward branches of every conditional kind (branch-
// likely ones too) whose delay slots may write a compared register, if-else
// arms, counted loops nested three deep with every form of back edge, early
// exits from one or two levels and a first pass that enters the body
// halfway (by a branch or a register jump), jumps through a table in RAM and
// to a computed address (to interior entries and to addresses the runtime
// must interpret), calls of a native and of an interpreted function (by jal,
// jalr and branch-and-link), traps that hold and ones that don't, FPU
// compares with their condition branches, 128-bit kinds, and the
// straight-line kinds of the random sequences (memory in RAM, its mirrors,
// the scratchpad and GS registers; kinds left to the interpreter; HI/LO,
// 64-bit and shift kinds). Each function draws most of its registers from a
// few, so that the registers native code keeps in host registers are read
// and written on every path. The spin count starts low in some runs so that
// the probe's runtime call falls inside a loop, some runs watch the page
// that the stores reach, and in some native runs an event falls due on the
// way.
//
// A function that traps runs its reference in a child process, since a trap
// that holds stops the interpreter: native code must then stop at the same
// trap with the same registers in the record.
//
// On a mismatch the test prints the seed, the function's index and a listing;
// ZL_FLOW_SEED=<seed> replays one seed, ZL_FLOW_SEEDS=<n> adds n more seeds.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <cstring>

#include "harness.h"
#include "ps2/mem/mem.h"
#include "random_code.h"
#include "random_flow.h"
#include "trap_check.h"

using namespace enc;
using random_code::Gen;
using random_code::random_insn;
namespace cpu = ps2::cpu;
namespace mem = ps2::mem;

extern "C" int zl_h_misaligned;

namespace {

using namespace random_flow;

// The sanitizer build runs a few seeds: its runs take several times longer.
#ifdef __SANITIZE_ADDRESS__
constexpr uint64_t FIXED_SEEDS = 6;
#else
constexpr uint64_t FIXED_SEEDS = 20;
#endif
char g_case[160];

void on_alarm(int) {
    const char text[] = "native flow: no end within the time limit in ";
    (void)!write(2, text, sizeof text - 1);
    (void)!write(2, g_case, strlen(g_case));
    (void)!write(2, "\n", 1);
    _exit(1);
}

// The function as the cross binutils disassemble it, or as the test decodes
// it when they are missing.
// Runs one seed's functions; returns the number of mismatches.
// Source-built code (source) calls the runtime's own trap and event
// procedures, not the harness's: its runs leave out the functions that trap
// and the events due part-way.
int run_seed(uint64_t seed, bool source = false) {
    Gen g(seed);
    harness::machine_reset();
    random_code::random_memory(g, WINDOW_LO, WINDOW_HI);
    // The registers of the seed, and of each function a few of them.
    const Seed_Code code = make_seed(g);
    const uint32_t callee_interp = code.callee_interp;
    const std::vector<Code> funcs(code.funcs.begin(), code.funcs.end() - 2);
    const Code callees[] = {code.funcs.end()[-2], code.funcs.end()[-1]};
    std::vector<uint32_t> words((FUNCS_PER_SEED + 2) * SLOT_WORDS, NOP);
    std::vector<uint32_t> entries, interior;
    auto lay = [&](const Code& c) {
        CORE_CHECK(c.words.size() <= SLOT_WORDS, "native flow: a function past its slot");
        std::copy(c.words.begin(), c.words.end(), words.begin() + long((c.entry - CODE) / 4));
        entries.push_back(c.entry);
        interior.insert(interior.end(), c.labels.begin(), c.labels.end());
        for (const auto& [address, value] : c.table) std::memcpy(mem::ram_base + address, &value, 4);
    };
    for (const Code& c : funcs) lay(c);
    for (const Code& c : callees) lay(c);

    harness::Placed p = harness::place(CODE, words, entries, interior);
    harness::Native n;
    harness::Source src;
    if (source) {
        src = harness::source_build(p.funcs, p.labels, CODE, CODE + uint32_t(words.size() * 4), {callee_interp});
        EXPECT_EQ(src.error, "") << "seed " << seed;
    } else {
        n = harness::build(p.funcs, p.labels, {callee_interp});
        EXPECT_EQ(n.undecoded, "") << "seed " << seed;
        EXPECT_EQ(n.loaded.error, "") << "seed " << seed;
    }
    int failures = 0;
    if (source ? src.error.empty() : n.loaded.error.empty()) {
        if (!source) harness::install(n, CODE, CODE + uint32_t(words.size() * 4));
        harness::snapshot(WINDOW_LO, WINDOW_HI);
        for (uint32_t i = 0; i < FUNCS_PER_SEED && failures < 3; i++) {
            const Code& f = funcs[i];
            if (source && f.traps) continue;
            g_tally.functions++;
            g_tally.words += f.words.size();
            cpu::Cpu init = random_code::random_state(g);
            init.r.slot[cpu::gpr_slot[RA]].d[0] = harness::RETURN_ADDRESS;
            init.r.slot[cpu::gpr_slot[29]].d[0] = harness::STACK_TOP;
            const int32_t spin = g.below(3) == 0 ? int32_t(1 + g.below(8)) : 1000;
            const bool watch = !f.traps && g.below(8) == 0;
            // Some native runs have an event due part-way through. The
            // harness's handler only records the count and leaves no event
            // due, so the record must match the run without one, next_event
            // aside. (The interpreted callee would run the kernel's own
            // handler: functions that call it are left out.) The spin count
            // stays high, as the probe may act on a due event.
            Gen ev(seed * 64 + i);
            const bool event = !source && !f.traps && !f.calls && ev.below(3) == 0;
            cpu::Cpu native_init = init;
            if (event) native_init.next_event = init.cycles + ev.below(6) * ev.below(100);
            std::snprintf(g_case, sizeof g_case, "seed %llu function %u (%08x)", (unsigned long long)seed, i,
                          f.entry);
            auto mark = [&] {
                if (watch) mem::code_pages_mark(random_code::RAM_BASE - 0x1000, 0x2000);
            };
            mark();
            harness::seen = {};
            const harness::Outcome got = harness::run(f.entry, native_init, true, event ? 1000 : spin);
            const harness::Seen native_seen = harness::seen;
            const std::vector<uint8_t> native_pages(mem::code_pages, mem::code_pages + mem::CODE_PAGES);
            std::string diff;
            if (!f.traps) {
                mark();
                const harness::Outcome want = harness::run(f.entry, init, false, spin);
                if (event) {
                    g_tally.event_runs++;
                    g_tally.events_taken += !native_seen.events.empty();
                    // Stores to I/O registers may schedule events of their
                    // own while one is due, so next_event is left out.
                    harness::Outcome norm = got;
                    norm.cpu.next_event = want.cpu.next_event;
                    diff = harness::compare(norm, want);
                } else {
                    diff = harness::compare(got, want);
                }
                if (std::memcmp(native_pages.data(), mem::code_pages, mem::CODE_PAGES) != 0)
                    diff += "the watched pages differ\n";
            } else {
                const trap_check::Child_Run want = trap_check::interpret_in_child(f.entry, init, spin, got);
                g_tally.trap_runs++;
                g_tally.traps_held += !native_seen.traps.empty();
                diff = trap_check::compare(got, native_seen.traps.empty() ? 0 : native_seen.traps[0],
                                           native_seen.trap_state, want);
            }
            if (!diff.empty()) {
                failures++;
                ADD_FAILURE() << g_case << ", spin " << spin << (watch ? ", watched" : "")
                              << (event ? core::fmt(", event due at %v", native_init.next_event) : std::string())
                              << (source ? " (source vs interpreter):\n" : " (native vs interpreter):\n")
                              << diff << listing(f) << "callee (native):\n" << listing(callees[0])
                              << "callee (interpreted):\n" << listing(callees[1]);
            }
        }
    }
    if (source) harness::source_release(src);
    else if (n.loaded.error.empty()) harness::release(n);
    harness::free_placed(p);
    return failures;
}

std::vector<uint64_t> seeds() {
    if (const char* one = std::getenv("ZL_FLOW_SEED")) return {std::strtoull(one, nullptr, 0)};
    std::vector<uint64_t> s;
    for (uint64_t k = 1; k <= FIXED_SEEDS; k++) s.push_back(k * 0x9E3779B97F4A7C15ull);
    if (const char* more = std::getenv("ZL_FLOW_SEEDS"))
        for (uint64_t k = 0, n = std::strtoull(more, nullptr, 0); k < n; k++) s.push_back(1000 + k);
    return s;
}

}  // namespace

TEST(Native_Random_Flow, functions_with_branches_loops_jumps_calls_and_traps_match_the_interpreter) {
    struct sigaction sa {};
    sa.sa_handler = on_alarm;
    struct sigaction old {};
    sigaction(SIGALRM, &sa, &old);
    zl_h_misaligned = 0;
    int failures = 0;
    for (uint64_t seed : seeds()) {
        alarm(120);
        failures += run_seed(seed);
        if (failures >= 10) break;
    }
    alarm(0);
    std::printf("native flow: %llu functions of %llu words, %llu loops, %llu jump tables, %llu calls, "
                "%llu runs with traps, %llu of them stopped by one, %llu runs with an event due, %llu taken\n",
                (unsigned long long)g_tally.functions, (unsigned long long)g_tally.words,
                (unsigned long long)g_tally.loops, (unsigned long long)g_tally.tables,
                (unsigned long long)g_tally.calls, (unsigned long long)g_tally.trap_runs,
                (unsigned long long)g_tally.traps_held, (unsigned long long)g_tally.event_runs,
                (unsigned long long)g_tally.events_taken);
    sigaction(SIGALRM, &old, nullptr);
    EXPECT_EQ(zl_h_misaligned, 0) << "runtime calls with the stack misaligned";
}

// The same functions as package text compiled by the host compiler, on the
// first seeds (each is one compile).
TEST(Source_Random_Flow, functions_with_branches_loops_jumps_and_calls_match_the_interpreter) {
    int failures = 0;
    const std::vector<uint64_t> all = seeds();
    for (size_t k = 0; k < all.size() && k < 3 && failures < 10; k++) failures += run_seed(all[k], true);
}
