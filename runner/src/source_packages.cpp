// The runner with source-text packages compiled in (scripts/run.sh
// --source): their registration takes the place of native.bin at boot.
#include "ps2/native/native_source.h"

namespace rec {
void register_all();
}

namespace {
const bool registered = (ps2::native::source_register = rec::register_all, true);
}
