// Overlays: native code kept for guest code that may come and go at one
// address. A record applies while the word at its check address and the
// first four words at its entry are what the code was made from.
#include <unordered_map>
#include <vector>

#include "psx/cpu/cpu_internal.h"

namespace psx::cpu {

namespace {

std::unordered_map<uint32_t, std::vector<Overlay_Fn>> overlays;

// The word at a, through the scratchpad or RAM view.
uint32_t view_word(uint32_t a) {
    uint32_t w;
    if ((a & 0x1FFFFC00) == 0x1F800000) __builtin_memcpy(&w, scratch + (a & 0x3FC), 4);
    else __builtin_memcpy(&w, ram + (a & 0x1FFFFC), 4);
    return w;
}

}  // namespace

void register_overlay_funcs(std::span<const Overlay_Fn> records) {
    for (const Overlay_Fn& r : records) overlays[r.entry].push_back(r);
}

Overlay_Fn* overlay_find(uint32_t address) {
    if (overlays.empty()) return nullptr;
    auto it = overlays.find(address);
    if (it == overlays.end()) return nullptr;
    std::vector<Overlay_Fn>& list = it->second;
    for (size_t k = 0; k < list.size(); k++) {
        const Overlay_Fn& r = list[k];
        bool applies = view_word(r.check_address) == r.check_word;
        for (uint32_t i = 0; applies && i < 4; i++) applies = view_word(r.entry + 4 * i) == r.w[i];
        if (!applies) continue;
        std::swap(list[0], list[k]);
        return &list[0];
    }
    return nullptr;
}

}  // namespace psx::cpu
