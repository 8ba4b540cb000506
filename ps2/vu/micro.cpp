// The registry of compiled micro programs, one per unit: which program may
// run from an address now. A program may run only while micro memory holds
// exactly the words it was built from; memory is compared once per micro
// generation and the answer is cached per start slot.
#include <algorithm>
#include <cstring>

#include "ps2/vu/vu_internal.h"

namespace ps2::vu {

// Indexed by unit. 4095 is 0xFFF, so both units start with the full twelve status bits set.
uint32_t status_read_mask[2] = {4095, 4095};

namespace {

constexpr uint32_t LOWER_FSEQ = 0x14, LOWER_FSAND = 0x16, LOWER_FSOR = 0x17;

// Generation -1 marks a slot as having no cached answer, so the first lookup there has to search.
Vu_Registry registry_of(size_t n) {
    Vu_Registry r{};
    r.slots.resize(n);
    r.registered.assign(n, 0);
    r.cache_gen.assign(n, -1);
    r.cache_prog.assign(n, nullptr);
    r.live.assign(n, 0);
    r.live_gen = -1;
    return r;
}

}  // namespace

// Host-side for the whole run: they describe the loaded native code, which
// no snapshot changes.
// Never destroyed: the programs live as long as the process.
struct Registries {
    Vu_Registry unit[2];
};
Vu_Registry (&vu_registries)[2] = (new Registries{{registry_of(VU0_MEM / 8), registry_of(VU1_MEM / 8)}})->unit;

// Words come in pairs, lower half first. The result tells which status bits the program's own flag
// tests depend on.
uint32_t micro_status_reads(std::span<const Micro_Range> ranges) {
    uint32_t bits = 0;
    for (const Micro_Range& r : ranges)
        for (size_t k = 0; k + 1 < r.words.size(); k += 2) {
            const uint32_t lower = r.words[k], upper = r.words[k + 1];
            if (upper & UPPER_I) continue;
            const uint32_t op = lower >> 25;
            // FSEQ and FSOR compare the whole twelve-bit status. FSAND needs just its mask, whose
            // top bit sits apart at bit 21 and moves to bit 11.
            if (op == LOWER_FSEQ || op == LOWER_FSOR) bits |= 0xFFF;
            else if (op == LOWER_FSAND) bits |= (lower & 0x7FF) | ((lower >> 21) & 1) << 11;
        }
    return bits;
}

// Rounds a mask up to one of three sizes: 0 stays 0, 0x2 becomes 0xF, and 0x40 becomes 0xFFF.
uint32_t status_mask_widen(uint32_t mask) { return mask == 0 ? 0 : mask < 16 ? 0xF : 0xFFF; }

void micro_registry_reset(int unit) {
    Vu_Registry& r = vu_registries[unit];
    for (Vu_Compiled* p : r.programs) delete p;
    // The nocomp switch must be saved first, because assigning a fresh registry clears it.
    const bool nocomp = r.nocomp;
    r = registry_of(r.slots.size());
    r.nocomp = nocomp;
}

int32_t micro_gen(int unit) { return int32_t(unit ? vu1_micro_gen : vu0_micro_gen); }

void micro_register(Vu_Registry& reg, std::span<const Micro_Range> spans, Vu_Entry entry, const void* code,
                    uint32_t status_mask) {
    Vu_Compiled* p = new Vu_Compiled{};
    p->pairs = 0;
    for (const Micro_Range& s : spans) {
        p->span_words.emplace_back(s.words.begin(), s.words.end());
        p->pairs += int64_t(s.words.size() / 2);
    }
    // The spans are built from the program's own copy of the words, not from the caller's ranges.
    for (size_t k = 0; k < spans.size(); k++) p->spans.push_back({spans[k].start, p->span_words[k]});
    p->entry = entry;
    p->code = code;
    p->status_mask = status_mask;
    p->seen_gen = 0;
    p->seen_match = false;
    reg.programs.push_back(p);
    const size_t n = reg.slots.size();
    for (const Micro_Range& s : p->spans)
        for (size_t i = 0; i < s.words.size() / 2; i++) {
            // Slots wrap at the end of micro memory: with 512 slots, a range starting at 0xFF8
            // fills slot 511 and then slot 0.
            const size_t slot = (s.start / 8 + i) % n;
            std::vector<Vu_Compiled*>& list = reg.slots[slot];
            // Overlapping or wrapping ranges can reach a slot twice; the program is listed there
            // once.
            if (std::find(list.begin(), list.end(), p) != list.end()) continue;
            // Keeps the list longest program first, which micro_lookup relies on to prefer the
            // longest match. At equal length, a program with code goes ahead of those without;
            // otherwise registration order holds.
            auto at = std::find_if(list.begin(), list.end(), [&](const Vu_Compiled* o) {
                if (o->pairs != p->pairs) return o->pairs < p->pairs;
                return p->code != nullptr && o->code == nullptr;
            });
            list.insert(at, p);
            reg.registered[slot] = 1;
            // Drops the cached answer, so the new program is considered even within the current
            // generation.
            reg.cache_gen[slot] = -1;
        }
    reg.live_gen = -1;
}

void vu_micro_register(uint32_t unit, std::span<const Micro_Range> ranges, const void* code, uint32_t status_mask) {
    micro_register(vu_registries[unit & 1], ranges, nullptr, code, status_mask);
}

// Stops at the first differing word. Addresses wrap at the end of micro memory, as the slots do in
// micro_register.
bool micro_matches(const Vu_Compiled& program, std::span<const uint8_t> micro) {
    const size_t words = micro.size() / 4;
    for (const Micro_Range& s : program.spans) {
        size_t at = s.start / 4;
        for (uint32_t w : s.words) {
            uint32_t m;
            std::memcpy(&m, micro.data() + (at % words) * 4, 4);
            if (m != w) return false;
            at++;
        }
    }
    return true;
}

const Vu_Compiled* micro_lookup(int unit, uint32_t address) {
    Vu_Registry& reg = vu_registries[unit];
    const int32_t g = micro_gen(unit);
    const size_t slot = (address / 8) % reg.slots.size();
    // A cached null counts as an answer too, so an address without a program is not searched again
    // in this generation.
    if (reg.cache_gen[slot] == g) return reg.cache_prog[slot];
    const Vu_Compiled* answer = nullptr;
    if (!reg.nocomp) {
        const std::span<const uint8_t> micro = unit ? vu1.micro : vu0.micro;
        for (Vu_Compiled* p : reg.slots[slot]) {
            // A program is listed in many slots, so its comparison result is kept on the program
            // and shared by lookups from its other slots.
            if (p->seen_gen != g) {
                p->seen_gen = g;
                p->seen_match = micro_matches(*p, micro);
                p->checks++;
                if (!p->seen_match) p->misses++;
            }
            if (p->seen_match) {
                answer = p;
                break;
            }
        }
    }
    reg.cache_gen[slot] = g;
    reg.cache_prog[slot] = answer;
    if (!answer) reg.live[slot] = 0;
    return answer;
}

}  // namespace ps2::vu
