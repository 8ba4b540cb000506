// A small machine for the snapshot tests: the heap, the three areas, a few
// registered values (flat and with pointers, containers in the heap) and
// guest coroutines whose records live in the heap.
#pragma once

#include <string>
#include <vector>

#include "core/core_snap.h"

namespace snaptest {

struct Dev {
    uint32_t regs[8];
    uint16_t mode;
    uint8_t flags[3];
};
CORE_TYPE(Dev, CORE_FIELD(regs), CORE_FIELD(mode), CORE_FIELD(flags))

struct Links {
    Dev* dev;
    core::Emu_Vector<uint32_t> fifo;
    core::Emu_Map<uint32_t, uint32_t> table;
    core::Emu_String name;
    int64_t count;
};
CORE_TYPE(Links, CORE_FIELD(dev), CORE_FIELD(fifo), CORE_FIELD(table), CORE_FIELD(name), CORE_FIELD(count))

// A guest thread's record, the coroutine's owned argument block.
struct Guest {
    uint64_t seed;
    uint64_t state;
    int64_t steps;
};

extern Dev dev;
extern Links links;
extern int64_t flat_only;
extern int64_t host_only;
extern core::Coroutine* guests[2];
extern std::span<uint8_t> spu_ram, ee_ram, iop_hle;
extern std::vector<int64_t> hook_saves, hook_loads;

// Sets the machine up once per process.
void machine();
uint64_t lcg(uint64_t x);
// Fills bytes with a pattern that differs from whatever was there.
void scramble(uint8_t* p, size_t n, uint64_t seed);

}  // namespace snaptest
