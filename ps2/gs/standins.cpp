// Stand-ins for the parts of the GS that are not built yet: the Vulkan
// renderer's drawing half. Each logs once when it
// is first reached.
#include <algorithm>
#include <cstring>

#include "core/core.h"
#include "ps2/gs/draw_internal.h"

namespace ps2::gs {

namespace {

#define STANDIN()                                                                  \
    do {                                                                           \
        static bool seen = false;                                                  \
        if (!seen) core::say_once(seen, core::fmt("gs: %s is a stand-in", __func__)); \
    } while (0)

}  // namespace

// The Vulkan renderer's drawing half and its snapshot hooks. Its part of a
// save-state file: nothing is written or read until the renderer keeps its
// state there.
void hw_state_put(std::vector<uint8_t>&) { CORE_STANDIN(); }
void hw_state_get(std::span<const uint8_t>, size_t&) { CORE_STANDIN(); }
const core::Snap_Hook hw_state_ops{[](int64_t) {}, [](int64_t) {}, hw_state_put, hw_state_get};
void hw_draw(const Draw_State&, uint8_t) { STANDIN(); }
bool hw_clut_load(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, bool, uint32_t, uint32_t) {
    STANDIN();
    return false;
}

}  // namespace ps2::gs
