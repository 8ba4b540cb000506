// Native lowering of the 128-bit multimedia kinds and of the multiply and
// multiply-add kinds of both pipelines. They need the assembler's vector and
// wide multiply operations, which it does not have yet, so every such
// instruction goes to the runtime's interpreter meanwhile (correct, only
// slower).
#include "recomp/r5900/r5900_internal.h"

namespace recomp::r5900 {

bool native_mmi(Asm&, const Decoded&) { return false; }
bool native_mul(Asm&, const Decoded&) { return false; }

}  // namespace recomp::r5900
