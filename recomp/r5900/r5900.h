// The R5900 recompiler: the generator that turns the game's executable into
// native code and source text.
#pragma once

#include "recomp/mips/mips.h"

namespace recomp::r5900 {

using recomp::mips::Gen_Run;

// Runs one generation with the run's options; every failure ends the tool
// through recomp::mips::fatal.
void generate(const Gen_Run& run);

}  // namespace recomp::r5900
