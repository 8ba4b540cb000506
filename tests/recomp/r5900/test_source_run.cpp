// Source-built code against the interpreter: the functions of guest
// programs and of random code, as package text compiled by the host
// compiler and registered by register_all, each run from the same state as
// the interpreter's run. The Cpu record, RAM, the scratchpad and VU0 must
// then match.
#include <gtest/gtest.h>

#include <fstream>

#include "enc.h"
#include "harness.h"
#include "shapes_check.h"
#include "ps2/cpu/cpu_calls.h"
#include "ps2/mem/mem.h"
#include "random_code.h"
#include "straight_line.h"
#include "tests/ps2/guest_run.h"

using namespace enc;
using random_code::Gen;
namespace cpu = ps2::cpu;

using straight_line::CODE;
using straight_line::FUNC_WORDS;
using straight_line::WINDOW_HI;
using straight_line::WINDOW_LO;

TEST(Source_Run, random_straight_line_sequences_match_the_interpreter) {
    Gen g(20261220);
    harness::Source src;
    straight_line::differential(
        g, 3, 250, "source",
        [&](harness::Placed& p, uint32_t hi) {
            src = harness::source_build(p.funcs, p.labels, CODE, hi);
            EXPECT_EQ(src.error, "");
            if (!src.error.empty()) return false;
            EXPECT_EQ(harness::syntax_check(src.files), "");
            return true;
        },
        [&] { harness::source_release(src); });
}

// Every function shape of the C program, one of them left to the
// interpreter so that source-built code calls interpreted code and back.
TEST(Source_Run, every_function_shape_of_a_guest_program_matches_the_interpreter) {
    harness::machine_reset();
    const guest_run::Program prog = guest_run::load(guest_run::guest_path("native_shapes"));
    ASSERT_EQ(prog.error, "");
    recomp::mips::Image image = recomp::mips::image_from_bytes("native_shapes", prog.file);
    recomp::mips::Discovery d = recomp::mips::discover_module(recomp::mips::Gen_Run{"test", {}}, image);
    const uint32_t middle = guest_run::symbol(prog, "middle");
    ASSERT_NE(middle, 0u);
    harness::Source src = harness::source_build(d.funcs, d.labels, d.lo, d.hi, {middle});
    ASSERT_EQ(src.error, "");
    EXPECT_EQ(cpu::fn_get(middle), nullptr);
    for (const recomp::mips::Func* f : d.funcs) {
        if (f->entry == middle) continue;
        EXPECT_NE(cpu::fn_get(f->entry), nullptr) << std::hex << f->entry;
    }
    shapes_check::every_function_matches(prog);
    harness::source_release(src);
    recomp::mips::discovery_free(d);
}

// The COP1 and multimedia cases of the cop1_mmi program, from random
// register files full of lane and float edge values.
TEST(Source_Run, cop1_and_multimedia_cases_match_the_interpreter) {
    std::ifstream in(std::string(ZL_BUILD_DIR) + "/guest/cop1_mmi.elf", std::ios::binary);
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_FALSE(bytes.empty());
    recomp::mips::Image image = recomp::mips::image_from_bytes("cop1_mmi", std::move(bytes));
    const recomp::mips::Section* s = recomp::mips::find_section(image, ".cases");
    ASSERT_NE(s, nullptr);
    std::vector<uint32_t> words(s->size / 4);
    std::memcpy(words.data(), s->data.data(), words.size() * 4);
    constexpr uint32_t CASE_BYTES = 128;
    std::vector<uint32_t> entries;
    for (uint32_t a = 0; a < words.size() * 4; a += CASE_BYTES) entries.push_back(s->addr + a);

    harness::machine_reset();
    harness::Placed p = harness::place(s->addr, words, entries);
    harness::Source src = harness::source_build(p.funcs, p.labels, s->addr, s->addr + uint32_t(words.size() * 4));
    ASSERT_EQ(src.error, "");
    EXPECT_TRUE(src.tally.empty());
    harness::snapshot(WINDOW_LO, WINDOW_LO + 0x1000);
    Gen g(0xC0F1);
    static constexpr uint32_t lanes[] = {0, 1, 0xFFFFFFFF, 0x7FFFFFFF, 0x80000000, 0x80000001, 0x7FFF7FFF,
                                         0x80008000, 0x7F7F7F7F, 0x80808080, 0x0000FFFF, 0x00008000, 0x1F};
    static constexpr uint32_t exps[] = {0, 1, 2, 126, 127, 128, 157, 158, 253, 254, 255};
    auto lane = [&] { return g.below(3) == 0 ? lanes[g.below(std::size(lanes))] : uint32_t(g.rng()); };
    auto flt = [&] {
        return uint32_t(g.below(2)) << 31 | exps[g.below(std::size(exps))] << 23 |
               (g.below(2) ? 0u : uint32_t(g.rng()) & 0x7FFFFF);
    };
    int failures = 0;
    for (int round = 0; round < 200 && failures < 3; round++) {
        for (size_t k = 0; k < entries.size() && failures < 3; k++) {
            cpu::Cpu init{};
            init.cycles = g.rng() >> 16;
            init.next_event = ~0ull;
            for (auto& r : init.r.slot)
                for (uint32_t& w : r.w) w = lane();
            init.r.slot[cpu::gpr_slot[0]].q = 0;
            for (uint32_t& w : init.hi.w) w = lane();
            for (uint32_t& w : init.lo.w) w = lane();
            init.sa = g.below(128);
            for (auto& f : init.f) f.u = g.below(8) ? flt() : lane();
            init.acc.u = flt();
            init.fcr31 = uint32_t(g.rng());
            init.r.slot[cpu::gpr_slot[31]].d[0] = harness::RETURN_ADDRESS;
            init.r.slot[cpu::gpr_slot[29]].d[0] = harness::STACK_TOP;
            const harness::Outcome want = harness::run(entries[k], init, false);
            const harness::Outcome got = harness::run(entries[k], init, true);
            const std::string diff = harness::compare(got, want);
            if (!diff.empty()) {
                failures++;
                ADD_FAILURE() << "case " << k << " (source vs interpreter):\n" << diff;
            }
        }
    }
    harness::source_release(src);
    harness::free_placed(p);
}

// The bench kernels' main, whole (CRC, matrix, sort, hash, list walk and
// indirect calls over their own data), source-built and interpreted.
TEST(Source_Run, the_bench_kernels_match_the_interpreter) {
    for (int k = 0; k < 6; k++) {
        SCOPED_TRACE(k);
        harness::machine_reset();
        const guest_run::Program prog = guest_run::load(guest_run::guest_path(core::fmt("bench_kernel%d", k).c_str()));
        ASSERT_EQ(prog.error, "");
        recomp::mips::Image image = recomp::mips::image_from_bytes("bench_kernel", prog.file);
        recomp::mips::Discovery d = recomp::mips::discover_module(recomp::mips::Gen_Run{"test", {}}, image);
        harness::Source src = harness::source_build(d.funcs, d.labels, d.lo, d.hi);
        ASSERT_EQ(src.error, "");
        const cpu::Cpu init = shapes_check::program_entry(prog);
        const uint32_t main = guest_run::symbol(prog, "main");
        const harness::Outcome want = harness::run(main, init, false);
        const harness::Outcome got = harness::run(main, init, true);
        EXPECT_EQ(harness::compare(got, want), "");
        EXPECT_GT(want.cpu.cycles, 1000000u);
        harness::source_release(src);
        recomp::mips::discovery_free(d);
    }
}

namespace {
// A callee that arms the store probe, as the runtime may do behind any call
// out of a function.
ZL_MS_ABI void arm_store_probe() {
    ps2::mem::store_probe = true;
    ps2::mem::fast_lim = 0;
    cpu::spin_dirty = 0;
}
}  // namespace

// A function holds the memory map's bounds in locals; after a call out of
// it they follow the runtime, so a store behind a call that armed the store
// probe goes through the bus, where the probe sees it.
TEST(Source_Run, stores_after_a_call_that_arms_the_store_probe_reach_the_bus) {
    harness::machine_reset();
    const uint32_t callee = CODE + 0x40;
    std::vector<uint32_t> w = {addiu(29, 29, -16), sw(31, 0, 29), sw(5, 0, 4), jal(callee), NOP,
                               addiu(5, 5, 1),     sw(5, 0, 4),   lw(31, 0, 29), jr(31),   addiu(29, 29, 16)};
    w.resize(0x40 / 4, NOP);
    w.push_back(jr(31));
    w.push_back(NOP);
    harness::Placed p = harness::place(CODE, w, {CODE, callee});
    harness::Source src = harness::source_build(p.funcs, p.labels, CODE, CODE + uint32_t(w.size() * 4), {callee});
    ASSERT_EQ(src.error, "");
    cpu::fn_set(callee, arm_store_probe);
    harness::snapshot(WINDOW_LO, WINDOW_LO + 0x100);
    cpu::Cpu init{};
    init.next_event = ~0ull;
    init.r.slot[cpu::gpr_slot[4]].d[0] = WINDOW_LO;
    init.r.slot[cpu::gpr_slot[5]].d[0] = 0x41;
    init.r.slot[cpu::gpr_slot[31]].d[0] = harness::RETURN_ADDRESS;
    init.r.slot[cpu::gpr_slot[29]].d[0] = harness::STACK_TOP;
    const harness::Outcome got = harness::run(CODE, init, true);
    const uint32_t dirty = cpu::spin_dirty;
    ps2::mem::store_probe = false;
    ps2::mem::fast_lim = ps2::mem::FAST_LIM_OPEN;
    EXPECT_NE(dirty & 1, 0u) << "the store after the call went around the bus";
    EXPECT_EQ(got.ram[0], 0x42);
    harness::source_release(src);
    harness::free_placed(p);
}
