/*
 * Renders a discovery result as text that can be compared exactly. Sets pass through sorted_keys
 * first, so their iteration order never reaches the output; functions keep the order of d.funcs.
 */
#include "discovery_text.h"

#include "core/core.h"

namespace recomp::mips {

namespace {

// An empty list prints a dash, so the line still shows that nothing was found.
void list(std::string& out, const char* name, const std::vector<uint32_t>& v) {
    out += core::fmt("  %s", name);
    if (v.empty()) out += " -";
    for (uint32_t a : v) out += core::fmt(" %08x", a);
    out += "\n";
}

}  // namespace

std::string discovery_text(const Discovery& d) {
    std::string out = core::fmt("range %08x-%08x\n", d.lo, d.hi);
    out += "labels";
    for (uint32_t a : sorted_keys(d.labels)) out += core::fmt(" %08x", a);
    out += "\n";
    for (const Func* f : d.funcs) {
        out += core::fmt("func %08x [%08x,%08x) insns %d%s\n", f->entry, f->start, f->end, int(f->insns.size()),
                         f->indirect ? " indirect" : "");
        // Runs of consecutive decoded words.
        std::vector<uint32_t> pcs = sorted_keys(f->insns);
        out += "  code";
        if (pcs.empty()) out += " -";
        // Both ends of a run are inclusive, unlike the half-open interval above: words 100000,
        // 100004 and 10000c print as 00100000-00100004 0010000c-0010000c.
        for (size_t i = 0; i < pcs.size();) {
            size_t j = i;
            while (j + 1 < pcs.size() && pcs[j + 1] == pcs[j] + 4) ++j;
            out += core::fmt(" %08x-%08x", pcs[i], pcs[j]);
            i = j + 1;
        }
        out += "\n";
        list(out, "labels", sorted_keys(f->labels));
        list(out, "exits", sorted_keys(f->exits));
        list(out, "slots", sorted_keys(f->delay_slots));
    }
    return out;
}

}  // namespace recomp::mips
