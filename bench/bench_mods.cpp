// What a mod's hook costs a native call: a native game function called
// through the function table, plain, with one empty native before hook (the
// slot trampoline, the code check, the register save and restore), and
// with the hook's code check failing (another program runs), in
// nanoseconds per call, for native code of each convention: x64_win's and
// x64_sysv's (the one this host's runner binds), the second in a child
// process since a process installs hooks once. Pinned to one CPU
// (BENCH_CPU chooses it). Targets: the hooked call within 10x the plain
// one, the failed check within 2x.
#include <cstdio>
#include <cstring>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include "bench_util.h"
#include "ps2/cpu/cpu_calls.h"
#include "ps2/interp/interp.h"
#include "ps2/kernel/kernel.h"
#include "ps2/mem/mem.h"
#include "ps2/native/native.h"

using namespace ps2;

namespace {

constexpr uint32_t PLAIN = 0x00100000, HOOKED = 0x00100100, HOOK = 0x0E000000;
constexpr int CALLS = 200000, RUNS = 7;

ZL_MS_ABI void game_fn() { cpu::gpr(2)->d[0] = cpu::gpr(4)->d[0] + 1; }
ZL_MS_ABI void empty_hook() {}
__attribute__((sysv_abi)) void game_fn_sysv() { cpu::gpr(2)->d[0] = cpu::gpr(4)->d[0] + 1; }
__attribute__((sysv_abi)) void empty_hook_sysv() {}

double ns_per_call(uint32_t f) {
    const double t0 = cpu_seconds();
    for (int i = 0; i < CALLS; i++) cpu::call(f);
    return (cpu_seconds() - t0) * 1e9 / CALLS;
}

}  // namespace

int measure(bool sysv) {
    mem::ram_init();
    std::memset(&cpu::state, 0, sizeof cpu::state);
    cpu::state.next_event = ~uint64_t(0);
    cpu::interp_call = interp::interp_call;
    cpu::interp_jump = interp::interp_jump;
    const uint32_t words[4] = {0x24820001, 0x03E00008, 0, 0};  // as the game function's code
    std::memcpy(mem::ram_base + HOOKED, words, sizeof words);
    cpu::native_sysv = sysv;
    const cpu::Native_Fn game = sysv ? reinterpret_cast<cpu::Native_Fn>(game_fn_sysv) : game_fn;
    cpu::text_range(PLAIN, PLAIN + 0x1000);
    cpu::fn_set(PLAIN, game);
    cpu::fn_set(HOOKED, game);
    kernel::k.exec.prog = kernel::k.exec.boot_prog = 0x1234;

    native::Mod_Set set;
    set.manifests.emplace_back();
    set.manifests[0].id = "bench";
    set.elf.emplace_back(16, uint8_t(0));
    native::mods::Mod_Image image;
    image.low = HOOK;
    image.high = HOOK + 16;
    image.segments.push_back(native::mods::Mod_Segment{HOOK, 16, set.elf[0], true});
    image.funcs.push_back(native::mods::Mod_Func{HOOK, std::span<const uint8_t>(set.elf[0]).subspan(0, 8), 8});
    set.images.push_back(image);
    native::mods::Mod_Hook h{0, 0x1234, HOOKED, {}, native::mods::Before, 0, HOOK};
    std::memcpy(h.code, words, sizeof words);
    set.hooks.push_back(h);
    set.order = {0};
    const std::string err = native::mods_load(std::move(set));
    if (!err.empty()) {
        std::fprintf(stderr, "bench_mods: %s\n", err.c_str());
        return 1;
    }
    native::mod_native_set(HOOK, sysv ? reinterpret_cast<cpu::Native_Fn>(empty_hook_sysv) : empty_hook);
    native::mod_native_resolve();

    std::vector<double> plain, hooked, missed;
    for (int r = 0; r < RUNS; r++) {
        plain.push_back(ns_per_call(PLAIN));
        kernel::k.exec.prog = 0x1234;
        hooked.push_back(ns_per_call(HOOKED));
        kernel::k.exec.prog = 0x5678;
        missed.push_back(ns_per_call(HOOKED));
    }
    const double p = median(plain), k = median(hooked), m = median(missed);
    std::printf("%s\n", sysv ? "x64_sysv" : "x64_win");
    std::printf("  plain native call        %7.1f ns\n", p);
    std::printf("  empty native before hook %7.1f ns  %.1fx (target at most 10x)\n", k, k / p);
    std::printf("  failed code check        %7.1f ns  %.1fx (target at most 2x)\n", m, m / p);
    std::fflush(stdout);
    return 0;
}

int main() {
    const int cpu = pin_one_cpu();
    std::printf("pinned to CPU %d, %d calls a run, medians of %d interleaved runs\n", cpu, CALLS, RUNS);
    std::fflush(stdout);
    const pid_t child = fork();
    if (child == 0) _exit(measure(true));
    int status = 1;
    if (child < 0 || waitpid(child, &status, 0) != child || status != 0) {
        std::fprintf(stderr, "bench_mods: the x64_sysv run failed\n");
        return 1;
    }
    return measure(false);
}
