// Reproducers found in review of the SPU2 model. Each case shows one fault
// and fails until it is mended; the file is built only with
// ZL_REVIEW_REPRO=ON, so the main suite stays green meanwhile. The block
// stop case fails only in the sanitizer build, where the signed overflow
// stops the test.
#include <gtest/gtest.h>

#include "ps2/iop/spu_internal.h"
#include "tests/ps2/iop/iop_machine.h"

namespace {

using namespace ps2::iop;
using namespace iop_test;

// A block transfer's stop answers base + position in 32-bit signed
// arithmetic: an IOP address near 0x7FFFFFFF overflows it.
TEST(ReviewRepro, BlockStopNearTheTopOfTheAddressSpace) {
    fresh_iop();
    spu_block_trans(0, 3, 0x7FFFFF00, 0x400, 0x7FFFFF00u + 0x200);
    EXPECT_EQ(uint32_t(spu_block_trans(0, 2, 0, 0, 0)), 0x80000100u);
}

}  // namespace
