// Scanners over raw words of the image that discovery's passes rest on: the
// delay-slot test, call targets, LUI-built addresses, function preambles,
// the backward search for a register's definition, and code pointers in
// data. None of them walks control flow. Loops over addresses count in 64
// bits so that a range ending near the top of the address space ends.
#include "recomp/mips/discover_internal.h"

namespace recomp::mips {

namespace {

// True when the section's start shares its top eight address bits with the entry point: for an
// entry at 0x00100008, 0x00FFFFF0 passes and 0x01000000 does not.
bool in_window(const Image& image, const Section& s) { return (s.addr ^ image.entry) <= 0xFFFFFF; }

bool qualifies(uint32_t v, uint32_t lo, uint32_t hi) { return v >= lo && v < hi && (v & 3) == 0; }

uint32_t le32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

}  // namespace

bool in_delay_slot(const Isa& isa, const Image& image, uint32_t a) {
    if ((a & 3) || !readable(image, a - 4)) return false;
    // A stack allocation is taken as the start of a function even if the word before it decodes as
    // a transfer.
    if (readable(image, a) && stack_alloc(word_at(image, a))) return false;
    uint32_t w = word_at(image, a - 4);
    // A malformed word with opcode 0 is data, so it has no delay slot.
    if (op_of(w) == 0 && !well_formed(w)) return false;
    return has_delay_slot(isa.decode(a - 4, w).kind);
}

U32_Set call_targets(const Isa& isa, const Image& image, uint32_t start, uint32_t end) {
    U32_Set out;
    for (uint64_t i = start; i < end; i += 4) {
        uint32_t a = uint32_t(i);
        if (!readable(image, a)) continue;
        uint32_t w = word_at(image, a);
        if (w < 0x0C000000 || w > 0x0FFFFFFF) continue;
        // JAL holds a word index within the 256 MB region of its delay slot. The word 0x0C040010
        // at 0x00100000 gives 0x00100040.
        uint32_t t = ((a + 4) & 0xF0000000) | ((w & 0x03FFFFFF) << 2);
        // A call to the word after its own delay slot goes where the return would go anyway, so it
        // is no evidence of a function.
        if (t == a + 8) continue;
        // Four zero words at the target mean there is no code. An unreadable word ends the test
        // with zeros false, so a target outside the image is not refused here.
        bool zeros = true;
        for (uint32_t k = 0; k < 4 && zeros; ++k) zeros = readable(image, t + 4 * k) && word_at(image, t + 4 * k) == 0;
        if (zeros) continue;
        if (in_delay_slot(isa, image, t)) continue;
        out.add(t);
    }
    return out;
}

void address_constants(const Isa& isa, const Image& image, uint32_t start, uint32_t end, uint32_t lo, uint32_t hi,
                       U32_Set& out) {
    uint32_t value[32] = {};
    bool valid[32] = {};
    bool reset = false;
    for (uint64_t i = start; i < end; i += 4) {
        uint32_t a = uint32_t(i);
        if (!readable(image, a)) continue;
        uint32_t w = word_at(image, a), op = op_of(w);
        if (op == 15) {
            valid[rt_of(w)] = true;
            value[rt_of(w)] = w << 16;
        } else if (valid[rs_of(w)] && (op == 9 || op == 25 || op == 13)) {
            uint32_t base = value[rs_of(w)];
            // The sum is not stored back, so one addition on top of a LUI is recognised, not a
            // chain. Adding the ORI immediate equals the OR because the low half of a LUI value is
            // zero.
            uint32_t v = op == 13 ? base + (w & 0xFFFF) : base + uint32_t(simm(w));
            if ((v & 3) == 0 && v >= lo && v < hi) out.add(v);
        }
        // The clearing comes one word late, because the delay slot of a jump or call still runs
        // with the old register values.
        if (reset)
            for (bool& b : valid) b = false;
        reset = isa.has_delay_slots && (op == 2 || op == 3 || (op == 0 && ((w & 63) == 8 || (w & 63) == 9)));
    }
}

bool entry_like(const Image& image, uint32_t a) {
    if (readable(image, a) && stack_alloc(word_at(image, a))) return true;
    uint32_t e = 0;
    bool found = false;
    for (uint32_t k = 1; k <= 3 && !found; ++k) {
        uint32_t c = a + 4 * k;
        if (readable(image, c) && stack_alloc(word_at(image, c))) {
            e = c;
            found = true;
        }
    }
    if (!found) return false;
    // The words before the allocation must be a LUI preamble: LUIs, and loads
    // based on a register an earlier LUI of the preamble set.
    uint32_t bases = 0;
    for (uint32_t c = a; c != e; c += 4) {
        if (!readable(image, c)) return false;
        uint32_t w = word_at(image, c), op = op_of(w);
        if (op == 15) {
            bases |= 1u << rt_of(w);
            continue;
        }
        // The first word must be a LUI, since no base register is known before it. Later words may
        // load through registers already marked in bases.
        if (c == a) return false;
        bool load = op == 32 || op == 33 || op == 35 || op == 36 || op == 37;
        if (!load || !(bases & (1u << rs_of(w)))) return false;
    }
    return true;
}

namespace {

bool writes_reg(uint32_t w, uint8_t reg) {
    uint32_t op = op_of(w);
    switch (op) {
    case 0: {
        uint32_t fn = w & 63;
        // These functions, among them JR, SYSCALL, BREAK, SYNC and the divides, are treated as
        // writing no general register.
        if (fn == 8 || fn == 12 || fn == 13 || fn == 15 || fn == 17 || fn == 19 || fn == 26 || fn == 27) return false;
        return rd_of(w) == reg;
    }
    // Opcode 1 includes branches that link, so the whole group counts as writing register 31, like
    // JAL.
    case 1: case 3: return reg == 31;
    case 2: return false;
    case 28: return rd_of(w) == reg;
    default: break;
    }
    if (op > 60) return false;
    if ((op >= 4 && op <= 7) || (op >= 20 && op <= 23) || op == 31 || (op >= 40 && op <= 47)) return false;
    if (op == 49 || op == 51 || op == 53 || op == 54 || op == 57) return false;
    // Remaining opcodes count as writing rt. Claiming a write too many ends a search at a word
    // that callers check by opcode; missing one would let the search pass a real definition.
    return rt_of(w) == reg;
}

bool is_transfer(uint32_t w) {
    uint32_t op = op_of(w);
    if (op == 0) return (w & 63) == 8 || (w & 63) == 9;
    if (op >= 1 && op <= 7) return true;
    if (op >= 20 && op <= 23) return true;
    return (op == 16 || op == 17 || op == 18) && rs_of(w) == 8;
}

}  // namespace

Def find_def(const Image& image, uint32_t lo, uint32_t from, uint8_t reg, int limit, bool stop_at_transfers) {
    Def d;
    if (from & 3) return d;
    // The word at from itself is not examined. The signed 64-bit counter lets a search from
    // address 0 start at -4 and end at once.
    int64_t f = int64_t(from) - 4;
    for (int n = 0; n < limit && f >= int64_t(lo); ++n, f -= 4) {
        uint32_t a = uint32_t(f);
        if (!readable(image, a)) return d;
        uint32_t w = word_at(image, a);
        // Tested before the transfer check, so a call is returned as the definition of register 31
        // even when transfers stop the search.
        if (writes_reg(w, reg)) return Def{true, a, w};
        if (stop_at_transfers && is_transfer(w)) return d;
    }
    return d;
}

void scan(std::span<const uint8_t> bytes, uint32_t lo, uint32_t hi, U32_Set& pointers, std::vector<Pointer_Pair>& pairs) {
    bool prev_ok = false;
    uint32_t prev = 0;
    for (size_t o = 0; o + 4 <= bytes.size(); o += 4) {
        uint32_t v = le32(bytes.data() + o);
        bool ok = qualifies(v, lo, hi);
        if (ok) {
            pointers.add(v);
            // A run of qualifying words gives overlapping pairs: A, B, C yields (A, B) and (B, C).
            if (prev_ok) pairs.push_back({prev, v});
        }
        prev_ok = ok;
        prev = v;
    }
}

void data_pointers(const Image& image, uint32_t lo, uint32_t hi, U32_Set& pointers, std::vector<Pointer_Pair>& pairs) {
    // Without sections nothing tells code from data, so the whole memory is scanned.
    if (image.sections.empty()) {
        scan(image.mem, lo, hi, pointers, pairs);
        return;
    }
    for (const Section& s : image.sections)
        if (!s.data.empty() && in_window(image, s) && !(s.flags & SHF_EXEC)) scan(s.data, lo, hi, pointers, pairs);
}

void mixed_words(const Image& image, uint32_t lo, uint32_t hi, U32_Set& words, std::vector<Mixed_Table>& tables) {
    for (const Section& s : image.sections) {
        // Flag bits 1 and 4 are the ELF write and execute flags, and both must be set.
        if (s.data.empty() || !in_window(image, s) || (s.flags & 5) != 5) continue;
        Mixed_Table run;
        auto close = [&] {
            // Shorter runs make no table, though their words have already gone into words.
            if (run.words.size() >= 3) tables.push_back(run);
            run.words.clear();
        };
        for (size_t o = 0; o + 4 <= s.data.size(); o += 4) {
            uint32_t v = le32(s.data.data() + o);
            if (!qualifies(v, lo, hi)) {
                close();
                continue;
            }
            words.add(v);
            if (run.words.empty()) run.start = s.addr + uint32_t(o);
            run.words.push_back(v);
        }
        close();
    }
}

bool in_writable_code(const Image& image, uint32_t a) {
    for (const Section& s : image.sections)
        if (!s.data.empty() && (s.flags & 5) == 5 && a >= s.addr && a - s.addr < s.data.size()) return true;
    return false;
}

}  // namespace recomp::mips
