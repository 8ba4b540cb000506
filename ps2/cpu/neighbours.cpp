// The stand-in for the compatibility report until its package lands: with
// compat mode off (the runner's default) it writes nothing, which is what
// this does.
#include "ps2/cpu/calls_internal.h"

namespace ps2::cpu {

void compat_report(const std::string&) {}

}  // namespace ps2::cpu
