// The VU recompiler: compiles the game's VU micro-programs into the same
// assembler state and native.bin as the R5900 functions.
#pragma once

#include <vector>

#include "recomp/mips/mips.h"
#include "recomp/native/native.h"

namespace recomp::vu {

// Compiles the VU micro-programs found for the run (options vu_status,
// vu0_capture, vu1_capture) into the Asm and gives the program list that
// write_blob takes unchanged. Tolerant: a bad .vutext or capture leaves that
// unit to the interpreter with a warning; strict: it stops the tool.
//
// Stand-in until the VU recompiler exists: no program is compiled, so the
// interpreter runs every micro-program.
std::vector<native::Blob_Program> native_programs(const mips::Gen_Run& run, const mips::Image& image,
                                                  native::Asm& a, bool tolerant);

}  // namespace recomp::vu
