// What the sound library, libsd and the stream player share: libsd's effect
// attributes, which the sound driver's commands set and read as well, and
// the Gaussian interpolation of the host-side mixers.
#include "ps2/iop/sound/sound.h"
#include "ps2/iop/spu2/spu2.h"

namespace ps2::iop::sound {

int32_t sd_effect_set(const Sd_Effect_Attr& attr) {
    const uint32_t core = attr.core;
    const int32_t left = int16_t(attr.depth & 0xFFFF);
    const int32_t right = int16_t(attr.depth >> 16);
    if (!spu2::spu_effect_set(core, attr.mode, left, right)) return -1;
    // Only the echo and the delay presets take a delay and a feedback.
    const int32_t mode = int32_t(attr.mode & 0xFF);
    const bool timed = mode == 7 || mode == 8;
    iop_sd.effect[core] = {mode, timed ? int32_t(attr.delay) : 0, timed ? int32_t(attr.feedback) : 0};
    return 0;
}

Sd_Effect_Attr sd_effect_get(uint32_t core) {
    // A core past the second reads the second's, as the depth register does.
    const Sd_Effect& e = iop_sd.effect[core & 1];
    return {core, uint32_t(e.mode), spu2::spu_effect_depth(core), uint32_t(e.delay), uint32_t(e.feedback)};
}

int32_t gauss_interp(int32_t s_prev, int32_t s_cur, int32_t s_next, int32_t s_next2, uint32_t frac) {
    const int32_t* t = spu2::spu_gauss;
    const uint32_t f = frac & 0xFF;
    return (s_next * t[256 + f] >> 15) + (s_next2 * t[f] >> 15) + (s_prev * t[255 - f] >> 15) +
           (s_cur * t[511 - f] >> 15);
}

}  // namespace ps2::iop::sound
