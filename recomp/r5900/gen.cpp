// The generator's driver. Until the recompiler lands it produces no output,
// so a preparation stops at its check for native.bin.
#include "recomp/r5900/r5900.h"

namespace recomp::r5900 {

void generate(const Gen_Run&) {}

}  // namespace recomp::r5900
