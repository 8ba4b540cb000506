// The page marks that tell the rollback buffer which EE RAM pages were
// written: a native function's stores of every width and shape mark exactly
// the pages they reach, as the same function interpreted does, while its
// pages are clean (after a commit) and while they are already written.
#include <gtest/gtest.h>

#include <vector>

#include "enc.h"
#include "harness.h"
#include "ps2/mem/mem.h"

using namespace enc;
namespace cpu = ps2::cpu;
namespace mem = ps2::mem;

namespace {

constexpr uint32_t F = 0x00100000;
constexpr uint32_t WINDOW = 0x00200000;
constexpr uint32_t A0 = 4, A1 = 5, T0 = 8, RA = 31;

std::vector<uint32_t> marked() {
    std::vector<uint32_t> pages;
    mem::ram_pages_written(false, pages);
    return pages;
}

TEST(Native_Marks, StoresOfEveryWidthMarkThePagesTheyReach) {
    harness::machine_reset();
    const std::vector<uint32_t> words = {
        I(40, A0, T0, 0x0000),  // sb
        I(41, A0, T0, 0x1002),  // sh
        sw(T0, 0x2004, A0),
        sd(T0, 0x3008, A0),
        I(31, A0, T0, 0x4010),  // sq
        I(42, A0, T0, 0x5001),  // swl
        I(46, A0, T0, 0x6002),  // swr
        I(44, A0, T0, 0x7003),  // sdl
        I(45, A1, T0, 0x0005),  // sdr
        I(57, A1, 0, 0x1000),   // swc1 $f0
        I(62, A1, 1, 0x2000),   // sqc2 vf1
        I(31, A1, T0, 0x3000),  // sq through the second base
        jr(RA),
        NOP,
    };
    harness::Placed p = harness::place(F, words, {F});
    harness::Native n = harness::build(p.funcs, p.labels);
    ASSERT_EQ(n.loaded.error, "");
    harness::install(n, F, F + uint32_t(words.size() * 4));
    harness::snapshot(WINDOW, WINDOW + 0xC000);
    cpu::Cpu init{};
    init.next_event = ~0ull;
    auto set = [&](uint32_t r, uint64_t v) { init.r.slot[cpu::gpr_slot[r]].d[0] = v; };
    set(29, harness::STACK_TOP);
    set(RA, harness::RETURN_ADDRESS);
    set(A0, WINDOW);
    set(A1, WINDOW + 0x8000);
    set(T0, 0x1122334455667788ull);
    std::vector<uint32_t> want;
    for (uint32_t k = 0; k < 12; k++) want.push_back((WINDOW >> 12) + k);
    for (bool native : {false, true}) {
        for (bool clean : {true, false}) {
            SCOPED_TRACE(testing::Message() << (native ? "native" : "interpreted") << (clean ? ", clean" : ""));
            std::vector<uint32_t> ignored;
            mem::ram_pages_written(true, ignored);  // a commit: every page clean
            if (!clean) {
                // Written already this frame: the stores' own fast path.
                for (uint32_t k = 0; k < 12; k++) mem::wr8(WINDOW + k * 0x1000 + 0x800, 1);
            }
            harness::run(F, init, native);
            EXPECT_EQ(marked(), want);
        }
    }
    harness::release(n);
    harness::free_placed(p);
}

}  // namespace
