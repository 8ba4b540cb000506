// Stand-ins for the learned-records summary and the compatibility report
// until their packages land: with learning off and compat mode off (the
// runner's defaults) both write nothing, which is what these do.
#include "ps2/cpu/calls_internal.h"

namespace ps2::cpu {

void learn_summary() {}

void compat_report(const std::string&) {}

}  // namespace ps2::cpu
