// The discovery step of the generator: which ranges of the executable hold
// code, the evidence gathered across all of them (call targets, addresses
// built in code, code pointers in data), and the passes that turn each range
// into functions, in their fixed order.
#include "core/coldsort/coldsort.h"
#include "recomp/mips/discover_internal.h"

namespace recomp::mips {

// A table of ranges wins over the code_lo and code_hi pair, and both win over the sections. The
// result is not empty, ascends and has no overlaps, which discover_module needs to find the gaps
// between ranges.
Code_Ranges code_ranges(const Gen_Run& run, const Image& image) {
    Code_Ranges out;
    std::string_view table = option(run, "code_ranges");
    std::string_view code_lo = option(run, "code_lo");
    if (!table.empty() || !code_lo.empty()) {
        if (!table.empty()) {
            Table t = load_table(std::string(table), {"lo", "hi"});
            int lo_col = table_column(t, "lo"), hi_col = table_column(t, "hi");
            for (const auto& row : t.rows) out.ranges.push_back({parse_hex(row[size_t(lo_col)]), parse_hex(row[size_t(hi_col)])});
        } else {
            if (run.options.find("code_hi") == run.options.end()) fatal("%s: no %s option", run.name, "code_hi");
            out.ranges.push_back({parse_hex(code_lo), parse_hex(option(run, "code_hi"))});
        }
        if (out.ranges.empty()) fatal("%s: no code ranges", image.name);
        uint64_t prev = image.base;
        for (const Code_Range& r : out.ranges) {
            // The order of the tests matters: once r.lo is at least prev, r.hi lies above
            // image.base and the subtraction cannot wrap. Touching ranges pass. With base 0x100000
            // and 0x50000 bytes of memory, r.hi may reach 0x150000.
            if (r.lo >= r.hi || r.lo < prev || uint64_t(r.hi) - image.base > image.mem.size())
                fatal("%s: code range %08x-%08x outside the image or out of order", image.name, r.lo, r.hi);
            prev = r.hi;
        }
        out.from_sections = false;
        return out;
    }

    out.from_sections = true;
    if (const Section* text = find_section(image, ".text")) {
        const Section* unpacked = find_section(image, ".unpacked");
        const Section* s = unpacked ? unpacked : text;
        out.ranges.push_back({s->addr, s->addr + s->size});
        return out;
    }
    for (const Section& s : image.sections)
        if ((s.flags & SHF_EXEC) && !s.data.empty() && s.name != ".vutext") out.ranges.push_back({s.addr, s.addr + s.size});
    // The overlap test compares neighbours, so it needs this order.
    core::coldsort::sort_by<Code_Range>(out.ranges, [](const Code_Range& a, const Code_Range& b) { return a.lo < b.lo; });
    if (out.ranges.empty()) fatal("%s: no .text or executable section; give code_lo and code_hi", image.name);
    for (size_t i = 1; i < out.ranges.size(); ++i)
        if (out.ranges[i].lo < out.ranges[i - 1].hi)
            fatal("%s: executable sections overlap; give code_lo and code_hi", image.name);
    return out;
}

Discovery discover_module(const Gen_Run& run, const Image& image) {
    const Isa& isa = R5900_ISA;
    Code_Ranges cr = code_ranges(run, image);
    const std::vector<Code_Range>& ranges = cr.ranges;

    U32_Set calls, constants, pointers, mixed;
    std::vector<Pointer_Pair> pairs;
    std::vector<Mixed_Table> tables;
    std::span<const uint8_t> mem(image.mem);
    std::vector<U32_Set> range_calls;
    for (const Code_Range& r : ranges) {
        if (cr.from_sections) {
            data_pointers(image, r.lo, r.hi, pointers, pairs);
            mixed_words(image, r.lo, r.hi, mixed, tables);
        } else {
            // Everything of the image outside the code ranges is data.
            uint64_t from = image.base;
            // Scans the gap before each range, and the tail follows after the loop. With base
            // 0x1000 and ranges 0x2000-0x3000 and 0x5000-0x6000, the pieces are 0x1000-0x2000,
            // 0x3000-0x5000 and 0x6000 to the end.
            for (const Code_Range& g : ranges) {
                scan(mem.subspan(size_t(from - image.base), size_t(g.lo - from)), r.lo, r.hi, pointers, pairs);
                from = g.hi;
            }
            scan(mem.subspan(size_t(from - image.base)), r.lo, r.hi, pointers, pairs);
        }
        // Code in one range can build addresses in another, so every range is searched for
        // constants that land in r.
        for (const Code_Range& k : ranges) address_constants(isa, image, k.lo, k.hi, r.lo, r.hi, constants);
        range_calls.push_back(call_targets(isa, image, r.lo, r.hi));
        range_calls.back().each([&](uint32_t t) { calls.add(t); });
    }

    U32_Set entries = calls;
    entries.add(image.entry);
    if (image.unpacked_entry != 0) entries.add(image.unpacked_entry);
    // Unlike entries, which are accepted as they are, candidates still have to pass the test in
    // pointer_entries.
    U32_Set candidates = constants;
    pointers.each([&](uint32_t p) { candidates.add(p); });
    mixed.each([&](uint32_t w) {
        // Sections both writable and executable can mix data with instructions, so a word from
        // them must point at something that begins like a function.
        if (entry_like(image, w)) candidates.add(w);
    });

    Discovery out;
    out.labels = constants;
    out.lo = ranges.front().lo;
    out.hi = ranges.back().hi;
    for (size_t i = 0; i < ranges.size(); ++i) {
        Module m;
        m.lo = ranges[i].lo;
        m.hi = ranges[i].hi;
        m.call_targets = std::move(range_calls[i]);
        // The order is fixed by what the passes read: the label passes need the entries,
        // vtable_entries skips words that are table labels, and reached_code starts from the
        // entries vtable_entries added.
        module_entries(isa, image, m, entries, candidates);
        table_labels(isa, image, m, pointers, pairs);
        jump_tables(image, m);
        m.table_labels.each([&](uint32_t t) { out.labels.add(t); });
        vtable_entries(isa, image, m, tables);
        if (cr.from_sections) drop_data_labels(image, m, reached_code(isa, image, m), out.labels);
        // Takes the calls of the whole image, so a function called from another range is not
        // merged into its neighbour.
        Built b = build_module(isa, image, m, out.labels, calls);
        std::vector<Func*> funcs = drop_data(m, b);
        // drop_data puts extras after main functions. Sorting within a range is enough, because
        // the ranges themselves ascend.
        core::coldsort::sort_by<Func*>(funcs, [](Func* const& a, Func* const& b) { return a->entry < b->entry; });
        out.funcs.insert(out.funcs.end(), funcs.begin(), funcs.end());
    }
    return out;
}

// The Discovery owns its functions. Clearing the list leaves no freed pointers behind.
void discovery_free(Discovery& d) {
    for (Func* f : d.funcs) func_free(f);
    d.funcs.clear();
    d.labels.clear();
}

}  // namespace recomp::mips
