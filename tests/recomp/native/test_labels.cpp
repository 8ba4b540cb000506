// Labels, alignment, jump records and the patch rule of every branch kind.
#include <gtest/gtest.h>

#include "native_test_util.h"

using namespace native_test;

// Builds small Asm buffers and checks the exact bytes and records that come out, from label
// numbering to resolved jumps. A label is an index into a.labels that holds -1 until bind stores
// the current code position. jump emits a zero field and adds a record to a.branches, and after
// lay_out those fields hold real distances. The patch tests skip that path and hand patch a Branch
// directly, so long distances need no megabytes of code. Misuse ends the process with a message,
// hence the death tests.
TEST(Labels, NumberedAcrossTheFile) {
    Asm a = make();
    EXPECT_EQ(new_label(a), 0);
    EXPECT_EQ(new_label(a), 1);
    EXPECT_EQ(new_label(a), 2);
    EXPECT_EQ(a.labels, (std::vector<int64_t>{-1, -1, -1}));
    emit8(a, 0x90);
    bind(a, 1);
    EXPECT_EQ(a.labels, (std::vector<int64_t>{-1, 1, -1}));
}

// Both bind and jump check the label against the labels made so far, so label 0 is already out of
// range in a fresh Asm.
TEST(Labels, BindingTwiceStops) {
    EXPECT_DEATH(
        {
            Asm a = make();
            const Label l = new_label(a);
            bind(a, l);
            bind(a, l);
        },
        "native: label bound twice");
    EXPECT_DEATH(
        {
            Asm a = make();
            bind(a, 3);
        },
        "native: label 3 out of range");
    EXPECT_DEATH(
        {
            Asm a = make();
            jump(a, -1, 0);
        },
        "native: label 0 out of range");
}

TEST(Labels, AlignCode) {
    Asm a = make();
    align_code(a);
    EXPECT_EQ(a.code.size(), 0u);
    // The position before padding is recorded even when no padding was needed. The second call
    // starts at 1, pads to 16 and records 1.
    EXPECT_EQ(a.aligns, (std::vector<int64_t>{0}));
    emit8(a, 0x90);
    align_code(a);
    EXPECT_EQ(a.code.size(), 16u);
    EXPECT_EQ(a.code[1], 0xCC);
    EXPECT_EQ(a.code[15], 0xCC);
    EXPECT_EQ(a.aligns, (std::vector<int64_t>{0, 1}));
    // AArch64 pads with NOP words and records nothing.
    Asm b = make(arm64);
    emit32(b, 0);
    align_code(b);
    EXPECT_EQ(b.code.size(), 16u);
    EXPECT_EQ(code_get32(b, 4), 0xD503201Fu);
    EXPECT_EQ(code_get32(b, 12), 0xD503201Fu);
    EXPECT_TRUE(b.aligns.empty());
}

TEST(Labels, AlignAndBindForgetRdx) {
    Asm a = make();
    imp_load(a, Reg::A, "vu.q", 0, Width::B32, false);
    EXPECT_EQ(a.imp_in_reg, 1);
    align_code(a);
    EXPECT_EQ(a.imp_in_reg, 0);
    // Loaded again because align_code has just cleared imp_in_reg; otherwise the check after
    // call_imp would pass without the call clearing anything.
    imp_load(a, Reg::A, "vu.q", 0, Width::B32, false);
    EXPECT_EQ(a.imp_in_reg, 1);
    call_imp(a, "f");
    EXPECT_EQ(a.imp_in_reg, 0);
}

TEST(Labels, JumpRecords) {
    Asm a = make();
    emit8(a, 0x90);
    const Label l = new_label(a);
    jump(a, -1, l);
    jump(a, 5, l);
    ASSERT_EQ(a.branches.size(), 2u);
    // A record points at the four-byte field, not the opcode: E9 sits at 1 and its field at 2, 0F
    // 85 at 6 and 7 and its field at 8.
    EXPECT_EQ(a.branches[0].at, 2);
    EXPECT_EQ(a.branches[0].label, l);
    EXPECT_EQ(a.branches[0].kind, BRANCH_JMP);
    EXPECT_EQ(a.branches[1].at, 8);
    EXPECT_EQ(a.branches[1].kind, BRANCH_JCC);
    EXPECT_EQ(hex(a.code), "90 E9 00 00 00 00 0F 85 00 00 00 00");
}

// Forward and backward jumps land where Capstone says they go.
TEST(Labels, ForwardAndBackward) {
    Asm a = make();
    const Label back = new_label(a);
    const Label fwd = new_label(a);
    bind(a, back);
    emit8(a, 0x90);
    br_zero(a, Reg::A, fwd, true);
    jmp(a, back);
    // The code before the filler is 1 + 2 + 6 + 5 = 14 bytes, so fwd is bound at 214. The forward
    // distance, 214 - 9 = 205, would not fit a signed byte.
    for (int i = 0; i < 200; i++) emit8(a, 0x90);
    bind(a, fwd);
    jmp(a, fwd);
    lay_out(a);
    const auto lines = decode(a, 0, 14);
    ASSERT_GE(lines.size(), 4u);
    EXPECT_EQ(lines[1], "test eax, eax");
    EXPECT_EQ(lines[2], "jne 214");
    EXPECT_EQ(lines[3], "jmp 0");
    EXPECT_EQ(decode(a, 214, 219).back(), "jmp 214");
}

// x86 distances count from the end of the four-byte field, so at 4 and target 100 give 92. AArch64
// distances count from the instruction itself, in words, and the other bits of `before` must
// survive.
struct Patch_Case {
    const char* name;
    uint8_t kind;
    int64_t at;
    int64_t target;
    uint32_t before;  // the word at `at` before patching
    uint32_t after;
};

TEST(Labels, PatchRules) {
    const Patch_Case cases[] = {
        {"rel32 forward", BRANCH_REL32, 4, 100, 0, 100 - 8},
        {"rel32 backward", BRANCH_REL32, 40, 0, 0, uint32_t(-44)},
        {"jmp", BRANCH_JMP, 1, 0x1000, 0, 0x1000 - 5},
        {"jcc", BRANCH_JCC, 2, 2, 0, uint32_t(-4)},
        {"b forward", BRANCH_A64_B, 8, 8 + 4 * 1000, 0x14000000, 0x14000000 | 1000},
        {"bl backward", BRANCH_A64_B, 400, 0, 0x94000000, 0x94000000 | (uint32_t(-100) & 0x3FFFFFF)},
        {"b at +128 MiB - 4", BRANCH_A64_B, 0, (1 << 27) - 4, 0x14000000, 0x14000000 | 0x1FFFFFF},
        {"b at -128 MiB", BRANCH_A64_B, 1 << 27, 0, 0x14000000, 0x14000000 | 0x2000000},
        {"cbz forward", BRANCH_A64_19, 4, 4 + 4 * 3, 0x34000009, 0x34000009 | 3 << 5},
        {"b.cond backward", BRANCH_A64_19, 64, 0, 0x54000003, 0x54000003 | ((uint32_t(-16) << 5) & 0xFFFFE0)},
        {"b.cond at +1 MiB - 4", BRANCH_A64_19, 0, (1 << 20) - 4, 0x54000000, 0x54000000 | 0x3FFFF << 5},
    };
    for (const Patch_Case& c : cases) {
        Asm a = make();
        for (int i = 0; i < 64; i++) emit32(a, 0);
        const int64_t at = c.at % 200;  // keep the field inside the buffer; the rule sees the real distance
        const int64_t shift = c.at - at;
        code_put32(a, at, c.before);
        // Moving field and target by the same shift keeps their distance. For "bl backward", 400
        // becomes 0 and the target becomes -400, still -100 words.
        patch(a, Branch{at, 0, c.kind}, c.target - shift);
        EXPECT_EQ(code_get32(a, at), c.after) << c.name;
    }
}

TEST(Labels, PatchShortAndAdrp) {
    Asm a = make();
    for (int i = 0; i < 16; i++) emit32(a, 0);
    // The distance counts from the byte after the field, here 2, so these two targets reach the
    // limits 127 and -128.
    patch(a, Branch{1, 0, BRANCH_SHORT}, 2 + 127);
    EXPECT_EQ(a.code[1], 0x7F);
    patch(a, Branch{1, 0, BRANCH_SHORT}, 2 - 128);
    EXPECT_EQ(a.code[1], 0x80);
    EXPECT_EQ(a.code[2], 0);  // only the one byte

    // ADRP at 0x1000 with an LDR after it, slot at 0x5238: page delta 4.
    Asm b = make();
    b.code.resize(0x1010);
    code_put32(b, 0x1000, 0x90000010);
    code_put32(b, 0x1004, 0xF9400210);
    patch(b, Branch{0x1000, 0, BRANCH_A64_ADRP}, 0x5238);
    // The delta is split: its low two bits go to bit 29 and the rest to bit 5, so 4 gives 0 and 1.
    EXPECT_EQ(code_get32(b, 0x1000), 0x90000010u | 0u << 29 | 1u << 5);
    // The LDR offset is stored in units of 8 bytes from bit 10: 0x238 / 8 = 0x47, and 0x47 << 10
    // equals 0x238 << 7.
    EXPECT_EQ(code_get32(b, 0x1004), 0xF9400210u | (0x238u & 0xFF8) << 7);
    // A negative delta of -3 pages: low bits 01, high bits all ones.
    code_put32(b, 0x1000, 0x90000010);
    code_put32(b, 0x1004, 0xF9400210);
    // The target lies in page -2, since pages round down, and -2 - 1 = -3. Rounding towards zero
    // would give page -1 and a wrong delta.
    patch(b, Branch{0x1000, 0, BRANCH_A64_ADRP}, -0x2000 + 0x10);
    const uint32_t d = uint32_t(-3);
    EXPECT_EQ(code_get32(b, 0x1000), 0x90000010u | (d & 3) << 29 | ((d >> 2) & 0x7FFFF) << 5);
}

// The targets lie just past what each field can hold, such as 128 and -129 for the signed byte.
// The ADRP case emits two words because patch also fills in the LDR after it, and 4 GiB is 2^20
// pages, one more than a signed 21-bit delta reaches.
TEST(Labels, PatchOutOfRangeStops) {
    EXPECT_DEATH(
        {
            Asm a = make();
            emit32(a, 0);
            patch(a, Branch{0, 0, BRANCH_SHORT}, 1 + 128);
        },
        "native: short jump out of range");
    EXPECT_DEATH(
        {
            Asm a = make();
            emit32(a, 0);
            patch(a, Branch{0, 0, BRANCH_SHORT}, 1 - 129);
        },
        "native: short jump out of range");
    EXPECT_DEATH(
        {
            Asm a = make();
            emit32(a, 0);
            patch(a, Branch{0, 0, BRANCH_A64_B}, 1 << 27);
        },
        "native: branch out of range \\(\\+-128 MiB\\) at 0 to 134217728, code 4 bytes");
    EXPECT_DEATH(
        {
            Asm a = make();
            emit32(a, 0);
            patch(a, Branch{0, 0, BRANCH_A64_19}, 1 << 20);
        },
        "native: branch out of range");
    EXPECT_DEATH(
        {
            Asm a = make();
            emit32(a, 0);
            emit32(a, 0);
            patch(a, Branch{0, 0, BRANCH_A64_ADRP}, int64_t(1) << 32);
        },
        "native: import out of range");
}
