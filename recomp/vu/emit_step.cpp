// One VU pair as source text: the cycle it counts, the stall it may wait,
// its halves in the order their interaction needs, the flag-pipeline stages
// that somebody reads, and the Q and P results it starts.
#include "core/core.h"
#include "recomp/vu/emit_internal.h"

namespace recomp::vu {

// fd, ft for ITOF, FTOI and ABS, else vf0.
uint32_t upper_target(uint32_t upper) {
    if (!is_ext(upper)) return (upper >> 6) & 31;
    const uint32_t c = ext_of(upper);
    return (c >= 0x10 && c <= 0x17) || c == 0x1D ? (upper >> 16) & 31 : 0;
}

namespace {

// Works from the oldest stage down, so that each copy takes a value not yet overwritten: demand 6
// gives old[1] = old[0], then old[0] = the current flag.
void shift_flags(std::string& b, const Pair& p) {
    const std::pair<const char*, uint8_t> flags[3] = {{"mac", p.mac_demand}, {"status", p.status_demand},
                                                       {"clip", p.clip_demand}};
    for (const auto& [name, d] : flags) {
        if (d & 8) line(b, core::fmt("\t\t\tv.old_%s[2] = v.old_%s[1];", name, name));
        if (d & 4) line(b, core::fmt("\t\t\tv.old_%s[1] = v.old_%s[0];", name, name));
        if (d & 2) line(b, core::fmt("\t\t\tv.old_%s[0] = v.%s;", name, name));
    }
}

void emit_pair(std::string& b, const Pair& p, uint32_t pc, Unit unit, Vu_Tally& tally, Clamp_Cache* c,
               bool resolve) {
    const char* resolve_line = "\t\t\tvu::vu_resolve(v);";
    if (p.order == 0 || p.order == 2) {
        shift_flags(b, p);
        if (resolve) line(b, resolve_line);
    }
    if (p.i_bit) {
        pair_upper(b, p, unit, tally, c);
        // Loaded after the upper half, which therefore still computes with the previous I.
        line(b, core::fmt("\t\t\tv.i = std::bit_cast<f32>(u32(0x%08x));", p.lower));
    } else if (p.order == 0) {
        pair_upper(b, p, unit, tally, c);
        // For a branch only the upper half is written here; branch_text writes the condition, the
        // target and the link itself.
        if (p.branch == 0) pair_lower(b, p, pc, unit, tally, c);
    } else if (p.order == 1) {
        pair_lower(b, p, pc, unit, tally, c);
        shift_flags(b, p);
        if (resolve) line(b, resolve_line);
        pair_upper(b, p, unit, tally, c);
    } else if (p.order == 2) {
        const uint32_t f = upper_target(p.upper);
        line(b, "\t\t\t{");
        // The braces end the scope of anything declared inside, so the cache must not name a new
        // local that later pairs could refer to.
        if (c) c->no_new = 1;
        // The upper half runs first, then its target gets the old value back, so that the lower
        // half reads the register as it was before the pair.
        line(b, core::fmt("\t\t\tconst Vreg saved = vf[%d];", f));
        pair_upper(b, p, unit, tally, c);
        line(b, core::fmt("\t\t\tconst Vreg result = vf[%d];", f));
        line(b, core::fmt("\t\t\tvf[%d] = saved;", f));
        pair_lower(b, p, pc, unit, tally, c);
        // Putting the result back makes the upper half win where both write the register. With an
        // empty dest field it wrote nothing, and the lower half's value stays.
        if ((p.upper >> 21) & 15) line(b, core::fmt("\t\t\tvf[%d] = result;", f));
        else line(b, "\t\t\t(void)result;");
        line(b, "\t\t\t}");
        if (f != 0 && c) {
            c->known[f] = 0;
            c->var[f] = 0;
        }
    } else {
        line(b, core::fmt("\t\t\tvu::vu%d_pair(0x%08x, 0x%08x, 0x%04x);", uint32_t(unit), p.upper, p.lower, pc));
        count(tally, "pair");
        if (c) cache_clear(*c);
    }
    if (c) c->no_new = 0;
}

}  // namespace

void emit_step(std::string& b, const Pair& p, uint32_t pc, Unit unit, Vu_Tally& tally, Clamp_Cache* c, uint64_t q,
               uint64_t pset) {
    line(b, "\t\t\tleft -= 1;");
    if ((unit == Unit::VU1 && text_can_xgkick) || text_counts_cycles) line(b, "\t\t\tv.cycle += 1;");
    const bool interpreted = p.order == 3 && !p.i_bit;
    const int32_t code = p.i_bit ? -1 : lower_ext(p.lower);
    if (!interpreted) {
        // Bit k of s means that a stall of k cycles is possible. A single bit is a fixed wait
        // (0x10 waits 4); with several, the generated text works out the wait at run time.
        const uint64_t s = qp_wait(p, q, pset).stall;
        if (s > 1) {
            if ((s & (s - 1)) == 0) {
                line(b, core::fmt("\t\t\tvu::vu_wait(v, %d);", std::countr_zero(s)));
            } else if (is_fdiv(code) || code == 0x3B) {
                line(b, "\t\t\tif ((v.pend & 1) != 0 && i32(v.q_at - v.cycle) > 0) {vu::vu_wait(v, v.q_at - v.cycle);}");
            } else {
                line(b, "\t\t\tif ((v.pend & 4) != 0 && i32(v.p_at - v.cycle) > 1) {vu::vu_wait(v, v.p_at - v.cycle - 1);}");
            }
        }
    }
    if (interpreted) {
        emit_pair(b, p, pc, unit, tally, c, false);
        return;
    }
    // The wait for P ends one cycle before p_at, so an earlier result may still sit in p_next and
    // must move to p before the new one replaces it.
    if (is_efu(code)) line(b, "\t\t\tif ((v.pend & 4) != 0) {v.p = v.p_next; v.pend &= ~4u;}");
    emit_pair(b, p, pc, unit, tally, c, text_counts_cycles);
    // Written after the pair's text, so a vu_resolve in there still sees the earlier q_at. Pend
    // bit 1 stands for Q, bit 2 for the divide flags.
    if (is_fdiv(code)) line(b, core::fmt("\t\t\tv.q_at = v.cycle + %d; v.pend |= 3;", code == 0x3A ? 13 : 7));
    if (is_efu(code)) line(b, core::fmt("\t\t\tv.p_at = v.cycle + %d; v.pend |= 4;", efu_latency(uint32_t(code))));
}

}  // namespace recomp::vu
