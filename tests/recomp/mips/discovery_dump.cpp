// Prints the functions that discovery finds in an executable:
//   discovery_dump <executable> [option=value ...]
// The options are those of the generator's discovery step (code_ranges,
// code_lo, code_hi). The text is what the expected dumps of the tests hold.
#include <cstdio>
#include <string>

#include "discovery_text.h"

int main(int argc, char** argv) {
    using namespace recomp::mips;
    if (argc < 2) {
        std::fprintf(stderr, "usage: discovery_dump <executable> [option=value ...]\n");
        return 2;
    }
    Gen_Run run;
    run.name = "discovery_dump";
    run.options["exe"] = argv[1];
    for (int i = 2; i < argc; ++i) {
        std::string kv = argv[i];
        size_t eq = kv.find('=');
        if (eq == std::string::npos) {
            std::fprintf(stderr, "discovery_dump: %s is not option=value\n", argv[i]);
            return 2;
        }
        run.options[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    Image image = load_elf(run);
    Discovery d = discover_module(run, image);
    std::fputs(discovery_text(d).c_str(), stdout);
    discovery_free(d);
    return 0;
}
