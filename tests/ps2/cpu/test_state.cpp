// The register record's conventions: the slot order that generated code
// relies on, the Count offset, restoring a saved record and converting a
// register file saved in MIPS order.
#include "ps2/cpu/cpu.h"

#include <gtest/gtest.h>

#include <cstring>

using namespace ps2::cpu;

namespace {

// Pins down the CPU record's byte layout and the helpers that depend on it. Registers are written
// through gpr() and read back from raw offsets in the global state, so accessor and layout check
// each other; the eight-byte copy also allows offsets that aren't multiples of eight. The Count
// test works on a local record, while the restore test overwrites the global one.
uint64_t at_position(size_t pos) {
    uint64_t v;
    memcpy(&v, reinterpret_cast<const uint8_t*>(&state) + pos, 8);
    return v;
}

TEST(State, RegistersSitAtTheirFixedPositions) {
    state = Cpu{};
    // Byte positions by MIPS number as generated code encodes them.
    const size_t pos[32] = {496, 288, 64,  80,  96,  112, 128, 144, 160, 176, 528,
                            304, 320, 336, 256, 272, 48,  208, 224, 240, 352, 368,
                            384, 400, 416, 432, 448, 464, 480, 32,  512, 192};
    // Distinct values expose swapped slots. Slots are 16 bytes wide from offset 32, so sp at 32 is
    // slot 0 and zero at 496 is slot (496 - 32) / 16 = 29.
    for (uint32_t n = 0; n < 32; n++) gpr(n)->d[0] = 0x1000 + n;
    for (uint32_t n = 0; n < 32; n++) {
        EXPECT_EQ(at_position(pos[n]), 0x1000u + n) << gpr_name[n];
        EXPECT_EQ(gpr_offset(n), pos[n]);
    }
    // Register numbers are masked to five bits: 33 & 31 = 1.
    EXPECT_EQ(gpr(33), &state.r.slot[16]);  // at
    EXPECT_EQ(gpr(0u), &state.r.slot[29]);
    EXPECT_EQ(gpr(-1), gpr(31u));          // the checked form masks the same way
    EXPECT_EQ(gpr(63), gpr(31u));
    EXPECT_EQ(gpr(size_t(34)), gpr(2u));
    EXPECT_EQ(gpr(uint8_t(29)), &state.r.slot[0]);
    state.hi.d[1] = 0x1111;
    state.lo.d[0] = 0x2222;
    state.cop0[COP0_STATUS] = 0x3333;
    EXPECT_EQ(at_position(552), 0x1111u);
    EXPECT_EQ(at_position(560), 0x2222u);
    // The cast keeps the four bytes of Status; the rest of the eight-byte read belongs to what
    // follows it.
    EXPECT_EQ(uint32_t(at_position(764)), 0x3333u);
}

TEST(State, Sx32) {
    EXPECT_EQ(sx32(0x7FFFFFFF), 0x7FFFFFFFull);
    EXPECT_EQ(sx32(0x80000000), 0xFFFFFFFF80000000ull);
    EXPECT_EQ(sx32(0), 0u);
}

TEST(State, CountRunsWithTheCycleCount) {
    Cpu c{};
    c.cycles = 123456;
    count_set(c, 0);
    c.cycles += 1000;
    EXPECT_EQ(count_get(c), 1000u);
    // Count wraps with the low word of the cycle count.
    c.cycles = 0xFFFFFF00ull;
    // Adding 0x200 carries the cycle count to 0x100000100, whose low word is 0x100 past the
    // start's wrap. Count still advances by the full 0x200, from 0x10 to 0x210.
    count_set(c, 0x10);
    c.cycles += 0x200;
    EXPECT_EQ(count_get(c), 0x210u);
    count_set(c, 0xFFFFFFFF);
    c.cycles += 1;
    EXPECT_EQ(count_get(c), 0u);
}

TEST(State, RestoreKeepsTimeAndCount) {
    Cpu saved{};
    // The time fields, the unwinding flag and Count differ between the two records, so copying any
    // of them by mistake would show. Count is derived from the cycle count, so it has to stay with
    // the live one.
    saved.cycles = 10;
    saved.next_event = 20;
    saved.unwinding = true;
    saved.cop0[COP0_COUNT] = 30;
    saved.cop0[COP0_STATUS] = 0x401;
    saved.r.slot[5].q = ~u128(0);
    saved.hi.d[1] = 7;
    saved.sa = 64;
    saved.f[3].u = 0x3F800000;
    saved.acc.u = 0x40000000;
    saved.fcr31 = FCR31_C;

    state = Cpu{};
    state.cycles = 5000;
    state.next_event = 6000;
    state.unwinding = false;
    state.cop0[COP0_COUNT] = 4000;
    // Must come back as zero: the restore replaces the whole register file and doesn't merge it.
    state.r.slot[6].d[0] = 99;
    cpu_restore(&saved);
    EXPECT_EQ(state.cycles, 5000u);
    EXPECT_EQ(state.next_event, 6000u);
    EXPECT_FALSE(state.unwinding);
    EXPECT_EQ(state.cop0[COP0_COUNT], 4000u);
    EXPECT_EQ(state.cop0[COP0_STATUS], 0x401u);
    EXPECT_EQ(state.r.slot[5].q, ~u128(0));
    EXPECT_EQ(state.r.slot[6].d[0], 0u);
    EXPECT_EQ(state.hi.d[1], 7u);
    EXPECT_EQ(state.sa, 64u);
    EXPECT_EQ(state.f[3].u, 0x3F800000u);
    EXPECT_EQ(state.acc.u, 0x40000000u);
    EXPECT_EQ(state.fcr31, FCR31_C);
}

TEST(State, RegisterFileFromMipsOrder) {
    Gpr mips[32];
    for (uint32_t i = 0; i < 32; i++) {
        mips[i].d[0] = i;
        // The complement in the upper half shows that all 128 bits move, not just the low 64.
        mips[i].d[1] = ~uint64_t(i);
    }
    Gpr_File f{};
    gpr_file_from_mips(&f, &mips);
    EXPECT_EQ(f.slot[0].d[0], 29u);   // sp
    EXPECT_EQ(f.slot[29].d[0], 0u);   // zero
    EXPECT_EQ(f.slot[10].d[0], 31u);  // ra
    for (uint32_t i = 0; i < 32; i++) {
        EXPECT_EQ(f.slot[gpr_slot[i]].d[0], i);
        EXPECT_EQ(f.slot[gpr_slot[i]].d[1], ~uint64_t(i));
    }
}

}  // namespace

