// Boots a disc with mods, as the tests need it: the runner itself names no
// mods folder. Usage: mods_boot <disc> <native.bin or -> <mods folder> <mods
// blob or ->. The host platform's settings (LW_HEADLESS, LW_FRAMES, LW_DUMP
// ...) apply as in the runner; the mods' statistics line ends the run.
#include <cstdio>
#include <string>

#include "core/core.h"
#include "ps2/machine/machine.h"
#include "ps2/native/native.h"

namespace {

std::string arg(const char* a) { return std::string(a) == "-" ? std::string() : std::string(a); }

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: mods_boot <disc> <native.bin or -> <mods folder> <mods blob or ->\n");
        return 2;
    }
    static const char title[] = "mods boot";
    ps2::machine::Boot_Config cfg;
    cfg.disc = argv[1];
    cfg.native = arg(argv[2]);
    cfg.mods_dir = argv[3];
    cfg.mods_blob = arg(argv[4]);
    cfg.title = title;
    ps2::machine::boot(cfg);
    core::eprint_line("mods_boot: boot failed");
    return 1;
}
