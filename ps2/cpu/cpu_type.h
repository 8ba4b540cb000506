// Descriptors of the register record for the snapshot registry and the state
// codec. The 128-bit registers are unions; they are described by their byte
// view, which is their whole meaning.
#pragma once

#include "core/core_type.h"
#include "ps2/cpu/cpu.h"

namespace ps2::cpu {

CORE_TYPE(Gpr, CORE_FIELD(b))
CORE_TYPE(Gpr_File, CORE_FIELD(slot))
CORE_TYPE(Fpr, CORE_FIELD(u))
CORE_TYPE(Cpu, CORE_FIELD(cycles), CORE_FIELD(next_event), CORE_FIELD(unwinding), CORE_FIELD(pad_17), CORE_FIELD(r),
          CORE_FIELD(hi), CORE_FIELD(lo), CORE_FIELD(sa), CORE_FIELD(f), CORE_FIELD(acc), CORE_FIELD(fcr31),
          CORE_FIELD(cop0), CORE_FIELD(pad_844))

}  // namespace ps2::cpu
