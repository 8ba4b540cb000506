// The EE interpreter's speed on three compute kernels (CRC-32 over 1 MiB, a
// 64x64 integer matrix product, a sort of 100,000 words), next to the same
// C code built for MIPS III under qemu's JIT and compiled for the host. The
// work measure of all three columns is the number of guest instructions the
// interpreter runs for the R5900 build, so the columns compare like with
// like; the interpreter's target is 150 million per second on one core.
// The interpreter runs once more with compat mode on (the compatibility
// report's notes), which should cost it less than 5 %.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "bench/bench_guest.h"
#include "core/core.h"
#include "ps2/cpu/cpu.h"
#include "tests/ps2/guest_run.h"

extern "C" uint32_t bench_kernel(int which);

namespace core {
extern int64_t interp_insns;
}

namespace {

using namespace bench_guest;

const char* const names[3] = {"crc32 1 MiB", "matrix 64x64", "sort 100000"};
const int reps[3] = {1, 8, 1};
constexpr int ROUNDS = 3;

}  // namespace

int main() {
    std::printf("%-14s %12s %14s %14s %14s %14s\n", "kernel", "guest insns", "interp M/s", "compat M/s", "qemu M/s",
                "native M/s");
    bool all_ok = true;
    for (int k = 0; k < 3; k++) {
        const std::string n = "bench_kernel" + std::to_string(k);
        guest_run::Program p = guest_run::load(guest(n));
        if (!p.error.empty()) {
            std::fprintf(stderr, "bench_interp: %s\n", p.error.c_str());
            return 1;
        }
        // Each figure is the best of a few runs, so that a busy machine
        // disturbs it less.
        double interp_secs = 1e9, compat_secs = 1e9, native_secs = 1e9, insns = 0;
        uint32_t interp_result = 0, native_result = 0;
        Qemu_Run q;
        q.secs = 1e9;
        for (int round = 0; round < ROUNDS; round++) {
            if (round) p = guest_run::load(guest(n));
            const int64_t insns0 = core::interp_insns;
            auto t0 = Clock::now();
            guest_run::run_main(p);
            interp_secs = std::min(interp_secs, seconds_since(t0));
            insns = double(core::interp_insns - insns0);
            std::memcpy(&interp_result, guest_run::guest_bytes(guest_run::symbol(p, "bench_result")), 4);

            // Each run from a fresh load: a kernel that sorts in place must
            // not find its work done.
            core::compat_mode = true;
            guest_run::Program fresh = guest_run::load(guest(n));
            t0 = Clock::now();
            guest_run::run_main(fresh);
            compat_secs = std::min(compat_secs, seconds_since(t0));
            core::compat_mode = false;

            const Qemu_Run qr = run_qemu(guest(n + "_n32"));
            if (qr.ok && qr.secs < q.secs) q = qr;
            q.ok = q.ok || qr.ok;

            t0 = Clock::now();
            for (int r = 0; r < reps[k]; r++) native_result = bench_kernel(k);
            native_secs = std::min(native_secs, seconds_since(t0));
        }

        const bool same = interp_result == native_result && q.ok && q.result == native_result;
        all_ok = all_ok && same;
        std::printf("%-14s %12.0f %14.1f %14.1f %14.1f %14.1f%s\n", names[k], insns, insns / interp_secs / 1e6,
                    insns / compat_secs / 1e6, q.ok ? insns / q.secs / 1e6 : 0.0, insns / native_secs / 1e6,
                    same ? "" : "  (results differ)");
    }
    std::printf("interpreter target: 150 M/s on one core; qemu's figure includes its start-up\n");
    return all_ok ? 0 : 1;
}
