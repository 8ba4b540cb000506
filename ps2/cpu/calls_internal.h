// What the fatal stop reaches in packages that are not part of the runner
// yet: the compatibility report. It keeps its real name and signature so that the
// fatal stop needs no change when the owner lands.
#pragma once

#include <string>

namespace ps2::cpu {

// Writes the compatibility report line with the message as its fatal reason.
void compat_report(const std::string& reason);

}  // namespace ps2::cpu
