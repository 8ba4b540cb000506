// Test mode: no launcher session, a local rule list, every event written as
// a line to standard error and to the test log.
#include <fcntl.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "ach_fixture.h"

namespace ach_test {
namespace {

// A file that is missing or cannot be opened gives an empty string, so a log that was never
// written fails the comparison with its expected text.
std::string read_file(const std::string& p) {
    std::ifstream f(p, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// Binary mode and the string's own length keep every byte as given, a zero in the middle included.
void write_file(const std::string& p, const std::string& bytes) {
    std::ofstream f(p, std::ios::binary);
    f << bytes;
}

// A final newline does not add an empty line, so the size of the result is the number of lines
// written.
std::vector<std::string> split(const std::string& text) {
    std::vector<std::string> out;
    std::stringstream s(text);
    for (std::string l; std::getline(s, l);) out.push_back(l);
    return out;
}

// Standard error of the client between begin and end.
struct Stderr_Capture {
    std::string path;
    int saved = -1;
    void begin(const std::string& p) {
        path = p;
        // Text already buffered belongs to the real standard error, so it is flushed before
        // descriptor 2 is pointed at the file.
        std::fflush(stderr);
        saved = ::dup(2);
        int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ::dup2(fd, 2);
        ::close(fd);
    }
    std::string end() {
        // Flushed while descriptor 2 is still the file; after the restore the last lines would go
        // to the terminal and be missing from the result.
        std::fflush(stderr);
        ::dup2(saved, 2);
        ::close(saved);
        return read_file(path);
    }
};

class Test_Mode : public Session {
protected:
    std::string log() const { return r.dir + "/test.log"; }
    // Starts in test mode with the setting given, runs frames, stops; gives
    // what standard error showed.
    std::string run(const char* setting, int frames, void (*between)(int frame) = nullptr) {
        ::setenv("LV_ACH_TEST", setting, 1);
        ::setenv("LV_ACH_TEST_LOG", log().c_str(), 1);
        // The capture encloses both start and stop, since each writes a line of its own.
        Stderr_Capture cap;
        cap.begin(r.dir + "/stderr.txt");
        achievements::ach_start("ps2", fake_read, &g_mem);
        for (int f = 0; f < frames; ++f) {
            // Called before its frame, so a change made for frame 3 is seen by that same frame's
            // rules. It is a plain function pointer: the lambdas passed in capture nothing and
            // work on the global memory.
            if (between) between(f);
            achievements::ach_frame();
        }
        achievements::ach_stop();
        return cap.end();
    }
};

TEST_F(Test_Mode, EveryEventIsALine) {
    // Achievement 2 and leaderboard 6 have rules that cannot be parsed. Each must be reported and
    // left out without stopping the others.
    std::string list = r.dir + "/rules.json";
    write_file(list,
               "{\"achievements\":[{\"id\":1,\"title\":\"First\",\"trigger\":\"0xH0010=1\"},"
               "{\"id\":2,\"title\":\"Broken\",\"trigger\":\"no rule\"},"
               "{\"id\":3,\"title\":\"Measured\",\"trigger\":\"M:0xH0011>=4\"}],"
               "\"unlocked\":[],\"leaderboards\":["
               "{\"id\":5,\"mem\":\"STA:0xH0012=1::CAN:0xH0012=3::SUB:0xH0012=2::VAL:0xH0013\"},"
               "{\"id\":6,\"mem\":\"junk\"}],"
               "\"rich_presence\":\"Format:Num\\nFormatType=VALUE\\n\\nDisplay:\\nLevel @Num(0xH0014)\\n\"}");
    g_mem[0x13] = 7;
    g_mem[0x14] = 2;
    // The run is long enough for a presence check to fall within it.
    std::string err = run(list.c_str(), 320, [](int f) {
        // One change every few frames, each after the rules have seen its
        // memory at rest.
        switch (f) {
        // Byte 0x11 at 1 is a quarter of the way to 4, so rule 3 reports progress and never
        // unlocks.
        case 3: g_mem[0x11] = 1; break;
        case 6: g_mem[0x10] = 1; break;
        // Byte 0x12 steers the leaderboard: 1 starts an attempt, 2 submits the 7 held in byte
        // 0x13, 0 is rest, then 1 starts a second attempt and 3 cancels it.
        case 9: g_mem[0x12] = 1; break;
        case 12: g_mem[0x12] = 2; break;
        case 15: g_mem[0x12] = 0; break;
        case 18: g_mem[0x12] = 1; break;
        case 21: g_mem[0x12] = 3; break;
        }
    });
    // The problems come ahead of the summary, which counts all 3 achievements of the list but only
    // the 2 rules that run and the 1 leaderboard that parsed.
    const std::vector<std::string> expect = {
        "Test Mode: no launcher, every unlock is written here (console \"ps2\", reads memory)",
        "PROBLEM: achievement #2: rule didn't parse",
        "PROBLEM: leaderboard #6: leaderboard didn't parse",
        "List: 3 achievements, memory rules running: 2, leaderboards: 1",
        "Progress on #3: 1 of 4",
        "Unlocked #1 \"First\" from a memory rule",
        "Leaderboard #5 attempt started",
        "Leaderboard #5: 7",
        "Leaderboard #5 attempt started",
        "Leaderboard #5 attempt ended with no result",
        "Test Mode: game closed",
    };
    // The presence check falls on a frame of its own count: it appears once,
    // wherever it fell.
    const std::string texts[2] = {read_file(log()), err};
    // The log and standard error must hold the same lines; only standard error puts a prefix
    // before each, which is checked and cut off first.
    for (int which = 0; which < 2; ++which) {
        const std::string& text = texts[which];
        bool on_stderr = which == 1;
        std::vector<std::string> lines;
        int presence = 0;
        for (std::string l : split(text)) {
            if (on_stderr) {
                const std::string prefix = "[Recomp Achievements] ";
                ASSERT_EQ(l.compare(0, prefix.size(), prefix), 0) << l;
                l.erase(0, prefix.size());
            }
            if (l == "Now playing: Level 2") ++presence;
            else lines.push_back(l);
        }
        EXPECT_EQ(lines, expect);
        EXPECT_EQ(presence, 1);
    }
}

TEST_F(Test_Mode, ZeroWritesNothing) {
    // Byte 0x10 is set so that an unlock rule would have something to find; the setting 0 must
    // still leave both outputs untouched and create no log.
    g_mem[0x10] = 1;
    EXPECT_EQ(run("0", 5), "");
    EXPECT_FALSE(std::filesystem::exists(log()));
}

TEST_F(Test_Mode, OneRunsWithoutAList) {
    // The setting 1 turns the mode on with no list to load, so there is no summary line, just the
    // opening and the closing one.
    std::string err = run("1", 3);
    EXPECT_EQ(read_file(log()),
              "Test Mode: no launcher, every unlock is written here (console \"ps2\", reads memory)\n"
              "Test Mode: game closed\n");
    EXPECT_EQ(split(err).size(), 2u);
    // Without a log setting the log is the working folder's file.
    std::filesystem::path here = std::filesystem::current_path();
    // The default log name is relative, so the working folder moves to the test's own for this
    // start. It is shared by the whole process and is put back below.
    std::filesystem::current_path(r.dir);
    ::setenv("LV_ACH_TEST", "1", 1);
    ::unsetenv("LV_ACH_TEST_LOG");
    Stderr_Capture cap;
    cap.begin(r.dir + "/stderr.txt");
    // With no reader given, the opening line must say so.
    achievements::ach_start("ps2", nullptr, nullptr);
    achievements::ach_stop();
    cap.end();
    std::filesystem::current_path(here);
    EXPECT_EQ(read_file(r.dir + "/lv_achievements_test.log"),
              "Test Mode: no launcher, every unlock is written here (console \"ps2\", no memory reader)\n"
              "Test Mode: game closed\n");
}

TEST_F(Test_Mode, UnreadableListsAreAProblem) {
    struct Bad {
        const char* name;
        std::string bytes;  // empty name: no file at all
    };
    // The object is 19 characters long. The explicit length 20 keeps the zero byte that follows
    // it, where a plain literal would stop short. The too large list is padded to exactly 4194304
    // bytes, the first size refused.
    const Bad bads[] = {
        {"missing", ""},
        {"empty", ""},
        {"not json", "{\"achievements\":["},
        {"not an object", "[{\"id\":1,\"trigger\":\"0xH0010=1\"}]"},
        {"trailing text", "{} and more"},
        {"a NUL byte", std::string("{\"achievements\":[]}\0", 20)},
        {"a folder", ""},
        {"a FIFO", ""},
        {"too large", "{\"achievements\":[]}" + std::string(4194304 - 19, ' ')},
    };
    int n = 0;
    for (const Bad& b : bads) {
        SCOPED_TRACE(b.name);
        std::string path = r.dir + "/list-" + std::to_string(n++) + ".json";
        std::string what = b.name;
        // These rows are picked by name, since their bytes are empty as well. A FIFO has no writer
        // here, so a plain blocking open for reading would hang the test.
        if (what == "a folder") std::filesystem::create_directory(path);
        else if (what == "a FIFO") ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
        else if (what != "missing") write_file(path, b.bytes);
        // Back to 0 before each run, so frame 1 makes a real change from 0 to 1. Had a rule been
        // loaded from a bad list, its unlock would appear as an extra line in the log.
        g_mem[0x10] = 0;
        run(path.c_str(), 3, [](int f) {
            if (f == 1) g_mem[0x10] = 1;
        });
        // The whole log is compared on each pass, so every start must begin it afresh and not add
        // to the last run's lines.
        EXPECT_EQ(read_file(log()),
                  "Test Mode: no launcher, every unlock is written here (console \"ps2\", reads memory)\n"
                  "PROBLEM: couldn't read the list at " + path + " (missing, or not valid JSON)\n"
                  "Test Mode: game closed\n");
    }
    // One byte under the limit is read.
    std::string path = r.dir + "/list-largest.json";
    // 19 characters and 4194284 spaces make 4194303 bytes, the largest list accepted.
    write_file(path, "{\"achievements\":[]}" + std::string(4194303 - 19, ' '));
    run(path.c_str(), 1);
    EXPECT_NE(read_file(log()).find("List: 0 achievements, memory rules running: 0, leaderboards: 0\n"),
              std::string::npos);
}

}  // namespace
}  // namespace ach_test
