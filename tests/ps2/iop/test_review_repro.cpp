// Reproducers found in review of the IOP module loader, its libraries and
// the SPU2 model. Each case shows one fault and fails until it is mended;
// the file is built only with ZL_REVIEW_REPRO=ON, so the main suite stays
// green meanwhile. The two signed-overflow cases (the printf total, the block
// stop) fail only in the sanitizer build, where the overflow stops the test.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>

#include "ps2/cpu/cpu_calls.h"
#include "ps2/iop/spu_internal.h"
#include "tests/ps2/iop/iop_machine.h"
#include "tests/ps2/iop/irx_fixture.h"

namespace {

namespace cpu = psx::cpu;
using namespace ps2::iop;
using namespace iop_test;

void regs(uint32_t a0, uint32_t a1 = 0, uint32_t a2 = 0, uint32_t a3 = 0) {
    cpu::state.r[4] = int32_t(a0), cpu::state.r[5] = int32_t(a1), cpu::state.r[6] = int32_t(a2),
    cpu::state.r[7] = int32_t(a3);
}

// A module image that IOP code hands to LoadModuleBuffer from memory that is
// not allocated lies where the loader places the module: the segment is
// copied over the image (overlapping memcpy) and the rest zeroed before the
// relocations are read from the image, so the module ends up unrelocated
// while the load reports success.
TEST(ReviewRepro, BufferLoadFromFreeMemoryIsRelocated) {
    fresh_iop();
    code_reset();
    cpu::state.cycles = 0;
    ASSERT_EQ(sys_alloc(uint32_t(Sys_Alloc::Low), FIXTURE_BASE - SYS_FLOOR, 0), SYS_FLOOR);
    const std::vector<uint8_t> image = fixture_bytes("zuser.irx");
    const std::vector<uint8_t> want = fixture_bytes("zuser.atbase.bin");
    // The same image away from where it is placed loads as the linker's
    // image at that base (the import stubs stay: no library registered).
    std::memcpy(cpu::ram + 0x180000, image.data(), image.size());
    const int32_t away = module_buffer_load(0x180000);
    ASSERT_GE(away, 3);
    ASSERT_EQ(uint32_t(module_find(away)->base), FIXTURE_BASE);
    ASSERT_EQ(std::memcmp(cpu::ram + FIXTURE_BASE, want.data(), want.size()), 0);
    ASSERT_EQ(module_unload(away), away);
    // Now from free memory at the address it is placed at.
    std::memcpy(cpu::ram + FIXTURE_BASE, image.data(), image.size());
    const int32_t id = module_buffer_load(FIXTURE_BASE);
    ASSERT_GE(id, 3);
    const Iop_Module* m = module_find(id);
    ASSERT_NE(m, nullptr);
    ASSERT_EQ(uint32_t(m->base), FIXTURE_BASE);
    EXPECT_EQ(std::memcmp(cpu::ram + FIXTURE_BASE, want.data(), want.size()), 0);
}

// A block transfer's stop answers base + position in 32-bit signed
// arithmetic: an IOP address near 0x7FFFFFFF overflows it.
TEST(ReviewRepro, BlockStopNearTheTopOfTheAddressSpace) {
    fresh_iop();
    spu_block_trans(0, 3, 0x7FFFFF00, 0x400, 0x7FFFFF00u + 0x200);
    EXPECT_EQ(uint32_t(spu_block_trans(0, 2, 0, 0, 0)), 0x80000100u);
}

}  // namespace
