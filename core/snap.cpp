// The snapshot heap's set-up, the snapshot areas, the heap census and the
// allocator of machine state over the heap.
#include <sys/mman.h>

#include "core/core.h"
#include "core/core_snap.h"

namespace core {

Buddy_Heap snap_heap;
// The allocator that was current when snap_init ran. snap_run gives it to the host loop, so that
// the loop's own allocations stay out of the snapshot heap.
Allocator snap_host_allocator;
// Areas, names and marks are parallel: one index means the same area in all three and is also its
// rollback region number. Add and drop must change them together. The heap's region number is
// snap_areas.size().
std::vector<Snap_Range> snap_areas;
std::vector<std::string> snap_area_names;
std::vector<Page_Marks> snap_area_marks;
bool heap_census = false;
std::unordered_map<void*, Heap_Site> heap_sites;

void snap_init(size_t size) {
    // The and is zero only for a power of two: 4096 & 4095 is 0, but 6144 & 6143 is 4096. Zero
    // would pass that test and is refused on its own.
    if (size == 0 || (size & (size - 1)) != 0) CORE_STOP("snapshot heap size not a power of two");
    snap_host_allocator = context().allocator;
    std::span<uint8_t> mem = snap_map(size);
    buddy_init(snap_heap, mem.data(), size, HEAP_ALIGN);
    heap_census = env_get("STATE_CENSUS") == "1";
    CORE_SNAP_ADD_MODEL(&snap_resume, Snap_Model::Native);
    CORE_SNAP_ADD_MODEL(&co_stack_owner, Snap_Model::Native);
}

std::span<uint8_t> snap_map(size_t size, bool watched) {
    // Rounds up to whole watch pages, since marks and watch work by page. With pages of 4096
    // bytes, 5000 maps 8192, but the span returned still has 5000.
    size_t len = (size + WATCH_PAGE - 1) & ~(WATCH_PAGE - 1);
    void* p = mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p == MAP_FAILED) CORE_STOP("snapshot memory");
    // Huge pages would make one write dirty 2 MiB at once for the kernel;
    // keep the mapping in small pages like the watch.
    madvise(p, len, MADV_NOHUGEPAGE);
    if (watched) watch_add(p, len);
    return {static_cast<uint8_t*>(p), size};
}

std::span<uint8_t> snap_area_add(std::span<uint8_t> range, std::string_view name, Page_Marks marks) {
    CORE_CHECK((marks.get == nullptr) == (marks.all == nullptr), "snap_area_add: %s has half a page-mark pair", name);
    // Shadows are made per region with the lengths of that moment, and a new area moves the heap's
    // region number up by one. The buffer is dropped here and the next rb_commit starts it again.
    rb_stop();
    snap_areas.push_back(Snap_Range{range.data(), range.size()});
    snap_area_names.emplace_back(name);
    snap_area_marks.push_back(marks);
    return range;
}

// For code that has overwritten whole areas behind their writers' backs, as a snapshot load does.
// Without it the next page scan would miss those changes. Areas without marks are left to the
// write watch.
void snap_areas_rewritten() {
    for (const Page_Marks& m : snap_area_marks)
        if (m.all) m.all();
}

void page_bits_mark(std::span<uint64_t> bits, size_t offset, size_t len) {
    // With offset 0 the subtraction below would wrap.
    if (len == 0) return;
    // The last page is inclusive: with pages of 4096 bytes, 10 bytes at 4090 end at 4099 and mark
    // pages 0 and 1.
    const size_t last = (offset + len - 1) / WATCH_PAGE;
    CORE_CHECK(last / 64 < bits.size(), "page marks: %d bytes at %d past the area", len, offset);
    for (size_t p = offset / WATCH_PAGE; p <= last; p++) bits[p / 64] |= uint64_t(1) << (p % 64);
}

void page_bits_take(std::span<uint64_t> bits, bool reset, std::vector<uint32_t>& pages) {
    for (size_t w = 0; w < bits.size(); w++) {
        // b &= b - 1 clears the lowest set bit, so pages come out in rising order. Bits 0 and 3 of
        // word 1 give pages 64 and 67.
        for (uint64_t b = bits[w]; b; b &= b - 1) pages.push_back(uint32_t(w * 64 + size_t(__builtin_ctzll(b))));
        if (reset) bits[w] = 0;
    }
}

void page_bits_all(std::span<uint64_t> bits) {
    for (uint64_t& b : bits) b = ~uint64_t(0);
}

// The sense is the reverse of the page bits: a page counts as written while its clean bit is
// missing. Only that bit is changed, so a mark byte can carry other flags.
void clean_marks_take(std::span<uint8_t> marks, uint8_t clean, bool reset, std::vector<uint32_t>& pages) {
    for (size_t p = 0; p < marks.size(); p++)
        if (!(marks[p] & clean)) pages.push_back(uint32_t(p));
    if (reset)
        for (uint8_t& m : marks) m |= clean;
}

void clean_marks_all(std::span<uint8_t> marks, uint8_t clean) {
    for (uint8_t& m : marks) m &= uint8_t(~clean);
}

std::span<uint8_t> snap_area_map(size_t size, std::string_view name) { return snap_area_add(snap_map(size), name); }

void snap_area_drop(const uint8_t* start) {
    for (size_t i = 0; i < snap_areas.size(); i++) {
        if (snap_areas[i].start != start) continue;
        // Erasing shifts the region numbers of later areas, so the shadows must go first. The
        // area's memory is not unmapped here, and a start that matches no area changes nothing.
        rb_stop();
        snap_areas.erase(snap_areas.begin() + ptrdiff_t(i));
        snap_area_names.erase(snap_area_names.begin() + ptrdiff_t(i));
        snap_area_marks.erase(snap_area_marks.begin() + ptrdiff_t(i));
        return;
    }
}

void heap_site_note(Alloc_Mode mode, void* data, void* old, const Source_Site& site) {
    Heap_Site s{site.file_name(), site.line(), site.column(), site.function_name()};
    switch (mode) {
    case Alloc_Mode::Alloc:
    case Alloc_Mode::Alloc_Non_Zeroed: heap_sites[data] = s; break;
    case Alloc_Mode::Free: heap_sites.erase(old); break;
    case Alloc_Mode::Free_All: heap_sites.clear(); break;
    case Alloc_Mode::Resize:
    case Alloc_Mode::Resize_Non_Zeroed:
        // The block may have moved, so the old address is forgotten before the new one is noted.
        heap_sites.erase(old);
        if (data) heap_sites[data] = s;
        break;
    default: break;
    }
}

Alloc_Result emu_alloc(void* data, Alloc_Mode mode, size_t size, size_t alignment, void* old_memory, size_t old_size,
                       const Source_Site& site) {
    Buddy_Heap& h = *static_cast<Buddy_Heap*>(data);
    CORE_CHECK(h.head, "emu_alloc before the snapshot heap is set up");
    Alloc_Result r = buddy_alloc(h, mode, size, alignment, old_memory, old_size);
    // A full heap ends the program here; other errors go back to the caller in the result.
    if (r.err == Alloc_Error::Out_Of_Memory) {
        std::string at = fmt("%s:%d:%d", site.file_name(), site.line(), site.column());
        eprintf_line("snapshot heap full: %d bytes asked at %v, %d of %d in use", size, at, heap_used(h),
                     uint64_t(h.tail - h.head));
        CORE_STOP("snapshot heap full");
    }
    // Failed requests are not noted, so the census keeps the old site of a block whose resize
    // failed.
    if (r.err == Alloc_Error::None && heap_census) heap_site_note(mode, r.memory, old_memory, site);
    return r;
}

Allocator emu_allocator() { return Allocator{emu_alloc, &snap_heap}; }

}  // namespace core
