// Writing save-state files, and the two walks over the heap that follow the
// registered values' pointers: the census that explains what a save holds
// and the freeing of heap objects that a load replaces.
//
// A file is a 60-byte header and six sections. Values without pointers go
// out as bytes, values with pointers through the codec, each with its
// layout's hash and descriptor; what only means something in this process
// (values the codec could not encode, the raw heap, the live stack parts)
// goes into "local".
#include <signal.h>
// Inlined, so that the fuzz targets that compile core again link nothing more.
#define XXH_INLINE_ALL
#define XXH_STATIC_LINKING_ONLY
#include <xxhash.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <deque>
#include <map>
#include <unordered_set>

#include "core/core.h"
#include "core/state_internal.h"

namespace core {

// Indexed by State_Section, so the order must match that enum: Sec_Local is 3 and names "local".
// section_begin copies a name without its terminator into a 16-byte field, so no name may be
// longer than that.
const char* const STATE_SECTION_NAMES[STATE_SECTIONS] = {"plain", "areas", "codec", "local", "hooks", "types"};
// The header holds the first 16 bytes of this; a shorter id is padded with zeros.
std::string state_disc_id;
// The header holds the first 12 bytes of this, again padded with zeros.
const char* state_build_id = "";
uint8_t state_render_scale = 1;
// Decides in state_takes_part whether Flat or Native entries count. It affects writing as well as
// loading, because state_build and the codec pass ask the same function.
bool state_load_flat = false;
std::vector<State_Check> state_checks;

void state_check_add(const void* value, std::string (*check)()) { state_checks.push_back(State_Check{value, check}); }

namespace {

// Kept for the process: the file being built, the codec's scratch and each
// entry's descriptor, built the first time a save needs it.
std::vector<uint8_t> file_buf;
// Holds one entry's encoded stream at a time. It is copied into the file only once the whole value
// has encoded, so a failed value leaves no partial record behind.
std::vector<uint8_t> scratch;
// Indexed like snap_entries and never invalidated, so an entry must keep its index, type and own
// flag once its descriptor has been built.
std::vector<std::vector<uint8_t>> desc_cache;
std::vector<bool> desc_built;

// The heap blocks that the encoded values' pointees occupied at each recent
// save, by the file's key. A load of that file restores the heap with those
// blocks and then decodes fresh copies of the pointees, so the restored ones
// are garbage that only this process can name. The key only finds the
// list: the load checks that nothing it restores still points into a block
// before freeing it.
struct Saved_Blocks {
    uint64_t key;
    std::vector<const void*> blocks;
};
// Oldest first. Saving a file with a known key moves that key to the back, and the front is
// dropped once there are more than SAVED_BLOCKS_MAX lists.
std::deque<Saved_Blocks> saved_blocks;
constexpr size_t SAVED_BLOCKS_MAX = 16;

// Appends the value's bytes in the machine's own byte order and without alignment padding, so
// fields in the file may lie at any offset.
template <class T>
void put_value(std::vector<uint8_t>& buf, T v) {
    uint8_t b[sizeof(T)];
    std::memcpy(b, &v, sizeof(T));
    buf.insert(buf.end(), b, b + sizeof(T));
}

// A record is a 2-byte name length, the name, an 8-byte hash, an 8-byte payload length and the
// payload. A 3-letter name with a 4-byte payload takes 2 + 3 + 8 + 8 + 4 = 25 bytes. The name must
// fit a 16-bit length.
void put_record(std::vector<uint8_t>& buf, std::string_view name, uint64_t hash, const void* payload, size_t n) {
    put_value<uint16_t>(buf, uint16_t(name.size()));
    buf.insert(buf.end(), name.begin(), name.end());
    put_value<uint64_t>(buf, hash);
    put_value<uint64_t>(buf, n);
    const uint8_t* p = static_cast<const uint8_t*>(payload);
    buf.insert(buf.end(), p, p + n);
}

// Appends a section head whose length is still zero and returns its offset for section_end. An
// offset is used because the buffer may move in memory as records are appended, which would leave
// a pointer dangling.
size_t section_begin(std::vector<uint8_t>& buf, int k) {
    State_Section_Head h{};
    std::memcpy(h.name, STATE_SECTION_NAMES[k], std::strlen(STATE_SECTION_NAMES[k]));
    h.version = 1;
    size_t at = buf.size();
    buf.insert(buf.end(), reinterpret_cast<const uint8_t*>(&h), reinterpret_cast<const uint8_t*>(&h) + sizeof h);
    return at;
}

// Fills in the length once the payload is complete, not counting the head itself. A section begun
// at 60 in a buffer that now ends at 192 has length 192 - 60 - 32 = 100.
void section_end(std::vector<uint8_t>& buf, size_t at) {
    uint64_t len = buf.size() - at - STATE_SECTION_HEAD;
    std::memcpy(buf.data() + at + offsetof(State_Section_Head, length), &len, 8);
}


// Marks the block under every heap-pointing word of bytes; each block newly
// marked goes onto more.
void pin_words(const std::vector<Heap_Block*>& blocks, std::vector<uint8_t>& marks, const uint8_t* p, size_t n,
               std::vector<size_t>* more) {
    const uint8_t* lo = snap_heap.head;
    const uint8_t* hi = snap_heap.tail;
    // Only whole 8-byte words at multiples of 8 from p are looked at, and a tail shorter than 8
    // bytes is skipped. The test is conservative: an integer that happens to look like a heap
    // address pins a block too, which at worst leaves that block unfreed.
    for (size_t i = 0; i + 8 <= n; i += 8) {
        const uint8_t* w;
        std::memcpy(&w, p + i, 8);
        if (w < lo || w >= hi) continue;
        int64_t b = heap_block_find(blocks, w);
        // A block is pushed only when its mark changes from 0 to 1, so cycles between blocks
        // cannot keep a caller's worklist going forever.
        if (b >= 0 && !marks[size_t(b)]) {
            marks[size_t(b)] = 1;
            if (more) more->push_back(size_t(b));
        }
    }
}

// Encodes each non-flat entry that takes part. Successes become records and their reached pointers
// go to freeable; failures go to not_encoded by index, for state_put_local to write raw. One Codec
// serves all entries, so its list of owned objects grows from one entry to the next.
void state_put_codec(std::vector<size_t>& not_encoded, std::vector<uint8_t>& buf, std::vector<const void*>& freeable) {
    bool census = heap_census;
    size_t at = section_begin(buf, Sec_Codec);
    std::vector<const void*> reached, kept, all_reached;
    Codec c;
    c.out = &scratch;
    c.reached = &reached;
    if (census) c.kept = &kept;
    int64_t encoded = 0, encoded_bytes = 0;
    for (size_t i = 0; i < snap_entries.size(); i++) {
        const Snap_Entry& e = snap_entries[i];
        if (e.flat || !state_takes_part(e)) continue;
        // The stream, the message and the reached list belong to one entry and start empty for
        // each, whereas c.owned_list carries on; owned_before remembers where this entry's part of
        // it begins.
        scratch.clear();
        c.message.clear();
        reached.clear();
        size_t owned_before = c.owned_list.size();
        bool ok = codec_put(c, snap_values[i].start, e.type, e.own ? Codec_Mode::Own : Codec_Mode::None);
        // Taken before the result is looked at, so the census also counts what a value reached
        // before it failed to encode.
        if (census) all_reached.insert(all_reached.end(), reached.begin(), reached.end());
        if (ok) {
            if (census && c.owned_list.size() > owned_before)
                eprintf_line("  own %s: %d objects", e.name, c.owned_list.size() - owned_before);
            put_record(buf, e.name, entry_hash(e), scratch.data(), scratch.size());
            // Only encoded values add to this list. A value that goes to "local" comes back as raw
            // bytes still pointing at its old blocks, so what it reached must not be offered for
            // freeing on its account.
            freeable.insert(freeable.end(), reached.begin(), reached.end());
            encoded++;
            encoded_bytes += int64_t(scratch.size());
        } else {
            // Takes back the owned objects this entry added, so that later entries cannot refer to
            // objects whose stream was thrown away.
            codec_put_undo(c, owned_before);
            not_encoded.push_back(i);
            if (census) eprintf_line("  local %s %d: %s", e.name, snap_values[i].len, c.message);
        }
    }
    section_end(buf, at);
    if (census) {
        int64_t regions = int64_t(snap_entries.size()), plain = 0, plain_bytes = 0, local_bytes = 0, area_bytes = 0;
        for (size_t i = 0; i < snap_entries.size(); i++) {
            if (snap_entries[i].flat && state_takes_part(snap_entries[i])) {
                plain++;
                plain_bytes += int64_t(snap_values[i].len);
            }
        }
        for (size_t i : not_encoded) local_bytes += int64_t(snap_values[i].len);
        for (const Snap_Range& a : snap_areas) area_bytes += int64_t(a.len);
        eprintf_line("state census: %d regions, %d plain (%d bytes), %d encoded (%d bytes), %d local (%d bytes); %d areas "
                     "(%d bytes)",
                     regions, plain, plain_bytes, encoded, encoded_bytes, int64_t(not_encoded.size()), local_bytes,
                     int64_t(snap_areas.size()), area_bytes);
        state_heap_census(all_reached, kept);
    }
}

// Offset in the file buffer where the records of "local" end and the raw heap begins.
// state_put_local sets it, and state_build reads it right after to keep the heap out of the file's
// key.
size_t local_records_end = 0;

// Writes a count, that many raw records, then the heap and the stack parts. The records hold the
// values' own bytes, pointers included, so they mean something only together with the heap that
// follows them.
void state_put_local(std::vector<uint8_t>& buf, const std::vector<size_t>& not_encoded) {
    size_t at = section_begin(buf, Sec_Local);
    put_value<uint32_t>(buf, uint32_t(not_encoded.size()));
    for (size_t i : not_encoded) put_record(buf, snap_entries[i].name, 0, snap_values[i].start, snap_values[i].len);
    local_records_end = buf.size();
    put_heap(buf);
    co_stacks_put(buf);
    section_end(buf, at);
}

// The blocks that the encoded values reached, by their data pointers.
std::vector<const void*> reached_blocks(const std::vector<const void*>& reached) {
    std::vector<Heap_Block*> blocks = heap_blocks();
    std::vector<const void*> out;
    std::unordered_set<const void*> seen;
    for (const void* p : reached) {
        int64_t b = heap_block_find(blocks, p);
        if (b < 0) continue;
        // A block's data begins snap_heap.alignment bytes after its start, and only that exact
        // address is kept, once per block. With an alignment of 16, a block at 0x1000 is listed
        // for 0x1010, while a pointer to 0x1018 inside it is dropped.
        const uint8_t* data = reinterpret_cast<const uint8_t*>(blocks[size_t(b)]) + snap_heap.alignment;
        if (data == p && seen.insert(p).second) out.push_back(p);
    }
    return out;
}

}  // namespace

uint64_t state_process_id() {
    static uint64_t id = 0;
    if (!id) {
        auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
            std::chrono::system_clock::now().time_since_epoch());
        // Setting the lowest bit makes the id nonzero, so 0 can stand for "not made yet". The id
        // is taken from the clock at the first call and then stays the same for the life of the
        // process.
        id = uint64_t(ns.count()) | 1;
    }
    return id;
}

// Both always takes part and Host never does; of Flat and Native, exactly one does, chosen by
// state_load_flat.
bool state_takes_part(const Snap_Entry& e) {
    if (e.model == Snap_Model::Both) return true;
    if (e.model == Snap_Model::Host) return false;
    return e.model == (state_load_flat ? Snap_Model::Flat : Snap_Model::Native);
}

uint64_t entry_hash(const Snap_Entry& e) {
    if (!e.type) return 0;
    // Mixing in a constant gives an owning entry another hash than a non-owning one of the same
    // type, since the two are encoded in different modes.
    return layout_hash(e.type) ^ (e.own ? OWN_HASH_XOR : 0);
}

// Builds the whole file in buf, replacing what was there. "codec" must come before "local",
// because encoding finds out which values have to be written raw. At the end the blocks reached by
// the encoded values are noted under the file's key for a later load.
void state_build(std::vector<uint8_t>& buf, int64_t frame) {
    buf.clear();
    State_Header h{};
    std::memcpy(h.magic, "LWKS", 4);
    h.format = STATE_FORMAT;
    h.model = 0;
    h.scale = state_render_scale;
    h.frame = uint64_t(frame);
    std::memcpy(h.disc, state_disc_id.data(), std::min<size_t>(16, state_disc_id.size()));
    std::memcpy(h.build, state_build_id, std::min<size_t>(12, std::strlen(state_build_id)));
    h.process = state_process_id();
    h.sections = STATE_SECTIONS;
    buf.insert(buf.end(), reinterpret_cast<const uint8_t*>(&h), reinterpret_cast<const uint8_t*>(&h) + sizeof h);

    size_t at = section_begin(buf, Sec_Plain);
    for (size_t i = 0; i < snap_entries.size(); i++) {
        const Snap_Entry& e = snap_entries[i];
        if (e.flat && state_takes_part(e)) put_record(buf, e.name, entry_hash(e), snap_values[i].start, snap_values[i].len);
    }
    section_end(buf, at);

    at = section_begin(buf, Sec_Areas);
    for (size_t i = 0; i < snap_areas.size(); i++)
        put_record(buf, snap_area_names[i], 0, snap_areas[i].start, snap_areas[i].len);
    section_end(buf, at);

    std::vector<size_t> not_encoded;
    std::vector<const void*> reached;
    // The section does not exist yet: this is where its payload will start, once state_put_codec
    // has appended the head. local_at is worked out the same way.
    size_t codec_at = buf.size() + STATE_SECTION_HEAD;
    state_put_codec(not_encoded, buf, reached);
    size_t codec_len = buf.size() - codec_at;
    size_t local_at = buf.size() + STATE_SECTION_HEAD;
    state_put_local(buf, not_encoded);
    // Covers the count and the raw records only, and leaves out the heap and the stacks.
    size_t local_len = local_records_end - local_at;

    at = section_begin(buf, Sec_Hooks);
    for (const Snap_Hook& hook : snap_hooks) {
        // A hook with put writes its state into this section. One that has only save is called
        // with the file slot and adds nothing to buf here.
        if (hook.put) hook.put(buf);
        else if (hook.save) hook.save(SNAP_SLOT_FILE);
    }
    section_end(buf, at);

    if (desc_cache.size() < snap_entries.size()) {
        desc_cache.resize(snap_entries.size());
        desc_built.resize(snap_entries.size(), false);
    }
    at = section_begin(buf, Sec_Types);
    for (size_t i = 0; i < snap_entries.size(); i++) {
        const Snap_Entry& e = snap_entries[i];
        if (!e.type) continue;
        // Built for every typed entry, even one that does not take part now, so the cache also
        // serves a later save under the other model; only entries taking part are written.
        if (!desc_built[i]) {
            desc_cache[i] = desc_build(e.type, e.own);
            desc_built[i] = true;
        }
        if (state_takes_part(e)) put_record(buf, e.name, entry_hash(e), desc_cache[i].data(), desc_cache[i].size());
    }
    section_end(buf, at);

    // The span is taken after the last append, since any growth of buf could leave it pointing at
    // freed memory.
    std::span<const uint8_t> file(buf);
    Saved_Blocks sb{state_file_key(file.subspan(0, STATE_HEADER), file.subspan(codec_at, codec_len),
                                   file.subspan(local_at, local_len)),
                    reached_blocks(reached)};
    // Saving the same state again gives the same key, so the older list is removed first and a key
    // never appears twice.
    for (auto it = saved_blocks.begin(); it != saved_blocks.end(); ++it) {
        if (it->key == sb.key) {
            saved_blocks.erase(it);
            break;
        }
    }
    saved_blocks.push_back(std::move(sb));
    if (saved_blocks.size() > SAVED_BLOCKS_MAX) saved_blocks.pop_front();
}

// The result points into saved_blocks, so it must not be held across another state_build, which
// may erase that list. Null means no recent save in this process has the key.
const std::vector<const void*>* state_saved_blocks(uint64_t key) {
    for (const Saved_Blocks& s : saved_blocks)
        if (s.key == key) return &s.blocks;
    return nullptr;
}

uint64_t state_file_key(std::span<const uint8_t> header, std::span<const uint8_t> codec,
                        std::span<const uint8_t> local_records) {
    // Each hash seeds the next one, so the key depends on all three parts and on their order.
    uint64_t h = XXH3_64bits(header.data(), header.size());
    h = XXH3_64bits_withSeed(codec.data(), codec.size(), h);
    return XXH3_64bits_withSeed(local_records.data(), local_records.size(), h);
}

// A mark phase over the restored heap: candidates are the blocks that might be garbage, and
// everything else that was restored acts as a root. Candidates that no root reaches, directly or
// through other candidates, are freed. Two candidates that point only at each other are therefore
// both freed.
void state_free_restored(const std::vector<const void*>& candidates, const std::vector<const void*>& kept,
                         const std::vector<size_t>& raw_entries) {
    std::vector<Heap_Block*> blocks = heap_blocks();
    std::vector<uint8_t> candidate(blocks.size(), 0), pinned(blocks.size(), 0);
    bool any = false;
    for (const void* p : candidates) {
        int64_t b = heap_block_find(blocks, p);
        // A noted pointer counts only if it is still the data address of a block in use; a stale
        // one, or one into the middle of a block, is ignored.
        if (b >= 0 && reinterpret_cast<const uint8_t*>(blocks[size_t(b)]) + snap_heap.alignment == p) {
            candidate[size_t(b)] = 1;
            any = true;
        }
    }
    if (!any) return;
    // What the load brings back as it was (raw values, stacks, every other
    // block) keeps whatever it points into, and so does a kept block.
    std::vector<size_t> more;
    for (size_t i : raw_entries) pin_words(blocks, pinned, snap_values[i].start, snap_values[i].len, &more);
    Co_Stack_Part parts[CO_STACKS];
    size_t n = co_stack_parts(parts);
    for (size_t k = 0; k < n; k++) pin_words(blocks, pinned, parts[k].sp, parts[k].len, &more);
    // Every block that is not a candidate is scanned here, whether pinned or not, so there is no
    // need to queue what it marks. A block's size includes its header, hence the subtraction.
    for (size_t b = 0; b < blocks.size(); b++)
        if (!candidate[b])
            pin_words(blocks, pinned, reinterpret_cast<uint8_t*>(blocks[b]) + sizeof(Heap_Block),
                      size_t(blocks[b]->size) - sizeof(Heap_Block), nullptr);
    // Queues the candidates pinned by the pass above, which recorded no worklist. Those pinned by
    // raw values or stacks may be queued twice, which costs a second scan but changes nothing.
    for (size_t b = 0; b < blocks.size(); b++)
        if (candidate[b] && pinned[b]) more.push_back(b);
    // Spreads the pins along pointers. If a stack points into A, A points into B, and C points
    // into A, then A and B are pinned and C is freed, because pointing at a live block does not
    // make C live.
    while (!more.empty()) {
        size_t b = more.back();
        more.pop_back();
        // Blocks that are not candidates were already scanned in full above.
        if (!candidate[b]) continue;
        pin_words(blocks, pinned, reinterpret_cast<uint8_t*>(blocks[b]) + sizeof(Heap_Block),
                  size_t(blocks[b]->size) - sizeof(Heap_Block), &more);
    }
    std::vector<const void*> frees;
    for (size_t b = 0; b < blocks.size(); b++)
        if (candidate[b] && !pinned[b]) frees.push_back(reinterpret_cast<uint8_t*>(blocks[b]) + snap_heap.alignment);
    state_free_blocks(frees, kept);
}

void state_save(const State_Request& req) {
    // Run before any value is read, so that the file shows the state these callbacks leave behind.
    // Their time is not part of the reported milliseconds.
    for (void (*q)() : snap_quiesce) q();
    auto t0 = std::chrono::steady_clock::now();
    state_build(file_buf, req.frame);
    // A file size limit must fail the write, not end the process.
    static bool xfsz_ignored = false;
    if (!xfsz_ignored) {
        signal(SIGXFSZ, SIG_IGN);
        xfsz_ignored = true;
    }
    // Written beside the old file and renamed over it, so a failed write
    // leaves the old file as it was.
    if (Error err = write_atomic(req.path, std::span<const uint8_t>(file_buf))) {
        // A failed write is reported here and nowhere else; the caller gets no result.
        eprintf_line("state: cannot write %s: %v", req.path, err);
        return;
    }
    double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    eprintf_line("state: saved %s at frame %d, %d KiB in %.2f ms", req.path, req.frame, file_buf.size() / 1024, ms);
}

// ---------------------------------------------------------------------------
// The heap walks.

std::vector<Heap_Block*> heap_blocks() {
    std::vector<Heap_Block*> out;
    // Steps from block to block by size, so every header between head and tail must be intact and
    // no size may be zero. The result is in address order, which the binary search in
    // heap_block_find relies on.
    for (uint8_t* p = snap_heap.head; p < snap_heap.tail;) {
        Heap_Block* b = reinterpret_cast<Heap_Block*>(p);
        if (!b->free) out.push_back(b);
        p += b->size;
    }
    return out;
}

// Finds the first block that ends after p, then checks that it also starts at or before p. With
// blocks at 100 to 150 and 200 to 260, address 120 gives 0; address 170 settles on block 1, which
// starts at 200, and so gives -1. Free blocks are not in the list, so pointers into them give -1
// too.
int64_t heap_block_find(const std::vector<Heap_Block*>& blocks, const void* p) {
    const uint8_t* a = static_cast<const uint8_t*>(p);
    size_t lo = 0, hi = blocks.size();
    while (lo < hi) {
        size_t mid = (lo + hi) / 2;
        const uint8_t* start = reinterpret_cast<const uint8_t*>(blocks[mid]);
        if (a < start + blocks[mid]->size) hi = mid;
        else lo = mid + 1;
    }
    if (lo == blocks.size() || a < reinterpret_cast<const uint8_t*>(blocks[lo])) return -1;
    return int64_t(lo);
}

// Bit 1 means an encoded value reached the block, bit 2 that a kept pointer leads into it. The
// mark then serves as the index into the totals: 0 unreached, 1 reached, 2 kept, 3 both.
void state_heap_census(const std::vector<const void*>& reached, const std::vector<const void*>& kept) {
    std::vector<Heap_Block*> blocks = heap_blocks();
    std::vector<uint8_t> marks(blocks.size(), 0);
    for (const void* p : reached) {
        int64_t b = heap_block_find(blocks, p);
        if (b >= 0) marks[size_t(b)] |= 1;
    }
    for (const void* p : kept) {
        int64_t b = heap_block_find(blocks, p);
        if (b >= 0) marks[size_t(b)] |= 2;
    }
    int64_t count[4] = {}, bytes[4] = {};
    struct Label {
        int64_t blocks = 0, bytes = 0;
    };
    std::map<std::string, Label> labels;
    for (size_t i = 0; i < blocks.size(); i++) {
        uint8_t m = marks[i];
        count[m]++;
        bytes[m] += int64_t(blocks[i]->size);
        // Blocks that were only reached appear in the totals alone; the others are also grouped by
        // the place that allocated them.
        if (m == 1) continue;
        void* data = reinterpret_cast<uint8_t*>(blocks[i]) + snap_heap.alignment;
        auto it = heap_sites.find(data);
        std::string site = it == heap_sites.end()
                               ? std::string("(before census)")
                               : fmt("%s:%d %s", it->second.file, it->second.line, it->second.proc);
        std::string label = m == 2 ? "kept " + site : m == 3 ? "REACHED AND KEPT " + site : site;
        Label& l = labels[label];
        l.blocks++;
        l.bytes += int64_t(blocks[i]->size);
    }
    eprintf_line("state census heap: %d blocks reached (%d bytes), %d kept (%d bytes), %d both (%d bytes), %d unreached "
                 "(%d bytes)",
                 count[1], bytes[1], count[2], bytes[2], count[3], bytes[3], count[0], bytes[0]);
    for (const auto& [label, l] : labels) eprintf_line("  heap %s: %d blocks, %d bytes", label, l.blocks, l.bytes);
}

// Frees a block only if its exact data pointer is in reached, while a kept pointer anywhere inside
// the block spares it. Duplicates and pointers that match no block in use have no effect.
void state_free_blocks(const std::vector<const void*>& reached, const std::vector<const void*>& kept) {
    std::unordered_set<const void*> want(reached.begin(), reached.end());
    std::vector<Heap_Block*> blocks = heap_blocks();
    std::vector<uint8_t> marked(blocks.size(), 0);
    for (const void* p : kept) {
        int64_t b = heap_block_find(blocks, p);
        if (b >= 0) marked[size_t(b)] = 1;
    }
    std::vector<void*> frees;
    for (size_t i = 0; i < blocks.size(); i++) {
        void* data = reinterpret_cast<uint8_t*>(blocks[i]) + snap_heap.alignment;
        if (!want.count(data)) continue;
        if (marked[i]) {
            auto it = heap_sites.find(data);
            eprintf_line("state load: a keep field points into a heap block the file replaces (%p, %d bytes, %s:%d); "
                         "left unfreed",
                         static_cast<const void*>(data), blocks[i]->size,
                         it == heap_sites.end() ? "" : it->second.file,
                         it == heap_sites.end() ? 0u : it->second.line);
            continue;
        }
        frees.push_back(data);
    }
    Allocator a = emu_allocator();
    // Freeing waits until the loop above is done, so that no block header is read after the heap
    // has begun to change.
    for (void* p : frees) mem_free(a, p);
}

void state_pointer_walk(std::vector<const void*>* reached, std::vector<const void*>* kept,
                        std::vector<Coroutine*>* coroutines, bool flat_only) {
    std::vector<uint8_t> out;
    std::vector<Coroutine*> throwaway;
    Codec c;
    c.out = &out;
    c.reached = reached;
    c.kept = kept;
    // Always set, even when the caller wants no coroutines, because a non-null list is what makes
    // the codec pass over values it cannot encode. That is also why the result of codec_put is
    // ignored below.
    c.coroutines = coroutines ? coroutines : &throwaway;
    for (size_t i = 0; i < snap_entries.size(); i++) {
        const Snap_Entry& e = snap_entries[i];
        if (e.flat) continue;
        // With flat_only, entries of the model Both are left out as well; otherwise the same
        // entries are walked as a save would encode.
        if (flat_only ? e.model != Snap_Model::Flat : !state_takes_part(e)) continue;
        // The encoded bytes are thrown away; the walk is run for the pointers it gathers.
        out.clear();
        c.message.clear();
        codec_put(c, snap_values[i].start, e.type, e.own ? Codec_Mode::Own : Codec_Mode::None);
    }
}

void state_free_reached(std::vector<Coroutine*>* coroutines, bool flat_only) {
    std::vector<const void*> reached, kept;
    // The walk covers all entries before anything is freed, because a kept pointer in a late entry
    // may spare a block that an early one reached.
    state_pointer_walk(&reached, &kept, coroutines, flat_only);
    state_free_blocks(reached, kept);
}

}  // namespace core
