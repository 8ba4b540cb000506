// The cycle counter kept in a host register through a loop nest, against the
// interpreter and against values worked out by hand: an event poll whose
// counter and due time differ only above bit 31, and reads and writes of
// the count register in a loop whose charges and polls outweigh them, so
// that the counter stays in its register around them.
#include <gtest/gtest.h>

#include <cstring>

#include "enc.h"
#include "harness.h"
#include "ps2/mem/mem.h"

using namespace enc;
namespace cpu = ps2::cpu;
namespace mem = ps2::mem;

namespace {

constexpr uint32_t F = 0x00100000;
constexpr uint32_t WINDOW = 0x00200000;
constexpr uint32_t V0 = 2, V1 = 3, A1 = 5, A2 = 6, A3 = 7, T0 = 8, T1 = 9, RA = 31;

void set(cpu::Cpu& c, uint32_t n, uint64_t v) { c.r.slot[cpu::gpr_slot[n]].d[0] = v; }

cpu::Cpu base_state() {
    cpu::Cpu c{};
    c.next_event = ~0ull;
    c.cycles = 500;
    set(c, 29, harness::STACK_TOP);
    set(c, RA, harness::RETURN_ADDRESS);
    set(c, T1, 0x12000140);  // a GS register: stores leave for the runtime routine
    set(c, A2, 7);
    set(c, V0, 0x100);
    return c;
}

struct Program {
    harness::Placed p;
    harness::Native n;
    explicit Program(const std::vector<uint32_t>& words) {
        harness::machine_reset();
        p = harness::place(F, words, {F});
        n = harness::build(p.funcs, p.labels);
        EXPECT_EQ(n.undecoded, "");
        EXPECT_EQ(n.loaded.error, "");
        harness::install(n, F, F + uint32_t(words.size() * 4));
        harness::snapshot(WINDOW, WINDOW + 0x1000);
    }
    ~Program() {
        harness::release(n);
        harness::free_placed(p);
    }
};

}  // namespace

// A 40-pass loop of a counter, a register and a store that leaves for the
// routine: its charges and polls put the cycle counter in a register. The
// run starts just below a 32-bit boundary with the event due just above
// it, so a poll that compared only the low words would take it at entry.
TEST(Native_Cycles, an_event_due_past_bit_31_is_taken_only_when_the_whole_count_reaches_it) {
    const uint32_t top = F + 4;
    const std::vector<uint32_t> f = {addiu(T0, 0, 40),
                                     addiu(V0, V0, 1),
                                     sw(V0, 0, T1),
                                     addiu(T0, T0, -1),
                                     branch(5, F + 16, T0, 0, top),
                                     NOP,
                                     jr(RA),
                                     NOP};
    Program prog(f);
    cpu::Cpu init = base_state();
    init.cycles = 0xFFFFFF80ull;
    const harness::Outcome want = harness::run(F, init, false);
    const uint64_t due = 0x100000040ull;
    init.next_event = due;
    harness::seen = {};
    harness::Outcome got = harness::run(F, init, true);
    ASSERT_EQ(harness::seen.events.size(), 1u);
    // Each pass charges 5 cycles and polls at its back edge.
    EXPECT_GE(harness::seen.events[0], due);
    EXPECT_LT(harness::seen.events[0], due + 5);
    // The handler leaves no event due; the rest matches the run without one.
    EXPECT_EQ(got.cpu.next_event, ~0ull);
    EXPECT_EQ(harness::compare(got, want), "");
}

// Count reads and writes in a loop of several blocks: each block's charge
// and the back edge's poll outweigh the count kinds, so the counter is held
// in a register and the count kinds must write it back and read it again.
TEST(Native_Cycles, the_count_register_reads_and_writes_the_counter_held_in_a_register) {
    std::vector<uint32_t> f = {addiu(T0, 0, 6)};
    const uint32_t top = F + 4 * uint32_t(f.size());
    f.push_back(mfc0(A1, 9));
    // Six blocks: a taken branch over one word each.
    for (int k = 0; k < 6; k++) {
        const uint32_t pc = F + 4 * uint32_t(f.size());
        f.push_back(branch(5, pc, A2, 0, pc + 12));
        f.push_back(NOP);
        f.push_back(addiu(V1, V1, 1));
    }
    f.push_back(mtc0(A3, 9));
    f.push_back(addiu(A3, A3, 100));
    f.push_back(addiu(T0, T0, -1));
    const uint32_t pc = F + 4 * uint32_t(f.size());
    f.push_back(branch(5, pc, T0, 0, top));
    f.push_back(mfc0(V0, 9));
    f.push_back(jr(RA));
    f.push_back(NOP);
    Program prog(f);
    cpu::Cpu init = base_state();
    init.cycles = 0xFFFFFFF0ull;  // the count passes 2^32 on the way
    const harness::Outcome want = harness::run(F, init, false);
    const harness::Outcome got = harness::run(F, init, true);
    EXPECT_EQ(harness::compare(got, want), "");
}
