// A stand-in generator for end-to-end runs of the tool's main flow. It
// prints the options it was given, writes a small native.bin, and, as the
// variable ZL_DOUBLE asks, writes an empty file, writes nothing, stops
// through fatal, or sets up a swap that cannot complete. It also reports
// every rename of the swap on standard output.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "prepare/src/src.h"
#include "recomp/r5900/r5900.h"

namespace fs = std::filesystem;

namespace {

std::string g_final_target;

int reporting_rename(const char* from, const char* to) {
    std::printf("rename %s -> %s\n", fs::path(from).filename().c_str(), fs::path(to).filename().c_str());
    std::fflush(stdout);
    return std::rename(from, to);
}

// The staging folder can never become Recomp, so the swap must put the
// backup back.
int final_fails(const char* from, const char* to) {
    if (fs::path(from).filename() == "Recomp.preparing" && fs::path(to).filename() == "Recomp") {
        std::printf("rename %s -> %s refused\n", fs::path(from).filename().c_str(), fs::path(to).filename().c_str());
        std::fflush(stdout);
        errno = EBUSY;
        return -1;
    }
    return reporting_rename(from, to);
}

}  // namespace

namespace recomp::r5900 {

void generate(const Gen_Run& run) {
    std::vector<std::string> opts;
    for (const auto& [k, v] : run.options) opts.push_back(k + "=" + v);
    std::sort(opts.begin(), opts.end());
    std::printf("generate %s:", run.name.c_str());
    for (const auto& o : opts) std::printf(" %s", o.c_str());
    std::printf("\n");
    std::fflush(stdout);

    const char* mode_env = std::getenv("ZL_DOUBLE");
    std::string mode = mode_env ? mode_env : "";
    std::string out(recomp::mips::option(run, "native_out"));
    fs::path data = fs::path(out).parent_path().parent_path();
    prepare::src::rename_proc = reporting_rename;
    if (mode == "nothing") return;
    if (mode == "fatal") recomp::mips::fatal("%s: stopped on purpose", run.name);
    std::FILE* f = std::fopen(out.c_str(), "wb");
    if (!f) recomp::mips::fatal("cannot write %s", out);
    if (mode != "empty") std::fputs(mode_env && *mode_env ? mode_env : "native", f);
    std::fclose(f);
    if (mode == "backup_blocked") {
        // A non-empty Recomp.old: renaming Recomp onto it fails every time.
        fs::create_directories(data / "Recomp.old" / "keep");
    } else if (mode == "final_blocked") {
        prepare::src::rename_proc = final_fails;
    }
}

}  // namespace recomp::r5900
