// The per-module passes of discovery: where functions begin (entries from
// calls, pointers, returns and tables of code pointers), which addresses
// inside functions are jump targets (tables in data, switch tables, and the
// removal of labels that point at data), and the split of the range into
// functions with the functions that turn out to be data dropped.
#include <algorithm>
#include <unordered_map>

#include "core/coldsort/coldsort.h"
#include "recomp/mips/discover_internal.h"

namespace recomp::mips {

namespace {

// The mask leaves out bits 21 to 25, so a jump through whatever register matches, while a word
// with another nonzero field, such as a hint, does not.
inline bool plain_jr(uint32_t w) { return (w & 0xFC1FFFFF) == 8; }

// Members of a sorted list that are <= v.
size_t count_le(std::span<const uint32_t> s, uint32_t v) {
    // Over sorted function starts the count names the interval that holds v: a count k means s[k -
    // 1] <= v < s[k], and 0 means v lies before the first start. With {0x1000, 0x2000}, both
    // 0x1000 and 0x1FFC give 1.
    return size_t(std::upper_bound(s.begin(), s.end(), v) - s.begin());
}

Flow decode_at(const Isa& isa, const Image& image, uint32_t a) { return isa.decode(a, word_at(image, a)); }

// Accepts ADDIU, LUI, LW, LD and the DADDU form that serves as a register move; pointer_entries
// gives up at other words that come before the stack allocation.
bool preamble(uint32_t w) {
    uint32_t op = op_of(w);
    return op == 9 || op == 15 || op == 35 || op == 55 || (op == 0 && (w & 63) == 0x2D);
}

}  // namespace

// ---------------------------------------------------------------------------
// Entry passes.

// Candidates inside the range that begin like functions: a stack allocation
// within four words, behind nothing but preamble instructions.
void pointer_entries(const Isa& isa, const Image& image, Module& m, const U32_Set& candidates) {
    candidates.each([&](uint32_t c) {
        if (c < m.lo || c >= m.hi || in_delay_slot(isa, image, c) || !readable(image, c)) return;
        for (uint32_t k = 0; k < 4; ++k) {
            uint32_t a = c + 4 * k;
            if (!readable(image, a)) return;
            uint32_t w = word_at(image, a);
            if (stack_alloc(w)) {
                m.entries.add(c);
                return;
            }
            // The fourth word has to be the allocation itself, so at most three preamble words go
            // before it: LUI, ADDIU, allocation succeeds at k = 2, while four preamble words fail.
            if (k == 3 || !preamble(w)) return;
        }
    });
}

// Code that follows a return, past its delay slot and any zero padding.
void return_boundaries(const Image& image, Module& m) {
    std::vector<uint32_t> found;
    for (uint64_t s = m.lo; s + 8 < m.hi; s += 4) {
        uint32_t a = uint32_t(s);
        if (!readable(image, a) || word_at(image, a) != 0x03E00008) continue;
        // Starting at s + 8 skips the delay slot unread. With the return at 0x1000 and zeros at
        // 0x1008 and 0x100C, t stops at 0x1010; padding that runs to m.hi yields no entry.
        uint64_t t = s + 8;
        while (t < m.hi && readable(image, uint32_t(t)) && word_at(image, uint32_t(t)) == 0) t += 4;
        if (t < m.hi && readable(image, uint32_t(t))) found.push_back(uint32_t(t));
    }
    for (uint32_t t : found)
        if (!m.entries.has(t)) {
            // A boundary is an entry whose sole evidence is the return before it. jump_tables,
            // reached_code and drop_data give these less weight, so an address that is already an
            // entry must not be marked as one.
            m.entries.add(t);
            m.boundary.add(t);
        }
}

// return_boundaries has to run last, because it marks just the addresses that the given entries,
// the pointers and the calls have not supplied. The given entries come from the whole image, so
// m.entries is not limited to the module's range.
void module_entries(const Isa& isa, const Image& image, Module& m, const U32_Set& entries, const U32_Set& candidates) {
    m.entries = entries;
    m.boundary.clear();
    pointer_entries(isa, image, m, candidates);
    m.call_targets.each([&](uint32_t t) { m.entries.add(t); });
    return_boundaries(image, m);
}

// Accepts w as the start of a thunk when the code before it ends in a jump out of the interval or
// through a register, and a walk from w meets no call, invalid word or use of the stack pointer
// and does not lead back into the interval.
bool thunk_body(const Isa& isa, const Image& image, const Module& m, uint32_t w, uint32_t istart, uint32_t iend) {
    uint32_t c = w;
    for (int n = 0; n < 16 && readable(image, c - 4) && word_at(image, c - 4) == 0; ++n) c -= 4;

    // The transfer that ends the code before the zero words.
    if (!readable(image, c - 8)) return false;
    uint32_t at;
    // The transfer is either two words before the zeros, with its delay slot between, or directly
    // before them, with the first zero as its slot. For w = 0x2010 behind two zero words, c is
    // 0x2008 and the transfer is looked for at 0x2000, then at 0x2004.
    if (has_delay_slot(decode_at(isa, image, c - 8).kind)) {
        at = c - 8;
    } else if (c < w && readable(image, c - 4) && has_delay_slot(decode_at(isa, image, c - 4).kind)) {
        at = c - 4;
    } else {
        return false;
    }
    // A transfer in the delay slot of another does not read as code, so it proves no end.
    if (readable(image, at + 4) && has_delay_slot(decode_at(isa, image, at + 4).kind)) return false;
    Flow jw = decode_at(isa, image, at);
    bool tail = (jw.kind == Flow_Kind::Jump && (jw.target < istart || jw.target >= iend) && jw.target >= m.lo &&
                 jw.target < m.hi) ||
                (plain_jr(jw.word) && jw.rs != 0);
    if (!tail) return false;

    Func* f = func_make(w, w, iend);
    std::vector<uint32_t> work{w};
    U32_Set seen;
    walk(isa, image, *f, work, seen);
    bool ok = !f->insns.empty();
    // The test includes iend, so a body that leaves to the start of the next function is refused,
    // as is one that goes back to the code before w. Refusals set ok instead of returning, so that
    // func_free is reached.
    f->exits.each([&](uint32_t x) {
        if (x >= istart && x <= iend) ok = false;
    });
    f->delay_slots.each([&](uint32_t d) {
        const Flow* r = f->insns.find(d);
        if (r && has_delay_slot(r->kind)) ok = false;
    });
    f->insns.each([&](const Flow& r) {
        if (r.kind == Flow_Kind::Jump_Link || r.kind == Flow_Kind::Jump_Link_Reg || r.kind == Flow_Kind::Invalid) ok = false;
        if (r.kind == Flow_Kind::Jump_Reg && (!plain_jr(r.word) || r.rs == 0)) ok = false;
        // The low 26 bits of a J are its target, and reading register fields there would refuse
        // jumps because of their address. Elsewhere a field holding 29, the stack pointer, refuses
        // the body.
        if (r.kind != Flow_Kind::Jump) {
            uint32_t op = op_of(r.word);
            if (rs_of(r.word) == 29 || rt_of(r.word) == 29 || ((op == 0 || op == 28) && rd_of(r.word) == 29)) ok = false;
        }
    });
    func_free(f);
    return ok;
}

void vtable_entries(const Isa& isa, const Image& image, Module& m, std::span<const Mixed_Table> tables) {
    // Entries outside the module (call targets past its code) bound no
    // interval of it: an interval reaching past the module would have the
    // indirect-jump check sweep memory the image does not hold.
    std::vector<uint32_t> es = sorted_keys(m.entries);
    std::erase_if(es, [&](uint32_t e) { return e < m.lo || e >= m.hi; });
    std::vector<uint32_t> collected;
    // Whether the function of interval k jumps through a register, by k.
    std::vector<std::pair<size_t, bool>> indirect_memo;
    // Several groups of table words can fall into the same interval, so the answer is kept by k
    // and the interval is discovered once.
    auto jumps_indirect = [&](size_t k, uint32_t istart, uint32_t iend) {
        for (auto& [kk, v] : indirect_memo)
            if (kk == k) return v;
        Func* f = func_make(istart, istart, iend);
        discover(isa, image, *f, {});
        bool v = f->indirect;
        func_free(f);
        indirect_memo.push_back({k, v});
        return v;
    };

    for (const Mixed_Table& t : tables) {
        size_t i = 0;
        while (i < t.words.size()) {
            // Consecutive words in the same interval form a group [i, j). With es {0x1000,
            // 0x2000}, the words 0x1100, 0x1200 and 0x2100 make a group of two and a group of one.
            size_t k = count_le(es, t.words[i]);
            size_t j = i + 1;
            while (j < t.words.size() && count_le(es, t.words[j]) == k) ++j;
            uint32_t istart = k > 0 ? es[k - 1] : m.lo;
            uint32_t iend = k < es.size() ? es[k] : m.hi;

            bool usable = true;
            if (k > 0 && j - i >= 2 && jumps_indirect(k, istart, iend)) {
                // The function's own jump table when its code loads the
                // table's address.
                U32_Set loads;
                // Asks for addresses within this group's slots alone: for a table at 0x5000 with i
                // = 2 and j = 5, from 0x5008 up to 0x5014. One hit makes the words switch cases,
                // not entries.
                address_constants(isa, image, istart, iend, t.start + uint32_t(4 * i), t.start + uint32_t(4 * j), loads);
                usable = loads.empty();
            }
            if (usable) {
                for (size_t n = i; n < j; ++n) {
                    uint32_t w = t.words[n];
                    // Words already known as jump targets are cases inside a function, so
                    // table_labels and jump_tables must run before this pass.
                    if (w < m.lo || w >= m.hi || m.entries.has(w) || m.table_labels.has(w)) continue;
                    if (thunk_body(isa, image, m, w, istart, iend)) collected.push_back(w);
                }
            }
            i = j;
        }
    }
    for (uint32_t w : collected) m.entries.add(w);
}

// ---------------------------------------------------------------------------
// Label passes.

namespace {

bool end_of_code(const Isa& isa, const Image& image, uint32_t a) {
    uint32_t w = word_at(image, a);
    Flow r = isa.decode(a, w);
    // The mask test matches BEQ of register 0 with itself and a negative offset, an unconditional
    // backward branch. Forward ones, and jumps through registers other than 31, do not count as an
    // end.
    return r.kind == Flow_Kind::Jump || (r.kind == Flow_Kind::Jump_Reg && r.rs == 31) || (w & 0xFFFF8000) == 0x10008000;
}

bool absent_or_end(const Isa& isa, const Image& image, uint32_t a) {
    return !readable(image, a) || end_of_code(isa, image, a);
}

}  // namespace

void table_labels(const Isa& isa, const Image& image, Module& m, const U32_Set& pointers,
                  std::span<const Pointer_Pair> pairs) {
    pointers.each([&](uint32_t p) {
        if (p < m.lo || p >= m.hi) return;
        if (m.entries.has(p)) {
            m.table_labels.add(p);
            return;
        }
        // Counts zero words directly before p, up to five. Five are accepted as padding whatever
        // lies before them.
        int z = 0;
        while (z < 5 && readable(image, p - 4 * (z + 1)) && word_at(image, p - 4 * (z + 1)) == 0) ++z;
        bool label;
        if (z == 5) {
            label = true;
        } else if (z == 0) {
            // Without padding, p - 4 is the delay slot, so the transfer has to be at p - 8.
            label = absent_or_end(isa, image, p - 8);
        } else {
            // w is the word before the padding: either the transfer itself, with the first zero as
            // its slot, or the slot of a transfer at w - 4. For p = 0x1010 and z = 2 the addresses
            // tried are 0x1004 and 0x1000.
            uint32_t w = p - 4 * uint32_t(z + 1);
            label = absent_or_end(isa, image, w) || absent_or_end(isa, image, w - 4);
        }
        if (label) m.table_labels.add(p);
    });

    std::vector<uint32_t> es = sorted_keys(m.entries);
    for (const Pointer_Pair& pr : pairs) {
        if (pr.a < m.lo || pr.a >= m.hi || pr.b < m.lo || pr.b >= m.hi) continue;
        // Neighbouring words that point into one function suggest a switch table, so both become
        // labels without a look at the code before them. With entries 0x1000 and 0x2000, the pair
        // 0x1100, 0x1F00 passes and 0x1100, 0x2100 does not.
        if (es.empty() || count_le(es, pr.a) == count_le(es, pr.b) || m.entries.has(pr.a) || m.entries.has(pr.b)) {
            m.table_labels.add(pr.a);
            m.table_labels.add(pr.b);
        }
    }
}

void jump_tables(const Image& image, Module& m) {
    std::vector<uint32_t> ls;
    // Boundary entries are left out: a function with a return in its middle would be cut there,
    // which could hide the LUI from the search or end the table at a case beyond the cut.
    m.entries.each([&](uint32_t e) {
        if (!m.boundary.has(e)) ls.push_back(e);
    });
    core::coldsort::sort(std::span<uint32_t>(ls));

    for (uint64_t s64 = m.lo; s64 + 4 <= m.hi; s64 += 4) {
        uint32_t s = uint32_t(s64);
        if (!readable(image, s)) continue;
        uint32_t jr = word_at(image, s);
        uint8_t reg = uint8_t(rs_of(jr));
        if (!plain_jr(jr) || reg == 0 || reg == 31) continue;
        size_t idx = count_le(ls, s);
        uint32_t fn_lo = idx > 0 ? ls[idx - 1] : m.lo;
        uint32_t fn_hi = idx < ls.size() ? ls[idx] : m.hi;

        // Works backward from the jump: an LW supplies the target, and an ADDU or DADDU supplies
        // the address it loads from. Both must lie in the straight run before the jump, so these
        // searches cover eight words and stop at transfers.
        Def load = find_def(image, fn_lo, s, reg, 8, true);
        if (!load.found || op_of(load.word) != 35) continue;
        Def add = find_def(image, fn_lo, load.at, uint8_t(rs_of(load.word)), 8, true);
        if (!add.found || op_of(add.word) != 0 || ((add.word & 0x7FF) != 0x21 && (add.word & 0x7FF) != 0x2D)) continue;

        // The table's address: a LUI, or a LUI and an ADDIU, feeding one of
        // the addition's operands.
        bool have = false;
        uint32_t table = 0;
        for (uint32_t r : {rs_of(add.word), rt_of(add.word)}) {
            if (have || r == 0) continue;
            // The base may be set well before the jump, ahead of intervening branches, so this
            // search spans 256 words and passes over transfers.
            Def d3 = find_def(image, fn_lo, add.at, uint8_t(r), 256, false);
            if (!d3.found) continue;
            uint32_t op3 = op_of(d3.word);
            if (op3 == 15) {
                table = (d3.word << 16) + uint32_t(simm(load.word));
                have = true;
            } else if ((op3 == 9 || op3 == 25) && rs_of(d3.word) != 0) {
                Def d4 = find_def(image, fn_lo, d3.at, uint8_t(rs_of(d3.word)), 256, false);
                if (d4.found && op_of(d4.word) == 15) {
                    // Shifting the LUI word left by 16 leaves its immediate in the upper half; the
                    // other two parts are signed. LUI 0x0035, ADDIU -0x7F00 and a load offset of 0
                    // give 0x00348100.
                    table = (d4.word << 16) + uint32_t(simm(d3.word)) + uint32_t(simm(load.word));
                    have = true;
                }
            }
        }
        if (!have || (table & 3) || !in_writable_code(image, table)) continue;
        // The table's length is inferred from its contents: it ends at the first word that is
        // misaligned or outside the function. For a function from 0x1000 to 0x1800, the words
        // 0x1040, 0x1088, 0x2000 give two labels.
        for (uint32_t i = 0; i < 1024; ++i) {
            uint32_t a = table + 4 * i;
            if (!readable(image, a)) break;
            uint32_t v = word_at(image, a);
            if ((v & 3) || v < fn_lo || v >= fn_hi) break;
            m.table_labels.add(v);
        }
    }
}

U32_Set reached_code(const Isa& isa, const Image& image, const Module& m) {
    std::vector<uint32_t> work;
    // Boundary entries do not start a walk; otherwise data behind a return would count as reached
    // and keep its labels.
    m.entries.each([&](uint32_t e) {
        if (!m.boundary.has(e)) work.push_back(e);
    });
    m.table_labels.each([&](uint32_t t) { work.push_back(t); });

    // Slots stay apart until the walk is over. Put into seen at once, they would stop a path that
    // branches straight to a delay slot, and the code after it would be missed.
    U32_Set seen, slots;
    while (!work.empty()) {
        uint32_t pc = work.back();
        work.pop_back();
        for (;;) {
            if (pc < m.lo || pc >= m.hi || seen.has(pc) || !readable(image, pc)) break;
            seen.add(pc);
            Flow r = isa.decode(pc, word_at(image, pc));
            if (r.kind == Flow_Kind::Invalid) break;
            if (r.kind == Flow_Kind::Plain || r.kind == Flow_Kind::Trap) {
                if (r.eret) break;
                pc += 4;
                continue;
            }
            slots.add(pc + 4);
            if (r.kind == Flow_Kind::Cond_Branch || r.kind == Flow_Kind::Jump || r.kind == Flow_Kind::Jump_Link)
                work.push_back(r.target);
            // J and JR end the path here; conditional branches and calls continue past the slot.
            if (r.kind == Flow_Kind::Jump || r.kind == Flow_Kind::Jump_Reg) break;
            pc += 8;
        }
    }
    slots.each([&](uint32_t d) { seen.add(d); });
    return seen;
}

namespace {

// Whether the code at a label in a writable code section reads as a short,
// self-contained run of instructions rather than data.
bool short_code_run(const Image& image, const Module& m, uint32_t x) {
    uint32_t a = x;
    for (int n = 0;;) {
        Flow r;
        if (!fetch(image, a, r)) return false;
        if (r.kind == Flow_Kind::Jump_Link || r.kind == Flow_Kind::Jump_Link_Reg || r.kind == Flow_Kind::Trap) return false;
        if (has_delay_slot(r.kind)) {
            Flow d;
            if (!fetch(image, a + 4, d)) return false;
            if (has_delay_slot(d.kind) || d.kind == Flow_Kind::Trap) return false;
            if (r.kind == Flow_Kind::Cond_Branch) {
                // These words are the coprocessor opcodes 16 to 18. Other branches must land
                // between x and x + 255, which rules out loops back to before the label.
                bool cop = r.word >= 0x40000000 && r.word < 0x4C000000;
                if (cop || r.target < x || r.target - x > 255 || n >= 63) return false;
                ++n;
                // The slot is taken as the next instruction, so it counts toward n too. With the
                // limit of 63 steps, the closing jump can be at most the 64th instruction.
                a += 4;
                continue;
            }
            if (r.kind == Flow_Kind::Jump) return r.target >= m.lo && r.target < m.hi;
            return r.rs == 31;
        }
        if (n > 62) return false;
        ++n;
        a += 4;
    }
}

}  // namespace

void drop_data_labels(const Image& image, const Module& m, const U32_Set& reached, U32_Set& labels) {
    U32_Set dropped;
    labels.each([&](uint32_t x) {
        // labels covers the whole image while reached describes this module alone, so labels
        // elsewhere must pass through untouched.
        if (x < m.lo || x >= m.hi) return;
        if (reached.has(x) || m.table_labels.has(x) || !in_writable_code(image, x) || entry_like(image, x)) return;
        if (!short_code_run(image, m, x)) dropped.add(x);
    });
    if (dropped.empty()) return;
    U32_Set kept;
    labels.each([&](uint32_t x) {
        if (!dropped.has(x)) kept.add(x);
    });
    labels = std::move(kept);
}

// ---------------------------------------------------------------------------
// Module building.

namespace {

// One function per module entry, each up to the next. A split after merges
// rediscovers only the functions whose interval changed (the others come out
// the same) and frees what is left of the previous split.
std::vector<Func*> split_module(const Isa& isa, const Image& image, const Module& m, std::span<const uint32_t> ms,
                                std::span<const uint32_t> ls, std::vector<Func*>& prev) {
    std::vector<Func*> main;
    main.reserve(ms.size());
    // ms and prev must both ascend by entry, since p moves forward without going back. A function
    // of prev is either moved into main or freed, so none is owned twice.
    size_t p = 0;
    for (size_t i = 0; i < ms.size(); ++i) {
        uint32_t end = i + 1 < ms.size() ? ms[i + 1] : m.hi;
        while (p < prev.size() && prev[p]->entry < ms[i]) func_free(prev[p++]);
        if (p < prev.size() && prev[p]->entry == ms[i] && prev[p]->end == end) {
            main.push_back(prev[p++]);
            continue;
        }
        Func* f = func_make(ms[i], ms[i], end);
        discover(isa, image, *f, ls);
        main.push_back(f);
    }
    while (p < prev.size()) func_free(prev[p++]);
    prev.clear();
    return main;
}

}  // namespace

Built build_module(const Isa& isa, const Image& image, const Module& m, const U32_Set& labels,
                   const U32_Set& call_targets) {
    Built b;
    std::vector<uint32_t> ms;
    m.entries.each([&](uint32_t e) {
        if (e >= m.lo && e < m.hi) ms.push_back(e);
    });
    core::coldsort::sort(std::span<uint32_t>(ms));
    std::vector<uint32_t> ls = sorted_keys(labels);

    std::vector<Func*> prev;
    for (;;) {
        std::vector<Func*> main = split_module(isa, image, m, ms, ls, prev);

        std::vector<uint32_t> merges;
        for (size_t i = 0; i + 1 < main.size(); ++i) {
            const Func& f = *main[i];
            const Func& g = *main[i + 1];
            // A call target stays a function of its own even when the function before it jumps
            // into its middle.
            if (call_targets.has(g.entry)) continue;
            bool into = false;
            f.exits.each([&](uint32_t x) {
                // An exit to g.entry itself is a plain jump to another function and does not
                // merge. With g from 0x1100 to 0x1200, an exit to 0x1140 does.
                if (x > g.entry && x < g.end) into = true;
            });
            if (into) merges.push_back(g.entry);
        }
        if (merges.empty()) {
            b.main = std::move(main);
            break;
        }
        U32_Set gone;
        for (uint32_t e : merges) {
            b.merged.add(e);
            gone.add(e);
        }
        // Removing the entry lets the function before it reach to the next one. A round with
        // merges shortens ms, so the loop ends.
        std::erase_if(ms, [&](uint32_t e) { return gone.has(e); });
        std::vector<Func*> keep;
        for (Func* f : main) {
            if (gone.has(f->entry)) func_free(f);
            else keep.push_back(f);
        }
        // A kept function whose end has now moved is freed by split_module, not here.
        prev = std::move(keep);
    }

    // A function for every address inside the range that a function leaves
    // to, in the interval of the function that holds it.
    U32_Set covered;
    for (uint32_t e : ms) covered.add(e);
    // Merged entries no longer split the range, but they still get a function that starts at their
    // address.
    std::vector<uint32_t> work = sorted_keys(b.merged);
    for (const Func* f : b.main)
        for (uint32_t x : sorted_keys(f->exits)) work.push_back(x);
    while (!work.empty()) {
        uint32_t s = work.back();
        work.pop_back();
        if (covered.has(s) || s < m.lo || s >= m.hi || (s & 3)) continue;
        covered.add(s);
        size_t k = count_le(ms, s);
        uint32_t start = k > 0 ? ms[k - 1] : m.lo;
        uint32_t end = k < ms.size() ? ms[k] : m.hi;
        // The new function may use the whole interval, including code before s, so its
        // instructions can overlap those of the function that holds s.
        Func* f = func_make(s, start, end);
        discover(isa, image, *f, ls);
        b.extra.push_back(f);
        for (uint32_t x : sorted_keys(f->exits)) work.push_back(x);
    }
    return b;
}

std::vector<Func*> drop_data(const Module& m, Built& b) {
    U32_Set dropped;
    for (const Func* f : b.main) {
        bool data = false;
        f->insns.each([&](const Flow& r) {
            // A malformed word with opcode 0 marks the function as data even when something calls
            // it.
            if (op_of(r.word) == 0 && !well_formed(r.word)) data = true;
        });
        // The signs below are weaker, so they count just against functions found behind a return
        // that have no indirect jump.
        if (!data && m.boundary.has(f->entry) && !f->indirect) {
            if (f->end == m.hi && f->exits.has(m.hi)) data = true;
            f->insns.each([&](const Flow& r) {
                if (r.kind == Flow_Kind::Invalid) data = true;
                if ((r.kind == Flow_Kind::Jump_Reg || r.kind == Flow_Kind::Jump_Link_Reg) && r.rs == 0) data = true;
            });
        }
        if (data) dropped.add(f->entry);
    }

    std::vector<Func*> all = std::move(b.main);
    // Positions from main_count on are the extra functions, which have their own rule for becoming
    // roots.
    size_t main_count = all.size();
    all.insert(all.end(), b.extra.begin(), b.extra.end());
    b.main.clear();
    b.extra.clear();
    if (dropped.empty()) return all;

    // Keep what the functions that are not data reach; a dropped function
    // that one of them branches to comes back.
    std::unordered_map<uint32_t, Func*> by_entry;
    for (Func* f : all) by_entry.emplace(f->entry, f);
    std::vector<uint32_t> roots;
    for (size_t i = 0; i < main_count; ++i)
        if (!dropped.has(all[i]->entry)) roots.push_back(all[i]->entry);
    // Extras that were entries before a merge are roots. Other extras survive if a retained
    // function leaves to them, directly or through further exits.
    for (size_t i = main_count; i < all.size(); ++i)
        if (b.merged.has(all[i]->entry)) roots.push_back(all[i]->entry);
    U32_Set retained;
    while (!roots.empty()) {
        uint32_t e = roots.back();
        roots.pop_back();
        auto it = by_entry.find(e);
        if (it == by_entry.end() || retained.has(e)) continue;
        retained.add(e);
        for (uint32_t x : sorted_keys(it->second->exits)) roots.push_back(x);
    }
    std::vector<Func*> out;
    for (Func* f : all) {
        // Functions not retained are freed here; the caller takes over the rest, still with main
        // functions before extras and not in address order.
        if (retained.has(f->entry)) out.push_back(f);
        else func_free(f);
    }
    return out;
}

}  // namespace recomp::mips
