// Mods as files: manifests, the preferred order and settings, the mod
// executable's checks, the load order and chains, and reading whole folders.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "core/core.h"
#include "mod_elf_builder.h"
#include "ps2/native/mods/mods.h"

namespace {

using namespace ps2::native::mods;
using namespace mods_test;
namespace fs = std::filesystem;

// The three required keys, each with a good value. Cases append a line to it to test that line
// alone.
const std::string BASE = "id\tab\nversion\t1.2.3\napi\t1\n";

// The id column is what the parse result holds afterwards. It is empty in the refused cases, even
// for "id twice", where the first id line was good. A bad line is reported before missing keys:
// "id\ta/b" alone gives the bad id, not the absent version. Quoted text in an error has its
// control bytes escaped, so a tab shows as \t and byte 1 as \x01.
TEST(Manifest, SyntaxTable) {
    // The longest id that is accepted and the shortest that is too long.
    const std::string id64(64, 'a'), id65(65, 'a');
    struct Case {
        std::string text, error, id;
    } cases[] = {
        {BASE, "", "ab"},
        {"id\tab\r\nversion\t1.2.3\r\r\napi\t1\r\n", "", "ab"},
        {"# c\n\nid\tab\nversion\t01.002.3\napi\t1\n", "", "ab"},
        {"id\t" + id64 + "\nversion\t1.2.3\napi\t1\n", "", id64},
        {"id\t" + id65 + "\nversion\t1.2.3\napi\t1\n", "mod.tsv: bad id \"" + id65 + "\"", ""},
        {"id\tAb\nversion\t1.2.3\napi\t1\n", "mod.tsv: bad id \"Ab\"", ""},
        {"id\t.ab\nversion\t1.2.3\napi\t1\n", "mod.tsv: bad id \".ab\"", ""},
        {"id\ta/b\n", "mod.tsv: bad id \"a/b\"", ""},
        {"id\ta\x01" "b\n", "mod.tsv: bad id \"a\\x01b\"", ""},
        {BASE + "id\tcd\n", "mod.tsv: id twice", ""},
        {"version\t1.2.3\napi\t1\n", "mod.tsv: no id", ""},
        {"id\tab\napi\t1\n", "mod.tsv: no version", ""},
        {"id\tab\nversion\t1.2.3\n", "mod.tsv: no api", ""},
        {"id ab\n", "mod.tsv: bad line \"id ab\"", ""},
        {"colour\tred\n", "mod.tsv: bad line \"colour\\tred\"", ""},
        {"ID\tab\n", "mod.tsv: bad line \"ID\\tab\"", ""},
        {"id\tab\nversion\t1.2\napi\t1\n", "mod.tsv: bad version \"1.2\"", ""},
        {"id\tab\nversion\t1.2.3.4\napi\t1\n", "mod.tsv: bad version \"1.2.3.4\"", ""},
        {"id\tab\nversion\t1..3\napi\t1\n", "mod.tsv: bad version \"1..3\"", ""},
        {"id\tab\nversion\t1.2.4294967296\napi\t1\n", "mod.tsv: bad version \"1.2.4294967296\"", ""},
        {"id\tab\nversion\t1.2.4294967295\napi\t4294967295\n", "", "ab"},
        {"id\tab\nversion\t1.2.3\napi\t+1\n", "mod.tsv: bad api \"+1\"", ""},
        {BASE + "deps\t x >= 1.0.0\n", "mod.tsv: bad deps \" x >= 1.0.0\"", ""},
        {BASE + "deps\t x>=1.0.0 , y \n", "", "ab"},
        {BASE + "deps\t\n", "mod.tsv: bad deps \"\"", ""},
        {BASE + "after\ta,,b\n", "mod.tsv: bad after \"a,,b\"", ""},
        {BASE + "before\t../x\n", "mod.tsv: bad before \"../x\"", ""},
        {BASE + "name\tany\ttext\n", "", "ab"},
    };
    // Version parts are compared with the 32-bit limit, so 4294967295 passes and 4294967296 is
    // refused, while leading zeros as in 01.002.3 are fine. Blanks are dropped around a list entry
    // but not inside it: " x>=1.0.0 , y " parses and " x >= 1.0.0" does not.
    for (const Case& c : cases) {
        const Manifest_Parse p = mod_manifest_parse(c.text);
        EXPECT_EQ(p.error, c.error) << c.text;
        EXPECT_EQ(p.manifest.id, c.id) << c.text;
    }
    // The table checks just error and id, so one manifest is looked at field by field. The odd
    // patch number 7 shows that the third part is read into its own field.
    const Manifest_Parse p = mod_manifest_parse(BASE + "deps\t x>=1.0.7 , y \nname\tany\ttext\n");
    ASSERT_EQ(p.manifest.deps.size(), 2u);
    EXPECT_EQ(p.manifest.deps[0].id, "x");
    EXPECT_EQ(p.manifest.deps[0].min.patch, 7u);
    EXPECT_EQ(p.manifest.deps[1].id, "y");
    // A dependency without a version gets a minimum of 0.0.0, which any version meets.
    EXPECT_EQ(p.manifest.deps[1].min.major, 0u);
    // The value runs from the first tab to the end of the line, so a later tab belongs to the
    // name.
    EXPECT_EQ(p.manifest.name, "any\ttext");
    EXPECT_EQ(p.manifest.version.minor, 2u);
}

TEST(Manifest, PreferredOrderLines) {
    // Blanks, tabs and the carriage return around an id are dropped, and comment and empty lines
    // are skipped. Ids are not checked here: "Not/Checked" would be refused in a manifest but is
    // passed on.
    const std::vector<std::string> ids = mod_preferred_parse("  b \r\n#a\n\n\tc\nNot/Checked\n");
    EXPECT_EQ(ids, (std::vector<std::string>{"b", "c", "Not/Checked"}));
}

// Two mods with settings, and the values that settings.tsv lines give them.
TEST(Settings, LinesTable) {
    // Manifests and images run in parallel: images[i] belongs to ms[i], and the result is indexed
    // the same way, v[mod][setting]. The numbers in a setting are its default, minimum, maximum
    // and step, after the record address.
    std::vector<Mod_Manifest> ms(2);
    ms[0].id = "a";
    ms[1].id = "b";
    std::vector<Mod_Image> images(2);
    images[0].settings.push_back(Mod_Setting{0, 3, 0, 10, 1, "speed", ""});
    images[0].settings.push_back(Mod_Setting{0, -1, -5, 5, 1, "tilt", ""});
    images[1].settings.push_back(Mod_Setting{0, 0, 0, 1, 1, "on", ""});
    struct Case {
        std::string text;
        int32_t speed, tilt, on;
        std::string log;
    } cases[] = {
        {"a\tspeed\t7\n", 7, -1, 0, ""},
        {"a\tspeed\t7\r\na\tspeed\t9\n", 9, -1, 0, ""},
        {"a\ttilt\t-5\nb\ton\t+1\n", 3, -5, 1, ""},
        {"# a\tspeed\t7\n\n   \n", 3, -1, 0, ""},
        {"  # a comment\n", 3, -1, 0, "s.tsv:1: not a mod id, setting and value\n"},
        {"  # a\tspeed\t7\n", 3, -1, 0, ""},
        {"\na\tspeed\n", 3, -1, 0, "s.tsv:2: not a mod id, setting and value\n"},
        {"a\tspeed\t7\tx\n", 3, -1, 0, "s.tsv:1: not a mod id, setting and value\n"},
        {"a\tspeed\t 7\n", 3, -1, 0, "s.tsv:1: not a mod id, setting and value\n"},
        {"a\tspeed\t0x7\n", 3, -1, 0, "s.tsv:1: not a mod id, setting and value\n"},
        {"z\tspeed\t7\n", 3, -1, 0, ""},
        {"a\tfast\t7\n", 3, -1, 0, "s.tsv:1: mod a has no setting fast\n"},
        {"a\tspeed\t11\n", 3, -1, 0, "s.tsv:1: mod a setting speed: 11 is outside 0..10\n"},
        {"a\ttilt\t-99999999999\n", 3, -1, 0, "s.tsv:1: mod a setting tilt: -99999999999 is outside -5..5\n"},
        {"a\tspeed\t7\n a\tspeed\t8\n", 7, -1, 0, ""},
    };
    // A refused line is logged with its number and leaves the value as it was; of two good lines
    // the later wins, so 7 then 9 gives 9. A line for an unknown mod is skipped silently, but an
    // unknown setting of a known mod is logged. Blanks in front belong to the mod id: " a" is not
    // mod a, so its 8 is dropped without a message, and "  # a" with two more fields is just
    // another unknown mod.
    for (const Case& c : cases) {
        // The log is compared whole, so an extra message fails the case as much as a missing one.
        // -99999999999 does not fit 32 bits and must be reported as outside the range, not wrapped
        // into it.
        testing::internal::CaptureStderr();
        const auto v = mod_values_parse("s.tsv", &c.text, ms, images);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.log) << c.text;
        EXPECT_EQ(v[0][0], c.speed) << c.text;
        EXPECT_EQ(v[0][1], c.tilt) << c.text;
        EXPECT_EQ(v[1][0], c.on) << c.text;
    }
    // A null text stands for no settings file: the defaults come back and the vectors still have
    // one entry per setting.
    const auto defaults = mod_values_parse("s.tsv", nullptr, ms, images);
    EXPECT_EQ(defaults[0], (std::vector<int32_t>{3, -1}));
}

// ---------------------------------------------------------------------------
// The mod executable.

TEST(ModElf, GoodImage) {
    // Reads the unchanged good file, which the tables below take as their starting point. If this
    // test fails, their results say little.
    const std::vector<uint8_t> b = elf_bytes(good_mod());
    const Elf_Read r = mod_elf_read(b, 0x0E000000, 0x0F000000, 5);
    ASSERT_EQ(r.error, "");
    EXPECT_EQ(r.image.low, 0x0E000000u);
    // The top counts memory, not file bytes: 0x0E001000 + 0x100, although the data segment's bytes
    // end at 0x0E00103A.
    EXPECT_EQ(r.image.high, 0x0E001100u);
    // The file has three named addresses in its symbol table, but the third is an object and is
    // left out.
    ASSERT_EQ(r.image.funcs.size(), 2u);
    EXPECT_EQ(r.image.funcs[1].address, 0x0E000010u);
    EXPECT_EQ(r.image.funcs[1].code.size(), 16u);
    // Byte 4 of the second function is the low byte of the jr ra word 0x03E00008, put at offset 20
    // of the segment.
    EXPECT_EQ(r.image.funcs[1].code[4], 0x08);
    ASSERT_EQ(r.image.hooks.size(), 1u);
    // The mod's index is not in the file; it is the last argument of the read call, stamped on the
    // hook.
    EXPECT_EQ(r.image.hooks[0].mod, 5);
    EXPECT_EQ(r.image.hooks[0].target, 0x00100000u);
    ASSERT_EQ(r.image.settings.size(), 1u);
    EXPECT_EQ(r.image.settings[0].name, "speed");
    EXPECT_EQ(r.image.settings[0].label, "Run speed");
    EXPECT_EQ(r.image.settings[0].record, 0x0E001000u);
    // Record and padding take 0x20 bytes, the name field 16, and "Run speed" with its NUL 10. The
    // memory past them up to 0x100 is not part of the view.
    EXPECT_EQ(r.image.segments[1].bytes.size(), 0x20u + 16 + 10);
}

// Each check of the reader, met by one change to a good file.
TEST(ModElf, ChecksTable) {
    // Two ways to break a file. An edit changes the description before it is written, so offsets
    // and counts stay consistent around the change; a poke changes finished bytes, for fields that
    // the builder works out itself. Section header numbers in the pokes count the null section: 3
    // is .mod_hooks, 5 the name table, and 6 is the first index past the end.
    struct Case {
        const char* what;
        void (*edit)(Elf& e);
        void (*poke)(std::vector<uint8_t>& b, const Layout& l);
        std::string error;
    } cases[] = {
        {"short", nullptr, [](std::vector<uint8_t>& b, const Layout&) { b.resize(51); },
         "not a 32-bit little-endian ELF"},
        {"64-bit", nullptr, [](std::vector<uint8_t>& b, const Layout&) { b[4] = 2; },
         "not a 32-bit little-endian ELF"},
        {"big-endian", nullptr, [](std::vector<uint8_t>& b, const Layout&) { b[5] = 2; },
         "not a 32-bit little-endian ELF"},
        {"relocatable", nullptr, [](std::vector<uint8_t>& b, const Layout&) { put16(b, 16, 1); },
         "not a MIPS executable"},
        {"x86", nullptr, [](std::vector<uint8_t>& b, const Layout&) { put16(b, 18, 3); }, "not a MIPS executable"},
        {"no phdr", nullptr, [](std::vector<uint8_t>& b, const Layout&) { put16(b, 44, 0); }, "bad program headers"},
        {"small phentsize", nullptr, [](std::vector<uint8_t>& b, const Layout&) { put16(b, 42, 31); },
         "bad program headers"},
        {"phdrs past end", nullptr, [](std::vector<uint8_t>& b, const Layout&) { put32(b, 28, 0xFFFFFFF0); },
         "bad program headers"},
        {"small shentsize", nullptr, [](std::vector<uint8_t>& b, const Layout&) { put16(b, 46, 39); },
         "bad section headers"},
        {"shstrndx", nullptr, [](std::vector<uint8_t>& b, const Layout&) { put16(b, 50, 6); },
         "bad section headers"},
        {"shdrs past end", nullptr, [](std::vector<uint8_t>& b, const Layout&) { put32(b, 32, 0xFFFFFFF0); },
         "bad section headers"},
        {"memsz below filesz", nullptr, [](std::vector<uint8_t>& b, const Layout& l) { put32(b, l.phoff + 20, 4); },
         "bad segment at 0e000000"},
        {"file bytes wrap", nullptr,
         [](std::vector<uint8_t>& b, const Layout& l) {
             // Offset 0xFFFFFFF0 plus 0x20 bytes is 0x100000010. A 32-bit sum would wrap to 0x10
             // and seem to lie inside the file, so this case holds only if the reader adds in a
             // wider type.
             put32(b, l.phoff + 4, 0xFFFFFFF0);
             put32(b, l.phoff + 16, 0x20);
         },
         "bad segment at 0e000000"},
        {"below region", [](Elf& e) { e.segs[0].vaddr = 0x0DFFFFF0; }, nullptr,
         "segment 0dfffff0-0e000010 is outside the mod region 0e000000-0f000000"},
        {"huge memsz", [](Elf& e) { e.segs[1].memsz = 0xFFFFFFFF; }, nullptr,
         "segment 0e001000-10e000fff is outside the mod region 0e000000-0f000000"},
        {"overlap", [](Elf& e) { e.segs[1].vaddr = 0x0E000010; }, nullptr,
         "segments 0e000000-0e000020 and 0e000010-0e000110 overlap"},
        {"no segment", [](Elf& e) { e.segs[0].type = e.segs[1].type = 4; }, nullptr, "no segment to load"},
        {"names past end", nullptr,
         [](std::vector<uint8_t>& b, const Layout& l) { put32(b, l.shoff + 40 * 5 + 20, 0xFFFFFF00); },
         "bad section names"},
        {"symtab entsize", [](Elf& e) { e.secs[1].entsize = 24; }, nullptr, "bad .symtab section"},
        {"symtab size", [](Elf& e) { e.secs[1].bytes.resize(40); }, nullptr, "bad .symtab section"},
        {"hooks size", [](Elf& e) { e.secs[2].bytes.resize(35); }, nullptr, "bad .mod_hooks section"},
        {"hooks past end", nullptr,
         [](std::vector<uint8_t>& b, const Layout& l) { put32(b, l.shoff + 40 * 3 + 20, 0xFFFFFFFC); },
         "bad .mod_hooks section"},
        {"settings size", [](Elf& e) { e.secs[3].bytes.resize(25); }, nullptr, "bad .mod_settings section"},
        {"hook kind", [](Elf& e) { put32(e.secs[2].bytes, 0, 3); put32(e.secs[2].bytes, 32, 0); }, nullptr,
         "hook 0: kind 3"},
        {"hook function outside", [](Elf& e) { put32(e.secs[2].bytes, 32, 0x0E000020); }, nullptr,
         "hook 0 on 00100000: mod function 0e000020 is not in the image"},
        {"setting name not C", [](Elf& e) { e.segs[1].bytes[0x20] = '9'; }, nullptr,
         "setting 0: its name is not a C name of at most 64 bytes in the image"},
        {"setting name unterminated", [](Elf& e) { e.segs[1].bytes.resize(0x25); }, nullptr,
         "setting 0: its name is not a C name of at most 64 bytes in the image"},
        {"setting name too long",
         [](Elf& e) {
             // Puts 65 letters and a NUL where the name starts, one letter over the limit. The
             // label's address now falls among those letters too, but the name is reported first.
             e.segs[1].bytes.resize(0x20);
             e.segs[1].bytes.insert(e.segs[1].bytes.end(), 65, 'x');
             e.segs[1].bytes.push_back(0);
         },
         nullptr, "setting 0: its name is not a C name of at most 64 bytes in the image"},
        {"setting label control", [](Elf& e) { e.segs[1].bytes[0x31] = '\n'; }, nullptr,
         "setting speed: its label is not a string of at most 128 bytes in the image"},
        {"setting record unaligned", [](Elf& e) { e.secs[3].addr = 0x0E001002; }, nullptr,
         "setting speed: its record 0e001002 is not word aligned in the image (.mod_settings not loaded?)"},
        {"setting record not loaded", [](Elf& e) { e.secs[3].addr = 0x0E002000; }, nullptr,
         "setting speed: its record 0e002000 is not word aligned in the image (.mod_settings not loaded?)"},
        {"setting range", [](Elf& e) { put32(e.secs[3].bytes, 0, 11); }, nullptr,
         "setting speed: default 11, range 0..10, step 1"},
        {"setting step", [](Elf& e) { put32(e.secs[3].bytes, 12, 0); }, nullptr,
         "setting speed: default 3, range 0..10, step 0"},
        {"setting twice",
         [](Elf& e) { append(e.secs[3].bytes, setting_record(3, 0, 10, 1, 0x0E001020, 0x0E001030)); }, nullptr,
         "setting speed twice"},
    };
    // Every case starts from a fresh good file, so changes do not add up. Some cases also fix
    // which check comes first: the "hook kind" case breaks the function address as well and still
    // expects the kind in the message.
    for (const Case& c : cases) {
        Elf e = good_mod();
        if (c.edit) c.edit(e);
        Layout l;
        std::vector<uint8_t> b = elf_bytes(e, &l);
        // Runs after the bytes are built because it needs the offsets noted in the layout.
        if (c.poke) c.poke(b, l);
        const Elf_Read r = mod_elf_read(b, 0x0E000000, 0x0F000000, 0);
        EXPECT_EQ(r.error, c.error) << c.what;
        // A refused file must not hand over a half-filled image, even when the fault lies in the
        // last section read.
        EXPECT_TRUE(r.image.segments.empty() && r.image.hooks.empty()) << c.what;
    }
}

TEST(ModElf, EdgeCases) {
    // No section headers: loads with nothing but its segments.
    Elf e = good_mod();
    std::vector<uint8_t> b = elf_bytes(e);
    // The section header offset and names index are left in place, so the count of 0 alone has to
    // stop the reader from looking for sections.
    put16(b, 48, 0);
    Elf_Read r = mod_elf_read(b, 0x0E000000, 0x0F000000, 0);
    EXPECT_EQ(r.error, "");
    EXPECT_TRUE(r.image.hooks.empty() && r.image.funcs.empty() && r.image.settings.empty());
    // A segment of memory size 0 is skipped before the range test; one that
    // ends at the region's top is inside.
    e = good_mod();
    // Address 0x10 lies far below the region, so this segment would be refused if the range were
    // tested before its size.
    e.segs.push_back(Seg{0x00000010, {}, 0, 5});
    // 0x0EFFFF00 + 0x100 is exactly 0x0F000000; the region's end is exclusive, so a segment may
    // touch it.
    e.segs.push_back(Seg{0x0EFFFF00, std::vector<uint8_t>(0x100, 0), 0, 6});
    r = mod_elf_read(elf_bytes(e), 0x0E000000, 0x0F000000, 0);
    EXPECT_EQ(r.error, "");
    EXPECT_EQ(r.image.high, 0x0F000000u);
    // Two symbols at one address: the larger is the function; KSEG0
    // addresses are kept as stored; unaligned and data symbols and symbols
    // past the code's file bytes are no functions.
    e = good_mod();
    // The good file already has 16-byte functions at 0x0E000000 and 0x0E000010. Of the five added
    // symbols, this one loses to the larger at its address and the next is kept as a third
    // function. The other three are dropped: a size of 6 is not whole words, 0x0E000018 + 16 runs
    // past the code's end at 0x0E000020, and 0x0E001000 is in the data segment.
    append(e.secs[1].bytes, symbol(0x0E000000, 8, 0x12));
    append(e.secs[1].bytes, symbol(0x8E000010, 16, 0x02));
    append(e.secs[1].bytes, symbol(0x0E000004, 6, 0x12));
    append(e.secs[1].bytes, symbol(0x0E000018, 16, 0x12));
    append(e.secs[1].bytes, symbol(0x0E001000, 16, 0x12));
    r = mod_elf_read(elf_bytes(e), 0x0E000000, 0x0F000000, 0);
    ASSERT_EQ(r.error, "");
    ASSERT_EQ(r.image.funcs.size(), 3u);
    EXPECT_EQ(r.image.funcs[0].size, 16u);
    EXPECT_EQ(r.image.funcs[2].address, 0x8E000010u);
    // A section name without its NUL inside the name table is no name.
    e = good_mod();
    // The wanted name followed by one more letter: a comparison that stopped after the length of
    // ".mod_hooks" would take this section for the hooks.
    e.secs[2].name = ".mod_hooksX";
    r = mod_elf_read(elf_bytes(e), 0x0E000000, 0x0F000000, 0);
    EXPECT_EQ(r.error, "");
    EXPECT_TRUE(r.image.hooks.empty());
}

// ---------------------------------------------------------------------------
// Ordering and chains.

std::vector<Mod_Manifest> manifests(const std::vector<std::string>& texts) {
    // Parses the texts in the order given, so that index i in the result is text i. A text that
    // fails to parse fails the test but still takes its place, which keeps the later indexes
    // right.
    std::vector<Mod_Manifest> out;
    for (const std::string& t : texts) {
        Manifest_Parse p = mod_manifest_parse(t);
        EXPECT_EQ(p.error, "") << t;
        out.push_back(p.manifest);
    }
    return out;
}

// Extra lines go after the required ones, so they can hold a dependency, an order rule or a disc.
std::string mod(const std::string& id, const std::string& more = "", const std::string& version = "1.0.0") {
    return "id\t" + id + "\nversion\t" + version + "\napi\t1\n" + more;
}

// Gives the error or the ids in load order, so that one string in a table can describe both
// outcomes. The order holds indexes into the manifests, which must be the same list it was
// computed from.
std::string order_text(const Order& o, std::span<const Mod_Manifest> ms) {
    if (!o.error.empty()) return o.error;
    std::string s;
    for (size_t i : o.order) s += (s.empty() ? "" : " ") + ms[i].id;
    return s;
}

// Without rules the ids load alphabetically. Preferred ids come first where the rules allow it:
// with c and b preferred and a before c, c has to wait, so b goes first, then a, then c. An after
// or before that names an absent mod is ignored, while an absent dependency is an error. In the
// cycle case c is listed because it waits on a, which is in the cycle; d waits on nothing and is
// not.
TEST(Order, CasesTable) {
    struct Case {
        std::vector<std::string> mods;
        std::vector<std::string> preferred;
        std::string result;
    } cases[] = {
        {{mod("c"), mod("a"), mod("b")}, {}, "a b c"},
        {{mod("c"), mod("a"), mod("b")}, {"c"}, "c a b"},
        {{mod("c", "after\tb\n"), mod("a"), mod("b")}, {"c"}, "a b c"},
        {{mod("c"), mod("a", "before\tc\n"), mod("b")}, {"c", "b"}, "b a c"},
        {{mod("a", "deps\tb\n"), mod("b", "", "0.0.0")}, {}, "b a"},
        {{mod("a", "deps\tb>=1.2.3\n"), mod("b", "", "1.3.0")}, {}, "b a"},
        {{mod("a", "deps\tb>=1.2.3\n"), mod("b", "", "1.2.2")}, {}, "mod a needs b 1.2.3, loaded is 1.2.2"},
        {{mod("a", "deps\tz\n")}, {}, "mod a needs z, which is not loaded"},
        {{mod("a", "after\tz\nbefore\ty\n")}, {}, "a"},
        {{mod("a", "before\ta\n")}, {}, "mod: a wait on each other (dependency or before/after cycle)"},
        {{mod("b", "after\ta\n"), mod("a", "after\tb\n"), mod("c", "deps\ta\n"), mod("d")}, {},
         "mod: b, a, c wait on each other (dependency or before/after cycle)"},
        {{mod("a"), mod("a")}, {}, "mod: two mods are a"},
        {{mod("a"), "id\tb\nversion\t1.0.0\napi\t2\n"}, {}, "mod b: api 2, this runtime has 1"},
        {{mod("b", "after\ta\nafter\ta\n")}, {}, ""},
    };
    for (const Case& c : cases) {
        // An empty result marks the case where the manifest is already refused by the parser, for
        // a repeated key, so there is no order to compute.
        if (c.result.empty()) {
            EXPECT_NE(mod_manifest_parse(c.mods[0]).error, "");
            continue;
        }
        const std::vector<Mod_Manifest> ms = manifests(c.mods);
        EXPECT_EQ(order_text(mod_order(ms, c.preferred), ms), c.result) << c.mods[0];
    }
    // One more than the limit, then exactly the limit after the pop below. Each id is different,
    // so the duplicate check cannot be what refuses the first call.
    std::vector<Mod_Manifest> many(257);
    for (size_t i = 0; i < many.size(); i++) many[i] = manifests({mod("m" + std::to_string(i))})[0];
    EXPECT_EQ(mod_order(many, {}).error, "mod: 257 mods, at most 256 load");
    many.pop_back();
    EXPECT_EQ(mod_order(many, {}).order.size(), 256u);
}

// Slot 0 and program id 7 are fixed, which is where "slot 00000000 id 00000007" in the conflict
// message comes from. The first code word can be varied to make two hooks on one address differ.
Mod_Hook hook(uint8_t kind, int64_t mod_index, uint32_t target, uint32_t function, uint32_t code0 = 0) {
    return Mod_Hook{0, 7, target, {code0, 0, 0, 0}, kind, mod_index, function};
}

// The functions are numbered so that the first hex digit tells the mod. The hooks are given out of
// order on purpose, so the expected lists can come only from the sorting in mod_chains.
TEST(Chains, RunOrderAndRefusals) {
    Mod_Set set;
    set.manifests = manifests({mod("b"), mod("a"), mod("c")});
    // Indexes into the manifests, which are listed as b, a, c; the hooks name their mod by the
    // same index, not by its place in this order.
    const std::vector<size_t> order = {1, 0, 2};  // a, b, c
    const std::vector<Mod_Hook> hooks = {
        hook(After, 0, 0x100, 0xB1), hook(Before, 0, 0x100, 0xB0), hook(Before, 1, 0x100, 0xA0),
        hook(After, 1, 0x100, 0xA1), hook(Replace, 2, 0x100, 0xC2), hook(Before, 2, 0x80, 0xC0),
        hook(Before, 1, 0x100, 0xA9, 1),
    };
    Chains c = mod_chains(set, order, hooks);
    ASSERT_EQ(c.error, "");
    // Seven hooks fall into three chains: one on 0x80 and two on 0x100. They come out by address,
    // though the 0x80 hook is sixth in the input.
    ASSERT_EQ(c.chains.size(), 3u);
    EXPECT_EQ(c.chains[0].address, 0x80u);
    const Hook_Chain& h = c.chains[1];
    ASSERT_EQ(h.before.size(), 2u);
    // Before hooks are listed in load order and after hooks in the reverse, so the mods nest: a is
    // first before the function and last after it.
    EXPECT_EQ(h.before[0].function, 0xA0u);
    EXPECT_EQ(h.before[1].function, 0xB0u);
    ASSERT_EQ(h.after.size(), 2u);
    EXPECT_EQ(h.after[0].function, 0xB1u);
    EXPECT_EQ(h.after[1].function, 0xA1u);
    EXPECT_EQ(h.has_replacement, 1u);
    EXPECT_EQ(h.replacement.mod, 2);
    // Other code words on the same address make a chain of their own.
    EXPECT_EQ(c.chains[2].address, 0x100u);
    EXPECT_EQ(c.chains[2].code[0], 1u);

    // Two replacements of the same function cannot be combined, so the whole result is refused.
    // The message names b first although its hook is second in the list.
    std::vector<Mod_Hook> two = {hook(Replace, 2, 0x100, 0xC2), hook(Replace, 0, 0x100, 0xB2)};
    c = mod_chains(set, order, two);
    EXPECT_EQ(c.error, "mod: b (000000b2) and c (000000c2) both replace 00000100 (slot 00000000 id 00000007)");
    EXPECT_TRUE(c.chains.empty());
    // Index 3 is one past the three manifests.
    two = {hook(Before, 3, 0x140, 0xC2)};
    EXPECT_EQ(mod_chains(set, order, two).error, "mod: a hook on 00000140 is from no loaded mod");
    // Mod c has a manifest here but is missing from the order, and that alone makes its hooks
    // foreign. The address reported is 0x100, from its first hook in the input, not the lower
    // 0x80.
    EXPECT_EQ(mod_chains(set, std::vector<size_t>{1, 0}, hooks).error,
              "mod: a hook on 00000100 is from no loaded mod");
}

// The hash covers the set of hooked addresses: 0x200, 0x100, 0x200 must hash like 0x100, 0x200.
// Two hooks on one address, of different kinds and mods, count once, and no hooks give 0.
TEST(Chains, HookedSetHash) {
    EXPECT_EQ(mod_hooks_hash({}), 0u);
    const std::vector<Mod_Hook> one = {hook(Before, 0, 0x100, 1), hook(After, 1, 0x100, 2)};
    const uint32_t a = 0x100;
    EXPECT_EQ(mod_hooks_hash(one), hooked_set_hash(std::span<const uint32_t>(&a, 1)));
    const std::vector<Mod_Hook> two = {hook(Before, 0, 0x200, 1), hook(After, 1, 0x100, 2), hook(After, 1, 0x200, 2)};
    const uint32_t ab[2] = {0x100, 0x200};
    EXPECT_EQ(mod_hooks_hash(two), hooked_set_hash(ab));
    EXPECT_NE(mod_hooks_hash(two), mod_hooks_hash(one));
}

// ---------------------------------------------------------------------------
// Whole folders.

struct Tree {
    // A folder on disk that lives as long as the object. Its name has the process id and the
    // test's name in it, so tests running at once do not share it; within one test only one Tree
    // may exist at a time.
    fs::path root;
    Tree() {
        const char* tmp = std::getenv("TMPDIR");
        root = fs::path(tmp ? tmp : "/tmp") / ("mods_tree_" + std::to_string(::getpid()) + "_" +
                                               testing::UnitTest::GetInstance()->current_test_info()->name());
        // Leftovers from a run that did not reach the destructor would otherwise be read as mods.
        fs::remove_all(root);
        fs::create_directories(root);
    }
    ~Tree() { fs::remove_all(root); }
    // Makes the parent folders and replaces a file that is already there, which lets a test
    // rewrite settings.tsv between two reads.
    void file(const std::string& rel, const std::string& text) {
        fs::create_directories((root / rel).parent_path());
        std::ofstream(root / rel, std::ios::binary) << text;
    }
    void file(const std::string& rel, const std::vector<uint8_t>& b) {
        file(rel, std::string(b.begin(), b.end()));
    }
    // The region is the one that good_mod's addresses lie in. An empty disc name is used where the
    // disc does not matter.
    Mods_Read read(const std::string& disc = "") { return mods_read(root.string(), disc, 0x0E000000, 0x0F000000); }
};

TEST(Folder, EmptyAndNonModFolders) {
    // An empty path and a folder that does not exist both mean no mods, not an error.
    EXPECT_EQ(mods_read("", "", 0x0E000000, 0x0F000000).error, "");
    EXPECT_EQ(mods_read("/nonexistent/mods", "", 0x0E000000, 0x0F000000).error, "");
    Tree t;
    t.file("notes/readme.txt", "x");
    t.file("loose.tsv", "id\tx\n");
    // A folder in place of the order file is an error once there is a mod, as the refusals below
    // show. With no mod found the order is not needed and the file is left alone.
    fs::create_directories(t.root / "mods.tsv");  // unreadable, but never read
    const Mods_Read r = t.read();
    EXPECT_EQ(r.error, "");
    EXPECT_TRUE(r.set.manifests.empty());
}

// Folder names and ids sort in opposite ways: folder 1 holds beta and folder 2 alpha. That keeps
// the reading order, which gives the indexes, apart from the load order.
TEST(Folder, ReadsModsInFolderOrder) {
    Tree t;
    // Distinct code words mark alpha's hook, so it can be told from beta's below.
    const uint32_t code[4] = {1, 2, 3, 4};
    // The manifest's disc is the beginning of the disc that is read, SLUS_123.45, and that is
    // enough for a match: no message is expected.
    t.file("2/mod.tsv", mod("alpha", "disc\tSLUS_123\n"));
    t.file("2/mod.elf", elf_bytes(good_mod(0x00100000, code)));
    t.file("1/mod.tsv", mod("beta"));
    t.file("1/mod.elf", elf_bytes(good_mod(0x00100040)));
    t.file("mods.tsv", "alpha\n");
    t.file("settings.tsv", "beta\tspeed\t9\n");
    testing::internal::CaptureStderr();
    const Mods_Read r = t.read("SLUS_123.45");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    ASSERT_EQ(r.error, "");
    ASSERT_EQ(r.set.manifests.size(), 2u);
    EXPECT_EQ(r.set.manifests[0].id, "beta");
    // Alpha, index 1, loads first. Manifests, hooks, values and texts stay in folder order all the
    // same.
    EXPECT_EQ(r.set.order, (std::vector<size_t>{1, 0}));
    ASSERT_EQ(r.set.hooks.size(), 2u);
    EXPECT_EQ(r.set.hooks[0].mod, 0);
    // Hook 1 is alpha's, seen by its fourth code word.
    EXPECT_EQ(r.set.hooks[1].code[3], 4u);
    EXPECT_EQ(r.set.values[0], (std::vector<int32_t>{9}));
    EXPECT_EQ(r.set.values[1], (std::vector<int32_t>{3}));
    // The manifest's text is kept exactly as it was in the file.
    EXPECT_EQ(r.set.tsv[1], mod("alpha", "disc\tSLUS_123\n"));

    testing::internal::CaptureStderr();
    // A different disc gives a message but does not refuse the mod.
    EXPECT_EQ(t.read("SLES_999.99").error, "");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "mod alpha: made for disc SLUS_123, this is SLES_999.99\n");
}

TEST(Folder, RefusalsTable) {
    // Built once and passed to the cases as an argument, because a lambda that captured it could
    // not be stored as a function pointer.
    const std::vector<uint8_t> elf = elf_bytes(good_mod());
    struct Case {
        const char* what;
        void (*make)(Tree& t, const std::vector<uint8_t>& elf);
        std::string error;  // after the root path
    } cases[] = {
        {"bad manifest", [](Tree& t, const std::vector<uint8_t>&) { t.file("m/mod.tsv", "id\tX\n"); },
         "/m/mod.tsv: mod.tsv: bad id \"X\""},
        {"no elf", [](Tree& t, const std::vector<uint8_t>&) { t.file("m/mod.tsv", mod("a")); },
         "mod a: cannot read ROOT/m/mod.elf: No such file or directory"},
        {"bad elf",
         [](Tree& t, const std::vector<uint8_t>&) {
             t.file("m/mod.tsv", mod("a"));
             // The literal is split because E is a hex digit and would be taken into the escape
             // before it.
             t.file("m/mod.elf", "\x7F" "ELF");
         },
         "mod a: ROOT/m/mod.elf: not a 32-bit little-endian ELF"},
        {"linked manifest",
         [](Tree& t, const std::vector<uint8_t>& elf) {
             t.file("outside.tsv", mod("a"));
             t.file("m/mod.elf", elf);
             // The target is a good manifest inside the same tree, so it is the link itself that
             // is refused, wherever it leads.
             fs::create_symlink(t.root / "outside.tsv", t.root / "m/mod.tsv");
         },
         "mod: cannot read ROOT/m/mod.tsv: a symbolic link (not followed)"},
        {"linked elf",
         [](Tree& t, const std::vector<uint8_t>& elf) {
             t.file("m/mod.tsv", mod("a"));
             t.file("elsewhere.elf", elf);
             fs::create_symlink(t.root / "elsewhere.elf", t.root / "m/mod.elf");
         },
         "mod a: cannot read ROOT/m/mod.elf: a symbolic link (not followed)"},
        {"huge manifest",
         [](Tree& t, const std::vector<uint8_t>&) { t.file("m/mod.tsv", mod("a") + std::string(1 << 20, '#')); },
         "mod: cannot read ROOT/m/mod.tsv: larger than 1048576 bytes"},
        {"manifest is a folder", [](Tree& t, const std::vector<uint8_t>&) { fs::create_directories(t.root / "m/mod.tsv"); },
         "mod: cannot read ROOT/m/mod.tsv: not a regular file"},
        {"control bytes in a folder name",
         [](Tree& t, const std::vector<uint8_t>&) { t.file("m\x1b[2J/mod.tsv", "junk"); },
         "\"ROOT/m\\x1b[2J/mod.tsv\": mod.tsv: bad line \"junk\""},
        {"order cycle",
         [](Tree& t, const std::vector<uint8_t>& elf) {
             t.file("m/mod.tsv", mod("a", "after\ta\n"));
             t.file("m/mod.elf", elf);
         },
         "mod: a wait on each other (dependency or before/after cycle)"},
        {"settings unreadable",
         [](Tree& t, const std::vector<uint8_t>& elf) {
             t.file("m/mod.tsv", mod("a"));
             t.file("m/mod.elf", elf);
             // The mod is complete, so the read gets as far as the settings file; a folder of that
             // name is a simple way to make it unreadable.
             fs::create_directories(t.root / "settings.tsv");
         },
         "mod: cannot read ROOT/settings.tsv: not a regular file"},
        {"order unreadable",
         [](Tree& t, const std::vector<uint8_t>& elf) {
             t.file("m/mod.tsv", mod("a"));
             t.file("m/mod.elf", elf);
             fs::create_directories(t.root / "mods.tsv");
         },
         "mod: cannot read ROOT/mods.tsv: not a regular file"},
    };
    for (const Case& c : cases) {
        // Made anew in each turn and removed at its end, so the next case, which uses the same
        // path, starts with an empty folder.
        Tree t;
        c.make(t, elf);
        const Mods_Read r = t.read();
        std::string want = c.error;
        // The root is known only at run time. A leading slash means the root goes in front;
        // elsewhere the word ROOT holds its place, also inside the quotes that a path with control
        // bytes is printed in.
        if (want[0] == '/') want = t.root.string() + want;
        for (size_t k; (k = want.find("ROOT")) != std::string::npos;) want.replace(k, 4, t.root.string());
        EXPECT_EQ(r.error, want) << c.what;
        EXPECT_TRUE(r.set.manifests.empty() && r.set.images.empty()) << c.what;
    }
}

// A linked manifest or executable is an error, but a linked mod folder is passed over as if it
// were absent.
TEST(Folder, LinkedModFoldersAreIgnored) {
    Tree t;
    t.file("elsewhere/m/mod.tsv", mod("a"));
    t.file("elsewhere/m/mod.elf", elf_bytes(good_mod()));
    // The root to read is this subfolder, so the real mod beside it can be reached through the
    // link and in no other way.
    fs::create_directories(t.root / "mods");
    fs::create_directory_symlink(t.root / "elsewhere/m", t.root / "mods/m");
    const Mods_Read r = mods_read((t.root / "mods").string(), "", 0x0E000000, 0x0F000000);
    EXPECT_EQ(r.error, "");
    EXPECT_TRUE(r.set.manifests.empty());
}

TEST(Folder, The257thModStopsTheReading) {
    Tree t;
    // Adding 1000 gives the folder names equal length, so they sort as numbers, m1000 to m1256,
    // and before z. None has a mod.elf, so the limit must be reported before any executable is
    // looked for.
    for (int i = 0; i < 257; i++) t.file("m" + std::to_string(1000 + i) + "/mod.tsv", mod("m" + std::to_string(i)));
    // Past the 257th, a folder that would fail is never reached.
    t.file("z/mod.tsv", "junk");
    EXPECT_EQ(t.read().error, "mod: 257 mods, at most 256 load");
}

// Follows one mod through the hash and the global published, which mods_note fills and which
// outlives the test.
TEST(Folder, NoteAndHash) {
    Tree t;
    t.file("m/mod.tsv", mod("a"));
    t.file("m/mod.elf", elf_bytes(good_mod()));
    Mods_Read r = t.read();
    ASSERT_EQ(r.error, "");
    // The hash with the setting at its default, 3, and no settings file; the later reads are
    // compared with it.
    const uint64_t base = mod_set_hash(r.set);
    testing::internal::CaptureStderr();
    mods_note(r.set, "ps2");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), core::fmt("ps2: mod set %016x (1 mods)\n", base));
    EXPECT_EQ(published.hash, base);
    ASSERT_EQ(published.settings.size(), 1u);
    EXPECT_EQ(published.settings[0].value, 3);
    EXPECT_EQ(published.settings[0].label, "Run speed");
    // A value at its default leaves the base hash; another changes it.
    t.file("settings.tsv", "a\tspeed\t3\n");
    EXPECT_EQ(mod_set_hash(t.read().set), base);
    t.file("settings.tsv", "a\tspeed\t4\n");
    EXPECT_NE(mod_set_hash(t.read().set), base);
    Mod_Set none;
    // Noting an empty set clears what the earlier call published, so no settings of a former set
    // remain.
    mods_note(none, "ps2");
    EXPECT_EQ(published.hash, 0u);
    EXPECT_TRUE(published.settings.empty());
}

}  // namespace
