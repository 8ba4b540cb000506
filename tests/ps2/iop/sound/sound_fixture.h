// libsd's and the stream player's tests: a fresh IOP and SPU2 with EE
// memory, and calls of the host-served library with its register arguments.
#pragma once

#include <cstdint>
#include <cstring>

#include "ps2/cpu/cpu.h"
#include "ps2/iop/sound/sound.h"
#include "ps2/iop/spu2/spu2.h"
#include "ps2/mem/mem.h"
#include "psx/cpu/cpu.h"
#include "tests/ps2/iop/iop_machine.h"
#include "tests/ps2/iop/spu2/spu_fixture.h"

namespace sound_test {

constexpr uint64_t SERVED = 1ull << 32;

inline void fresh() {
    spu_test::fresh_spu();
    iop_test::code_reset();
    ps2::mem::ram_init();
    std::memset(ps2::mem::ram_base, 0, ps2::mem::RAM_SIZE);
    ps2::cpu::state.cycles = 8000;
    psx::cpu::state.cycles = 1000;
}

inline uint64_t sd(uint32_t fno, uint32_t a0 = 0, uint32_t a1 = 0, uint32_t a2 = 0, uint32_t a3 = 0, uint32_t a4 = 0) {
    return iop_test::lib_call(ps2::iop::sound::libsd_fn, fno, a0, a1, a2, a3, a4);
}

inline uint64_t served(int64_t v) { return SERVED | uint32_t(v); }

}  // namespace sound_test
