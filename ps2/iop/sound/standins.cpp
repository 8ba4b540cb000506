// Stand-ins for the sound library and the sound driver until they land: the
// sound library answers no command and its mixer is silent, and the
// host-served sound driver answers "not implemented".
#include "core/core.h"
#include "ps2/iop/sound/sound.h"

namespace ps2::iop::sound {

void fmod_snap() { CORE_STANDIN(); }
void fmod_send_pending() { CORE_STANDIN(); }
void fmod_mix(std::span<int32_t>) { CORE_STANDIN(); }
void fmod_command(uint32_t, uint32_t, uint32_t) { CORE_STANDIN(); }

uint64_t sdrdrv_fn(uint32_t) {
    CORE_STANDIN();
    return 0;
}

}  // namespace ps2::iop::sound
