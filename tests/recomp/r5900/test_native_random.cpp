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

}  // namespace

TEST(Native_Random, straight_line_sequences_match_the_interpreter) {
    constexpr int BATCHES = 12, PER_BATCH = 250;
    Gen g(20261219);
    int failures = 0;
    for (int batch = 0; batch < BATCHES && failures < 3; batch++) {
        harness::machine_reset();
        random_code::random_memory(g, WINDOW_LO, WINDOW_HI);
        const random_code::Batch b = random_code::straight_line_batch(g, CODE, PER_BATCH, FUNC_WORDS);
        const std::vector<uint32_t>& words = b.words;
        const std::vector<uint32_t>& entries = b.entries;
        harness::Placed p = harness::place(CODE, words, entries);
        harness::Native n = harness::build(p.funcs, p.labels);
        ASSERT_EQ(n.undecoded, "");
        ASSERT_EQ(n.loaded.error, "");
        harness::install(n, CODE, CODE + uint32_t(words.size() * 4));
        harness::snapshot(WINDOW_LO, WINDOW_HI);
        for (int i = 0; i < PER_BATCH && failures < 3; i++) {
            const cpu::Cpu init = random_code::entry_state(g, harness::RETURN_ADDRESS, harness::STACK_TOP);
            const harness::Outcome want = harness::run(entries[size_t(i)], init, false);
            const harness::Outcome got = harness::run(entries[size_t(i)], init, true);
            const std::string diff = harness::compare(got, want);
            if (!diff.empty()) {
                failures++;
                ADD_FAILURE() << "sequence " << batch << "." << i << " (native vs interpreter):\n"
                              << diff << random_code::listing(entries[size_t(i)], b.bodies[size_t(i)]);
            }
        }
        // Nothing outside the compared window may have changed.
        harness::release(n);
        harness::free_placed(p);
    }
}
