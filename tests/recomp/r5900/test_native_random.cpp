// Thousands of random straight-line sequences of the lowered kinds (and of
// kinds left to the interpreter, which exercise the fallback), each run
// natively and interpreted from the same random register state; memory
// accesses go to RAM, its mirrors, the scratchpad and GS registers through
// dedicated base registers.
#include <gtest/gtest.h>

#include <cstring>

#include "enc.h"
#include "harness.h"
#include "random_code.h"
#include "ps2/mem/mem.h"

using namespace enc;
using random_code::Gen;
using random_code::random_insn;
namespace cpu = ps2::cpu;
namespace mem = ps2::mem;

namespace {

constexpr uint32_t CODE = 0x00100000;
constexpr uint32_t WINDOW_LO = 0x00200000, WINDOW_HI = 0x00210000;
constexpr int FUNC_WORDS = 32;

cpu::Cpu start_state(Gen& g) {
    cpu::Cpu c = random_code::random_state(g);
    c.r.slot[cpu::gpr_slot[31]].d[0] = harness::RETURN_ADDRESS;
    c.r.slot[cpu::gpr_slot[29]].d[0] = harness::STACK_TOP;
    return c;
}

}  // namespace

TEST(Native_Random, straight_line_sequences_match_the_interpreter) {
    constexpr int BATCHES = 12, PER_BATCH = 250;
    Gen g(20261219);
    int failures = 0;
    for (int batch = 0; batch < BATCHES && failures < 3; batch++) {
        harness::machine_reset();
        random_code::random_memory(g, WINDOW_LO, WINDOW_HI);
        std::vector<uint32_t> words(size_t(PER_BATCH) * FUNC_WORDS, NOP);
        std::vector<uint32_t> entries;
        std::vector<std::vector<uint32_t>> bodies;
        for (int i = 0; i < PER_BATCH; i++) {
            const size_t at = size_t(i) * FUNC_WORDS;
            const int n = 1 + int(g.below(20));
            std::vector<uint32_t> body;
            for (int k = 0; k < n; k++) body.push_back(random_insn(g));
            body.push_back(jr(31));
            body.push_back(g.below(2) ? NOP : random_insn(g));
            std::copy(body.begin(), body.end(), words.begin() + long(at));
            entries.push_back(CODE + uint32_t(at * 4));
            bodies.push_back(body);
        }
        harness::Placed p = harness::place(CODE, words, entries);
        harness::Native n = harness::build(p.funcs, p.labels);
        ASSERT_EQ(n.undecoded, "");
        ASSERT_EQ(n.loaded.error, "");
        harness::install(n, CODE, CODE + uint32_t(words.size() * 4));
        harness::snapshot(WINDOW_LO, WINDOW_HI);
        for (int i = 0; i < PER_BATCH && failures < 3; i++) {
            const cpu::Cpu init = start_state(g);
            const harness::Outcome want = harness::run(entries[size_t(i)], init, false);
            const harness::Outcome got = harness::run(entries[size_t(i)], init, true);
            const std::string diff = harness::compare(got, want);
            if (!diff.empty()) {
                failures++;
                ADD_FAILURE() << "sequence " << batch << "." << i << " (native vs interpreter):\n"
                              << diff << random_code::listing(entries[size_t(i)], bodies[size_t(i)]);
            }
        }
        // Nothing outside the compared window may have changed.
        harness::release(n);
        harness::free_placed(p);
    }
}
