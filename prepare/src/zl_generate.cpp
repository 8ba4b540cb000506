// zl_generate key=value ...: the developer's way into the generator with any
// options (out, coverage, runtime, native_arch, ...), which the preparation
// tool's main flow never passes. Every failure ends it through the
// generator's own fatal.
#include <cstdio>
#include <string>
#include <string_view>

#include "recomp/r5900/r5900.h"

int main(int argc, char** argv) {
    recomp::mips::Gen_Run run;
    run.name = "zl_generate";
    for (int i = 1; i < argc; i++) {
        const std::string_view arg = argv[i];
        const size_t eq = arg.find('=');
        if (eq == std::string_view::npos || eq == 0) {
            std::fprintf(stderr, "zl_generate: %s is not key=value\n", argv[i]);
            return 2;
        }
        run.options[std::string(arg.substr(0, eq))] = std::string(arg.substr(eq + 1));
    }
    recomp::r5900::generate(run);
    return 0;
}
