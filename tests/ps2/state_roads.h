// The ways the machine goes back to a kept state, for tests that check a
// piece of state travels with the rest: a snapshot slot, a rollback rewind to
// the last commit, and a save-state file built and loaded in this process.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "core/core_snap.h"
#include "core/core_state.h"

namespace state_roads {

struct Road {
    const char* name;
    std::function<void()> save, load;
};

// The slot and the file must outlive the roads.
inline std::vector<Road> roads(core::Snap_Slot& slot, std::vector<uint8_t>& file, bool rollback) {
    std::vector<Road> out;
    out.push_back({"snapshot", [&slot] { core::snap_save(slot); }, [&slot] { core::snap_load(slot); }});
    if (rollback) out.push_back({"rollback", [] { core::rb_commit(); }, [] { core::rb_rewind(1); }});
    out.push_back({"file", [&file] { core::state_build(file, 1); },
                   [&file] { ASSERT_EQ(core::state_load_bytes(file), ""); }});
    return out;
}

}  // namespace state_roads
