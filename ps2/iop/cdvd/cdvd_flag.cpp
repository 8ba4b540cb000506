// The cdvd model's disc read-state flag. The model that keeps the flag comes
// with the IOP modules; until then clearing it has nothing to clear.
#include "ps2/iop/cdvd/cdvd.h"

namespace ps2::iop::cdvd {

void disc_flag_clear() {}

}  // namespace ps2::iop::cdvd
