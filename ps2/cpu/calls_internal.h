// What the fatal stop reaches in packages that are not part of the runner
// yet: the learned-records summary of the native code binding and the
// compatibility report. Each keeps its real name and signature so that the
// fatal stop needs no change when the owners land.
#pragma once

#include <string>

namespace ps2::cpu {

// Prints the learning summary, one "learn:" line per processor.
void learn_summary();
// Writes the compatibility report line with the message as its fatal reason.
void compat_report(const std::string& reason);

}  // namespace ps2::cpu
