// Stand-ins for libsd and the ADX stream player until they land: the stream
// player is silent, libsd has no timed work, and the host-served libsd
// answers "not implemented". libsd's state holds no handler and nothing
// pending.
#include "core/core.h"
#include "ps2/iop/sound/sound.h"

namespace ps2::iop::sound {

Iop_Sd iop_sd;

void adx_mix(std::span<int32_t>) { CORE_STANDIN(); }

void libsd_run(uint64_t) { CORE_STANDIN(); }
uint64_t libsd_fn(uint32_t) {
    CORE_STANDIN();
    return 0;
}

}  // namespace ps2::iop::sound
