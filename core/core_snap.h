// Machine state for snapshots: the write-watched snapshot heap with its
// areas, the allocator over it, the registry of state kept outside it, and
// the snapshot operations that the host loop runs between guest steps.
//
// Everything of the machine either lives in the heap (allocated through
// emu_allocator, or in the Emu_ containers below) or is registered here
// during machine set-up; a restore puts every byte back at the same address,
// so pointers between machine objects need no translation. Host-side state
// that must survive a restore unchanged uses the host allocator and is not
// registered.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <unordered_map>
#include <vector>

#include "core/core_alloc.h"
#include "core/core_co.h"
#include "core/core_type.h"

namespace core {

// ---------------------------------------------------------------------------
// Write watching: which pages of a watched range were written since the
// range's last reset. Pages are kept read-only until their first write; the
// fault marks the page written and opens it.
constexpr size_t WATCH_PAGE = 4096;

// Starts watching a page-aligned range; no page counts as written yet.
void watch_add(void* start, size_t len);
// Appends to pages the indices (from start, in address order) of the pages of
// [start, start + len) written since the last reset; with reset their bits
// are cleared and the pages closed again. The range must lie in one watched
// range; a failing query stops the program with "GetWriteWatch".
void watch_get(void* start, size_t len, bool reset, std::vector<uint32_t>& pages);
void watch_reset(void* start, size_t len);
// A system call that stores into a page that is still closed fails with
// EFAULT instead of faulting. Code that lets the kernel write into watched
// memory marks the pages written first, or reads through watch_read.
void watch_touch(void* p, size_t len);
ssize_t watch_read(int fd, void* p, size_t len);

// ---------------------------------------------------------------------------
// The snapshot heap: a buddy allocator over one write-watched mapping.
struct Heap_Block {
    uint64_t size;  // the whole block, header included; a power of two
    bool free;
    uint8_t reserved[7];
};
static_assert(sizeof(Heap_Block) == 16);
static_assert(offsetof(Heap_Block, free) == 8);

struct Buddy_Heap {
    uint8_t* head = nullptr;  // the first block
    uint8_t* tail = nullptr;  // the first byte after the memory
    size_t alignment = 64;    // data begins this far into a block
};
constexpr size_t HEAP_ALIGN = 64;
constexpr size_t HEAP_MIN_BLOCK = 128;
constexpr size_t SNAP_HEAP_SIZE = 0x8000000;

void buddy_init(Buddy_Heap& h, uint8_t* memory, size_t size, size_t alignment);
Alloc_Result buddy_alloc(Buddy_Heap& h, Alloc_Mode mode, size_t size, size_t alignment, void* old_memory,
                         size_t old_size);
// The sum of the sizes of the used blocks.
uint64_t heap_used(const Buddy_Heap& h);

extern Buddy_Heap snap_heap;
extern Allocator snap_host_allocator;

struct Snap_Range {
    uint8_t* start;
    size_t len;
};
extern std::vector<Snap_Range> snap_areas;
extern std::vector<std::string> snap_area_names;

// An area whose every writer marks the pages it writes, in place of the
// write watch: the guest's own stores take a fault each through the watch
// (about 20 us a page), which a commit every frame cannot afford.
struct Page_Marks {
    // Appends the numbers of the pages marked since the last reset; with
    // reset, clears the marks in the same call.
    void (*get)(bool reset, std::vector<uint32_t>& pages);
    // Marks every page: the whole area was rewritten behind its writers.
    void (*all)();
    // The writers mark far more than they change (a draw marks every page
    // it covers, and most frames draw the same pixels again): a commit keeps
    // a marked page only when it differs from its shadow.
    bool coarse = false;
};
// Per area, parallel to snap_areas; get is null for a watched area.
extern std::vector<Page_Marks> snap_area_marks;
// The page marks of an area whose writers are few: one bit per 4 KiB page,
// set by page_bits_mark, read (and with reset cleared) by page_bits_take.
void page_bits_mark(std::span<uint64_t> bits, size_t offset, size_t len);
void page_bits_take(std::span<uint64_t> bits, bool reset, std::vector<uint32_t>& pages);
void page_bits_all(std::span<uint64_t> bits);
// The same over a byte per page whose `clean` bit says unwritten since the
// last reset (the stores' own page tests carry it, so a page's first store
// after a reset takes their slow path once and clears it).
void clean_marks_take(std::span<uint8_t> marks, uint8_t clean, bool reset, std::vector<uint32_t>& pages);
void clean_marks_all(std::span<uint8_t> marks, uint8_t clean);

struct Heap_Site {
    const char* file;
    uint32_t line;
    uint32_t column;
    const char* proc;
};
extern bool heap_census;
extern std::unordered_map<void*, Heap_Site> heap_sites;

// Creates the heap (size a power of two) and registers the host loop's two
// coroutine values. Once per run, before any other registration.
void snap_init(size_t size);
// Machine memory, write-watched unless watched is false (an area tracked by
// page marks).
std::span<uint8_t> snap_map(size_t size, bool watched = true);
std::span<uint8_t> snap_area_add(std::span<uint8_t> range, std::string_view name, Page_Marks marks = {});
// After a load copied every area back: the marked areas report all pages.
void snap_areas_rewritten();
std::span<uint8_t> snap_area_map(size_t size, std::string_view name);
// Unregisters the area that starts at start (its memory stays mapped).
void snap_area_drop(const uint8_t* start);
void heap_site_note(Alloc_Mode mode, void* data, void* old, const Source_Site& site);

// The allocator of machine state: the snapshot heap. A request the heap
// cannot satisfy stops the program ("snapshot heap full").
Allocator emu_allocator();
Alloc_Result emu_alloc(void* data, Alloc_Mode mode, size_t size, size_t alignment, void* old_memory, size_t old_size,
                       const Source_Site& site);

// Standard-library containers whose storage lives in the snapshot heap.
template <class T>
struct Emu_Std_Allocator {
    using value_type = T;
    Emu_Std_Allocator() = default;
    template <class U>
    Emu_Std_Allocator(const Emu_Std_Allocator<U>&) {}
    T* allocate(size_t n) {
        Alloc_Result r = emu_alloc(&snap_heap, Alloc_Mode::Alloc_Non_Zeroed, n * sizeof(T), alignof(T), nullptr, 0,
                                   Source_Site::current());
        return static_cast<T*>(r.memory);
    }
    void deallocate(T* p, size_t) {
        emu_alloc(&snap_heap, Alloc_Mode::Free, 0, 0, p, 0, Source_Site::current());
    }
    template <class U>
    bool operator==(const Emu_Std_Allocator<U>&) const { return true; }
};

// ---------------------------------------------------------------------------
// The registry.
enum class Snap_Model : uint8_t { Both = 0, Flat = 1, Native = 2, Host = 3 };

struct Snap_Entry {
    std::string name;
    const Type_Desc* type;  // none for untyped bytes
    bool flat;
    bool own;
    Snap_Model model;
};
extern std::vector<Snap_Entry> snap_entries;
extern std::vector<Snap_Range> snap_values;

struct Snap_Hook {
    void (*save)(int64_t slot);
    void (*load)(int64_t slot);
    void (*put)(std::vector<uint8_t>& buf);                     // may be absent
    void (*get)(std::span<const uint8_t> bytes, size_t& cursor);  // may be absent
};
// Slot numbers the hooks see besides a memory slot's own id.
constexpr int64_t SNAP_SLOT_FILE = 0xFFFFF;
constexpr int64_t SNAP_SLOT_ROLLBACK = 0x100000;
extern std::vector<Snap_Hook> snap_hooks;
extern std::vector<void (*)()> snap_quiesce;

// The last two components of the registering file's path, ":", the text.
std::string snap_name(std::string_view file, std::string_view text);
Snap_Entry& snap_add_typed(void* p, size_t len, const Type_Desc* type, std::string_view text, std::string_view file,
                           bool own, Snap_Model model);

template <class T>
Snap_Entry& snap_add(T* p, std::string_view text, std::string_view file) {
    return snap_add_typed(p, sizeof(T), type_of<T>(), text, file, false, Snap_Model::Both);
}
template <class T>
Snap_Entry& snap_add_own(T* p, std::string_view text, std::string_view file) {
    return snap_add_typed(p, sizeof(T), type_of<T>(), text, file, true, Snap_Model::Both);
}
template <class T>
Snap_Entry& snap_add_model(T* p, std::string_view text, std::string_view file, Snap_Model model) {
    return snap_add_typed(p, sizeof(T), type_of<T>(), text, file, false, model);
}
void snap_add_bytes(void* p, size_t len, std::string_view name, const Type_Desc* elem = nullptr);

// The registering forms: the address argument's text and the caller's file
// name the entry.
#define CORE_SNAP_ADD(addr) ::core::snap_add(addr, #addr, __FILE__)
#define CORE_SNAP_ADD_OWN(addr) ::core::snap_add_own(addr, #addr, __FILE__)
#define CORE_SNAP_ADD_MODEL(addr, model) ::core::snap_add_model(addr, #addr, __FILE__, model)

// ---------------------------------------------------------------------------
// Snapshot operations and the host loop.
struct Snap_Slot {
    int64_t id = 0;
    std::vector<uint8_t> data;
};

struct State_Request {
    std::string path;
    int64_t frame = 0;
};

// The coroutine the host loop switches to next.
extern Coroutine* snap_resume;
// The pending operation: 1 save into snap_pending_slot, 2 load from it,
// 3 rollback commit, 4 rewind rb_rewind_depth frames, 5 save-state file
// write, 6 save-state file read; 0 none.
extern int64_t snap_pending;
extern Snap_Slot* snap_pending_slot;
extern int64_t rb_rewind_depth;
extern State_Request state_request;

[[noreturn]] void snap_run(Coroutine* guest);
void snap_yield();
void snap_pending_run();
void snap_save(Snap_Slot& slot);
void snap_load(Snap_Slot& slot);
void put_regions(std::vector<uint8_t>& buf);
void put_heap(std::vector<uint8_t>& buf);
void snap_restore_step(std::span<const uint8_t> bytes, size_t& cursor);
void snap_restore_heap(std::span<const uint8_t> bytes, size_t& cursor);
// The next len bytes at cursor; taking past the end stops the program.
const uint8_t* snap_take(std::span<const uint8_t> bytes, size_t& cursor, size_t len);

struct Rb_Stats {
    int64_t commits = 0;
    int64_t pages = 0;       // page entries kept, over all commits
    int64_t last_bytes = 0;  // bytes of the last commit's values
    std::chrono::nanoseconds total{0};
    std::chrono::nanoseconds longest{0};
};
constexpr int RB_FRAMES = 8;
extern int64_t rb_index;
extern int64_t rb_held;
void rb_commit();
Rb_Stats rb_stats();

// The machine image the save-state path takes before writing a file.
extern std::vector<uint8_t> state_pre_image;
void state_pre_save();

// ---------------------------------------------------------------------------
// The rollback buffer and the save-state files (built with the save-state
// code; minimal forms until then).
struct Rb_Frame {
    std::vector<uint8_t> values;
    std::vector<uint64_t> pages;  // offset in the region << 32 | region index
    std::vector<uint8_t> page_data;
};
extern Rb_Frame rb_frames[RB_FRAMES];
extern bool rb_started;
bool rb_start();
// Calls fn(region, byte offset, arg) for each page of the region written
// since the previous scan, in address order, resetting their bits. Regions
// are the areas in registration order, then the heap's memory.
void rb_scan(size_t region, void (*fn)(size_t region, size_t offset, void* arg), void* arg);
size_t rb_region_count();
Snap_Range rb_region(size_t region);
uint8_t* rb_shadow(size_t region);
void rb_rewind(int64_t depth);
// Forgets the shadows and every frame, for a change of the regions (an area
// added or dropped); the next commit starts the buffer again.
void rb_stop();
// The check mode (the host's RBCHECK setting): after each commit's scan
// every page of every region is compared with its shadow, and a page that
// differs, written without the tracking reporting it, stops the program.
extern bool rb_check;
extern int64_t rb_checked_commits;
extern int64_t rb_checked_pages;
void rb_check_pages();
void state_save(const State_Request& req);
void state_load(const State_Request& req);

}  // namespace core
