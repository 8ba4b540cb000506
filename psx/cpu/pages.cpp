// Overlays: native code kept for guest code that may come and go at one
// address. A record applies while the word at its check address and the
// first four words at its entry are what the code was made from. The first
// write to a page of native functions demotes them: they leave the function
// table, each remembered with its first four words, and come back when a
// call finds those words in RAM again.
#include <unordered_map>
#include <vector>

#include "core/core.h"

#include "psx/cpu/cpu_internal.h"

namespace psx::cpu {

namespace {

std::unordered_map<uint32_t, std::vector<Overlay_Fn>> overlays;

struct Demoted_Fn {
    uint32_t entry;  // 0x80000000 | RAM offset
    uint32_t w[4];
    Native_Proc proc;
};
std::vector<Demoted_Fn> page_demoted[PAGES];

uint32_t ram_word(uint32_t offset) {
    uint32_t w;
    __builtin_memcpy(&w, ram + (offset & (RAM_SIZE - 4)), 4);
    return w;
}

Native_Proc& table_slot(uint32_t entry) { return dispatch.table[(entry >> 2) & (TABLE_SIZE - 1)]; }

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

// The demotion's own record of an entry: the one whose check is the entry.
Overlay_Fn& demoted_entry(uint32_t entry) {
    auto it = overlays.find(entry);
    if (it != overlays.end())
        for (Overlay_Fn& r : it->second)
            if (r.check_address == entry) return r;
    CORE_STOP("demoted function without its entry");
}

void code_demote(uint32_t page) {
    if (page >= PAGES) return;
    has_code[page] = 0;
    if (dispatch.table.empty()) return;
    if (!page_demoted[page].empty()) {
        // Demoted before and put back since: the table may hold newer code.
        for (Demoted_Fn& d : page_demoted[page]) {
            Native_Proc& slot = table_slot(d.entry);
            if (!slot) continue;
            if (slot != d.proc) {
                d.proc = slot;
                demoted_entry(d.entry).proc = slot;
            }
            slot = nullptr;
        }
        return;
    }
    for (uint32_t offset = 0; offset < 4096; offset += 4) {
        const uint32_t at = page << 12 | offset;
        Native_Proc& slot = table_slot(at);
        if (!slot) continue;
        const Demoted_Fn d{0x80000000u | at, {ram_word(at), ram_word(at + 4), ram_word(at + 8), ram_word(at + 12)}, slot};
        page_demoted[page].push_back(d);
        const Overlay_Fn o{d.entry, d.entry, d.w[0], {d.w[0], d.w[1], d.w[2], d.w[3]}, slot};
        register_overlay_funcs(std::span<const Overlay_Fn>(&o, 1));
        slot = nullptr;
    }
}

void overlay_rearm(Overlay_Fn* record) {
    const uint32_t page = (record->entry >> 12) & (PAGES - 1);
    if (!dispatch.table.empty())
        for (const Demoted_Fn& d : page_demoted[page]) {
            const uint32_t at = d.entry & 0x1FFFFF;
            bool same = true;
            for (uint32_t i = 0; same && i < 4; ++i) same = ram_word(at + 4 * i) == d.w[i];
            if (same) table_slot(d.entry) = d.proc;
        }
    has_code[page] = 1;
    ram_armed[page] |= RAM_ARMED;
}

}  // namespace psx::cpu
