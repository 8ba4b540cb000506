/*
 * Checks the record of unimplemented things a guest asked for. Each call to compat_unknown adds an
 * entry or raises the count of the one with the same key; compat mode decides the return value and
 * the log line, and pausing turns recording off. Names are interned to numbers that a key carries,
 * and compat_kind_name turns a key back into text.
 */
#include <gtest/gtest.h>

#include "core/core.h"

namespace {

struct Compat : testing::Test {
    void SetUp() override {
        // The entries and both flags are shared by the whole process, so they are put back before
        // each test.
        core::compat_reset();
        core::compat_mode = false;
        core::compat_paused = false;
    }
};

TEST_F(Compat, OneEntryPerThingLoggedOnceInCompatMode) {
    core::compat_mode = true;
    testing::internal::CaptureStderr();
    EXPECT_TRUE(core::compat_unknown(3, uint32_t(-7), 0, 0x100, 0x200, 0));
    // Same kind and key as the call before, so it adds no line and no entry; the count becomes 2
    // while pc, ra and client stay those of the first call.
    EXPECT_TRUE(core::compat_unknown(3, uint32_t(-7), 0, 0x300, 0x400, 0x55));
    EXPECT_TRUE(core::compat_unknown(4, 0x80000001, 0, 0x10, 0x20, 0xABC));
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err,
              "compat stub: syscall -7 (pc 00000100 ra 00000200)\n"
              "compat stub: SIF server 80000001 (pc 00000010 ra 00000020 client 00000abc)\n");
    auto notes = core::compat_notes();
    ASSERT_EQ(notes.size(), 2u);
    EXPECT_EQ(notes[0].seen.n, 2);
    EXPECT_EQ(notes[0].seen.pc, 0x100u);
    EXPECT_EQ(notes[0].seen.ra, 0x200u);
    EXPECT_EQ(notes[0].seen.client, 0u);
}

TEST_F(Compat, OffCountsSilentlyAndPausedIgnores) {
    testing::internal::CaptureStderr();
    EXPECT_FALSE(core::compat_unknown(6, 1, 0, 0, 0, 0));
    // Of the three calls just the one before this line is kept, which leaves one entry with a
    // count of 1.
    core::compat_paused = true;
    EXPECT_FALSE(core::compat_unknown(6, 1, 0, 0, 0, 0));
    EXPECT_FALSE(core::compat_unknown(6, 2, 0, 0, 0, 0));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    ASSERT_EQ(core::compat_notes().size(), 1u);
    EXPECT_EQ(core::compat_notes()[0].seen.n, 1);
}

TEST_F(Compat, DisplayNames) {
    uint32_t drv = core::compat_name("sdrdrv");
    EXPECT_EQ(core::compat_name("loadcore"), drv + 1);
    EXPECT_EQ(core::compat_name("sdrdrv"), drv);
    struct Case { uint8_t kind; uint32_t a, b; const char* name; };
    // Numbers print per kind: signed for a syscall, hex for an address. A device name is read from
    // the low byte up, so 0x306d6463 gives "cdm0" and 0x6d6300, whose low byte is zero, gives an
    // empty name. Kind 32 has no text.
    for (Case c : {Case{0, 0x3c, 0, "BIOS A(3ch)"}, {3, uint32_t(-1), 0, "syscall -1"},
                   {5, 0x80000597, 3, "SIF server 80000597 fno 3"}, {7, drv, 4, "IOP sdrdrv fno 4"},
                   {8, drv + 1, 0, "IOP import loadcore"}, {8, drv + 1, 0x101, "IOP import loadcore version 101"},
                   {14, 0x12, 5, "IOP libsd fno 5 id 0012"}, {17, 0x306d6463, 0, "IOP ioman device \"cdm0\""},
                   {17, 0x6d6300, 0, "IOP ioman device \"\""}, {18, 0x1234, uint32_t(-2), "IOP server 00001234 fno -2"},
                   {23, 5, 0, "IOP cdvdman callback 00000005 blocked"},
                   {23, 5, 2, "IOP cdvdman callback 00000005 code 2 dropped"},
                   {24, 9, 1, "IOP vblank handler 00000009 no room"}, {29, 1, 0x1f0, "VU1 status stale, read by EE macro at 01f0"},
                   {31, 7, 2, "VU0 status stale, read by EE CFC2 at 0002"}, {32, 1, 1, ""}}) {
        core::Compat_Key k{};
        k.kind = c.kind;
        k.a = c.a;
        k.b = c.b;
        EXPECT_EQ(core::compat_kind_name(k), c.name) << int(c.kind);
    }
}

}  // namespace
