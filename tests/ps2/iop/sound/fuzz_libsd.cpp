// Fuzz target for libsd's batches: any bytes as a batch in IOP memory, run
// as function 15 and as function 16 with a voice mask from the input, over
// the SPU2 model. No entry, count or return buffer may reach outside guest
// memory or keep the host busy without end.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "core/core_snap.h"
#include "ps2/cpu/cpu.h"
#include "ps2/iop/sound/sound.h"
#include "ps2/iop/spu2/spu2.h"
#include "ps2/mem/mem.h"
#include "tests/ps2/iop/sound/fuzz_iop_stubs.h"
#include "tests/ps2/mem/fuzz_ram.h"

namespace {
alignas(16) uint8_t sound_ram[ps2::iop::spu2::SPU_RAM_SIZE];
constexpr uint32_t BATCH = 0x8000;
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace ps2::iop;
    fuzz_iop::machine_once();
    spu2::spu.ram = sound_ram;
    if (size < 16) return 0;
    uint32_t head[4];
    std::memcpy(head, data, 16);
    spu2::spu_init();
    spu2::spu_core_reset();
    sound::iop_sd = {};
    psx::cpu::state.cycles = 1000;
    std::memset(psx::cpu::ram + BATCH, 0, 0x10000);
    const size_t body = std::min<size_t>(size - 16, 0x10000);
    std::memcpy(psx::cpu::ram + BATCH, data + 16, body);
    // A return buffer anywhere, the count and mask as given, the batch
    // itself at its usual place or at the input's own address.
    const uint32_t list = head[0] & 1 ? BATCH : head[0];
    psx::cpu::state.r[4] = int32_t(list);
    psx::cpu::state.r[5] = int32_t(head[1]);
    psx::cpu::state.r[6] = int32_t(head[2] & 0x1FFFF);
    psx::cpu::state.r[7] = int32_t(head[3]);
    sound::libsd_fn(15);
    sound::libsd_fn(16);
    return 0;
}
