// Stand-in for the IPU until it lands: no command ever runs.
#include "ps2/ipu/ipu.h"

namespace ps2::ipu {

void ipu_snap() {}
bool ipu_running() { return false; }

}  // namespace ps2::ipu
