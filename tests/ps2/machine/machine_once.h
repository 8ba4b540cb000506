// The whole machine as machine set-up builds it, once per test program: a
// second set-up would register every area and value again.
#pragma once

#include "ps2/machine/machine.h"

namespace machine_test {

inline void machine() {
    static bool done = false;
    if (done) return;
    done = true;
    ps2::machine::init();
}

}  // namespace machine_test
