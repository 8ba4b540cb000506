// One micro-program pair as a unit of time: the cycle count, the stalls of
// the divide unit and the EFU, when their results and the divide flags
// appear, how the two halves see each other's registers, the flag
// pipelines that flag-reading instructions look through, and the integer
// values that a conditional branch sees right after a write.
#include <cstring>

#include "ps2/vu/vu_internal.h"

namespace ps2::vu {

// Runs one pair of instruction words and keeps the timing state around it in the Vu. pair_step
// looks up the cached decode, waits out a busy divide unit or EFU, notes the flags and the integer
// register about to change, lets due results land, runs the halves in series or through
// pair_parallel, then pushes the noted values into the histories. branch_value reads the integer
// history back, which the run loop clears after a taken branch. The caches are indexed by pc / 8
// and checked against the words themselves.
Vu_Pair_Info vu0_pairs[VU0_MEM / 8];
Vu_Pair_Info vu1_pairs[VU1_MEM / 8];

namespace {

// A history word carries these marks, the register number in bits 16-19 and, once pair_step adds
// it, the register's value from before the write in the low 16 bits. VIH_PAIR keeps the word of a
// pair without a write non-zero, so zero can mean that no pair ran.
constexpr uint32_t VIH_PAIR = 1u << 22, VIH_FLAG = 1u << 21, VIH_WRITE = 1u << 20;

uint32_t vih_of(uint32_t upper, uint32_t lower) {
    if (upper & UPPER_I) return VIH_PAIR;
    const uint32_t op = lower >> 25, it = (lower >> 16) & 15, is = (lower >> 11) & 15;
    uint32_t reg = 0, flag = 0;
    bool writes = true;
    switch (op) {
    case 0x04: case 0x08: case 0x09: reg = it; break;
    case 0x10: case 0x12: case 0x13: reg = 1, flag = VIH_FLAG; break;
    case 0x14: case 0x16: case 0x17: case 0x18: case 0x1A: case 0x1B: case 0x1C: reg = it, flag = VIH_FLAG; break;
    case LOWER_FORMS:
        if (!is_op2(lower)) {
            const uint32_t f = lower & 0x3F;
            if (f == 0x30 || f == 0x31 || f == 0x34 || f == 0x35) reg = (lower >> 6) & 15;
            else if (f == 0x32) reg = it;
            else writes = false;
        } else {
            const uint32_t o = op2_of(lower);
            if (o == 0x35 || o == 0x37 || o == 0x3C || o == 0x3E) reg = it;
            else if (o == 0x34 || o == 0x36) reg = is;
            else writes = false;
        }
        break;
    default: writes = false;
    }
    // A write to register 0 counts as no write, in line with branch_value, which gives 0 for it.
    if (!writes || reg == 0) return VIH_PAIR;
    return VIH_PAIR | VIH_WRITE | flag | reg << 16;
}

// The register the upper half writes, for the parallel execution: fd for
// the first table, ft for ITOF, FTOI and ABS, else vf0.
uint32_t upper_target(uint32_t upper) {
    if (!is_op2(upper)) return (upper >> 6) & 31;
    const uint32_t o = op2_of(upper);
    if ((o >= 0x10 && o < 0x18) || o == 0x1D) return (upper >> 16) & 31;
    return 0;
}

// True when the upper half followed by the lower gives what parallel execution gives, so that
// pair_step can skip the saving and restoring. An upper target of vf0 conflicts with nothing.
bool serial_of(uint32_t upper, uint32_t lower) {
    if (upper & UPPER_I) return false;
    const uint32_t b = upper_target(upper);
    const uint32_t op = lower >> 25, ft = (lower >> 16) & 31, fs = (lower >> 11) & 31;
    switch (op) {
    case 0x04: case 0x05: case 0x08: case 0x09: case 0x20: case 0x21: case 0x24: case 0x25:
    case 0x28: case 0x29: case 0x2C: case 0x2D: case 0x2E: case 0x2F: return true;
    // Both halves writing one register needs the parallel path, where the upper result wins: with
    // b = 5, a load with ft = 5 is not serial, one with ft = 6 is.
    case 0x00: return b == 0 || ft != b;
    // A store run second would read the upper half's new value instead of the old one.
    case 0x01: return b == 0 || fs != b;
    case LOWER_FORMS: {
        if (!is_op2(lower)) return true;
        const uint32_t o = op2_of(lower);
        if (o >= 0x38 && o <= 0x3A) return false;
        if (o == 0x3B || o == 0x3E || o == 0x3F || o == 0x68 || o == 0x69 || o == 0x6C || o == 0x7B) return true;
        return b == 0 || (ft != b && fs != b);
    }
    default: return false;
    }
}

bool idle_of(uint32_t upper, uint32_t lower) {
    if (upper != 0x000002FF) return false;
    if ((lower & ~0x001FF800u) == 0x8000033C) return true;
    const uint32_t op = lower >> 25;
    return op == 0x20 || op == 0x28 || op == 0x29 || (op >= 0x2C && op <= 0x2F);
}

inline void push(uint32_t (&p)[3], uint32_t v) {
    p[2] = p[1];
    p[1] = p[0];
    p[0] = v;
}

// The index is taken before the unit's table is chosen: GCC 12 with the
// address sanitizer dropped the index when it was applied to the chosen
// array itself.
Vu_Pair_Info& cache_entry(Vu& v, uint32_t pc) {
    const uint32_t k = (pc & pc_mask(v)) >> 3;
    return &v == &vu1 ? vu1_pairs[k] : vu0_pairs[k];
}

bool is_efu(uint32_t o) { return (o >= 0x70 && o <= 0x76) || (o >= 0x78 && o <= 0x7A) || (o >= 0x7C && o <= 0x7E); }

// A pair at pc counts as a branch for the history rule.
bool branch_at(const Vu& v, uint32_t pc) {
    const uint32_t lower = micro_word(v, pc), upper = micro_word(v, pc + 4);
    if (upper & UPPER_I) return false;
    const uint32_t op = lower >> 25;
    if (op == 0x20 || op == 0x21 || op == 0x24 || op == 0x25 || op == 0x28 || op == 0x29) return true;
    // This range is opcodes 0x2C to 0x2F, the compares of one register with zero.
    return lower >= 0x58000000 && lower <= 0x5FFFFFFF;
}

}  // namespace

uint32_t micro_word(const Vu& v, uint32_t a) {
    uint32_t w;
    // The mask needs a power-of-two memory size and makes addresses wrap, so branch_value may look
    // back past address 0: in 4 KB, pc 8 minus 16 reads at 0xFF8.
    std::memcpy(&w, v.micro.data() + (a & (v.micro.size() - 1) & ~3u), 4);
    return w;
}

Vu_Pair_Info pair_decode(uint32_t upper, uint32_t lower) {
    Vu_Pair_Info p{};
    p.uw = upper;
    p.lw = lower;
    p.valid = true;
    p.serial = serial_of(upper, lower);
    p.idle = idle_of(upper, lower);
    p.vih = vih_of(upper, lower);
    return p;
}

// Makes the flag history look as if the present flags had stood for three pairs, and forgets all
// integer writes.
void pipelines_settle(Vu& v) {
    for (int k = 0; k < 3; k++) v.old_mac[k] = v.mac, v.old_status[k] = v.status, v.old_clip[k] = v.clip;
    for (uint32_t& h : v.vih) h = 0;
}

void pipelines_advance(Vu& v, int32_t k) {
    // Flags do not change during a stall, so after three pushes each slot holds the present value
    // and further cycles make no difference.
    for (int32_t n = 0; n < k && n < 3; n++) {
        push(v.old_mac, v.mac);
        push(v.old_status, v.status);
        push(v.old_clip, v.clip);
    }
}

void pending_commit_all(Vu& v) {
    // The divide flags replace bits 4-5, while their copies six bits up are only ever added:
    // status 0x400 with q_flags 0x20 becomes 0xC20.
    if (v.pend & PEND_QFLAGS) v.status = (v.status & ~0x30u) | v.q_flags | v.q_flags << 6;
    if (v.pend & PEND_Q) v.q = v.q_next;
    if (v.pend & PEND_P) v.p = v.p_next;
    v.pend = 0;
}

void pending_due(Vu& v) {
    const int32_t n = v.cycle;
    // The divide flags appear four cycles before Q: with q_at = 107 they land from cycle 103 on.
    if ((v.pend & PEND_QFLAGS) && n - (v.q_at - 4) >= 0) {
        v.status = (v.status & ~0x30u) | v.q_flags | v.q_flags << 6;
        v.pend &= ~PEND_QFLAGS;
    }
    if ((v.pend & PEND_Q) && n - v.q_at >= 0) {
        v.q = v.q_next;
        v.pend &= ~PEND_Q;
    }
    if ((v.pend & PEND_P) && n - v.p_at >= 0) {
        v.p = v.p_next;
        v.pend &= ~PEND_P;
    }
}

uint64_t pair_parallel(Vu& v, uint32_t upper, uint32_t lower, uint32_t pc) {
    if (upper & UPPER_I) {
        vu_op(v, upper, -1);
        std::memcpy(&v.i, &lower, 4);
        return 0;
    }
    const uint32_t r = upper_target(upper);
    const Vf saved = v.vf[r];
    const uint32_t mac = v.mac, status = v.status, clip = v.clip;
    vu_op(v, upper, -1);
    const Vf up = v.vf[r];
    const uint32_t up_mac = v.mac, up_status = v.status, up_clip = v.clip;
    // The lower half must see the register and flags as they were before the pair, so the upper
    // results are set aside until it has run.
    v.vf[r] = saved;
    v.mac = mac, v.status = status, v.clip = clip;
    const uint64_t branch = vu_lower(v, lower, pc);
    // OPMSUB writes xyz whatever its dest field says, as it does alone.
    const bool opmsub = !is_op2(upper) && (upper & 0x3F) == 0x2E;
    // With an empty dest field the upper half wrote nothing, and putting its copy back would undo
    // a lower write to the same register.
    if (((upper >> 21) & 0xF) || opmsub) v.vf[r] = up;
    v.mac = up_mac;
    const uint32_t op = lower >> 25;
    // Opcode 0x15 sets the sticky bits 6-11 itself, so only the low six bits come from the upper
    // half.
    v.status = op == 0x15 ? (v.status & 0xFC0) | (up_status & 0x3F) : up_status;
    // Opcode 0x11 sets the clip flags, and its value outlasts that of an upper CLIP.
    if (op != 0x11) v.clip = up_clip;
    return branch;
}

uint64_t pair_step(Vu& v, uint32_t upper, uint32_t lower, uint32_t pc, bool interpreted) {
    Vu_Pair_Info& e = cache_entry(v, pc);
    // Comparing the words catches rewritten micro memory without any explicit invalidation.
    if (!e.valid || e.uw != upper || e.lw != lower) e = pair_decode(upper, lower);
    if (interpreted) v.cycle += 1;
    int32_t n = v.cycle;

    if (!(upper & UPPER_I) && (v.pend & (PEND_Q | PEND_P)) && (lower >> 25) == LOWER_FORMS && is_op2(lower)) {
        const uint32_t o = op2_of(lower);
        if (o >= 0x38 && o <= 0x3B) {
            if ((v.pend & PEND_Q) && v.q_at - n > 0) {
                pipelines_advance(v, v.q_at - n);
                v.cycle = n = v.q_at;
            }
        } else if (o == 0x7B) {
            if ((v.pend & PEND_P) && v.p_at - n >= 2) {
                // The wait ends one cycle short of p_at: with p_at = 120 at cycle 110, nine cycles
                // pass and the count becomes 119.
                pipelines_advance(v, v.p_at - 1 - n);
                v.cycle = n = v.p_at - 1;
            }
        } else if (is_efu(o) && (v.pend & PEND_P)) {
            if (v.p_at - n > 1) {
                pipelines_advance(v, v.p_at - 1 - n);
                v.cycle = n = v.p_at - 1;
            }
            // There is one p_next, so the finished result moves to P before the lower half starts
            // the next operation.
            v.p = v.p_next;
            v.pend &= ~PEND_P;
        }
    }

    // Taken after the stall but before pending_due, so divide flags landing in this pair do not
    // enter the history with it.
    const uint32_t m0 = v.mac, s0 = v.status, c0 = v.clip;
    uint32_t vih = e.vih;
    // This must precede execution, since a branch needs the value the register had before the
    // write.
    if (vih & VIH_WRITE) vih |= v.vi[(vih >> 16) & 15];

    pending_due(v);

    uint64_t branch;
    if (e.serial) {
        vu_op(v, upper, -1);
        branch = vu_lower(v, lower, pc);
    } else {
        branch = pair_parallel(v, upper, lower, pc);
    }

    push(v.old_mac, m0);
    push(v.old_status, s0);
    push(v.old_clip, c0);
    if (interpreted) {
        v.vih[3] = v.vih[2];
        v.vih[2] = v.vih[1];
        v.vih[1] = v.vih[0];
        v.vih[0] = vih;
    }
    return branch;
}

// Gives the value a conditional branch at pc sees in register c, which can be older than the
// present one. Starting from the pair just before, it walks back through integer writes to c and
// takes the value from before the oldest it reaches. If four pairs in a row count c from 10 down
// to 6, the branch sees 10. A branch found among the earlier pairs ends the walk.
uint16_t branch_value(Vu& v, uint32_t c, uint32_t pc) {
    c &= 15;
    if (c == 0) return 0;
    const uint16_t now = v.vi[c];
    auto int_write = [&](uint32_t h) { return (h & (VIH_PAIR | VIH_WRITE | VIH_FLAG)) == (VIH_PAIR | VIH_WRITE); };
    auto writes_c = [&](uint32_t h) { return (h & VIH_WRITE) && ((h >> 16) & 15) == c; };
    if (branch_at(v, pc - 16)) return now;
    // Only a plain integer write in the pair just before hides the new value; one from a flag
    // instruction is seen at once.
    if (!(int_write(v.vih[0]) && writes_c(v.vih[0]))) return now;
    uint32_t r = v.vih[0];
    if (branch_at(v, pc - 24)) return uint16_t(r);
    for (int k = 1; k <= 2; k++) {
        if (k == 2 && branch_at(v, pc - 32)) return uint16_t(r);
        const uint32_t h = v.vih[k];
        // The history ends here, at a program start or a taken branch.
        if (h == 0) return uint16_t(r);
        if (writes_c(h)) {
            if (h & VIH_FLAG) return uint16_t(r);
            r = h;
        }
    }
    if (branch_at(v, pc - 40)) return uint16_t(r);
    if (int_write(v.vih[3]) && writes_c(v.vih[3])) return uint16_t(v.vih[3]);
    return uint16_t(r);
}

}  // namespace ps2::vu
