// The SPU2 on its own for tests: registered once per process, then put back
// into its power-on state (sound RAM zeroed, IOP clock at 0) for each test.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "ps2/iop/spu2/spu2.h"

namespace spu_test {

void fresh_spu();
// Writes ADPCM blocks (16 bytes each) into sound RAM at addr.
void put_blocks(uint32_t addr, std::span<const uint8_t> blocks);
// One block of 28 samples: header byte, flags byte, 14 data bytes.
std::vector<uint8_t> block(uint8_t shift, uint8_t filter, uint8_t flags, std::span<const uint8_t> nibbles);

}  // namespace spu_test
