// What the assembler's files share among themselves: the stop for a form whose
// back end is not built yet, and the state-record fields the assembler itself
// addresses.
#pragma once

#include <cstddef>

#include "core/core.h"
#include "ps2/cpu/cpu.h"
#include "recomp/native/native.h"

namespace recomp::native {

const char* arch_name(int32_t arch);

// A target form that a later back end provides; until then the tool stops
// instead of emitting code that does not do the operation.
#define NATIVE_NOT_BUILT(a, what) \
    CORE_STOP("native: %s on %s: not built yet", what, ::recomp::native::arch_name((a).arch))

// The Cpu fields that the assembler's own code reads: the event test and the
// cycle charge. Generated code depends on these positions, hence the asserts.
constexpr int32_t CYCLES_FIELD = int32_t(offsetof(ps2::cpu::Cpu, cycles));
constexpr int32_t NEXT_EVENT_FIELD = int32_t(offsetof(ps2::cpu::Cpu, next_event));
static_assert(CYCLES_FIELD == 0 && NEXT_EVENT_FIELD == 8);
static_assert(ps2::cpu::CPU_BASE_BIAS == 120);

}  // namespace recomp::native
