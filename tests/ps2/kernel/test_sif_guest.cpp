// A guest program with its own SIF client reads files of its own disc
// through the host's file server; the bytes it read must hash as the bytes
// isoinfo extracts, its stat sizes must be those isoinfo lists, and bad
// requests get the console's error numbers.
#include <gtest/gtest.h>

#include <xxhash.h>

#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <fstream>

#include "ps2/iop/cdvd/cdvd.h"
#include "tests/discs/disc_fixture.h"
#include "tests/ps2/guest_run.h"
#include "tests/ps2/kernel/kernel_guest.h"

namespace {

std::string sh(const std::string& cmd) { return disc_fixture::run(cmd).out; }

// "cdrom0:\DATA\LARGE.BIN;1" as isoinfo names it: "/DATA/LARGE.BIN;1".
std::string iso_path(std::string name) {
    name = name.substr(name.find(':') + 1);
    for (char& c : name)
        if (c == '\\') c = '/';
    return name;
}

// Sizes by ISO path from isoinfo -l.
std::map<std::string, uint64_t> iso_sizes(const std::string& iso) {
    std::map<std::string, uint64_t> sizes;
    std::istringstream in(sh("isoinfo -l -i " + iso));
    std::string line, dir;
    const std::regex dir_re("^Directory listing of (.*)$");
    const std::regex file_re("^-\\S+\\s+\\S+\\s+\\S+\\s+\\S+\\s+(\\d+) .*\\]\\s+(\\S+)\\s*$");
    std::smatch m;
    while (std::getline(in, line)) {
        if (std::regex_match(line, m, dir_re)) dir = m[1];
        else if (std::regex_match(line, m, file_re)) sizes[dir + std::string(m[2])] = std::stoull(m[1]);
    }
    return sizes;
}

// The file-read lines of a guest run, without the lines that name where in
// EE memory the bytes landed.
std::vector<std::string> read_lines(const std::string& got) {
    std::vector<std::string> lines;
    std::istringstream in(got);
    std::string line;
    while (std::getline(in, line))
        if (line.find("[_print] ") == 0) lines.push_back(line);
    return lines;
}

TEST(SifGuest, AHandlerThatRestartsSif0ReadsAsThePlainClientDoes) {
    const std::string iso = std::string(ZL_BUILD_DIR) + "/discs/sif_files.iso";
    ASSERT_TRUE(ps2::iop::cdvd::disc_volume_open(iso));
    const std::string plain = run_guest("sif_files", 30);
    ASSERT_TRUE(guest_returned()) << plain;
    // The restarting client runs in a child with a deadline: a dispatch that
    // kept calling the handler would hang the run, not just fail it.
    const std::string out = ::testing::TempDir() + "sif_rearm_" + std::to_string(getpid()) + ".txt";
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const std::string got = run_guest("sif_files_rearm", 30);
        FILE* f = std::fopen(out.c_str(), "wb");
        if (f) std::fwrite(got.data(), 1, got.size(), f), std::fclose(f);
        std::_Exit(guest_returned() ? 0 : 2);
    }
    int status = 0;
    bool ended = false;
    for (int i = 0; i < 200 && !ended; ++i) {
        ended = waitpid(child, &status, WNOHANG) == child;
        if (!ended) usleep(100000);
    }
    if (!ended) {
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
    }
    ASSERT_TRUE(ended) << "the run with SIF0 restarted in its handler did not end";
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the guest did not return: " << status;
    std::ifstream f(out, std::ios::binary);
    const std::string got((std::istreambuf_iterator<char>(f)), {});
    std::remove(out.c_str());
    EXPECT_EQ(read_lines(got), read_lines(plain)) << got;
}

TEST(SifGuest, FileServerReadsTheDiscAsIsoinfoExtractsIt) {
    const std::string iso = std::string(ZL_BUILD_DIR) + "/discs/sif_files.iso";
    ASSERT_TRUE(ps2::iop::cdvd::disc_volume_open(iso));
    const std::string got = run_guest("sif_files", 30);
    ASSERT_TRUE(guest_returned()) << got;
    const std::map<std::string, uint64_t> listed = iso_sizes(iso);
    ASSERT_GE(listed.size(), 7u);

    const std::regex stat_re("\\[_print\\] file (\\S+) stat 0 mode 2124 size (\\d+)");
    const std::regex bytes_re("\\[_print\\] bytes (\\S+) at ([0-9a-f]{8}) count (\\d+)");
    std::istringstream in(got);
    std::string line;
    std::smatch m;
    int files = 0, stats = 0;
    while (std::getline(in, line)) {
        if (std::regex_match(line, m, stat_re)) {
            const std::string path = iso_path(m[1]);
            ASSERT_TRUE(listed.count(path)) << path;
            EXPECT_EQ(std::stoull(m[2]), listed.at(path)) << path;
            ++stats;
        } else if (std::regex_match(line, m, bytes_re)) {
            const std::string path = iso_path(m[1]);
            const uint32_t at = uint32_t(std::stoul(m[2], nullptr, 16));
            const size_t n = std::stoull(m[3]);
            char mine[17];
            std::snprintf(mine, sizeof mine, "%016llx",
                          (unsigned long long)XXH3_64bits(guest_run::guest_bytes(at), n));
            const std::string theirs = sh("isoinfo -i " + iso + " -x '" + path + "' | xxhsum -H3");
            EXPECT_NE(theirs.find(std::string("= ") + mine), std::string::npos) << path << ": " << theirs;
            EXPECT_EQ(n, listed.at(path)) << path;
            ++files;
        }
    }
    EXPECT_EQ(files, 7) << got;
    EXPECT_EQ(stats, 7) << got;
    for (const char* want : {
             "[_print] fileio version 3000\n",
             // A file of one byte: the end is 1, seeking 20 back from 0 stays at 0,
             // a read at the end gives 0 and a relative seek stops at the end.
             "[_print] fd 0 end 1 back 0 past 0 seek 1\n",
             "[_print] fd 0 end 100001 back 0 past 0 seek 100001\n",
             "[_print] fd 0 end 0 back 0 past 0 seek 0\n",
             "[_print] close 0\n",
             "[_print] root stat 0 mode 116d\n",
             "[_print] folder stat 0 mode 116d\n",
             "[_print] other device stat -19\n",
             "[_print] two digits stat -19\n",
             "[_print] missing stat -2\n",
             "[_print] missing open -2\n",
             "[_print] dotdot open -2\n",
             "[_print] folder open -2\n",
             "[_print] write open -2\n",
             "[_print] bad fd read -9 close -9 seek -9\n",
             "[_print] romver fd 0 read 16 0230AC20080101\n",
             "[_print] bad whence -22\n",
             "[_print] romver longer -2\n",
             "[_print] read outside EE memory -22\n",
         })
        EXPECT_NE(got.find(want), std::string::npos) << want << "in:\n" << got;
    // Every handled call sent its done command before its end.
    EXPECT_NE(got.find("[_print] done commands "), std::string::npos);
    ps2::iop::cdvd::disc_image_close();
}

}  // namespace
