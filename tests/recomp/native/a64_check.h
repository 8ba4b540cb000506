// AArch64 code checked by decoders no one here wrote: binutils' objdump and
// Capstone's ARM64 mode. The text of each word is objdump's, in one canonical
// form, with the targets of recorded branches and import loads checked
// against the Asm and replaced by "@" (a branch to its own label) and
// "@NAME" (an import slot).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "recomp/native/native.h"

namespace native_test {

// Canonical objdump text per code position of [from, to) of laid-out code
// (code_size = the offset of slot 0). A word objdump takes for data
// (".inst", "udf") and a branch or import whose target disagrees with the
// Asm add test failures.
std::map<int64_t, std::string> a64_text(const recomp::native::Asm& a, int64_t from, int64_t to, int64_t code_size);
// The words of [from, to) that Capstone's ARM64 mode cannot decode (each
// also adds a test failure).
int a64_capstone_failures(const recomp::native::Asm& a, int64_t from, int64_t to);

}  // namespace native_test
