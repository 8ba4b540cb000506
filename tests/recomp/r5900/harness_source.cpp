// The source-text half of the differential harness: package text built in
// process, compiled by the host compiler and loaded into this program, whose
// runtime symbols the generated code binds to.
#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "core/core.h"
#include "tests/recomp/host_compiler.h"
#include "harness.h"
#include "ps2/cpu/cpu_calls.h"
#include "recomp/r5900/r5900_gen.h"

namespace cpu = ps2::cpu;

namespace harness {

namespace {

std::string run_compiler(const std::string& args) { return host_compiler::run(args); }

std::string joined(const std::vector<std::string>& files) {
    std::string s;
    for (const std::string& f : files) s += " " + f;
    return s;
}

}  // namespace

std::string temp_dir(const char* what) {
    std::string t = (std::filesystem::temp_directory_path() / core::fmt("zl_%s_XXXXXX", what)).string();
    if (!mkdtemp(t.data())) return {};
    return t;
}

std::string syntax_check(const std::vector<std::string>& files) {
    // A compile without optimisation also runs the flow warnings (the fall
    // through from one case into the next) that -fsyntax-only leaves out.
    std::string out;
    for (const std::string& f : files) out += run_compiler("-O0 -c -o /dev/null -Wall -Wextra -Werror " + f);
    return out;
}

Source source_build(const std::vector<Func*>& funcs, const recomp::mips::U32_Set& module_labels, uint32_t lo,
                    uint32_t hi, const std::set<uint32_t>& interpreted) {
    using namespace recomp::r5900;
    Source src;
    src.dir = temp_dir("source");
    Source_Out s;
    s.out = src.dir;
    s.runtime = "lw:ps2";
    s.module_labels = &module_labels;
    std::vector<Func*> kept;
    for (Func* f : funcs)
        if (!interpreted.count(f->entry)) {
            kept.push_back(f);
            s.package_of[f->entry] = 0;
        }
    source_package_begin(s, 0, kept);
    for (const Func* f : kept) emit_func(s, *f, 0);
    source_package_end(s, 0);
    source_all(s, 1, lo, hi);
    src.tally = s.tally;
    src.files = {src.dir + "/p00/code.cpp", src.dir + "/all.cpp"};
#ifdef ZL_SOURCE_SANITIZE
    const char* sanitize = " -fsanitize=undefined -fno-sanitize-recover=undefined";
#else
    const char* sanitize = "";
#endif
    const std::string so = src.dir + "/source.so";
    src.error = run_compiler(core::fmt("-O1 -fPIC -shared%s -o %s%s", sanitize, so, joined(src.files)));
    if (!src.error.empty()) return src;
    src.handle = dlopen(so.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!src.handle) {
        src.error = dlerror();
        return src;
    }
    void* reg = dlsym(src.handle, "_ZN3rec12register_allEv");
    if (!reg) {
        src.error = "no rec::register_all";
        return src;
    }
    reinterpret_cast<void (*)()>(reg)();
    return src;
}

void source_release(Source& s) {
    cpu::text_range(0, 0);
    if (s.handle) dlclose(s.handle);
    s.handle = nullptr;
    if (!s.dir.empty()) {
        std::error_code ec;
        std::filesystem::remove_all(s.dir, ec);
    }
}

}  // namespace harness
