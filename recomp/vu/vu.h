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

// Emits native code for one VU upper (FMAC) instruction of the unit; the
// COP2 macro path of the R5900 recompiler passes unit 0, the word, 2, no
// table, -1 and the macro flag. False when nothing was emitted, and the
// instruction then goes to the runtime's vu.macro.
//
// Stand-in until the VU recompiler exists: it emits nothing.
bool native_upper(native::Asm& a, uint32_t unit, uint32_t word, int32_t stage, const void* table, int32_t slot,
                  bool macro);

}  // namespace recomp::vu
