// Native lowering of the COP1 float kinds and of the divide kinds of both
// pipelines. They need the assembler's float and wide arithmetic, which it
// does not have yet, so every such instruction goes to the runtime's
// interpreter meanwhile (correct, only slower).
#include "recomp/r5900/r5900_internal.h"

namespace recomp::r5900 {

bool native_cop1(Asm&, const Decoded&) { return false; }
bool native_div(Asm&, const Decoded&) { return false; }

}  // namespace recomp::r5900
