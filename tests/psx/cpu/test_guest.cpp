// Cross-compiled MIPS I programs in the interpreter: the result table must
// equal, byte for byte, what the same code built as a Linux program prints
// under qemu-mipsel.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstring>

#include "tests/psx/cpu/r3000_fixture.h"

namespace {

using namespace r3000_test;

std::vector<uint8_t> run_qemu(const std::string& elf) {
    const std::string cmd = "qemu-mipsel '" + elf + "'";
    std::vector<uint8_t> out;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return out;
    std::array<uint8_t, 4096> buf;
    size_t n;
    while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) out.insert(out.end(), buf.data(), buf.data() + n);
    pclose(p);
    return out;
}

TEST(Guest, MipsIProgramMatchesQemuByteForByte) {
    ASSERT_EQ(std::system("command -v qemu-mipsel >/dev/null"), 0) << "qemu-user is required (scripts/setup.sh)";
    const std::vector<uint8_t> want = run_qemu(guest_path("r3000_ops_linux"));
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
