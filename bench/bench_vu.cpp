// The VU interpreter's speed on a transform loop: VU1 runs a micro program
// that loads each of 256 vertices, multiplies it by a 4x4 matrix through
// ACC, converts it to fixed point and stores it, looping on a counter. The
// figure is instruction pairs per second (VU1's cycle count, which here has
// no stalls, over the wall time).
#include <chrono>
#include <cstdio>
#include <cstring>

#include "core/core_snap.h"
#include "ps2/vu/vu.h"
#include "tests/ps2/vu/vu_asm.h"

namespace vu = ps2::vu;
using namespace vu_asm;

int main() {
    core::snap_init(core::SNAP_HEAP_SIZE);
    vu::vu_init();
    constexpr uint32_t VERTICES = 256;
    Program p;
    p.pair(UNOP, iaddiu(1, 0, VERTICES));
    p.pair(UNOP, iaddiu(2, 0, 16));
    p.pair(UNOP, iaddiu(3, 0, 400));
    p.pair(UNOP, lop2(0x34, XYZW, 1, 2));                     // 0x18: LQI vf1, (vi2++)
    p.pair(up2(0x18 | 0, XYZW, 1, 10), LNOP);                // MULAx ACC, vf10, vf1x
    p.pair(up2(0x08 | 1, XYZW, 1, 11), LNOP);                // MADDAy ACC, vf11, vf1y
    p.pair(up2(0x08 | 2, XYZW, 1, 12), LNOP);                // MADDAz ACC, vf12, vf1z
    p.pair(up(0x08 | 3, XYZW, 2, 13, 1), LNOP);              // MADDw vf2, vf13, vf1w
    p.pair(up2(FTOI4, XYZW, 3, 2), isubiu(1, 1, 1));
    p.pair(UNOP, lop2(0x35, XYZW, 3, 3));                     // SQI vf3, (vi3++)
    p.pair(UNOP, ibne(0, 1, -8));                             // 0x50: back to 0x18
    p.pair(UNOP, LNOP);
    p.pair(UNOP | E_BIT, LNOP);
    p.pair(UNOP, LNOP);
    p.load(vu::vu1_micro, sizeof vu::vu1_micro, 0);
    for (int r = 0; r < 4; r++)
        for (int k = 0; k < 4; k++) vu::vu1.vf[10 + r].f[k] = r == k ? 1.5f : 0.25f;
    for (uint32_t v = 0; v < VERTICES; v++)
        for (int k = 0; k < 4; k++) {
            const float f = float(v) * 0.5f + float(k);
            std::memcpy(vu::vu1_mem + (16 + v) * 16 + 4 * k, &f, 4);
        }
    using Clock = std::chrono::steady_clock;
    for (int round = 0; round < 3; round++) {
        const int32_t c0 = vu::vu1.cycle;
        const Clock::time_point t0 = Clock::now();
        for (int run = 0; run < 2000; run++) vu::vu1_start(0);
        const double s = std::chrono::duration<double>(Clock::now() - t0).count();
        const double pairs = double(vu::vu1.cycle - c0);
        std::printf("vu1 transform loop: %.0f pairs in %.3f s, %.1f million pairs per second\n", pairs, s,
                    pairs / s / 1e6);
    }
    return 0;
}
