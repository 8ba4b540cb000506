// Stand-ins for the parts of the GS that are not built yet. Each logs once
// when it is first reached.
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

}  // namespace ps2::gs
