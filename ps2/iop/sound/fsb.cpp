// FSB3 sample banks: the bank reader, the PS-ADPCM decoder that turns a
// sample's data into 16-bit PCM once, and the samples with their handles and
// slots as the sound library's operations reach them.
#include <algorithm>
#include <cstring>

#include "core/core.h"
#include "ps2/iop/cdvd/cdvd.h"
#include "ps2/iop/sound/fmod_internal.h"
#include "ps2/iop/sound/sound.h"

namespace ps2::iop::sound {

namespace {

// Bounds on what a bank may make the host hold: the library's banks have
// tens of samples and the EE names slots in the low hundreds.
constexpr uint32_t BANK_SAMPLES_MAX = 4096;
constexpr uint32_t SAMPLE_SLOTS_MAX = 0x10000;

uint32_t le32(std::span<const uint8_t> b, size_t at) {
    uint32_t v;
    std::memcpy(&v, b.data() + at, 4);
    return v;
}
uint16_t le16(std::span<const uint8_t> b, size_t at) { return uint16_t(b[at] | b[at + 1] << 8); }

// Loop points as the mixer may use them: a loop that starts before the
// sample, past its end or after its own end (a bank's 0xFFFFFFFF) would make
// the mixer's taps read before the PCM; such a loop is the whole sample.
void loop_clamp(Sample& s) {
    if (s.loop_start < 0 || s.loop_start >= s.frames || s.loop_end < s.loop_start) {
        s.loop_start = 0;
        s.loop_end = int32_t(uint32_t(s.frames) - 1);
    }
    if (s.frames > 0) s.loop_end = std::min(s.loop_end, s.frames - 1);
}

Sample* stream_owning(const Sample* s, Stream** owner) {
    for (Stream* st : fmod_lib.streams) {
        if (!st) continue;
        for (const Fsb_Entry& e : st->subs)
            if (e.sample == s) {
                *owner = st;
                return e.sample;
            }
    }
    return nullptr;
}

}  // namespace

uint64_t fsb_size(std::span<const uint8_t> bytes) {
    if (bytes.size() < FSB_HEADER || std::memcmp(bytes.data(), "FSB3", 4) != 0) return 0;
    return FSB_HEADER + uint64_t(le32(bytes, 8));
}

core::Emu_Vector<Fsb_Entry> fsb_parse(std::span<const uint8_t> bytes) {
    core::Emu_Vector<Fsb_Entry> out;
    const uint64_t b = fsb_size(bytes);
    if (b == 0 || b > bytes.size()) return out;
    const uint32_t n = std::min(le32(bytes, 4), BANK_SAMPLES_MAX);
    const bool basic = le32(bytes, 20) & 2;
    uint64_t at = FSB_HEADER, left = b - FSB_HEADER;
    // The data offsets run on in 64 bits: wrapped at 32, a later sample's
    // range would lie over an earlier one's, so that a bank of many samples
    // could decode its data over and over.
    uint64_t data = b;
    uint64_t full = 0;  // the last full header
    for (uint32_t i = 0; i < n; ++i) {
        uint32_t frames, length;
        const bool is_basic = basic && i > 0;
        std::string_view name;
        if (is_basic) {
            if (left < 8) break;
            frames = le32(bytes, at);
            length = le32(bytes, at + 4);
            at += 8, left -= 8;
        } else {
            if (left < FSB_FULL_HEADER) break;
            const char* text = reinterpret_cast<const char*>(bytes.data() + at + 2);
            name = std::string_view(text, strnlen(text, 30));
            frames = le32(bytes, at + 32);
            length = le32(bytes, at + 36);
            full = at;
            // A header is at least 64 bytes: a smaller size field would
            // never move the walk on.
            const uint64_t step = std::min<uint64_t>(std::max<uint32_t>(le16(bytes, at), FSB_FULL_HEADER), left);
            at += step, left -= step;
        }
        Sample* s = fmod_new<Sample>();
        s->name.assign(name);
        s->frames = int32_t(frames);
        s->loop_start = 0;
        s->loop_end = int32_t(frames - 1u);
        if (!is_basic) {
            s->loop_start = int32_t(le32(bytes, full + 40));
            s->loop_end = int32_t(le32(bytes, full + 44));
        }
        s->mode = int32_t(le32(bytes, full + 48));
        s->freq = int32_t(le32(bytes, full + 52));
        s->vol = bytes[full + 56];
        s->pan = bytes[full + 58];
        s->pri = int16_t(le16(bytes, full + 60));
        s->channels = std::max<int64_t>(le16(bytes, full + 62), 1);
        loop_clamp(*s);
        if (!(s->mode & MODE_ADPCM))
            core::eprintf_line("fmod: \"%s\": unsupported sample format %x", s->name, uint32_t(s->mode));
        const uint64_t from = std::min<uint64_t>(data, UINT32_MAX);
        const uint64_t to = std::min<uint64_t>(data + length, UINT32_MAX);
        out.push_back({s, int32_t(uint32_t(from)), int32_t(uint32_t(to - from))});
        data += length;
    }
    return out;
}

core::Emu_Vector<int16_t> vag_decode(std::span<const uint8_t> data, int32_t frames, int64_t channels) {
    const uint64_t ch = uint64_t(std::max<int64_t>(channels, 1));
    const uint64_t blocks = data.size() / 16;
    // Only what the data holds: rows of one block per channel, the last one
    // possibly partial; a bank with fewer blocks than channels holds none.
    const uint64_t rows = blocks >= ch ? (blocks + ch - 1) / ch : 0;
    const uint64_t held = std::min<uint64_t>(uint64_t(std::max(frames, 0)), 28 * rows);
    core::Emu_Vector<int16_t> pcm(size_t(held * ch), 0);
    int32_t hist[8][2] = {};
    for (uint64_t k = 0; k < blocks; ++k) {
        const uint64_t c = k % ch, first = 28 * (k / ch);
        if (first >= held) break;
        int16_t out[28];
        spu2::adpcm_block(data.data() + 16 * k, hist[c % 8], out);
        for (uint64_t i = 0; i < 28 && first + i < held; ++i) pcm[size_t((first + i) * ch + c)] = out[i];
    }
    return pcm;
}

void sample_decode(Sample& s, std::span<const uint8_t> data) {
    s.pcm = vag_decode(data, s.frames, s.channels);
    s.decoded = true;
}

core::Emu_Vector<Sample*> fsb_load(std::span<const uint8_t> bytes) {
    core::Emu_Vector<Sample*> out;
    for (const Fsb_Entry& e : fsb_parse(bytes)) {
        const uint64_t from = std::min<uint64_t>(uint32_t(e.offset), bytes.size());
        const uint64_t to = std::min<uint64_t>(from + uint32_t(e.bytes), bytes.size());
        sample_decode(*e.sample, bytes.subspan(size_t(from), size_t(to - from)));
        out.push_back(e.sample);
    }
    return out;
}

Sample* sample_of(uint32_t handle) {
    const uint32_t slot = handle & 0xFFFFFF;
    if ((handle & 0xFF000000u) != SAMPLE_HANDLE || slot >= fmod_lib.samples.size()) return nullptr;
    return fmod_lib.samples[slot];
}

void voices_drop(const Sample* s) {
    for (Voice& v : fmod_lib.voices)
        if (v.sample == s) v = Voice{};
}

void sample_destroy(Sample* s) {
    if (!s) return;
    voices_drop(s);
    fmod_delete(s);
}

void sample_release(uint32_t handle) {
    Sample* s = sample_of(handle);
    if (!s) return;
    sample_destroy(s);
    fmod_lib.samples[handle & 0xFFFFFF] = nullptr;
}

void sample_free(uint32_t handle) {
    Sample* s = sample_of(handle);
    if (!s) return;
    Stream* st = nullptr;
    if (stream_owning(s, &st)) {
        const uint64_t sub = uint64_t(st->sub);
        if (sub < st->subs.size() && st->subs[sub].sample == s) {
            if (st->channel >= 0 && st->channel < FMOD_VOICES && fmod_lib.voices[st->channel].sample == s)
                fmod_lib.voices[st->channel] = Voice{};
            st->channel = -1;
        }
        voices_drop(s);
        return;
    }
    for (Song* g : fmod_lib.songs)
        if (g)
            for (int32_t& h : g->samples)
                if (uint32_t(h) == handle) h = 0;
    sample_release(handle);
}

uint32_t sample_add(Sample* s, uint32_t index) {
    size_t slot;
    if (index == 0xFFFFFFFFu || index >= SAMPLE_SLOTS_MAX) {
        auto it = std::find(fmod_lib.samples.begin(), fmod_lib.samples.end(), nullptr);
        slot = size_t(it - fmod_lib.samples.begin());
        if (it == fmod_lib.samples.end()) fmod_lib.samples.push_back(nullptr);
    } else {
        slot = index;
        if (fmod_lib.samples.size() <= slot) fmod_lib.samples.resize(slot + 1, nullptr);
    }
    const uint32_t handle = SAMPLE_HANDLE | uint32_t(slot);
    sample_free(handle);
    // A stream's sub-sound survives its slot's free; the slot is the new
    // sample's all the same.
    fmod_lib.samples[slot] = s;
    return handle;
}

void sample_add_all(std::span<Sample* const> ss, core::Emu_Vector<int32_t>& handles) {
    // One walk for the lot: each sample takes the first empty slot after the
    // one before it took, as one sample_add after another would, without
    // searching the table from its start each time.
    size_t slot = 0;
    for (Sample* s : ss) {
        while (slot < fmod_lib.samples.size() && fmod_lib.samples[slot]) ++slot;
        if (slot == fmod_lib.samples.size()) fmod_lib.samples.push_back(nullptr);
        fmod_lib.samples[slot] = s;
        handles.push_back(int32_t(SAMPLE_HANDLE | uint32_t(slot)));
        ++slot;
    }
}

File_Data file_data(const std::string& name, uint64_t offset, uint32_t length) {
    cdvd::Disc_File file;
    std::string host;
    if (!cdvd::disc_resolve(name, 0, file, host)) {
        core::eprintf_line("fmod: \"%s\" not found", name);
        return {false, {}};
    }
    // The read delivers no more than the file holds past the offset.
    const int64_t rest = offset >= uint64_t(file.size) ? 0 : file.size - int64_t(offset);
    const int64_t n = length == 0 ? rest : std::min<int64_t>(length, rest);
    File_Data out{true, core::Emu_Vector<uint8_t>(size_t(n))};
    const int64_t got = n ? cdvd::disc_file_read(file, int64_t(offset), out.bytes, true) : 0;
    out.bytes.resize(size_t(std::clamp<int64_t>(got, 0, n)));
    return out;
}

uint32_t sample_load(uint32_t index, uint32_t where, uint32_t flags, uint32_t offset, uint32_t length) {
    core::Emu_Vector<uint8_t> data;
    if (flags & LOAD_MEMORY) {
        data = memory_bytes(where, length);
    } else {
        File_Data f = file_data(iop_text(where), offset, length);
        if (!f.ok) return 0;
        data = std::move(f.bytes);
    }
    core::Emu_Vector<Sample*> got = fsb_load(data);
    if (got.empty()) {
        core::eprintf_line("fmod: sample load: bad data at %x size %x", where, length);
        return 0;
    }
    for (size_t i = 1; i < got.size(); ++i) sample_destroy(got[i]);
    return sample_add(got[0], index);
}

void sample_info(const Sample& s, std::span<int32_t> out) {
    if (out.size() < 9) return;
    out[1] = s.freq;
    out[2] = int32_t(uint32_t(s.vol) | uint32_t(s.pan) << 8 | uint32_t(s.channels & 0xFF) << 16 | 255u << 24);
    out[4] = int32_t((uint32_t(out[4]) & 0xFFFF) | uint32_t(uint16_t(s.pri)) << 16);
    out[5] = s.mode;
    out[6] = s.frames;
    out[7] = s.loop_start;
    out[8] = s.loop_end;
}

}  // namespace ps2::iop::sound
