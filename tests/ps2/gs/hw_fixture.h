// The Vulkan device of the package's GPU tests: one for the whole program
// (the renderer is set up once a process). The GS core's roads follow
// hw_on, so it is on only inside the tests that use the device and the
// software tests of the package keep their road.
#pragma once

#include "ps2/gs/hw_internal.h"

namespace hw_fixture {

inline bool gpu() {
    static int state = -1;
    if (state < 0) state = ps2::gs::hw_init(nullptr, 2) ? 1 : 0;
    ps2::gs::hw_on = false;
    return state == 1;
}

// The renderer on, and the GS core's writer for register calls.
struct Gpu_On {
    Gpu_On() {
        ps2::gs::hw_on = true;
        ps2::gs::state.write = ps2::gs::sw_reg_write;
        ps2::gs::state.transfer = ps2::gs::transfer;
    }
    ~Gpu_On() { ps2::gs::hw_on = false; }
};

}  // namespace hw_fixture
