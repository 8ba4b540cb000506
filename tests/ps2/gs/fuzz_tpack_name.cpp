// Pack file names on any text: a name from the player's folder is parsed
// field by field, and whatever it accepts must describe a texture of one of
// the pack's formats with a patch inside it.
#include <cstdlib>
#include <string_view>

#include "ps2/gs/texdump_internal.h"

namespace gs = ps2::gs;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view name(reinterpret_cast<const char*>(data), size);
    gs::Tpack_Name n = gs::tpack_name(name);
    if (!n.ok) return 0;
    auto pow2 = [](uint32_t v) { return v >= 1 && v <= 1024 && (v & (v - 1)) == 0; };
    if (!pow2(n.w) || !pow2(n.h) || n.pw == 0 || n.ph == 0 || uint64_t(n.x) + n.pw > n.w ||
        uint64_t(n.y) + n.ph > n.h || name.size() < 4 || name.substr(name.size() - 4) != ".png")
        std::abort();
    if (!n.patch && (n.x || n.y || n.pw != n.w || n.ph != n.h)) std::abort();
    return 0;
}
