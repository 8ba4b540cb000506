// The native lowering of three MMI-heavy and float-heavy loops against the
// same loops with every instruction handed to the runtime through
// ps2.exec_op (the call native emission falls back to), in ns per guest
// instruction and as their ratio: the lowering's gain. Both variants start
// from the same registers and must end in the same state.
#include <bit>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>

#include "blob_reader.h"
#include "harness.h"
#include "ps2/cpu/cpu_calls.h"
#include "ps2/interp/interp.h"
#include "ps2/mem/mem.h"
#include "ps2/r5900/r5900.h"
#include "recomp/native/native.h"

namespace cpu = ps2::cpu;
using namespace recomp::native;

namespace {

// The kernels sit at this fixed spacing in their section: kernel 1 starts 256 bytes in, at word
// 64.
constexpr uint32_t KERNEL_BYTES = 256;
constexpr int KERNELS = 3, RUNS = 7;
const char* const NAMES[KERNELS] = {"pixel blend (MMI)", "float arithmetic (COP1)", "wide integer (MULT/DIV/MMI)"};

typedef __attribute__((ms_abi)) void (*Native_Fn)(void*);

// One guest loop, decoded up to but not including its closing branch. The instruction that sets
// the count stays at the front of the list, and its immediate gives iterations.
struct Kernel {
    uint32_t entry;
    std::vector<ps2::r5900::Inst> loop;  // the count, the body and the decrement
    uint32_t iterations;
};

cpu::Cpu start_state() {
    cpu::Cpu c{};
    c.next_event = ~0ull;
    // Writes all 128 bits of guest register n as four 32-bit words, going through gpr_slot because
    // the storage slot is looked up from the register number.
    auto set = [&](uint32_t n, uint32_t w0, uint32_t w1, uint32_t w2, uint32_t w3) {
        c.r.slot[cpu::gpr_slot[n]].w[0] = w0, c.r.slot[cpu::gpr_slot[n]].w[1] = w1;
        c.r.slot[cpu::gpr_slot[n]].w[2] = w2, c.r.slot[cpu::gpr_slot[n]].w[3] = w3;
    };
    set(4, 0x80FF7F01, 0x12345678, 0x00FF00FF, 0xDEADBEEF);
    set(5, 0x00200010, 0xFFF00030, 0x7FFF8000, 0x00050006);
    set(6, 0x00FF00FF, 0x00FF00FF, 0x00FF00FF, 0x00FF00FF);
    set(7, 0x00001234, 0xFFFF0000, 3, 4);
    const float f[3] = {1.5f, 1.0001f, 0.9999f};
    // The float registers hold raw bits, so 1.5f is stored as 0x3FC00000 and not converted to an
    // integer.
    for (int i = 0; i < 3; i++) c.f[i].u = std::bit_cast<uint32_t>(f[i]);
    // By MIPS convention register 31 is the return address and register 29 the stack pointer; the
    // lowered functions are entered with the harness's values in both.
    c.r.slot[cpu::gpr_slot[31]].d[0] = harness::RETURN_ADDRESS;
    c.r.slot[cpu::gpr_slot[29]].d[0] = harness::STACK_TOP;
    return c;
}

// The loop with each of its instructions through ps2.exec_op and only the
// back edge native, as native emission leaves instructions it does not lower.
int64_t emit_exec_op(Asm& a, const Kernel& k) {
    const int64_t entry = func_begin(a, "cpu.state", false, {});
    // Emits one runtime call with the instruction's address, its raw word and its decoded
    // operation as the three arguments.
    auto hand_over = [&](const ps2::r5900::Inst& d) {
        mov_imm(a, Reg::A, d.pc);
        mov_imm(a, Reg::B, d.word);
        mov_imm(a, Reg::C, d.op);
        call_leave(a, std::nullopt, "ps2.exec_op", {Reg::A, Reg::B, Reg::C});
    };
    // The first instruction sets the count, so it runs once, ahead of the label. Inside the loop
    // it would reset the counter on every pass and the loop would not end.
    hand_over(k.loop.front());
    const Label top = new_label(a);
    bind(a, top);
    for (size_t i = 1; i < k.loop.size(); i++) hand_over(k.loop[i]);
    // The runtime leaves its results in the CPU state, so the counter in guest register 8 is read
    // back from there after the decrement. The branch returns to the top while it is not zero,
    // taking the place of the BNE that was left out of the list.
    state_load32(a, Reg::A, int32_t(cpu::gpr_offset(8)));
    br_zero(a, Reg::A, top, true);
    func_end(a, "");
    return entry;
}

template <class F>
double best_ns(F f, double insns) {
    // The fastest of the runs is kept, since interruptions by other work only add time. The
    // starting value is far above any real figure, so the first run replaces it.
    double best = 1e30;
    for (int r = 0; r < RUNS; r++) {
        const auto t0 = std::chrono::steady_clock::now();
        f();
        const auto t1 = std::chrono::steady_clock::now();
        best = std::min(best, std::chrono::duration<double, std::nano>(t1 - t0).count() / insns);
    }
    return best;
}

}  // namespace

int main() {
    std::ifstream in(ZL_KERNELS_ELF, std::ios::binary);
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // A file that cannot be opened and an empty one both end up here with no bytes.
    if (bytes.empty()) {
        std::fprintf(stderr, "bench_native_mmi: cannot read %s\n", ZL_KERNELS_ELF);
        return 1;
    }
    const recomp::mips::Image image = recomp::mips::image_from_bytes("kernels", std::move(bytes));
    const recomp::mips::Section* s = recomp::mips::find_section(image, ".kernels");
    // Three kernels at 256 bytes each need at least 768 bytes of section.
    if (!s || s->size < KERNELS * KERNEL_BYTES) {
        std::fprintf(stderr, "bench_native_mmi: no .kernels section\n");
        return 1;
    }
    std::vector<uint32_t> words(s->size / 4);
    std::memcpy(words.data(), s->data.data(), words.size() * 4);

    Kernel kernels[KERNELS];
    std::vector<uint32_t> entries;
    for (int k = 0; k < KERNELS; k++) {
        Kernel& kn = kernels[k];
        kn.entry = s->addr + uint32_t(k) * KERNEL_BYTES;
        entries.push_back(kn.entry);
        for (uint32_t a = kn.entry;; a += 4) {
            // The index turns a guest address into a position in words, which starts at the
            // section's address. The first BNE ends the scan and is not recorded.
            const ps2::r5900::Inst d = ps2::r5900::decode(a, words[(a - s->addr) / 4]);
            if (d.op == ps2::r5900::BNE) break;
            kn.loop.push_back(d);
        }
        // This relies on the kernel's first instruction loading the loop count as an immediate.
        kn.iterations = kn.loop.front().imm;
    }

    harness::machine_reset();
    harness::Placed placed = harness::place(s->addr, words, entries);
    harness::Native native = harness::build(placed.funcs, placed.labels);
    if (!native.undecoded.empty() || !native.loaded.error.empty()) {
        std::fprintf(stderr, "bench_native_mmi: %s%s\n", native.undecoded.c_str(), native.loaded.error.c_str());
        return 1;
    }
    harness::install(native, s->addr, s->addr + s->size);
    int64_t fallbacks = 0;
    // Adds up the instructions that the lowering itself handed to the runtime. The total is
    // printed at the end because such calls reduce the gain that can be measured.
    for (const auto& [key, count] : native.tally) fallbacks += count;

    Asm a;
    recomp::r5900::native_state(a, x64_win);
    Blob_Entry slow_entries[KERNELS];
    // Each slow loop is recorded in kernel order, so the same index k later selects matching fast
    // and slow code.
    for (int k = 0; k < KERNELS; k++) slow_entries[k] = {kernels[k].entry, uint32_t(emit_exec_op(a, kernels[k]))};
    const blob_test::Parsed p = blob_test::parse(make_blob(a, slow_entries, {}, {}, {}));
    blob_test::Loaded slow = blob_test::load(
        p, {{"cpu.state", &cpu::state}, {"mem.ram", ps2::mem::ram_base}, {"mem.code_pages", ps2::mem::code_pages},
            {"ps2.exec_op", reinterpret_cast<const void*>(ps2::interp::exec_op)}});
    if (!p.ok || !slow.error.empty()) {
        std::fprintf(stderr, "bench_native_mmi: the exec_op variant does not load: %s%s\n", p.error.c_str(),
                     slow.error.c_str());
        return 1;
    }

    std::printf("%-30s %14s %14s %8s\n", "kernel", "native ns/op", "exec_op ns/op", "gain");
    // A mismatch sets the exit status but does not stop the run, so the remaining kernels are
    // still measured and printed.
    int status = 0;
    for (int k = 0; k < KERNELS; k++) {
        const Kernel& kn = kernels[k];
        const cpu::Cpu init = start_state();
        const double insns = double(kn.iterations) * double(kn.loop.size() + 2) + 1;
        // The lowered function is looked up by its guest address, so this comes after the install
        // above.
        const cpu::Native_Fn fast = cpu::fn_get(kn.entry);
        const auto slow_fn = reinterpret_cast<Native_Fn>(slow.base + p.entries[size_t(k)].offset);
        cpu::Cpu after_fast, after_slow;
        // The state is restored before every run because the loop changes its own inputs. The two
        // state copies are timed as well, but equally in both variants, and they are spread over
        // all the loop's instructions. What remains in after_fast is the last run's result.
        const double nf = best_ns([&] { cpu::state = init; fast(); after_fast = cpu::state; }, insns);
        const double ns = best_ns([&] { cpu::state = init; slow_fn(nullptr); after_slow = cpu::state; }, insns);
        // Cycle counts differ by design (the fallback charges nothing here);
        // every architectural register must agree.
        after_fast.cycles = after_slow.cycles = 0;
        // The comparison is by bytes over the whole structure, so floats must match bit for bit:
        // +0 and -0 count as different.
        if (std::memcmp(&after_fast, &after_slow, sizeof after_fast) != 0) {
            std::fprintf(stderr, "bench_native_mmi: %s ends in different states\n", NAMES[k]);
            status = 1;
        }
        // Both times were divided by the same instruction count, so the gain is simply the ratio
        // of the two run times. At 2 ns against 10 ns it prints 5.0x.
        std::printf("%-30s %14.2f %14.2f %7.1fx\n", NAMES[k], nf, ns, ns / nf);
    }
    std::printf("instructions left to the runtime by the native lowering: %lld\n", (long long)fallbacks);
    // Clean-up waits until the last call into either variant has returned. The native code was
    // built from the placed functions, so it is released before them.
    blob_test::unload(slow);
    harness::release(native);
    harness::free_placed(placed);
    return status;
}
