// The EE register record and the few operations that keep its conventions
// (Count held relative to the cycle count, the slot order).
#include "ps2/cpu/cpu.h"

#include <cstring>

namespace ps2::cpu {

Cpu state;

uint32_t count_get(const Cpu& c) { return uint32_t(c.cycles) - c.cop0[COP0_COUNT]; }

void count_set(Cpu& c, uint32_t v) { c.cop0[COP0_COUNT] = uint32_t(c.cycles) - v; }

void cpu_restore(const Cpu* saved) {
    const uint64_t cycles = state.cycles, next_event = state.next_event;
    const bool unwinding = state.unwinding;
    const uint32_t count = state.cop0[COP0_COUNT];
    std::memcpy(&state, saved, sizeof(Cpu));
    state.cycles = cycles;
    state.next_event = next_event;
    state.unwinding = unwinding;
    state.cop0[COP0_COUNT] = count;
}

void gpr_file_from_mips(Gpr_File* dst, const Gpr (*src)[32]) {
    for (uint32_t i = 0; i < 32; i++) dst->slot[gpr_slot[i]] = (*src)[i];
}

}  // namespace ps2::cpu
