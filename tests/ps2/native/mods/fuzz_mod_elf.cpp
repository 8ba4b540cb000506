// Fuzz target for the mod executable's reader: any bytes as mod.elf. The
// reader refuses them with a text and an empty image, or gives an image
// whose views all lie inside the bytes and whose segments lie inside the
// region it was given.
#include <cstdint>
#include <cstdlib>

#include "ps2/native/mods/mods.h"

using namespace ps2::native::mods;

namespace {

bool inside(std::span<const uint8_t> all, std::span<const uint8_t> part) {
    return part.empty() || (part.data() >= all.data() && part.data() + part.size() <= all.data() + all.size());
}

bool inside(std::span<const uint8_t> all, std::string_view s) {
    return inside(all, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::span<const uint8_t> bytes(data, size);
    const Elf_Read r = mod_elf_read(bytes, 0x0E000000, 0x0F000000, 3);
    if (!r.error.empty()) {
        if (!r.image.segments.empty() || !r.image.hooks.empty() || !r.image.funcs.empty()) std::abort();
        return 0;
    }
    for (const Mod_Segment& s : r.image.segments)
        if (!inside(bytes, s.bytes) || s.address < 0x0E000000 || uint64_t(s.address) + s.mem_size > 0x0F000000 ||
            s.bytes.size() > s.mem_size)
            std::abort();
    for (const Mod_Func& f : r.image.funcs)
        if (!inside(bytes, f.code) || f.code.size() != f.size) std::abort();
    for (const Mod_Setting& s : r.image.settings)
        if (!inside(bytes, s.name) || !inside(bytes, s.label) || s.name.empty() || s.name.size() > 64) std::abort();
    for (const Mod_Hook& h : r.image.hooks)
        if (h.kind > 2 || h.mod != 3) std::abort();
    return 0;
}
