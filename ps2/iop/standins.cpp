// Stand-ins for the IOP's learned functions, until they land: no learned
// IOP functions can be loaded.
#include "core/core.h"
#include "ps2/iop/iop.h"

namespace ps2::iop {

bool load_learned_file(const std::string& path) {
    core::eprintf_line("learned: %s: %v", path, "learned IOP functions are not supported in this build");
    return false;
}

}  // namespace ps2::iop
