// The fuzz targets' own IOP memory and reply count.
#pragma once

#include <cstdint>

namespace fuzz_fmod {
extern uint8_t iop_memory[0x800000];
extern uint64_t replies;
}  // namespace fuzz_fmod
