/*
 * Checks how machine code is placed in executable memory: its size is rounded up to units of
 * 0x10000 bytes, the mapping runs, refuses writes and disappears on unmapping, and import
 * addresses are stored as 64-bit slots that the code can load relative to itself.
 */
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/core_code.h"

namespace {

bool page_mapped(const void* p) {
    // mincore fails for an address range that is not mapped, so its return value alone is the
    // answer and the residency byte goes unread. It also demands a page-aligned start, hence the
    // mask.
    unsigned char v;
    void* page = reinterpret_cast<void*>(reinterpret_cast<uintptr_t>(p) & ~uintptr_t(4095));
    return mincore(page, 4096, &v) == 0;
}

TEST(Code, RoundsToWholeUnits) {
    EXPECT_EQ(core::code_round(0), 0u);
    EXPECT_EQ(core::code_round(1), 0x10000u);
    EXPECT_EQ(core::code_round(0x10000), 0x10000u);
    EXPECT_EQ(core::code_round(0x10001), 0x20000u);
}

TEST(Code, OneByteMapsWholeUnitThatRunsAndCannotBeWritten) {
    const uint8_t ret = 0xC3;
    void* p = core::map_code({&ret, 1});
    uint8_t* b = static_cast<uint8_t*>(p);
    EXPECT_EQ(b[0], 0xC3);
    EXPECT_TRUE(page_mapped(b + 0xFFFF));
    EXPECT_EQ(b[0xFFFF], 0);
    reinterpret_cast<void (*)()>(p)();
    // The write happens in the death test's child process, so this process still holds the mapping
    // that the next lines remove.
    EXPECT_DEATH(b[1] = 1, "");
    core::unmap_code(p);
    EXPECT_FALSE(page_mapped(b));
}

TEST(Code, ImportSlotsAreFilledLittleEndianAndReachable) {
    // mov rax, [rip + 9]; ret; then padding up to the slots at offset 16.
    uint8_t code[16] = {0x48, 0x8B, 0x05, 0x09, 0x00, 0x00, 0x00, 0xC3};
    const uint64_t imports[2] = {0x1122334455667788ull, 0xCAFEF00DDEADBEEFull};
    // The mov is 7 bytes long and its displacement counts from its end: 7 + 9 = 16, the first
    // slot.
    void* p = core::map_code(code, imports, 16);
    const uint8_t* b = static_cast<const uint8_t*>(p);
    for (int i = 0; i < 8; i++) {
        EXPECT_EQ(b[16 + i], uint8_t(imports[0] >> (8 * i)));
        EXPECT_EQ(b[24 + i], uint8_t(imports[1] >> (8 * i)));
    }
    EXPECT_EQ(reinterpret_cast<uint64_t (*)()>(p)(), imports[0]);
    core::unmap_code(p);
}

TEST(Code, ImportTableThatDoesNotFitStops) {
    const uint8_t ret = 0xC3;
    const uint64_t imports[2] = {1, 2};
    // One unit is mapped and the table starts 8 bytes before its end, but two slots need 16.
    EXPECT_DEATH(core::map_code({&ret, 1}, imports, 0x10000 - 8), "do not fit");
}

}  // namespace
