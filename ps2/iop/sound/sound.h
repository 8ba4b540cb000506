// The IOP's sound services: the sound library's server with its sample
// banks, songs, streams and voices, libsd with its timed work, the sound
// driver and the ADX stream player, each mixed into the host's audio output.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace ps2::iop::sound {

// The sound library's state registration, its pending replies and its mixer,
// which adds a vertical blank's 48 kHz frames (left, right) into the
// accumulator before the SPU2's.
void fmod_snap();
void fmod_send_pending();
void fmod_mix(std::span<int32_t> acc);
// A user command of the sound library's SIF protocol.
void fmod_command(uint32_t id, uint32_t opt, uint32_t packet);

// The sound library's handlers and pending bits, which the SPU2's transfers
// and interrupts set.
struct Sd_Handler {
    int32_t func, arg;
};
struct Sd_Effect {
    int32_t mode, delay, feedback;
};
struct Iop_Sd {
    Sd_Handler trans[2];
    int32_t trans_cb[2];
    Sd_Handler spu2;
    int32_t spu2_cb;
    uint8_t pending;  // bit c: core c's transfer ended; bit 2 + c: core c's SPU2 interrupt
    Sd_Effect effect[2];
};
extern Iop_Sd iop_sd;
void adx_mix(std::span<int32_t> buffer);

void adx_mix(std::span<int32_t> buffer);

// libsd's effect attributes (its functions 23 and 24), which the sound
// driver's commands use too: the record's five words as they lie in IOP
// memory (core, mode, depths with left in the low half, delay, feedback).
// The set answers 0, or -1 when the SPU2 refuses the core or the mode.
struct Sd_Effect_Attr {
    uint32_t core, mode, depth, delay, feedback;
};
int32_t sd_effect_set(const Sd_Effect_Attr& attr);
Sd_Effect_Attr sd_effect_get(uint32_t core);

// The four-tap Gaussian interpolation of the sound library's and the stream
// player's mixers over the SPU2's table: frac 0-255 between s_cur and
// s_next, no clamp.
int32_t gauss_interp(int32_t s_prev, int32_t s_cur, int32_t s_next, int32_t s_next2, uint32_t frac);

// libsd's timed work, and the host-served sound libraries.
void libsd_run(uint64_t ee_time);
uint64_t libsd_fn(uint32_t fno);
uint64_t sdrdrv_fn(uint32_t fno);

}  // namespace ps2::iop::sound
