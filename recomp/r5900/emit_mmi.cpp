// Source text of the R5900's 128-bit multimedia kinds and of the few other
// kinds that share their shape (the shift-amount moves, MFC0, EI and DI):
// most become one vector expression over lane views of the two sources,
// stored into a lane view of the destination.
#include "core/core.h"
#include "recomp/r5900/emit_internal.h"

namespace recomp::r5900 {

using namespace ps2::r5900;

namespace {

// The text leans on locals named s and t, the copies of rs and rt that emit_mmi declares in the
// same emitted block: "vw" and "+" give s.vw + t.vw.
std::string binop(std::string_view v, std::string_view op) { return core::fmt("s.%s %s t.%s", v, op, v); }
std::string intrin(std::string_view name, std::string_view v) {
    return core::fmt("intrinsics::%s(s.%s, t.%s)", name, v, v);
}

std::string splat(int n, int x) {
    std::string out;
    for (int i = 0; i < n; i++) out += core::fmt("%s%d", i == 0 ? "" : ", ", x);
    return out;
}

// Each index carries its own leading comma, so the list can follow the two vector arguments
// directly, and an empty list adds nothing.
std::string indices(const std::vector<int>& list) {
    std::string out;
    for (int i : list) out += core::fmt(", %d", i);
    return out;
}
// Since t comes first, indices 0 to n-1 pick lanes of rt and n to 2n-1 pick lanes of rs. Swapping
// the two operands would silently exchange the sources of every kind built on this.
std::string shuffle(std::string_view v, const std::vector<int>& list) {
    return core::fmt("%s(t.%s, s.%s%s)", SPELL.shuffle, v, v, indices(list));
}
// Both operands are t, so the text never names s. The kinds built on this must therefore be listed
// in reads_rt_only.
std::string perm(std::string_view v, const std::vector<int>& list) {
    return core::fmt("%s(t.%s, t.%s%s)", SPELL.shuffle, v, v, indices(list));
}

// Pairs lane a + i of t with the same lane of s, t first: (4, 2) gives 2, 6, 3, 7, which is t2,
// s2, t3, s3.
std::vector<int> interleave(int n, int a) {
    std::vector<int> out;
    for (int i = 0; i < n / 2; i++) {
        out.push_back(a + i);
        out.push_back(n + a + i);
    }
    return out;
}
// Over the joined lanes of t and s this keeps the even ones: for n = 4 the list 0, 2, 4, 6 means
// t0, t2, s0, s2, so rt fills the low half of the result.
std::vector<int> evens(int n) {
    std::vector<int> out;
    for (int i = 0; i < n; i++) out.push_back(2 * i);
    return out;
}

// Isolates one bit field in each word with m, then moves it by k bits. PEXT5 and PPAC5 OR four of
// these together, one for each field of a 1-5-5-5 pixel.
std::string pack5(uint32_t m, int k, bool left) {
    return core::fmt("intrinsics::simd_%s(t.vw & u32x4{%d, %d, %d, %d}, u32x4{%s})", left ? "shl" : "shr", m, m, m, m,
                     splat(4, k));
}

// Must agree with table_kind: a kind listed here gets no s in its emitted block, so an expression
// that names s would not compile. Leaving out a kind that needs just t would declare a local
// nobody reads.
bool reads_rt_only(Op op) {
    switch (op) {
    case PSLLH: case PSRLH: case PSRAH: case PSLLW: case PSRLW: case PSRAW: case PEXT5: case PPAC5: case PABSW:
    case PABSH: case PEXEH: case PREVH: case PEXEW: case PROT3W: case PEXCH: case PCPYH: case PEXCW: return true;
    default: return false;
    }
}

struct Expr {
    std::string e;
    // Names the lane view of rd that receives the expression. Its lane type has to suit the
    // expression's result, which is why some kinds read one view and store into another.
    const char* v = nullptr;
};

// The expression and destination view of a table kind; v is null for a
// kind outside the table.
Expr table_kind(const Decoded& d) {
    const int sa = d.sa;
    switch (d.op) {
    // A halfword has 16 bits, so the shift field is cut to its low four bits: an amount of 17
    // shifts by 1. The word shifts below use the five-bit field as it is, as it cannot reach 32.
    case PSLLH: return {core::fmt("intrinsics::simd_shl(t.vuh, u16x8{%s})", splat(8, sa & 15)), "vuh"};
    case PSRLH: return {core::fmt("intrinsics::simd_shr(t.vuh, u16x8{%s})", splat(8, sa & 15)), "vuh"};
    // The signed view makes this right shift copy the sign bit; PSRLH above differs in nothing but
    // its unsigned view.
    case PSRAH: return {core::fmt("intrinsics::simd_shr(t.vh, u16x8{%s})", splat(8, sa & 15)), "vh"};
    case PSLLW: return {core::fmt("intrinsics::simd_shl(t.vw, u32x4{%s})", splat(4, sa)), "vw"};
    case PSRLW: return {core::fmt("intrinsics::simd_shr(t.vw, u32x4{%s})", splat(4, sa)), "vw"};
    case PSRAW:
        return {core::fmt("%s<u32x4>(intrinsics::simd_shr(%s<i32x4>(t.vw), u32x4{%s}))", SPELL.reinterpret,
                          SPELL.reinterpret, splat(4, sa)),
                "vw"};
    case PADDW: return {binop("vw", "+"), "vw"};
    case PSUBW: return {binop("vw", "-"), "vw"};
    // Halfword sums wrap, which the host language leaves undefined for
    // signed lanes: the unsigned lanes give the same bits.
    case PADDH: return {binop("vuh", "+"), "vuh"};
    case PSUBH: return {binop("vuh", "-"), "vuh"};
    case PADDB: return {binop("vb", "+"), "vb"};
    case PSUBB: return {binop("vb", "-"), "vb"};
    case PAND: return {binop("q", "&"), "q"};
    case PXOR: return {binop("q", SPELL.xor_op), "q"};
    // Ordering needs the signed views, because the same bits rank differently without a sign:
    // 0xffffffff is -1 here and so below 0. Equality does not depend on the sign, so PCEQW can
    // stay on the unsigned view.
    case PCGTW: return {intrin("simd_lanes_gt", "vsw"), "vw"};
    case PCGTH: return {intrin("simd_lanes_gt", "vh"), "vuh"};
    case PCGTB: return {intrin("simd_lanes_gt", "vsb"), "vb"};
    case PCEQW: return {intrin("simd_lanes_eq", "vw"), "vw"};
    case PCEQH: return {intrin("simd_lanes_eq", "vh"), "vuh"};
    case PCEQB: return {intrin("simd_lanes_eq", "vb"), "vb"};
    case PMAXW: return {intrin("simd_max", "vsw"), "vsw"};
    case PMINW: return {intrin("simd_min", "vsw"), "vsw"};
    case PMAXH: return {intrin("simd_max", "vh"), "vh"};
    case PMINH: return {intrin("simd_min", "vh"), "vh"};
    // The view decides where the sum clamps. With signed words 0x7fffffff + 1 stays 0x7fffffff;
    // with the unsigned words of PADDUW 0xffffffff + 1 stays 0xffffffff, and PSUBUW turns 1 - 2
    // into 0.
    case PADDSW: return {intrin("simd_saturating_add", "vsw"), "vsw"};
    case PSUBSW: return {intrin("simd_saturating_sub", "vsw"), "vsw"};
    case PADDSH: return {intrin("simd_saturating_add", "vh"), "vh"};
    case PSUBSH: return {intrin("simd_saturating_sub", "vh"), "vh"};
    case PADDSB: return {intrin("simd_saturating_add", "vsb"), "vsb"};
    case PSUBSB: return {intrin("simd_saturating_sub", "vsb"), "vsb"};
    case PADDUW: return {intrin("simd_saturating_add", "vw"), "vw"};
    case PSUBUW: return {intrin("simd_saturating_sub", "vw"), "vw"};
    case PADDUH: return {intrin("simd_saturating_add", "vuh"), "vuh"};
    case PSUBUH: return {intrin("simd_saturating_sub", "vuh"), "vuh"};
    case PADDUB: return {intrin("simd_saturating_add", "vb"), "vb"};
    case PSUBUB: return {intrin("simd_saturating_sub", "vb"), "vb"};
    // The larger of t and its saturated negation. A plain negation of 0x80000000 would give
    // 0x80000000 again; the saturating one gives 0x7fffffff, which then wins the maximum.
    case PABSW: return {"intrinsics::simd_max(t.vsw, intrinsics::simd_saturating_sub(i32x4{}, t.vsw))", "vsw"};
    case PABSH: return {"intrinsics::simd_max(t.vh, intrinsics::simd_saturating_sub(i16x8{}, t.vh))", "vh"};
    case PADSBH:
        // Computes both full vectors and keeps half of each: indices 0 to 3 take the low four
        // differences, 12 to 15 the high four sums.
        return {core::fmt("%s(s.vuh - t.vuh, s.vuh + t.vuh, 0, 1, 2, 3, 12, 13, 14, 15)", SPELL.shuffle), "vuh"};
    case PEXTLW: return {shuffle("vw", interleave(4, 0)), "vw"};
    case PEXTUW: return {shuffle("vw", interleave(4, 2)), "vw"};
    case PEXTLH: return {shuffle("vuh", interleave(8, 0)), "vuh"};
    case PEXTUH: return {shuffle("vuh", interleave(8, 4)), "vuh"};
    case PEXTLB: return {shuffle("vb", interleave(16, 0)), "vb"};
    case PEXTUB: return {shuffle("vb", interleave(16, 8)), "vb"};
    case PPACW: return {shuffle("vw", evens(4)), "vw"};
    case PPACH: return {shuffle("vuh", evens(8)), "vuh"};
    case PPACB: return {shuffle("vb", evens(16)), "vb"};
    // Index 12 is lane 4 of s, so the low half of rt is interleaved with the high half of rs.
    // PINTEH instead pairs the even lanes of both: t0, s0, t2, s2 and so on.
    case PINTH: return {shuffle("vuh", {0, 12, 1, 13, 2, 14, 3, 15}), "vuh"};
    case PINTEH: return {shuffle("vuh", {0, 8, 2, 10, 4, 12, 6, 14}), "vuh"};
    case PEXEH: return {perm("vuh", {2, 1, 0, 3, 6, 5, 4, 7}), "vuh"};
    case PREVH: return {perm("vuh", {3, 2, 1, 0, 7, 6, 5, 4}), "vuh"};
    case PEXCH: return {perm("vuh", {0, 2, 1, 3, 4, 6, 5, 7}), "vuh"};
    case PCPYH: return {core::fmt("%s(t.vuh, t.vuh, 0, 0, 0, 0, 4, 4, 4, 4)", SPELL.shuffle), "vuh"};
    case PEXEW: return {perm("vw", {2, 1, 0, 3}), "vw"};
    case PROT3W: return {perm("vw", {1, 2, 0, 3}), "vw"};
    case PEXCW: return {perm("vw", {0, 2, 1, 3}), "vw"};
    // A pair of doublewords is stored as one 128-bit value.
    case PSLLVW: return {"d2(sx32(t.w[0] << (s.w[0] & 31)), sx32(t.w[2] << (s.w[2] & 31)))", "q"};
    case PSRLVW: return {"d2(sx32(t.w[0] >> (s.w[0] & 31)), sx32(t.w[2] >> (s.w[2] & 31)))", "q"};
    // The shift runs on the signed word to copy the sign bit, and the cast back to u32 hands sx32
    // a plain 32-bit pattern to extend.
    case PSRAVW: return {"d2(sx32(u32(t.sw[0] >> (s.w[0] & 31))), sx32(u32(t.sw[2] >> (s.w[2] & 31))))", "q"};
    case PCPYLD: return {"d2(t.d[0], s.d[0])", "q"};
    case PCPYUD: return {"d2(s.d[1], t.d[1])", "q"};
    case POR: return {binop("q", "|"), "q"};
    case PNOR: return {"~(s.q | t.q)", "q"};
    // Spreads a 16-bit pixel over a word, each field moving to the top of its byte: bits 0-4 go to
    // 3-7, 5-9 to 11-15, 10-14 to 19-23 and bit 15 to 31. PPAC5 uses the same distances the other
    // way.
    case PEXT5:
        return {core::fmt("%s | %s | %s | %s", pack5(31, 3, true), pack5(992, 6, true), pack5(0x7c00, 9, true),
                          pack5(0x8000, 16, true)),
                "vw"};
    case PPAC5:
        return {core::fmt("%s | %s | %s | %s", pack5(248, 3, false), pack5(0xf800, 6, false), pack5(0xf80000, 9, false),
                          pack5(0x80000000u, 16, false)),
                "vw"};
    // The shift amount is taken as the interpreter takes it, modulo 128, so
    // that no shift reaches the full width.
    case QFSRV: return {"(c.sa & 127) == 0 ? t.q : (t.q >> (c.sa & 127)) | (s.q << (128 - (c.sa & 127)))", "q"};
    default: return {};
    }
}

}  // namespace

// Kinds that touch HI, LO, SA or COP0, or that need a runtime call, are written out in the switch.
// The rest fall through to table_kind and share one statement shape.
bool emit_mmi(const Decoded& d, Lines& out) {
    const uint32_t rs = d.rs, rt = d.rt, rd = d.rd, sa = d.sa;
    const std::string_view X = SPELL.xor_op;
    auto line = [&](std::string text) { out.push_back(std::move(text)); };
    switch (d.op) {
    case MTSA: line(core::fmt("c.sa = %s & 127;", reg_u32(rs))); return false;
    // SA is kept in bits, while this operand counts bytes: a register value of 5 with an immediate
    // of 3 gives 6, stored as 48. MTSAH counts halfwords, so its largest result is 7 * 16 = 112.
    case MTSAB: line(core::fmt("c.sa = ((%s %s %d) & 15) * 8;", reg_u32(rs), X, d.imm & 15)); return false;
    case MTSAH: line(core::fmt("c.sa = ((%s %s %d) & 7) * 16;", reg_u32(rs), X, d.imm & 7)); return false;
    case MFC0: {
        // Entry 9 holds an offset from the cycle counter, not the count itself. If MTC0 writes 300
        // at cycle 1000 it stores 700, and a read at cycle 1100 yields 400; the u32 subtraction
        // stays right across a wrap.
        const std::string value = rd == 9 ? std::string("u32(c.cycles) - c.cop0[9]")
                                  : rd == 15 ? std::string("u32(0x2e20)")
                                             : core::fmt("c.cop0[%d]", rd);
        if (rt != 0) line(core::fmt("%s%s.d[0] = sx32(%s);", rd == 9 ? std::string(SPIN_DIRTY) + " " : "",
                                    reg_ref(rt), value));
        return false;
    }
    case EI: line("kernel::ei();"); return false;
    case DI: line("c.cop0[12] &= ~u32(0x10000);"); return false;
    case PMFHL:
        if (rd == 0) return false;
        // Forms 0 and 1 are written inline: sa chooses the even or the odd words of LO and HI, so
        // 1 gives lo1, hi1, lo3, hi3. Higher forms go to the runtime by number.
        if (sa > 1) line(core::fmt("cpu::pmfhl(%d, %d);", rd, sa));
        else
            line(core::fmt("%s.vw = u32x4{c.lo.w[%d], c.hi.w[%d], c.lo.w[%d], c.hi.w[%d]};", reg_ref(rd), sa, sa,
                           sa + 2, sa + 2));
        return false;
    case PMTHL:
        // Words 1 and 3 of LO and HI keep their old values, so this cannot become a whole-register
        // assignment.
        line(core::fmt("{const auto s = %s; c.lo.w[0] = s.w[0]; c.hi.w[0] = s.w[1]; c.lo.w[2] = s.w[2]; "
                       "c.hi.w[2] = s.w[3];}",
                       reg_ref(rs)));
        return false;
    case PMFHI: case PMFLO:
        if (rd != 0) line(core::fmt("%s = c.%s;", reg_ref(rd), d.op == PMFHI ? "hi" : "lo"));
        return false;
    case PMTHI: case PMTLO: line(core::fmt("c.%s = %s;", d.op == PMTHI ? "hi" : "lo", reg_ref(rs))); return false;
    case PMADDW: case PMSUBW: case PMULTW: case PMADDH: case PMSUBH: case PHMSBH: case PMULTH: case PMADDUW:
    case PMULTUW: {
        std::string name(op_name(d.op));
        // Right for capital letters only, which is all these names contain. A digit would be
        // garbled ('5' would turn into 'U'), so a kind such as PEXT5 cannot be added to this case
        // unchanged.
        for (char& ch : name) ch = char(ch - 'A' + 'a');
        line(core::fmt("cpu::%s(%d, %d, %d);", name, rd, rs, rt));
        return false;
    }
    case PDIVW: case PDIVUW: {
        const char* f = d.op == PDIVW ? "div" : "divu";
        // Words 0 and 2 are divided separately; the last argument selects the low or high half of
        // HI and LO, as for DIV and DIV1.
        line(core::fmt("{const auto s = %s, t = %s; cpu::%s(s.w[0], t.w[0], 0); cpu::%s(s.w[2], t.w[2], 1);}",
                       reg_ref(rs), reg_ref(rt), f, f));
        return false;
    }
    case PDIVBW: line(core::fmt("cpu::pdivbw(%d, %d);", rs, rt)); return false;
    // The sums wrap as the console's adders do: unsigned, since a signed
    // overflow is undefined in the host language.
    case PHMADH:
        // For each k, a is the product of the odd halfwords and v adds the even product to it.
        // Even k goes to LO and odd k to HI: k = 3 puts v in hi.w[2] and a in hi.w[3]. A nonzero
        // rd then collects the four sums in order of k.
        line(core::fmt("{const auto s = %s, t = %s; for (int k = 0; k < 4; k++) {const u32 a = u32(i32(s.sh[2 * k + 1]) "
                       "* i32(t.sh[2 * k + 1])); const u32 v = a + u32(i32(s.sh[2 * k]) * i32(t.sh[2 * k])); auto* h = "
                       "(k & 1) != 0 ? &c.hi : &c.lo; h->w[k & ~1] = v; h->w[k | 1] = a;}%s}",
                       reg_ref(rs), reg_ref(rt),
                       rd != 0 ? core::fmt(" %s.vw = u32x4{c.lo.w[0], c.hi.w[0], c.lo.w[2], c.hi.w[2]};", reg_ref(rd))
                               : std::string()));
        return false;
    default: break;
    }
    const Expr x = table_kind(d);
    // Checked before the rd test, so a kind without text stops generation even when its
    // destination is register 0.
    if (x.v == nullptr) recomp::mips::fatal("emit_mmi: no text for %s", op_name(d.op));
    if (rd == 0) return false;
    // The braces keep s and t local to one line, so consecutive instructions can reuse the names.
    // As both are copies, rd may be the same register as rs or rt.
    if (reads_rt_only(d.op))
        line(core::fmt("{const auto t = %s; %s.%s = %s;}", reg_ref(rt), reg_ref(rd), x.v, x.e));
    else
        line(core::fmt("{const auto s = %s, t = %s; %s.%s = %s;}", reg_ref(rs), reg_ref(rt), reg_ref(rd), x.v, x.e));
    return false;
}

}  // namespace recomp::r5900
