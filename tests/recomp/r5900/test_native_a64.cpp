// AArch64 native emission of whole guest programs: every function of each
// cross-compiled program emitted into one arm64 file as the generator does,
// every word of its code decoded by binutils' objdump and by Capstone, and
// every branch and import load landing on its label or slot.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <optional>
#include <random>

#include "a64_check.h"
#include "a64_job.h"
#include "enc.h"
#include "harness.h"
#include "ps2/mem/mem.h"
#include "ps2/mem/mem_hw.h"
#include "ps2/native/native.h"
#include "ps2/vu/vu.h"
#include "recomp/r5900/r5900.h"
#include "random_code.h"
#include "random_flow.h"
#include "shapes_check.h"
#include "straight_line.h"
#include "tests/ps2/guest_run.h"

using namespace recomp::native;

namespace {

struct Emitted {
    Asm a;
    std::vector<Blob_Entry> entries;
    int64_t code_size = 0;
    recomp::r5900::Tally tally;
    std::vector<uint8_t> file;
};

// The generator's native half for one target: labels for every function,
// each function with its interior entries, the stubs and the layout.
void emit_funcs(const std::vector<recomp::mips::Func*>& funcs, const recomp::mips::U32_Set& module_labels,
                Emitted& out) {
    Asm& a = out.a;
    recomp::r5900::native_state(a, arm64);
    std::unordered_map<uint32_t, Label> labels;
    for (const recomp::mips::Func* f : funcs) labels.emplace(f->entry, new_label(a));
    for (const recomp::mips::Func* f : funcs) {
        const std::vector<uint32_t> inner = recomp::r5900::interior_entries(module_labels, *f);
        for (uint64_t r : recomp::r5900::native_func(a, *f, inner, 1, out.tally, labels))
            out.entries.push_back(Blob_Entry{uint32_t(r), uint32_t(r >> 32)});
    }
    out.file = make_blob(a, out.entries, {}, {}, {});
    out.code_size = int64_t(a.code.size()) - 8 * int64_t(a.imp_names.size());
    Blob_Header h;
    std::memcpy(&h, out.file.data(), sizeof h);
    EXPECT_EQ(h.arch, uint32_t(arm64));
    EXPECT_EQ(int64_t(h.code_size), out.code_size);
}

void emit_program(const char* name, Emitted& out) {
    const guest_run::Program prog = guest_run::load(guest_run::guest_path(name));
    ASSERT_EQ(prog.error, "") << name;
    recomp::mips::Image image = recomp::mips::image_from_bytes(name, prog.file);
    recomp::mips::Discovery d = recomp::mips::discover_module(recomp::mips::Gen_Run{"test", {}}, image);
    ASSERT_GT(d.funcs.size(), 2u) << name;
    emit_funcs(d.funcs, d.labels, out);
    recomp::mips::discovery_free(d);
}

}  // namespace

TEST(Native_A64, every_word_of_each_guest_program_decodes) {
    int high_frames = 0;
    for (const char* name : {"native_shapes", "native_longjmp", "cop1_mmi", "bench_kernel0", "bench_kernel1",
                             "bench_kernel2", "bench_kernel3", "bench_kernel4", "bench_kernel5"}) {
        SCOPED_TRACE(name);
        Emitted e;
        emit_program(name, e);
        if (HasFatalFailure()) return;
        ASSERT_GT(e.code_size, 256);
        const auto text = native_test::a64_text(e.a, 0, e.code_size, e.code_size);
        EXPECT_EQ(int64_t(text.size()), e.code_size / 4);
        EXPECT_EQ(native_test::a64_capstone_failures(e.a, 0, e.code_size), 0);
        // Each entry is a function's or an interior entry's prologue: STP
        // x29, x30, [sp, #-64]!, or #-96 with x25-x28 saved after x23, x24.
        for (const Blob_Entry& b : e.entries) {
            ASSERT_LT(int64_t(b.pos), e.code_size - 24);
            const uint32_t first = code_get32(e.a, b.pos);
            EXPECT_TRUE(first == 0xA9BC7BFDu || first == 0xA9BA7BFDu) << std::hex << b.address;
            if (first == 0xA9BA7BFDu) {
                high_frames++;
                EXPECT_EQ(code_get32(e.a, b.pos + 20), 0xA9046BF9u) << std::hex << b.address;  // STP x25, x26, [sp, #64]
                EXPECT_EQ(code_get32(e.a, b.pos + 24), 0xA90573FBu) << std::hex << b.address;  // STP x27, x28, [sp, #80]
            }
        }
    }
    // The sort kernel's loops hold more guest registers than the seven
    // caller-saved cache registers.
    EXPECT_GT(high_frames, 0);
}

// ---------------------------------------------------------------------------
// Runs under qemu-aarch64 against the interpreter and the x64_win code.

namespace ps2::vu {
const uint8_t* vu0_vf(uint32_t n);
}  // namespace ps2::vu

namespace {

namespace cpu = ps2::cpu;

// The VU0 registers as the VU0 cell shows them: VF, then the VI halfwords.
constexpr uint32_t VF_BYTES = 512 + 32;

struct A64_Run {
    uint32_t status = 0;  // native_test::A64_Status
    harness::Outcome out;
    std::vector<uint8_t> vf;
    std::vector<uint64_t> events;
    std::vector<uint32_t> probes, traps, syscalls;
    std::vector<std::string> machine;  // "name(args)"
};

// Runs the functions in the AArch64 harness from this machine's RAM window
// [lo, hi), scratchpad, code-page marks and VU0 registers; each run's idle-
// loop probe starts afresh, and kernel.run_events sets the RAM byte at
// event_byte_at to 1 where one is given.
std::vector<A64_Run> a64_runs(const std::vector<uint8_t>& file, const std::vector<std::string>& names, uint32_t lo,
                              uint32_t hi, const std::vector<std::pair<uint32_t, cpu::Cpu>>& runs, int32_t spin,
                              std::string* error, std::optional<uint32_t> event_byte_at = std::nullopt) {
    native_test::A64_Machine m;
    m.file = file;
    m.imports = names;
    for (uint32_t n = 0; n < 32; n++) m.gpr_field[n] = uint32_t(ps2::cpu::gpr_offset(n));
    m.ram_lo = lo;
    m.ram.assign(ps2::mem::ram_base + lo, ps2::mem::ram_base + hi);
    m.spr.assign(ps2::mem::spr, ps2::mem::spr + ps2::mem::SPR_SIZE);
    m.code_pages.assign(ps2::mem::code_pages, ps2::mem::code_pages + ps2::mem::CODE_PAGES);
    m.gs.assign(ps2::mem::gsregs, ps2::mem::gsregs + sizeof ps2::mem::gsregs);
    m.vf.assign(ps2::vu::vu0_vf(0), ps2::vu::vu0_vf(0) + VF_BYTES);
    m.spin_on = ps2::native::spin_on;
    if (event_byte_at) {
        m.event_byte_at = *event_byte_at;
        m.event_byte = 1;
    }
    std::vector<native_test::A64_Start> starts;
    for (const auto& [entry, init] : runs) {
        const uint8_t* c = reinterpret_cast<const uint8_t*>(&init);
        starts.push_back(native_test::A64_Start{entry, std::vector<uint8_t>(c, c + sizeof init), spin});
    }
    std::vector<A64_Run> out;
    for (native_test::A64_Result& r : native_test::a64_run_job(m, starts, error)) {
        A64_Run a;
        a.status = r.status;
        if (r.cpu.size() == sizeof(cpu::Cpu)) std::memcpy(&a.out.cpu, r.cpu.data(), sizeof(cpu::Cpu));
        a.out.ram = std::move(r.ram);
        a.out.spr = std::move(r.spr);
        a.out.gs = std::move(r.gs);
        a.vf = std::move(r.vf);
        a.events = std::move(r.events);
        a.probes = std::move(r.probes);
        a.traps = std::move(r.traps);
        a.syscalls = std::move(r.syscalls);
        a.machine = std::move(r.machine);
        out.push_back(std::move(a));
    }
    return out;
}

// The x64_win code's run from the same state: what it asked of the machine.
std::vector<std::string> x64_machine_calls(uint32_t entry, const cpu::Cpu& init, int32_t spin) {
    harness::seen = harness::Seen{};
    harness::run(entry, init, true, spin);
    std::vector<std::string> calls = harness::seen.machine;
    harness::seen = harness::Seen{};
    return calls;
}

// A run that needed the machine asked it first what the x64_win code asked
// first, with the same arguments: up to there both ran the same code from
// the same state. (After it the AArch64 run goes on without the answer.)
// Empty when they agree.
std::string first_machine_call_differs(const A64_Run& r, const std::vector<std::string>& x64) {
    if (r.machine.empty()) return "listed without a machine call";
    if (x64.empty()) return "x64_win asked nothing; arm64 asked " + r.machine[0];
    if (r.machine[0] != x64[0]) return "arm64 asked " + r.machine[0] + ", x64_win " + x64[0];
    return "";
}

// Compares each run that did not need the machine with the interpreter's
// run from the same state, and the first machine-side call of each that did
// with the x64_win code's (installed by the caller); returns how many were
// compared and counts the others in machine.
int compare_with_interpreter(const std::vector<std::pair<uint32_t, cpu::Cpu>>& runs, const std::vector<A64_Run>& got,
                             const std::function<std::string(size_t)>& listing, int* machine) {
    int compared = 0, failures = 0;
    for (size_t i = 0; i < runs.size() && failures < 3; i++) {
        if (got[i].status == 1) {
            (*machine)++;
            const std::string why = first_machine_call_differs(got[i], x64_machine_calls(runs[i].first, runs[i].second, 1000));
            if (!why.empty()) {
                failures++;
                ADD_FAILURE() << core::fmt("%08x: ", runs[i].first) << why << "\n" << listing(i);
            }
            continue;
        }
        const harness::Outcome want = harness::run(runs[i].first, runs[i].second, false);
        harness::Outcome out = got[i].out;
        out.vf = want.vf;
        const std::string diff = harness::compare(out, want);
        if (!diff.empty() || got[i].status != 0) {
            failures++;
            ADD_FAILURE() << core::fmt("%08x (status %d):\n", runs[i].first, got[i].status) << diff << listing(i);
        }
        compared++;
    }
    return compared;
}

// Runs them in the harness over the RAM window [lo, hi) and compares each
// as compare_with_interpreter does; -1 when the harness failed.
int runs_match_interpreter(const Emitted& arm, uint32_t lo, uint32_t hi,
                           const std::vector<std::pair<uint32_t, cpu::Cpu>>& runs,
                           const std::function<std::string(size_t)>& listing, int* machine) {
    std::string error;
    const std::vector<A64_Run> got = a64_runs(arm.file, arm.a.imp_names, lo, hi, runs, 1000, &error);
    EXPECT_EQ(error, "");
    EXPECT_EQ(got.size(), runs.size());
    if (!error.empty() || got.size() != runs.size()) return -1;
    return compare_with_interpreter(runs, got, listing, machine);
}

}  // namespace

// Each function of the shapes program runs natively on AArch64 (under qemu)
// from the state the interpreter starts from: the machine it leaves is the
// interpreter's, and the events, traps, system calls and idle-loop probes it
// reports are the x64_win code's. The longjmp program's main jumps back
// across 40 native frames, which the runtime's call records unwind; the
// guest then goes on at a return address inside a function, which the
// runtime interprets: that run is listed.
TEST(Native_A64, guest_functions_under_qemu_match_the_interpreter) {
    const struct {
        const char* program;
        std::vector<std::string> functions;
    } programs[] = {
        {"native_shapes", {"t_arith", "t_wide", "t_switch", "t_calls", "t_recursion", "t_memory", "t_loop", "main"}},
        {"native_longjmp", {"main"}},
        {"bench_kernel0", {"main"}}, {"bench_kernel1", {"main"}}, {"bench_kernel2", {"main"}},
        {"bench_kernel3", {"main"}}, {"bench_kernel4", {"main"}}, {"bench_kernel5", {"main"}},
    };
    for (const auto& [program, functions] : programs) {
        SCOPED_TRACE(program);
        Emitted arm;
        emit_program(program, arm);
        if (HasFatalFailure()) return;
        harness::machine_reset();
        const guest_run::Program prog = guest_run::load(guest_run::guest_path(program));
        ASSERT_EQ(prog.error, "");
        recomp::mips::Image image = recomp::mips::image_from_bytes(program, prog.file);
        recomp::mips::Discovery d = recomp::mips::discover_module(recomp::mips::Gen_Run{"test", {}}, image);
        harness::Native x64 = harness::build(d.funcs, d.labels);
        ASSERT_EQ(x64.loaded.error, "");
        harness::install(x64, d.lo, d.hi);
        const uint32_t stack_top = guest_run::symbol(prog, "_stack_top");
        cpu::Cpu init = shapes_check::program_entry(prog);
        init.cycles = 1000;
        constexpr int32_t SPIN = 100;  // loops reach the idle-loop probe
        std::vector<std::pair<uint32_t, cpu::Cpu>> runs;
        std::vector<std::string> names;
        for (const std::string& name : functions) {
            const uint32_t entry = guest_run::symbol(prog, name.c_str());
            ASSERT_NE(entry, 0u) << name;
            runs.emplace_back(entry, init);
            names.push_back(name);
        }
        std::string error;
        const std::vector<A64_Run> got = a64_runs(arm.file, arm.a.imp_names, 0x00100000, stack_top, runs, SPIN, &error);
        ASSERT_EQ(error, "");
        ASSERT_EQ(got.size(), runs.size());
        int compared = 0, listed = 0;
        for (size_t i = 0; i < runs.size(); i++) {
            SCOPED_TRACE(names[i]);
            ps2::native::spin_init();
            const harness::Outcome want = harness::run(runs[i].first, init, false, SPIN);
            const std::vector<uint8_t> vf(ps2::vu::vu0_vf(0), ps2::vu::vu0_vf(0) + VF_BYTES);
            harness::seen = harness::Seen{};
            ps2::native::spin_init();
            harness::run(runs[i].first, init, true, SPIN);
            const harness::Seen x = harness::seen;
            const A64_Run& r = got[i];
            if (r.status == 1 || r.status == 4) {
                listed++;
                std::string calls;
                for (size_t k = 0; k < r.machine.size() && k < 4; k++) calls += " " + r.machine[k];
                if (r.machine.size() > 4) calls += core::fmt(" and %v more", r.machine.size() - 4);
                std::printf("a64: %s needs the %s:%s\n", names[i].c_str(), r.status == 1 ? "machine" : "interpreter after an unwind",
                            calls.c_str());
                if (r.status == 1) {
                    EXPECT_EQ(first_machine_call_differs(r, x.machine), "");
                } else {
                    EXPECT_EQ(std::string(program), "native_longjmp");
                }
                continue;
            }
            EXPECT_EQ(r.machine, x.machine);
            EXPECT_EQ(r.status, 0u);
            harness::Outcome out = r.out;
            out.vf = want.vf;
            EXPECT_EQ(harness::compare(out, want), "");
            EXPECT_EQ(r.vf, vf);
            EXPECT_EQ(r.events, x.events);
            EXPECT_EQ(r.traps, x.traps);
            EXPECT_EQ(r.syscalls, x.syscalls);
            EXPECT_EQ(r.probes, x.probes);
            compared++;
        }
        EXPECT_EQ(compared + listed, int(runs.size()));
        EXPECT_EQ(listed, std::string(program) == "native_longjmp" ? 1 : 0);
        harness::release(x64);
        recomp::mips::discovery_free(d);
    }
}

namespace {

// Hand-written functions at F, emitted for arm64 and built and installed
// for x64_win, with the data window W snapshotted, and the state they start
// from: the stack, ra and s0 = W.
constexpr uint32_t HAND_F = 0x00100000, HAND_W = 0x00200000;

struct Hand {
    harness::Placed p;
    Emitted arm;
    harness::Native x64;
    cpu::Cpu init{};
    ~Hand() {
        harness::release(x64);
        harness::free_placed(p);
    }
};

void hand_build(Hand& h, const std::vector<uint32_t>& words, const std::vector<uint32_t>& entries) {
    harness::machine_reset();
    h.p = harness::place(HAND_F, words, entries);
    emit_funcs(h.p.funcs, h.p.labels, h.arm);
    h.x64 = harness::build(h.p.funcs, h.p.labels);
    ASSERT_EQ(h.x64.loaded.error, "");
    harness::install(h.x64, HAND_F, HAND_F + uint32_t(words.size() * 4));
    harness::snapshot(HAND_W, HAND_W + 0x1000);
    h.init.cycles = 500;
    h.init.next_event = ~0ull;
    h.init.r.slot[cpu::gpr_slot[29]].d[0] = harness::STACK_TOP;
    h.init.r.slot[cpu::gpr_slot[31]].d[0] = harness::RETURN_ADDRESS;
    h.init.r.slot[cpu::gpr_slot[16]].d[0] = HAND_W;
}

}  // namespace

// An idle loop that waits for a word an event sets, and a counting loop, as
// the runtime's probe sees them under qemu: the idle loop's cycle count is
// moved to just before the event (a few probes, not a probe per lap), the
// counting loop's probes back off; both leave what the x64_win code leaves,
// with the same probes and events, and the interpreter's registers. A
// waiting loop that changes memory is no idle loop: an armed probe sets the
// watch byte, so the inline stores must go to the memory routine, which
// counts them as changes.
TEST(Native_A64, the_idle_loop_probe_answers_as_the_runtime_does) {
    using namespace enc;
    constexpr uint32_t F = HAND_F, W = HAND_W, V0 = 2, V1 = 3, S0 = 16, T0 = 8, RA = 31;
    constexpr uint32_t COUNT = F + 0x40, STORE = F + 0x80;
    // F: addiu v0, v0, 1; L: lw t0, 0(s0); beq t0, zero, L; nop; addiu v1, v1, 1; jr ra; nop
    // COUNT: addiu t0, zero, 3000; L: addiu t0, t0, -1; bne t0, zero, L; nop; jr ra; nop
    std::vector<uint32_t> words = {addiu(V0, V0, 1), lw(T0, 0, S0), branch(4, F + 8, T0, 0, F + 4), NOP,
                                   addiu(V1, V1, 1), jr(RA), NOP};
    words.resize((COUNT - F) / 4, NOP);
    for (uint32_t w : {addiu(T0, 0, 3000), addiu(T0, T0, -1), branch(5, COUNT + 8, T0, 0, COUNT + 4), NOP, jr(RA), NOP})
        words.push_back(w);
    // STORE: L: sw s0, 8(s0); sw zero, 8(s0); lw t0, 0(s0); beq t0, zero, L;
    // nop; jr ra; nop (each lap changes the word twice and leaves it as it was)
    words.resize((STORE - F) / 4, NOP);
    for (uint32_t w : {sw(S0, 8, S0), sw(0, 8, S0), lw(T0, 0, S0), branch(4, STORE + 12, T0, 0, STORE), NOP, jr(RA), NOP})
        words.push_back(w);
    Hand h;
    hand_build(h, words, {F, COUNT, STORE});
    if (HasFatalFailure()) return;
    constexpr uint64_t DUE = 20000;
    cpu::Cpu init = h.init;
    init.next_event = DUE;
    std::string error;
    const std::vector<A64_Run> got =
        a64_runs(h.arm.file, h.arm.a.imp_names, W, W + 0x1000, {{F, init}, {COUNT, init}, {STORE, init}}, 1, &error, W);
    ASSERT_EQ(error, "");
    ASSERT_EQ(got.size(), 3u);
    for (int k = 0; k < 3; k++) {
        SCOPED_TRACE(k == 0 ? "idle" : k == 1 ? "counting" : "storing");
        const uint32_t entry = k == 0 ? F : k == 1 ? COUNT : STORE;
        ps2::native::spin_init();
        harness::seen = harness::Seen{};
        harness::seen.on_event = [] { ps2::mem::ram_base[W] = 1; };
        harness::Outcome want = harness::run(entry, init, true, 1);
        const harness::Seen x = harness::seen;
        harness::seen = harness::Seen{};
        const A64_Run& r = got[k];
        EXPECT_EQ(r.status, 0u);
        harness::Outcome out = r.out;
        out.vf = want.vf;
        EXPECT_EQ(harness::compare(out, want), "");
        EXPECT_EQ(r.probes, x.probes);
        EXPECT_EQ(r.events, x.events);
        if (k == 0) {
            EXPECT_LT(r.probes.size(), 10u) << "the loop ran lap by lap";
            ASSERT_EQ(r.events.size(), 1u);
            EXPECT_GE(r.events[0], DUE);
            EXPECT_LT(r.events[0], DUE + 8);
        } else {
            EXPECT_GT(r.probes.size(), 5u);
        }
    }
}

// A jump back past open calls (a longjmp) whose receiver returns to the
// call that took the jump buffer: F calls G through a register, G keeps its
// stack pointer and calls H, which recurses twelve deep and then jumps to
// G's receiver R with G's stack; R returns to F. Through registers, G's and
// H's calls leave records that the runtime's unwinding closes when their
// callee comes back above them; as direct calls they leave none, and the
// jump's own return finds the guest back at F's open call. Either way F
// goes on natively, and the machine left is the interpreter's.
TEST(Native_A64, a_jump_back_past_open_calls_unwinds_as_the_runtime_does) {
    using namespace enc;
    constexpr uint32_t F = HAND_F, G = F + 0x100, H = F + 0x200, R = F + 0x300, W = HAND_W;
    constexpr uint32_t V0 = 2, A0 = 4, S0 = 16, T9 = 25, SP = 29, RA = 31;
    for (bool direct : {false, true}) {
        SCOPED_TRACE(direct ? "direct calls" : "calls through a register");
        auto far = [](uint32_t target) { return std::vector<uint32_t>{lui(T9, target >> 16), ori(T9, T9, target & 0xFFFF)}; };
        auto call = [&](uint32_t target) {
            std::vector<uint32_t> c = direct ? std::vector<uint32_t>{NOP, NOP, jal(target)} : far(target);
            if (!direct) c.push_back(jalr(RA, T9));
            c.push_back(NOP);
            return c;
        };
        std::vector<uint32_t> words;
        auto at = [&](uint32_t address, std::vector<uint32_t> ws) {
            EXPECT_LE(words.size(), (address - F) / 4) << "overlapping pieces";
            words.resize((address - F) / 4, NOP);
            words.insert(words.end(), ws.begin(), ws.end());
        };
        auto cat = [](std::vector<uint32_t> x, const std::vector<uint32_t>& y) {
            x.insert(x.end(), y.begin(), y.end());
            return x;
        };
        at(F, cat(cat({addiu(SP, SP, -16), sw(RA, 0, SP)}, far(G)),
                  {jalr(RA, T9), NOP, addiu(V0, V0, 1), lw(RA, 0, SP), addiu(SP, SP, 16), jr(RA), NOP}));
        at(G, cat(cat({addiu(SP, SP, -32), sw(RA, 0, SP), sw(SP, 0, S0), addiu(A0, 0, 12)}, call(H)),
                  {addiu(V0, 0, 5), lw(RA, 0, SP), addiu(SP, SP, 32), jr(RA), NOP}));
        constexpr uint32_t JUMP = H + 0x40;
        at(H, cat(cat({addiu(SP, SP, -16), sw(RA, 0, SP), sw(A0, 4, SP), branch(4, H + 12, A0, 0, JUMP),
                       addiu(A0, A0, -1)},
                      call(H)),
                  {lw(RA, 0, SP), addiu(SP, SP, 16), jr(RA), NOP}));
        at(JUMP, cat(cat({lw(SP, 0, S0)}, far(R)), {jr(T9), NOP}));
        at(R, {addiu(V0, 0, 77), lw(RA, 0, SP), addiu(SP, SP, 32), jr(RA), NOP});
        Hand h;
        hand_build(h, words, {F, G, H, R});
        if (HasFatalFailure()) return;
        cpu::Cpu init = h.init;
        init.r.slot[cpu::gpr_slot[V0]].d[0] = 0x100;
        std::string error;
        const std::vector<A64_Run> got =
            a64_runs(h.arm.file, h.arm.a.imp_names, W, W + 0x1000, {{F, init}}, 1000, &error);
        ASSERT_EQ(error, "");
        ASSERT_EQ(got.size(), 1u);
        const harness::Outcome want = harness::run(F, init, false);
        EXPECT_EQ(want.cpu.r.slot[cpu::gpr_slot[V0]].w[0], 78u) << "R's value, then F's increment";
        harness::seen = harness::Seen{};
        harness::run(F, init, true);
        const harness::Seen x = harness::seen;
        harness::seen = harness::Seen{};
        EXPECT_EQ(got[0].status, 0u);
        EXPECT_EQ(got[0].machine, x.machine);
        harness::Outcome out = got[0].out;
        out.vf = want.vf;
        EXPECT_EQ(harness::compare(out, want), "");
    }
}

// The forms AArch64 gives the integer kinds and branch compares, under qemu
// against the interpreter: each immediate kind with the immediates at the
// edges of ADD/SUB's 12 bits (shifted and not) and of the logical
// immediates (one run of ones or not), with r0 and a register as source;
// the register kinds with r0 on either side; the shifts at 0, 1 and 31; the
// multiplies of both pipes, with rd and without; and each branch with r0 on
// either side, with a delay slot that leaves its operands alone (the compare
// waits for the branch) or writes one.
TEST(Native_A64, immediate_register_and_branch_forms_under_qemu_match_the_interpreter) {
    using namespace enc;
    constexpr uint32_t V0 = 2, T0 = 8, T1 = 9, T2 = 10, RA = 31, STRIDE = 32;
    std::vector<std::vector<uint32_t>> funcs;
    for (uint32_t op : {12u, 13u, 14u, 9u, 25u, 10u, 11u, 15u})
        for (uint32_t imm : {0x0u, 0x1u, 0xFFu, 0xFF00u, 0x0FF0u, 0x8001u, 0x8000u, 0x7FFFu, 0xFFFFu, 0xF001u, 0xF000u,
                             0x1000u, 0x0FFFu, 0x1234u})
            for (uint32_t rs : {0u, T0}) funcs.push_back({I(op, rs, T1, imm)});
    for (uint32_t funct : {33u, 35u, 42u, 43u, 36u, 37u, 38u, 39u, 45u, 47u, 4u, 6u, 7u})
        for (auto [rs, rt] : {std::pair{T0, T2}, std::pair{0u, T2}, std::pair{T0, 0u}})
            funcs.push_back({R(rs, rt, T1, 0, funct)});
    for (uint32_t funct : {0u, 2u, 3u})
        for (uint32_t sa : {0u, 1u, 31u})
            for (uint32_t rt : {T2, 0u}) funcs.push_back({R(0, rt, T1, sa, funct)});
    // MULT, MULTU and their second-pipe forms, with rd and without.
    for (uint32_t funct : {24u, 25u})
        for (uint32_t rd : {T1, 0u}) {
            funcs.push_back({R(T0, T2, rd, 0, funct)});
            funcs.push_back({MMI(T0, T2, rd, 0, funct)});
        }
    const uint32_t first_branch = uint32_t(funcs.size());
    for (uint32_t op : {4u, 5u, 6u, 7u, 20u, 21u, 0x100u, 0x101u})
        for (auto [rs, rt] : {std::pair{T0, T2}, std::pair{T0, 0u}, std::pair{0u, T2}})
            for (bool writes : {false, true}) {
                // At the function's byte 0: the branch to byte 12.
                const uint32_t b = op >= 0x100 ? regimm(0, op & 1, rs, 12) : branch(op, 0, rs, rt, 12);
                funcs.push_back({b, writes ? addiu(T0, T0, 1) : NOP, addiu(V0, V0, 1)});
            }
    std::vector<uint32_t> words, entries;
    for (const std::vector<uint32_t>& f : funcs) {
        entries.push_back(HAND_F + uint32_t(words.size() * 4));
        std::vector<uint32_t> body = f;
        body.push_back(jr(RA));
        body.push_back(NOP);
        body.resize(STRIDE / 4, NOP);
        words.insert(words.end(), body.begin(), body.end());
    }
    // The branches were written for byte 0: each sits at its function's start.
    for (uint32_t k = first_branch; k < funcs.size(); k++) ASSERT_EQ(entries[k] % STRIDE, 0u);
    Hand h;
    hand_build(h, words, entries);
    if (HasFatalFailure()) return;
    random_code::Gen g(20261222);
    std::vector<std::pair<uint32_t, cpu::Cpu>> runs;
    for (int round = 0; round < 3; round++)
        for (uint32_t e : entries) {
            cpu::Cpu c = random_code::entry_state(g, harness::RETURN_ADDRESS, harness::STACK_TOP);
            for (uint32_t n : {T0, T2}) c.r.slot[cpu::gpr_slot[n]].d[0] = g.value();
            if (g.below(4) == 0) c.r.slot[cpu::gpr_slot[T2]].d[0] = c.r.slot[cpu::gpr_slot[T0]].d[0];
            runs.emplace_back(e, c);
        }
    int machine = 0;
    const int compared = runs_match_interpreter(
        h.arm, HAND_W, HAND_W + 0x1000, runs,
        [&](size_t i) {
            const uint32_t k = (runs[i].first - HAND_F) / 4;
            return core::fmt("  %08x %08x %08x\n", words[k], words[k + 1], words[k + 2]);
        },
        &machine);
    EXPECT_EQ(compared, int(runs.size()));
}

// Random straight-line sequences (RAM, its mirrors, the scratchpad and the
// GS registers through their base registers) run under qemu from random
// register states, half of the window's pages marked so that their stores
// take the memory routines: each leaves the interpreter's machine (the GS
// registers included), or, where it reached a runtime routine that needs the
// machine (GS CSR, IMR or SIGLBLID, the interpreter's fallback), asked it
// first what the x64_win code asked.
TEST(Native_A64, random_straight_line_sequences_under_qemu_match_the_interpreter) {
    random_code::Gen g(20261220);
    int compared = 0, machine = 0;
    for (int batch = 0; batch < 4; batch++) {
        harness::machine_reset();
        random_code::random_memory(g, straight_line::WINDOW_LO, straight_line::WINDOW_HI);
        const random_code::Batch b = random_code::straight_line_batch(g, straight_line::CODE, 200, straight_line::FUNC_WORDS);
        harness::Placed p = harness::place(straight_line::CODE, b.words, b.entries);
        Emitted arm;
        emit_funcs(p.funcs, p.labels, arm);
        harness::Native x64 = harness::build(p.funcs, p.labels);
        ASSERT_EQ(x64.loaded.error, "");
        harness::install(x64, straight_line::CODE, straight_line::CODE + uint32_t(b.words.size() * 4));
        harness::snapshot(straight_line::WINDOW_LO, straight_line::WINDOW_HI);
        // Every other page of the window is marked clean, as after a commit
        // of the rollback buffer: its stores take the memory routine.
        for (uint32_t q = straight_line::WINDOW_LO >> 12; q < straight_line::WINDOW_HI >> 12; q += 2)
            ps2::mem::code_pages[q] = ps2::mem::CODE_PAGE_CLEAN;
        std::vector<std::pair<uint32_t, cpu::Cpu>> runs;
        for (uint32_t entry : b.entries)
            runs.emplace_back(entry, random_code::entry_state(g, harness::RETURN_ADDRESS, harness::STACK_TOP));
        compared += runs_match_interpreter(
            arm, straight_line::WINDOW_LO, straight_line::WINDOW_HI, runs,
            [&](size_t i) { return random_code::listing(b.entries[i], b.bodies[i]); }, &machine);
        harness::release(x64);
        harness::free_placed(p);
    }
    std::printf("a64 random: %d sequences compared, %d need the machine\n", compared, machine);
    EXPECT_GT(compared, 150);
}

// The straight-line kinds without COP2 (whose moves AArch64 leaves to the
// interpreter, so that the first machine call could not match x64_win's).
static uint32_t insn_without_cop2(random_code::Gen& g) {
    for (int i = 0; i < 64; i++) {
        const uint32_t w = random_code::random_insn(g), op = w >> 26;
        if (op != 18 && op != 0x36 && op != 0x3E) return w;
    }
    return enc::NOP;
}

// Random functions with control flow (nested counted loops, branches whose
// delay slots write a compared register, early exits, entries halfway into a
// loop, jump tables, calls by jal, jalr and branch-and-link) under qemu from
// random states, each drawing most of its registers from a few so that the
// registers a function keeps in host registers are read and written on every
// path: each leaves the interpreter's machine. Functions that trap are left
// out (a trap that holds stops the interpreter).
TEST(Native_A64, random_control_flow_under_qemu_matches_the_interpreter) {
    using namespace random_flow;
    // Every computed jump lands on an entry: the harness runs no other code.
    const Options options{false, true, insn_without_cop2};
    int compared = 0, machine = 0;
    for (uint64_t seed = 1; seed <= 4; seed++) {
        random_code::Gen g(seed * 0x9E3779B97F4A7C15ull);
        harness::machine_reset();
        random_code::random_memory(g, WINDOW_LO, WINDOW_HI);
        Seed_Code code = make_seed(g, options);
        std::vector<uint32_t> words((FUNCS_PER_SEED + 2) * SLOT_WORDS, enc::NOP);
        std::vector<uint32_t> entries, interior;
        auto lay = [&](Code& c) {
            // The builder's own 128-bit moves are COP2 words too: no-ops here
            // (its COP2 branches stay).
            for (uint32_t& w : c.words)
                if (w >> 26 == 18 && (w >> 21 & 31) != 8) w = enc::NOP;
            std::copy(c.words.begin(), c.words.end(), words.begin() + long((c.entry - CODE) / 4));
            entries.push_back(c.entry);
            interior.insert(interior.end(), c.labels.begin(), c.labels.end());
            for (const auto& [address, value] : c.table) std::memcpy(ps2::mem::ram_base + address, &value, 4);
        };
        for (Code& c : code.funcs) lay(c);
        harness::Placed p = harness::place(CODE, words, entries, interior);
        Emitted arm;
        emit_funcs(p.funcs, p.labels, arm);
        harness::Native x64 = harness::build(p.funcs, p.labels, {code.callee_interp});
        ASSERT_EQ(x64.loaded.error, "");
        harness::install(x64, CODE, CODE + uint32_t(words.size() * 4));
        harness::snapshot(WINDOW_LO, WINDOW_HI);
        std::vector<std::pair<uint32_t, cpu::Cpu>> runs;
        std::vector<const Code*> ran;
        for (size_t i = 0; i < FUNCS_PER_SEED; i++) {
            const Code& f = code.funcs[i];
            if (f.traps) continue;
            runs.emplace_back(f.entry, random_code::entry_state(g, harness::RETURN_ADDRESS, harness::STACK_TOP));
            ran.push_back(&f);
        }
        compared += runs_match_interpreter(
            arm, WINDOW_LO, WINDOW_HI, runs, [&](size_t i) { return listing(*ran[i]); }, &machine);
        harness::release(x64);
        harness::free_placed(p);
    }
    std::printf("a64 flow: %d functions compared, %d need the machine\n", compared, machine);
    EXPECT_GT(compared, 80);
}

// The COP1 and multimedia cases of the cop1_mmi program (its .cases section,
// one 128-byte function each) under qemu from random register states: the
// AArch64 vector and float forms against the interpreter.
TEST(Native_A64, cop1_and_multimedia_cases_under_qemu_match_the_interpreter) {
    constexpr uint32_t CASE_BYTES = 128;
    const guest_run::Program prog = guest_run::load(guest_run::guest_path("cop1_mmi"));
    ASSERT_EQ(prog.error, "");
    recomp::mips::Image image = recomp::mips::image_from_bytes("cop1_mmi", prog.file);
    const recomp::mips::Section* s = recomp::mips::find_section(image, ".cases");
    ASSERT_NE(s, nullptr);
    std::vector<uint32_t> words(s->size / 4);
    std::memcpy(words.data(), s->data.data(), words.size() * 4);
    std::vector<uint32_t> entries;
    for (uint32_t at = 0; at < words.size() * 4; at += CASE_BYTES) entries.push_back(s->addr + at);
    harness::machine_reset();
    harness::Placed p = harness::place(s->addr, words, entries);
    Emitted arm;
    emit_funcs(p.funcs, p.labels, arm);
    harness::Native x64 = harness::build(p.funcs, p.labels);
    ASSERT_EQ(x64.loaded.error, "");
    harness::install(x64, s->addr, s->addr + s->size);
    harness::snapshot(straight_line::WINDOW_LO, straight_line::WINDOW_HI);
    random_code::Gen g(20261221);
    std::vector<std::pair<uint32_t, cpu::Cpu>> runs;
    for (int round = 0; round < 3; round++)
        for (uint32_t entry : entries)
            runs.emplace_back(entry, random_code::entry_state(g, harness::RETURN_ADDRESS, harness::STACK_TOP));
    int machine = 0;
    const int compared = runs_match_interpreter(
        arm, straight_line::WINDOW_LO, straight_line::WINDOW_HI, runs,
        [&](size_t i) {
            std::string listing;
            for (uint32_t a = runs[i].first; a < runs[i].first + CASE_BYTES; a += 4) {
                const ps2::r5900::Inst insn = ps2::r5900::decode(a, words[(a - s->addr) / 4]);
                listing += core::fmt("  %08x %s\n", insn.word, ps2::r5900::op_name(insn.op));
                if (insn.op == ps2::r5900::JR) break;
            }
            return listing;
        },
        &machine);
    std::printf("a64 cop1/mmi: %d cases compared, %d need the machine\n", compared, machine);
    EXPECT_GT(compared, 15);
    harness::release(x64);
    harness::free_placed(p);
}

namespace {

// A COP2 macro word of the first table by funct, of the second by its code.
uint32_t cop2_word(uint32_t funct, uint32_t dest, uint32_t ft, uint32_t fs, uint32_t fd) {
    return 0x4A000000u | (dest & 15) << 21 | (ft & 31) << 16 | (fs & 31) << 11 | (fd & 31) << 6 | (funct & 63);
}

// VU0 at the float edges (NaN and infinity patterns, denormals, both zeros,
// the largest value), with results in flight in some states; its integer
// registers address data memory (through the window onto VU1 when window),
// which holds the same kinds of values.
void random_vu0(std::mt19937_64& rng, bool window) {
    static constexpr uint32_t EDGES[] = {0x00000000, 0x80000000, 0x3F800000, 0xBF800000, 0x7F7FFFFF, 0xFF7FFFFF,
                                         0x7F800000, 0xFF800000, 0x7FC00000, 0x00000001, 0x807FFFFF, 0x00800000,
                                         0x4F000000, 0xCF000000, 0x4EFFFFFF, 0x3F800001};
    auto flt = [&] {
        const uint64_t r = rng();
        if (r % 4 == 0) return EDGES[(r >> 8) % std::size(EDGES)];
        if (r % 4 == 1) return uint32_t(r >> 32) & 0x807FFFFF;  // denormals and zeros, signed
        return uint32_t(r >> 32 & 0x807FFFFF) | uint32_t(110 + (r >> 12) % 36) << 23;
    };
    ps2::vu::Vu& v = ps2::vu::vu0;
    for (uint32_t n = 1; n < 32; n++)
        for (uint32_t& w : v.vf[n].u) w = flt();
    for (uint32_t& w : v.acc.u) w = flt();
    for (uint32_t n = 1; n < 16; n++) {
        // Quadword numbers past 255 wrap; a decrement never reaches bit 10
        // (the window) outside the window round, and 0x3FF steps into it.
        const uint64_t r = rng();
        const uint16_t low = r % 8 == 0 ? uint16_t(r % 16 == 0 ? 0x3FF : 1) : uint16_t(1 + (r >> 32) % 0x3FF);
        const uint16_t x = uint16_t((r >> 16) & 0xF800) | low;
        v.vi[n] = window ? uint16_t(x | 0x400) : x;
    }
    for (size_t b = 0; b < ps2::vu::VU0_MEM; b += 4) {
        const uint32_t w = flt();
        std::memcpy(ps2::vu::vu0_mem + b, &w, 4);
    }
    const uint32_t q = flt(), i = flt(), q_next = flt();
    std::memcpy(&v.q, &q, 4);
    std::memcpy(&v.i, &i, 4);
    std::memcpy(&v.q_next, &q_next, 4);
    v.status = uint32_t(rng()) & 0xFFF;
    v.mac = uint32_t(rng()) & 0xFFFF;
    v.clip = uint32_t(rng()) & 0xFFFFFF;
    v.q_flags = uint32_t(rng() % 4) << 4;
    v.pend = rng() % 3 == 0 ? uint32_t(rng() % 4) : 0;
    v.q_at = int32_t(rng() % 100000);
    v.p_at = int32_t(rng() % 100000);
}

}  // namespace

// The COP2 macro instructions (both tables' arithmetic, ITOF/FTOI/ABS,
// CLIP, MOVE and MR32, the integer ALU, MFIR and MTIR, the loads and stores
// with increment or decrement, ILWR and ISWR, DIV, SQRT and RSQRT, WAITQ;
// each case five random words and one to vf0 or vi0) run as native AArch64
// code under qemu from VU0 states at the float edges: the Cpu record, the
// VU0 record and VU0's data memory equal the interpreter's. In the last
// round every integer register points through VU0's window onto VU1: the
// memory words go to the runtime's `vu.macro` there. VCALLMS starts a micro
// program on the machine's side with the divide and EFU timing kept.
TEST(Native_A64, cop2_macro_instructions_under_qemu_match_the_interpreter) {
    constexpr uint32_t BASE = 0x00100000, CASE_WORDS = 8, ROUNDS = 8;
    std::mt19937_64 rng(0xC0B2A64);
    std::vector<uint32_t> words, entries;
    std::vector<std::string> names;
    std::vector<bool> memory_case;
    auto add = [&](const std::string& name, uint32_t funct, uint32_t code) {
        entries.push_back(BASE + 4 * uint32_t(words.size()));
        names.push_back(name);
        memory_case.push_back(code != ~0u && ((code >= 0x34 && code <= 0x37) || code >= 0x3E));
        // LQD and SQD decrement vi0 into the window: they address by vi1-vi15.
        const bool lqd = code == 0x36, sqd = code == 0x37;
        for (int k = 0; k < 6; k++) {
            const uint32_t dest = k == 5 ? 15 : uint32_t(rng() % 16), fd = k == 5 ? 0 : uint32_t(rng() % 32);
            uint32_t ft = uint32_t(rng() % 32), fs = uint32_t(rng() % 32);
            if (lqd) fs = 1 + fs % 15;
            if (code != ~0u && k == 5) ft = sqd ? 1 + ft % 15 : 0;
            if (code == ~0u && k == 5 && funct == 0x32) ft = 0;
            words.push_back(code == ~0u ? cop2_word(funct, dest, ft, fs, fd)
                                        : cop2_word(0x3C | (code & 3), dest, ft, fs, code >> 2));
        }
        words.push_back(0x03E00008);  // jr ra
        words.push_back(0);
    };
    for (uint32_t f = 0; f < 0x36; f++)
        if (f != 0x33) add(core::fmt("funct %02x", f), f, ~0u);
    for (uint32_t code = 0; code < 0x40; code++)
        if (code != 0x2B && code != 0x32 && code != 0x33) add(core::fmt("code %02x", code), 0, code);
    ASSERT_EQ(words.size(), entries.size() * CASE_WORDS);
    const size_t cases = entries.size();
    // VCALLMS 0x123 and VCALLMSR (CMSAR0 0x345).
    for (uint32_t w : {cop2_word(0x38, 0, 0, 0, 0) | 0x123u << 6, cop2_word(0x39, 0, 0, 0, 0)}) {
        entries.push_back(BASE + 4 * uint32_t(words.size()));
        for (uint32_t x : {w, 0x03E00008u, 0u}) words.push_back(x);
    }

    harness::machine_reset();
    ps2::vu::vu_init();
    harness::Placed p = harness::place(BASE, words, entries);
    Emitted arm;
    emit_funcs(p.funcs, p.labels, arm);
    EXPECT_EQ(arm.tally.size(), 0u) << "a COP2 word fell back";
    ps2::native::native_imports();  // fills vu.k
    const std::vector<uint8_t> vk(ps2::native::vu_k_block(), ps2::native::vu_k_block() + ps2::native::VU_K_BYTES);
    random_code::Gen g(0xA64C0B2);
    int compared = 0, failures = 0, windowed_later = 0;
    for (uint32_t round = 0; round < ROUNDS && failures < 3; round++) {
        const bool window = round == ROUNDS - 1;
        random_vu0(rng, window);
        harness::snapshot(straight_line::WINDOW_LO, straight_line::WINDOW_HI);
        const std::vector<uint8_t> vu_before(ps2::vu::vu0_vf(0), ps2::vu::vu0_vf(0) + sizeof(ps2::vu::Vu));
        const std::vector<uint8_t> mem_before(ps2::vu::vu0_mem, ps2::vu::vu0_mem + ps2::vu::VU0_MEM);
        native_test::A64_Machine m;
        m.file = arm.file;
        m.imports = arm.a.imp_names;
        for (uint32_t n = 0; n < 32; n++) m.gpr_field[n] = uint32_t(ps2::cpu::gpr_offset(n));
        m.spr.assign(16384, 0);
        m.code_pages.assign(8192, 0);
        m.gs.assign(8192, 0);
        m.vf = vu_before;
        m.vk = vk;
        m.cells = {{"vu.mem", mem_before}, {"vu.cmsar", {0x45, 0x03, 0, 0}}};
        std::vector<native_test::A64_Start> starts;
        std::vector<cpu::Cpu> inits;
        for (uint32_t entry : entries) {
            inits.push_back(random_code::entry_state(g, harness::RETURN_ADDRESS, harness::STACK_TOP));
            const uint8_t* c = reinterpret_cast<const uint8_t*>(&inits.back());
            starts.push_back(native_test::A64_Start{entry, std::vector<uint8_t>(c, c + sizeof(cpu::Cpu)), 1000});
        }
        std::string error;
        const std::vector<native_test::A64_Result> got = native_test::a64_run_job(m, starts, &error);
        ASSERT_EQ(error, "");
        ASSERT_EQ(got.size(), starts.size());
        for (size_t k = cases; k < entries.size(); k++) {
            // The machine starts the program; the divide unit's and the EFU's
            // times come through the call unchanged.
            const uint32_t w = words[(entries[k] - BASE) / 4];
            const std::string want = core::fmt("call_micro(%08x)", (w & 1 ? 0x345u : 0x123u) * 8);
            EXPECT_EQ(got[k].machine.size() == 1 ? got[k].machine[0] : "", want) << core::fmt("%08x", w);
            ASSERT_EQ(got[k].vf.size(), vu_before.size());
            for (int32_t at : {628, 636}) EXPECT_EQ(std::memcmp(&got[k].vf[at], &vu_before[at], 4), 0) << at;
        }
        for (size_t k = 0; k < cases && failures < 3; k++) {
            const uint32_t* listing_at = &words[k * CASE_WORDS];
            std::string listing;
            for (uint32_t i = 0; i < 6; i++) listing += core::fmt(" %08x", listing_at[i]);
            // Through the window the instruction is the machine's: in the
            // last round at once, elsewhere once an address that a load or a
            // decrement made reaches bit 10.
            const std::string first = got[k].machine.empty() ? "" : got[k].machine[0];
            bool listed = false;
            for (uint32_t i = 0; i < 6; i++) listed |= first == core::fmt("macro(%08x)", listing_at[i]);
            if (window && memory_case[k]) {
                EXPECT_TRUE(got[k].status == native_test::A64_MACHINE && listed)
                    << names[k] << ":" << listing << "\nfirst machine call " << first;
                continue;
            }
            if (memory_case[k] && got[k].status == native_test::A64_MACHINE && listed) {
                windowed_later++;
                continue;
            }
            std::memcpy(ps2::vu::vu0_mem, mem_before.data(), mem_before.size());
            const harness::Outcome want = harness::run(entries[k], inits[k], false);
            const uint8_t* vu_want = ps2::vu::vu0_vf(0);
            std::string diff;
            if (got[k].status != native_test::A64_RAN)
                diff = core::fmt("status %d, %s\n", int(got[k].status), got[k].machine.empty() ? "" : got[k].machine[0]);
            harness::Outcome out;  // the Cpu record alone: nothing here touches RAM
            if (got[k].cpu.size() == sizeof(cpu::Cpu)) std::memcpy(&out.cpu, got[k].cpu.data(), sizeof(cpu::Cpu));
            diff += harness::compare(out, want);
            for (size_t b = 0; b < sizeof(ps2::vu::Vu) && b < got[k].vf.size(); b += 4)
                if (std::memcmp(got[k].vf.data() + b, vu_want + b, 4) != 0 && diff.size() < 600) {
                    uint32_t gv, wv, was;
                    std::memcpy(&gv, got[k].vf.data() + b, 4);
                    std::memcpy(&wv, vu_want + b, 4);
                    std::memcpy(&was, vu_before.data() + b, 4);
                    diff += core::fmt("vu0 +%d: arm64 %08x, interpreter %08x (was %08x)\n", int(b), gv, wv, was);
                }
            const std::vector<uint8_t>& mem_got = got[k].cells.at(0);
            for (size_t b = 0; b < ps2::vu::VU0_MEM && b < mem_got.size(); b += 4)
                if (std::memcmp(mem_got.data() + b, ps2::vu::vu0_mem + b, 4) != 0 && diff.size() < 600) {
                    uint32_t gv, wv;
                    std::memcpy(&gv, mem_got.data() + b, 4);
                    std::memcpy(&wv, ps2::vu::vu0_mem + b, 4);
                    diff += core::fmt("vu0 memory +%d: arm64 %08x, interpreter %08x\n", int(b), gv, wv);
                }
            if (diff.empty()) {
                compared++;
                continue;
            }
            failures++;
            ADD_FAILURE() << names[k] << ":" << listing << "\n" << diff;
        }
    }
    int windowed = 0;
    for (bool b : memory_case) windowed += b;
    EXPECT_EQ(compared, int(ROUNDS * cases) - windowed - windowed_later);
    EXPECT_LT(windowed_later, windowed * int(ROUNDS - 1) / 4) << "too few memory cases compared";
    harness::free_placed(p);
}

// The harness checks a file as the runner's reader does, before it maps
// anything: an x64_win file is refused for its architecture.
TEST(Native_A64, the_harness_refuses_another_architecture_before_mapping) {
    Asm x;
    recomp::r5900::native_state(x, x64_win);
    const std::vector<uint8_t> file = make_blob(x, {}, {}, {}, {});
    harness::machine_reset();
    std::string error;
    a64_runs(file, x.imp_names, 0x00100000, 0x00100010, {}, 1000, &error);
    EXPECT_NE(error.find("a64_run: built for arch 2, this harness runs 3"), std::string::npos) << error;
}
