// The module image reader: relocation checked against the cross linker's own
// link of the same objects at the same address, the header checks, the
// relocation rules and errors, and the library-table scan.
#include <gtest/gtest.h>

#include <cstring>

#include "ps2/iop/loader/loader.h"
#include "tests/ps2/iop/iop_machine.h"
#include "tests/ps2/iop/loader/irx_fixture.h"

namespace {

using namespace ps2::iop;
using namespace ps2::iop::loader;
using namespace iop_test;

// Gives the segment as it lies in memory before relocation: the file's bytes at offset 0, then
// zeros up to the memory size. The info must come from a parse that filled the segment fields.
std::vector<uint8_t> placed(const std::vector<uint8_t>& image, const Irx_Info& info) {
    std::vector<uint8_t> mem(std::max(info.seg_memsz, info.seg_filesz), 0);
    std::memcpy(mem.data(), image.data() + info.seg_offset, info.seg_filesz);
    return mem;
}

TEST(IrxReader, RelocatedModuleEqualsTheLinkersImageAtThatBase) {
    for (const char* mod : {"zmod", "zuser"}) {
        SCOPED_TRACE(mod);
        const std::vector<uint8_t> image = fixture_bytes(std::string(mod) + ".irx");
        const std::vector<uint8_t> want = fixture_bytes(std::string(mod) + ".atbase.bin");
        const Irx_Parse p = irx_parse(image);
        ASSERT_TRUE(p.ok);
        EXPECT_EQ(p.info.name, mod);
        ASSERT_EQ(p.info.seg_filesz, want.size());
        std::vector<uint8_t> mem = placed(image, p.info);
        const Irx_Reloc r = irx_relocate(image, mem, FIXTURE_BASE);
        EXPECT_EQ(r.error, Irx_Error::None);
        // The linker's image holds only the segment's file bytes, so the zeroed tail is cut off
        // before the comparison.
        mem.resize(want.size());
        EXPECT_TRUE(mem == want);
        EXPECT_EQ(irx_extent(image, p.info), image.size());
    }
}

TEST(IrxReader, HeaderChecks) {
    const std::vector<uint8_t> good = fixture_bytes("zmod.irx");
    struct Case {
        const char* what;
        size_t at;
        uint32_t value;
        int width;
    };
    // Each row overwrites one field of a valid image, so no other fault can cause the rejection.
    // Offsets below 52 lie in the ELF header; the two 32-byte program headers start at 52 and 84,
    // which puts header 1's virtual address at 84 + 8 = 92.
    const Case cases[] = {
        {"class 2", 4, 2, 1},           {"big-endian", 5, 2, 1},        {"type ET_EXEC", 16, 2, 2},
        {"machine 3", 18, 3, 2},        {"phentsize 16", 42, 16, 2},    {"one program header", 44, 1, 2},
        {"header 0 not module info", 52, 1, 4}, {"header 1 not loadable", 84, 2, 4},
        {"header 1 at a virtual address", 92, 0x100, 4},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> b = good;
        // Copies the low bytes of the value, which relies on a little-endian host.
        std::memcpy(b.data() + c.at, &c.value, size_t(c.width));
        const Irx_Parse p = irx_parse(b);
        EXPECT_FALSE(p.ok) << c.what;
        // A header rejected this early leaves the info empty, unlike the size failure below.
        EXPECT_EQ(p.info.seg_filesz, 0u) << c.what;
    }
    // Sizes that fail after every field was read leave the info filled.
    std::vector<uint8_t> small = good;
    // Offset 56 is the file offset field of program header 0, so m is where the module info
    // starts. Its name begins at m + 26.
    const uint32_t m = get32(good, 56);
    put32(small, m + 12, 4);
    put32(small, m + 16, 0);
    Irx_Parse p = irx_parse(small);
    EXPECT_FALSE(p.ok);
    EXPECT_EQ(p.info.name, "zmod");
    // Cut inside the name: the name ends at the end of the file.
    std::vector<uint8_t> cut(good.begin(), good.begin() + m + 29);
    // The cut at m + 29 keeps three bytes of the name, hence "zmo"; the reader must not look for a
    // terminating 0 past the end.
    p = irx_parse(cut);
    EXPECT_FALSE(p.ok);
    EXPECT_EQ(p.info.name, "zmo");
    // One byte less than the 52-byte ELF header.
    EXPECT_FALSE(irx_parse(std::vector<uint8_t>(good.begin(), good.begin() + 51)).ok);
    // Ends exactly where the name would start, so not one byte of it is present.
    EXPECT_FALSE(irx_parse(std::vector<uint8_t>(good.begin(), good.begin() + m + 26)).ok);
}

TEST(IrxReader, HiLoPairsCarryFromTheSignExtendedLowHalf) {
    // Two HI16 words then one LO16 whose half has bit 15 set: both HI16 take
    // the carry of that one LO16.
    Irx_Spec s;
    // Two lui words with high half 1, an addiu whose low half 0x9000 means -0x7000, a plain data
    // word and a jump target field of 4.
    s.seg = {0x3C010001, 0x3C020001, 0x24239000, 0x00000010, 0x00000004};
    s.text_size = 20;
    // Types 5 and 6 are the HI16 and LO16 halves, 2 is a full 32-bit word and 4 is a 26-bit jump
    // target counted in words.
    s.rels = {{{0, 5}, {4, 5}, {8, 6}, {12, 2}, {16, 4}}};
    const std::vector<uint8_t> image = make_irx(s);
    const Irx_Parse p = irx_parse(image);
    ASSERT_TRUE(p.ok);
    std::vector<uint8_t> mem = placed(image, p.info);
    const uint32_t base = 0x47F00;
    ASSERT_EQ(irx_relocate(image, mem, base).error, Irx_Error::None);
    // Old target 0x10000 - 0x7000 = 0x9000; new target 0x9000 + 0x47F00 = 0x50F00.
    const uint32_t hi = get32(mem, 0) & 0xFFFF, lo = get32(mem, 8) & 0xFFFF;
    // Rebuilds the address as the CPU would, with the low half sign-extended. For 0x50F00 the
    // halves are 5 and 0x0F00; here the low half is positive, so the high half needs no extra 1.
    EXPECT_EQ((hi << 16) + uint32_t(int32_t(int16_t(lo))), 0x50F00u);
    EXPECT_EQ(get32(mem, 4) & 0xFFFF, hi);
    EXPECT_EQ(get32(mem, 12), 0x10u + base);
    // A jump field counts words, so the base is added shifted right by 2: 4 + 0x11FC0 = 0x11FC4.
    EXPECT_EQ(get32(mem, 16), 4u + (base >> 2));
}

TEST(IrxReader, RelocationErrorsAndSkippedTypes) {
    Irx_Spec s;
    s.seg = {0x100, 0x200, 0x3C010000, 0x24210000};
    s.text_size = 16;
    struct Case {
        const char* what;
        std::vector<std::vector<std::pair<uint32_t, uint32_t>>> rels;
        Irx_Error error;
        uint32_t detail;
        uint32_t word0;      // word 0 afterwards
        uint32_t memsz = 0;  // 0: the segment's size
    };
    // Word 0 shows how far relocation got. In the type 3 row the first entry has already turned
    // 0x100 into 0x1100 when the second stops the run. With a memory size of 18, the word at 16
    // would need bytes up to 19. In the HI16 row the LO16 sits in the next section and must not
    // complete the pair; in the last row word 0 keeps its value because an unpaired HI16 is never
    // applied.
    const Case cases[] = {
        {"types 0 and 7 skipped at any offset", {{{0x9999, 0}, {0x7FFF0001, 7}}}, Irx_Error::None, 0, 0x100},
        {"type 3 stops; earlier entries stay", {{{0, 2}, {4, 3}, {4, 2}}}, Irx_Error::Type, 3, 0x100 + 0x1000},
        {"unaligned offset", {{{2, 2}}}, Irx_Error::Bounds, 2, 0x100},
        {"offset past the module", {{{16, 2}}}, Irx_Error::Bounds, 16, 0x100},
        {"word cut by a module end that is no multiple of 4", {{{16, 2}}}, Irx_Error::Bounds, 16, 0x100, 18},
        {"HI16 at the end of a section", {{{8, 5}}, {{12, 6}}}, Irx_Error::Orphan_Hi16, 8, 0x100},
        {"two HI16 left: the first is named", {{{0, 5}, {8, 5}}}, Irx_Error::Orphan_Hi16, 0, 0x100},
    };
    for (const Case& c : cases) {
        Irx_Spec t = s;
        t.rels = c.rels;
        t.memsz = c.memsz;
        const std::vector<uint8_t> image = make_irx(t);
        const Irx_Parse p = irx_parse(image);
        ASSERT_TRUE(p.ok) << c.what;
        std::vector<uint8_t> mem = placed(image, p.info);
        const Irx_Reloc r = irx_relocate(image, mem, 0x1000);
        EXPECT_EQ(r.error, c.error) << c.what;
        EXPECT_EQ(r.detail, c.detail) << c.what;
        EXPECT_EQ(get32(mem, 0), c.word0) << c.what;
    }
    // 64 HI16 entries in a row fit the pending list and take one LO16; a 65th overflows it.
    Irx_Spec many = s;
    many.rels = {{}};
    // All 64 entries name the same word, so each must add to the result of the one before it. Base
    // 0x10000 adds 1 to the high half and nothing to the low half, giving 64 = 0x40.
    for (int i = 0; i < 64; i++) many.rels[0].push_back({8, 5});
    many.rels[0].push_back({12, 6});
    std::vector<uint8_t> image = make_irx(many);
    std::vector<uint8_t> mem = placed(image, irx_parse(image).info);
    EXPECT_EQ(irx_relocate(image, mem, 0x10000).error, Irx_Error::None);
    EXPECT_EQ(get32(mem, 8), 0x3C010040u);  // 64 times the carry-free high half 1
    // Turns the closing LO16 into the 65th HI16. The overflow has to be reported as Bounds; an
    // Orphan_Hi16 here would mean that the list had accepted the entry.
    many.rels[0].back() = {8, 5};
    image = make_irx(many);
    mem = placed(image, irx_parse(image).info);
    const Irx_Reloc over = irx_relocate(image, mem, 0x1000);
    EXPECT_EQ(over.error, Irx_Error::Bounds);
    EXPECT_EQ(over.detail, 8u);
    // A relocation section that runs past the file, or a section table entry size other than 40.
    const std::vector<uint8_t> bad = make_irx(Irx_Spec{s.seg, {{{0, 2}}}, 16});
    std::vector<uint8_t> past = bad;
    // Offset 32 of the ELF header holds the section table's position. Adding 40 skips section 0,
    // and 20 more reaches the size field of section 1, the relocation section.
    put32(past, get32(past, 32) + 40 + 20, 0x800);
    mem = placed(past, irx_parse(past).info);
    EXPECT_EQ(irx_relocate(past, mem, 0x1000).error, Irx_Error::Bounds);
    std::vector<uint8_t> odd = bad;
    // A relocation entry takes 8 bytes, so 12 is one entry and a half.
    put32(odd, get32(odd, 32) + 40 + 20, 12);
    EXPECT_EQ(irx_relocate(odd, mem, 0x1000).error, Irx_Error::Bounds);
    std::vector<uint8_t> entsize = bad;
    // Byte 46 is the low byte of the section header entry size.
    entsize[46] = 32;
    EXPECT_EQ(irx_relocate(entsize, mem, 0x1000).error, Irx_Error::Bounds);
}

// Lays the words out in host byte order, which matches the guest's on a little-endian host.
std::vector<uint8_t> words_bytes(const std::vector<uint32_t>& w) {
    std::vector<uint8_t> b(4 * w.size());
    std::memcpy(b.data(), w.data(), b.size());
    return b;
}

// Six candidate tables lie back to back, and only the first two may be reported. Each rejected one
// breaks a single rule, so a scan that dropped that rule would return more than two tables.
TEST(IrxReader, LibraryTableScan) {
    iop_test::fresh_iop();
    const uint32_t base = 0x10000;
    // name words: "abc\0\0\0\0\0", "ab\0c...", "sysmem\0\0".
    const std::vector<uint32_t> w = {
        0x41C00000, 0, 0x0101, 0x00636261, 0,          base + 4, base + 8, 0,  // export, 2 entries
        0x41E00000, 0, 0x0201, 0x00636261, 0,          0x03E00008, 0x24000004, 0, 0,  // import, 1 stub
        0x41C00000, 0, 0x0101, 0x63006261, 0,          base, 0,  // printable after a 0: skipped
        0x41C00000, 0, 0x1000, 0x00636261, 0,          base, 0,  // version 0x1000: skipped
        0x41C00000, 0, 0x0101, 0x00636261, 0,          base + 0x1000, 0,  // export outside: skipped
        0x41E00000, 0, 0x0101, 0x00636261, 0,          0x03E00008, 0x24000001,  // import unterminated
    };
    const std::vector<uint8_t> range = words_bytes(w);
    core::Emu_Vector<Irx_Table> t;
    irx_tables(range, base, t);
    ASSERT_EQ(t.size(), 2u);
    EXPECT_FALSE(t[0].import);
    EXPECT_EQ(t[0].offset, 0u);
    EXPECT_EQ(t[0].count, 2u);
    EXPECT_EQ(std::string_view(reinterpret_cast<const char*>(t[0].name)), "abc");
    EXPECT_TRUE(t[1].import);
    // The export table before it is 8 words long: five of header, two entries and the closing 0,
    // so 8 * 4 = 32.
    EXPECT_EQ(t[1].offset, 32u);
    EXPECT_EQ(t[1].version, 0x0201);
    EXPECT_EQ(t[1].count, 1u);
    // The last 8 bytes are the final table's only stub. The range ends right after it, before the
    // pair of zero words that would close the list, so the walk has to stop at the range's end and
    // say so.
    const Irx_Entries e = irx_table_entries(range, base, uint32_t(range.size() - 8), true);
    EXPECT_FALSE(e.terminated);
}

}  // namespace
