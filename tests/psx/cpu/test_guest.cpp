// Cross-compiled MIPS I programs in the interpreter: the result table must
// equal, byte for byte, what the same code built as a Linux program prints
// under qemu-mipsel.
#include <gtest/gtest.h>

#include <cstring>

#include "tests/guest/host_tool.h"
#include "tests/psx/cpu/r3000_fixture.h"

namespace {

using namespace r3000_test;

TEST(Guest, MipsIProgramMatchesQemuByteForByte) {
    ASSERT_EQ(std::system("command -v qemu-mipsel >/dev/null"), 0) << "qemu-user is required (scripts/setup.sh)";
    // The program's exit status is its result count, so only the output tells.
    int status = 0;
    const std::string want = zl_test::run_tool("qemu-mipsel '" + guest_path("r3000_ops_linux") + "'", &status);
    ASSERT_GT(want.size(), 16000u) << "qemu gave no result table";

    reset();
    Program p = load(guest_path("r3000_ops"));
    ASSERT_EQ(p.error, "");
    const uint32_t main_addr = symbol(p, "main");
    ASSERT_NE(main_addr, 0u);
    const uint32_t n = call(main_addr);
    ASSERT_EQ(size_t(n) * 4, want.size());
    const uint8_t* got = psx::cpu::ram + (symbol(p, "results") & 0x1FFFFF);
    for (size_t k = 0; k < want.size(); k += 4) {
        uint32_t a, b;
        std::memcpy(&a, want.data() + k, 4);
        std::memcpy(&b, got + k, 4);
        ASSERT_EQ(b, a) << "result " << k / 4;
    }
    EXPECT_EQ(psx::cpu::state.r[31], int32_t(HOST_RA));
    EXPECT_EQ(psx::cpu::state.r[29], int32_t(STACK_TOP));
}

}  // namespace
