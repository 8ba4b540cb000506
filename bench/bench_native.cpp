// Native code on three compute kernels (CRC-32 over 1 MiB, a 64x64 integer
// matrix product, a sort of 100,000 words): each R5900 build goes on a disc,
// Zandolin2Prepare prepares the disc, and load_native binds the native.bin it
// writes with the runtime's own import table. The figures, in guest
// instructions per second, are native, the EE interpreter, the same C code
// built for MIPS III under qemu-mipsn32el, and the C code compiled for the
// host. The work measure of every column is the number of guest
// instructions the interpreter runs for the R5900 build. qemu's start-up is
// taken out by timing two sizes of the same workload and taking the
// difference. Targets: native at least 3x qemu-user on each kernel and
// within 2x of the host-compiled C.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "bench/bench_guest.h"
#include "core/core.h"
#include "ps2/cpu/cpu.h"
#include "ps2/cpu/cpu_calls.h"
#include "ps2/mem/mem.h"
#include "ps2/native/native.h"
#include "tests/ps2/guest_run.h"

extern "C" uint32_t bench_kernel(int which);

namespace core {
extern int64_t interp_insns;
}

namespace {

namespace fs = std::filesystem;
using namespace bench_guest;

const char* const names[3] = {"crc32 1 MiB", "matrix 64x64", "sort 100000"};
const int reps[3] = {1, 8, 1};
constexpr int QEMU_SCALE = 4;  // the larger qemu build runs the kernel this many times more
constexpr int ROUNDS = 3;

[[noreturn]] void fail(const std::string& why) {
    std::fprintf(stderr, "bench_native: %s\n", why.c_str());
    std::exit(1);
}

// A disc of the executable, prepared by the real tool; the path of the
// native.bin it wrote.
std::string prepared(const std::string& elf, const std::string& name) {
    const fs::path top = fs::temp_directory_path() / ("bench_native_" + name);
    fs::remove_all(top);
    fs::create_directories(top / "root");
    fs::copy_file(elf, top / "root" / "ABCD_123.45");
    std::ofstream(top / "root" / "SYSTEM.CNF", std::ios::binary) << "BOOT2 = cdrom0:\\ABCD_123.45;1\r\n";
    const std::string iso = (top / "disc.iso").string();
    if (std::system(("python3 '" ZL_MKDISC "' iso --volume BENCH '" + (top / "root").string() + "' '" + iso + "'")
                        .c_str()) != 0)
        fail("cannot make the disc of " + elf);
    const std::string data = (top / "data").string();
    if (std::system(("'" ZL_PREPARE "' --data '" + data + "' --disc '" + iso + "' >/dev/null").c_str()) != 0)
        fail("Zandolin2Prepare failed on " + iso + " (see " + data + "/Logs/prepare.log)");
    return data + "/Recomp/native.bin";
}

uint32_t result_of(const guest_run::Program& p) {
    uint32_t v;
    std::memcpy(&v, guest_run::guest_bytes(guest_run::symbol(p, "bench_result")), 4);
    return v;
}

}  // namespace

int main() {
    std::printf("%-14s %12s %11s %11s %11s %11s %10s %10s\n", "kernel", "guest insns", "native M/s", "interp M/s",
                "qemu M/s", "host M/s", "nat/qemu", "host/nat");
    bool all_ok = true, targets = true;
    for (int k = 0; k < 3; k++) {
        const std::string n = "bench_kernel" + std::to_string(k);
        const std::string elf = guest(n);
        const std::string native = prepared(elf, n);
        guest_run::Program p = guest_run::load(elf);
        if (!p.error.empty()) fail(p.error);
        if (!ps2::native::load_native(native, 0)) fail("load_native refused " + native);
        if (!ps2::cpu::fn_get(guest_run::symbol(p, "main"))) fail(n + ": main has no native code");

        // Each figure is the best of a few runs, so that a busy machine
        // disturbs it less.
        double native_secs = 1e9, interp_secs = 1e9, host_secs = 1e9, q1 = 1e9, q4 = 1e9, insns = 0;
        uint32_t native_result = 0, interp_result = 0, host_result = 0, q_result = 0;
        bool q_ok = true;
        for (int round = 0; round < ROUNDS; round++) {
            ps2::cpu::fn_table_enable(false);
            const int64_t insns0 = core::interp_insns;
            auto t0 = Clock::now();
            guest_run::run_main(p);
            interp_secs = std::min(interp_secs, seconds_since(t0));
            insns = double(core::interp_insns - insns0);
            interp_result = result_of(p);

            ps2::cpu::fn_table_enable(true);
            const int64_t native_insns0 = core::interp_insns;
            t0 = Clock::now();
            guest_run::run_main(p);
            native_secs = std::min(native_secs, seconds_since(t0));
            native_result = result_of(p);
            if (core::interp_insns != native_insns0) fail(n + ": the native run interpreted guest code");

            const Qemu_Run a = run_qemu(guest(n + "_n32")), b = run_qemu(guest(n + "_n32_x4"));
            q_ok = q_ok && a.ok && b.ok && a.result == b.result;
            q1 = std::min(q1, a.secs);
            q4 = std::min(q4, b.secs);
            q_result = a.result;

            t0 = Clock::now();
            for (int r = 0; r < reps[k]; r++) host_result = bench_kernel(k);
            host_secs = std::min(host_secs, seconds_since(t0));
        }
        const double qemu_secs = (q4 - q1) / (QEMU_SCALE - 1);
        const bool same = q_ok && native_result == host_result && interp_result == host_result &&
                          q_result == host_result;
        all_ok = all_ok && same;
        const double nat = insns / native_secs / 1e6, qemu = qemu_secs > 0 ? insns / qemu_secs / 1e6 : 0,
                     host = insns / host_secs / 1e6;
        targets = targets && nat >= 3 * qemu && host <= 2 * nat;
        std::printf("%-14s %12.0f %11.1f %11.1f %11.1f %11.1f %9.2fx %9.2fx%s\n", names[k], insns, nat,
                    insns / interp_secs / 1e6, qemu, host, qemu > 0 ? nat / qemu : 0.0, host / nat,
                    same ? "" : "  (results differ)");
    }
    std::printf("targets: native at least 3x qemu-user and within 2x of the host C on each kernel: %s\n",
                targets ? "met" : "NOT met");
    return all_ok ? 0 : 1;
}
