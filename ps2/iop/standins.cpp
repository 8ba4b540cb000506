// Stand-ins for the IOP's learned functions and for the checks and the
// cross-model resume of IOP threads in save states, until they land: no
// learned IOP functions can be loaded, and every thread counts as resumable.
#include "core/core.h"
#include "ps2/iop/iop.h"

namespace ps2::iop {

bool load_learned_file(const std::string& path) {
    core::eprintf_line("learned: %s: %v", path, "learned IOP functions are not supported in this build");
    return false;
}

Th_Check th_state_check() {
    CORE_STANDIN();
    return {};
}
void th_cross_resume() { CORE_STANDIN(); }

}  // namespace ps2::iop
