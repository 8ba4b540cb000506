// Snapshot operations and the host loop. Guest code runs on coroutines under
// a loop on the host's own stack; state operations are queued and run there,
// between two guest steps, when the guest yields at a vertical blank. A
// snapshot is one linear copy: the registered values, the areas, the heap's
// used blocks and the live parts of the coroutine stacks.
#include <emmintrin.h>

#include <cstring>

#include "core/core.h"
#include "core/core_compat.h"
#include "core/core_snap.h"
#include "core/state_internal.h"

namespace core {

Coroutine* snap_resume = nullptr;
int64_t snap_pending = 0;
Snap_Slot* snap_pending_slot = nullptr;
int64_t rb_rewind_depth = 0;
State_Request state_request;
int64_t rb_index = 0;
int64_t rb_held = 0;
std::vector<uint8_t> state_pre_image;

namespace {

Rb_Stats stats;

// Snapshots are valid only inside the process and the kind of build that
// wrote them; the first byte tells the kinds apart.
constexpr uint8_t MARKER_NATIVE = 0;

void run_quiesce() {
    for (void (*q)() : snap_quiesce) q();
}

bool kept(const Snap_Entry& e) { return e.model != Snap_Model::Flat; }

// Large pieces are copied with streaming stores: a snapshot is far larger
// than the caches, so reading each destination line before overwriting it
// (as an ordinary copy of a few MiB does) only doubles the memory traffic.
constexpr size_t STREAM_MIN = 256 * 1024;

void copy_bytes(uint8_t* dst, const uint8_t* src, size_t n) {
    if (n < STREAM_MIN) {
        std::memcpy(dst, src, n);
        return;
    }
    size_t head = (64 - (reinterpret_cast<uintptr_t>(dst) & 63)) & 63;
    std::memcpy(dst, src, head);
    dst += head, src += head, n -= head;
    for (; n >= 64; n -= 64, dst += 64, src += 64) {
        __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src));
        __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 16));
        __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 32));
        __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 48));
        _mm_stream_si128(reinterpret_cast<__m128i*>(dst), a);
        _mm_stream_si128(reinterpret_cast<__m128i*>(dst + 16), b);
        _mm_stream_si128(reinterpret_cast<__m128i*>(dst + 32), c);
        _mm_stream_si128(reinterpret_cast<__m128i*>(dst + 48), d);
    }
    _mm_sfence();
    std::memcpy(dst, src, n);
}

void append(std::vector<uint8_t>& buf, const uint8_t* p, size_t n) { buf.insert(buf.end(), p, p + n); }

void get_areas(std::span<const uint8_t> bytes, size_t& cursor) {
    for (const Snap_Range& a : snap_areas) copy_bytes(a.start, snap_take(bytes, cursor, a.len), a.len);
    snap_areas_rewritten();
}

void get_machine(std::span<const uint8_t> bytes, size_t& cursor) {
    snap_restore_step(bytes, cursor);
    get_areas(bytes, cursor);
    snap_restore_heap(bytes, cursor);
    co_stacks_get(bytes, cursor);
}

// The registered values, the heap walk and the live stack parts, as pieces
// in image order.
template <class Fn>
void region_pieces(Fn&& piece) {
    for (size_t i = 0; i < snap_entries.size(); i++)
        if (kept(snap_entries[i])) piece(snap_values[i].start, snap_values[i].len);
}
template <class Fn>
void heap_pieces(Fn&& piece) {
    for (uint8_t* p = snap_heap.head; p < snap_heap.tail;) {
        const Heap_Block* b = reinterpret_cast<const Heap_Block*>(p);
        piece(p, b->free ? sizeof(Heap_Block) : b->size);
        p += b->size;
    }
}
// The whole machine image in the order that the memory snapshot and the
// pre-save image share; co_stacks_put appends the same stack parts.
template <class Fn>
void machine_pieces(Fn&& piece) {
    region_pieces(piece);
    for (const Snap_Range& a : snap_areas) piece(a.start, a.len);
    heap_pieces(piece);
    Co_Stack_Part parts[CO_STACKS];
    size_t n = co_stack_parts(parts);
    for (size_t i = 0; i < n; i++) piece(parts[i].sp, parts[i].len);
}

}  // namespace

void snap_copy(uint8_t* dst, const uint8_t* src, size_t n) { copy_bytes(dst, src, n); }

const uint8_t* snap_take(std::span<const uint8_t> bytes, size_t& cursor, size_t len) {
    if (cursor > bytes.size() || len > bytes.size() - cursor)
        CORE_STOP("snapshot: read of %d bytes at %d past the end of %d", len, cursor, bytes.size());
    const uint8_t* p = bytes.data() + cursor;
    cursor += len;
    return p;
}

void put_regions(std::vector<uint8_t>& buf) {
    region_pieces([&](const uint8_t* p, size_t n) { append(buf, p, n); });
}

void snap_restore_step(std::span<const uint8_t> bytes, size_t& cursor) {
    for (size_t i = 0; i < snap_entries.size(); i++) {
        if (!kept(snap_entries[i])) continue;
        const Snap_Range& v = snap_values[i];
        std::memcpy(v.start, snap_take(bytes, cursor, v.len), v.len);
    }
}

void put_heap(std::vector<uint8_t>& buf) {
    heap_pieces([&](const uint8_t* p, size_t n) { append(buf, p, n); });
}

void snap_restore_heap(std::span<const uint8_t> bytes, size_t& cursor) {
    for (uint8_t* p = snap_heap.head; p < snap_heap.tail;) {
        std::memcpy(p, snap_take(bytes, cursor, sizeof(Heap_Block)), sizeof(Heap_Block));
        Heap_Block* b = reinterpret_cast<Heap_Block*>(p);
        // A header that does not describe a block of this heap means the bytes
        // are not a snapshot of it; walking on would write past the heap.
        if (b->size < HEAP_MIN_BLOCK || (b->size & (b->size - 1)) != 0 || b->size > size_t(snap_heap.tail - p))
            CORE_STOP("snapshot: size mismatch");
        if (!b->free) {
            size_t rest = b->size - sizeof(Heap_Block);
            copy_bytes(p + sizeof(Heap_Block), snap_take(bytes, cursor, rest), rest);
        }
        p += b->size;
    }
}

void snap_save(Snap_Slot& slot) {
    CORE_CHECK(co_running() == &co_main, "snap_save off the host stack");
    run_quiesce();
    // One copy straight into the slot; a slot that already has the size is
    // overwritten in place rather than emptied and filled again.
    size_t total = 1;
    machine_pieces([&](const uint8_t*, size_t n) { total += n; });
    if (slot.data.size() != total) {
        slot.data.clear();
        slot.data.resize(total);
    }
    uint8_t* out = slot.data.data();
    *out++ = MARKER_NATIVE;
    machine_pieces([&](const uint8_t* p, size_t n) {
        copy_bytes(out, p, n);
        out += n;
    });
    for (const Snap_Hook& h : snap_hooks)
        if (h.save) h.save(slot.id);
}

void snap_load(Snap_Slot& slot) {
    // A load rewrites every guest stack, the running one included.
    CORE_CHECK(co_running() == &co_main, "snap_load off the host stack");
    run_quiesce();
    if (slot.data.empty() || slot.data[0] != MARKER_NATIVE)
        fatal_exit(fmt("snapshot: saved by %s build, loaded by %s one; save states do not cross between them",
                       "a FLAT (wasm)", "a native (coroutine)"));
    std::span<const uint8_t> bytes(slot.data);
    size_t cursor = 1;
    get_machine(bytes, cursor);
    if (cursor != bytes.size()) CORE_STOP("snapshot: size mismatch");
    rb_held = 0;
    for (const Snap_Hook& h : snap_hooks)
        if (h.load) h.load(slot.id);
}

void state_pre_save() {
    state_pre_image.clear();
    machine_pieces([](const uint8_t* p, size_t n) { append(state_pre_image, p, n); });
}

namespace {

struct Commit_Pass {
    Rb_Frame* frame;
    bool keep;
};

void commit_page(size_t region, size_t offset, void* arg) {
    Commit_Pass& c = *static_cast<Commit_Pass*>(arg);
    uint8_t* shadow = rb_shadow(region) + offset;
    // A page its writers marked without changing needs no undo data: a read
    // of both copies costs less than the two copies.
    if (region < snap_area_marks.size() && snap_area_marks[region].coarse &&
        std::memcmp(shadow, rb_region(region).start + offset, WATCH_PAGE) == 0)
        return;
    if (c.keep) {
        c.frame->pages.push_back(uint64_t(offset) << 32 | uint64_t(region));
        append(c.frame->page_data, shadow, WATCH_PAGE);
    }
    std::memcpy(shadow, rb_region(region).start + offset, WATCH_PAGE);
}

}  // namespace

void rb_commit() {
    run_quiesce();
    if (!rb_started) rb_start();
    auto t0 = std::chrono::steady_clock::now();
    rb_index = (rb_index + 1) % RB_FRAMES;
    Rb_Frame& f = rb_frames[rb_index];
    f.pages.clear();
    f.page_data.clear();
    Commit_Pass pass{&f, rb_held > 0};
    for (size_t r = 0; r < rb_region_count(); r++) rb_scan(r, commit_page, &pass);
    if (rb_check) rb_check_pages();
    f.values.clear();
    put_regions(f.values);
    co_stacks_put(f.values);
    rb_held = rb_held + 1 < RB_FRAMES ? rb_held + 1 : RB_FRAMES;
    for (const Snap_Hook& h : snap_hooks)
        if (h.save) h.save(SNAP_SLOT_ROLLBACK + rb_index);
    auto dt = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - t0);
    stats.commits++;
    stats.pages += int64_t(f.pages.size());
    stats.last_bytes = int64_t(f.values.size());
    stats.total += dt;
    if (dt > stats.longest) stats.longest = dt;
}

Rb_Stats rb_stats() { return stats; }

void snap_pending_run() {
    if (snap_pending == 1 || snap_pending == 2)
        CORE_CHECK(snap_pending_slot, "snapshot operation %d without a slot", snap_pending);
    switch (snap_pending) {
    case 1: snap_save(*snap_pending_slot); break;
    case 2: snap_load(*snap_pending_slot); break;
    case 3: rb_commit(); break;
    case 4: rb_rewind(rb_rewind_depth); break;
    case 5: state_save(state_request); break;
    case 6: state_load(state_request); break;
    default: break;
    }
    snap_pending = 0;
}

void snap_run(Coroutine* guest) {
    CORE_CHECK(co_running() == &co_main, "snap_run off the host stack");
    snap_resume = guest;
    Run_Context ctx{snap_host_allocator.proc ? snap_host_allocator : host_allocator()};
    context_set(&ctx);
    for (;;) {
        co_switch(snap_resume);
        snap_pending_run();
    }
}

void snap_yield() {
    CORE_CHECK(co_running() != &co_main, "snap_yield on the host stack");
    snap_resume = co_running();
    co_switch(&co_main);
}

}  // namespace core
