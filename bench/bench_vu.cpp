// The VU interpreter's speed beside the same programs compiled by the VU
// recompiler, on three VU1 loops over 256 vertices: a transform (load,
// multiply by a 4x4 matrix through ACC, convert to fixed point, store), a
// clip and divide loop (CLIP against w, DIV by w, WAITQ, scale by Q) and an
// EFU loop (ESADD and ERSQRT with their waits and MFP). The figure is
// instruction pairs per second (VU1's cycle count over the wall time);
// rounds of the two alternate and each line gives the median of five,
// with the runtime's instruction imports that one compiled run still calls.
// The programs' source-text package, built at -O2, runs against the
// interpreter in rounds of its own (target: 10 times its speed).
#include <dlfcn.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "core/core_snap.h"
#include "ps2/native/native.h"
#include "ps2/vu/vu.h"
#include "recomp/vu/vu.h"
#include "tests/ps2/vu/vu_asm.h"

namespace vu = ps2::vu;
using namespace vu_asm;

namespace {

// Calls of the runtime's instruction imports from compiled code.
int64_t import_calls = 0;
ZL_MS_ABI void pair_counted(uint32_t upper, uint32_t lower, uint32_t pc) {
    import_calls++;
    vu::vu1_pair(upper, lower, pc);
}
ZL_MS_ABI void upper_counted(uint32_t word) {
    import_calls++;
    vu::vu1_upper(word);
}
ZL_MS_ABI void wait_counted(uint32_t cycles) {
    import_calls++;
    vu::vu1_wait(cycles);
}
ZL_MS_ABI uint64_t lower_counted(uint32_t word, uint32_t pc) {
    import_calls++;
    return vu::vu1_lower(word, pc);
}

// The program compiled into executable memory and registered for VU1, as
// the loader would do with the code file.
void compile_and_register(const std::vector<uint32_t>& words) {
    namespace rn = recomp::native;
    rn::Asm a;
    rn::asm_init(a, rn::x64_win);
    int64_t pos = 0;
    const uint32_t entries[1] = {0};
    recomp::vu::native_program(a, words, {}, entries, recomp::vu::Unit::VU1, 0, true, pos);
    const int64_t code_size = rn::finish(a);
    rn::resolve(a, code_size);
    const std::map<std::string, const void*> cells = {
        {"vu1.vf", &vu::vu1},
        {"vu1.run_pc", &vu::vu_runs[1].run_pc},
        {"vu1.run_budget", &vu::vu_runs[1].run_budget},
        {"vu1.scratch", vu::vu_runs[1].scratch},
        {"vu1.vf+544", reinterpret_cast<const uint8_t*>(&vu::vu1) + 544},
        {"vu1.pair", reinterpret_cast<const void*>(pair_counted)},
        {"vu1.upper", reinterpret_cast<const void*>(upper_counted)},
        {"vu1.wait", reinterpret_cast<const void*>(wait_counted)},
        {"vu1.lower", reinterpret_cast<const void*>(lower_counted)},
        {"vu1.branch_vi", reinterpret_cast<const void*>(vu::vu1_branch_vi)},
        {"vu1.mem", vu::vu1_mem},
        {"vu.k", ps2::native::vu_k_block()},
        {"vu1.top", &vu::vifs[1].top},
        {"vu1.itop", &vu::vifs[1].itop},
        {"vu.efu", reinterpret_cast<const void*>(ps2::native::efu_import)},
        {"vu1.xgkick", reinterpret_cast<const void*>(vu::vu1_xgkick)},
        {"vu1.kick_store", reinterpret_cast<const void*>(vu::vu1_kick_store)},
    };
    const size_t size = (a.code.size() + 4095) & ~size_t(4095);
    void* m = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (m == MAP_FAILED) std::abort();
    uint8_t* base = static_cast<uint8_t*>(m);
    std::memcpy(base, a.code.data(), a.code.size());
    for (size_t i = 0; i < a.imp_names.size(); i++) {
        auto it = cells.find(a.imp_names[i]);
        if (it == cells.end()) {
            std::fprintf(stderr, "bench_vu: no cell for %s\n", a.imp_names[i].c_str());
            std::abort();
        }
        std::memcpy(base + code_size + 8 * int64_t(i), &it->second, 8);
    }
    if (mprotect(base, size, PROT_READ | PROT_EXEC) != 0) std::abort();
    const vu::Micro_Range r{0, words};
    vu::vu_micro_register(1, std::span(&r, 1), base + pos, 0);
}


// The program's VU1 source package built by the host compiler at -O2 and
// loaded into this program, whose runtime it binds to; registered.
void source_register(const std::vector<uint32_t>& words) {
    const recomp::vu::Vu_Program prog{words, std::vector<uint8_t>(words.size() / 2, 1), {0}};
    recomp::vu::Vu_Tally tally;
    int64_t pairs = 0;
    const std::string text = recomp::vu::vu_package_text(std::span(&prog, 1), recomp::vu::Unit::VU1, "lw:ps2", tally, pairs);
    std::string dir = (std::filesystem::temp_directory_path() / "zl_bench_vu_XXXXXX").string();
    if (!mkdtemp(dir.data())) {
        std::fprintf(stderr, "bench_vu: no temporary folder\n");
        std::exit(1);
    }
    const std::string src = dir + "/code.cpp", so = dir + "/code.so";
    std::FILE* f = std::fopen(src.c_str(), "wb");
    if (!f || std::fwrite(text.data(), 1, text.size(), f) != text.size() || std::fclose(f) != 0) std::exit(1);
    const std::string cmd = "'" ZL_HOST_CXX "' -std=c++20 -O2 -ffp-contract=off -fPIC -fno-semantic-interposition -fno-plt -shared -I'" ZL_SOURCE_DIR "' -o '" + so + "' '" + src + "'";
    void* handle = std::system(cmd.c_str()) == 0 ? dlopen(so.c_str(), RTLD_NOW | RTLD_LOCAL) : nullptr;
    void* reg = handle ? dlsym(handle, "_ZN3vu111register_fnEv") : nullptr;
    std::filesystem::remove_all(dir);
    if (!reg) {
        std::fprintf(stderr, "bench_vu: the source package did not build or load\n");
        std::exit(1);
    }
    reinterpret_cast<void (*)()>(reg)();
}

// Runs program p (vertices from quadword 16, results from 400) compiled and
// interpreted and prints a line for each.
void measure(const char* name, const Program& p) {
    std::vector<uint32_t> covered = p.words;
    covered.insert(covered.end(), {LNOP, UNOP});
    Program with_spare;
    with_spare.words = covered;
    with_spare.load(vu::vu1_micro, sizeof vu::vu1_micro, 0);
    using Clock = std::chrono::steady_clock;
    // The compiled program also covers a pair past the end that never
    // runs: while memory holds another word there, the registry finds no
    // program and the interpreter runs every start.
    const size_t spare = p.words.size();
    int32_t counted = 0;
    auto round = [&](bool compiled) {
        const uint32_t word = compiled ? LNOP : LNOP ^ 1;
        std::memcpy(vu::vu1_micro + 4 * spare, &word, 4);
        vu::micro_gen_bump(1);
        const int32_t c0 = vu::vu1.cycle;
        const Clock::time_point t0 = Clock::now();
        for (int run = 0; run < 2000; run++) vu::vu1_start(0);
        const double s = std::chrono::duration<double>(Clock::now() - t0).count();
        // Source-built text counts the cycle only where a program needs it:
        // its pairs are the interpreter's.
        if (!compiled || counted == 0) counted = vu::vu1.cycle - c0;
        return double(counted) / s / 1e6;
    };
    // The source-built program first, alone in the registry; then the
    // native function, which the registry prefers over it.
    source_register(covered);
    std::vector<double> interp, native, source, interp2;
    for (int k = 0; k < 5; k++) {
        interp2.push_back(round(false));
        source.push_back(round(true));
    }
    compile_and_register(covered);
    for (int k = 0; k < 5; k++) {
        interp.push_back(round(false));
        native.push_back(round(true));
    }
    import_calls = 0;
    vu::vu1_start(0);
    const int64_t calls = import_calls;
    for (std::vector<double>* v : {&interp, &native, &source, &interp2}) std::sort(v->begin(), v->end());
    std::printf("vu1 %s, interpreted: %.1f million pairs per second\n", name, interp[2]);
    std::printf("vu1 %s, compiled:    %.1f million pairs per second (%.2fx), %lld import calls a run\n", name,
                native[2], native[2] / interp[2], static_cast<long long>(calls));
    std::printf("vu1 %s, source-built: %.1f million pairs per second (%.2fx the interpreter's %.1f)\n", name,
                source[2], source[2] / interp2[2], interp2[2]);
}

// The loop's tail: count down vi1, back to the pair after the set-up.
void loop_end(Program& p, int32_t back) {
    p.pair(UNOP, ibne(0, 1, back));
    p.pair(UNOP, LNOP);
    p.pair(UNOP | E_BIT, LNOP);
    p.pair(UNOP, LNOP);
}

}  // namespace

int main() {
    core::snap_init(core::SNAP_HEAP_SIZE);
    vu::vu_init();
    ps2::native::native_imports();  // fills vu.k
    constexpr uint32_t VERTICES = 256;
    for (int r = 0; r < 4; r++)
        for (int k = 0; k < 4; k++) vu::vu1.vf[10 + r].f[k] = r == k ? 1.5f : 0.25f;
    for (uint32_t v = 0; v < VERTICES; v++)
        for (int k = 0; k < 4; k++) {
            const float f = float(v) * 0.5f + float(k) + 1.0f;
            std::memcpy(vu::vu1_mem + (16 + v) * 16 + 4 * k, &f, 4);
        }
    auto setup = [&](Program& p) {
        p.pair(UNOP, iaddiu(1, 0, VERTICES));
        p.pair(UNOP, iaddiu(2, 0, 16));
        p.pair(UNOP, iaddiu(3, 0, 400));
    };

    Program t;
    setup(t);
    t.pair(UNOP, lop2(0x34, XYZW, 1, 2));                     // 0x18: LQI vf1, (vi2++)
    t.pair(up2(0x18 | 0, XYZW, 1, 10), LNOP);                // MULAx ACC, vf10, vf1x
    t.pair(up2(0x08 | 1, XYZW, 1, 11), LNOP);                // MADDAy ACC, vf11, vf1y
    t.pair(up2(0x08 | 2, XYZW, 1, 12), LNOP);                // MADDAz ACC, vf12, vf1z
    t.pair(up(0x08 | 3, XYZW, 2, 13, 1), LNOP);              // MADDw vf2, vf13, vf1w
    t.pair(up2(FTOI4, XYZW, 3, 2), isubiu(1, 1, 1));
    t.pair(UNOP, lop2(0x35, XYZW, 3, 3));                     // SQI vf3, (vi3++)
    loop_end(t, -8);
    measure("transform loop", t);

    Program c;
    setup(c);
    c.pair(UNOP, lop2(0x34, XYZW, 1, 2));                     // LQI vf1, (vi2++)
    c.pair(up2(CLIP, 0, 1, 1), qop(DIV, 0, 3, 1, 3));        // CLIPw vf1, vf1w; DIV Q, vf0w, vf1w
    c.pair(UNOP, WAITQ);
    c.pair(up(MULq, XYZW, 2, 1, 0), isubiu(1, 1, 1));        // MULq vf2, vf1, Q
    c.pair(UNOP, lop2(0x35, XYZW, 2, 3));                     // SQI vf2, (vi3++)
    loop_end(c, -6);
    measure("clip and divide loop", c);

    Program f;
    setup(f);
    f.pair(UNOP, lop2(0x34, XYZW, 1, 2));                     // LQI vf1, (vi2++)
    f.pair(UNOP, efu(0x70, 1, 0));                            // ESADD P, vf1
    f.pair(UNOP, WAITP);
    f.pair(UNOP, mfp(X, 2));                                  // MFP vf2x
    f.pair(UNOP, efu(0x79, 1, 3));                            // ERSQRT P, vf1w
    f.pair(UNOP, WAITP);
    f.pair(UNOP, mfp(Y, 2));
    f.pair(UNOP, isubiu(1, 1, 1));
    f.pair(UNOP, lop2(0x35, XYZW, 2, 3));                     // SQI vf2, (vi3++)
    loop_end(f, -10);
    measure("EFU loop", f);
    return 0;
}
