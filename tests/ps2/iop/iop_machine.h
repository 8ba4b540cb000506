// The IOP on its own for tests: the snapshot heap and the IOP's registered
// state set up once per process, then a fresh IOP reset for each test.
#pragma once

#include <string>
#include <vector>

#include "ps2/iop/iop.h"
#include "psx/cpu/cpu.h"

namespace iop_test {

// Sets up the heap and the registrations once, then resets the IOP.
void fresh_iop();

// Guest code for thread scenarios: each piece goes to the next free code
// address of IOP RAM (from 0x10000, reset by code_reset) and its address is returned.
void code_reset();
uint32_t place_code(std::span<const uint32_t> words);
// A thread of the priority on a fresh stack block, started unless told otherwise.
int32_t start_thread(uint32_t entry, int32_t prio, bool start = true);

// A guest handler that appends its (a0, a1) to a log in IOP RAM: word 0 the
// count, then pairs of words. The log must lie below 0x8000.
uint32_t place_recorder(uint32_t log);
struct Call_Args {
    uint32_t a0, a1;
};
std::vector<Call_Args> recorded(uint32_t log);

// A call of a host-served library function as guest code makes it: a0-a3
// in their registers, the fifth argument at sp + 16 on a stack at 0x1F0000.
uint64_t lib_call(uint64_t (*fn)(uint32_t), uint32_t fno, uint32_t a0 = 0, uint32_t a1 = 0, uint32_t a2 = 0,
                  uint32_t a3 = 0, uint32_t a4 = 0);

// The captured standard error without the once-per-process notes of the
// machine's stand-ins, which come and go with test order.
std::string captured_log();

}  // namespace iop_test
