// The R3000 interpreter's speed on a MIPS I kernel (CRC-32 and an insertion
// sort), in guest instructions per second, beside qemu-mipsel's JIT on the
// same code built as a Linux program. qemu's start-up dominates a short run,
// so its rate is taken from the difference between two sizes of the work.
// The interpreter's target is 100 million instructions per second.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "psx/cpu/cpu.h"
#include "tests/guest/host_tool.h"
#include "tests/psx/cpu/r3000_fixture.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

std::string guest(const std::string& name) {
    const std::string elf = r3000_test::guest_path(name.c_str());
    if (std::FILE* f = std::fopen(elf.c_str(), "rb")) {
        std::fclose(f);
        return elf;
    }
    const std::string script = std::string(ZL_BUILD_DIR) + "/guest/build_" + name + ".sh";
    if (std::system(("sh '" + script + "'").c_str()) != 0) {
        std::fprintf(stderr, "bench_r3000: cannot build %s\n", elf.c_str());
        std::exit(1);
    }
    return elf;
}

struct Run {
    double secs;
    int64_t insns;
    uint32_t result;
};

Run interp(const char* name) {
    r3000_test::reset();
    r3000_test::Program p = r3000_test::load(guest(name));
    if (!p.error.empty()) {
        std::fprintf(stderr, "bench_r3000: %s\n", p.error.c_str());
        std::exit(1);
    }
    const uint32_t main_addr = r3000_test::symbol(p, "main");
    const int64_t before = psx::cpu::interp_insns;
    const auto t0 = Clock::now();
    const uint32_t r = r3000_test::call(main_addr);
    return {seconds_since(t0), psx::cpu::interp_insns - before, r};
}

Run qemu(const char* name) {
    const auto t0 = Clock::now();
    int status = 0;
    const std::string out = zl_test::run_tool("qemu-mipsel '" + guest(name) + "'", &status);
    uint32_t r = 0;
    if (out.size() >= 4) std::memcpy(&r, out.data(), 4);
    if (out.size() != 4) {  // the exit status is the result's low byte
        std::fprintf(stderr, "bench_r3000: qemu-mipsel gave no result for %s\n", name);
        std::exit(1);
    }
    return {seconds_since(t0), 0, r};
}

}  // namespace

int main() {
    // Quiet: every guest function is reported once as interpreted.
    std::fflush(stderr);
    std::FILE* saved = std::freopen("/dev/null", "w", stderr);
    (void)saved;
    interp("bench_r3000_1");  // warm the caches and the reports
    Run best1{1e9, 0, 0}, best5{1e9, 0, 0};
    for (int round = 0; round < 3; round++) {
        const Run a = interp("bench_r3000_1"), b = interp("bench_r3000_5");
        if (a.secs < best1.secs) best1 = a;
        if (b.secs < best5.secs) best5 = b;
    }
    double q1 = 1e9, q5 = 1e9;
    uint32_t qr1 = 0, qr5 = 0;
    for (int round = 0; round < 3; round++) {
        const Run a = qemu("bench_r3000_1_linux"), b = qemu("bench_r3000_5_linux");
        q1 = std::min(q1, a.secs), q5 = std::min(q5, b.secs);
        qr1 = a.result, qr5 = b.result;
    }
    const double interp_rate = double(best5.insns) / best5.secs;
    const double qemu_rate = q5 > q1 ? double(best5.insns - best1.insns) / (q5 - q1) : 0;
    std::printf("r3000 interpreter: %.1f million instructions/s (%lld instructions in %.3f s)\n", interp_rate / 1e6,
                static_cast<long long>(best5.insns), best5.secs);
    std::printf("qemu-mipsel:       %.1f million instructions/s (steady state, from two sizes)\n", qemu_rate / 1e6);
    std::printf("results %s (interpreter %08x %08x, qemu %08x %08x); target 100 million/s: %s\n",
                best1.result == qr1 && best5.result == qr5 ? "agree" : "DIFFER", best1.result, best5.result, qr1, qr5,
                interp_rate >= 100e6 ? "met" : "NOT met");
    return 0;
}
