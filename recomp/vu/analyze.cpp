// What the emitters must know about a program before they turn its pairs
// into code: how the two halves of each pair interact, which branches see a
// VI value from before the previous pair, which loops only wait for the EE,
// how long Q and P may still be pending at each pair, which flag results a
// later reader needs, and where the dispatcher may enter.
#include <algorithm>

#include "recomp/vu/vu.h"

namespace recomp::vu {

namespace {

// Layout of the word vi_written returns: VIH_PAIR is set in each result, VIH_WRITE when an integer
// register other than 0 is written, VIH_FLAG beside it when the writer is a flag-reading
// instruction, and the register number sits in bits 16 to 19.
constexpr uint32_t VIH_PAIR = 1u << 22, VIH_FLAG = 1u << 21, VIH_WRITE = 1u << 20;

bool extended(uint32_t w) { return (w & 0x3C) == 0x3C; }
// Joins bits 6-10 and 0-1 into a code from 0 to 127; the upper NOP 0x2FF gives 11 * 4 + 3 = 0x2F.
// Only meaningful when extended() holds.
uint32_t ext_code(uint32_t w) { return ((w >> 6) & 0x1F) * 4 + (w & 3); }
// The lower's extended code, or -1 when the lower is not in that form.
int32_t lower_code(uint32_t lower) {
    if ((lower >> 25) != 0x40 || !extended(lower)) return -1;
    return int32_t(ext_code(lower));
}

// The register the upper writes: fd, ft for ITOF, FTOI and ABS, else none.
int32_t upper_dest(uint32_t upper) {
    int32_t d = -1;
    if (!extended(upper)) d = int32_t((upper >> 6) & 31);
    else {
        const uint32_t c = ext_code(upper);
        if ((c >= 0x10 && c <= 0x17) || c == 0x1D) d = int32_t((upper >> 16) & 31);
    }
    // VF0 is constant, so writing it counts as no write. The -1 can never equal a 5-bit register
    // field, so callers compare without testing for it.
    return d == 0 ? -1 : d;
}

bool upper_writes_flags(uint32_t upper) {
    const uint32_t op = upper & 0x3F;
    if (!extended(upper)) return !((op >= 0x10 && op <= 0x17) || op == 0x1D || op == 0x1F || op == 0x2B || op == 0x2F);
    const uint32_t c = ext_code(upper);
    return !((c >= 0x10 && c <= 0x17) || c == 0x1D || c == 0x1F || c == 0x2F);
}

// The 11-bit signed offset counts pairs from the delay slot: at pair 5 with offset -3 the byte
// address is -24 + 40 + 8 = 24, so pair 3. The mask wraps the address within micro memory, but the
// result can still lie past the program, so callers check it against the pair count.
uint32_t branch_target(const Pair& p, size_t i, uint32_t mask) {
    const int32_t imm = int32_t(p.lower << 21) >> 21;
    return (uint32_t(imm * 8 + int32_t(8 * i) + 8) & mask) / 8;
}

// x advanced by each possible stall in s.
uint64_t advance(uint64_t x, uint64_t s) {
    // Both arguments are sets of cycle counts, bit i standing for i cycles. Each stall in s moves
    // the whole of x down and collapses counts it exceeds to 0; the results are united. With x =
    // {7} and s = {0, 2} the result is {7, 5}.
    uint64_t out = 0;
    for (uint32_t i = 0; i < 63; i++) {
        if (!(s >> i & 1)) continue;
        const uint64_t low = i + 1 >= 64 ? ~0ull : (uint64_t(1) << (i + 1)) - 1;
        out |= (x >> i) | ((x & low) ? 1 : 0);
    }
    if (s >> 63 & 1) out |= 1;
    return out;
}
uint64_t one_cycle(uint64_t x) { return (x >> 1) | ((x & 3) ? 1 : 0); }

// An empty mask admits every pair, while an index past a non-empty mask is outside.
bool inside(std::span<const uint8_t> mask, size_t i) { return mask.empty() || (i < mask.size() && mask[i]); }

void mark_back(std::vector<uint8_t>& list, size_t i, size_t n) {
    // Adding 4 * n keeps the index from going below zero even in programs shorter than four pairs;
    // with n = 2, i = 0 and k = 3 it is 5 % 2 = 1.
    for (size_t k = 1; k <= 4; k++) list[(i + 4 * n - k) % n] = 1;
}

// A candidate is a branch to itself or backwards, taken with its delay slot. If each pair from the
// target through the slot has a NOP upper and a lower that is a branch or a NOP, the loop changes
// no register its conditions read, so only something outside the program can end it.
void find_wait_loops(std::vector<Pair>& pairs, std::span<const uint8_t> mask) {
    const size_t n = pairs.size();
    const Delays d = delay_pairs(pairs, mask, {});
    for (size_t i = 0; i < n; i++) {
        const Pair& b = pairs[i];
        if (b.i_bit || (b.branch != 1 && b.branch != 2)) continue;
        const size_t t = branch_target(b, i, 0xFF8);
        if (t > i || i + 1 >= n) continue;
        bool wait = true, delayed = false;
        for (size_t j = t; j <= i + 1 && wait; j++) {
            const Pair& p = pairs[j];
            const uint32_t op = p.lower >> 25;
            const bool branch_op = op == 0x20 || op == 0x28 || op == 0x29 || (op >= 0x2C && op <= 0x2F);
            const bool nop = (p.lower & 0xFFE007FF) == 0x8000033C;
            // A wait_role already set rejects a range overlapping a loop found earlier. An
            // unconditional branch before the closing one is refused, since it would break the
            // straight path from head to end.
            wait = inside(mask, j) && p.wait_role == 0 && p.upper == 0x000002FF && (branch_op || nop) &&
                   !(branch_op && slot_conflict(pairs, j)) && !(p.branch == 1 && j < i);
            // A branch that may need an older VI value disqualifies the loop, because its outcome
            // then depends on more than the current registers.
            if (p.branch == 2 && d.delayed[j]) delayed = true;
        }
        if (!wait || delayed) continue;
        for (size_t j = t; j <= i; j++) {
            Pair& p = pairs[j];
            if (p.branch == 0) continue;
            p.wait_head = uint32_t(8 * t);
            // Role 1 marks a branch back to the head, role 2 one that goes elsewhere, such as an
            // exit from the middle of the loop.
            p.wait_role = branch_target(p, j, 0xFF8) == t ? 1 : 2;
        }
    }
}

void merge(Pair& p, const Qp_Sets& s, bool& changed) {
    if ((p.q_pending | s.q) != p.q_pending || (p.p_pending | s.p) != p.p_pending) changed = true;
    p.q_pending |= s.q;
    p.p_pending |= s.p;
}

// Iterates to a fixed point over sets of cycles Q and P may still be pending on arrival at each
// pair. Bit 0, nothing pending, is there from the start, so no set is ever empty.
void qp_timing(std::vector<Pair>& pairs, std::span<const uint8_t> mask, uint32_t umask) {
    const size_t n = pairs.size();
    for (Pair& p : pairs) p.q_pending = p.p_pending = 1;
    // Register jumps have no known target, so what may be pending after them is pooled here and
    // merged into each pair inside the mask at the end of a sweep.
    uint64_t gq = 1, gp = 1;
    // Every pass only adds bits to 128 bits per pair, so the sweeps end.
    for (bool changed = true; changed;) {
        changed = false;
        for (size_t i = 0; i < n; i++) {
            if (!inside(mask, i) || slot_conflict(pairs, i)) continue;
            const Pair& p = pairs[i];
            const Qp_Sets out = qp_after(p, p.q_pending, p.p_pending);
            if (!transfers_control(p)) {
                if (i + 1 < n && inside(mask, i + 1)) merge(pairs[i + 1], out, changed);
                continue;
            }
            // The end's delay slot still runs, and waits for what is pending.
            if (p.e_bit) {
                if (inside(mask, i + 1)) merge(pairs[i + 1], out, changed);
                continue;
            }
            // The slot is applied along the branch's path instead of merging into the slot's own
            // set. A false slot_conflict guarantees that pair i + 1 exists.
            const Qp_Sets out2 = qp_after(pairs[i + 1], out.q, out.p);
            const size_t t = branch_target(p, i, umask);
            if (p.branch == 3) {
                gq |= out2.q;
                gp |= out2.p;
                continue;
            }
            if (t < n && inside(mask, t)) merge(pairs[t], out2, changed);
            if (p.branch == 2) {
                const size_t after = ((8 * (i + 2)) & umask) / 8;
                if (after < n && inside(mask, after)) merge(pairs[after], out2, changed);
            }
        }
        for (size_t i = 0; i < n; i++)
            if (inside(mask, i)) merge(pairs[i], Qp_Sets{0, gq, gp}, changed);
    }
    for (size_t i = 0; i < n; i++) {
        Pair& p = pairs[i];
        // A stall set of exactly 1 means zero cycles; a larger value holds at least one real
        // stall.
        bool stall = qp_wait(p, p.q_pending, p.p_pending).stall > 1;
        // As a delay slot, the pair is also checked with what its branch leaves pending, since
        // that path was not merged into its own sets.
        if (i >= 1 && pairs[i - 1].branch != 0 && !pairs[i - 1].i_bit) {
            const Qp_Sets prev = qp_after(pairs[i - 1], pairs[i - 1].q_pending, pairs[i - 1].p_pending);
            stall = stall || qp_wait(p, prev.q, prev.p).stall > 1;
        }
        p.may_stall = stall;
    }
}

void demand_flags(std::vector<Pair>& pairs, std::span<const uint8_t> mask, uint32_t umask, uint32_t status_kept) {
    const size_t n = pairs.size();
    // Four demand bits each for MAC, status and clip. Bit 0 asks for the newest result; a higher
    // bit reaches bit 0 one pair earlier per step. A reader's 8 becomes demand 8, 4, 2 and 1 after
    // the pairs one to four before it, so the fourth one back must produce the flag.
    struct D3 {
        uint8_t f[3];
        bool operator==(const D3&) const = default;
    };
    const D3 all{{15, 15, 15}};
    std::vector<D3> before(n, D3{{0, 0, 0}});
    // Demand bits only grow from a sweep to the next, so the sweeps end.
    for (bool changed = true; changed;) {
        changed = false;
        for (size_t w = n; w-- > 0;) {
            Pair& p = pairs[w];
            // Where the following pair is outside the mask or the program, the reader is unknown
            // and everything is demanded.
            D3 d = (w + 1 < n && inside(mask, w + 1)) ? before[w + 1] : all;
            if (w >= 1) {
                const Pair& b = pairs[w - 1];
                // This pair is a delay slot, so the needs at the branch target join those of the
                // fall-through.
                if (b.branch != 0 && !b.i_bit) {
                    if (b.branch == 3) d = all;
                    else {
                        const size_t t = branch_target(b, w - 1, umask);
                        const D3 at = t < n ? before[t] : all;
                        for (int k = 0; k < 3; k++) d.f[k] |= at.f[k];
                    }
                }
                // After the end of the program or a wait loop's branch back, the newest flags stay
                // demanded even if no later pair reads them.
                if (b.e_bit || b.wait_role == 1)
                    for (int k = 0; k < 3; k++) d.f[k] |= 1;
            }
            if (status_kept == 0) d.f[1] = 0;
            D3 bf = all;
            if (!slot_conflict(pairs, w)) {
                const uint8_t uses[3] = {p.mac_use, p.status_use, p.clip_use};
                const bool over[3] = {(p.flag_writes & 1) != 0, (p.flag_writes & 2) != 0, (p.flag_writes & 4) != 0};
                for (int k = 0; k < 3; k++) {
                    const uint32_t v = (uint32_t(d.f[k]) >> 1) | uses[k];
                    // Demand for the newest result passes on to earlier pairs unless this one
                    // overwrites the flag.
                    uint32_t b = v | (over[k] ? 0 : d.f[k] & 1u);
                    // A stall lets results ripen while no pair runs, so a writer up to three pairs
                    // nearer to the reader may be the one it sees.
                    if (p.may_stall) b |= (v >> 1) | (v >> 2) | (v >> 3);
                    bf.f[k] = uint8_t(b & 15);
                }
            }
            if (status_kept == 0) bf.f[1] = 0;
            const D3 stored{{p.mac_demand, p.status_demand, p.clip_demand}};
            if (!(stored == d) || !(before[w] == bf)) changed = true;
            p.mac_demand = d.f[0], p.status_demand = d.f[1], p.clip_demand = d.f[2];
            before[w] = bf;
        }
    }
    // Status demand takes precedence: 3 when only its low four bits matter, otherwise 2. Without
    // it the value is 1 or 0, by whether this pair's MAC result is needed.
    for (Pair& p : pairs)
        p.flag_work = (p.status_demand & 1) ? (status_kept == 15 ? 3 : 2) : (p.mac_demand & 1);
}

}  // namespace

Pair classify_pair(uint32_t lower, uint32_t upper) {
    Pair p{};
    p.lower = lower;
    p.upper = upper;
    p.i_bit = upper >> 31;
    p.e_bit = (upper >> 30) & 1;
    const bool clip = (upper & 0x7FF) == 0x1FF;
    // CLIP shifts its new bits into the previous clip value, so it reads the newest one and is not
    // recorded as overwriting it.
    if (clip) p.clip_use |= 1;
    p.flag_writes = upper_writes_flags(upper) ? 1 : 0;
    if (p.i_bit) return p;
    const int32_t dest = upper_dest(upper);
    const int32_t ft = int32_t((lower >> 16) & 31), fs = int32_t((lower >> 11) & 31);
    const uint32_t op = lower >> 25;
    bool undefined = false;
    switch (op) {
    case 0x04: case 0x05: case 0x08: case 0x09: case 0x20: case 0x21: case 0x24: case 0x25: case 0x28: case 0x29:
    case 0x2C: case 0x2D: case 0x2E: case 0x2F: break;
    case 0x00: p.order = ft == dest ? 2 : 0; break;
    case 0x01: p.order = fs == dest ? 2 : 0; break;
    case 0x10: case 0x12: case 0x13: case 0x1C: p.order = 1, p.clip_use |= 8; break;
    case 0x14: case 0x16: case 0x17: p.order = 1, p.status_use = 8; break;
    case 0x18: case 0x1A: case 0x1B: p.order = 1, p.mac_use = 8; break;
    case 0x11:
        if (clip) undefined = true;
        else p.flag_writes |= 4;
        break;
    case 0x40:
        if (extended(lower)) {
            const uint32_t c = ext_code(lower);
            // These codes use no VF register in the ft and fs fields, so a number matching the
            // upper's destination is no conflict.
            const bool plain = c == 0x3B || c == 0x3E || c == 0x3F || c == 0x68 || c == 0x69 || c == 0x6C || c == 0x7B;
            if (!plain && (ft == dest || fs == dest)) p.order = 2;
        }
        break;
    default: undefined = true;
    }
    if (undefined) {
        // The conservative answer: both the visible (8) and the newest (1) flag results count as
        // read, and none as overwritten.
        p.order = 3;
        p.mac_use = p.status_use = p.clip_use = 9;
        p.flag_writes = 0;
    }
    if (op == 0x20 || op == 0x21) p.branch = 1;
    else if (op == 0x28 || op == 0x29 || (op >= 0x2C && op <= 0x2F)) p.branch = 2;
    else if (op == 0x24 || op == 0x25) p.branch = 3;
    return p;
}

bool transfers_control(const Pair& p) { return p.e_bit || (p.branch != 0 && !p.i_bit); }

// True when the slot is absent, is itself a transfer, or when one pair both ends and branches. For
// a transferring pair, false therefore also promises that pair i + 1 can be read.
bool slot_conflict(std::span<const Pair> pairs, size_t i) {
    if (!transfers_control(pairs[i])) return false;
    if (i + 1 >= pairs.size()) return true;
    if (transfers_control(pairs[i + 1])) return true;
    return pairs[i].e_bit && pairs[i].branch != 0;
}

uint32_t vi_written(uint32_t upper, uint32_t lower) {
    if (upper & (1u << 31)) return VIH_PAIR;
    const uint32_t op = lower >> 25, it = (lower >> 16) & 15, is = (lower >> 11) & 15;
    uint32_t reg = 0, flag = 0;
    switch (op) {
    case 0x04: case 0x08: case 0x09: reg = it; break;
    case 0x10: case 0x12: case 0x13: reg = 1, flag = VIH_FLAG; break;
    case 0x14: case 0x16: case 0x17: case 0x18: case 0x1A: case 0x1B: case 0x1C: reg = it, flag = VIH_FLAG; break;
    case 0x40:
        if (!extended(lower)) {
            const uint32_t f = lower & 0x3F;
            if (f == 0x30 || f == 0x31 || f == 0x34 || f == 0x35) reg = (lower >> 6) & 15;
            else if (f == 0x32) reg = it;
        } else {
            const uint32_t c = ext_code(lower);
            if (c == 0x35 || c == 0x37 || c == 0x3C || c == 0x3E) reg = it;
            else if (c == 0x34 || c == 0x36) reg = is;
        }
        break;
    default: break;
    }
    // VI0 is constant, so a write to it is reported as none.
    if (reg == 0) return VIH_PAIR;
    return VIH_PAIR | VIH_WRITE | flag | reg << 16;
}

bool lower_writes_vf(uint32_t lower) {
    const uint32_t op = lower >> 25;
    if (op == 0x01 || op == 0x04 || op == 0x05 || op == 0x08 || op == 0x09 || (op >= 0x10 && op <= 0x18) ||
        (op >= 0x1A && op <= 0x1C) || (op >= 0x20 && op <= 0x2F))
        return false;
    if (op == 0x40) {
        if (!extended(lower)) return false;
        const uint32_t c = ext_code(lower);
        if (c == 0x35 || (c >= 0x37 && c <= 0x3C) || c == 0x3E || c == 0x3F || c == 0x68 || c == 0x69 || c == 0x6C ||
            (c >= 0x70 && c <= 0x76) || (c >= 0x78 && c <= 0x7E))
            return false;
    }
    return true;
}

uint32_t efu_latency(uint32_t code) {
    switch (code) {
    case 0x70: return 11;
    case 0x71: case 0x72: case 0x79: return 18;
    case 0x73: return 24;
    case 0x74: case 0x75: case 0x7D: return 54;
    case 0x76: case 0x78: case 0x7A: return 12;
    case 0x7C: return 29;
    case 0x7E: return 44;
    default: return 0;
    }
}

// Returns the possible stalls before the pair and what is pending once they have passed. A stall
// for one unit also runs down the other, hence the calls to advance.
Qp_Sets qp_wait(const Pair& pair, uint64_t q, uint64_t p) {
    if (pair.i_bit) return {1, q, p};
    const int32_t c = lower_code(pair.lower);
    if (c >= 0x38 && c <= 0x3B) {
        if (q == 1) return {q, 1, p};
        return {q, 1, advance(p, q)};
    }
    if (c >= 0x70 && c <= 0x7E && c != 0x77) {
        // An EFU instruction or WAITP waits until one cycle of P is left, not zero: pending {11}
        // gives stall {10}. For WAITP that last cycle stays in the set and qp_after removes it.
        const uint64_t stall = advance(p, 2);
        uint64_t np = ((p & 1) ? 1 : 0) | ((p & ~1ull) ? 2 : 0);
        if (efu_latency(uint32_t(c)) != 0) np = 1;
        const uint64_t nq = stall == 1 ? q : advance(q, stall);
        return {stall, nq, np};
    }
    return {1, q, p};
}

Qp_Sets qp_after(const Pair& pair, uint64_t q, uint64_t p) {
    Qp_Sets s = qp_wait(pair, q, p);
    if (!pair.i_bit) {
        const int32_t c = lower_code(pair.lower);
        if (c == 0x38 || c == 0x39) s.q = uint64_t(1) << 7;
        else if (c == 0x3A) s.q = uint64_t(1) << 13;
        else if (c >= 0x70) {
            const uint32_t l = efu_latency(uint32_t(c));
            if (l >= 1 && l <= 63) s.p = uint64_t(1) << l;
        }
    }
    // The pair itself takes a cycle, after any new operation has started. A DIV sets Q to {7},
    // which leaves {6} here, so a WAITQ in the next pair stalls six cycles.
    s.q = one_cycle(s.q);
    s.p = one_cycle(s.p);
    return s;
}

// Marks conditional branches that may have to test a VI value from before the previous pair, and
// in history the four pairs ahead of each, wrapping at the program's end.
Delays delay_pairs(std::span<const Pair> pairs, std::span<const uint8_t> mask, std::span<const uint8_t> fixed) {
    const size_t n = pairs.size();
    Delays d{std::vector<uint8_t>(n, 0), std::vector<uint8_t>(n, 0)};
    for (size_t i = 0; i < n; i++) {
        const size_t prev = (i + n - 1) % n;
        const uint32_t w = vi_written(pairs[prev].upper, pairs[prev].lower);
        const bool writes = (w & VIH_WRITE) != 0;
        if (!mask.empty() && !inside(mask, i)) {
            // Control can run out of the mask right after a VI write, and a branch outside may
            // need the older value.
            if (inside(mask, prev) && writes) mark_back(d.history, i, n);
            continue;
        }
        const Pair& b = pairs[i];
        if (b.branch != 2 || b.i_bit) continue;
        const uint32_t r = (w >> 16) & 15, op = b.lower >> 25;
        // Opcodes 0x28 and 0x29 compare two registers, those from 0x2C up test just the one in
        // bits 11-15.
        const bool reads = writes && r != 0 &&
                           (r == ((b.lower >> 11) & 15) || (op < 0x2C && r == ((b.lower >> 16) & 15)));
        // With the previous pair outside the mask it is unknown what ran before, so the branch is
        // treated as delayed.
        if (!(reads || slot_conflict(pairs, i) || (!mask.empty() && !inside(mask, prev)))) continue;
        d.delayed[i] = 1;
        // A branch listed in fixed is still reported as delayed but asks for no history.
        if (fixed.empty() || !(i < fixed.size() && fixed[i])) mark_back(d.history, i, n);
    }
    return d;
}

// Words come as lower, upper; an odd last word is ignored. The order of passes matters:
// demand_flags reads the wait_role set by find_wait_loops and the may_stall set by qp_timing.
Analysis analyze(std::span<const uint32_t> words, std::span<const uint8_t> mask, std::span<const uint32_t> entries,
                 Unit unit, uint32_t status_kept) {
    const size_t n = words.size() / 2;
    const uint32_t umask = unit_mask(unit);
    Analysis a;
    a.pairs.reserve(n);
    for (size_t i = 0; i < n; i++) {
        Pair p = classify_pair(words[2 * i], words[2 * i + 1]);
        // The low four status bits are replaced by each flag-writing upper, whereas the sticky
        // bits accumulate. Only when nothing beyond the low four is kept does a pair overwrite the
        // status.
        if ((p.flag_writes & 1) && status_kept == 15) p.flag_writes |= 2;
        a.pairs.push_back(p);
    }
    if (unit == Unit::VU0) find_wait_loops(a.pairs, mask);
    qp_timing(a.pairs, mask, umask);
    demand_flags(a.pairs, mask, umask, status_kept);
    a.targets.assign(n, 0);
    if (n == 0) return a;
    for (uint32_t e : entries)
        if (e / 8 < n) a.targets[e / 8] = 1;
    for (size_t i = 0; i < n; i++) {
        const Pair& p = a.pairs[i];
        if (!transfers_control(p)) continue;
        // Execution resumes after the delay slot when a branch is not taken or a program is
        // continued past its end, so that pair is a target too, wrapping at the end.
        a.targets[(i + 2) % n] = 1;
        if (p.branch == 1 || p.branch == 2) {
            const size_t t = branch_target(p, i, umask);
            if (t < n) a.targets[t] = 1;
        }
    }
    return a;
}

// Collects the status bits that the programs together can read, rounded up to none, the low four
// or all twelve. FSAND counts just its immediate mask: 0x002 gives 15, 0x040 gives 4095.
uint32_t status_kept_of(std::span<const Vu_Program> programs) {
    uint32_t bits = 0;
    for (const Vu_Program& prog : programs)
        for (size_t k = 0; k + 1 < prog.words.size(); k += 2) {
            const uint32_t lower = prog.words[k], upper = prog.words[k + 1];
            if (upper & (1u << 31)) continue;
            const uint32_t op = lower >> 25;
            if (op == 0x14 || op == 0x17) bits |= 0xFFF;
            else if (op == 0x16) bits |= (lower & 0x7FF) | ((lower >> 21) & 1) << 11;
        }
    return bits == 0 ? 0 : bits < 16 ? 15 : 4095;
}

bool can_xgkick(std::span<const uint32_t> words) {
    for (size_t k = 0; k + 1 < words.size(); k += 2) {
        const uint32_t w = words[k];
        if ((w & 0xFE00003C) == 0x8000003C && ext_code(w) == 0x6C) return true;
    }
    return false;
}

}  // namespace recomp::vu
