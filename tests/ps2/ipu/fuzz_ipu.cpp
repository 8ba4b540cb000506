// Fuzz target for the IPU's stream decoding: any bytes as a movie stream.
// The first eight bytes are the IPU_CTRL flags and the command word; the rest
// goes in through the input FIFO, a quadword at a time, and the command is
// issued again whenever it has ended while stream is left (as a player runs
// IDEC slice after slice). Output is taken from the output FIFO. Every
// command must end or wait for more; nothing may touch memory outside the
// IPU's own state, and a reset must leave it idle.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "core/core_snap.h"
#include "ps2/ipu/ipu.h"
#include "ps2/mem/mem.h"

namespace {

constexpr uint32_t CMD = 0x10002000, CTRL = 0x10002010;

uint32_t word(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    namespace ipu = ps2::ipu;
    static bool machine = false;
    if (!machine) {
        core::snap_init(core::SNAP_HEAP_SIZE);
        ps2::mem::ram_init();
        machine = true;
    }
    if (size < 8) return 0;
    uint32_t ctrl = word(data), cmd = word(data + 4);
    // CSC and PACK read whole macroblocks: keep their count small.
    if ((cmd >> 28) == 7 || (cmd >> 28) == 8) cmd &= ~0x7F8u;
    ipu::ipu_write(CTRL, 1u << 30);
    ipu::ipu_write(CTRL, ctrl & 0x07F30000);
    // Both matrices rising from 8 to 83, as the usual ones do.
    for (uint32_t m = 0; m < 2; m++) {
        ipu::ipu_write(CMD, 0x50000000 | m << 27);
        for (int k = 0; k < 64; k += 16) {
            uint8_t q[16];
            for (int i = 0; i < 16; i++) q[i] = uint8_t(8 + (k + i) * 75 / 63);
            ipu::ipu_fifo_write(q);
        }
    }
    ipu::ipu_write(CMD, cmd);
    int restarts = 0;
    for (size_t at = 8; at < size; at += 16) {
        uint8_t q[16] = {};
        std::memcpy(q, data + at, size - at < 16 ? size - at : 16);
        ipu::ipu_fifo_write(q);
        for (int k = 0; k < 4; k++) ipu::ipu_fifo_read();
        if (!ipu::ipu_running() && restarts++ < 64) ipu::ipu_write(CMD, cmd);
    }
    for (int k = 0; k < 80; k++) ipu::ipu_fifo_read();
    if ((ipu::ipu_read(CTRL) & 0xFF) > 0x88) __builtin_trap();  // FIFO counts beyond 8
    ipu::ipu_write(CTRL, 1u << 30);
    if (ipu::ipu_running()) __builtin_trap();
    return 0;
}
