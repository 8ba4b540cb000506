// The boot, the machine set-up and the host platform's frame work, run end to
// end: discs made by the disc builder hold a guest program built with the
// guest kit, booted through the boot by boot_probe (no native code) or by the
// runner itself; each run is a separate process whose standard error and
// exit code are checked.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "tests/ps2/host/picture_read.h"

namespace {

namespace fs = std::filesystem;

std::string build(const std::string& rel) { return std::string(ZL_BUILD_DIR) + "/" + rel; }
std::string disc(const std::string& name) { return build("discs/" + name + ".iso"); }
const std::string PROBE = build("tests/ps2/host/boot_probe");

struct Result {
    int code = -1;  // exit code; 128 + n for a signal
    std::string err;
};

// Runs argv with the environment additions, collecting standard error. When
// close_after is set, the process whose id the probe printed gets SIGTERM
// once that text has appeared (as closing its window would end it).
Result run(std::vector<std::string> argv, const std::vector<std::string>& env, const std::string& close_after = "",
           int timeout_s = 120, const std::string& cwd = "") {
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(fds[1], 2);
        int null = open("/dev/null", O_RDWR);
        dup2(null, 0);
        dup2(null, 1);
        close(fds[0]);
        if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(126);
        setenv("SDL_AUDIODRIVER", "dummy", 1);
        for (const std::string& e : env) putenv(const_cast<char*>(e.c_str()));
        std::vector<char*> args;
        for (std::string& a : argv) args.push_back(a.data());
        args.push_back(nullptr);
        execvp(args[0], args.data());
        _exit(127);
    }
    close(fds[1]);
    Result r;
    bool signalled = false;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_s);
    for (;;) {
        pollfd p{fds[0], POLLIN, 0};
        int left = int(std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                              std::chrono::steady_clock::now())
                           .count());
        if (left <= 0) {
            kill(pid, SIGKILL);
            ADD_FAILURE() << "timed out: " << argv[0];
            break;
        }
        if (poll(&p, 1, left) <= 0) continue;
        char buf[65536];
        ssize_t n = read(fds[0], buf, sizeof buf);
        if (n <= 0) break;
        r.err.append(buf, size_t(n));
        if (!close_after.empty() && !signalled && r.err.find(close_after) != std::string::npos) {
            size_t at = r.err.find("probe: start, pid ");
            if (at != std::string::npos) {
                pid_t probe = pid_t(std::atol(r.err.c_str() + at + 18));
                kill(probe, SIGTERM);
                signalled = true;
            }
        }
    }
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    r.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return r;
}

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

std::string temp_dir(const std::string& name) {
    std::string d = build("tests/ps2/host/tmp/" + name + "." + std::to_string(getpid()));
    fs::remove_all(d);
    fs::create_directories(d);
    return d;
}

// hashes.tsv as name and frame -> hash, and the number of lines.
struct Hashes {
    std::map<std::pair<std::string, long>, std::string> by_frame;
    size_t lines = 0;
    std::vector<std::string> order;
};
Hashes read_hashes(const std::string& dir) {
    Hashes h;
    std::ifstream f(dir + "/hashes.tsv");
    std::string line;
    while (std::getline(f, line)) {
        std::istringstream s(line);
        std::string name, frame, hash;
        std::getline(s, name, '\t');
        std::getline(s, frame, '\t');
        std::getline(s, hash, '\t');
        auto key = std::make_pair(name, std::atol(frame.c_str()));
        auto it = h.by_frame.find(key);
        if (it != h.by_frame.end()) {
            EXPECT_EQ(it->second, hash) << "frame " << frame << " " << name << " changed";
        }
        h.by_frame[key] = hash;
        h.order.push_back(line);
        ++h.lines;
    }
    return h;
}

TEST(Boot, InterpretedRunEndsAtTheFrameLimit) {
    Result r = run({PROBE, disc("boot_ok")}, {"LW_HEADLESS=1", "LW_FRAMES=300"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(has(r.err, "ps2: no native code, interpreting everything\n")) << r.err;
    EXPECT_TRUE(has(r.err, "boot: main thread 1 running")) << r.err;
    EXPECT_TRUE(has(r.err, "boot: worker thread 2 started")) << r.err;
    EXPECT_TRUE(has(r.err, "boot: worker at vblank 200")) << r.err;
    EXPECT_TRUE(has(r.err, "boot: main woke 250 times")) << r.err;
    EXPECT_TRUE(has(r.err, "probe: report frame count 300\n")) << r.err;
    // The frame limit ends the run inside the frame work of vertical blank
    // 300, before the runner's callback of that blank; the exit callback
    // comes after the limit's line and nothing of the guest follows it.
    size_t limit = r.err.find("frames: 300 reached\n");
    size_t exit_cb = r.err.find("probe: exit callback after 299 vblanks, in order true\n");
    ASSERT_NE(limit, std::string::npos) << r.err;
    ASSERT_NE(exit_cb, std::string::npos) << r.err;
    EXPECT_LT(limit, exit_cb);
    EXPECT_FALSE(has(r.err.substr(exit_cb), "boot:")) << r.err;
    // One renderer or the other came up: the GPU one where a Vulkan device
    // exists, else the software one after the fallback line.
    EXPECT_TRUE(has(r.err, "gs: GPU renderer, scale ") ||
                has(r.err, "gs: Vulkan renderer unavailable; falling back to multi-threaded Software GS renderer"));
    EXPECT_TRUE(has(r.err, "probe: native resume \"\"\n")) << "a machine at rest in a vertical blank: " << r.err;
}

// The guest starts with the boot's stack pointer; an entry that returns ends
// the run through the fatal report.
TEST(Boot, EntryThatReturnsIsFatal) {
    Result r = run({PROBE, disc("boot_returns")}, {"LW_HEADLESS=1", "LW_FRAMES=50"});
    EXPECT_EQ(r.code, 1) << r.err;
    size_t sp = r.err.find("boot: entry sp 1fffff0\n");
    size_t fatal = r.err.find("entry returned");
    ASSERT_NE(sp, std::string::npos) << r.err;
    ASSERT_NE(fatal, std::string::npos) << r.err;
    EXPECT_LT(sp, fatal);
    EXPECT_FALSE(has(r.err, "probe: exit callback")) << r.err;
}

// Snapshots and save-state files store the blocks in registration order:
// the machine's devices in their fixed order, the unmapped-address set last,
// then the host platform's counters.
TEST(Boot, RegistrationOrderIsFixed) {
    Result a = run({PROBE, disc("boot_ok")}, {"LW_HEADLESS=1", "LW_FRAMES=2"});
    Result b = run({PROBE, disc("boot_ok")}, {"LW_HEADLESS=1", "LW_FRAMES=2"});
    ASSERT_EQ(a.code, 0) << a.err;
    auto registry = [](const std::string& err) {
        size_t at = err.find("probe: registry ");
        return at == std::string::npos ? std::string() : err.substr(at, err.find('\n', at) - at);
    };
    std::string list = registry(a.err);
    EXPECT_EQ(list, registry(b.err));
    std::vector<std::string> want = {"&snap_resume", "&spr",     "&in_interrupt", "&hwregs", "&k",
                                     "&cpu.unmapped_seen", "&frame", "&next_shot",   "&vblank"};
    size_t last = 0;
    for (const std::string& name : want) {
        size_t at = list.find(":" + name + " ");
        if (at == std::string::npos) at = list.find(":" + name, list.size() - name.size() - 1);
        ASSERT_NE(at, std::string::npos) << name << " in " << list;
        EXPECT_GT(at, last) << name << " out of order in " << list;
        last = at;
    }
}

TEST(Boot, FrameHashesRepeatAndSurviveASnapshotLoad) {
    std::string a = temp_dir("hash_a"), b = temp_dir("hash_b"), s = temp_dir("hash_snap");
    std::vector<std::string> common = {"LW_HEADLESS=1", "LW_FRAMES=200", "LW_DUMP_HASH=1"};
    auto with = [&](const std::string& dir, std::vector<std::string> more) {
        std::vector<std::string> env = common;
        env.push_back("LW_DUMP=" + dir);
        env.insert(env.end(), more.begin(), more.end());
        return env;
    };
    Result ra = run({PROBE, disc("boot_ok")}, with(a, {}));
    Result rb = run({PROBE, disc("boot_ok")}, with(b, {}));
    Result rs = run({PROBE, disc("boot_ok")}, with(s, {"LW_SNAPTEST=60,150"}));
    ASSERT_EQ(ra.code, 0) << ra.err;
    ASSERT_EQ(rb.code, 0) << rb.err;
    ASSERT_EQ(rs.code, 0) << rs.err;
    EXPECT_TRUE(has(ra.err, "ee: unmapped read at 14000004\n")) << "the guest reads a new unmapped address per frame";

    Hashes ha = read_hashes(a), hb = read_hashes(b), hs = read_hashes(s);
    EXPECT_EQ(ha.lines, 4u * 200) << "cyc, ram, iop and iophle for each of 200 shown frames";
    EXPECT_EQ(ha.order, hb.order) << "two plain runs";
    // The snapshot run shows frames 1 to 150, goes back to frame 60 and shows
    // 61 to 200 again; every frame it shows twice or once hashes as in the
    // plain run (read_hashes checks that a repeated frame kept its hashes).
    EXPECT_EQ(hs.lines, 4u * (150 + 140));
    EXPECT_EQ(hs.by_frame, ha.by_frame);
    EXPECT_TRUE(has(rs.err, "snap: save took")) << rs.err;
    EXPECT_TRUE(has(rs.err, "snap: load took")) << rs.err;
    // The cycle count moved on between frames: the hashes are not of a
    // machine at rest.
    EXPECT_NE(ha.by_frame[std::make_pair("cyc", 10L)], ha.by_frame[std::make_pair("cyc", 11L)]);
    EXPECT_NE(ha.by_frame[std::make_pair("ram", 10L)], ha.by_frame[std::make_pair("ram", 110L)]);

    // Between the save and the load (and between rollback commits) the
    // machine changes: threads, semaphores, alarms, handlers, timers, RAM and
    // the set of unmapped addresses, which grows by one a frame and rehashes
    // on the way. Every frame shown still hashes as in the plain run.
    for (const char* setting : {"LW_SNAPTEST=5,100", "LW_RBTEST=5,7,3"}) {
        SCOPED_TRACE(setting);
        std::string dir = temp_dir(std::string("hash_") + (setting[3] == 'S' ? "snap5" : "rb"));
        Result r = run({PROBE, disc("boot_ok")}, with(dir, {setting}));
        ASSERT_EQ(r.code, 0) << r.err;
        Hashes h = read_hashes(dir);
        EXPECT_GT(h.lines, 4u * 200);
        EXPECT_EQ(h.by_frame, ha.by_frame);
    }
}

// Dump files hold the bytes whose XXH3-64 the hash lines carry, checked with
// xxhsum; DUMP_FROM and DUMP_EVERY pick the frames.
TEST(Boot, DumpFilesMatchTheHashLines) {
    std::string hashed = temp_dir("dump_hash"), files = temp_dir("dump_files");
    Result rh = run({PROBE, disc("boot_ok")}, {"LW_HEADLESS=1", "LW_FRAMES=5", "LW_DUMP_HASH=1", "LW_DUMP=" + hashed});
    Result rf = run({PROBE, disc("boot_ok")},
                    {"LW_HEADLESS=1", "LW_FRAMES=5", "LW_DUMP_FROM=2", "LW_DUMP_EVERY=2", "LW_DUMP=" + files});
    ASSERT_EQ(rh.code, 0) << rh.err;
    ASSERT_EQ(rf.code, 0) << rf.err;
    Hashes h = read_hashes(hashed);
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(files)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"cyc_00002.bin", "cyc_00004.bin", "iop_00002.bin", "iop_00004.bin",
                                               "iophle_00002.bin", "iophle_00004.bin", "ram_00002.bin",
                                               "ram_00004.bin"}));
    EXPECT_EQ(fs::file_size(files + "/cyc_00004.bin"), 8u);
    EXPECT_EQ(fs::file_size(files + "/ram_00004.bin"), 0x2000000u);
    for (const char* name : {"cyc", "ram"})
        for (long f : {2L, 4L}) {
            char file[64];
            std::snprintf(file, sizeof file, "%s_%05ld.bin", name, f);
            std::string path = files + "/" + file;
            FILE* p = popen(("xxhsum -H3 '" + path + "' 2>/dev/null").c_str(), "r");
            ASSERT_NE(p, nullptr);
            char line[512] = {};
            ASSERT_NE(std::fgets(line, sizeof line, p), nullptr);
            EXPECT_EQ(pclose(p), 0);
            std::string text = line;
            std::string want = h.by_frame[std::make_pair(std::string(name), f)];
            EXPECT_TRUE(has(text, "= " + want)) << file << ": " << text << " vs " << want;
        }
    fs::remove_all(files);
}

TEST(Boot, WindowClosesInOrder) {
    // Closing the window is SDL's quit event; SDL raises it for SIGTERM too.
    Result r = run({"xvfb-run", "-a", PROBE, disc("boot_ok")}, {}, "boot: worker at vblank 100");
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(has(r.err, "gs: GPU renderer, scale ") ||
                has(r.err, "gs: Vulkan renderer unavailable; falling back to multi-threaded Software GS renderer"))
        << r.err;
    size_t exit_cb = r.err.find("probe: exit callback after ");
    ASSERT_NE(exit_cb, std::string::npos) << r.err;
    EXPECT_TRUE(has(r.err.substr(exit_cb), "in order true")) << r.err;
    EXPECT_FALSE(has(r.err, "frames:")) << r.err;
    EXPECT_FALSE(has(r.err.substr(exit_cb), "boot:")) << "no guest code after the close: " << r.err;
    // The end-of-run statistics follow the exit callback.
    size_t stats = r.err.find("ee interp: ");
    ASSERT_NE(stats, std::string::npos) << r.err;
    EXPECT_LT(exit_cb, stats) << r.err;
}

// Settings that the frame work reads, each checked through what the run
// prints and how it ends.
TEST(Boot, DiagnosticSettings) {
    struct Case {
        std::vector<std::string> env;
        std::vector<std::string> want;  // in this order
        int code;
    };
    const Case cases[] = {
        // The shot list is sorted, bad entries dropped; without a frame limit
        // a headless run ends at the last shot.
        {{"LW_SHOT=30,0,abc,10"},
         {"video: wrote shot_10.ppm\nshot: vblank 10\n", "video: wrote shot_30.ppm\nshot: vblank 30\n",
          "probe: exit callback"},
         0},
        // The per-frame line carries the shown-frame count before this
        // frame's increment; headless, nothing asks for a picture, so none is
        // built and none is fresh.
        {{"LW_VBLOG=3-4", "LW_FRAMES=10"},
         {"vbl 4 f 3 fresh 0 640x448 cyc ", " h                0\n", "vbl 5 f 4 fresh 0 640x448 cyc ",
          "frames: 10 reached"},
         0},
        {{"LW_VBLOG=3-0", "LW_FRAMES=10"}, {"frames: 10 reached"}, 0},
        {{"LW_FRAMES=1"}, {"frames: 1 reached\nprobe: exit callback after 0 vblanks"}, 0},
        {{"LW_DUMP=/nonexistent/dumps", "LW_DUMP_HASH=1", "LW_FRAMES=5"},
         {"LW_DUMP_HASH: cannot create /nonexistent/dumps/hashes.tsv ", "probe: boot failed"},
         1},
        {{"LW_DUMP=/tmp", "LW_DUMP_FD=seven", "LW_FRAMES=5"},
         {"LW_DUMP_FD is not a file descriptor: seven\nprobe: boot failed"},
         1},
    };
    std::string cwd = temp_dir("diagnostic");
    for (const Case& c : cases) {
        std::vector<std::string> env = c.env;
        env.push_back("LW_HEADLESS=1");
        Result r = run({PROBE, disc("boot_ok")}, env, "", 120, cwd);
        EXPECT_EQ(r.code, c.code) << c.env[0] << ": " << r.err;
        size_t at = 0;
        for (const std::string& w : c.want) {
            size_t found = r.err.find(w, at);
            EXPECT_NE(found, std::string::npos) << c.env[0] << ": " << w << " after offset " << at << " in " << r.err;
            if (found != std::string::npos) at = found + w.size();
        }
    }
    Result off = run({PROBE, disc("boot_ok")}, {"LW_HEADLESS=1", "LW_VBLOG=3-0", "LW_FRAMES=10"});
    EXPECT_FALSE(off.err.starts_with("vbl ") || has(off.err, "\nvbl "))
        << "a range whose last frame is 0 logs nothing: " << off.err;
}

// Listed shots write P6 frames into the working folder; the screenshot key
// writes a PNG of the same picture into the screenshot folder. ffmpeg reads
// both.
TEST(Boot, VideoFramesAndTheScreenshotKey) {
    std::string dir = temp_dir("shots");
    Result r = run({PROBE, disc("boot_ok")},
                   {"LW_HEADLESS=1", "LW_SHOT=12,6", "ZL_PROBE_F9=5", "LW_SCREENSHOT_DIR=" + dir + "/Screenshots"}, "",
                   120, dir);
    EXPECT_EQ(r.code, 0) << r.err;
    std::vector<uint8_t> frames[2];
    for (int i = 0; i < 2; ++i) {
        std::string name = dir + (i ? "/shot_12.ppm" : "/shot_6.ppm");
        frames[i] = ffmpeg_rgb(name);
        EXPECT_EQ(frames[i].size(), 640u * 448 * 3) << name;
        std::ifstream f(name, std::ios::binary);
        std::string bytes((std::istreambuf_iterator<char>(f)), {});
        ASSERT_EQ(bytes.rfind("P6\n640 448\n255\n", 0), 0u) << name;
        EXPECT_TRUE(std::equal(frames[i].begin(), frames[i].end(), bytes.begin() + 15)) << name;
    }
    size_t at = r.err.find("screenshot: saved " + dir + "/Screenshots/zandolin2_");
    ASSERT_NE(at, std::string::npos) << r.err;
    std::string path = r.err.substr(at + 18, r.err.find(' ', at + 18) - at - 18);
    EXPECT_TRUE(has(r.err, path + " (640x448)\n")) << r.err;
    EXPECT_EQ(ffmpeg_rgb(path), frames[0]) << "the key's screenshot shows vertical blank 6";
}

// STATS: the first report at shown frame 300 only sets its baselines; the
// figures start at 600.
TEST(Boot, StatisticsLines) {
    Result r = run({PROBE, disc("boot_ok")}, {"LW_HEADLESS=1", "LW_FRAMES=601", "LW_STATS=1"});
    EXPECT_EQ(r.code, 0) << r.err;
    const std::string num = "[0-9]+(\\.[0-9]+)?";
    std::string slots, slot_ms;
    for (const char* s : {"VU0", "VU1", "VIF", "GIF", "IPU", "MIX", "IOP", "PRESENT"}) {
        slots += std::string("  ") + s + " " + num + "%";
        slot_ms += std::string("  ") + s + " -?" + num;
    }
    std::regex want("stats: band spin 4000\n(.*\n)*"
                    "stats: frame 600  " + num + " fps  idle " + num + "%  spin " + num + "%" + slots +
                    "  audio dry 0 dropped 0 low 0 ms speed 0%\n"
                    "stats: ms/frame  work " + num + " p95 " + num + " max " + num + "  over 16.7 ms [0-9]+/300  EE\\+rest -?" +
                    num + "  RB " + num + slot_ms + "  pace " + num + "\n");
    EXPECT_TRUE(std::regex_search(r.err, want)) << r.err;
    EXPECT_FALSE(has(r.err, "stats: frame 300")) << r.err;
}

// PRESS: a bad entry fails the set-up; a watch that times out ends the run
// with code 1 at the frame it ran out; a script that runs out leaves the
// frame limit to end the run.
TEST(Boot, ScriptedPresses) {
    Result bad = run({PROBE, disc("boot_ok")}, {"LW_HEADLESS=1", "LW_FRAMES=20", "LW_PRESS=cross@5,jump@1"});
    EXPECT_EQ(bad.code, 1) << bad.err;
    EXPECT_TRUE(has(bad.err, "LW_PRESS: bad entry \"jump@1\"\nprobe: boot failed")) << bad.err;
    Result out = run({PROBE, disc("boot_ok")},
                     {"LW_HEADLESS=1", "LW_FRAMES=100", "LW_PRESS=cross@2,@5?u32[1fffff0]==0xfeedf00d~10"});
    EXPECT_EQ(out.code, 1) << out.err;
    EXPECT_TRUE(has(out.err, "PRESS: @5?u32[1fffff0]==0xfeedf00d~10 timed out at frame 15 (u32[01fffff0]=")) << out.err;
    EXPECT_FALSE(has(out.err, "frames: 100 reached")) << out.err;
    Result fine = run({PROBE, disc("boot_ok")}, {"LW_HEADLESS=1", "LW_FRAMES=30", "LW_PRESS=start@2+3:2"});
    EXPECT_EQ(fine.code, 0) << fine.err;
    EXPECT_TRUE(has(fine.err, "frames: 30 reached")) << fine.err;
}

// Headless runs are paced only when PACE asks: 15 vertical blanks at 30 per
// second take at least half a second (a lower bound, not a speed figure).
TEST(Boot, HeadlessPacingFollowsPace) {
    auto start = std::chrono::steady_clock::now();
    Result r = run({PROBE, disc("boot_ok")}, {"LW_HEADLESS=1", "LW_FRAMES=16", "LW_PACE=30"});
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_GE(ms, 490) << r.err;
}

TEST(Boot, FailuresEndWithTheirMessage) {
    struct Case {
        const char* disc;
        const char* message;
    };
    std::string not_a_disc = temp_dir("nodisc") + "/plain.iso";
    std::ofstream(not_a_disc) << "not really a disc";
    const Case cases[] = {
        {"boot_broken", "disc: ABCD_123.45 is not a loadable ELF file"},
        {"boot_nocnf", "disc: no PS2 executable named in SYSTEM.CNF"},
        {"boot_missing", "disc: cannot read ABCD_123.45"},
    };
    for (const Case& c : cases) {
        Result r = run({PROBE, disc(c.disc)}, {"LW_HEADLESS=1", "LW_FRAMES=5"});
        EXPECT_EQ(r.code, 1) << c.disc << ": " << r.err;
        EXPECT_TRUE(has(r.err, c.message)) << c.disc << ": " << r.err;
        EXPECT_TRUE(has(r.err, "probe: boot failed")) << c.disc << ": " << r.err;
    }
    // A snapshot load before any save finds the slot empty: a framework
    // fatal stop after the machine set-up, so it carries the register dump.
    Result early = run({PROBE, disc("boot_ok")}, {"LW_HEADLESS=1", "LW_SNAPTEST=50,10", "LW_FRAMES=100"});
    EXPECT_EQ(early.code, 1) << early.err;
    size_t stop = early.err.find("snapshot: saved by a FLAT (wasm) build, loaded by a native (coroutine) one");
    ASSERT_NE(stop, std::string::npos) << early.err;
    EXPECT_TRUE(has(early.err.substr(stop), "zero 0000000000000000")) << early.err;
    EXPECT_FALSE(has(early.err, "probe: exit callback")) << early.err;
    Result bad_limit = run({PROBE, disc("boot_ok")}, {"LW_HEADLESS=1", "LW_FRAMES=10x"});
    EXPECT_EQ(bad_limit.code, 1) << bad_limit.err;
    EXPECT_TRUE(has(bad_limit.err, "LW_FRAMES is not a vblank count: 10x\nprobe: boot failed")) << bad_limit.err;
    Result r = run({PROBE, not_a_disc}, {"LW_HEADLESS=1"});
    EXPECT_EQ(r.code, 1) << r.err;
    EXPECT_FALSE(has(r.err, "probe: start")) << "the machine set-up never ran: " << r.err;
}

TEST(Boot, RunnerEndsThroughTheNativeLoadFailure) {
    std::string data = temp_dir("runner");
    std::string native = data + "/native.bin";
    std::ofstream(native) << "not a native code file";
    Result r = run({build("bin/Zandolin2Runner"), "--data", data, "--disc", disc("boot_ok"), "--native", native},
                   {"LW_HEADLESS=1", "LW_FRAMES=5"});
    EXPECT_EQ(r.code, 1) << r.err;
    EXPECT_TRUE(has(r.err, "native: " + native)) << r.err;
    EXPECT_FALSE(has(r.err, "boot:")) << "no guest code ran: " << r.err;
    std::ifstream log(data + "/Logs/runner.log");
    std::string text((std::istreambuf_iterator<char>(log)), {});
    EXPECT_TRUE(has(text, "ps2.boot failed or returned unexpectedly (exit 1)")) << text;
}

}  // namespace
