// The IOP's sound services: the sound library's server with its sample
// banks, songs, streams and voices, libsd with its timed work, the sound
// driver and the ADX stream player, each mixed into the host's audio output.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "core/core_type.h"
#include "ps2/iop/iop.h"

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

namespace ps2::iop::sound {

// The sound driver: the game's handlers of user commands 0x9000 + 16 i, and
// the IOP thread that runs them once one exists.
struct Iop_Sdr {
    int32_t user[16];
    int32_t thread;  // 0 while there is none
    bool failed;     // creating it failed; not tried again
};
CORE_TYPE(Iop_Sdr, CORE_FIELD(user), CORE_FIELD(thread), CORE_FIELD(failed))
extern Iop_Sdr iop_sdr;
void sdr_reset();
// One driver command on the buffer of argument words, answered in place;
// false when no one handles it.
bool sdr_command(uint32_t command, std::span<uint8_t> buf, uint32_t size, uint32_t client);
// The host's server 0x80000701.
bool sdr_server(uint32_t fno, std::span<uint8_t> buf, uint32_t send_size);
uint32_t sdr_user_handler(uint32_t command);
void sdr_not_run(uint32_t command, uint32_t handler, uint32_t client, std::span<const uint8_t> buffer);
// Before an EE call to the driver is offered to IOP servers: the thread,
// when handlers exist and it does not yet.
void sdr_thread_start();
uint32_t sdr_handler_done(uint32_t b, uint32_t v0);
void sdr_undo(const Iop_Sdr& saved, std::span<const Sys_Block> dropped);

}  // namespace ps2::iop::sound
