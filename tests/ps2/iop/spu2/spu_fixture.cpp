/*
 * Saves the global SPU state once and copies it back before each test; also packs ADPCM blocks and
 * copies them into sound RAM.
 */
#include "tests/ps2/iop/spu2/spu_fixture.h"

#include <cstring>
#include <memory>

#include "ps2/iop/sound/sound.h"
#include "ps2/iop/spu2/spu2.h"
#include "psx/cpu/cpu.h"
#include "tests/ps2/iop/iop_machine.h"

namespace spu_test {

using namespace ps2::iop;
using namespace ps2::iop::sound;
using namespace ps2::iop::spu2;

void fresh_spu() {
    static std::unique_ptr<Spu> initial;
    iop_test::fresh_iop();
    // Only the first call registers the SPU; the copy must be taken before a test changes it.
    if (!initial) {
        spu_snap();
        initial = std::make_unique<Spu>(spu);
    }
    std::memcpy(&spu, initial.get(), sizeof spu);
    std::memset(spu.ram, 0, SPU_RAM_SIZE);
    iop_sd = {};
    psx::cpu::state.cycles = 0;
}

void put_blocks(uint32_t addr, std::span<const uint8_t> blocks) { std::memcpy(spu.ram + addr, blocks.data(), blocks.size()); }

std::vector<uint8_t> block(uint8_t shift, uint8_t filter, uint8_t flags, std::span<const uint8_t> nibbles) {
    std::vector<uint8_t> b(16, 0);
    b[0] = uint8_t(filter << 4 | shift);
    b[1] = flags;
    // Even samples fill the low nibble, odd ones the high; samples without a nibble stay 0.
    for (size_t i = 0; i < 28 && i < nibbles.size(); ++i) b[2 + i / 2] |= uint8_t((nibbles[i] & 15) << (4 * (i & 1)));
    return b;
}

}  // namespace spu_test
