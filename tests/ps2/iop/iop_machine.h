// The IOP on its own for tests: the snapshot heap and the IOP's registered
// state set up once per process, then a fresh IOP reset for each test.
#pragma once

#include "ps2/iop/iop.h"
#include "psx/cpu/cpu.h"

namespace iop_test {

// Sets up the heap and the registrations once, then resets the IOP.
void fresh_iop();

}  // namespace iop_test
