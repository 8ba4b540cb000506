// The device fuzz target: any bytes as a sequence of guest loads and stores
// (device_ops.h) on the whole machine as the runner sets it up, with time
// passing between them through the kernel's event step, as when a guest
// thread runs. A guest with a bug can store anything anywhere and start any
// DMA chain; none of that may crash the host, touch host memory outside the
// machine's own state, or keep the host from coming back.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "ps2/cpu/cpu.h"
#include "ps2/kernel/kernel.h"
#include "ps2/machine/machine.h"
#include "ps2/mem/mem.h"
#include "ps2/vu/vu.h"
#include "tests/ps2/machine/device_ops.h"

namespace {

namespace cpu = ps2::cpu;
namespace mem = ps2::mem;
namespace ops = device_ops;

// What a guest spends between two of its accesses, at the least: the event
// step is never run twice without the guest moving on.
constexpr uint64_t GUEST_STEP = 8;
constexpr uint64_t FRAME = ps2::kernel::FRAME_CYCLES;

uint64_t cycles_left = 0;

void events_due() {
    if (cpu::state.cycles >= cpu::state.next_event) ps2::kernel::run_events();
}

void pass(uint64_t cycles) {
    if (cycles > cycles_left) cycles = cycles_left;
    cycles_left -= cycles;
    const uint64_t end = cpu::state.cycles + cycles;
    while (cpu::state.cycles < end) {
        events_due();
        uint64_t next = cpu::state.next_event < end ? cpu::state.next_event : end;
        if (next < cpu::state.cycles + GUEST_STEP) next = cpu::state.cycles + GUEST_STEP;
        cpu::state.cycles = next;
    }
    events_due();
}

void load(uint32_t a, uint8_t code) {
    switch (code) {
    case 0: (void)mem::rd8(a); break;
    case 1: (void)mem::rd16(a); break;
    case 2: (void)mem::rd32(a); break;
    case 3: (void)mem::rd64(a); break;
    default: (void)mem::rd128(a); break;
    }
}

void store(uint32_t a, uint8_t code, const uint8_t* value) {
    uint64_t v = 0;
    std::memcpy(&v, value, code < 4 ? ops::width_bytes(code) : 8);
    switch (code) {
    case 0: mem::wr8(a, uint8_t(v)); break;
    case 1: mem::wr16(a, uint16_t(v)); break;
    case 2: mem::wr32(a, uint32_t(v)); break;
    case 3: mem::wr64(a, v); break;
    default: {
        alignas(16) uint8_t q[16];
        std::memcpy(q, value, 16);
        mem::wr128(a, q);
        break;
    }
    }
}

}  // namespace

// Sets the machine up once; the driver runs each input in a fresh copy of
// the process, so no input sees what another left.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    ps2::machine::init();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    cycles_left = ops::CYCLES_MAX;
    for (size_t at = 0;;) {
        const ops::Op op = ops::op_at(data, size, at);
        if (op.size == 0) break;
        at += op.size;
        const uint8_t code = op.head & 7;
        if (code >= ops::WIDTH_CODES) {
            pass(op.offset % (ops::STEP_MAX + 1));
            continue;
        }
        const uint32_t a = ops::address_of(op.head >> 4, op.offset);
        if (op.head & ops::STORE)
            store(a, code, op.value);
        else
            load(a, code);
        pass(GUEST_STEP);
        // A micro program that never ends runs its whole step budget each
        // time it starts: bounded, but seconds under the sanitizers. Once
        // one has, the input has shown that bound and ends, and is kept out
        // of the corpus (-1), so that its offspring do not all pay it again.
        if (ps2::vu::vu0_overrun || ps2::vu::vu1_overrun) return -1;
    }
    // Whatever the last stores started gets a frame more to finish in.
    cycles_left = FRAME;
    pass(FRAME);
    return 0;
}
