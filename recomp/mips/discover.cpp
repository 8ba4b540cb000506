// The heart of function discovery: the R5900 hooks, the well-formed word
// test, the control-flow walk over one function's interval and the filling
// of one function record from its entry and the labels known elsewhere.
#include <algorithm>

#include "core/coldsort/coldsort.h"
#include "ps2/r5900/r5900.h"
#include "recomp/mips/mips_discover.h"

namespace recomp::mips {

// ---------------------------------------------------------------------------
// Address tables.

namespace {

// The mask must be a power of two minus one, so that the AND yields an index inside the table.
inline size_t slot_of(uint32_t v, size_t mask) { return size_t((v * 0x9E3779B1u) ^ (v >> 15)) & mask; }

}  // namespace

template <class V>
void Addr_Table<V>::clear() {
    keys.clear();
    vals.clear();
    used = 0;
    has_hole = false;
}

template <class V>
V* Addr_Table<V>::insert(uint32_t k, bool& fresh) {
    // A slot holding HOLE reads as free, so this one key can never be stored in a slot and lives
    // in has_hole and hole_val instead.
    if (k == HOLE) {
        fresh = !has_hole;
        has_hole = true;
        return &hole_val;
    }
    // Growing before the probe keeps at least half the slots free, which is what ends every probe
    // loop. With 16 slots and 8 keys, (8 + 1) * 2 = 18 exceeds 16, so the table doubles to 32.
    // Since this may move vals, a pointer from an earlier insert must not be kept across another
    // one.
    if ((used + 1) * 2 > keys.size()) {
        size_t cap = keys.empty() ? 16 : keys.size() * 2;
        std::vector<uint32_t> old_keys(cap, HOLE);
        std::vector<V> old_vals(KEYS_ONLY ? 0 : cap);
        old_keys.swap(keys);
        old_vals.swap(vals);
        size_t mask = cap - 1;
        // After the swaps old_keys holds the former contents. Its keys are distinct, so
        // reinsertion looks only for a free slot and compares nothing.
        for (size_t j = 0; j < old_keys.size(); ++j) {
            if (old_keys[j] == HOLE) continue;
            size_t i = slot_of(old_keys[j], mask);
            while (keys[i] != HOLE) i = (i + 1) & mask;
            keys[i] = old_keys[j];
            if constexpr (!KEYS_ONLY) vals[i] = old_vals[j];
        }
    }
    size_t mask = keys.size() - 1;
    size_t i = slot_of(k, mask);
    while (keys[i] != HOLE) {
        if (keys[i] == k) {
            fresh = false;
            // A set has no values, so hole_val serves as a non-null result for any member.
            if constexpr (KEYS_ONLY) return &hole_val;
            else return &vals[i];
        }
        i = (i + 1) & mask;
    }
    keys[i] = k;
    ++used;
    fresh = true;
    if constexpr (KEYS_ONLY) return &hole_val;
    else return &vals[i];
}

template <class V>
const V* Addr_Table<V>::lookup(uint32_t k) const {
    if (k == HOLE) return has_hole ? &hole_val : nullptr;
    // Without this test the mask of an empty table would wrap around and the probe would read past
    // the vector.
    if (keys.empty()) return nullptr;
    size_t mask = keys.size() - 1;
    size_t i = slot_of(k, mask);
    while (keys[i] != HOLE) {
        if (keys[i] == k) {
            if constexpr (KEYS_ONLY) return &hole_val;
            else return &vals[i];
        }
        i = (i + 1) & mask;
    }
    return nullptr;
}

// The member bodies are visible only in this source, so a table with another value type needs its
// own instantiation here.
template struct Addr_Table<No_Value>;
template struct Addr_Table<Flow>;

namespace {

std::vector<uint32_t> sort_u32(std::vector<uint32_t> v) {
    core::coldsort::sort(std::span<uint32_t>(v));
    return v;
}

}  // namespace

std::vector<uint32_t> sorted_keys(const U32_Set& s) {
    std::vector<uint32_t> v;
    v.reserve(s.size());
    s.each([&](uint32_t k) { v.push_back(k); });
    return sort_u32(std::move(v));
}

// Takes the addresses from the Flow records, so each must be stored under its own pc, as walk
// does.
std::vector<uint32_t> sorted_keys(const Flow_Map& m) {
    std::vector<uint32_t> v;
    v.reserve(m.size());
    m.each([&](const Flow& f) { v.push_back(f.pc); });
    return sort_u32(std::move(v));
}

// ---------------------------------------------------------------------------
// The R5900 hooks: the shared decoder's flow classes, except that ERET is an
// ordinary instruction here that ends a path.

namespace {

Flow r5900_decode(uint32_t pc, uint32_t word) {
    namespace r = ps2::r5900;
    r::Inst in = r::decode(pc, word);
    Flow f;
    f.pc = pc;
    f.word = word;
    f.target = in.target;
    f.rs = in.rs;
    f.eret = in.op == r::ERET;
    switch (in.flow) {
    case r::Flow::None: f.kind = Flow_Kind::Plain; break;
    case r::Flow::Branch: f.kind = Flow_Kind::Cond_Branch; break;
    case r::Flow::Jump: f.kind = Flow_Kind::Jump; break;
    case r::Flow::Call: f.kind = Flow_Kind::Jump_Link; break;
    case r::Flow::Jump_Reg: f.kind = Flow_Kind::Jump_Reg; break;
    case r::Flow::Call_Reg: f.kind = Flow_Kind::Jump_Link_Reg; break;
    case r::Flow::Invalid: f.kind = Flow_Kind::Invalid; break;
    // ERET becomes Plain with eret set: it gets no delay slot, and walk tests the flag to end the
    // path.
    case r::Flow::Exception: f.kind = f.eret ? Flow_Kind::Plain : Flow_Kind::Trap; break;
    }
    return f;
}

}  // namespace

const Isa R5900_ISA = {r5900_decode, true};

// ---------------------------------------------------------------------------

bool readable(const Image& image, uint32_t a) {
    if (a < image.base || (a & 3)) return false;
    // The sum is made in 64 bits so that an offset near 4 GiB cannot wrap and pass the size test.
    return uint64_t(a - image.base) + 4 <= image.mem.size();
}

// Does no bounds check: the caller must have established readable(image, a).
uint32_t word_at(const Image& image, uint32_t a) {
    const uint8_t* p = image.mem.data() + (a - image.base);
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// Each case lists the function codes that ignore the same fields. Shifts by a constant ignore rs,
// three-register operations ignore sa, and JR uses rs alone. The all-zero word is a shift with rs
// 0, so a NOP passes.
bool well_formed(uint32_t w) {
    if (w >> 26) return true;
    uint32_t rs = (w >> 21) & 31, rt = (w >> 16) & 31, rd = (w >> 11) & 31, sa = (w >> 6) & 31;
    switch (w & 63) {
    case 0: case 2: case 3: case 56: case 58: case 59: case 60: case 62: case 63:
        return rs == 0;
    case 4: case 6: case 7: case 10: case 11: case 20: case 22: case 23:
    case 32: case 33: case 34: case 35: case 36: case 37: case 38: case 39:
    case 42: case 43: case 44: case 45: case 46: case 47:
        return sa == 0;
    case 8: return rt == 0 && rd == 0 && sa == 0;
    case 9: return rt == 0;
    case 16: case 18: return rs == 0 && rt == 0 && sa == 0;
    case 17: case 19: return rt == 0 && rd == 0 && sa == 0;
    default: return true;
    }
}

// ADDIU and DADDIU differ only in bit 30 of the word, which the OR sets for both. For 0x27BDFFE0
// the upper half 0x27BD becomes 0x67BD and bit 15 marks the immediate -32 as negative, so the
// result is true.
bool stack_alloc(uint32_t w) { return ((w >> 16) | 0x4000) == 0x67BD && (w & 0x8000); }

bool fetch(const Image& image, uint32_t a, Flow& out) {
    if (!readable(image, a)) {
        out = Flow{};
        return false;
    }
    uint32_t w = word_at(image, a);
    out = R5900_ISA.decode(a, w);
    // Here, unlike for an unreadable address, out keeps the decoded Flow although the result is
    // false.
    if (out.kind == Flow_Kind::Invalid) return false;
    return well_formed(w);
}

// The caller owns the result and releases it with func_free.
Func* func_make(uint32_t entry, uint32_t start, uint32_t end) {
    Func* f = new Func;
    f->entry = entry;
    f->start = start;
    f->end = end;
    f->labels.add(entry);
    return f;
}

void func_free(Func* f) { delete f; }

// ---------------------------------------------------------------------------

void walk(const Isa& isa, const Image& image, Func& f, std::vector<uint32_t>& work, U32_Set& seen) {
    auto inside = [&](uint32_t a) { return a >= f.start && a < f.end; };
    while (!work.empty()) {
        uint32_t pc = work.back();
        work.pop_back();
        for (;;) {
            // Stopping at a seen address ends loops and joins paths that were already walked.
            if (!inside(pc) || seen.has(pc) || !readable(image, pc)) break;
            seen.add(pc);
            Flow r = isa.decode(pc, word_at(image, pc));
            // Stored before the kind is tested, so an invalid word that ends a path is still in
            // insns.
            f.insns.put(pc, r);
            if (r.kind == Flow_Kind::Invalid) break;
            if (r.kind == Flow_Kind::Plain || r.kind == Flow_Kind::Trap) {
                if (r.eret) break;
                pc += 4;
                continue;
            }
            uint32_t d = pc + 4;
            // The slot is recorded but not marked seen, so a jump straight to it can still be
            // walked as a path of its own.
            if (inside(d) && !f.insns.has(d) && readable(image, d)) f.insns.put(d, isa.decode(d, word_at(image, d)));
            f.delay_slots.add(d);
            if (r.kind == Flow_Kind::Cond_Branch || r.kind == Flow_Kind::Jump) {
                if (inside(r.target)) {
                    f.labels.add(r.target);
                    work.push_back(r.target);
                } else {
                    f.exits.add(r.target);
                }
                if (r.kind == Flow_Kind::Jump) break;
                // The untaken path resumes after the delay slot: a branch at 0x100 has its slot at
                // 0x104 and continues at 0x108.
                pc += 8;
            } else if (r.kind == Flow_Kind::Jump_Link || r.kind == Flow_Kind::Jump_Link_Reg) {
                // A call is expected to return behind its delay slot. Its target goes into neither
                // labels nor exits.
                pc += 8;
            } else {
                // JR through register 31 is taken as a return; through another register the
                // targets are unknown.
                if (r.rs != 31) f.indirect = true;
                break;
            }
        }
        // A path ended by a jump or return leaves pc on that instruction, so equality means the
        // code ran on into end.
        if (pc == f.end) f.exits.add(f.end);
    }
}

void discover(const Isa& isa, const Image& image, Func& f, std::span<const uint32_t> known) {
    auto first = std::lower_bound(known.begin(), known.end(), f.start);
    auto last = std::lower_bound(first, known.end(), f.end);
    std::vector<uint32_t> inside(first, last);
    // Taken before the filter below, so labels it drops still prevent the whole-interval sweep.
    bool had_known = !inside.empty();

    if (f.start != f.entry && !inside.empty()) {
        // Only the labels the entry reaches belong to a function entered in
        // the middle of its interval.
        Func* scratch = func_make(f.entry, f.start, f.end);
        std::vector<uint32_t> work{f.entry};
        U32_Set seen;
        walk(isa, image, *scratch, work, seen);
        // After an indirect jump the reach of the entry is unknown, and all known labels stay.
        if (!scratch->indirect) {
            std::erase_if(inside, [&](uint32_t a) { return !seen.has(a) && !scratch->delay_slots.has(a); });
        }
        func_free(scratch);
    }

    std::vector<uint32_t> work;
    work.reserve(inside.size() + 1);
    work.push_back(f.entry);
    for (uint32_t a : inside) {
        work.push_back(a);
        f.labels.add(a);
    }
    U32_Set seen;
    walk(isa, image, f, work, seen);

    if (f.indirect && !had_known) {
        // A register jump with no known labels: the whole interval is taken
        // as code and every instruction may be a jump target.
        for (uint64_t a = f.start; a < f.end; a += 4) {
            uint32_t x = uint32_t(a);
            if (!seen.has(x) && !f.delay_slots.has(x)) work.push_back(x);
        }
        // Reusing seen adds only what the first walk missed.
        walk(isa, image, f, work, seen);
        f.insns.each([&](const Flow& r) {
            if (!f.delay_slots.has(r.pc)) f.labels.add(r.pc);
        });
    }

    // Code entering at a delay slot runs that instruction and goes on behind it, so d + 4 must be
    // a label too. Ascending order carries this along adjacent slots: a label at 0x104 adds 0x108,
    // and if that is also a slot, 0x10C follows.
    for (uint32_t d : sorted_keys(f.delay_slots))
        if (f.labels.has(d)) f.labels.add(d + 4);
}

}  // namespace recomp::mips
