// Stand-in for the boot sequence until the machine set-up lands: it reports
// where the run stops and fails, so the runner takes its boot-failure path.
#include "core/core.h"
#include "ps2/ps2.h"

namespace ps2 {

bool boot(const Boot_Config& cfg) {
    core::eprintf_line("ps2: the machine is not built yet; stopping before mounting %q", cfg.disc);
    return false;
}

}  // namespace ps2
