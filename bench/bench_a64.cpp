// AArch64 native code on three compute kernels (CRC-32 over 1 MiB, a 64x64
// integer matrix product, a sort of 100,000 words): each R5900 build is
// emitted whole into an arm64 native.bin and its main run in the AArch64 run
// harness under qemu-aarch64, beside the same C built by aarch64-linux-gnu-gcc
// (-O2 -fno-tree-vectorize, the scalar anchor, and -O2) and run under the
// same qemu. Both sides time themselves inside qemu on a second pass, after
// qemu has translated the code, so qemu's start-up and translation are left
// out of both. Every figure is the median of ROUNDS interleaved runs on one
// pinned CPU (qemu inherits the pinning), in guest instructions per second
// (the interpreter's count for the R5900 build). Target: the guest code at a
// third of the speed of the scalar gcc build or better.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/bench_emit.h"
#include "bench/bench_guest.h"
#include "bench/bench_util.h"
#include "core/core.h"
#include "ps2/cpu/cpu.h"
#include "ps2/cpu/cpu_calls.h"
#include "ps2/mem/mem.h"
#include "recomp/native/native.h"
#include "recomp/r5900/r5900.h"
#include "tests/guest/host_tool.h"
#include "tests/ps2/guest_run.h"
#include "tests/recomp/native/a64_job.h"

namespace core {
extern int64_t interp_insns;
}

namespace {

namespace fs = std::filesystem;
namespace cpu = ps2::cpu;
using namespace recomp::native;

constexpr int ROUNDS = 5;
constexpr int KERNELS = 3;
constexpr const char* NAMES[KERNELS] = {"crc32", "matrix", "sort"};
// The guest builds' repetitions of their kernel (bench/CMakeLists.txt).
constexpr int REPS[KERNELS] = {1, 8, 1};
constexpr uint32_t RETURN_ADDRESS = 0x10;

[[noreturn]] void fail(const std::string& why) {
    std::fprintf(stderr, "bench_a64: %s\n", why.c_str());
    std::exit(1);
}

std::string shell(const std::string& command) {
    int status;
    const std::string out = zl_test::run_tool(command, &status);
    if (status != 0) fail(command + " failed:\n" + out);
    return out;
}

struct Kernel {
    native_test::A64_Machine machine;
    std::vector<native_test::A64_Start> runs;
    uint32_t result_at = 0;  // bench_result, in the RAM window
    uint32_t result = 0;     // the interpreter's
    double insns = 0;
    std::vector<double> secs[3];  // arm64, gcc scalar, gcc -O2
};

// The guest build emitted for arm64, its machine and two runs of main, and
// the interpreter's instruction count and result.
Kernel prepare(int k) {
    Kernel out;
    const std::string name = "bench_kernel" + std::to_string(k);
    const std::string elf = bench_guest::guest(name);
    guest_run::Program prog = guest_run::load(elf);
    if (!prog.error.empty()) fail(prog.error);
    recomp::mips::Image image = recomp::mips::image_from_bytes(name, prog.file);
    recomp::mips::Discovery d = recomp::mips::discover_module(recomp::mips::Gen_Run{"bench", {}}, image);
    Asm a;
    native_test::A64_Machine& m = out.machine;
    m.file = bench_emit::whole_file(d, arm64, a);
    recomp::mips::discovery_free(d);
    m.imports = a.imp_names;
    for (uint32_t n = 0; n < 32; n++) m.gpr_field[n] = uint32_t(cpu::gpr_offset(n));
    const uint32_t lo = 0x00100000, hi = guest_run::symbol(prog, "_stack_top");
    m.ram_lo = lo;
    m.ram.assign(ps2::mem::ram_base + lo, ps2::mem::ram_base + hi);
    m.spr.assign(ps2::mem::spr, ps2::mem::spr + ps2::mem::SPR_SIZE);
    m.code_pages.assign(ps2::mem::CODE_PAGES, 0);
    m.gs.assign(8192, 0);
    cpu::Cpu init{};
    init.next_event = ~0ull;
    init.r.slot[cpu::gpr_slot[29]].d[0] = hi - 64;
    init.r.slot[cpu::gpr_slot[31]].d[0] = RETURN_ADDRESS;
    const uint8_t* c = reinterpret_cast<const uint8_t*>(&init);
    for (int r = 0; r < 2; r++)
        out.runs.push_back(native_test::A64_Start{guest_run::symbol(prog, "main"), std::vector<uint8_t>(c, c + sizeof init),
                                                  1 << 30});
    out.result_at = guest_run::symbol(prog, "bench_result") - lo;
    cpu::fn_table_enable(false);
    const int64_t insns0 = core::interp_insns;
    guest_run::run_main(prog);
    out.insns = double(core::interp_insns - insns0);
    cpu::fn_table_enable(true);
    std::memcpy(&out.result, guest_run::guest_bytes(guest_run::symbol(prog, "bench_result")), 4);
    return out;
}

// The second run's time; the result must be the interpreter's.
double arm64_secs(const Kernel& k) {
    std::string error;
    const std::vector<native_test::A64_Result> got = native_test::a64_run_job(k.machine, k.runs, &error);
    if (!error.empty()) fail(error);
    for (const auto& r : got) {
        uint32_t v = 0;
        if (r.status != native_test::A64_RAN || r.ram.size() < k.result_at + 4) fail("the arm64 run did not finish");
        std::memcpy(&v, r.ram.data() + k.result_at, 4);
        if (v != k.result) fail(core::fmt("the arm64 run's result %08x is not the interpreter's %08x", v, k.result));
    }
    return double(got.back().nanoseconds) * 1e-9;
}

double gcc_secs(const std::string& exe, int k, uint32_t want) {
    const std::string out =
        shell("qemu-aarch64 -L /usr/aarch64-linux-gnu " + exe + " " + std::to_string(k) + " " + std::to_string(REPS[k]));
    unsigned long long result = 0, ns = 0;
    if (std::sscanf(out.c_str(), "%llu %llu", &result, &ns) != 2) fail("no figures from " + exe);
    if (uint32_t(result) != want) fail(core::fmt("%s gives %08x, the interpreter %08x", exe.c_str(), unsigned(result), want));
    return double(ns) * 1e-9;
}

}  // namespace

int main() {
    const int cpu_id = pin_one_cpu();
    if (cpu_id < 0) fail("cannot pin to a CPU");
    const fs::path dir = own_temp_dir("bench_a64");
    if (dir.empty()) fail("cannot make a temporary folder");
    const std::string src = std::string(ZL_SOURCE_DIR) + "/tests/guest/bench_kernels.c " + ZL_SOURCE_DIR +
                            "/bench/bench_a64_host.c";
    const std::string scalar = (dir / "host_scalar").string(), o2 = (dir / "host_o2").string();
    shell("aarch64-linux-gnu-gcc -O2 -fno-tree-vectorize -DBENCH_HOST -o " + scalar + " " + src + " 2>&1");
    shell("aarch64-linux-gnu-gcc -O2 -DBENCH_HOST -o " + o2 + " " + src + " 2>&1");
    std::vector<Kernel> kernels;
    for (int k = 0; k < KERNELS; k++) kernels.push_back(prepare(k));
    for (int round = 0; round < ROUNDS; round++) {
        for (int k = 0; k < KERNELS; k++) {
            kernels[k].secs[0].push_back(arm64_secs(kernels[k]));
            kernels[k].secs[1].push_back(gcc_secs(scalar, k, kernels[k].result));
            kernels[k].secs[2].push_back(gcc_secs(o2, k, kernels[k].result));
        }
    }
    std::printf("guest instructions per second (M/s) under qemu-aarch64, medians of %d interleaved runs on CPU %d\n",
                ROUNDS, cpu_id);
    std::printf("%-8s %12s %10s %10s %10s %14s\n", "kernel", "guest insns", "arm64", "gcc scalar", "gcc -O2",
                "arm64 / scalar");
    bool met = true;
    for (int k = 0; k < KERNELS; k++) {
        const Kernel& r = kernels[k];
        double rate[3];
        for (int c = 0; c < 3; c++) rate[c] = r.insns / median(r.secs[c]) / 1e6;
        const double ratio = rate[0] / rate[1];
        std::printf("%-8s %12.0f %10.1f %10.1f %10.1f %13.2fx\n", NAMES[k], r.insns, rate[0], rate[1], rate[2], ratio);
        met = met && ratio >= 1.0 / 3.0;
    }
    std::printf("target (arm64 at a third of the scalar gcc build or better on every kernel): %s\n",
                met ? "met" : "not met");
    fs::remove_all(dir);
    return 0;
}
