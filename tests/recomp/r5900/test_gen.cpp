// The generator driver end to end in-process: a cross-compiled program
// becomes a native.bin that the test's own reader of the file format
// accepts, whose entries are the program's functions (checked against the
// symbol table as readelf prints it), whose code Capstone decodes whole, and
// which is byte-identical from run to run. The option messages, the hooked
// set's hash (against xxhsum), word patches and the import-placeholder drop.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <sstream>
#include <filesystem>
#include <fstream>
#include <set>

#include "enc.h"
#include "harness.h"
#include "recomp/r5900/r5900_gen.h"
#include "tests/ps2/guest_run.h"

namespace fs = std::filesystem;
using recomp::r5900::generate;

namespace {

std::string shapes() { return guest_run::guest_path("native_shapes"); }

// Empties the directory before use, so no test can read output left by an earlier run. Each test
// passes its own name, since sharing one would delete another's files.
fs::path scratch(const char* name) {
    const fs::path d = fs::path(ZL_BUILD_DIR) / "recomp_r5900_gen" / name;
    fs::remove_all(d);
    fs::create_directories(d);
    return d;
}

// A file that cannot be opened gives an empty vector, not an error.
std::vector<uint8_t> bytes_of(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// Returns only standard output. A command that cannot start gives an empty string and the exit
// status is dropped, so callers check that the text holds what they need.
std::string command_output(const std::string& cmd) {
    std::string out;
    FILE* f = popen(cmd.c_str(), "r");
    if (!f) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    pclose(f);
    return out;
}

// The options of a normal, successful run. Tests change or erase entries in their own copy to
// reach the case they want.
recomp::mips::Gen_Run tool_run(const fs::path& out) {
    return recomp::mips::Gen_Run{"test", {{"exe", shapes()}, {"native_arch", "x64_win"}, {"native_out", out.string()},
                                          {"native_vu", "true"}, {"cycles_per_insn", "1"}, {"quiet", "true"}}};
}

}  // namespace

TEST(Gen, native_bin_of_a_program_holds_its_functions) {
    const fs::path dir = scratch("whole");
    // The same input goes to two separate files, so that anything varying between runs, such as an
    // order taken from addresses, shows up as a difference.
    generate(tool_run(dir / "a.bin"));
    generate(tool_run(dir / "b.bin"));
    const std::vector<uint8_t> file = bytes_of(dir / "a.bin");
    EXPECT_EQ(file, bytes_of(dir / "b.bin")) << "not byte-identical";

    const blob_test::Parsed p = blob_test::parse(file);
    ASSERT_TRUE(p.ok) << p.error;
    EXPECT_EQ(p.header[2], 2u);  // x64_win
    EXPECT_EQ(harness::undecodable(p), "");
    // No mod_hooks option was given, so no name may carry a hash of hooks. Searching backwards
    // from position 0 can match only at the start, which makes this a prefix test.
    for (const std::string& name : p.names) EXPECT_NE(name.rfind("mod_hooks:", 0), 0u) << name;

    // Every entry is a discovered function or one of its interior entries.
    recomp::mips::Image image = recomp::mips::image_from_bytes("shapes", bytes_of(shapes()));
    recomp::mips::Discovery d = recomp::mips::discover_module(recomp::mips::Gen_Run{"test", {}}, image);
    // known also holds interior entries and decides which addresses the file may list; discovered
    // holds function entries alone and is what the symbol table is measured against.
    std::set<uint32_t> known, discovered;
    for (const recomp::mips::Func* f : d.funcs) {
        known.insert(f->entry);
        discovered.insert(f->entry);
        for (uint32_t e : recomp::r5900::interior_entries(d.labels, *f)) known.insert(e);
    }
    std::set<uint32_t> entries;
    for (const auto& e : p.entries) {
        EXPECT_TRUE(known.count(e.address)) << std::hex << e.address;
        EXPECT_LT(e.offset, p.code_size());
        entries.insert(e.address);
    }
    // The sets hold copies of the addresses, so they outlive the discovery freed here.
    recomp::mips::discovery_free(d);
    // Every function of the symbol table that discovery found has its entry,
    // and discovery finds nearly all (one never called after a tail jump in
    // the kit's helpers it takes for part of the function before it).
    const std::string symbols = command_output("mipsel-linux-gnu-readelf -sW '" + shapes() + "'");
    int funcs = 0, found = 0;
    std::istringstream lines(symbols);
    for (std::string line; std::getline(lines, line);) {
        char type[16] = {}, name[128] = {};
        unsigned num, addr, size;
        // A line such as "12: 00100040 64 FUNC GLOBAL DEFAULT 1 leaf" fills five variables; the
        // three starred fields are skipped and not counted. Headings and nameless symbols fill
        // fewer and are passed over.
        if (std::sscanf(line.c_str(), " %u: %x %u %15s %*s %*s %*s %127s", &num, &addr, &size, type, name) != 5) continue;
        if (std::string(type) != "FUNC" || size == 0) continue;
        funcs++;
        found += discovered.count(addr) ? 1 : 0;
        // Only a function that discovery found must have an entry; those it missed are left to the
        // tolerance below.
        if (discovered.count(addr)) {
            EXPECT_TRUE(entries.count(addr)) << name << " at " << std::hex << addr;
        }
    }
    // Guards the next check: if readelf printed nothing, both counts would be 0 and 0 >= -2 would
    // pass.
    EXPECT_GT(funcs, 15);
    EXPECT_GE(found, funcs - 2);
}

TEST(Gen, hooked_functions_and_the_hash_of_their_set) {
    const fs::path dir = scratch("hooks");
    const uint32_t leaf = guest_run::symbol(guest_run::load(shapes()), "leaf");
    ASSERT_NE(leaf, 0u);
    {
        // One address in several spellings: with and without 0x, with a trailing remark, and among
        // blank and comment lines with CRLF endings. The reader must reduce them to a single
        // entry. The block closes the stream, so the text is on disk before it is read.
        std::ofstream hooks(dir / "hooks.txt", std::ios::binary);
        hooks << core::fmt("0x%08x\r\n", leaf) << core::fmt("%x  # the same one again\r\n", leaf) << "\r\n# none\n";
    }
    {
        // The hash covers the addresses as little-endian 32-bit words. With one hook that is four
        // bytes: 0x00100040 would be written 40 00 10 00.
        const uint8_t le[4] = {uint8_t(leaf), uint8_t(leaf >> 8), uint8_t(leaf >> 16), uint8_t(leaf >> 24)};
        std::ofstream raw(dir / "set.bin", std::ios::binary);
        raw.write(reinterpret_cast<const char*>(le), 4);
    }
    EXPECT_EQ(recomp::r5900::read_mod_hooks((dir / "hooks.txt").string()), std::vector<uint32_t>{leaf});
    const std::string sum = command_output("xxhsum -H3 '" + (dir / "set.bin").string() + "'");
    // The digest follows the last "= ", so the same characters in the path do no harm. Its 64 bits
    // are the 16 hex digits taken below, without the newline.
    const size_t eq = sum.rfind("= ");
    ASSERT_NE(eq, std::string::npos) << sum;
    const std::string want = "mod_hooks:" + sum.substr(eq + 2, 16);

    recomp::mips::Gen_Run run = tool_run(dir / "n.bin");
    run.options["mod_hooks"] = (dir / "hooks.txt").string();
    generate(run);
    const blob_test::Parsed p = blob_test::parse(bytes_of(dir / "n.bin"));
    ASSERT_TRUE(p.ok) << p.error;
    ASSERT_FALSE(p.names.empty());
    EXPECT_EQ(p.names[0], want);
    // A hooked function is still emitted; only calls to it go through the runtime.
    bool has_leaf = false;
    for (const auto& e : p.entries) has_leaf = has_leaf || e.address == leaf;
    EXPECT_TRUE(has_leaf);
}

TEST(Gen, decimal_numbers) {
    using recomp::r5900::parse_dec;
    EXPECT_EQ(parse_dec("+2"), 2);
    EXPECT_EQ(parse_dec("1_000"), 1000);
    // The smallest value has a magnitude one above the largest, so a parser that built the
    // positive number first and then negated it would overflow here.
    EXPECT_EQ(parse_dec("-9223372036854775808"), INT64_MIN);
    EXPECT_EQ(parse_dec("9223372036854775807"), INT64_MAX);
    EXPECT_EQ(parse_dec("0"), 0);
}

TEST(Gen_Death, option_messages) {
    // In this style each death check starts the test program again and runs this test up to that
    // check. The child therefore empties and rewrites the directory as well, which works because
    // it writes the same contents.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const fs::path dir = scratch("options");
    const uint32_t leaf = guest_run::symbol(guest_run::load(shapes()), "leaf");
    {
        // Two ways to miss an entry: leaf + 2 is not word aligned, while leaf + 4 is aligned but
        // is the function's second word. Each temporary stream closes at the end of its statement.
        std::ofstream(dir / "odd.txt") << core::fmt("%08x\n", leaf + 2);
        std::ofstream(dir / "inside.txt") << core::fmt("%08x\n", leaf + 4);
        std::ofstream(dir / "words.txt") << "at\tword\n0x00000000\t0\n";
    }
    // set is applied first and erase after it. message is a regular expression searched for in the
    // error output, which is why the plus sign and parentheses are escaped; the row with an empty
    // number ends in a newline to show that nothing follows the colon.
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> set;
        std::vector<std::string> erase;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"unknown arch", {{"native_arch", "x64"}}, {}, "test: unknown native_arch x64"},
        {"no native_out", {}, {"native_out"}, "test: no native_out option"},
        {"cycles 2x", {{"cycles_per_insn", "2x"}}, {}, "not a number: 2x"},
        {"cycles +", {{"cycles_per_insn", "+"}}, {}, "not a number: \\+"},
        {"cycles empty", {{"cycles_per_insn", ""}}, {}, "not a number: \n"},
        {"cycles too big", {{"cycles_per_insn", "9223372036854775808"}}, {}, "not a number: 9223372036854775808"},
        {"hex budget", {{"package_insns", "0x10"}}, {}, "not a number: 0x10"},
        {"unaligned hook", {{"mod_hooks", (dir / "odd.txt").string()}}, {},
         core::fmt("hooked address %08x is not word aligned", leaf + 2)},
        {"hook inside a function", {{"mod_hooks", (dir / "inside.txt").string()}}, {},
         core::fmt("hooked %08x is inside function %08x \\(only a function's entry can be hooked\\)", leaf + 4, leaf)},
        {"missing hook list", {{"mod_hooks", (dir / "none.txt").string()}}, {}, "none.txt: "},
        {"vu_only without arch", {{"vu_only", "true"}}, {"native_arch"}, "test: no native_arch option"},
        {"word outside the image", {{"words", (dir / "words.txt").string()}}, {}, "0x00000000 is not a word of the image"},
    };
    for (const Case& c : cases) {
        // Each row starts from fresh options, so one row's change cannot hide or cause another's
        // message.
        recomp::mips::Gen_Run run = tool_run(dir / "x.bin");
        for (const auto& [k, v] : c.set) run.options[k] = v;
        for (const std::string& k : c.erase) run.options.erase(k);
        // Passing takes both exit status 1 and the message; a generate that returns normally fails
        // the row.
        EXPECT_EXIT(generate(run), testing::ExitedWithCode(1), c.message) << c.name;
    }
}

TEST(Gen, word_patches_apply_before_discovery) {
    const fs::path dir = scratch("words");
    recomp::mips::Image image = recomp::mips::image_from_bytes("shapes", bytes_of(shapes()));
    // Address of the last whole word: a base of 0x00100000 with 0x2000 bytes gives 0x00101FFC.
    const uint32_t last = image.base + uint32_t(image.mem.size()) - 4;
    {
        // The first address appears twice with different words to show which row counts, and the
        // last address tests the upper bound.
        std::ofstream(dir / "words.txt") << "at\tword\n" << core::fmt("%08x\t11111111\n", image.base)
                                         << core::fmt("%08x\t%08x\n", image.base, enc::NOP)
                                         << core::fmt("%08x\tdeadbeef\n", last);
    }
    recomp::mips::Gen_Run run{"test", {{"words", (dir / "words.txt").string()}}};
    recomp::r5900::apply_words(run, image);
    uint32_t first, end;
    std::memcpy(&first, image.mem.data(), 4);
    std::memcpy(&end, image.mem.data() + image.mem.size() - 4, 4);
    EXPECT_EQ(first, enc::NOP);  // the later row wins
    EXPECT_EQ(end, 0xDEADBEEFu);  // the last word can be patched
}

TEST(Gen, import_placeholders_are_dropped_only_when_a_call_to_zero_exists) {
    using namespace enc;
    harness::machine_reset();
    const uint32_t F = 0x00100000;
    // Each sequence is four words, or 16 bytes, which is where the entries F + 16 and F + 32 come
    // from. This one and the next differ only in the register loaded with zero: 8 here, 0 there.
    const std::vector<uint32_t> lui_t0 = {lui(8, 0), jr(31), NOP, NOP};
    const std::vector<uint32_t> lui_zero = {lui(0, 0), jr(31), NOP, NOP};
    // The first word is a jump-and-link to address 0, the call whose presence decides whether
    // anything is dropped.
    const std::vector<uint32_t> call_zero = {0x0C000000, NOP, jr(31), NOP};
    auto words = [](std::initializer_list<std::vector<uint32_t>> parts) {
        std::vector<uint32_t> w;
        for (const auto& p : parts) w.insert(w.end(), p.begin(), p.end());
        return w;
    };
    {
        harness::Placed p = harness::place(F, words({lui_t0, lui_zero}), {F, F + 16});
        // No function calls address 0, so both stay, even the one that has the placeholder's form.
        EXPECT_EQ(recomp::r5900::drop_imports(p.funcs, true), 0u);
        EXPECT_EQ(p.funcs.size(), 2u);
        harness::free_placed(p);
    }
    {
        harness::Placed p = harness::place(F, words({lui_t0, lui_zero, call_zero}), {F, F + 16, F + 32});
        // With the call present, two functions go: the one loading register 8 and the caller of
        // address 0 itself. The one that loads register 0 stays, so its entry F + 16 is the one
        // left.
        EXPECT_EQ(recomp::r5900::drop_imports(p.funcs, true), 2u);
        ASSERT_EQ(p.funcs.size(), 1u);
        EXPECT_EQ(p.funcs[0]->entry, F + 16);
        harness::free_placed(p);
    }
}
