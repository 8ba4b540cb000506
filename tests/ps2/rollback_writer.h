// The rollback buffer's check mode over one writer of machine memory: after
// two commits the writer runs, and the next commit, with the check comparing
// every page of every region against its shadow, must find every changed
// page reported (else it stops the program naming the page), and must have
// kept the writer's page among the frame's pages. The machine's areas report
// their pages from the marks their writers keep, the snapshot heap from the
// write watch. Shared by the test programs whose writers it reaches.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <string>

#include "core/core_snap.h"
#include "ps2/iop/iop.h"
#include "ps2/iop/spu2/spu2.h"
#include "ps2/mem/mem.h"

namespace rollback_writer {

struct Writer {
    const char* what;
    const char* area;  // null: the snapshot heap
    uint32_t offset;   // a byte the writer changes, in its region
    void (*write)();
    // Where the writer places what it writes itself: writes and answers the
    // region offset of a changed byte (offset and write are then unused).
    uint32_t (*write_at)() = nullptr;
};

inline size_t region_of(const char* name) {
    for (size_t i = 0; i < core::snap_area_names.size(); i++)
        if (core::snap_area_names[i] == name) return i;
    ADD_FAILURE() << "no area " << name;
    return 0;
}

inline bool kept(size_t region, size_t offset) {
    const core::Rb_Frame& f = core::rb_frames[core::rb_index];
    const uint64_t want = uint64_t(offset & ~size_t(core::WATCH_PAGE - 1)) << 32 | region;
    return std::find(f.pages.begin(), f.pages.end(), want) != f.pages.end();
}

inline void check(const Writer& w) {
    uint8_t* heap_block = nullptr;
    size_t region = w.area ? region_of(w.area) : core::snap_areas.size();
    // Shadows exact whatever earlier tests wrote, then two plain commits.
    core::snap_areas_rewritten();
    core::rb_commit();
    core::rb_commit();
    uint8_t* at = nullptr;
    if (w.write) {
        // A byte no writer here stores, so that the write changes it; set
        // through a tracked path (a slice, for the marked areas), or the commit would
        // keep a stale shadow.
        at = core::rb_region(region).start + w.offset;
        if (std::string(w.area) == "ee.ram") at = ps2::mem::ram_slice(w.offset, 1).data();
        if (std::string(w.area) == "iop.ram") at = ps2::iop::iop_ram_span_w(w.offset, 1).data();
        if (std::string(w.area) == "iop.hle") at = ps2::iop::iop_hle_w(w.offset, 1).data();
        if (std::string(w.area) == "spu.ram") at = ps2::iop::spu2::spu_ram_span_w(w.offset, 1).data();
        *at = 0xE7;
        core::rb_commit();
    }
    // Off again however the case ends: a failed assertion must not leave
    // the next case in the same program under the check.
    struct Check_Off {
        ~Check_Off() { core::rb_check = false; }
    } off;
    core::rb_check = true;
    int64_t checked = core::rb_checked_commits;
    uint8_t before = 0;
    if (w.write_at) {
        at = core::rb_region(region).start + w.write_at();
    } else if (w.write) {
        before = *at;
        w.write();
    } else {
        heap_block = static_cast<uint8_t*>(core::mem_alloc(core::emu_allocator(), 3 * core::WATCH_PAGE).memory);
        at = heap_block + core::WATCH_PAGE;
        before = *at;
        *at = uint8_t(before + 1);
    }
    if (!w.write_at) {
        ASSERT_NE(*at, before) << w.what << " changed nothing";
    }
    core::rb_commit();
    core::rb_check = false;
    EXPECT_EQ(core::rb_checked_commits, checked + 1);
    size_t offset = size_t(at - core::rb_region(region).start);
    EXPECT_TRUE(kept(region, offset)) << w.what << ": page " << std::hex << offset << " not kept";
    if (heap_block) core::mem_free(core::emu_allocator(), heap_block);
}

// The case's name: the writer's text up to a parenthesis, as an identifier.
inline std::string name(const testing::TestParamInfo<Writer>& info) {
    std::string n;
    for (const char* c = info.param.what; *c && *c != '('; c++) n += std::isalnum(uint8_t(*c)) ? *c : '_';
    while (!n.empty() && n.back() == '_') n.pop_back();
    return n;
}

}  // namespace rollback_writer
