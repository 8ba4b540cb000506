// The whole machine's registry, as machine set-up builds it, through a
// save-state file built and loaded in this process. A value that holds
// pointers is decoded into fresh blocks, so its words that point into the
// snapshot heap may change; every other word must come back as saved. A
// word that pointed outside the heap and no longer does was a view of
// memory the file cannot own (the vector units' memory views, decoded as
// slices, once came back as heap copies).
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/core_snap.h"
#include "core/core_state.h"
#include "ps2/kernel/kernel.h"
#include "ps2/machine/machine.h"
#include "tests/ps2/machine/machine_once.h"
#include "tests/ps2/state_roads.h"

namespace {

using machine_test::machine;

bool in_heap(uint64_t w) {
    auto p = reinterpret_cast<const uint8_t*>(w);
    return p >= core::snap_heap.head && p < core::snap_heap.tail;
}

struct Saved {
    size_t entry;
    std::vector<uint8_t> bytes;
};

// The values that the file holds encoded (those with pointers, strings,
// arrays or maps): plain ones are copied back byte for byte anyway.
std::vector<Saved> encoded_values() {
    std::vector<Saved> out;
    for (size_t i = 0; i < core::snap_entries.size(); i++) {
        const core::Snap_Entry& e = core::snap_entries[i];
        if (e.flat || !e.type) continue;
        const core::Snap_Range& v = core::snap_values[i];
        out.push_back(Saved{i, std::vector<uint8_t>(v.start, v.start + v.len)});
    }
    return out;
}

TEST(MachineState, AFileLoadLeavesEveryWordOutsideTheHeapAsSaved) {
    machine();
    std::vector<Saved> before = encoded_values();
    ASSERT_FALSE(before.empty());
    std::vector<uint8_t> file;
    core::state_build(file, 1);
    ASSERT_EQ(core::state_load_bytes(file), "");
    for (const Saved& s : before) {
        const core::Snap_Range& v = core::snap_values[s.entry];
        const std::string& name = core::snap_entries[s.entry].name;
        for (size_t at = 0; at + 8 <= v.len; at += 8) {
            uint64_t was, now;
            std::memcpy(&was, s.bytes.data() + at, 8);
            std::memcpy(&now, v.start + at, 8);
            if (was == now || (in_heap(was) && in_heap(now))) continue;
            ADD_FAILURE() << name << " +" << at << ": " << std::hex << was << " became " << now;
        }
    }
}

TEST(MachineState, RepeatedFileLoadsKeepHeapUseConstant) {
    machine();
    std::vector<uint8_t> file;
    core::state_build(file, 1);
    ASSERT_EQ(core::state_load_bytes(file), "");
    uint64_t used = core::heap_used(core::snap_heap);
    for (int i = 0; i < 200; i++) ASSERT_EQ(core::state_load_bytes(file), "") << i;
    EXPECT_EQ(core::heap_used(core::snap_heap), used);
    // A load's heap is the saved one: what it fails to free shows in the
    // next file.
    for (int i = 0; i < 50; i++) {
        core::state_build(file, 1);
        ASSERT_EQ(core::state_load_bytes(file), "") << i;
        ASSERT_EQ(core::heap_used(core::snap_heap), used) << i;
    }
}

// The mods' hook cells travel with the machine: a thread switched out inside
// a replacement keeps its frame on its own stack, which every load puts back,
// so its cell must come back with it.
TEST(MachineState, TheModsHookCellsComeBackWithALoad) {
    machine();
    int frames[2];
    core::Snap_Slot slot;
    std::vector<uint8_t> file;
    const std::vector<state_roads::Road> roads = state_roads::roads(slot, file, true);
    for (const state_roads::Road& r : roads) {
        SCOPED_TRACE(r.name);
        ps2::mod_frame_tops[7] = &frames[0];
        ps2::mod_frame_top = nullptr;
        ps2::mod_events_owed = false;
        r.save();
        ps2::mod_frame_tops[7] = &frames[1];
        ps2::mod_frame_top = &frames[1];
        ps2::mod_events_owed = true;
        r.load();
        EXPECT_EQ(ps2::mod_frame_tops[7], &frames[0]);
        EXPECT_EQ(ps2::mod_frame_top, nullptr);
        EXPECT_FALSE(ps2::mod_events_owed);
    }
    ps2::mod_frame_tops[7] = nullptr;
}

}  // namespace
