// Boots a disc image with no native code file, naming a learned IOP blob
// when one is given, as the end-to-end test of learned R3000 functions
// needs: the runner itself never names one. Usage:
//   boot_learned <disc> <memory card folder> [blob]
// A refused blob ends the process with code 3.
#include <cstdio>
#include <cstdlib>

#include "core/core.h"
#include "ps2/machine/machine.h"

namespace {

void refused() {
    core::eprint_line("boot_learned: the learned blob was refused");
    std::fflush(nullptr);
    std::_Exit(3);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3 && argc != 4) {
        std::fprintf(stderr, "usage: boot_learned <disc> <memory card folder> [blob]\n");
        return 2;
    }
    static const char title[] = "boot learned";
    ps2::machine::Boot_Config cfg;
    cfg.disc = argv[1];
    cfg.title = title;
    cfg.cards_dir = argv[2];
    if (argc == 4) {
        cfg.learned_iop = argv[3];
        cfg.learned_iop_failed = refused;
    }
    ps2::machine::boot(cfg);
    core::eprint_line("boot_learned: boot failed");
    return 1;
}
