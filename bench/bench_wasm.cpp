// wasm32 native code in Node.js on three compute kernels (CRC-32 over 1 MiB,
// a 64x64 integer matrix product, a sort of 100,000 words): each R5900
// build is emitted whole into a wasm32 native.bin and run by the tests' JS
// host from main, beside the same C built by clang --target=wasm32 -O2 and
// linked by wasm-ld, in the same Node. Every figure is the median of ROUNDS
// runs taken in turn, both pinned to one processor (milliseconds inside
// Node, start-up left out; the guest column per run of the kernel), for the
// first call and for the third in the same Node, which runs the code Node
// optimized after the first calls. Target:
// the guest code at a third of the speed of the clang build or better.
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "bench/bench_emit.h"
#include "core/core.h"
#include "ps2/cpu/cpu.h"
#include "ps2/mem/mem.h"
#include "recomp/native/native.h"
#include "recomp/r5900/r5900.h"
#include "tests/ps2/guest_run.h"

namespace {

constexpr int ROUNDS = 9;
constexpr int CALLS = 3;
constexpr uint32_t RETURN_ADDRESS = 0x10;

// The run's temporary folder, removed however the program ends: a static
// object's destructor runs on return from main and on std::exit alike.
struct Temp_Dir {
    std::string path;
    ~Temp_Dir() {
        std::error_code ec;
        if (!path.empty()) std::filesystem::remove_all(path, ec);
    }
};
Temp_Dir g_temp;

// Stopped by a signal, the run removes its folder too. Not async-signal-safe
// in general, but the main thread only waits on a child there.
void on_signal(int sig) {
    std::error_code ec;
    if (!g_temp.path.empty()) std::filesystem::remove_all(g_temp.path, ec);
    _exit(128 + sig);
}

void put(const std::string& path, const void* data, size_t n) {
    std::ofstream f(path, std::ios::binary);
    f.write(static_cast<const char*>(data), std::streamsize(n));
}

std::string shell(const std::string& command) {
    std::string out;
    FILE* p = popen(command.c_str(), "r");
    if (!p) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    if (pclose(p) != 0) {
        std::fprintf(stderr, "bench_wasm: %s failed:\n%s", command.c_str(), out.c_str());
        std::exit(1);
    }
    return out;
}

// The milliseconds of the first and of the last line.
std::pair<double, double> ms_of(const std::string& text) {
    auto ms = [](const std::string& line) {
        const size_t at = line.find("ms ");
        return at == std::string::npos ? -1 : std::atof(line.c_str() + at + 3);
    };
    const size_t last = text.find_last_of('\n', text.size() - 2);
    return {ms(text), ms(last == std::string::npos ? text : text.substr(last + 1))};
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// The guest build's files for the host's run mode, main as the one case;
// the text is the structuring's share of dispatched branches.
std::string prepare_guest(const std::string& dir, int k) {
    namespace cpu = ps2::cpu;
    using namespace recomp::native;
    const std::string name = "bench_kernel" + std::to_string(k);
    const guest_run::Program prog = guest_run::load(std::string(ZL_BUILD_DIR) + "/guest/" + name + ".elf");
    if (!prog.error.empty()) {
        std::fprintf(stderr, "bench_wasm: %s\n", prog.error.c_str());
        std::exit(1);
    }
    recomp::mips::Image image = recomp::mips::image_from_bytes(name, prog.file);
    recomp::mips::Discovery d = recomp::mips::discover_module(recomp::mips::Gen_Run{"bench", {}}, image);
    Asm a;
    const std::vector<uint8_t> file = bench_emit::whole_file(d, wasm32, a);
    put(dir + "/native.bin", file.data(), file.size());
    std::string sigs = "{";
    for (const Import_Proc& p : IMPORT_PROCS)
        sigs += core::fmt("%s\"%s\": [%d, %d]", sigs.size() > 1 ? ", " : "", std::string(p.name).c_str(), int(p.args),
                          int(p.result));
    sigs += "}";
    put(dir + "/sigs.json", sigs.data(), sigs.size());
    const uint32_t lo = 0x00100000, hi = guest_run::symbol(prog, "_stack_top");
    put(dir + "/ram.bin", ps2::mem::ram_base + lo, hi - lo);
    put(dir + "/spr.bin", ps2::mem::spr, ps2::mem::SPR_SIZE);
    cpu::Cpu init{};
    init.next_event = ~0ull;
    init.r.slot[cpu::gpr_slot[29]].d[0] = hi - 64;
    init.r.slot[cpu::gpr_slot[31]].d[0] = RETURN_ADDRESS;
    // The same run three times in one Node: the first on the code Node
    // starts with, the last on the code it optimized after the first calls.
    std::string list = core::fmt("text %d %d %d %d\n", d.lo, d.hi, lo, hi - lo);
    for (int run = 0; run < CALLS; run++) {
        put(dir + "/" + std::to_string(run) + ".cpu", &init, sizeof init);
        list += core::fmt("%d %d\n", run, guest_run::symbol(prog, "main"));
    }
    put(dir + "/cases.txt", list.data(), list.size());
    recomp::mips::discovery_free(d);
    return core::fmt("%v of %v", a.wasm.stat_dispatched, a.wasm.stat_branches);
}

// The last processor this process may run on: both builds run pinned to it.
int pinned_cpu() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0) return -1;
    for (int c = CPU_SETSIZE - 1; c >= 0; c--)
        if (CPU_ISSET(c, &set)) return c;
    return -1;
}

}  // namespace

int main() {
    const std::string dir = (std::filesystem::temp_directory_path() / core::fmt("zl_bench_wasm_%d", int(getpid()))).string();
    g_temp.path = dir;
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) std::signal(sig, on_signal);
    std::filesystem::create_directories(dir);
    const int cpu = pinned_cpu();
    const bool taskset = cpu >= 0 && std::system(core::fmt("taskset -c %d true >/dev/null 2>&1", cpu).c_str()) == 0;
    const std::string pin = taskset ? core::fmt("taskset -c %d ", cpu) : std::string();
    const std::string host = pin + "node " + std::string(ZL_SOURCE_DIR) + "/tests/recomp/native/wasm_host.js";
    // string.h is named by the kernels' host build but nothing of it is used.
    std::filesystem::create_directories(dir + "/include");
    put(dir + "/include/string.h", "", 0);
    const std::string c = dir + "/kernels.wasm";
    shell("clang --target=wasm32 -O2 -nostdlib -ffreestanding -DBENCH_HOST -I" + dir + "/include -c " +
          std::string(ZL_SOURCE_DIR) + "/tests/guest/bench_kernels.c -o " + dir + "/kernels.o 2>&1");
    shell("wasm-ld --no-entry --export=bench_kernel -z stack-size=1048576 " + dir + "/kernels.o -o " + c + " 2>&1");
    static const char* NAMES[3] = {"crc32", "matrix", "sort"};
    // The guest builds' repetitions of their kernel (bench/CMakeLists.txt).
    static constexpr int REPS[3] = {1, 8, 1};
    std::printf("%s%-8s %12s %12s %8s %12s %12s %8s  %s\n", pin.empty() ? "" : ("pinned: " + pin + "\n").c_str(),
                "kernel", "guest ms", "clang ms", "ratio", "warm guest", "warm clang", "ratio",
                "branches through a dispatch");
    bool met = true;
    for (int k = 0; k < 3; k++) {
        const std::string kd = dir + "/k" + std::to_string(k);
        std::filesystem::create_directories(kd);
        const std::string dispatched = prepare_guest(kd, k);
        std::vector<double> guest, native, warm_guest, warm_native;
        for (int r = 0; r < ROUNDS; r++) {
            const std::string g = shell(host + " run " + kd);
            if (g.find("error -") == std::string::npos || g.find(": ms", g.find(": ms") + 1) == std::string::npos) {
                std::fprintf(stderr, "bench_wasm: the guest run failed: %s\n", g.c_str());
                return 1;
            }
            const auto [g0, g1] = ms_of(g);
            const auto [c0, c1] = ms_of(shell(core::fmt("%s c %s %d %d", host.c_str(), c.c_str(), k, CALLS)));
            guest.push_back(g0), warm_guest.push_back(g1), native.push_back(c0), warm_native.push_back(c1);
        }
        const double gm = median(guest) / REPS[k], cm = median(native);
        const double wg = median(warm_guest) / REPS[k], wc = median(warm_native);
        std::printf("%-8s %12.2f %12.2f %7.2fx %12.2f %12.2f %7.2fx  %s\n", NAMES[k], gm, cm, gm / cm, wg, wc, wg / wc,
                    dispatched.c_str());
        met = met && gm <= 3 * cm && wg <= 3 * wc;
    }
    std::printf("target (guest within 3x of clang on every kernel, first and warm): %s\n", met ? "met" : "not met");
    return 0;
}
