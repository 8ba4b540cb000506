// AArch64 native emission of whole guest programs: every function of each
// cross-compiled program emitted into one arm64 file as the generator does,
// every word of its code decoded by binutils' objdump and by Capstone, and
// every branch and import load landing on its label or slot.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>

#include "a64_check.h"
#include "a64_job.h"
#include "harness.h"
#include "ps2/mem/mem.h"
#include "ps2/mem/mem_hw.h"
#include "recomp/r5900/r5900.h"
#include "random_code.h"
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
        // Each entry is a function's or an interior entry's prologue.
        for (const Blob_Entry& b : e.entries) {
            ASSERT_LT(int64_t(b.pos), e.code_size);
            EXPECT_EQ(code_get32(e.a, b.pos), 0xA9BC7BFDu) << std::hex << b.address;  // STP x29, x30, [sp, #-64]!
        }
    }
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
// [lo, hi), scratchpad, code-page marks and VU0 registers.
std::vector<A64_Run> a64_runs(const std::vector<uint8_t>& file, const std::vector<std::string>& names, uint32_t lo,
                              uint32_t hi, const std::vector<std::pair<uint32_t, cpu::Cpu>>& runs, int32_t spin,
                              std::string* error) {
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
    if (r.machine.empty() && r.probes.empty()) return "listed without a machine call";
    if (r.machine.empty()) return "";  // a spin probe, compared on its own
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

}  // namespace

// Each function of the shapes program runs natively on AArch64 (under qemu)
// from the state the interpreter starts from: the machine it leaves is the
// interpreter's, and the events, traps and system calls it reports are the
// x64_win code's.
TEST(Native_A64, guest_functions_under_qemu_match_the_interpreter) {
    const struct {
        const char* program;
        std::vector<std::string> functions;
    } programs[] = {
        {"native_shapes", {"t_arith", "t_wide", "t_switch", "t_calls", "t_recursion", "t_memory", "t_loop", "main"}},
        // main runs the longjmp cases across 40 native frames, which the
        // runtime's call records unwind: listed as needing the machine.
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
        constexpr int32_t SPIN = 1 << 30;  // no idle-loop probe: its answers are the machine's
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
            const harness::Outcome want = harness::run(runs[i].first, init, false, SPIN);
            const std::vector<uint8_t> vf(ps2::vu::vu0_vf(0), ps2::vu::vu0_vf(0) + VF_BYTES);
            harness::seen = harness::Seen{};
            harness::run(runs[i].first, init, true, SPIN);
            const harness::Seen x = harness::seen;
            const A64_Run& r = got[i];
            if (r.status == 1 || r.status == 4) {
                listed++;
                std::string calls;
                for (size_t k = 0; k < r.machine.size() && k < 4; k++) calls += " " + r.machine[k];
                if (r.machine.size() > 4) calls += core::fmt(" and %v more", r.machine.size() - 4);
                std::printf("a64: %s needs the %s:%s\n", names[i].c_str(), r.status == 1 ? "machine" : "runtime's unwinding",
                            calls.c_str());
                if (r.status == 1) {
                    EXPECT_EQ(first_machine_call_differs(r, x.machine), "");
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
        if (std::string(program) != "native_longjmp") {
            EXPECT_EQ(listed, 0);
        }
        harness::release(x64);
        recomp::mips::discovery_free(d);
    }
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
        std::string error;
        const std::vector<A64_Run> got = a64_runs(arm.file, arm.a.imp_names, straight_line::WINDOW_LO,
                                                  straight_line::WINDOW_HI, runs, 1000, &error);
        ASSERT_EQ(error, "");
        ASSERT_EQ(got.size(), runs.size());
        compared += compare_with_interpreter(
            runs, got, [&](size_t i) { return random_code::listing(b.entries[i], b.bodies[i]); }, &machine);
        harness::release(x64);
        harness::free_placed(p);
    }
    std::printf("a64 random: %d sequences compared, %d need the machine\n", compared, machine);
    EXPECT_GT(compared, 150);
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
    std::string error;
    const std::vector<A64_Run> got = a64_runs(arm.file, arm.a.imp_names, straight_line::WINDOW_LO,
                                              straight_line::WINDOW_HI, runs, 1000, &error);
    ASSERT_EQ(error, "");
    ASSERT_EQ(got.size(), runs.size());
    int machine = 0;
    const int compared = compare_with_interpreter(
        runs, got,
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
