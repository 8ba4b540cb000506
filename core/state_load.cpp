// Loading save-state files in two strictly separate steps: state_check reads
// the whole file against the running build and changes nothing; only a file
// it accepts reaches state_apply, which overwrites the machine.
//
// The check goes further than comparing records: it also walks the heap
// image, counts the stack bytes that the coroutines will take and sizes the
// hooks' payload, so that a damaged "local" or "hooks" section is refused
// before anything is overwritten instead of half-way through a load.
#include <sys/mman.h>

#include <algorithm>
#include <chrono>
#include <cstring>

#include "core/core.h"
#include "core/state_internal.h"

namespace core {

// The machine set-up fills both cells; left empty, no state saved under the
// other CPU model is accepted.
std::string (*native_resume_check)() = nullptr;
Coroutine* (*cross_resume_cell)() = nullptr;

namespace {

// These two entries stay out of plain_entries, while check_records and state_apply skip any record
// bearing their names. A file may therefore hold them or lack them, and a load copies nothing into
// them from the plain section.
bool is_script_name(std::string_view n) { return n == "core/input:&input.watch" || n == "core/input:input.script"; }

template <class T>
T load_le(const uint8_t* p) {
    // Section bytes can start at any address, so the value is copied out instead of being read
    // through a cast pointer.
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

Codec_Mode entry_mode(const Snap_Entry& e) { return e.own ? Codec_Mode::Own : Codec_Mode::None; }

// The plain entries in file order, as the "plain" section lists them.
std::vector<size_t> plain_entries() {
    // The numbers index snap_entries and snap_values alike. The check and the apply both take
    // their list from here, which is what lets them pair the records with the entries in the same
    // order.
    std::vector<size_t> out;
    for (size_t i = 0; i < snap_entries.size(); i++)
        if (snap_entries[i].flat && state_takes_part(snap_entries[i]) && !is_script_name(snap_entries[i].name))
            out.push_back(i);
    return out;
}

// The value checks decode their copy for real, into a heap of their own:
// the snapshot heap must not change before the file is accepted.
Buddy_Heap scratch_heap;

// The memory is mapped once and kept. Setting the heap up anew at each check drops whatever an
// earlier check decoded into it, so region_check need not free its blocks.
void scratch_reset() {
    static uint8_t* memory = nullptr;
    if (!memory) {
        void* p = mmap(nullptr, SNAP_HEAP_SIZE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (p == MAP_FAILED) CORE_STOP("state: scratch heap");
        memory = static_cast<uint8_t*>(p);
    }
    buddy_init(scratch_heap, memory, SNAP_HEAP_SIZE, HEAP_ALIGN);
}

// While an object of this type lives, snap_heap is the scratch heap and the running context
// allocates through emu_allocator, so decoding works unchanged but leaves the real heap alone.
// scratch_reset must have run before.
struct Scratch_Heap {
    Buddy_Heap saved;
    bool census;
    Run_Context ctx;
    Run_Context* old;
    Scratch_Heap() : saved(snap_heap), census(heap_census) {
        heap_census = false;
        snap_heap = scratch_heap;
        ctx.allocator = emu_allocator();
        old = context_set(&ctx);
    }
    ~Scratch_Heap() {
        // The old context has to go back first: ctx is a member and dies with this object, and the
        // current context must not be left pointing at it.
        context_set(old);
        snap_heap = saved;
        heap_census = census;
    }
};

// The heap image in "local": where each used block's bytes lie.
struct Image_Block {
    // heap_off counts from snap_heap.head and file_off from the start of "local". Both mark the
    // block's header, and size includes that header.
    size_t heap_off;
    size_t file_off;
    size_t size;
};

// check_pointers fills owners and decoded, and walk_heap_image fills the block list, heap_end and
// free_bytes. owners points into the file's bytes, so those must outlive the view.
struct Local_View {
    std::span<const uint8_t> owners;  // the raw record of the stack owner table, if the file has one
    bool has_owners = false;
    std::vector<Image_Block> used;
    size_t heap_end = 0;  // offset in "local" after the heap image
    uint64_t free_bytes = 0;  // of the heap image
    uint64_t decoded = 0;     // heap blocks the encoded values will take
};

// Follows the image block by block until the sizes add up to the whole heap. pos is where the
// image starts in "local"; false means that the bytes do not tile the heap exactly.
bool walk_heap_image(std::span<const uint8_t> local, size_t pos, Local_View& v) {
    size_t heap_size = size_t(snap_heap.tail - snap_heap.head);
    size_t off = 0;
    while (off < heap_size) {
        if (pos > local.size() || local.size() - pos < sizeof(Heap_Block)) return false;
        // The header as bytes: its flag must be a bool before the heap
        // takes it as one.
        uint64_t size = load_le<uint64_t>(local.data() + pos);
        uint8_t free = local[pos + offsetof(Heap_Block, free)];
        // A size must be a power of two that still fits the rest of the heap: 96 fails because 96
        // & 95 is 64, while 128 & 127 is 0. Zero would pass that test, so the lower bound has to
        // refuse it.
        if (size < HEAP_MIN_BLOCK || (size & (size - 1)) != 0 || size > heap_size - off || free > 1) return false;
        if (free) {
            // A free block is stored as its header alone, whatever its size; a used block is
            // stored whole, header included.
            pos += sizeof(Heap_Block);
            v.free_bytes += size;
        } else {
            // The subtraction cannot wrap, because the test at the top of the loop found pos
            // within the section.
            if (local.size() - pos < size) return false;
            v.used.push_back(Image_Block{off, pos, size_t(size)});
            pos += size_t(size);
        }
        off += size_t(size);
    }
    v.heap_end = pos;
    return true;
}

// The stack bytes that co_stacks_get will take after the owner table and
// the heap are restored; false when an owner's record or stack does not
// describe memory this process has.
bool stack_bytes(std::span<const uint8_t> local, const Local_View& v, uint64_t& total) {
    total = 0;
    if (!v.has_owners) return true;
    size_t n = v.owners.size() / sizeof(Coroutine*);
    for (size_t i = 0; i < n; i++) {
        // The owner is a raw address from the time of saving. It means something only in the same
        // process, which state_check makes sure of before it calls this.
        const uint8_t* owner = load_le<const uint8_t*>(v.owners.data() + i * sizeof(Coroutine*));
        if (!owner) continue;
        Co_Context ctx{};
        bool found = false;
        // A coroutine inside the heap will be replaced by the image, so its context is taken from
        // the file and not from live memory.
        if (owner >= snap_heap.head && owner < snap_heap.tail) {
            size_t off = size_t(owner - snap_heap.head);
            for (const Image_Block& b : v.used) {
                // The whole Coroutine must lie in one used block, behind the header. With heap_off
                // 4096 and file_off 5000, an owner at heap offset 4160 is read at 5000 + 64 =
                // 5064.
                if (off >= b.heap_off + sizeof(Heap_Block) && off + sizeof(Coroutine) <= b.heap_off + b.size) {
                    // The context is read from the first bytes of the record, so ctx has to remain
                    // the first member of Coroutine.
                    std::memcpy(&ctx, local.data() + b.file_off + (off - b.heap_off), sizeof ctx);
                    found = true;
                    break;
                }
            }
        } else {
            // An owner outside the heap is only compared with the coroutines that own a stack now.
            // The address from the file is not followed unless it equals one of them.
            for (Coroutine* live : co_stack_owner) {
                if (reinterpret_cast<const uint8_t*>(live) == owner && live) {
                    ctx = live->ctx;
                    found = true;
                }
            }
        }
        if (!found) return false;
        bool mapped = false;
        for (int s = 0; s < CO_STACKS; s++)
            if (ctx.stack && co_slot_stack(s) == ctx.stack) mapped = true;
        uint8_t* sp = static_cast<uint8_t*>(ctx.sp);
        // sp may equal the upper end of the stack, which counts as zero bytes in use.
        if (!mapped || sp < ctx.stack || sp > ctx.stack + CO_STACK_SIZE) return false;
        // The bytes in use run from sp up to the end of the stack: an sp 768 bytes below the end
        // adds 768.
        total += uint64_t(ctx.stack + CO_STACK_SIZE - sp);
    }
    return true;
}

// Compares records with the build by position: the k-th record must be the k-th plain entry or
// area, so a changed order is refused as well. The result is empty when all agree, otherwise the
// reason.
std::string check_records(State_Sections& s, int sec) {
    std::span<const uint8_t> bytes = s.sec[sec];
    std::vector<size_t> plain = sec == Sec_Plain ? plain_entries() : std::vector<size_t>{};
    size_t expected = sec == Sec_Plain ? plain.size() : snap_areas.size();
    size_t pos = 0, k = 0;
    while (pos < bytes.size()) {
        State_Record rec;
        if (!record_read(bytes, pos, rec)) return "a record runs past its section";
        if (sec == Sec_Plain && is_script_name(rec.name)) continue;
        if (k >= expected) return fmt("file has %s, this build does not", rec.name);
        std::string_view name;
        // Areas have no layout hash in this build, so the record of an area must carry 0 to match.
        uint64_t hash = 0;
        size_t len;
        const Snap_Entry* e = nullptr;
        if (sec == Sec_Plain) {
            e = &snap_entries[plain[k]];
            name = e->name;
            hash = entry_hash(*e);
            len = snap_values[plain[k]].len;
        } else {
            name = snap_area_names[k];
            len = snap_areas[k].len;
        }
        if (rec.name == name && rec.hash == hash && rec.payload.size() == len) {
            k++;
            continue;
        }
        if (rec.name == name && e && e->type) {
            // Same name but another layout or length: with a type descriptor the record may still
            // be translated. The null destination makes this a trial; state_apply repeats it with
            // the live value as destination.
            std::string err = xlate_plain_record(s, rec, plain[k], nullptr);
            if (!err.empty()) return err;
        } else if (rec.name == name && rec.payload.size() == len) {
            // The length agrees but the hash does not, and there is no descriptor to translate by,
            // so copying the bytes would put them into the wrong fields.
            return fmt("%s: its layout changed", rec.name);
        } else {
            return fmt("record %d: file %s %d bytes, build %s %d bytes", k, rec.name, rec.payload.size(), name, len);
        }
        k++;
    }
    if (k < expected) return fmt("file lacks %s", sec == Sec_Plain ? snap_entries[plain[k]].name : snap_area_names[k]);
    return {};
}

// Runs the value checks of one encoded entry on a decoded copy; real is the
// reader that decodes the section for real into the scratch heap.
std::string region_check(State_Sections& s, const State_Record& rec, size_t entry, Codec_Reader& real) {
    const Snap_Entry& e = snap_entries[entry];
    const Snap_Range& v = snap_values[entry];
    bool any = false;
    for (const State_Check& c : state_checks)
        if (c.value == v.start) any = true;
    // The guard must last until the checks below have run, since the decoded copy can point into
    // the scratch heap.
    Scratch_Heap heap;
    std::vector<uint8_t> copy(v.len + 64);
    // Rounds up to a multiple of 64: 0x1010 + 63 is 0x104F, which masks to 0x1040. That skips at
    // most 63 bytes, which the 64 spare bytes of the vector cover.
    uint8_t* tmp = reinterpret_cast<uint8_t*>((reinterpret_cast<uintptr_t>(copy.data()) + 63) & ~uintptr_t(63));
    value_clear(tmp, e.type);
    real.data = rec.payload;
    real.pos = 0;
    bool ok;
    if (rec.hash != entry_hash(e)) ok = xlate_encoded_record(s, rec, entry, real, tmp).empty();
    else ok = codec_get(real, tmp, e.type, entry_mode(e)) && real.pos == rec.payload.size();
    if (!ok) return fmt("%s: its record does not decode", e.name);
    // An entry without a value check is decoded all the same, so that a record failing only in a
    // real decode is still refused here.
    if (!any) return {};
    // A check reads its value where it lives: the copy stands in for it.
    std::vector<uint8_t> live(v.start, v.start + v.len);
    std::string answer;
    for (const State_Check& c : state_checks) {
        if (c.value != v.start) continue;
        // The copy goes in afresh for each check and the live bytes come back right after it,
        // before the answer is looked at. Thus an early exit leaves the running value as it was.
        std::memcpy(v.start, tmp, v.len);
        answer = c.check();
        std::memcpy(v.start, live.data(), v.len);
        if (!answer.empty()) break;
    }
    return answer;
}

// Finds each entry that is not flat in one of two places: an encoded record in "codec", or else
// the next raw record in "local". Both sections keep the order of snap_entries, so one forward
// pass over each is enough.
std::string check_pointers(State_Sections& s, Local_View& view) {
    std::span<const uint8_t> local = s.sec[Sec_Local], codec = s.sec[Sec_Codec];
    if (local.size() < 4) return "local section truncated";
    uint32_t count = load_le<uint32_t>(local.data());
    // A FLAT build writes nothing after the count; anything more is not its file.
    if (s.cross && (count != 0 || local.size() != 4)) return "a FLAT build's file with regions not encoded (local)";
    Codec_Reader r;
    // This reader is for the dry pass, which decodes with a null destination; real, below, writes
    // into the scratch heap. The allowance of each runs across all entries and is not renewed per
    // entry.
    r.check = true;
    Codec_Reader real;
    real.alloc_left = SNAP_HEAP_SIZE / 2;  // the scratch heap's size, with room for splitting
    bool checks = !state_checks.empty();
    if (checks) scratch_reset();
    size_t cpos = 0, lpos = 4;
    for (size_t i = 0; i < snap_entries.size(); i++) {
        const Snap_Entry& e = snap_entries[i];
        if (e.flat || !state_takes_part(e)) continue;
        State_Record rec;
        // at is a trial position. cpos moves on only when the name matches, so a record belonging
        // to a later entry stays unread for it.
        size_t at = cpos;
        if (record_read(codec, at, rec) && rec.name == e.name) {
            if (rec.hash != entry_hash(e)) {
                std::string err = xlate_encoded_record(s, rec, i, r, nullptr);
                if (!err.empty()) return err;
            } else {
                r.data = rec.payload;
                r.pos = 0;
                if (!codec_get(r, nullptr, e.type, entry_mode(e)) || r.pos != rec.payload.size())
                    return fmt("%s: its record does not decode", e.name);
            }
            if (checks) {
                std::string err = region_check(s, rec, i, real);
                if (!err.empty()) return err;
            }
            cpos = at;
            continue;
        }
        if (count == 0) return fmt("file lacks %s", e.name);
        State_Record lrec;
        if (!record_read(local, lpos, lrec) || lrec.name != e.name || lrec.payload.size() != snap_values[i].len)
            return fmt("file lacks %s, or it changed size", e.name);
        // The stack owner table is recognised by its address, and its raw bytes are kept because
        // stack_bytes needs them before anything is restored.
        if (snap_values[i].start == reinterpret_cast<uint8_t*>(co_stack_owner)) {
            view.owners = lrec.payload;
            view.has_owners = true;
        }
        count--;
    }
    // Every encoded record and every counted raw record must have found its entry; a leftover in
    // either section means the builds differ.
    if (cpos != codec.size() || count != 0) return "file has a region holding pointers this build does not";
    // The heap image starts where the raw records end. apply_pointers uses this as the limit of
    // its raw loop, and state_check as the start of the heap walk.
    s.heap_start = lpos;
    view.decoded = SNAP_HEAP_SIZE - r.alloc_left;
    return {};
}

// The length comes from the build and not from the payload, so callers must have compared the two
// sizes first.
void copy_value(size_t i, std::span<const uint8_t> payload) {
    std::memcpy(snap_values[i].start, payload.data(), snap_values[i].len);
}

// The Keep words of the encoded values as they are now: a load leaves
// those fields alone, so what they point at must stay.
std::vector<const void*> kept_words() {
    std::vector<const void*> kept;
    state_pointer_walk(nullptr, &kept, nullptr, false);
    return kept;
}

// The order matters: raw regions, then the heap, then the stacks, and the encoded values last.
// Decoded values allocate in the heap, so restoring the heap after them would wipe out their
// blocks.
void apply_pointers(State_Sections& s, std::vector<Coroutine*>& coroutines) {
    std::span<const uint8_t> local = s.sec[Sec_Local], codec = s.sec[Sec_Codec];
    // Collected before the raw copies and the heap image overwrite the present values. A cross
    // load does not restore a heap image and needs no such list.
    std::vector<const void*> kept = s.cross ? std::vector<const void*>{} : kept_words();
    size_t pos = 4;
    std::vector<size_t> raw_entries;
    // Stopping at heap_start keeps the bytes of the heap image from being read as a record.
    for (size_t i = 0; i < snap_entries.size() && pos < s.heap_start; i++) {
        const Snap_Entry& e = snap_entries[i];
        if (e.flat || !state_takes_part(e)) continue;
        size_t at = pos;
        State_Record rec;
        if (record_read(local, at, rec) && rec.name == e.name && rec.payload.size() == snap_values[i].len) {
            copy_value(i, rec.payload);
            raw_entries.push_back(i);
            pos = at;
        }
    }
    if (!s.cross) {
        // The check walked this image already.
        snap_restore_heap(local, pos);
        Co_Stack_Part parts[CO_STACKS];
        // The parts are worked out from the owner table and the coroutine records, so both must be
        // restored by now. Their sum has to equal what is left of the section before any stack is
        // written.
        size_t n = co_stack_parts(parts);
        uint64_t want = 0;
        for (size_t k = 0; k < n; k++) want += parts[k].len;
        if (want != local.size() - pos) CORE_STOP("state file: local section size mismatch");
        co_stacks_get(local, pos);
        if (pos != local.size()) CORE_STOP("state file: local section size mismatch");
        // The key covers the header, the encoded section and "local" up to the heap image.
        // Restored blocks are freed only if a block list is found under it, sparing what the kept
        // words and the raw entries need.
        uint64_t key = state_file_key(s.file.subspan(0, STATE_HEADER), codec, local.subspan(0, s.heap_start));
        if (const std::vector<const void*>* blocks = state_saved_blocks(key)) state_free_restored(*blocks, kept, raw_entries);
    } else {
        state_free_reached(&coroutines, false);
        if (local.size() != 4) CORE_STOP("state file: local section size mismatch");
    }
    // Decoding allocates through the current context, which therefore has to be the emulated
    // heap's allocator until the loop is done.
    Run_Context ctx{emu_allocator()};
    Run_Context* old = context_set(&ctx);
    Codec_Reader r;
    size_t cpos = 0;
    for (size_t i = 0; i < snap_entries.size(); i++) {
        const Snap_Entry& e = snap_entries[i];
        if (e.flat || !state_takes_part(e)) continue;
        State_Record rec;
        size_t at = cpos;
        // An entry that came raw from "local" has no record here; cpos stays put and the record
        // waits for its own entry.
        if (!record_read(codec, at, rec) || rec.name != e.name) continue;
        bool ok;
        if (rec.hash != entry_hash(e)) {
            ok = xlate_encoded_record(s, rec, i, r, snap_values[i].start).empty();
        } else {
            r.data = rec.payload;
            r.pos = 0;
            ok = codec_get(r, snap_values[i].start, e.type, entry_mode(e)) && r.pos == rec.payload.size();
        }
        if (!ok) CORE_STOP("state file: an encoded region changed after its check");
        cpos = at;
    }
    context_set(old);
}

void clear_entry(size_t i) {
    const Snap_Entry& e = snap_entries[i];
    // The descriptor is used only when it covers exactly the stored length; otherwise the bytes
    // are zeroed.
    if (e.type && e.type->size == snap_values[i].len) value_clear(snap_values[i].start, e.type);
    else std::memset(snap_values[i].start, 0, snap_values[i].len);
}

// Undoes a cross load that native_resume_check refused, from the image that state_apply had taken
// first. The parts share one cursor and must be read in this order: step, areas, heap, stacks.
void pre_load() {
    std::span<const uint8_t> bytes(state_pre_image);
    size_t cursor = 0;
    snap_restore_step(bytes, cursor);
    for (const Snap_Range& a : snap_areas) std::memcpy(a.start, snap_take(bytes, cursor, a.len), a.len);
    snap_areas_rewritten();
    snap_restore_heap(bytes, cursor);
    co_stacks_get(bytes, cursor);
    if (cursor != bytes.size()) CORE_STOP("state: the state before a load changed size");
    for (size_t i = 0; i < snap_entries.size(); i++)
        if (snap_entries[i].model == Snap_Model::Flat) clear_entry(i);
    // Swapping with an empty vector gives the memory back, which clear() would not do.
    std::vector<uint8_t>().swap(state_pre_image);
}

void cross_finish(std::vector<Coroutine*>& coroutines) {
    std::vector<uint8_t>().swap(state_pre_image);
    std::vector<Coroutine*> end;
    for (Coroutine* co : co_stack_owner)
        if (co) end.push_back(co);
    // A coroutine that owns a stack and was also found by apply_pointers is entered once, so it is
    // not killed twice. co_main is left out of this second list.
    for (Coroutine* co : coroutines)
        if (co && co != &co_main && std::find(end.begin(), end.end(), co) == end.end()) end.push_back(co);
    for (Coroutine* co : end) co_kill(co, emu_allocator());
    for (size_t i = 0; i < snap_entries.size(); i++)
        if (snap_entries[i].model == Snap_Model::Native) clear_entry(i);
    snap_resume = cross_resume_cell();
    state_free_reached(nullptr, true);
    for (size_t i = 0; i < snap_entries.size(); i++)
        if (snap_entries[i].model == Snap_Model::Flat) clear_entry(i);
}

}  // namespace

// Returns an empty string for an accepted file, otherwise the reason. The spans in out point into
// file, so its bytes must stay alive and unchanged until state_apply is done.
std::string state_check(std::span<const uint8_t> file, State_Sections& out) {
    out = State_Sections{};
    if (file.size() < STATE_HEADER) return "too short";
    State_Header h;
    std::memcpy(&h, file.data(), sizeof h);
    if (std::memcmp(h.magic, "LWKS", 4) != 0) return "not a state file";
    if (h.format != STATE_FORMAT) return fmt("format %d, this build reads %d", h.format, STATE_FORMAT);
    // A file of the other model needs both cells: one is asked whether the loaded state can go on,
    // the other supplies the coroutine to resume.
    bool hooks = native_resume_check && cross_resume_cell;
    if (h.model != 0 && !(h.model == 1 && hooks)) return "saved by the other CPU model (FLAT or native)";
    // A shorter disc id is padded with zeros to the 16 bytes that the header holds.
    char disc[16] = {};
    std::memcpy(disc, state_disc_id.data(), std::min<size_t>(16, state_disc_id.size()));
    if (std::memcmp(disc, h.disc, 16) != 0) {
        // The id in the header may fill all 16 bytes without a terminator, so its length is
        // counted.
        size_t n = 0;
        while (n < 16 && h.disc[n]) n++;
        return fmt("saved from disc %s", std::string_view(h.disc, n));
    }
    if (h.sections != STATE_SECTIONS) return fmt("%d sections, want %d", h.sections, STATE_SECTIONS);
    out.cross = h.model != 0;
    // Set before the sections are checked; state_load_bytes puts it back to false whether the load
    // succeeds or not.
    state_load_flat = out.cross;
    size_t pos = STATE_HEADER;
    for (int k = 0; k < STATE_SECTIONS; k++) {
        if (file.size() - pos < STATE_SECTION_HEAD) return "truncated";
        State_Section_Head sh;
        std::memcpy(&sh, file.data() + pos, sizeof sh);
        size_t n = 0;
        while (n < sizeof sh.name && sh.name[n]) n++;
        if (std::string_view(sh.name, n) != STATE_SECTION_NAMES[k])
            return fmt("section %d is not %s", k, STATE_SECTION_NAMES[k]);
        pos += STATE_SECTION_HEAD;
        // The length is compared with what remains instead of being added to pos, where a huge
        // value could wrap around.
        if (sh.length > file.size() - pos) return fmt("section %s truncated", STATE_SECTION_NAMES[k]);
        out.sec[k] = file.subspan(pos, size_t(sh.length));
        pos += size_t(sh.length);
    }
    if (pos != file.size()) return "bytes after the last section";
    out.file = file;
    if (std::string err = check_records(out, Sec_Plain); !err.empty()) return err;
    if (std::string err = check_records(out, Sec_Areas); !err.empty()) return err;
    Local_View view;
    if (std::string err = check_pointers(out, view); !err.empty()) return err;
    // More than the 4-byte count means raw regions, heap and stacks, whose addresses hold only in
    // the process that saved them.
    if (out.sec[Sec_Local].size() > 4 && h.process != state_process_id())
        return "its local section (regions not encoded, heap, stacks) is from another process (LW_STATE_CENSUS=1 at "
               "save lists the regions)";
    if (!out.cross) {
        uint64_t stacks;
        // The order of these tests is needed: the walk fills the block list that stack_bytes
        // searches and the heap_end used in the last comparison.
        if (!walk_heap_image(out.sec[Sec_Local], out.heap_start, view) ||
            !stack_bytes(out.sec[Sec_Local], view, stacks) || stacks != out.sec[Sec_Local].size() - view.heap_end)
            return "state file: local section size mismatch";
    } else {
        // A cross file brings no heap image, so the room is counted in the heap as it is now,
        // stepping from header to header.
        for (uint8_t* p = snap_heap.head; p < snap_heap.tail; p += reinterpret_cast<Heap_Block*>(p)->size)
            if (reinterpret_cast<Heap_Block*>(p)->free) view.free_bytes += reinterpret_cast<Heap_Block*>(p)->size;
    }
    // Decoding allocates in the heap, and a full heap ends the process: the
    // values must fit with room to spare for the blocks' splitting.
    if (view.decoded > view.free_bytes / 2) return "the decoded values would not fit the snapshot heap";
    // A hook reads its payload with its own rules; only a build whose hooks
    // read nothing can tell the payload's size beforehand.
    bool readers = false;
    for (const Snap_Hook& hk : snap_hooks)
        if (hk.get) readers = true;
    if (!readers && !out.sec[Sec_Hooks].empty()) return "state file: hooks section size mismatch";
    return {};
}

// Takes only sections that state_check accepted. Once writing has begun a mismatch stops the
// process, as the machine is already partly overwritten; the one refusal returned to the caller
// comes after pre_load has put the old state back.
std::string state_apply(State_Sections& s) {
    // The image for pre_load must be taken before the first value is overwritten.
    if (s.cross) state_pre_save();
    // "plain"
    {
        std::vector<size_t> plain = plain_entries();
        std::span<const uint8_t> bytes = s.sec[Sec_Plain];
        size_t pos = 0;
        for (size_t i : plain) {
            State_Record rec;
            // Steps over script records, which have no place in the list of plain entries.
            do {
                if (!record_read(bytes, pos, rec)) CORE_STOP("state file: a plain region changed after its check");
            } while (is_script_name(rec.name));
            const Snap_Entry& e = snap_entries[i];
            if (rec.hash == entry_hash(e) && rec.payload.size() == snap_values[i].len) copy_value(i, rec.payload);
            else if (!xlate_plain_record(s, rec, i, snap_values[i].start).empty())
                CORE_STOP("state file: a plain region changed after its check");
        }
    }
    // "areas"
    {
        size_t pos = 0;
        for (size_t k = 0; k < snap_areas.size(); k++) {
            State_Record rec;
            if (!record_read(s.sec[Sec_Areas], pos, rec)) CORE_STOP("state file: a plain region changed after its check");
            snap_copy(snap_areas[k].start, rec.payload.data(), std::min(snap_areas[k].len, rec.payload.size()));
        }
        snap_areas_rewritten();
    }
    std::vector<Coroutine*> coroutines;
    apply_pointers(s, coroutines);
    if (s.cross) {
        // Whether a cross state can resume is asked only now, with its values in place, which is
        // why the old state had to be saved first.
        std::string refusal = native_resume_check();
        if (!refusal.empty()) {
            pre_load();
            return refusal;
        }
    }
    rb_held = 0;
    size_t cursor = 0;
    // Hooks with get read one after another from a shared cursor, so their order must be that of
    // saving. Only after the last one can the payload's size be verified.
    for (const Snap_Hook& h : snap_hooks) {
        if (h.get) h.get(s.sec[Sec_Hooks], cursor);
        else if (h.load) h.load(SNAP_SLOT_FILE);
    }
    if (cursor != s.sec[Sec_Hooks].size()) CORE_STOP("state file: hooks section size mismatch");
    if (s.cross) cross_finish(coroutines);
    return {};
}

std::string state_load_bytes(std::span<const uint8_t> file, bool* flat) {
    State_Sections s;
    std::string err = state_check(file, s);
    if (err.empty()) {
        for (const std::string& n : s.notes) eprintf_line("state: %s", n);
        err = state_apply(s);
    }
    // Reported for refused files too; it is false when the check failed before it had accepted the
    // header.
    if (flat) *flat = s.cross;
    state_load_flat = false;
    return err;
}

void state_load(const State_Request& req) {
    for (void (*q)() : snap_quiesce) q();
    auto t0 = std::chrono::steady_clock::now();
    File_Bytes f = read_whole(req.path, uint64_t(1) << 32);
    if (f.err) {
        eprintf_line("state: cannot read %s: %v", req.path, f.err);
        return;
    }
    // The sections are views into f.bytes, so f has to live until the load has finished.
    std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(f.bytes.data()), f.bytes.size());
    bool flat = false;
    std::string err = state_load_bytes(bytes, &flat);
    if (!err.empty()) {
        eprintf_line("state: %s not loaded: %s", req.path, err);
        return;
    }
    double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    eprintf_line("state: loaded %s%s, %d KiB in %.2f ms", req.path, flat ? " (a FLAT build's)" : "", bytes.size() / 1024, ms);
}

}  // namespace core
