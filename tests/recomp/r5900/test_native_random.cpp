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
#include "straight_line.h"
#include "ps2/mem/mem.h"

using namespace enc;
using random_code::Gen;
using random_code::random_insn;
namespace cpu = ps2::cpu;
namespace mem = ps2::mem;

using straight_line::CODE;
using straight_line::FUNC_WORDS;
using straight_line::WINDOW_HI;
using straight_line::WINDOW_LO;

TEST(Native_Random, straight_line_sequences_match_the_interpreter) {
    Gen g(20261219);
    harness::Native n;
    straight_line::differential(
        g, 12, 250, "native",
        [&](harness::Placed& p, uint32_t hi) {
            n = harness::build(p.funcs, p.labels);
            EXPECT_EQ(n.undecoded, "");
            EXPECT_EQ(n.loaded.error, "");
            if (!n.undecoded.empty() || !n.loaded.error.empty()) return false;
            harness::install(n, CODE, hi);
            return true;
        },
        [&] { harness::release(n); });
}
