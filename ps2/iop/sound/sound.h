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
CORE_TYPE(Sd_Handler, CORE_FIELD(func), CORE_FIELD(arg))
struct Sd_Effect {
    int32_t mode, delay, feedback;
};
CORE_TYPE(Sd_Effect, CORE_FIELD(mode), CORE_FIELD(delay), CORE_FIELD(feedback))
struct Iop_Sd {
    Sd_Handler trans[2];
    int32_t trans_cb[2];
    Sd_Handler spu2;
    int32_t spu2_cb;
    uint8_t pending;  // bit c: core c's transfer ended; bit 2 + c: core c's SPU2 interrupt
    Sd_Effect effect[2];
};
CORE_TYPE(Iop_Sd, CORE_FIELD(trans), CORE_FIELD(trans_cb), CORE_FIELD(spu2), CORE_FIELD(spu2_cb), CORE_FIELD(pending),
          CORE_FIELD(effect))
extern Iop_Sd iop_sd;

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

// libsd's parts that others reach: one batch command (bit 32 set when
// served, the result in the low half), whether a channel's transfer handler
// exists, the once-recorded note of an id no register takes, the note and
// pitch conversions (functions 13 and 14), and the rollback after a failed
// module load, which gives back the handlers that pointed into the dropped
// memory and stops the block transfers there.
uint64_t sd_batch_one(uint32_t command, uint32_t entry, uint32_t value, uint32_t ret_buf);
bool sd_trans_handler_exists(uint32_t channel);
void sd_not_decoded(uint32_t fno, uint32_t id);
struct Sd_Pitch {
    bool ok;  // false: out of the table's range
    uint16_t pitch;
};
Sd_Pitch sd_note_to_pitch(uint16_t centre_note, uint16_t centre_fine, uint16_t note, uint16_t fine);
uint16_t sd_pitch_to_note(uint16_t centre_note, uint16_t centre_fine, uint16_t pitch);
void sd_undo(const Iop_Sd& saved, std::span<const Sys_Block> dropped);

// ---------------------------------------------------------------------------
// The ADX stream player behind RPC server 0x90000200: PCM chunks the EE hands
// over in SJ rings, RNA players that play them at their rates, and DTX work
// areas through which the EE sends command blocks by SIF DMA.

constexpr int32_t ADX_ENTRIES = 128;  // the most return entries one DTX answer holds
constexpr int32_t ADX_HELD = 32;      // chunks one SJ holds
struct Adx_Dtx {
    int32_t handle, id, ee_work, iop_work, size;
};
CORE_TYPE(Adx_Dtx, CORE_FIELD(handle), CORE_FIELD(id), CORE_FIELD(ee_work), CORE_FIELD(iop_work), CORE_FIELD(size))
struct Adx_Chunk {
    int32_t addr, size;
};
CORE_TYPE(Adx_Chunk, CORE_FIELD(addr), CORE_FIELD(size))
struct Adx_Sjx {
    int32_t handle, ee_sjx, iop_sj;
    Adx_Chunk held[ADX_HELD];
    int32_t count;
    bool flush;
};
CORE_TYPE(Adx_Sjx, CORE_FIELD(handle), CORE_FIELD(ee_sjx), CORE_FIELD(iop_sj), CORE_FIELD(held), CORE_FIELD(count),
          CORE_FIELD(flush))
struct Adx_Rna {
    int32_t handle, rate, channels;
    int32_t sj[2];
    bool playing;
    int32_t volume;
    int32_t pan[2];
    int64_t since, clock;
    int32_t owed[2];
};
CORE_TYPE(Adx_Rna, CORE_FIELD(handle), CORE_FIELD(rate), CORE_FIELD(channels), CORE_FIELD(sj), CORE_FIELD(playing),
          CORE_FIELD(volume), CORE_FIELD(pan), CORE_FIELD(since), CORE_FIELD(clock), CORE_FIELD(owed))
struct Adx {
    uint32_t next_handle;
    int64_t last_pump;
    Adx_Dtx dtx_list[4];
    Adx_Sjx sj_list[32];
    Adx_Rna rna_list[16];
};
CORE_TYPE(Adx, CORE_FIELD(next_handle), CORE_FIELD(last_pump), CORE_FIELD(dtx_list), CORE_FIELD(sj_list),
          CORE_FIELD(rna_list))
extern Adx adx;
// A player's decoded samples, kept outside the machine state: the rollback
// frames keep copies of the playing ones.
constexpr uint32_t ADX_RING = 4096;
struct Adx_Ring {
    int16_t pcm_ring[2][ADX_RING];
    uint64_t written[2];
    uint64_t read_pos;  // 32.32 fixed point, unwrapped
    bool started;
};
extern Adx_Ring adx_rings[16];

bool adx_server(uint32_t fno, std::span<uint8_t> buf, uint32_t send_size);
// After a SIF DMA element landed at dst (masked to 0x7FFFFF) with size bytes.
void dtx_transfer(uint32_t dst, uint32_t size);
void adx_mix(std::span<int32_t> buffer);
void adx_snap();
int32_t pan_gain(int32_t volume, int32_t k);
void adx_ring_reset(Adx_Ring& ring);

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
