/*
 * Checks the build stamp, the default config file and the rename retry against a real temporary
 * folder. The last two tests open a log there, run the step, close the log and then compare its
 * text, so closing must come before reading. Folder names carry the process id, which keeps
 * parallel runs apart. The retry test swaps the tool's global rename_proc for a failing one and
 * must put it back.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <unistd.h>

#include "prepare/src/src.h"

namespace fs = std::filesystem;

namespace {

std::string read_text(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

TEST(Layout, BuildStampIsSixLines) {
    std::string s = prepare::src::build_stamp();
    EXPECT_EQ(s, std::string("version=0.1.6\ncommit=") + prepare::src::COMMIT + "\npatch=" + prepare::src::PATCH +
                     "\nnative_ver=17\narch=x64_sysv\nboot=ABCD_123.45\n");
    EXPECT_EQ(std::strlen(prepare::src::COMMIT), 40u);
    EXPECT_EQ(std::strlen(prepare::src::PATCH), 16u);
    EXPECT_EQ(std::string_view(prepare::src::DEFAULT_CONFIG).size(), 111u);
}

// The default config.ini appears whole or not at all: it is written under a
// temporary name and renamed, so a temporary name that cannot be written
// leaves no config.ini behind.
TEST(Layout, DefaultConfigIsWrittenWholeOrNotAtAll) {
    ::unsetenv("LUMIVANE");
    for (bool blocked : {false, true}) {
        std::string dir =
            testing::TempDir() + (blocked ? "layout_blocked_" : "layout_plain_") + std::to_string(getpid());
        fs::remove_all(dir);
        fs::create_directories(dir);
        // A folder under the temporary name makes opening that name for writing fail, whatever
        // rights the test runs with.
        if (blocked) fs::create_directories(dir + "/config.ini.loomwork-tmp");
        prepare::src::log_open(dir + "/prepare.log");
        prepare::src::ensure_user_layout(dir);
        prepare::src::close_log();
        std::string log = read_text(dir + "/prepare.log");
        if (blocked) {
            EXPECT_FALSE(fs::exists(dir + "/config.ini"));
            // The text ends at the colon because the system's reason follows it.
            EXPECT_NE(log.find("warn: could not write default " + dir + "/config.ini: "), std::string::npos) << log;
        } else {
            EXPECT_EQ(read_text(dir + "/config.ini"), prepare::src::DEFAULT_CONFIG);
            EXPECT_FALSE(fs::exists(dir + "/config.ini.loomwork-tmp"));
            EXPECT_NE(log.find("wrote default " + dir + "/config.ini\n"), std::string::npos) << log;
        }
        fs::remove_all(dir);
    }
}

// Stands in for rename_proc. It sets errno as a real rename would, since the expected error text
// is the one for EBUSY.
int always_busy(const char*, const char*) {
    errno = EBUSY;
    return -1;
}

TEST(Layout, RenameRetryTriesEightTimes) {
    std::string dir = testing::TempDir() + "rename_retry_" + std::to_string(getpid());
    fs::create_directories(dir);
    prepare::src::log_open(dir + "/prepare.log");
    auto saved = prepare::src::rename_proc;
    prepare::src::rename_proc = always_busy;
    auto t0 = std::chrono::steady_clock::now();
    core::Error err = prepare::src::rename_retry("a", "b");
    auto waited = std::chrono::steady_clock::now() - t0;
    // Restored before the expectations, because the second half of this test needs real renames.
    prepare::src::rename_proc = saved;
    prepare::src::close_log();
    EXPECT_EQ(err.text, "Device or resource busy");
    // Just a lower bound on the summed waits, as a busy machine may take longer.
    EXPECT_GE(waited, std::chrono::milliseconds(400));
    std::string want;
    for (int i = 1; i <= 8; ++i) want += "rename retry " + std::to_string(i) + " (a -> b): Device or resource busy\n";
    EXPECT_EQ(read_text(dir + "/prepare.log"), want);
    // A rename that works needs one attempt and logs nothing.
    fs::create_directories(dir + "/from");
    // Opening the same path again must start the log afresh: the eight retry lines were in it, and
    // the text expected below is empty.
    prepare::src::log_open(dir + "/prepare.log");
    EXPECT_FALSE(prepare::src::rename_retry(dir + "/from", dir + "/to"));
    prepare::src::close_log();
    EXPECT_TRUE(fs::is_directory(dir + "/to"));
    EXPECT_EQ(read_text(dir + "/prepare.log"), "");
    fs::remove_all(dir);
}

}  // namespace
