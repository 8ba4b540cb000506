// wasm32 native code in Node.js on three compute kernels (CRC-32 over 1 MiB,
// a 64x64 integer matrix product, a sort of 100,000 words): each R5900
// build is emitted whole into a wasm32 native.bin and run by the tests' JS
// host from main, beside the same C built by clang --target=wasm32 -O2 and
// linked by wasm-ld, in the same Node. Every figure is the median of ROUNDS
// runs taken in turn (milliseconds inside Node, start-up left out; the
// guest column per run of the kernel). Target:
// the guest code at a third of the speed of the clang build or better.
#include <unistd.h>

#include <algorithm>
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

constexpr int ROUNDS = 5;
constexpr uint32_t RETURN_ADDRESS = 0x10;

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

double ms_of(const std::string& line) {
    const size_t at = line.find("ms ");
    return at == std::string::npos ? -1 : std::atof(line.c_str() + at + 3);
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// The guest build's files for the host's run mode, main as the one case.
void prepare_guest(const std::string& dir, int k) {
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
    put(dir + "/0.cpu", &init, sizeof init);
    const std::string list = core::fmt("text %d %d %d %d\n0 %d\n", d.lo, d.hi, lo, hi - lo, guest_run::symbol(prog, "main"));
    put(dir + "/cases.txt", list.data(), list.size());
    recomp::mips::discovery_free(d);
}

}  // namespace

int main() {
    const std::string dir = (std::filesystem::temp_directory_path() / core::fmt("zl_bench_wasm_%d", int(getpid()))).string();
    std::filesystem::create_directories(dir);
    const std::string host = "node " + std::string(ZL_SOURCE_DIR) + "/tests/recomp/native/wasm_host.js";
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
    std::printf("%-8s %12s %12s %8s\n", "kernel", "guest ms", "clang ms", "ratio");
    bool met = true;
    for (int k = 0; k < 3; k++) {
        const std::string kd = dir + "/k" + std::to_string(k);
        std::filesystem::create_directories(kd);
        prepare_guest(kd, k);
        std::vector<double> guest, native;
        for (int r = 0; r < ROUNDS; r++) {
            const std::string g = shell(host + " run " + kd);
            if (g.find("error -") == std::string::npos) {
                std::fprintf(stderr, "bench_wasm: the guest run failed: %s\n", g.c_str());
                return 1;
            }
            guest.push_back(ms_of(g));
            native.push_back(ms_of(shell(host + " c " + c + " " + std::to_string(k) + " 1")));
        }
        const double gm = median(guest) / REPS[k], cm = median(native);
        std::printf("%-8s %12.2f %12.2f %7.2fx\n", NAMES[k], gm, cm, gm / cm);
        met = met && gm <= 3 * cm;
    }
    std::printf("target (guest within 3x of clang on every kernel): %s\n", met ? "met" : "not met");
    std::filesystem::remove_all(dir);
    return 0;
}
