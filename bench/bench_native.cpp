// Native code on six compute kernels (CRC-32 over 1 MiB, a 64x64 integer
// matrix product, a sort of 100,000 words, a 64-bit hash over 1 MiB, a
// store-heavy linked-list walk, calls through function pointers): each
// R5900 build goes on a disc, Zandolin2Prepare prepares the disc, and
// load_native binds the native.bin it writes (x64_sysv) with the runtime's
// own import table; zl_generate writes the same build for x64_win, bound
// with that convention's table. The columns, in guest instructions per
// second, are each native target (x64_sysv with and without the code watch
// over its text, x64_sysv built with fastmem by zl_generate, with the watch,
// x64_win with it), the
// kernel's source-text packages built by the host compiler at -O2 and
// registered in place of native.bin (without the code watch), the EE
// interpreter, the same C built for MIPS III under qemu-mipsn32el (steady
// state: two sizes of the workload, the difference), and the C compiled for
// the host, scalar (-O2 -fno-tree-vectorize, the limit for scalar guest
// code) and at -O2. The work measure of every column is the number of guest
// instructions the interpreter runs for the R5900 build.
//
// The process is pinned to one CPU (BENCH_CPU, else the one it starts on;
// qemu inherits it), every figure is the median of ROUNDS runs taken in
// turn with the others, and all files go to a fresh temporary folder of
// the run's own. BENCH_KERNELS picks some of the kernels. Targets: x64_sysv within 1.5x of the scalar host C on
// every kernel and never slower than qemu-user; source-built code at least as
// fast as native.bin (x64_sysv) and x64_win.
#include <dlfcn.h>
#include <sched.h>
#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench/bench_guest.h"
#include "bench/bench_util.h"
#include "core/core.h"
#include "ps2/cpu/cpu.h"
#include "ps2/cpu/cpu_calls.h"
#include "ps2/interp/interp.h"
#include "ps2/mem/mem.h"
#include "ps2/native/native.h"
#include "tests/ps2/guest_run.h"

extern "C" uint32_t bench_kernel_scalar(int which);
extern "C" uint32_t bench_kernel_o2(int which);

namespace core {
extern int64_t interp_insns;
}

namespace {

namespace fs = std::filesystem;
using namespace bench_guest;

constexpr int KERNELS = 6;
const char* const names[KERNELS] = {"crc32 1 MiB", "matrix 64x64", "sort 100000",
                                    "hash64 1 MiB", "list walk",   "indirect calls"};
const int reps[KERNELS] = {1, 8, 1, 1, 1, 1};
constexpr int QEMU_SCALE = 4;  // the larger qemu build runs the kernel this many times more
constexpr int ROUNDS = 5;

// The columns, in the order each round takes them.
enum Column { SYSV, SYSV_UNWATCHED, FAST, WIN, SOURCE, INTERP, QEMU, HOST_SCALAR, HOST_O2, COLUMNS };

fs::path run_dir;

[[noreturn]] void fail(const std::string& why) {
    std::fprintf(stderr, "bench_native: %s\n", why.c_str());
    if (!run_dir.empty()) fs::remove_all(run_dir);
    std::exit(1);
}

// A disc of the executable, prepared by the real tool inside the run's
// folder; the path of the native.bin it wrote.
std::string prepared(const std::string& elf, const std::string& name) {
    const fs::path top = run_dir / name;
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

// The same build written by zl_generate with the options the preparation
// tool passes, for the target and with the further options given.
std::string tool_built(const std::string& elf, const std::string& name, const std::string& options,
                       const std::string& file) {
    const std::string out = (run_dir / name / file).string();
    if (std::system(("'" ZL_GENERATE "' backend=r5900 exe='" + elf + "' " + options + " native_out='" + out +
                     "' native_vu=true cycles_per_insn=1 quiet=true >/dev/null")
                        .c_str()) != 0)
        fail("zl_generate failed on " + elf + " with " + options);
    return out;
}

// The kernel's source-text packages, written by zl_generate and built by
// the host compiler into a shared object (the R5900 packages and the VU
// packages that all.cpp registers); its register_all.
void (*source_built(const std::string& elf, const std::string& name))() {
    const std::string out = (run_dir / name / "source").string();
    if (std::system(("'" ZL_GENERATE "' exe='" + elf + "' out='" + out + "' quiet=true >/dev/null").c_str()) != 0)
        fail("zl_generate failed on " + elf);
    const std::string so = out + "/source.so";
    if (std::system(("'" ZL_HOST_CXX "' -std=c++20 -O2 -ffp-contract=off -fPIC -fno-semantic-interposition -fno-plt -shared -I'" ZL_SOURCE_DIR "' '" + out +
                     "'/all.cpp '" + out + "'/p*/code.cpp '" + out + "'/vu*/code.cpp -o '" + so + "'")
                        .c_str()) != 0)
        fail("the packages of " + elf + " do not compile");
    void* handle = dlopen(so.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) fail(std::string("cannot load ") + so + ": " + dlerror());
    void* reg = dlsym(handle, "_ZN3rec12register_allEv");
    if (!reg) fail(so + " has no rec::register_all");
    return reinterpret_cast<void (*)()>(reg);
}

uint32_t result_of(const guest_run::Program& p) {
    uint32_t v;
    std::memcpy(&v, guest_run::guest_bytes(guest_run::symbol(p, "bench_result")), 4);
    return v;
}

int pin_cpu() {
    const int cpu = pin_one_cpu();
    if (cpu < 0) fail("cannot pin to a CPU");
    return cpu;
}

struct Kernel {
    std::string name, elf, native, native_win, native_fast;
    void (*register_all)() = nullptr;
    double insns = 0;
    std::vector<double> secs[COLUMNS];
    uint32_t results[COLUMNS] = {};
    bool same = true;
};

// The program loaded afresh with its native code bound (x64_sysv, its
// fastmem build, or the x64_win build); the watch armed over its text, or
// left off.
guest_run::Program load_bound(const Kernel& k, bool watched, bool win, bool fast = false) {
    ps2::native::text_watch_reset();
    guest_run::Program p = guest_run::load(k.elf);
    if (!p.error.empty()) fail(p.error);
    // Calls keep their records as in the runner, whose machine sets this.
    ps2::cpu::call_settle = ps2::interp::call_settle;
    const std::string& file = win ? k.native_win : fast ? k.native_fast : k.native;
    if (!ps2::native::load_native(file, 0, win ? core::NATIVE_ARCH : core::NATIVE_ARCH_SYSV))
        fail("load_native refused " + file);
    if (!ps2::cpu::fn_get(guest_run::symbol(p, "main"))) fail(k.name + ": main has no native code");
    if (watched) {
        if (!ps2::mem::text_settle) fail(k.native + " names no function's text");
        ps2::mem::text_settle(true);
    } else {
        ps2::native::text_watch_reset();
    }
    return p;
}

void round_of(Kernel& k, int which) {
    for (int c = 0; c < COLUMNS; c++) {
        double secs = 0;
        uint32_t result = 0;
        if (c == SYSV || c == SYSV_UNWATCHED || c == FAST || c == WIN || c == SOURCE || c == INTERP) {
            // Source-built code is registered over the x64_win build: both
            // are entered by the Windows convention.
            guest_run::Program p = load_bound(k, c == SYSV || c == FAST || c == WIN, c == WIN || c == SOURCE, c == FAST);
            if (c == SOURCE) {
                k.register_all();
                if (!ps2::cpu::fn_get(guest_run::symbol(p, "main"))) fail(k.name + ": main has no source-built code");
            }
            ps2::cpu::fn_table_enable(c != INTERP);
            const int64_t insns0 = core::interp_insns;
            const auto t0 = Clock::now();
            guest_run::run_main(p);
            secs = seconds_since(t0);
            result = result_of(p);
            if (c == INTERP) k.insns = double(core::interp_insns - insns0);
            else if (core::interp_insns != insns0) fail(k.name + ": the native run interpreted guest code");
            if ((c == SYSV || c == FAST || c == WIN) && ps2::native::text_watch_stats().drops != 0)
                fail(k.name + ": the watch dropped code");
            ps2::cpu::fn_table_enable(true);
        } else if (c == QEMU) {
            const Qemu_Run a = run_qemu(guest(k.name + "_n32")), b = run_qemu(guest(k.name + "_n32_x4"));
            if (!a.ok || !b.ok || a.result != b.result) k.same = false;
            secs = (b.secs - a.secs) / (QEMU_SCALE - 1);
            result = a.result;
        } else {
            auto* const run = c == HOST_SCALAR ? bench_kernel_scalar : bench_kernel_o2;
            const auto t0 = Clock::now();
            for (int r = 0; r < reps[which]; r++) result = run(which);
            secs = seconds_since(t0);
        }
        k.secs[c].push_back(secs);
        if (k.secs[c].size() == 1) k.results[c] = result;
        if (result != k.results[c]) k.same = false;
    }
}

}  // namespace

int main() {
    const int cpu = pin_cpu();
    run_dir = own_temp_dir("bench_native");
    if (run_dir.empty()) fail("cannot make a temporary folder below " + fs::temp_directory_path().string());

    // BENCH_KERNELS (digits, "5" or "024") measures only those kernels.
    const char* only = std::getenv("BENCH_KERNELS");
    auto chosen = [&](int k) { return !only || std::strchr(only, '0' + k) != nullptr; };
    std::vector<Kernel> kernels(KERNELS);
    for (int k = 0; k < KERNELS; k++) {
        if (!chosen(k)) continue;
        kernels[k].name = "bench_kernel" + std::to_string(k);
        kernels[k].elf = guest(kernels[k].name);
        kernels[k].native = prepared(kernels[k].elf, kernels[k].name);
        kernels[k].native_win = tool_built(kernels[k].elf, kernels[k].name, "native_arch=x64_win", "native_win.bin");
        kernels[k].native_fast =
            tool_built(kernels[k].elf, kernels[k].name, "native_arch=x64_sysv fastmem=true", "native_fast.bin");
        kernels[k].register_all = source_built(kernels[k].elf, kernels[k].name);
    }
    for (int round = 0; round < ROUNDS; round++)
        for (int k = 0; k < KERNELS; k++)
            if (chosen(k)) round_of(kernels[k], k);

    std::printf("guest instructions per second (M/s), medians of %d interleaved runs on CPU %d\n", ROUNDS, cpu);
    std::printf("%-15s %11s %9s %9s %9s %9s %9s %9s %9s %9s %9s %8s %8s %9s %9s\n", "kernel", "guest insns",
                "x64_sysv", "unwatched", "fastmem", "x64_win", "source", "interp", "qemu", "C scalar", "C -O2",
                "C/sysv", "C/win", "sysv/qemu", "fast/sysv");
    bool all_same = true, faster = true, within = true, source_fast = true;
    for (int k = 0; k < KERNELS; k++) {
        Kernel& r = kernels[k];
        if (!chosen(k)) continue;
        double rate[COLUMNS];
        for (int c = 0; c < COLUMNS; c++) {
            const double s = median(r.secs[c]);
            rate[c] = s > 0 ? r.insns / s / 1e6 : 0;
        }
        for (int c = 1; c < COLUMNS; c++) r.same = r.same && r.results[c] == r.results[0];
        all_same = all_same && r.same;
        faster = faster && rate[SYSV] >= rate[QEMU];
        within = within && rate[SYSV] * 1.5 >= rate[HOST_SCALAR];
        source_fast = source_fast && rate[SOURCE] >= rate[SYSV] && rate[SOURCE] >= rate[WIN];
        auto ratio = [](double x, double y) { return y > 0 ? x / y : 0.0; };
        std::printf("%-15s %11.0f %9.1f %9.1f %9.1f %9.1f %9.1f %9.1f %9.1f %9.1f %9.1f %7.2fx %7.2fx %8.2fx %8.2fx%s\n",
                    names[k], r.insns, rate[SYSV], rate[SYSV_UNWATCHED], rate[FAST], rate[WIN], rate[SOURCE],
                    rate[INTERP], rate[QEMU], rate[HOST_SCALAR], rate[HOST_O2], ratio(rate[HOST_SCALAR], rate[SYSV]),
                    ratio(rate[HOST_SCALAR], rate[WIN]), ratio(rate[SYSV], rate[QEMU]), ratio(rate[FAST], rate[SYSV]),
                    r.same ? "" : "  (results differ)");
    }
    std::printf("C/sysv, C/win: how many times the scalar host C is faster than the native code (target for "
                "x64_sysv: 1.5x, stretch 1.3x); unwatched: x64_sysv without the code watch; fast/sysv: the fastmem build's "
                "speed against x64_sysv's\n");
    std::printf("x64_sysv within 1.5x of the scalar host C: %s\n", within ? "met" : "NOT met");
    std::printf("x64_sysv never slower than qemu-user: %s\n", faster ? "met" : "NOT met");
    std::printf("source-built code at least as fast as native.bin (x64_sysv) and x64_win: %s\n",
                source_fast ? "met" : "NOT met");
    ps2::native::text_watch_reset();
    fs::remove_all(run_dir);
    return all_same ? 0 : 1;
}
