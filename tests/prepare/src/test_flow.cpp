/*
 * Calls the preparation tool's argument parser, progress printer, game match and executable check
 * directly and compares exact results. The parsing cases go through parse, which turns a list of
 * strings into a mutable argv. The limits test loads a built ELF file, damages one field with put,
 * compares the whole message and restores the field before the next step. That order matters,
 * since a field left damaged would decide the next answer.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "prepare/src/src.h"

namespace {

using prepare::src::Args;

// The strings are taken by value so that argv can point at writable characters that live until
// parse_args returns. The array has no closing null pointer, so argc alone marks its end.
Args parse(std::vector<std::string> words) {
    std::vector<char*> argv;
    std::string prog = "Zandolin2Prepare";
    argv.push_back(prog.data());
    for (auto& w : words) argv.push_back(w.data());
    return prepare::src::parse_args(int(argv.size()), argv.data());
}

TEST(Args, FlagsValuesAndCleaning) {
    struct Case {
        std::vector<std::string> words;
        const char* data;
        const char* game;
    };
    // A flag does not take a following word that starts with a dash: in "--disc --game /g" the
    // disc stays empty and --game still gets its value. The later of two settings wins, and quotes
    // are removed as a pair, so a lone one stays.
    const Case cases[] = {
        {{"--data", "/d", "--game", "/g.iso"}, "/d", "/g.iso"},
        {{"--user-dir=/u", "--disc=/x.cue"}, "/u", "/x.cue"},
        {{"--data", "-x"}, "", ""},
        {{"--game=/a", "--data"}, "", "/a"},
        {{"--data=/one", "--data", "/two"}, "/two", ""},
        {{"--data= \t\"/q d\"  "}, "/q d", ""},
        {{"--data", "\"/open"}, "\"/open", ""},
        {{"--data", "\"\""}, "", ""},
        {{"--data", "\""}, "\"", ""},
        {{"--datax=/no", "-data=/no", "--DATA=/no", "/loose"}, "", ""},
        {{"--disc", "--game", "/g"}, "", "/g"},
    };
    for (const Case& c : cases) {
        Args a = parse(c.words);
        EXPECT_EQ(a.data_dir, c.data) << c.words[0];
        EXPECT_EQ(a.game_path, c.game) << c.words[0];
    }
}

TEST(Flow, ProgressPrintsThreeDecimals) {
    testing::internal::CaptureStdout();
    prepare::src::progress(0.05, "Opening disc image");
    prepare::src::progress(1.0, "Setup complete");
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "progress 0.050 Opening disc image\nprogress 1.000 Setup complete\n");
}

TEST(Flow, RightGameBySerialOrBootName) {
    EXPECT_TRUE(prepare::src::right_game("ABCD-12345", "OTHER.ELF"));
    EXPECT_TRUE(prepare::src::right_game("", "ABCD_123.45"));
    EXPECT_FALSE(prepare::src::right_game("SLUS-20123", "SLUS_201.23"));
    EXPECT_FALSE(prepare::src::right_game("", "."));
}

std::vector<uint8_t> plain_elf() {
    std::ifstream f(std::string(ZL_BUILD_DIR) + "/recomp_mips/plain.elf", std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
}

// Stores the low bytes of v little-endian. There is no range check, so at + bytes must stay within
// b.
void put(std::vector<uint8_t>& b, size_t at, uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) b[at + i] = uint8_t(v >> (8 * i));
}

// The end-to-end runs give every reason from a disc; these are the limits.
TEST(Flow, ValidateElfLimits) {
    std::vector<uint8_t> b = plain_elf();
    // A file that cannot be opened gives an empty vector, so stop here before the fixed offsets
    // below index into it.
    ASSERT_GT(b.size(), 1000u);
    EXPECT_EQ(prepare::src::validate_elf(b), "");
    uint32_t shoff = prepare::src::read_u32(b, 0x20);
    uint32_t shnum = b[0x30] | b[0x31] << 8;
    // A 40-byte entry passes the header check (the file's own entries are 40).
    EXPECT_EQ(b[0x2E], 40);
    // Offsets near 4 GiB do not wrap around into the file.
    put(b, 0x20, 0xFFFFFFF0u, 4);
    // The end is summed in 64 bits: with 5 sections, 4294967280 + 200 is 4294967480, while a
    // 32-bit sum would wrap to 184 and seem to lie inside the file.
    EXPECT_EQ(prepare::src::validate_elf(b),
              "truncated ELF section table (end=" + std::to_string(0xFFFFFFF0ull + shnum * 40) + " > file=" +
                  std::to_string(b.size()) + ")");
    put(b, 0x20, shoff, 4);
    // Section 1 is the code; a no-bits section (type 8) may lie past the end.
    uint32_t text_off = prepare::src::read_u32(b, shoff + 40 + 16);
    uint32_t text_size = prepare::src::read_u32(b, shoff + 40 + 20);
    put(b, shoff + 40 + 16, 0xFFFFFFFFu, 4);
    EXPECT_EQ(prepare::src::validate_elf(b), "section 1 truncated (end=" + std::to_string(0xFFFFFFFFull + text_size) +
                                                 " > file=" + std::to_string(b.size()) + ")");
    put(b, shoff + 40 + 16, text_off, 4);
    for (uint32_t i = 2; i < shnum; ++i)
        if (prepare::src::read_u32(b, shoff + i * 40 + 4) == 8) put(b, shoff + i * 40 + 16, 0xFFFFFFFFu, 4);
    EXPECT_EQ(prepare::src::validate_elf(b), "");
}

}  // namespace
