// The setting KEYS: scripted key presses as "frame@KeyName" entries split
// at commas. Apart from the keys' handling so that its fuzz target needs
// only SDL's name table and the core's number parsing.
#include <SDL2/SDL.h>

#include "core/core.h"
#include "ps2/host/host_internal.h"

namespace ps2::host {

Keys_Parse keys_parse(std::string_view text) {
    Keys_Parse out;
    for (size_t from = 0;;) {
        const size_t comma = text.find(',', from);
        const std::string_view entry = text.substr(from, comma == std::string_view::npos ? text.npos : comma - from);
        const size_t at = entry.find('@');
        int64_t frame = 0;
        bool ok = at != std::string_view::npos && core::parse_int(entry.substr(0, at), frame);
        if (ok) {
            // SDL reads a zero-terminated name.
            const std::string name(entry.substr(at + 1));
            const SDL_Scancode code = SDL_GetScancodeFromName(name.c_str());
            ok = code != SDL_SCANCODE_UNKNOWN;
            if (ok) out.keys.push_back(Scripted_Key{frame, int32_t(code)});
        }
        if (!ok) {
            out.keys.clear();
            out.bad = std::string(entry);
            out.ok = false;
            return out;
        }
        if (comma == std::string_view::npos) break;
        from = comma + 1;
    }
    out.ok = true;
    return out;
}

}  // namespace ps2::host
