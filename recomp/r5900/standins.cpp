// Stand-ins for the source-text output and the coverage reports until they
// land: no source text is built or written, and no report is printed.
#include "core/core.h"
#include "recomp/r5900/r5900_gen.h"

namespace recomp::r5900 {

void emit_func(const recomp::mips::Func&, int) {
    static bool noted = false;
    if (!noted) recomp::mips::note_text("r5900: the source-text output is not built yet: no package text is written");
    noted = true;
}

void remove_stale_packages(const std::string&, int) { CORE_STANDIN(); }

void coverage(std::string_view name, const Tally&) {
    static bool noted = false;
    if (!noted) recomp::mips::note_text(core::fmt("r5900: coverage reports are not built yet (%s)", name));
    noted = true;
}

}  // namespace recomp::r5900
