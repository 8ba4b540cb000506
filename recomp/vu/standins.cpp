// Stand-ins for the VU recompiler until its upper lowering lands: no COP2
// macro instruction is emitted natively (each goes to the runtime's vu.macro).
#include "core/core.h"
#include "recomp/vu/vu.h"

namespace recomp::vu {

bool native_upper(native::Asm&, uint32_t, uint32_t, int32_t, const void*, int32_t, bool) {
    static bool noted = false;
    if (!noted) recomp::mips::note_text("vu: native VU upper instructions are not built yet: COP2 macro instructions go to vu.macro");
    noted = true;
    return false;
}

}  // namespace recomp::vu
