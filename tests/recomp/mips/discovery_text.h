// A discovery result as stable text: the code bounds, the label set, then
// every function with its interval, its code as runs of words, its labels,
// exits and delay slots, all in ascending order.
#pragma once

#include <string>

#include "recomp/mips/mips_discover.h"

namespace recomp::mips {

std::string discovery_text(const Discovery& d);

}  // namespace recomp::mips
