// Stand-ins for the sound library, libsd, and the ADX
// stream player until they land: the sound library answers no command, its
// mixer and the stream player are silent, libsd has no timed work, and the
// host-served sound libraries answer "not implemented". The sound library's
// state holds no handler and nothing pending.
#include "core/core.h"
#include "ps2/iop/sound/sound.h"

namespace ps2::iop::sound {

Iop_Sd iop_sd;

void fmod_snap() { CORE_STANDIN(); }
void fmod_send_pending() { CORE_STANDIN(); }
void fmod_mix(std::span<int32_t>) { CORE_STANDIN(); }
void fmod_command(uint32_t, uint32_t, uint32_t) { CORE_STANDIN(); }
void adx_mix(std::span<int32_t>) { CORE_STANDIN(); }

void libsd_run(uint64_t) { CORE_STANDIN(); }
uint64_t libsd_fn(uint32_t) {
    CORE_STANDIN();
    return 0;
}

}  // namespace ps2::iop::sound
