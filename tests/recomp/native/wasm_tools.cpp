/*
 * Prepares the wasm32 Asm for the tests and runs outside tools on the modules they make. validate
 * writes its bytes below scratch() and passes the path to run, which gives back the tool's text
 * and status. The folder's path is kept in one static object, whose destructor removes the folder
 * at normal process exit.
 */
#include "wasm_tools.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "recomp/r5900/r5900.h"

namespace wasm_test {

using namespace recomp::native;

Asm make_wasm() {
    Asm a;
    recomp::r5900::native_state(a, wasm32);
    return a;
}

namespace {
struct Scratch {
    std::string path;
    ~Scratch() {
        if (!path.empty()) std::filesystem::remove_all(path);
    }
};
Scratch the_scratch;
}  // namespace

std::string scratch() {
    if (the_scratch.path.empty()) {
        std::string t = (std::filesystem::temp_directory_path() / "zl_wasm_XXXXXX").string();
        // mkdtemp replaces the six X characters in t itself, so t holds the real path afterwards.
        if (!mkdtemp(t.data())) std::abort();
        the_scratch.path = t;
    }
    return the_scratch.path;
}

void write_file(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::ofstream f(path, std::ios::binary);
    f.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

std::string run(const std::string& command, int* status) {
    std::string out;
    FILE* p = popen((command + " 2>&1").c_str(), "r");
    if (!p) {
        if (status) *status = -1;
        return "popen failed";
    }
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    // This is pclose's wait status, not the plain exit code: exit code 1 arrives as 256.
    const int st = pclose(p);
    if (status) *status = st;
    return out;
}

std::string validate(const std::vector<uint8_t>& module) {
    static int count = 0;
    const std::string path = scratch() + "/v" + std::to_string(count++) + ".wasm";
    write_file(path, module);
    int st = 0;
    const std::string out = run("wasm-validate --enable-threads " + path, &st);
    std::filesystem::remove(path);
    // A failure without output still needs text, since an empty result means valid.
    return st == 0 ? std::string() : out.empty() ? "wasm-validate failed" : out;
}

std::string host_js() { return std::string(ZL_SOURCE_DIR) + "/tests/recomp/native/wasm_host.js"; }

}  // namespace wasm_test
