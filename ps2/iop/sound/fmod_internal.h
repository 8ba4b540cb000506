// The sound library's host state and the procedures its files share: the
// server (commands, replies, heap), the FSB3 banks and their samples, songs
// and streams, and the voices with their mixer. Everything here lives in the
// snapshot heap or is registered with the registry, so snapshots carry it.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "core/core_snap.h"
#include "core/core_type.h"
#include "ps2/iop/spu2/spu2.h"

namespace ps2::iop::sound {

// Handles given to the EE: the kind in the top byte, the slot below.
constexpr uint32_t SAMPLE_HANDLE = 0x5A000000u, SONG_HANDLE = 0x5B000000u, STREAM_HANDLE = 0x5C000000u;
constexpr int32_t FMOD_VOICES = 64;
constexpr uint32_t HEAP_BASE = 0x400000, HEAP_END = 0x800000;
constexpr uint32_t FSB_HEADER = 24;
constexpr uint32_t FSB_FULL_HEADER = 64;
constexpr uint32_t MODE_3D = 0x1000, MODE_ADPCM = 0x800000;
constexpr uint32_t LOAD_MEMORY = 0x8000, LOAD_ASYNC = 0x1000000;

struct Sample {
    core::Emu_String name;
    // Interleaved by channel; it may hold fewer frames than `frames` when the
    // bank's data is short: the mixer plays the rest as silence.
    core::Emu_Vector<int16_t> pcm;
    int32_t frames;
    int64_t channels;
    int32_t mode;
    int32_t freq;
    uint8_t vol, pan;
    int16_t pri;
    int32_t loop_start, loop_end;
    bool decoded;  // pcm holds the decoded data (a stream's sub-sound may wait for its play)
};
CORE_TYPE(Sample, CORE_FIELD(name), CORE_FIELD(pcm), CORE_FIELD(frames), CORE_FIELD(channels), CORE_FIELD(mode),
          CORE_FIELD(freq), CORE_FIELD(vol), CORE_FIELD(pan), CORE_FIELD(pri), CORE_FIELD(loop_start),
          CORE_FIELD(loop_end), CORE_FIELD(decoded))
// The sample has PCM to play, as the mixer and a stream's play ask.
inline bool sample_has_pcm(const Sample& s) { return s.decoded && s.frames > 0; }

struct Fsb_Entry {
    Sample* sample;
    int32_t offset;
    int32_t bytes;
};
CORE_TYPE(Fsb_Entry, CORE_FIELD(sample), CORE_FIELD(offset), CORE_FIELD(bytes))

struct Song {
    core::Emu_Vector<int32_t> samples;
};
CORE_TYPE(Song, CORE_FIELD(samples))

struct Stream {
    int32_t ee;
    core::Emu_String name;
    int32_t mem;
    int32_t mode;
    int32_t offset;
    core::Emu_Vector<Fsb_Entry> subs;
    core::Emu_Vector<int32_t> handles;
    int64_t sub;
    int64_t channel;
};
CORE_TYPE(Stream, CORE_FIELD(ee), CORE_FIELD(name), CORE_FIELD(mem), CORE_FIELD(mode), CORE_FIELD(offset),
          CORE_FIELD(subs), CORE_FIELD(handles), CORE_FIELD(sub), CORE_FIELD(channel))

struct Voice {
    Sample* sample;
    uint64_t pos;  // 32.32 frames
    int32_t freq;
    uint8_t vol, pan;
    int32_t loop;
    bool playing, paused, muted, dry;
    float gain3d;
};
CORE_TYPE(Voice, CORE_FIELD(sample), CORE_FIELD(pos), CORE_FIELD(freq), CORE_FIELD(vol), CORE_FIELD(pan),
          CORE_FIELD(loop), CORE_FIELD(playing), CORE_FIELD(paused), CORE_FIELD(muted), CORE_FIELD(dry),
          CORE_FIELD(gain3d))

struct Heap_Block {
    int32_t addr, size;
};
CORE_TYPE(Heap_Block, CORE_FIELD(addr), CORE_FIELD(size))

struct Pending {
    int32_t cid, opt, op;
    int32_t payload[16];
    int64_t n;
};
CORE_TYPE(Pending, CORE_FIELD(cid), CORE_FIELD(opt), CORE_FIELD(op), CORE_FIELD(payload), CORE_FIELD(n))

struct Fmod {
    core::Emu_Vector<Heap_Block> heap;
    core::Emu_Vector<Sample*> samples;
    core::Emu_Vector<Song*> songs;
    core::Emu_Vector<Stream*> streams;
    Voice voices[FMOD_VOICES];
    int64_t num_voices;
    int32_t sfx_volume;
    spu2::Reverb reverb;
    core::Emu_Vector<Pending> pending;
};
extern Fmod fmod_lib;

// Records in the snapshot heap.
template <class T>
T* fmod_new() {
    T* p = core::Emu_Std_Allocator<T>().allocate(1);
    return new (p) T{};
}
template <class T>
void fmod_delete(T* p) {
    if (!p) return;
    p->~T();
    core::Emu_Std_Allocator<T>().deallocate(p, 1);
}

// The server (fmod_lib.cpp). fmod_clear empties everything, as at start-up.
void fmod_clear();
void send_later(uint32_t cid, uint32_t opt, int32_t op, std::span<const int32_t> payload);
uint32_t heap_alloc(uint32_t size);
void heap_free(uint32_t address);
void fmod_log(int32_t op, int32_t wait, std::span<const int32_t> payload);
// Bytes of IOP memory from an address: what lies past the end of the IOP
// address space reads as 0 (fill) or is left out (memory_bytes).
void iop_read(uint64_t address, std::span<uint8_t> out);
core::Emu_Vector<uint8_t> memory_bytes(uint64_t address, uint32_t length);
// The NUL-terminated text at an IOP address, ending at the end of memory
// or after 1024 bytes.
std::string iop_text(uint32_t address);

// Banks and samples (fsb.cpp).
uint64_t fsb_size(std::span<const uint8_t> bytes);
core::Emu_Vector<Fsb_Entry> fsb_parse(std::span<const uint8_t> bytes);
core::Emu_Vector<Sample*> fsb_load(std::span<const uint8_t> bytes);
core::Emu_Vector<int16_t> vag_decode(std::span<const uint8_t> data, int32_t frames, int64_t channels);
void sample_decode(Sample& s, std::span<const uint8_t> data);
uint32_t sample_add(Sample* s, uint32_t index);
// sample_add(s, 0xFFFFFFFF) for each in order, their handles appended.
void sample_add_all(std::span<Sample* const> ss, core::Emu_Vector<int32_t>& handles);
Sample* sample_of(uint32_t handle);
void sample_destroy(Sample* s);
void sample_release(uint32_t handle);
void sample_free(uint32_t handle);
uint32_t sample_load(uint32_t index, uint32_t where, uint32_t flags, uint32_t offset, uint32_t length);
struct File_Data {
    bool ok;
    core::Emu_Vector<uint8_t> bytes;
};
File_Data file_data(const std::string& name, uint64_t offset, uint32_t length);
// The record's bytes 4-35 go to out bytes 4-35.
void sample_info(const Sample& s, std::span<int32_t> out);
void voices_drop(const Sample* s);

// Songs and streams (fmod_stream.cpp).
uint32_t song_load(uint32_t cid, uint32_t opt, std::span<const int32_t> p);
void song_free(uint32_t handle);
Song* song_of(uint32_t handle);
Stream* stream_of(uint32_t handle);
uint32_t stream_open(uint32_t cid, uint32_t opt, std::span<const int32_t> p);
int32_t stream_play(std::span<const int32_t> p);
void stream_stop(Stream& st);
void stream_select(Stream& st, int64_t index);
void stream_destroy(Stream* st);
struct Stream_Info {
    int32_t w[15];
};
Stream_Info stream_info(const Stream* st, int32_t ee, uint32_t handle, int32_t status);
void stream_info_reply(std::span<int32_t> reply, const Stream& st);
uint32_t stream_position(const Stream& st);

// Voices (fmod_voice.cpp).
void fmod_update(uint32_t cid, uint32_t opt, std::span<const int32_t> p);
void voice_start(Voice& v, Sample* s, bool paused);

}  // namespace ps2::iop::sound
