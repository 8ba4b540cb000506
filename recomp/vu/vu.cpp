// The VU recompiler's entry for native output. It compiles nothing yet.
#include "recomp/vu/vu.h"

namespace recomp::vu {

std::vector<native::Blob_Program> native_programs(const mips::Gen_Run&, const mips::Image&, native::Asm&, bool) {
    return {};
}

}  // namespace recomp::vu
