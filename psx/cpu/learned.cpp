// Learned native functions: native code made by a later preparation from
// the recorded words of interpreted functions. Each is valid only while
// those words are in RAM, so a lookup compares them once and again only
// after a write to one of their pages (which bumps the page's generation)
// or a snapshot restore (which bumps code_gen); several records of one
// entry stand for overlays at the same address.
#include <algorithm>
#include <cstring>
#include <unordered_map>
#include <vector>

#include "core/core.h"
#include "psx/cpu/cpu_internal.h"

namespace psx::cpu {

bool learned_any;

namespace {

struct Learned_Fn {
    uint32_t start;
    std::vector<uint32_t> words;
    Native_Proc proc;
    int32_t sum;    // page_gen summed over the code's pages
    int32_t stamp;  // code_gen when the sum was taken
    bool match;
};
std::unordered_map<uint32_t, std::vector<Learned_Fn>> learned;

}  // namespace

void register_learned(uint32_t entry, uint32_t start, std::span<const uint32_t> words, Native_Proc proc) {
    CORE_CHECK(span_in_ram(start, int64_t(words.size())), "learned_span_ok(lo, len(words))");
    std::vector<Learned_Fn>& list = learned[entry];
    for (const Learned_Fn& f : list)
        if (f.start == start && std::equal(f.words.begin(), f.words.end(), words.begin(), words.end())) return;
    list.push_back(Learned_Fn{start, std::vector<uint32_t>(words.begin(), words.end()), proc, 0, 0, false});
    learned_any = true;
}

Native_Proc learned_find(uint32_t entry) {
    auto it = learned.find(entry);
    if (it == learned.end()) return nullptr;
    std::vector<Learned_Fn>& list = it->second;
    for (size_t k = 0; k < list.size(); ++k) {
        Learned_Fn& f = list[k];
        const uint32_t o = f.start & 0x1FFFFF;
        const uint32_t first = o >> 12, last = (o + 4 * uint32_t(f.words.size()) - 1) >> 12;
        uint32_t sum = 0;
        for (uint32_t p = first; p <= last; ++p) sum += uint32_t(page_gen[p]);
        if (f.stamp != code_gen || int32_t(sum) != f.sum) {
            f.match = std::memcmp(ram + o, f.words.data(), 4 * f.words.size()) == 0;
            for (uint32_t p = first; p <= last; ++p) ram_armed[p] |= RAM_ARMED;
            f.sum = int32_t(sum);
            f.stamp = code_gen;
        }
        if (!f.match) continue;
        std::swap(list[0], list[k]);
        return list[0].proc;
    }
    return nullptr;
}

void learned_clear() {
    learned.clear();
    learned_any = false;
}

}  // namespace psx::cpu
