/*
 * Checks the core helpers that read settings from the environment, parse whole-text integers,
 * choose the data folder, and write, list and read files. The settings cases set a variable with
 * an LW_ prefix, then ask for it by the bare name, since the lookup adds the prefix itself. The
 * file cases each work in a scratch folder of their own and remove it at the end. The environment
 * and the write-suppression flag belong to the whole process, so a case that changes the data
 * folder variables or the flag puts them back for those that follow.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sys/stat.h>

#include "core/core.h"

namespace fs = std::filesystem;

namespace {

// The process id keeps parallel runs apart; clearing the path first drops leftovers from an
// earlier process that had the same id.
fs::path scratch_dir(const char* name) {
    fs::path p = fs::temp_directory_path() / ("zl_core_" + std::to_string(::getpid()) + "_" + name);
    fs::remove_all(p);
    fs::create_directories(p);
    return p;
}

std::string slurp(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
}

TEST(Settings, PositiveNumbers) {
    struct Case { const char* value; uint64_t n; bool ok; };
    // Absent and empty both fall back to 1 and count as good, while an explicit 0 is refused. A
    // leading zero does not mean octal: "010" is 10.
    for (Case c : {Case{nullptr, 1, true}, {"", 1, true}, {"7", 7, true}, {"+7", 7, true}, {"0x10", 16, true},
                   {"0", 0, false}, {"-3", 0, false}, {"abc", 0, false}, {"12x", 0, false}, {" 5", 0, false},
                   {"+", 0, false}, {"99999999999999999999999", 0, false}, {"08", 8, true}, {"010", 10, true}}) {
        if (c.value) ::setenv("LW_ZL_TEST_N", c.value, 1);
        else ::unsetenv("LW_ZL_TEST_N");
        // Capture spans just the one call, so the text compared below is exactly what that call
        // printed, or nothing on success.
        testing::internal::CaptureStderr();
        core::Env_Number r = core::env_positive("ZL_TEST_N");
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(r.ok, c.ok) << (c.value ? c.value : "(absent)");
        EXPECT_EQ(r.value, c.n) << (c.value ? c.value : "(absent)");
        // The null case expects ok, so c.value is never null where the message is built.
        if (!c.ok) EXPECT_EQ(err, std::string("LW_ZL_TEST_N is not a positive number: ") + c.value + "\n");
        else EXPECT_EQ(err, "");
    }
}

TEST(Numbers, WholeTextIntegers) {
    struct Case { const char* text; bool ok; int64_t value; };
    // Letters after the zero pick the base: "0z1B" is base 12, 1 * 12 + 11 = 23, which is why
    // "0zC" fails. A prefix needs at least one digit, and a sign goes before it, not after. The
    // 64-bit limits pass and one step beyond either fails.
    const Case cases[] = {
        {"0", true, 0}, {"42", true, 42}, {"+42", true, 42}, {"-42", true, -42},
        {"08", true, 8}, {"010", true, 10}, {"030", true, 30}, {"-09", true, -9},
        {"0x1F", true, 31}, {"0XfF", true, 255}, {"-0x10", true, -16}, {"0o17", true, 15}, {"0b101", true, 5},
        {"0d19", true, 19}, {"0z1B", true, 23}, {"0z", false, 0}, {"0x", false, 0}, {"0o8", false, 0},
        {"0b2", false, 0}, {"0zC", false, 0},
        {"9223372036854775807", true, INT64_MAX}, {"-9223372036854775808", true, INT64_MIN},
        {"9223372036854775808", false, 0}, {"-9223372036854775809", false, 0},
        {"", false, 0}, {"+", false, 0}, {"-", false, 0}, {" 1", false, 0}, {"1 ", false, 0},
        {"1_000", false, 0}, {"12x", false, 0}, {"+-1", false, 0}, {"0x-1", false, 0},
    };
    for (const Case& c : cases) {
        // No case expects 77, so finding it afterwards proves the parser wrote nothing.
        int64_t v = 77;
        EXPECT_EQ(core::parse_int(c.text, v), c.ok) << c.text;
        if (c.ok) EXPECT_EQ(v, c.value) << c.text;
        else EXPECT_EQ(v, 77) << c.text << ": a failed parse leaves the value alone";
    }
    uint64_t u = 0;
    EXPECT_TRUE(core::parse_uint("18446744073709551615", u));
    EXPECT_EQ(u, UINT64_MAX);
    EXPECT_FALSE(core::parse_uint("18446744073709551616", u));
    EXPECT_FALSE(core::parse_uint("-1", u));
    EXPECT_TRUE(core::parse_uint("+007", u));
    EXPECT_EQ(u, 7u);
}

TEST(Settings, LookupTellsEmptyFromAbsent) {
    ::setenv("LW_ZL_EMPTY", "", 1);
    ::unsetenv("LW_ZL_ABSENT");
    // Only the lookup's present flag separates the two; env_get returns an empty string for both.
    EXPECT_TRUE(core::env_lookup("ZL_EMPTY").present);
    EXPECT_FALSE(core::env_lookup("ZL_ABSENT").present);
    EXPECT_EQ(core::env_get("ZL_EMPTY"), "");
    EXPECT_EQ(core::env_get("ZL_ABSENT"), "");
    EXPECT_EQ(core::env_name("DISC"), "LW_DISC");
    ::setenv("LW_ZL_SW", "1 ", 1);
    EXPECT_FALSE(core::env_on("ZL_SW"));  // a switch is on only for exactly "1"
    ::setenv("LW_ZL_SW", "1", 1);
    EXPECT_TRUE(core::env_on("ZL_SW"));
}

TEST(Settings, DataDirCreatesOrRefuses) {
    // The variables go back as they were: a later case's data folder is not this one's.
    const char* had_data = std::getenv("LW_DATA");
    const char* had_xdg = std::getenv("XDG_DATA_HOME");
    // Copied before any setenv, which may invalidate the pointers from getenv; from here on the
    // pointers serve only as null tests.
    const std::string was_data = had_data ? had_data : "", was_xdg = had_xdg ? had_xdg : "";
    fs::path d = scratch_dir("data");
    // Neither a nor a/b exists yet, so the missing parent has to be created too.
    fs::path want = d / "a" / "b";
    ::setenv("LW_DATA", want.c_str(), 1);
    core::Path_Result r = core::data_dir();
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.path, want.string());
    EXPECT_TRUE(fs::is_directory(want));

    fs::path file = d / "file";
    std::ofstream(file) << "x";
    ::setenv("LW_DATA", file.c_str(), 1);
    testing::internal::CaptureStderr();
    r = core::data_dir();
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(r.ok);
    // rfind with position 0 is a prefix test; the reason after the path is left open.
    EXPECT_EQ(err.rfind("cannot create " + file.string() + " ", 0), 0u) << err;

    ::unsetenv("LW_DATA");
    ::setenv("XDG_DATA_HOME", d.c_str(), 1);
    r = core::data_dir();
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.path, (d / "loomwork").string());
    // No else is needed: LW_DATA is already unset by now.
    if (had_data) ::setenv("LW_DATA", was_data.c_str(), 1);
    if (had_xdg) ::setenv("XDG_DATA_HOME", was_xdg.c_str(), 1);
    else ::unsetenv("XDG_DATA_HOME");
    fs::remove_all(d);
}

TEST(Files, WriteAtomicReplacesWholeOrNothing) {
    fs::path d = scratch_dir("atomic");
    fs::path f = d / "out.txt";
    // An Error converts to true on failure, so EXPECT_FALSE here means the write succeeded.
    EXPECT_FALSE(core::write_atomic(f.string(), std::string_view("first")));
    EXPECT_EQ(slurp(f), "first");
    EXPECT_FALSE(fs::exists(d / "out.txt.loomwork-tmp"));

    // A folder in the way of the rename: the write fails, the temporary
    // file is gone and nothing else changed.
    fs::path blocked = d / "dir";
    fs::create_directories(blocked / "inner");
    core::Error e = core::write_atomic(blocked.string(), std::string_view("x"));
    EXPECT_TRUE(e.failed());
    EXPECT_FALSE(fs::exists(d / "dir.loomwork-tmp"));
    EXPECT_TRUE(fs::is_directory(blocked / "inner"));

    // Missing folder: fails, leaves no temporary file.
    e = core::write_atomic((d / "missing" / "x").string(), std::string_view("x"));
    EXPECT_TRUE(e.failed());
    EXPECT_FALSE(fs::exists(d / "missing"));

    // While the flag is set, a write reports success yet leaves the file alone, hence "first"
    // below. It must be cleared again or later writes in this process would be dropped.
    core::writes_suppressed = true;
    EXPECT_FALSE(core::write_atomic(f.string(), std::string_view("second")));
    core::writes_suppressed = false;
    EXPECT_EQ(slurp(f), "first");
    fs::remove_all(d);
}

TEST(Files, DirEntriesAndReadWhole) {
    fs::path d = scratch_dir("list");
    std::ofstream(d / "a.bin") << "12345";
    fs::create_directories(d / "sub");
    core::Dir_List l = core::dir_entries(d.string());
    ASSERT_FALSE(l.err);
    ASSERT_EQ(l.entries.size(), 2u);
    // Directory order is unspecified, so each entry is checked against its own name, not its
    // position.
    for (const core::Dir_Entry& e : l.entries) {
        EXPECT_EQ(e.path, (d / e.name).string());
        EXPECT_EQ(e.is_dir, e.name == "sub");
    }
    EXPECT_TRUE(core::dir_entries((d / "nope").string()).err.failed());

    EXPECT_EQ(core::read_whole((d / "a.bin").string()).bytes, "12345");
    // The file holds 5 bytes, one over the limit of 4.
    EXPECT_EQ(core::read_whole((d / "a.bin").string(), 4).err.text, "file too large");
    EXPECT_TRUE(core::read_whole((d / "sub").string()).err.failed());
    EXPECT_TRUE(core::read_whole((d / "none").string()).err.failed());
    fs::remove_all(d);
}

}  // namespace
