/*
 * Checks the ELF loader against executables and disc images from the build directory, and against
 * flat binaries made from the same programs. Intact files go through load_elf. For broken or
 * unusual ones, a test reads a good ELF into a byte vector, patches header fields in place with
 * put32 and hands the bytes to image_from_bytes. Loader failures end the process, so those cases
 * run as death tests that match the exit code and the text on stderr.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>

#include "recomp/mips/mips.h"

namespace {

using recomp::mips::Gen_Run;
using recomp::mips::Image;

const std::string ELVES = std::string(ZL_BUILD_DIR) + "/recomp_mips/";
const std::string DISCS = std::string(ZL_BUILD_DIR) + "/discs/";

// A file that can't be opened is recorded as a failure but doesn't stop the test: the caller gets
// an empty vector.
std::vector<uint8_t> read_file(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    EXPECT_TRUE(f) << path;
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
}

// A load that fails exits the whole process with status 1, so calls expected to fail must sit
// inside EXPECT_EXIT.
Image load_exe(const std::string& path) {
    Gen_Run run{"test", {{"exe", path}}};
    return recomp::mips::load_elf(run);
}

// Stores v least significant byte first: 0x30000000 becomes 00 00 00 30. There is no bounds check,
// so at + 3 must lie inside b.
void put32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = uint8_t(v >> (8 * i));
}
uint32_t get32(const std::vector<uint8_t>& b, size_t at) {
    // Each byte is widened to uint32_t before its shift; left as a promoted int, a byte of 0x80 or
    // more shifted by 24 would not fit.
    return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 | uint32_t(b[at + 3]) << 24;
}
uint32_t get16(const std::vector<uint8_t>& b, size_t at) { return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8; }
// Offset of section header i in an ELF file's bytes.
size_t section_header(const std::vector<uint8_t>& b, int i) { return get32(b, 0x20) + size_t(i) * get16(b, 0x2E); }
// Index of the section with this name.
int section_index(const std::vector<uint8_t>& b, const char* name) {
    // The halfword at 0x32 is the index of the section holding the section names, and offset 16 in
    // its header is where those names start in the file. The first word of every section header is
    // an offset from there.
    size_t str = get32(b, section_header(b, int(get16(b, 0x32))) + 16);
    for (int i = 0; i < int(get16(b, 0x30)); ++i)
        if (std::strcmp(reinterpret_cast<const char*>(b.data() + str + get32(b, section_header(b, i))), name) == 0)
            return i;
    ADD_FAILURE() << name;
    // Index 0 is ELF's null section, so a caller goes on with a harmless index while the test is
    // already marked as failed.
    return 0;
}

// The end of the image: the highest end of a section in the entry's region.
uint32_t region_end(const Image& img) {
    uint32_t end = 0;
    // A section belongs when its start shares the top 8 address bits with the entry. With entry
    // 0x00100000, 0x00180000 differs by 0x80000 and counts, while 0x20000000 differs by 0x20100000
    // and doesn't. Only the start is tested, so a section may end beyond the region. With no match
    // the result is 0.
    for (const auto& s : img.sections)
        if ((s.addr ^ img.entry) <= 0xFFFFFF) end = std::max(end, s.addr + s.size);
    return end;
}

// The image covers what objcopy's flat binary holds, then the zero-filled
// data above it.
void expect_matches_objcopy(const Image& img, const std::string& bin_path) {
    uint32_t bss_end = region_end(img);
    std::vector<uint8_t> bin = read_file(ELVES + bin_path);
    // An empty file would make the comparison below pass without comparing anything.
    ASSERT_FALSE(bin.empty());
    EXPECT_EQ(img.base, 0x00100000u);
    ASSERT_EQ(img.mem.size(), bss_end - img.base);
    // The three-iterator std::equal reads bin.size() bytes from the image unchecked, so the image
    // must be at least that long. A failed ASSERT leaves only this helper; the calling test
    // carries on.
    ASSERT_GE(img.mem.size(), bin.size());
    EXPECT_TRUE(std::equal(bin.begin(), bin.end(), img.mem.begin()));
    for (size_t i = bin.size(); i < img.mem.size(); ++i) ASSERT_EQ(img.mem[i], 0) << i;
}

TEST(Image, PlainExecutableEqualsObjcopyImage) {
    Image img = load_exe(ELVES + "plain.elf");
    EXPECT_EQ(img.entry, 0x00100000u);
    EXPECT_EQ(img.name, ELVES + "plain.elf");
    EXPECT_EQ(img.unpacked_entry, 0u);
    std::vector<std::string> names;
    for (auto& s : img.sections) names.push_back(s.name);
    EXPECT_EQ(names, (std::vector<std::string>{".text", ".rodata", ".reginfo", ".MIPS.abiflags", ".data", ".bss", ".stack"}));
    // The zero-filled sections lie above the code: the image reaches their end.
    const auto* bss = recomp::mips::find_section(img, ".stack");
    ASSERT_TRUE(bss);
    // The section has a size but no bytes of its own; its range in the image is zero fill.
    EXPECT_TRUE(bss->data.empty());
    EXPECT_EQ(region_end(img), bss->addr + bss->size);
    expect_matches_objcopy(img, "plain.bin");
    EXPECT_EQ(recomp::mips::find_section(img, ".unpacked"), nullptr);
    EXPECT_EQ(recomp::mips::find_section(img, ".symtab"), nullptr);
}

TEST(Image, SectionOutsideTheEntrysRegionIsListedButNotMapped) {
    Image img = load_exe(ELVES + "far.elf");
    const auto* far = recomp::mips::find_section(img, ".far");
    ASSERT_TRUE(far);
    EXPECT_EQ(far->addr, 0x20000000u);
    // The bytes are still kept with the section, although its address is outside the image.
    ASSERT_EQ(far->data.size(), 16u);
    EXPECT_EQ(far->data[0], 0x01);
    expect_matches_objcopy(img, "far.bin");
}

TEST(Image, NothingInTheEntrysRegionGivesAnEmptyImage) {
    std::vector<uint8_t> b = read_file(ELVES + "plain.elf");
    // Offset 0x18 of the ELF header is the entry address. None of the sections starts in the
    // region of 0x30000000, so nothing is mapped, yet they all stay listed.
    put32(b, 0x18, 0x30000000u);
    Image img = recomp::mips::image_from_bytes("elsewhere", b);
    EXPECT_EQ(img.base, 0x30000000u);
    EXPECT_TRUE(img.mem.empty());
    EXPECT_TRUE(recomp::mips::find_section(img, ".text"));
}

TEST(Image, SharedNameFindsTheEarlierSection) {
    std::vector<uint8_t> b = read_file(ELVES + "plain.elf");
    // Give .rodata (section 2) the name of .text (section 1).
    put32(b, section_header(b, 2), get32(b, section_header(b, 1)));
    Image img = recomp::mips::image_from_bytes("renamed", b);
    const auto* s = recomp::mips::find_section(img, ".text");
    ASSERT_TRUE(s);
    // Both sections now have the same name, so only the address of the result tells which one was
    // found. Header 1 is sections[0] because the null header isn't listed.
    EXPECT_EQ(s, &img.sections[0]);
    EXPECT_EQ(img.sections[1].name, ".text");
}

TEST(Image, ExecutableFromTheDisc) {
    std::string disc = DISCS + "mips_image.iso";
    Image img = recomp::mips::load_elf(Gen_Run{"test", {{"disc", disc}}});
    EXPECT_EQ(img.name, disc + ":ABCD_123.45");
    EXPECT_EQ(img.mem, load_exe(ELVES + "plain.elf").mem);
    // With both options the executable is a file on the disc, not a host file.
    Image other = recomp::mips::load_elf(Gen_Run{"test", {{"disc", DISCS + "mips_image-mode2.cue"}, {"exe", "BIN/OTHER.ELF"}}});
    EXPECT_EQ(other.name, DISCS + "mips_image-mode2.cue:BIN/OTHER.ELF");
    EXPECT_TRUE(recomp::mips::find_section(other, ".far"));
}

TEST(Image, FailuresStopWithTheirMessages) {
    std::string disc = DISCS + "mips_image.iso";
    std::string nocnf = DISCS + "mips_nocnf.iso";
    // EXPECT_EXIT runs its statement in a child process and matches stderr. Patterns with a
    // leading ^ also demand that nothing is printed before the message; the others leave it out
    // because the message starts with the build path.
    EXPECT_EXIT(recomp::mips::load_elf(Gen_Run{"prepare", {}}), testing::ExitedWithCode(1), "^prepare: no exe option\n$");
    EXPECT_EXIT(load_exe("/nonexistent/x.elf"), testing::ExitedWithCode(1),
                "^/nonexistent/x.elf: No such file or directory\n$");
    EXPECT_EXIT(load_exe(ELVES + "plain.bin"), testing::ExitedWithCode(1), "plain.bin: not an ELF file\n$");
    EXPECT_EXIT(recomp::mips::load_elf(Gen_Run{"t", {{"disc", ELVES + "plain.elf"}}}), testing::ExitedWithCode(1),
                "plain.elf: not a disc image\n$");
    EXPECT_EXIT(recomp::mips::load_elf(Gen_Run{"t", {{"disc", nocnf}}}), testing::ExitedWithCode(1),
                "mips_nocnf.iso: no SYSTEM.CNF naming the executable\n$");
    EXPECT_EXIT(recomp::mips::load_elf(Gen_Run{"t", {{"disc", disc}, {"exe", "NOPE.ELF"}}}),
                testing::ExitedWithCode(1), "mips_image.iso:NOPE.ELF: not found\n$");
}

TEST(Image, FatalWritesTheLogHookFirst) {
    // The hook is set inside the statement, so the change stays in the child process and other
    // tests don't see it. It gets the formatted message without the newline, before the same text
    // goes to stderr.
    EXPECT_EXIT(
        {
            recomp::mips::fatal_log = [](std::string_view m) { std::fprintf(stderr, "log<%.*s>\n", int(m.size()), m.data()); };
            recomp::mips::fatal("%s: %d", "x", 7);
        },
        testing::ExitedWithCode(1), "^log<x: 7>\nx: 7\n$");
}

// The image is bounded by the console's RAM: a section table that would need
// more is refused before anything is allocated, with every sum in 64 bits.
TEST(Image, SectionsBeyondConsoleRamAreRefused) {
    EXPECT_EXIT(load_exe(ELVES + "huge.elf"), testing::ExitedWithCode(1),
                "huge.elf: sections span [0-9]+ bytes from 0x00100000, more than the console's 32 MiB of RAM\n$");
    std::vector<uint8_t> b = read_file(ELVES + "plain.elf");
    // A no-bits section whose size wraps its address around 4 GiB.
    const int bss = section_index(b, ".bss"), stack = section_index(b, ".stack");
    // Offset 20 of a section header is the size. In 32 bits, a start of 0x00101000 plus this size
    // would wrap to 0x00100FF0, just below the start, and look small.
    put32(b, section_header(b, bss) + 20, 0xFFFFFFF0u);
    EXPECT_EXIT(recomp::mips::image_from_bytes("wrap", b), testing::ExitedWithCode(1),
                "^wrap: sections span [0-9]+ bytes from 0x00100000, more than the console's 32 MiB of RAM\n$");
    // Exactly 32 MiB is still an image.
    b = read_file(ELVES + "plain.elf");
    uint32_t stack_addr = get32(b, section_header(b, stack) + 12);
    // Makes the last section end at 0x02100000, which is 0x2000000 bytes above the base of
    // 0x00100000: the limit itself is allowed.
    put32(b, section_header(b, stack) + 20, 0x100000 + 0x2000000 - stack_addr);
    Image img = recomp::mips::image_from_bytes("full", b);
    EXPECT_EQ(img.mem.size(), 0x2000000u);
}

TEST(Image, DataPastTheFileIsRefused) {
    std::vector<uint8_t> b = read_file(ELVES + "plain.elf");
    // Offset 16 is where the section's data starts in the file. Only 8 bytes are left after this
    // point, fewer than the section needs.
    put32(b, section_header(b, 1) + 16, uint32_t(b.size() - 8));
    EXPECT_EXIT(recomp::mips::image_from_bytes("cut", b), testing::ExitedWithCode(1),
                "^cut: section 1 truncated \\(end=[0-9]+ > file=[0-9]+\\)\n$");
    // Starts again from an unpatched copy, otherwise the truncated data could be reported instead
    // of the name.
    b = read_file(ELVES + "plain.elf");
    put32(b, section_header(b, 1), 0x7FFFFFF0u);
    EXPECT_EXIT(recomp::mips::image_from_bytes("name", b), testing::ExitedWithCode(1),
                "^name: section 1 name is outside the file\n$");
}

// One row per executable: name picks the file pk_<name>.elf, and the other fields are what loading
// it must give.
struct Packed_Case {
    const char* name;
    uint32_t load;  // 0: no ".unpacked"
    // Compared only when load is not 0; otherwise the expected unpacked entry is 0.
    uint32_t entry;
};

// Executables whose section carries a zlib stream made by Python's zlib, with
// a valid trailer and each way it can be wrong.
TEST(Image, PackedSections) {
    const std::vector<uint8_t> raw = read_file(ELVES + "packed.raw");
    const Packed_Case cases[] = {
        {"ok", 0x200000, 0x200010},   {"extra", 0x200000, 0x200010}, {"bad_adler", 0, 0},
        {"size_more", 0, 0},          {"size_less", 0, 0},           {"short_trailer", 0, 0},
        {"misaligned", 0, 0},         {"over_text", 0, 0},           {"over_self", 0, 0},
        {"other_region", 0, 0},       {"crosses_region", 0, 0},      {"beyond_ram", 0, 0},
        {"entry_past", 0, 0},         {"entry_before", 0, 0},        {"not_zlib", 0, 0},
        {"not_exec", 0, 0},           {"two", 0x200000, 0x200010},   {"first_bad", 0x300000, 0x300000},
    };
    for (const Packed_Case& c : cases) {
        // Adds the row's name to any failure message. A failed ASSERT ends the whole test, so
        // later rows are then not run.
        SCOPED_TRACE(c.name);
        Image img = load_exe(ELVES + "pk_" + c.name + ".elf");
        const auto* u = recomp::mips::find_section(img, ".unpacked");
        EXPECT_TRUE(recomp::mips::find_section(img, ".packed"));
        if (!c.load) {
            EXPECT_EQ(u, nullptr);
            EXPECT_EQ(img.unpacked_entry, 0u);
            // The packed section stays an ordinary one, copied as it is.
            EXPECT_EQ(img.base + img.mem.size(), 0x00180000u + recomp::mips::find_section(img, ".packed")->size +
                                                     (recomp::mips::find_section(img, ".packed2") ? 0x10000 : 0));
            continue;
        }
        ASSERT_TRUE(u);
        // The unpacked data is appended as a new section after those from the file.
        EXPECT_EQ(u, &img.sections.back());
        EXPECT_EQ(u->addr, c.load);
        EXPECT_EQ(u->size, raw.size());
        // The ELF write, allocate and execute bits together: 1 + 2 + 4.
        EXPECT_EQ(u->flags, 7u);
        EXPECT_EQ(img.unpacked_entry, c.entry);
        EXPECT_TRUE(std::equal(raw.begin(), raw.end(), u->data.begin(), u->data.end()));
        // Must hold before the next comparison, which reads raw.size() bytes from the image
        // without checking its end. For a load address of 0x200000 and a base of 0x100000 they
        // begin at offset 0x100000.
        ASSERT_EQ(img.base + img.mem.size(), c.load + raw.size());
        EXPECT_TRUE(std::equal(raw.begin(), raw.end(), img.mem.begin() + (c.load - img.base)));
        // The packed section is still mapped at its own address as well: 0x78 is the usual first
        // byte of a zlib stream, here 4 bytes into the section.
        EXPECT_EQ(img.mem[0x00180000 - img.base + 4], 0x78);
    }
}

}  // namespace
