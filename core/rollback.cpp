// The rollback buffer's regions, shadows and page scan, and its rewind. The
// save-state code owns these; until it lands they keep the contracts that
// the snapshot operations rely on.
#include <sys/mman.h>

#include <cstring>

#include "core/core.h"
#include "core/core_snap.h"

namespace core {

Rb_Frame rb_frames[RB_FRAMES];
bool rb_started = false;

namespace {

std::vector<uint8_t*> shadows;
std::vector<size_t> shadow_lens;

// The pages of a region written since its last reset: from the area's page
// marks where its writers keep them, else from the write watch.
void region_written(size_t region, bool reset, std::vector<uint32_t>& pages) {
    if (region < snap_area_marks.size() && snap_area_marks[region].get)
        return snap_area_marks[region].get(reset, pages);
    Snap_Range reg = rb_region(region);
    watch_get(reg.start, reg.len, reset, pages);
}

void region_reset(size_t region) {
    if (region < snap_area_marks.size() && snap_area_marks[region].get) {
        static std::vector<uint32_t> ignored;
        ignored.clear();
        return snap_area_marks[region].get(true, ignored);
    }
    Snap_Range reg = rb_region(region);
    watch_reset(reg.start, reg.len);
}

}  // namespace

size_t rb_region_count() { return snap_areas.size() + (snap_heap.head ? 1 : 0); }

Snap_Range rb_region(size_t region) {
    if (region < snap_areas.size()) return snap_areas[region];
    CORE_CHECK(region == snap_areas.size() && snap_heap.head, "rollback: no region %d", region);
    return Snap_Range{snap_heap.head, size_t(snap_heap.tail - snap_heap.head)};
}

uint8_t* rb_shadow(size_t region) {
    CORE_CHECK(region < shadows.size(), "rollback: no shadow for region %d", region);
    return shadows[region];
}

bool rb_start() {
    if (rb_started) return true;
    std::vector<uint32_t> pages;
    for (size_t r = 0; r < rb_region_count(); r++) {
        Snap_Range reg = rb_region(r);
        void* p = mmap(nullptr, reg.len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (p == MAP_FAILED) CORE_STOP("rollback: shadow memory");
        uint8_t* shadow = static_cast<uint8_t*>(p);
        shadows.push_back(shadow);
        shadow_lens.push_back(reg.len);
        // Pages never written are zero in both.
        pages.clear();
        region_written(r, true, pages);
        for (uint32_t i : pages) std::memcpy(shadow + size_t(i) * WATCH_PAGE, reg.start + size_t(i) * WATCH_PAGE, WATCH_PAGE);
    }
    rb_started = true;
    return true;
}

void rb_scan(size_t region, void (*fn)(size_t region, size_t offset, void* arg), void* arg) {
    static std::vector<uint32_t> pages;
    pages.clear();
    region_written(region, true, pages);
    for (uint32_t i : pages) fn(region, size_t(i) * WATCH_PAGE, arg);
}

void rb_rewind(int64_t depth) {
    for (void (*q)() : snap_quiesce) q();
    if (depth < 1 || depth > rb_held) CORE_STOP("rollback: frame not held");
    // Back to the last commit: every page written since comes from its shadow.
    std::vector<uint32_t> pages;
    for (size_t r = 0; r < rb_region_count(); r++) {
        Snap_Range reg = rb_region(r);
        pages.clear();
        region_written(r, false, pages);
        for (uint32_t i : pages)
            std::memcpy(reg.start + size_t(i) * WATCH_PAGE, shadows[r] + size_t(i) * WATCH_PAGE, WATCH_PAGE);
    }
    // Further back: each newer frame holds the pages as they were before it.
    for (int64_t d = 1; d < depth; d++) {
        Rb_Frame& f = rb_frames[rb_index];
        for (size_t k = 0; k < f.pages.size(); k++) {
            size_t region = size_t(f.pages[k] & 0xFFFFFFFF);
            size_t offset = size_t(f.pages[k] >> 32);
            const uint8_t* src = f.page_data.data() + k * WATCH_PAGE;
            std::memcpy(rb_region(region).start + offset, src, WATCH_PAGE);
            std::memcpy(shadows[region] + offset, src, WATCH_PAGE);
        }
        rb_index = (rb_index + RB_FRAMES - 1) % RB_FRAMES;
        rb_held--;
    }
    for (size_t r = 0; r < rb_region_count(); r++) region_reset(r);
    Rb_Frame& f = rb_frames[rb_index];
    std::span<const uint8_t> bytes(f.values);
    size_t cursor = 0;
    snap_restore_step(bytes, cursor);
    co_stacks_get(bytes, cursor);
    if (cursor != bytes.size()) CORE_STOP("rollback: size mismatch");
    for (const Snap_Hook& h : snap_hooks)
        if (h.load) h.load(SNAP_SLOT_ROLLBACK + rb_index);
}

bool rb_check = false;
int64_t rb_checked_commits = 0;
int64_t rb_checked_pages = 0;

void rb_check_pages() {
    for (size_t r = 0; r < rb_region_count(); r++) {
        Snap_Range reg = rb_region(r);
        const uint8_t* shadow = rb_shadow(r);
        rb_checked_pages += int64_t((reg.len + WATCH_PAGE - 1) / WATCH_PAGE);
        // One pass over the whole region first: it is equal nearly always.
        if (std::memcmp(reg.start, shadow, reg.len) == 0) continue;
        for (size_t off = 0; off < reg.len; off += WATCH_PAGE) {
            size_t n = reg.len - off < WATCH_PAGE ? reg.len - off : WATCH_PAGE;
            if (std::memcmp(reg.start + off, shadow + off, n) != 0)
                CORE_STOP("rollback check: page %x of %s changed without a report", off,
                          r < snap_area_names.size() ? snap_area_names[r] : std::string("the snapshot heap"));
        }
    }
    rb_checked_commits++;
}

void rb_stop() {
    if (!rb_started) return;
    for (size_t r = 0; r < shadows.size(); r++) munmap(shadows[r], shadow_lens[r]);
    shadows.clear();
    shadow_lens.clear();
    for (Rb_Frame& f : rb_frames) f = Rb_Frame{};
    rb_index = 0;
    rb_held = 0;
    rb_started = false;
}

}  // namespace core
