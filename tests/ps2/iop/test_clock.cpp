// The IOP clock follows the EE's at one eighth and never goes back; with
// nothing due on the IOP the EE is never interrupted for it.
#include <gtest/gtest.h>

#include "ps2/cpu/cpu.h"
#include "tests/ps2/iop/iop_machine.h"

namespace {

namespace cpu = psx::cpu;
using namespace ps2::iop;

TEST(IopClock, CatchUpRaisesToAnEighthAndNeverLowers) {
    iop_test::fresh_iop();
    EXPECT_EQ(iop_catch_up(8 * 1000 + 7), 0u);
    EXPECT_EQ(cpu::state.cycles, 1000) << "an EE time that is not a multiple of 8 rounds down";
    EXPECT_EQ(iop_catch_up(8 * 999), 1000u);
    EXPECT_EQ(cpu::state.cycles, 1000);
    cpu::state.cycles = 5000;  // the IOP ran ahead of the EE
    EXPECT_EQ(iop_catch_up(8 * 4000), 5000u);
    EXPECT_EQ(cpu::state.cycles, 5000);
}

TEST(IopClock, AnEmptyIopIsNeverDue) {
    iop_test::fresh_iop();
    EXPECT_EQ(iop_wake_ee, ~0ull);
    EXPECT_EQ(iop_next_event(), ~0ull);
    ps2::cpu::state.next_event = 123456;
    iop_schedule_event();
    EXPECT_EQ(ps2::cpu::state.next_event, 123456u) << "nothing to lower it to";
    EXPECT_EQ(iop_next_ee(), ~0ull);
    iop_advance(8 * 36864000ull);
    EXPECT_EQ(cpu::state.cycles, 36864000) << "one second of EE time is one second of IOP time";
    EXPECT_EQ(iop_wake_ee, ~0ull);
}

}  // namespace
