// Stand-ins for the parts of the GS that are not built yet: texture dumps
// and packs. Each logs once when it is first reached.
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

// Texture dumps and packs.
bool tex_active = false;
void tex_vblank() { STANDIN(); }
bool tex_dump_init(const std::string& dir) {
    core::eprintf_line("gs: texture dumps are not supported in this build (LW_TEXTURE_DUMP=%s)", dir);
    return false;
}
bool tex_pack_init(const std::string& path) {
    core::eprintf_line("gs: texture packs are not supported in this build (LW_TEXTURE_PACK=%s)", path);
    return false;
}
void tex_dump_print() { CORE_STANDIN(); }

}  // namespace ps2::gs
