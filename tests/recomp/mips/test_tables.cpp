/*
 * Checks text helpers: the tab-separated table loader, hex parsing, import paths and run options.
 * Good input is compared by value in the test process, while bad input must end a death-test child
 * with status 1 and the expected message. Loader input goes through write_temp, which lists each
 * path in one shared object that deletes the files at exit.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <vector>

#include "recomp/mips/mips.h"

namespace {

using recomp::mips::load_table;
using recomp::mips::parse_hex;

// The cases run side by side in processes of their own: each writes its own
// files and removes them when it ends (not a death test's child, which exits
// through exit() while its parent still reads them).
struct Temp_Files {
    pid_t owner = getpid();
    std::vector<std::string> paths;
    ~Temp_Files() {
        if (getpid() != owner) return;
        for (const std::string& p : paths) std::remove(p.c_str());
    }
} written;

// The process id keeps parallel cases apart, but a repeated name within one process overwrites the
// earlier file. The stream is a temporary, closed at the end of its statement, so the text is on
// disk before the path is returned. Binary mode keeps "\r\n" as written.
std::string write_temp(const std::string& name, const std::string& text) {
    std::string path = testing::TempDir() + std::to_string(getpid()) + "_" + name;
    std::ofstream(path, std::ios::binary) << text;
    written.paths.push_back(path);
    return path;
}

TEST(Table, HeaderRowsCommentsAndLineEnds) {
    // The tab at the end of the "0x100" row makes an empty third cell. The row that begins with
    // spaces is data, because its "#" is not the first character.
    const std::string lf = "# words\n\nat\tword\tnote\n0x100\t1\t\n  # not a comment\tb\tc\n#\tskipped\n200\t2\tx y\n";
    std::string crlf;
    for (char c : lf) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    // The third variant lacks the final newline, and its last row must still count.
    for (const std::string& text : {lf, crlf, lf.substr(0, lf.size() - 1)}) {
        auto t = load_table(write_temp("t.tsv", text), {"word", "at"});
        EXPECT_EQ(t.columns, (std::vector<std::string>{"at", "word", "note"}));
        ASSERT_EQ(t.rows.size(), 3u);
        EXPECT_EQ(t.rows[0], (std::vector<std::string>{"0x100", "1", ""}));
        EXPECT_EQ(t.rows[1][0], "  # not a comment");
        EXPECT_EQ(t.rows[2][2], "x y");
        EXPECT_EQ(recomp::mips::table_column(t, "note"), 2);
        EXPECT_EQ(recomp::mips::table_column(t, "Note"), -1);
    }
    // A header alone gives no rows; extra "\r" at a line end go too.
    auto h = load_table(write_temp("h.tsv", "lo\thi\r\r\n"), {"hi"});
    EXPECT_EQ(h.columns, (std::vector<std::string>{"lo", "hi"}));
    EXPECT_TRUE(h.rows.empty());
    // Only comments: no header, no columns.
    EXPECT_TRUE(load_table(write_temp("c.tsv", "# x\n\n")).columns.empty());
}

TEST(Table, FailuresNameTheFileAndLine) {
    std::string only_comments = write_temp("c.tsv", "# x\r\n\r\n");
    EXPECT_EXIT(load_table(only_comments, {"lo"}), testing::ExitedWithCode(1), "^" + only_comments + ": no lo column\n$");
    // Line numbers count comment lines, with either line end.
    for (const char* nl : {"\n", "\r\n"}) {
        std::string p = write_temp("r.tsv", std::string("# c") + nl + "a\tb" + nl + "1\t2" + nl + "1\t2\t" + nl);
        EXPECT_EXIT(load_table(p), testing::ExitedWithCode(1), "^" + p + ":4: 3 columns, the header has 2\n$");
    }
    EXPECT_EXIT(load_table("/nonexistent.tsv"), testing::ExitedWithCode(1),
                "^/nonexistent.tsv: No such file or directory\n$");
}

TEST(Text, ParseHex) {
    struct Case {
        const char* text;
        uint32_t value;
    };
    // Underscores are dropped, a plus sign may even follow the prefix, and leading zeros do not
    // count as overflow: fourteen digits still give 1.
    for (Case c : {Case{"0x0", 0}, {"0X1f", 0x1f}, {"ffffFFFF", 0xffffffff}, {"0x0010_0000", 0x100000},
                   {"_1_", 1}, {"+7", 7}, {"0x+a", 10}, {"00000000000001", 1}}) {
        EXPECT_EQ(parse_hex(c.text), c.value) << c.text;
    }
    struct Bad {
        const char* text;
        // A regular expression for the text the message quotes, which is what remains after a "0x"
        // prefix; a literal plus therefore needs its backslash.
        const char* shown;
    };
    for (Bad c : {Bad{"0x", ""}, {"", ""}, {"+", "\\+"}, {"100000000", "100000000"}, {"0x12 ", "12 "},
                  {"-1", "-1"}, {"_", "_"}, {"0xg", "g"}}) {
        EXPECT_EXIT(parse_hex(c.text), testing::ExitedWithCode(1), std::string("^not a hex number: ") + c.shown + "\n$")
            << c.text;
    }
}

TEST(Text, ImportPath) {
    EXPECT_EQ(recomp::mips::import_path("lw:ps2", true), "lw:ps2");
    EXPECT_EQ(recomp::mips::import_path("ps2", true), "../ps2");
    EXPECT_EQ(recomp::mips::import_path("ps2", false), "ps2");
}

TEST(Text, Options) {
    // Only the exact lower-case "true" switches an option on.
    recomp::mips::Gen_Run run{"r", {{"quiet", "true"}, {"coverage", "TRUE"}, {"native_vu", "1"}}};
    EXPECT_TRUE(recomp::mips::option_on(run, "quiet"));
    EXPECT_FALSE(recomp::mips::option_on(run, "coverage"));
    EXPECT_FALSE(recomp::mips::option_on(run, "native_vu"));
    EXPECT_EQ(recomp::mips::option(run, "absent"), "");
}

}  // namespace
