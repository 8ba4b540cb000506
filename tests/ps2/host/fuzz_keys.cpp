// The KEYS parser over any text: it either takes every comma-separated entry
// as a frame and a key SDL knows, or names one entry of the text as the bad
// one and keeps nothing.
#include <cstdint>
#include <string>
#include <string_view>

#include "ps2/host/host_internal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const ps2::host::Keys_Parse p = ps2::host::keys_parse(text);
    size_t entries = 1;
    for (char c : text) entries += c == ',';
    if (p.ok) {
        if (p.keys.size() != entries || !p.bad.empty()) __builtin_trap();
        for (const ps2::host::Scripted_Key& k : p.keys)
            if (k.scancode <= 0 || k.scancode >= 512) __builtin_trap();
    } else {
        if (!p.keys.empty() || text.find(p.bad) == std::string_view::npos) __builtin_trap();
        if (p.bad.find(',') != std::string::npos) __builtin_trap();
    }
    return 0;
}
