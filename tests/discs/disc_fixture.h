// Helpers for tests that read the builder's discs: where a disc is, running a
// tool and taking its output, and scratch folders and files.
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace disc_fixture {

// The builder's output for fixture disc_<name>: "<name>.iso", "<name>-mode1.cue", ...
inline std::string disc_path(const std::string& file) { return std::string(ZL_BUILD_DIR) + "/discs/" + file; }

// The three forms of one disc.
inline std::vector<std::string> disc_forms(const std::string& name) {
    return {disc_path(name + ".iso"), disc_path(name + "-mode1.cue"), disc_path(name + "-mode2.cue")};
}

struct Run_Output {
    std::string out;
    int status = -1;
};

// Runs a shell command; tests build every argument themselves.
inline Run_Output run(const std::string& cmd) {
    Run_Output r;
    FILE* p = ::popen(cmd.c_str(), "r");
    if (!p) return r;
    char buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
    int st = ::pclose(p);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
}

inline std::string shell_quote(const std::string& s) {
    std::string q = "'";
    for (char c : s) {
        if (c == '\'') q += "'\\''";
        else q += c;
    }
    return q + "'";
}

// A file's bytes as isoinfo extracts them from an ISO image.
inline std::string isoinfo_extract(const std::string& iso, const std::string& path) {
    Run_Output r = run("isoinfo -i " + shell_quote(iso) + " -x " + shell_quote(path));
    EXPECT_EQ(r.status, 0) << "isoinfo is required (scripts/setup.sh installs genisoimage): " << path;
    return r.out;
}

inline std::vector<uint8_t> read_bytes_of(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
}

inline void write_bytes_to(const std::string& path, const void* data, size_t size) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(static_cast<const char*>(data), std::streamsize(size));
}
inline void write_text_to(const std::string& path, const std::string& text) { write_bytes_to(path, text.data(), text.size()); }

// The scratch folders this process made, removed when it ends. A death
// test's child that exits through exit() runs this too: only the process that
// made them removes them.
struct Scratch_Dirs {
    pid_t owner = ::getpid();
    std::vector<std::string> dirs;
    ~Scratch_Dirs() {
        if (::getpid() != owner) return;
        std::error_code ec;
        for (const std::string& d : dirs) std::filesystem::remove_all(d, ec);
    }
};
inline Scratch_Dirs& scratch_dirs() {
    static Scratch_Dirs s;
    return s;
}

// A fresh folder under the build tree for one test, this process's own:
// another run of the same program, by hand or under ctest, may be writing
// beside it.
inline std::string scratch_dir(const std::string& name) {
    std::string d = std::string(ZL_BUILD_DIR) + "/scratch/" + name + "." + std::to_string(::getpid());
    std::filesystem::remove_all(d);
    std::filesystem::create_directories(d);
    scratch_dirs().dirs.push_back(d);
    return d;
}

}  // namespace disc_fixture
