// Songs and streams of the sound library: a song is a whole bank decoded at
// load; a stream is a bank whose sub-sounds are read and decoded only when
// played, one at a time, so that long music never sits decoded in memory.
#include <algorithm>
#include <cstring>

#include "core/core.h"
#include "ps2/cpu/cpu_calls.h"
#include "ps2/iop/sound/fmod_internal.h"

namespace ps2::iop::sound {

namespace {

// Loads whole banks as songs, opens banks as streams and queues the replies about both. A song
// keeps the handles of samples that are already decoded; a stream keeps its parsed entries with
// their handles in the same order, and goes back to its file or memory for sound data. A stream is
// opened, then given a selection, then played: selecting another sub-sound stops the old one and
// drops its PCM. Songs, streams, samples and voices share the tables of fmod_lib, so stopping or
// freeing also has to reset a voice that still points to the sample.
template <class T>
size_t slot_for(core::Emu_Vector<T*>& v, T* p) {
    // The first empty slot is used before the table grows, so existing slots keep their numbers:
    // {a, null, b} gives slot 1, {a, b} gives slot 2.
    auto it = std::find(v.begin(), v.end(), nullptr);
    const size_t slot = size_t(it - v.begin());
    if (it == v.end()) v.push_back(nullptr);
    v[slot] = p;
    return slot;
}

const Fsb_Entry* selected(const Stream& st) {
    // The cast turns a negative sub into a huge number, so one comparison refuses both ends of the
    // range.
    return uint64_t(st.sub) < st.subs.size() ? &st.subs[size_t(st.sub)] : nullptr;
}

File_Data stream_data(const Stream& st, uint64_t offset, uint32_t length) {
    if (!st.name.empty()) return file_data(std::string(st.name), uint32_t(st.offset) + offset, length);
    return {true, memory_bytes(uint32_t(st.mem) + offset, length)};
}

// Multiplied in 64 bits, as the product passes 32 bits after about 2.1 million frames; 96000
// frames at 48000 Hz give 2000.
int32_t length_ms(const Sample& s) { return s.freq > 0 ? int32_t(int64_t(s.frames) * 1000 / s.freq) : 0; }

}  // namespace

Song* song_of(uint32_t handle) {
    const uint32_t slot = handle & 0xFFFFFF;
    if ((handle & 0xFF000000u) != SONG_HANDLE || slot >= fmod_lib.songs.size()) return nullptr;
    return fmod_lib.songs[slot];
}

Stream* stream_of(uint32_t handle) {
    const uint32_t slot = handle & 0xFFFFFF;
    if ((handle & 0xFF000000u) != STREAM_HANDLE || slot >= fmod_lib.streams.size()) return nullptr;
    return fmod_lib.streams[slot];
}

uint32_t song_load(uint32_t cid, uint32_t opt, std::span<const int32_t> p) {
    const bool async = uint32_t(p[4]) & LOAD_ASYNC;
    core::Emu_Vector<uint8_t> bank;
    bool found = true;
    if (uint32_t(p[4]) & LOAD_MEMORY) {
        bank = memory_bytes(uint32_t(p[1]), uint32_t(p[3]));
    } else {
        File_Data f = file_data(iop_text(uint32_t(p[1])), uint32_t(p[2]), uint32_t(p[3]));
        found = f.ok;
        bank = std::move(f.bytes);
        // An asynchronous caller still has to get the 136 message with its -1, so only the
        // synchronous call ends here.
        if (!found && !async) return 0;
    }
    uint32_t handle = 0;
    int32_t count = 0;
    if (found) {
        core::Emu_Vector<Sample*> got = fsb_load(bank);
        if (!got.empty()) {
            Song* g = fmod_new<Song>();
            sample_add_all(got, g->samples);
            handle = SONG_HANDLE | uint32_t(slot_for(fmod_lib.songs, g));
            count = int32_t(got.size());
            if (ps2::cpu::debug_level >= 1) core::eprintf_line("fmod: song %x: %d samples", handle, count);
            if (async)
                for (int32_t j = 0; j < count; ++j) {
                    // sample_info fills the nine words from w[2] on but leaves the first of them
                    // alone, so the handle set here survives.
                    int32_t w[11] = {p[0], j, g->samples[size_t(j)]};
                    if (Sample* s = sample_of(uint32_t(w[2]))) sample_info(*s, std::span(w + 2, 9));
                    send_later(cid, opt, 137, w);
                }
        }
    }
    if (async) {
        const int32_t w[9] = {p[0], int32_t(handle), handle ? 0 : -1, 0, 0, 0, 0, 0, count};
        send_later(cid, opt, 136, w);
    }
    return handle;
}

void song_free(uint32_t handle) {
    Song* g = song_of(handle);
    if (!g) return;
    // Goes by handle: sample_free writes 0 over the handle of a sample freed on its own, so a
    // later owner of that slot is not released here.
    for (int32_t h : g->samples) sample_release(uint32_t(h));
    fmod_delete(g);
    fmod_lib.songs[handle & 0xFFFFFF] = nullptr;
}

Stream_Info stream_info(const Stream* st, int32_t ee, uint32_t handle, int32_t status) {
    Stream_Info info{};
    info.w[0] = ee;
    info.w[1] = int32_t(handle);
    info.w[2] = status;
    if (!st || status == 0xFFFF) return info;
    // The sub-sound count goes above the status: three sub-sounds with status 0 give 0x30000.
    info.w[2] = int32_t(uint32_t(st->subs.size()) << 16 | uint32_t(status));
    info.w[3] = st->mode;
    if (const Fsb_Entry* e = selected(*st)) {
        info.w[4] = e->bytes;
        info.w[5] = length_ms(*e->sample);
        sample_info(*e->sample, std::span(info.w + 6, 9));
        info.w[6] = st->handles[size_t(st->sub)];
    }
    return info;
}

void stream_info_reply(std::span<int32_t> reply, const Stream& st) {
    reply[11] = 0;
    if (const Fsb_Entry* e = selected(st)) {
        reply[12] = st.handles[size_t(st.sub)];
        reply[14] = e->bytes;
        reply[15] = length_ms(*e->sample);
    }
    reply[13] = st.mode;
    reply[16] = int32_t(st.subs.size());
}

uint32_t stream_open(uint32_t cid, uint32_t opt, std::span<const int32_t> p) {
    Stream* st = fmod_new<Stream>();
    st->ee = p[0];
    st->mode = p[2];
    st->offset = p[3];
    st->channel = -1;
    if (uint32_t(st->mode) & LOAD_MEMORY) st->mem = p[1];
    else st->name.assign(iop_text(uint32_t(p[1])));
    File_Data head = stream_data(*st, 0, FSB_HEADER);
    // The header is read alone to learn the bank's size. That size is a 64-bit sum, so one past 32
    // bits is refused before the cast below could cut it short, and 0 because file_data takes it
    // as the whole rest of the file.
    if (const uint64_t size = head.ok ? fsb_size(head.bytes) : 0; size != 0 && size <= 0xFFFFFFFFu) {
        File_Data bank = stream_data(*st, 0, uint32_t(size));
        if (bank.ok) {
            st->subs = fsb_parse(bank.bytes);
            core::Emu_Vector<Sample*> subs;
            for (const Fsb_Entry& e : st->subs) subs.push_back(e.sample);
            sample_add_all(subs, st->handles);
        }
    }
    uint32_t handle = 0;
    // Each failure above leaves subs empty, so this one test covers a missing file, a bad header
    // and a cut-off bank.
    if (st->subs.empty()) {
        core::eprintf_line("fmod: stream open failed: \"%s\" at %x", st->name, uint32_t(st->offset));
        stream_destroy(st);
        st = nullptr;
    } else {
        handle = STREAM_HANDLE | uint32_t(slot_for(fmod_lib.streams, st));
        if (ps2::cpu::debug_level >= 1)
            core::eprintf_line("fmod: stream %x \"%s\": %d subsounds", handle, st->name, st->subs.size());
    }
    // Reads p[2] instead of st->mode, because st is null here after a failed open.
    if (uint32_t(p[2]) & LOAD_ASYNC) {
        const int32_t w[2] = {p[0], int32_t(handle)};
        send_later(cid, opt, 28, w);
    }
    const Stream_Info info = stream_info(st, p[0], handle, st ? 0 : 0xFFFF);
    send_later(cid, opt, 134, info.w);
    return handle;
}

void stream_stop(Stream& st) {
    const Fsb_Entry* e = selected(st);
    // The voice may have been given to another sample since, and that sound has to go on; the
    // channel is forgotten either way.
    if (e && st.channel >= 0 && st.channel < FMOD_VOICES && fmod_lib.voices[st.channel].sample == e->sample)
        fmod_lib.voices[st.channel] = Voice{};
    st.channel = -1;
}

void stream_select(Stream& st, int64_t index) {
    if (index == st.sub) return;
    // Stopping and dropping the PCM both find the old sub-sound through st.sub, so they come
    // before the new index is stored. The index is not checked here: one out of range makes
    // stream_play return -1.
    stream_stop(st);
    if (const Fsb_Entry* e = selected(st)) {
        e->sample->pcm = {};
        e->sample->decoded = false;
    }
    st.sub = index;
}

int32_t stream_play(std::span<const int32_t> p) {
    Stream* st = stream_of(uint32_t(p[0]));
    // Bits 8 to 15 of p[2] are the voice and the low byte is the paused flag: 0x0501 starts voice
    // 5 paused.
    const int64_t voice = (uint32_t(p[2]) >> 8) & 0xFF;
    if (!st || voice >= fmod_lib.num_voices) return -1;
    // Must run before channel is overwritten, or a replay on another voice would leave the first
    // one sounding.
    stream_stop(*st);
    const Fsb_Entry* e = selected(*st);
    if (!e) return -1;
    Sample& s = *e->sample;
    if (!sample_has_pcm(s)) {
        File_Data d = stream_data(*st, uint32_t(e->offset), uint32_t(e->bytes));
        if (!d.ok) return -1;
        sample_decode(s, d.bytes);
    }
    voice_start(fmod_lib.voices[voice], &s, (p[2] & 0xFF) != 0);
    // voice_start carries dry over from the voice's last use; clearing it sends the stream to the
    // reverb.
    fmod_lib.voices[voice].dry = false;
    st->channel = voice;
    if (ps2::cpu::debug_level >= 1)
        core::eprintf_line("fmod: stream sub %d on ch %d: %d frames @%d Hz x%d mode %x", st->sub, voice, s.frames,
                           s.freq, s.channels, uint32_t(s.mode));
    return int32_t(voice);
}

void stream_destroy(Stream* st) {
    if (!st) return;
    stream_stop(*st);
    for (size_t i = 0; i < st->subs.size(); ++i) {
        Sample* s = st->subs[i].sample;
        if (i < st->handles.size()) {
            const uint32_t h = uint32_t(st->handles[i]);
            // sample_add can hand a sub-sound's slot to another sample, so the slot is emptied
            // only while it still holds this one.
            if (sample_of(h) == s) fmod_lib.samples[h & 0xFFFFFF] = nullptr;
        }
        sample_destroy(s);
    }
    fmod_delete(st);
}

// Milliseconds from the whole frames in the upper half of pos: frame 24000 at 48000 Hz gives 500.
// Without a voice, a sample or a positive rate the result is 0.
uint32_t stream_position(const Stream& st) {
    if (st.channel < 0 || st.channel >= FMOD_VOICES) return 0;
    const Voice& v = fmod_lib.voices[st.channel];
    if (!v.sample || v.sample->freq <= 0) return 0;
    return uint32_t((v.pos >> 32) * 1000 / uint64_t(v.sample->freq));
}

}  // namespace ps2::iop::sound
