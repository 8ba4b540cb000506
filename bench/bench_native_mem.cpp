// Generated guest memory access against the bus: a native.bin with one loop
// of plain-RAM 32-bit loads and one of 32-bit stores, made by the code-file
// writer, loaded and run on the bus's RAM; beside them the same loops in C
// through the bus's rd32 and wr32. Every figure includes its loop's own
// counter, mask and branch, so the difference is the access itself.
#include <sys/mman.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "ps2/cpu/cpu.h"
#include "ps2/mem/mem.h"
#include "recomp/native/native.h"
#include "recomp/r5900/r5900.h"
#include "../tests/recomp/native/blob_reader.h"

using namespace recomp::native;

namespace {

// The loops count in bytes, so they end at ITERATIONS * 4 = 0x4000000, which still fits 32 bits.
// Masked, that range covers 262144 distinct words, each touched 64 times.
constexpr uint32_t ITERATIONS = 1u << 24;
constexpr uint32_t ADDRESS_MASK = 0xFFFFC;  // 1 MiB of RAM
constexpr int RUNS = 5;

alignas(16) ps2::cpu::Cpu cpu;

// The generated code gets these as its bus helpers. A plain-RAM access must finish inline, so a
// call here ends the run instead of timing the slow path as if it were the fast one.
__attribute__((ms_abi)) uint32_t no_rd32(uint32_t, void*) { std::abort(); }
__attribute__((ms_abi)) void no_wr32(uint32_t, uint32_t, void*) { std::abort(); }

// The code is emitted for x64_win, so the call must use that convention whatever the host's own
// is.
typedef __attribute__((ms_abi)) void (*Native_Fn)(void* ctx);

// loop: A = LD & mask; the access; T += A (loads); LD += 4; while LD < end.
int64_t emit_loop(Asm& a, bool store) {
    // The returned position goes into the file's entry table and becomes the offset that main
    // calls.
    const int64_t entry = func_begin(a, "cpu.state", false, {});
    mov_imm(a, Reg::LD, 0);
    mov_imm(a, Reg::T, 0);
    const Label loop = new_label(a);
    bind(a, loop);
    mov(a, Reg::A, Reg::LD);
    alu_imm(a, Alu::And, Reg::A, ADDRESS_MASK);
    if (store) {
        // The value stored is the unmasked counter, so each pass over the RAM leaves different
        // words and the last pass can be recognised afterwards.
        mov(a, Reg::B, Reg::LD);
        mem_call(a, Width::B32, "ps2.wr32");
    } else {
        load(a, Width::B32, false, "ps2.rd32", false);
        alu(a, Alu::Add, Reg::T, Reg::A);
    }
    alu_imm(a, Alu::Add, Reg::LD, 4);
    br_cmp_imm(a, Cond::Ltu, Reg::LD, ITERATIONS * 4, loop);
    // Guest register 2 carries the sum out to main. The store loop never adds to T and so writes 0
    // here, which is why main must check the loads before it runs the stores.
    state_store(a, int32_t(ps2::cpu::gpr_offset(2)), Reg::T);
    func_end(a, "");
    return entry;
}

// Kept out of line so that the loop is compiled on its own and not merged into the timing code.
// The sum wraps at 32 bits.
__attribute__((noinline)) uint32_t bus_loads() {
    uint32_t sum = 0;
    for (uint32_t i = 0; i < ITERATIONS * 4; i += 4) sum += ps2::mem::rd32(i & ADDRESS_MASK);
    return sum;
}

__attribute__((noinline)) void bus_stores() {
    for (uint32_t i = 0; i < ITERATIONS * 4; i += 4) ps2::mem::wr32(i & ADDRESS_MASK, i);
}

template <class F>
double best_ns(F f) {
    double best = 1e30;
    for (int r = 0; r < RUNS; r++) {
        const auto t0 = std::chrono::steady_clock::now();
        f();
        const auto t1 = std::chrono::steady_clock::now();
        // Dividing by ITERATIONS gives time per access, so f must make exactly that many.
        const double ns = std::chrono::duration<double, std::nano>(t1 - t0).count() / ITERATIONS;
        if (ns < best) best = ns;
    }
    return best;
}

}  // namespace

int main() {
    ps2::mem::ram_init();
    Asm a;
    recomp::r5900::native_state(a, x64_win);
    // Braced initialisers run left to right, so the load loop is emitted first; main relies on
    // entry 0 being loads and entry 1 stores.
    const Blob_Entry entries[] = {{0x100000, uint32_t(emit_loop(a, false))}, {0x100100, uint32_t(emit_loop(a, true))}};
    const blob_test::Parsed p = blob_test::parse(make_blob(a, entries, {}, {}, {}));
    if (!p.ok) {
        std::fprintf(stderr, "bench_native_mem: the file does not read back: %s\n", p.error.c_str());
        return 1;
    }
    blob_test::Loaded l = blob_test::load(
        p, {{"cpu.state", &cpu}, {"mem.ram", ps2::mem::ram_base}, {"mem.code_pages", ps2::mem::code_pages},
            {"mem.spr", ps2::mem::spr}, {"mem.watch_on", &ps2::mem::watch_on},
            {"ps2.rd32", reinterpret_cast<const void*>(no_rd32)}, {"ps2.wr32", reinterpret_cast<const void*>(no_wr32)}});
    if (!l.error.empty()) {
        std::fprintf(stderr, "bench_native_mem: cannot load: %s\n", l.error.c_str());
        return 1;
    }
    const auto native_load = reinterpret_cast<Native_Fn>(l.base + p.entries[0].offset);
    const auto native_store = reinterpret_cast<Native_Fn>(l.base + p.entries[1].offset);

    // Writing the sum to a volatile keeps the C loads from being optimised away.
    volatile uint32_t sink = 0;
    const double nl = best_ns([&] { native_load(nullptr); });
    const double bl = best_ns([&] { sink = sink + bus_loads(); });
    // Only the low word is compared, matching the 32-bit wrap of the C sum.
    if (cpu.r.slot[ps2::cpu::gpr_slot[2]].w[0] != bus_loads()) {
        std::fprintf(stderr, "bench_native_mem: the generated loads summed differently\n");
        return 1;
    }
    const double ns = best_ns([&] { native_store(nullptr); });
    // The last counter value is 0x3FFFFFC, which masks to 0xFFFFC, so the top word must hold
    // 0x3FFFFFC after the final pass.
    if (ps2::mem::ram_load<uint32_t>(ADDRESS_MASK) != (ITERATIONS - 1) * 4) {
        std::fprintf(stderr, "bench_native_mem: the generated stores did not land\n");
        return 1;
    }
    const double bs = best_ns([&] { bus_stores(); });
    std::printf("plain-RAM 32-bit load:  generated %.2f ns, bus rd32 %.2f ns per access\n", nl, bl);
    std::printf("plain-RAM 32-bit store: generated %.2f ns (through the store stub), bus wr32 %.2f ns per access\n",
                ns, bs);
    blob_test::unload(l);
    return 0;
}
