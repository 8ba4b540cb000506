// The sound library's server: the game's EE half of the library sends its
// operations as plain SIF commands, and this answers them on host state
// (banks, songs, streams, voices, an IOP-side heap, a reverb), either at
// once or with the replies queued for the next vertical blank.
#include <algorithm>
#include <cstring>
#include <unordered_map>
#include <unordered_set>

#include "core/core.h"
#include "ps2/cpu/cpu_calls.h"
#include "ps2/iop/iop.h"
#include "ps2/iop/sif/sif.h"
#include "ps2/iop/sound/fmod_internal.h"
#include "ps2/iop/sound/sound.h"

namespace ps2::iop::sound {

Fmod fmod_lib;

namespace {

// Not machine state: what was logged already stays logged across loads.
std::unordered_map<int32_t, int64_t> op_counts;
std::unordered_set<int32_t> op_unhandled;

// The heap ends at this same address (HEAP_END), so a block of it can be read right up to its last
// byte.
constexpr uint32_t IOP_END = 0x800000;
constexpr int32_t PAYLOAD_WORDS = 16;
// Four leading words and then sixteen of payload: a full Pending payload exactly fills words 4 to
// 19, so the two sizes must change together.
constexpr int32_t REPLY_WORDS = 20;
constexpr int32_t DEFERRED = 96;

void reply(uint32_t cid, uint32_t opt, const int32_t (&words)[REPLY_WORDS]) {
    uint32_t w[REPLY_WORDS];
    std::memcpy(w, words, sizeof w);
    sif::sif_reply(cid, opt, w, false, 0, 0);
}

// Operation 60's level: the library's scale of p1 onto the SPU2's depth,
// in the 32-bit arithmetic the library computes it in.
int32_t reverb_level(int32_t p1) {
    // Equals (p1 + 10000) * 16383, so -10000 gives 0, -5000 gives 8191 after the division, and 0
    // gives 16383. The unsigned arithmetic makes overflow wrap instead of being undefined: from p1
    // = 121081 up, the sum first turns negative and the clamp answers 0.
    const int32_t scaled = int32_t(uint32_t(p1) * 16383u + 163830000u);
    return std::clamp(scaled / 10000, 0, 16383);
}

void set_loop_bits(Sample* s, int32_t bits) {
    // Only the low three bits are replaced, and zero there means no change rather than clearing
    // them: mode 0x1002 with bits 4 becomes 0x1004. A null sample is accepted, so callers can pass
    // a lookup's result directly.
    if (s && (bits & 7)) s->mode = (s->mode & ~7) | (bits & 7);
}

}  // namespace

void iop_read(uint64_t address, std::span<uint8_t> out) {
    // Zeroing first is what makes every byte that is not copied below read as 0.
    std::fill(out.begin(), out.end(), 0);
    // This test also keeps the subtraction below from wrapping for an address past the end.
    if (address >= IOP_END || out.empty()) return;
    const size_t n = size_t(std::min<uint64_t>(out.size(), IOP_END - address));
    std::span<const uint8_t> src = iop_span(uint32_t(address), uint32_t(n));
    std::memcpy(out.data(), src.data(), std::min(n, src.size()));
}

core::Emu_Vector<uint8_t> memory_bytes(uint64_t address, uint32_t length) {
    // The sum is taken in 64 bits, so a large length cannot wrap round a 32-bit address. With
    // address 0x7FFFF0 and length 0x20, the end is cut to 0x800000 and 16 bytes come back; a start
    // past the end gives an empty vector.
    const uint64_t end = std::min<uint64_t>(address + length, IOP_END);
    core::Emu_Vector<uint8_t> out(end > address ? size_t(end - address) : 0);
    iop_read(address, out);
    return out;
}

std::string iop_text(uint32_t address) {
    // No disc path is this long; a name that runs on is cut here rather
    // than copied (and logged) for megabytes.
    constexpr uint64_t NAME_MAX_BYTES = 1024;
    std::string s;
    for (uint64_t a = address; a < IOP_END && a - address < NAME_MAX_BYTES; ++a) {
        const uint8_t c = iop_span(uint32_t(a), 1)[0];
        if (!c) break;
        s.push_back(char(c));
    }
    return s;
}

// Goes further than operation 1, which leaves the heap, the pending replies, the voice count, the
// effects volume and the reverb alone.
void fmod_clear() {
    for (Stream* st : fmod_lib.streams) stream_destroy(st);
    for (Sample* s : fmod_lib.samples) sample_destroy(s);
    for (Song* g : fmod_lib.songs) fmod_delete(g);
    fmod_lib.streams.clear();
    fmod_lib.samples.clear();
    fmod_lib.songs.clear();
    fmod_lib.heap.clear();
    fmod_lib.pending.clear();
    std::memset(fmod_lib.voices, 0, sizeof fmod_lib.voices);
    fmod_lib.num_voices = 0;
    fmod_lib.sfx_volume = 255;
    spu2::reverb_set(fmod_lib.reverb, 0, 0, 0, true);
}

// fmod_lib is a plain global, so its fields reach a snapshot only by being registered here. A
// field added to Fmod needs its own line, or a load would leave it at its current value.
void fmod_snap() {
    fmod_lib.sfx_volume = 255;
    core::snap_add(&fmod_lib.heap, "&heap", __FILE__);
    core::snap_add_own(&fmod_lib.samples, "&samples", __FILE__);
    core::snap_add_own(&fmod_lib.songs, "&songs", __FILE__);
    core::snap_add_own(&fmod_lib.streams, "&streams", __FILE__);
    core::snap_add(&fmod_lib.voices, "&voices", __FILE__);
    core::snap_add(&fmod_lib.num_voices, "&num_voices", __FILE__);
    core::snap_add(&fmod_lib.sfx_volume, "&sfx_volume", __FILE__);
    core::snap_add_bytes(&fmod_lib.reverb, sizeof fmod_lib.reverb, "&reverb");
    core::snap_add(&fmod_lib.pending, "&pending", __FILE__);
}

void send_later(uint32_t cid, uint32_t opt, int32_t op, std::span<const int32_t> payload) {
    // Payload beyond 16 words is dropped, and unused words stay 0 from the empty initialiser.
    Pending p{int32_t(cid), int32_t(opt), op, {}, int64_t(std::min<size_t>(payload.size(), 16))};
    std::copy_n(payload.begin(), p.n, p.payload);
    fmod_lib.pending.push_back(p);
}

void fmod_send_pending() {
    for (const Pending& p : fmod_lib.pending) {
        // Word 0 marks a queued reply and word 1 names its operation; a direct reply from
        // fmod_command carries 0 and -1 there instead.
        int32_t w[REPLY_WORDS] = {DEFERRED, p.op};
        std::copy_n(p.payload, std::clamp<int64_t>(p.n, 0, 16), w + 4);
        reply(uint32_t(p.cid), uint32_t(p.opt), w);
    }
    // Replies go out in the order they were queued, and the queue is emptied only after the last,
    // so each is sent once.
    fmod_lib.pending.clear();
}

// First fit over a list kept sorted by address, with the gaps between blocks as the only record of
// free space. With 64-byte blocks at 0x400000 and 0x400100, a request for 100 bytes rounds to 128,
// fits the 192-byte gap and returns 0x400040.
uint32_t heap_alloc(uint32_t size) {
    // A request beyond the heap answers 0: rounded in 32 bits, the largest
    // sizes would wrap to 0 and seem to succeed.
    if (size > HEAP_END - HEAP_BASE) return 0;
    const uint32_t rounded = (size + 63) & ~63u;
    uint32_t cursor = HEAP_BASE;
    for (size_t i = 0; i < fmod_lib.heap.size(); ++i) {
        const Heap_Block& b = fmod_lib.heap[i];
        // The unsigned difference is the gap before this block. It relies on blocks being sorted
        // and not overlapping; otherwise it would wrap to a huge gap.
        if (uint32_t(b.addr) - cursor >= rounded) {
            // Inserting at i, before the block that ends the gap, keeps the list sorted.
            fmod_lib.heap.insert(fmod_lib.heap.begin() + ptrdiff_t(i), Heap_Block{int32_t(cursor), int32_t(rounded)});
            return cursor;
        }
        cursor = uint32_t(b.addr) + uint32_t(b.size);
    }
    if (HEAP_END - cursor < rounded) return 0;
    fmod_lib.heap.push_back({int32_t(cursor), int32_t(rounded)});
    return cursor;
}

void heap_free(uint32_t address) {
    // Only a block's exact start address matches; any other address is ignored. Erasing preserves
    // the order, and neighbouring gaps merge by themselves.
    auto it = std::find_if(fmod_lib.heap.begin(), fmod_lib.heap.end(),
                           [&](const Heap_Block& b) { return uint32_t(b.addr) == address; });
    if (it != fmod_lib.heap.end()) fmod_lib.heap.erase(it);
}

void fmod_log(int32_t op, int32_t wait, std::span<const int32_t> payload) {
    if (ps2::cpu::debug_level < 1) return;
    // Each operation is logged six times at most, counted only while debugging is on.
    if (++op_counts[op] > 6) return;
    uint32_t w[7] = {};
    for (size_t i = 0; i < 7 && i < payload.size(); ++i) w[i] = uint32_t(payload[i]);
    core::eprintf_line("fmod: op %x wait %d  %08x %08x %08x %08x %08x %08x %08x", uint32_t(op), wait, w[0], w[1], w[2], w[3],
                       w[4], w[5], w[6]);
}

void fmod_command(uint32_t cid, uint32_t opt, uint32_t packet) {
    uint8_t head[8];
    // The packet holds the operation at byte 20, the wait flag at 24 and sixteen argument words
    // from 32.
    iop_read(uint64_t(packet) + 20, head);
    int32_t op, wait;
    std::memcpy(&op, head, 4);
    std::memcpy(&wait, head + 4, 4);
    uint8_t raw[4 * PAYLOAD_WORDS];
    iop_read(uint64_t(packet) + 32, raw);
    int32_t p[PAYLOAD_WORDS];
    std::memcpy(p, raw, sizeof p);
    fmod_log(op, wait, p);

    // Everything else starts at 0, so a case that finds no object, or sets nothing, answers 0
    // through r, which is word 4 of the reply.
    int32_t w[REPLY_WORDS] = {0, -1};
    int32_t& r = w[4];
    switch (op) {
        case -3: r = 225008; break;
        case -2: r = 0x03730004; break;
        // The unsigned sum is capped at the size of the voice array: 24 + 48 gives 64.
        case 0: fmod_lib.num_voices = std::min<uint32_t>(uint32_t(p[1]) + uint32_t(p[3]), FMOD_VOICES); r = 1; break;
        case 1:
            for (Stream* st : fmod_lib.streams) stream_destroy(st);
            fmod_lib.streams.clear();
            std::memset(fmod_lib.voices, 0, sizeof fmod_lib.voices);
            for (Sample* s : fmod_lib.samples) sample_destroy(s);
            fmod_lib.samples.clear();
            for (Song* g : fmod_lib.songs) fmod_delete(g);
            fmod_lib.songs.clear();
            break;
        case 2: case 8: case 128: break;
        case 3: fmod_lib.sfx_volume = std::clamp(p[0], 0, 255); break;
        case 9: r = int32_t(sample_load(uint32_t(p[0]), uint32_t(p[1]), uint32_t(p[2]), uint32_t(p[3]), uint32_t(p[4])));
            break;
        case 11: sample_free(uint32_t(p[0])); break;
        case 15: set_loop_bits(sample_of(uint32_t(p[0])), p[1]); break;
        case 20:
            if (Sample* s = sample_of(uint32_t(p[0]))) {
                const size_t n = std::min<size_t>(s->name.size(), 47);
                // The name starts at word 6. With at most 47 bytes copied into a zeroed reply, it
                // always ends in a NUL.
                std::memcpy(reinterpret_cast<uint8_t*>(w) + 24, s->name.data(), n);
                r = 1;
            }
            break;
        case 27: fmod_update(cid, opt, p); break;
        case 28: r = int32_t(stream_open(cid, opt, p)); break;
        case 30: r = stream_play(p); break;
        case 31:
            if (Stream* st = stream_of(uint32_t(p[0]))) stream_stop(*st), r = 1;
            break;
        case 32:
            if (Stream* st = stream_of(uint32_t(p[0]))) {
                stream_destroy(st);
                // The slot is emptied, not erased, because handles hold slot numbers: erasing slot
                // 3 would make 0x5C000004 refer to another stream.
                fmod_lib.streams[uint32_t(p[0]) & 0xFFFFFF] = nullptr;
                r = 1;
            }
            break;
        case 37: case 99: case 100: r = 1; break;
        case 41:
            if (Stream* st = stream_of(uint32_t(p[0]))) r = int32_t(stream_position(*st));
            break;
        case 60:
            if (p[4] & 0x300) {
                const int32_t level = reverb_level(p[1]);
                // The unsigned compare sends negative modes, as well as those above 9, to 0. The
                // last argument below is then true only if this differs from the current mode.
                const int32_t mode = uint32_t(p[0]) < 10 ? p[0] : 0;
                spu2::reverb_set(fmod_lib.reverb, p[0], level, level, mode != fmod_lib.reverb.mode);
            }
            r = 1;
            break;
        case 61: r = int32_t(song_load(cid, opt, p)); break;
        case 62: song_free(uint32_t(p[0])); r = 1; break;
        case 83:
            if (Stream* st = stream_of(uint32_t(p[0])); st && uint32_t(p[1]) < st->handles.size())
                r = st->handles[uint32_t(p[1])];
            break;
        case 96: r = int32_t(HEAP_END - HEAP_BASE); break;
        // This is the sum of all gaps, so an allocation of that size can still fail when the space
        // is split.
        case 97: {
            uint32_t used = 0;
            for (const Heap_Block& b : fmod_lib.heap) used += uint32_t(b.size);
            r = int32_t(HEAP_END - HEAP_BASE - used);
            break;
        }
        case 104:
            if (Stream* st = stream_of(uint32_t(p[0])); st && uint32_t(p[1]) < st->subs.size()) {
                stream_select(*st, uint32_t(p[1]));
                // Taken after the selection and copied into the queue, so the later reply
                // describes the stream as it is now. The direct reply only says that the stream
                // and index were valid.
                const Stream_Info info = stream_info(st, st->ee, uint32_t(p[0]), 0);
                send_later(cid, opt, 134, info.w);
                r = 1;
            }
            break;
        case 118:
            if (Stream* st = stream_of(uint32_t(p[0]))) {
                for (const Fsb_Entry& e : st->subs) set_loop_bits(e.sample, p[1]);
                r = 1;
            }
            break;
        case 125: case 127: r = int32_t(heap_alloc(uint32_t(p[0]))); break;
        case 126: heap_free(uint32_t(p[0])); break;
        case 132:
            // The record starts at word 6, but sample_info fills from its byte 4, so the data
            // lands in words 7 to 14.
            if (Sample* s = sample_of(uint32_t(p[0]))) sample_info(*s, std::span(w + 6, 9)), r = 1;
            break;
        case 133:
            if (Stream* st = stream_of(uint32_t(p[0]))) stream_info_reply(w, *st), r = 1;
            break;
        case 135:
            if (Song* g = song_of(uint32_t(p[0]))) w[12] = int32_t(g->samples.size()), r = 1;
            break;
        case 141:
            // Applies to the whole array, whatever num_voices is. Only the low byte counts: 0x100
            // resumes the voices.
            for (Voice& v : fmod_lib.voices) v.paused = (p[0] & 0xFF) != 0;
            r = 1;
            break;
        default:
            // Reported once per operation, whatever the debug level; the caller still gets a 0
            // reply if it waits.
            if (op_unhandled.insert(op).second) core::eprintf_line("fmod: unhandled op %x (wait %d)", uint32_t(op), wait);
            break;
    }
    // A caller that does not wait gets no direct reply, except for operation -2. Replies queued by
    // send_later do not depend on this test.
    if (op == -2 || wait != 0) reply(cid, opt, w);
}

}  // namespace ps2::iop::sound
