// VU upper (FMAC) instructions as source text: one block per instruction
// that reads clamped operands, computes four lanes with the console's
// arithmetic, sets the flags the analysis asks for and stores the dest
// lanes. The clamp cache clamps a register once per case and skips lanes
// known to be clamped already.
#include "core/core.h"
#include "recomp/vu/emit_internal.h"

namespace recomp::vu {

// Both settings belong to the program being written: run_procedure sets them before its first
// emit_step, which uses them to decide whether the text counts v.cycle.
bool text_can_xgkick = false;
bool text_counts_cycles = false;

// Forgets what is known at a join of control, but keeps counter, fixed and fixed_used: the names
// stay unique within the procedure, and the locals at its top remain valid in each case. vf0 is
// constant and needs no clamp, so its four lanes stay known.
void cache_clear(Clamp_Cache& c) {
    for (int r = 0; r < 32; r++) c.known[r] = 0, c.var[r] = 0;
    c.known[0] = 15;
}

// Resets the whole cache, fixed set included, so run_procedure calls it once per program and fills
// in fixed afterwards.
void cache_start(Clamp_Cache& c) {
    c = Clamp_Cache{};
    c.known[0] = 15;
}

void count(Vu_Tally& tally, const std::string& name) { tally[name] += 1; }

void line(std::string& b, std::string_view text) {
    b += text;
    b += '\n';
}

// Closes a block whichever way its last statement was left: "x[3]; " loses the space, "v.acc.f =
// x" gains the semicolon.
void end_block(std::string& b) {
    if (b.ends_with("; ")) b.pop_back();
    else if (!b.ends_with(";") && !b.ends_with("{")) b += ';';
    line(b, "}");
}

namespace {

constexpr const char* LANE[4] = {"x", "y", "z", "w"};

// The order is that of the encoding, because emit_upper casts the opcode shifted right by two to
// Op, and EXPR is indexed the same way. Opcode 0x0A gives 2, MADD, with broadcast lane 2, z.
enum Op { ADD, SUB, MADD, MSUB, MAX, MINI, MUL };
constexpr const char* EXPR[7] = {"vadd(s, %s)", "vadd(s, -%s)", "vadd(v.acc.f, vmul(s, %s))",
                                 "vadd(v.acc.f, -vmul(s, %s))", "vmax", "vmin", "vmul(s, %s)"};

// Lanes in dest-mask order: x is 8.
inline bool lane_in(uint32_t dest, int k) { return (dest >> (3 - k)) & 1; }

void replace_all(std::string& s, std::string_view from, std::string_view to) {
    // The search goes on behind the inserted text. Since "fclamp(v.q)" contains "v.q" itself,
    // starting again at the same place would never end.
    for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
        s.replace(at, from.size(), to);
}

// A write also drops the register's local, which holds the clamp of the old value. vf0 is left
// alone, as it cannot change.
void mark_clamped(Clamp_Cache* c, uint32_t r, uint32_t lanes) {
    if (!c || r == 0) return;
    c->known[r] |= uint8_t(lanes);
    c->var[r] = 0;
}

void forget(Clamp_Cache* c, uint32_t r, uint32_t lanes) {
    if (!c || r == 0) return;
    c->known[r] &= uint8_t(~lanes & 15);
    c->var[r] = 0;
}

// Returns the text of a clamped operand, choosing the cheapest form that is valid here. It may
// first append a declaration to b, so callers must ask for their operands before they open the
// block that uses them.
std::string clamped_operand(std::string& b, Clamp_Cache* c, uint32_t r, uint32_t lanes) {
    if (!c) return core::fmt("clamp4(vf[%d].f)", r);
    // Only the lanes the instruction reads have to be known: with known 14 (xyz), an operand that
    // reads x (8) uses the register as it is, one that reads all four (15) does not.
    if ((c->known[r] & lanes) == lanes) return core::fmt("vf[%d].f", r);
    // No pair of the program writes this register, so one clamp at the top of the procedure serves
    // all cases. run_procedure declares it for each bit set in fixed_used.
    if ((c->fixed >> r) & 1) {
        c->fixed_used |= 1u << r;
        return core::fmt("c%d_0", r);
    }
    if (c->var[r] != 0) return core::fmt("c%d_%d", r, c->var[r]);
    if (c->no_new) return core::fmt("clamp4(vf[%d].f)", r);
    // The counter never goes back within a procedure, so a register clamped again after a write
    // gets a new name and does not redeclare the old one.
    c->counter += 1;
    c->var[r] = c->counter;
    line(b, core::fmt("\t\t\tconst f4 c%d_%d = clamp4(vf[%d].f);", r, c->counter, r));
    return core::fmt("c%d_%d", r, c->counter);
}

// Expects a local x in the open block. A full dest is one vector assignment, left without its
// semicolon for end_block; dest 10 (binary 1010) stores lanes 0 and 2 one by one.
void store_lanes(std::string& b, std::string_view dst, std::string_view field, uint32_t dest) {
    if (dst.empty()) return;
    if (dest == 15) {
        b += core::fmt("%s.%s = x", dst, field);
        return;
    }
    for (int k = 0; k < 4; k++)
        if (lane_in(dest, k)) b += core::fmt("%s.%s[%d] = x[%d]; ", dst, field, k, k);
}

void arith(std::string& b, std::string expr, std::string_view dst, uint32_t mac_mask, uint32_t fs, uint32_t ft,
           uint32_t fs_lanes, uint32_t ft_lanes, uint8_t flag_work, Clamp_Cache* c) {
    // A block that stores no lane and sets no flag would compute for nothing.
    if ((dst.empty() || mac_mask == 0) && flag_work == 0) return;
    // The letter t occurs in an expression only as the ft operand. A helper name with a t in EXPR
    // would make this test true for instructions that do not read ft.
    const bool needs_t = expr.find('t') != std::string::npos;
    replace_all(expr, "v.q", "fclamp(v.q)");
    replace_all(expr, "v.i", "fclamp(v.i)");
    // Declarations from the cache land ahead of the opening brace, which keeps them in scope for
    // later pairs of the same case.
    const std::string s = clamped_operand(b, c, fs, fs_lanes);
    const std::string t = needs_t ? clamped_operand(b, c, ft, ft_lanes) : std::string();
    b += core::fmt("\t\t\t{const f4 s = %s; ", s);
    if (needs_t) b += core::fmt("const f4 t = %s; ", t);
    // Every expression here ends in vadd or vmul.
    b += core::fmt("const f4 x = clamp_top4(%s); ", expr);
    // Flags come from x and not from the register, so they are right even when the target is vf0
    // and nothing is stored. Values 2 and 3 of flag_work also update the status, each through its
    // own helper.
    if (flag_work != 0) {
        b += core::fmt("v.mac = mac4(x, 0x%x); ", mac_mask);
        if (flag_work == 2) b += "put_status(v); ";
        if (flag_work == 3) b += "put_status_low(v); ";
    }
    store_lanes(b, dst, "f", mac_mask);
    end_block(b);
}

// Lanes of ft an operand reads: one broadcast lane, all dest lanes, none.
struct Operand {
    std::string text;
    // 16 lies outside the four-bit lane mask and marks "the dest lanes"; float_op puts the real
    // mask in its place.
    uint32_t ft_lanes;
};

// Lane masks count down from x, so bc 1 is y with mask 8 >> 1 = 4.
Operand operand_bc(uint32_t bc) { return {core::fmt("sp(t.%s)", LANE[bc]), 8u >> bc}; }

void float_op(std::string& b, Op op, const Operand& o, bool acc, uint32_t word, uint8_t flag_work,
              Clamp_Cache* c) {
    const uint32_t dest = (word >> 21) & 15, ft = (word >> 16) & 31, fs = (word >> 11) & 31, fd = (word >> 6) & 31;
    // An empty dst stands for a write to vf0: arith then stores nothing but may still set flags.
    const std::string dst = acc ? "v.acc" : fd != 0 ? core::fmt("vf[%d]", fd) : "";
    // A product by one lane takes the lane itself (vmul's one-value form).
    std::string text = o.text;
    // Strips the splat: "sp(t.y)" has 7 characters, of which 3 from position 3 remain, "t.y".
    if ((op == MUL || op == MADD || op == MSUB) && text.starts_with("sp(")) text = text.substr(3, text.size() - 4);
    arith(b, core::fmt(EXPR[op], text), dst, dest, fs, ft, dest, o.ft_lanes == 16 ? dest : o.ft_lanes, flag_work,
          c);
    // Holds because arith passes x through clamp_top4 before storing it. The accumulator is not in
    // the cache, so it has nothing to mark.
    if (!acc && fd != 0) mark_clamped(c, fd, dest);
}

// MAX and MINI compare the raw words: no clamp, no flags.
void int_op(std::string& b, Op op, const std::string& operand, uint32_t word, Clamp_Cache* c) {
    const uint32_t dest = (word >> 21) & 15, ft = (word >> 16) & 31, fs = (word >> 11) & 31, fd = (word >> 6) & 31;
    if (fd == 0 || dest == 0) return;
    if (c) {
        uint8_t k = 0;
        if (operand == "t") k = c->known[ft];
        else if (operand.starts_with("sp(t.")) k = (c->known[ft] & (8u >> (operand[5] == 'x' ? 0 : operand[5] == 'y' ? 1 : operand[5] == 'z' ? 2 : 3))) ? 15 : 0;
        const uint8_t both = c->known[fs] & k;
        // Lanes outside dest keep their state: known 3 with dest 12 and both 8 gives 3 | 8 = 11.
        c->known[fd] = uint8_t((c->known[fd] & ~dest) | (both & dest));
        c->var[fd] = 0;
    }
    b += core::fmt("\t\t\t{const u4 s = vf[%d].u; ", fs);
    std::string o = operand;
    if (o == "sp(v.i)") o = "spu(std::bit_cast<u32>(v.i))";
    else b += core::fmt("const u4 t = vf[%d].u; ", ft);
    if (o.starts_with("sp(")) o = "spu(" + o.substr(3);
    b += core::fmt("const u4 x = %s(s, %s); ", EXPR[op], o);
    store_lanes(b, core::fmt("vf[%d]", fd), "u", dest);
    end_block(b);
}

// Fixed-point formats with 0, 4, 12 and 15 fraction bits, picked by the low two bits of the code;
// 4096 is 2 to the 12th.
constexpr const char* ITOF_SCALE[4] = {"1", "1.0f / 16", "1.0f / 4096", "1.0f / 32768"};
constexpr const char* FTOI_SCALE[4] = {"1", "16", "4096", "32768"};
// The rotated lanes of an outer product: lane x multiplies s.y by t.z. The fourth lane is 0 and is
// never stored, since the callers pass mask 14.
constexpr const char* OP_S = "f4{s.y, s.z, s.x, 0}, f4{t.z, t.x, t.y, 0}";

}  // namespace

// Returns true when it has no text for the word, having appended nothing. pair_upper then calls
// the interpreter, and unwritten gives up its fixed registers. An instruction without effect
// returns false.
bool emit_upper(std::string& b, uint32_t w, uint8_t flag_work, Clamp_Cache* c) {
    const uint32_t dest = (w >> 21) & 15, ft = (w >> 16) & 31, fs = (w >> 11) & 31, fd = (w >> 6) & 31, bc = w & 3;
    const Operand vec{"t", 16}, q{"sp(v.q)", 0}, i{"sp(v.i)", 0};
    if (!is_ext(w)) {
        const uint32_t op = w & 0x3F;
        if (op < 0x1C) {
            const Op k = Op(op >> 2);
            if (k == MAX || k == MINI) int_op(b, k, operand_bc(bc).text, w, c);
            else float_op(b, k, operand_bc(bc), false, w, flag_work, c);
            return false;
        }
        switch (op) {
        case 0x1C: float_op(b, MUL, q, false, w, flag_work, c); return false;
        case 0x1E: float_op(b, MUL, i, false, w, flag_work, c); return false;
        case 0x1D: int_op(b, MAX, i.text, w, c); return false;
        case 0x1F: int_op(b, MINI, i.text, w, c); return false;
        case 0x28: float_op(b, ADD, vec, false, w, flag_work, c); return false;
        case 0x29: float_op(b, MADD, vec, false, w, flag_work, c); return false;
        case 0x2A: float_op(b, MUL, vec, false, w, flag_work, c); return false;
        case 0x2C: float_op(b, SUB, vec, false, w, flag_work, c); return false;
        case 0x2D: float_op(b, MSUB, vec, false, w, flag_work, c); return false;
        case 0x2B: int_op(b, MAX, "t", w, c); return false;
        case 0x2F: int_op(b, MINI, "t", w, c); return false;
        case 0x2E: {  // OPMSUB: xyz whatever the dest field says
            const std::string dst = fd != 0 ? core::fmt("vf[%d]", fd) : "";
            arith(b, core::fmt("vadd(v.acc.f, -vmul(%s))", OP_S), dst, 14, fs, ft, 14, 14, flag_work, c);
            mark_clamped(c, fd, 14);
            return false;
        }
        default: break;
        }
        if (op >= 0x20 && op < 0x28) {  // ADDq MADDq ADDi MADDi SUBq MSUBq SUBi MSUBi
            const Op k = (op & 4) ? ((op & 1) ? MSUB : SUB) : ((op & 1) ? MADD : ADD);
            float_op(b, k, (op & 2) ? i : q, false, w, flag_work, c);
            return false;
        }
        return true;
    }
    const uint32_t code = ext_of(w);
    if (code < 0x10) {
        float_op(b, Op(code >> 2), operand_bc(bc), true, w, flag_work, c);
        return false;
    }
    if (code < 0x14) {  // ITOF
        // Nothing to store and no flags to set, so the instruction needs no text and no
        // interpreter call.
        if (ft == 0 || dest == 0) return false;
        b += core::fmt("\t\t\t{const i4 s = vf[%d].i; const f4 x = clamp4(f4{f32(s.x), f32(s.y), f32(s.z), f32(s.w)} * sp(%s)); ",
                       fs, ITOF_SCALE[code & 3]);
        store_lanes(b, core::fmt("vf[%d]", ft), "f", dest);
        end_block(b);
        mark_clamped(c, ft, dest);
        return false;
    }
    if (code < 0x18) {  // FTOI
        if (ft == 0 || dest == 0) return false;
        b += core::fmt("\t\t\t{const f4 s = vf[%d].f; const i4 x = cvt_w4(s, %s); ", fs, FTOI_SCALE[code & 3]);
        store_lanes(b, core::fmt("vf[%d]", ft), "i", dest);
        end_block(b);
        // The lanes now hold integers, whose bits need not form a clamped float, so a later float
        // read has to clamp them again.
        forget(c, ft, dest);
        return false;
    }
    if (code < 0x1C) {
        float_op(b, MUL, operand_bc(bc), true, w, flag_work, c);
        return false;
    }
    switch (code) {
    case 0x1C: float_op(b, MUL, q, true, w, flag_work, c); return false;
    case 0x1E: float_op(b, MUL, i, true, w, flag_work, c); return false;
    case 0x1D:  // ABS
        if (ft == 0 || dest == 0) return false;
        b += core::fmt("\t\t\t{const f4 s = vf[%d].f; const f4 x = clamp4(f4{std::fabs(s.x), std::fabs(s.y), std::fabs(s.z), std::fabs(s.w)}); ", fs);
        store_lanes(b, core::fmt("vf[%d]", ft), "f", dest);
        end_block(b);
        mark_clamped(c, ft, dest);
        return false;
    case 0x1F: line(b, core::fmt("\t\t\tclip(v, vf[%d].f, vf[%d].f);", fs, ft)); return false;
    case 0x28: float_op(b, ADD, vec, true, w, flag_work, c); return false;
    case 0x29: float_op(b, MADD, vec, true, w, flag_work, c); return false;
    case 0x2A: float_op(b, MUL, vec, true, w, flag_work, c); return false;
    case 0x2C: float_op(b, SUB, vec, true, w, flag_work, c); return false;
    case 0x2D: float_op(b, MSUB, vec, true, w, flag_work, c); return false;
    case 0x2E:  // OPMULA
        arith(b, core::fmt("vmul(%s)", OP_S), "v.acc", 14, fs, ft, 14, 14, flag_work, c);
        return false;
    case 0x2F: return false;  // NOP
    default: break;
    }
    if (code >= 0x20 && code < 0x28) {
        const Op k = (code & 4) ? ((code & 1) ? MSUB : SUB) : ((code & 1) ? MADD : ADD);
        float_op(b, k, (code & 2) ? i : q, true, w, flag_work, c);
        return false;
    }
    (void)fd;
    return true;
}

void pair_upper(std::string& b, const Pair& p, Unit unit, Vu_Tally& tally, Clamp_Cache* c) {
    if (!emit_upper(b, p.upper, p.flag_work, c)) return;
    // The interpreter may write registers the cache does not hear of, so nothing known before the
    // call can be used after it.
    if (c) cache_clear(*c);
    line(b, core::fmt("\t\t\tvu::vu%d_upper(0x%08x);", uint32_t(unit), p.upper));
    count(tally, is_ext(p.upper) ? core::fmt("upper special %02x", ext_of(p.upper))
                                 : core::fmt("upper %02x", p.upper & 0x3F));
}

}  // namespace recomp::vu
