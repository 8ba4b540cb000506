// The VU interpreter's speed on a transform loop, beside the same program
// compiled by the VU recompiler: VU1 runs a micro program that loads each
// of 256 vertices, multiplies it by a 4x4 matrix through ACC, converts it to
// fixed point and stores it, looping on a counter. The compiled function
// decides the loop's branch itself and hands each upper and lower half
// that does something to the runtime's vu1.upper and vu1.lower. The figure is
// instruction pairs per second (VU1's cycle count, which here has no
// stalls, over the wall time); rounds of the two alternate and each line
// gives the median of five.
#include <sys/mman.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "core/core_snap.h"
#include "ps2/vu/vu.h"
#include "recomp/vu/vu.h"
#include "tests/ps2/vu/vu_asm.h"

namespace vu = ps2::vu;
using namespace vu_asm;

namespace {

alignas(16) uint8_t vu_k[512];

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
        {"vu.k", vu_k},
        {"vu1.vf+544", reinterpret_cast<const uint8_t*>(&vu::vu1) + 544},
        {"vu1.pair", reinterpret_cast<const void*>(vu::vu1_pair)},
        {"vu1.upper", reinterpret_cast<const void*>(vu::vu1_upper)},
        {"vu1.wait", reinterpret_cast<const void*>(vu::vu1_wait)},
        {"vu1.lower", reinterpret_cast<const void*>(vu::vu1_lower)},
        {"vu1.branch_vi", reinterpret_cast<const void*>(vu::vu1_branch_vi)},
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

}  // namespace

int main() {
    core::snap_init(core::SNAP_HEAP_SIZE);
    vu::vu_init();
    constexpr uint32_t VERTICES = 256;
    Program p;
    p.pair(UNOP, iaddiu(1, 0, VERTICES));
    p.pair(UNOP, iaddiu(2, 0, 16));
    p.pair(UNOP, iaddiu(3, 0, 400));
    p.pair(UNOP, lop2(0x34, XYZW, 1, 2));                     // 0x18: LQI vf1, (vi2++)
    p.pair(up2(0x18 | 0, XYZW, 1, 10), LNOP);                // MULAx ACC, vf10, vf1x
    p.pair(up2(0x08 | 1, XYZW, 1, 11), LNOP);                // MADDAy ACC, vf11, vf1y
    p.pair(up2(0x08 | 2, XYZW, 1, 12), LNOP);                // MADDAz ACC, vf12, vf1z
    p.pair(up(0x08 | 3, XYZW, 2, 13, 1), LNOP);              // MADDw vf2, vf13, vf1w
    p.pair(up2(FTOI4, XYZW, 3, 2), isubiu(1, 1, 1));
    p.pair(UNOP, lop2(0x35, XYZW, 3, 3));                     // SQI vf3, (vi3++)
    p.pair(UNOP, ibne(0, 1, -8));                             // 0x50: back to 0x18
    p.pair(UNOP, LNOP);
    p.pair(UNOP | E_BIT, LNOP);
    p.pair(UNOP, LNOP);
    p.load(vu::vu1_micro, sizeof vu::vu1_micro, 0);
    for (int r = 0; r < 4; r++)
        for (int k = 0; k < 4; k++) vu::vu1.vf[10 + r].f[k] = r == k ? 1.5f : 0.25f;
    for (uint32_t v = 0; v < VERTICES; v++)
        for (int k = 0; k < 4; k++) {
            const float f = float(v) * 0.5f + float(k);
            std::memcpy(vu::vu1_mem + (16 + v) * 16 + 4 * k, &f, 4);
        }
    std::vector<uint32_t> covered = p.words;
    covered.insert(covered.end(), {LNOP, UNOP});
    Program with_spare;
    with_spare.words = covered;
    with_spare.load(vu::vu1_micro, sizeof vu::vu1_micro, 0);
    compile_and_register(covered);
    using Clock = std::chrono::steady_clock;
    // The compiled program also covers a pair past the end that never
    // runs: while memory holds another word there, the registry finds no
    // program and the interpreter runs every start.
    const size_t spare = p.words.size();
    auto round = [&](bool compiled) {
        const uint32_t word = compiled ? LNOP : LNOP ^ 1;
        std::memcpy(vu::vu1_micro + 4 * spare, &word, 4);
        vu::micro_gen_bump(1);
        const int32_t c0 = vu::vu1.cycle;
        const Clock::time_point t0 = Clock::now();
        for (int run = 0; run < 2000; run++) vu::vu1_start(0);
        const double s = std::chrono::duration<double>(Clock::now() - t0).count();
        return double(vu::vu1.cycle - c0) / s / 1e6;
    };
    std::vector<double> interp, native;
    for (int k = 0; k < 5; k++) {
        interp.push_back(round(false));
        native.push_back(round(true));
    }
    std::sort(interp.begin(), interp.end());
    std::sort(native.begin(), native.end());
    std::printf("vu1 transform loop, interpreted: %.1f million pairs per second\n", interp[2]);
    std::printf("vu1 transform loop, compiled:    %.1f million pairs per second (%.2fx)\n", native[2],
                native[2] / interp[2]);
    return 0;
}
