// Source text of single R5900 instructions: the operand texts, the text of
// every kind that is not a control transfer, the VU0 control registers, the
// traps and the branch conditions. The text is C++ over the names of the
// runtime header; each line is one complete statement.
#include <algorithm>
#include <cctype>

#include "core/core.h"
#include "ps2/cpu/cpu.h"
#include "recomp/r5900/emit_internal.h"
#include "recomp/vu/vu.h"

namespace recomp::r5900 {

using namespace ps2::r5900;
using recomp::mips::fatal;

namespace {

// Guest register numbers are not storage positions: gpr_slot translates them, and the mask keeps
// the index within 32 entries.
uint32_t slot(uint32_t n) { return ps2::cpu::gpr_slot[n & 31]; }
// The int16_t parameter makes the extension work whatever the type of the decoded field: 0xffff
// becomes 0xffffffffffffffff here and stays 0xffff in zext16.
uint64_t sext64(int16_t imm) { return uint64_t(int64_t(imm)); }
uint16_t zext16(int16_t imm) { return uint16_t(imm); }

std::string lower_name(Op op) {
    std::string s(op_name(op));
    // The cast matters because tolower is undefined for a negative char. The result names the
    // runtime helpers of the unaligned loads and stores, such as lwl.
    for (char& ch : s) ch = char(std::tolower(static_cast<unsigned char>(ch)));
    return s;
}

void line(Lines& out, std::string text) { out.push_back(std::move(text)); }

}  // namespace

// A complete statement with its semicolon, so it can stand as a line of its own or share a line
// with another statement, as the Count accesses do.
const char* const SPIN_DIRTY = "cpu::spin_dirty |= 1;";

namespace {

// A signed or unsigned 64-bit comparison, or an equality, of a trap.
enum class Compare { Signed, Unsigned, Equal };
// Three comparisons and one flag cover the six conditions: negated turns less-than into at-least
// and equal into unequal. With immediate set, the right side is the instruction's immediate
// instead of rt.
struct Trap_Kind {
    bool found = false;
    Compare cmp = Compare::Equal;
    bool negated = false;
    bool immediate = false;
};

Trap_Kind trap_kind(const Decoded& d) {
    switch (d.op) {
    case TGE: return {true, Compare::Signed, true, false};
    case TGEU: return {true, Compare::Unsigned, true, false};
    case TLT: return {true, Compare::Signed, false, false};
    case TLTU: return {true, Compare::Unsigned, false, false};
    case TEQ: return {true, Compare::Equal, false, false};
    case TNE: return {true, Compare::Equal, true, false};
    case TRAPI:
        // In the immediate forms the rt field holds the condition, not a register. A value without
        // a condition, such as 13, leaves found false and trap emits nothing.
        switch (d.rt) {
        case 8: return {true, Compare::Signed, true, true};
        case 9: return {true, Compare::Unsigned, true, true};
        case 10: return {true, Compare::Signed, false, true};
        case 11: return {true, Compare::Unsigned, false, true};
        case 12: return {true, Compare::Equal, false, true};
        case 14: return {true, Compare::Equal, true, true};
        default: return {};
        }
    default: return {};
    }
}

// Settles at generation time the comparisons whose outcome is known, giving either a plain trap
// call or no text, and writes a run-time test for the others.
void trap(const Decoded& d, Lines& out) {
    const Trap_Kind k = trap_kind(d);
    if (!k.found) return;
    // A register compared with itself is known at generation time; the host
    // compiler would flag the comparison.
    if (!k.immediate && d.rs == d.rt) {
        // TGE on one register holds, being a negated less-than, and so does TEQ; TLT and TNE do
        // not. That is why the flag is read one way for equality and the opposite way for the
        // orderings.
        const bool equal_holds = k.cmp == Compare::Equal ? !k.negated : k.negated;  // x >= x and x == x hold
        if (equal_holds) line(out, core::fmt("cpu::trap(%s);", hex32(d.pc)));
        return;
    }
    // Nothing is below 0 unsigned: the comparison is known, and the host
    // compiler would flag it.
    if (k.cmp == Compare::Unsigned && (k.immediate ? d.imm == 0 : d.rt == 0)) {
        // The negated form is "at least 0", which holds for every unsigned value, so the trap is
        // unconditional. "Below 0" leaves no text.
        if (k.negated) line(out, core::fmt("cpu::trap(%s);", hex32(d.pc)));
        return;
    }
    std::string left, right;
    if (k.cmp == Compare::Signed) {
        left = reg_i64(d.rs);
        right = k.immediate ? core::fmt("i64(%d)", int(int16_t(d.imm))) : reg_i64(d.rt);
    } else {
        left = reg_u64(d.rs);
        // The immediate is sign-extended first and compared as unsigned afterwards: -1 stands for
        // 0xffffffffffffffff, the largest value. Equality also comes through here, as equal bits
        // are equal under either sign.
        right = k.immediate ? core::fmt("u64(0x%x)", sext64(d.imm)) : reg_u64(d.rt);
    }
    const char* op = k.cmp == Compare::Equal ? (k.negated ? "!=" : "==") : (k.negated ? ">=" : "<");
    line(out, core::fmt("if (%s %s %s) {cpu::trap(%s);}", left, op, right, hex32(d.pc)));
}

// Loads into a register: the expression of each kind over the address.
const char* load_format(Op op) {
    switch (op) {
    case LB: return "u64(i64(i8(rd8(%s))))";
    case LBU: return "u64(rd8(%s))";
    case LH: return "u64(i64(i16(rd16(%s))))";
    case LHU: return "u64(rd16(%s))";
    case LW: return "sx32(rd32(%s))";
    case LWU: return "u64(rd32(%s))";
    // Any kind not named above would be given a 64-bit load, so the case list in emit_op and this
    // switch must change together.
    default: return "rd64(%s)";  // LD
    }
}

// The float arithmetic of COP1: the result format over fd (none for the
// accumulator forms) and the operation over fs and ft.
std::string cop1_arith(const Decoded& d) {
    const char* op = "";
    bool to_acc = false;
    switch (d.op) {
    case ADD_S: op = "fadd(%s, %s)"; break;
    case SUB_S: op = "fsub(%s, %s)"; break;
    case MUL_S: op = "fmul(%s, %s)"; break;
    case DIV_S: op = "fpdiv(%s, %s)"; break;
    case RSQRT_S: op = "fprsqrt(%s, %s)"; break;
    // The multiply-add forms go through fmul and then fadd, two operations in sequence, not a
    // fused one. The A forms differ only in that the result goes back to the accumulator.
    case MADD_S: op = "fadd(c.acc.f, fmul(%s, %s))"; break;
    case MSUB_S: op = "fsub(c.acc.f, fmul(%s, %s))"; break;
    case ADDA_S: op = "fadd(%s, %s)", to_acc = true; break;
    case SUBA_S: op = "fsub(%s, %s)", to_acc = true; break;
    case MULA_S: op = "fmul(%s, %s)", to_acc = true; break;
    case MADDA_S: op = "fadd(c.acc.f, fmul(%s, %s))", to_acc = true; break;
    default: op = "fsub(c.acc.f, fmul(%s, %s))", to_acc = true; break;  // MSUBA_S
    }
    // op is itself a format and must hold exactly two places, filled with fs and then ft. COP1
    // keeps fs in the rd field, ft in rt and fd in sa.
    const std::string value = core::fmt(op, fpr_ref(d.rd), fpr_ref(d.rt));
    return core::fmt("%s = %s;", to_acc ? std::string("c.acc.f") : fpr_ref(d.sa), value);
}

// emit_op refuses these kinds; for them this file supplies just the condition text, through
// branch_condition.
bool is_transfer(Op op) {
    switch (op) {
    case JR: case JALR: case BLTZ: case BGEZ: case BLTZL: case BGEZL: case BLTZAL: case BGEZAL: case BLTZALL:
    case BGEZALL: case J: case JAL: case BEQ: case BNE: case BLEZ: case BGTZ: case BEQL: case BNEL: case BLEZL:
    case BGTZL: case BC0F: case BC0T: case BC0FL: case BC0TL: case BC1F: case BC1T: case BC1FL: case BC1TL:
    case BC2F: case BC2T: case BC2FL: case BC2TL: return true;
    default: return false;
    }
}

}  // namespace

// Names the storage even for register 0, unlike the three readers below, which write a literal
// zero. Code that assigns through this must test for register 0 itself, or later 128-bit reads of
// it would stop being zero.
std::string reg_ref(uint32_t n) { return core::fmt("c.r.slot[%d]", slot(n)); }
std::string reg_u64(uint32_t n) { return n == 0 ? "u64(0)" : core::fmt("%s.d[0]", reg_ref(n)); }
std::string reg_u32(uint32_t n) { return n == 0 ? "u32(0)" : core::fmt("u32(%s.d[0])", reg_ref(n)); }
std::string reg_i64(uint32_t n) { return n == 0 ? "i64(0)" : core::fmt("i64(%s.d[0])", reg_ref(n)); }
std::string hex32(uint32_t v) { return core::fmt("0x%08x", v); }
std::string fpr_ref(uint32_t n) { return core::fmt("c.f[%d].f", n); }

// The offset is signed and the sum wraps at 32 bits. With register 0 as base the address is a
// constant: 0x8000 gives 0xffff8000.
std::string mem_addr(const Decoded& d) {
    if (d.rs == 0) return hex32(uint32_t(int32_t(int16_t(d.imm))));
    if (d.imm == 0) return reg_u32(d.rs);
    const int32_t v = int16_t(d.imm);
    // A negative offset is written as a subtraction, so -16 becomes "- 0x10". Negating is fine
    // even for -32768, because v is 32 bits wide.
    return core::fmt("%s %s 0x%x", reg_u32(d.rs), v > 0 ? "+" : "-", uint32_t(v > 0 ? v : -v));
}

// For a read the result is an expression; for a write it is a statement format with one place for
// the value. An empty string means that a write to that register has no effect.
std::string vu0_ctrl_text(uint32_t n, bool read) {
    // The doubled percent sign survives this formatting as a single place: register 5 gives
    // "vu::vu0_ctrl_write(5, %s);", which CTC2 formats again with the value.
    if (n >= 1 && n <= 15) return read ? core::fmt("u32(vu::vu0.vi[%d])", n) : core::fmt("vu::vu0_ctrl_write(%d, %%s);", n);
    switch (n) {
    case 0: return read ? "u32(vu::vu0.vi[0])" : "";
    case 16: return read ? "vu::vu0_ctrl_read(16)" : "vu::vu0_ctrl_write(16, %s);";
    case 17: return read ? "vu::vu0.mac" : "";
    case 18: return read ? "vu::vu0.clip" : "vu::vu0.clip = %s;";
    case 20: return read ? "vu::vu0.r" : "vu::vu0.r = %s & 0x7fffff;";
    // The float registers move as raw bits through bit_cast; an ordinary conversion would change
    // the value, turning 0x3f800000 into a huge number instead of 1.0.
    case 21: return read ? "std::bit_cast<u32>(vu::vu0.i)" : "vu::vu0.i = std::bit_cast<f32>(%s);";
    case 22: return read ? "std::bit_cast<u32>(vu::vu0.q)" : "vu::vu0.q = std::bit_cast<f32>(%s);";
    case 26: return read ? "vu::vu0.tpc" : "";
    case 27: return read ? "vu::vu0.cmsar" : "vu::vu0.cmsar = %s;";
    case 28: return read ? "vu::vu0.fbrst" : "vu::vu0.fbrst = %s;";
    case 29: return read ? "u32(vu::vu0_parked)" : "";
    case 31: return read ? "vu::vu1.cmsar" : "";
    default: return read ? "u32(0)" : "";  // 19, 23, 24, 25, 30
    }
}

void put(Lines& out, std::string_view prefix, std::string_view text) { out.push_back(core::fmt("%s%s", prefix, text)); }

// A write to register 0 is dropped whole, so expr is not evaluated either. Just the low doubleword
// is assigned; the upper half of the 128-bit register keeps its value.
void set64(Lines& out, uint32_t r, std::string_view expr) {
    if (r != 0) line(out, core::fmt("%s.d[0] = %s;", reg_ref(r), expr));
}

// Keeps the rule that 32-bit results are held sign-extended to 64 bits: 0x80000000 is stored as
// 0xffffffff80000000. Later 64-bit comparisons depend on it.
void set32(Lines& out, uint32_t r, std::string_view expr) {
    if (r != 0) line(out, core::fmt("%s.d[0] = sx32(%s);", reg_ref(r), expr));
}

bool mmi_kind(Op op) {
    // The range test depends on the order of the Op enumerators: whatever lies from PMFHL to PEXCW
    // goes to emit_mmi, which stops generation if it has no text for the kind.
    return op == MTSA || op == MTSAB || op == MTSAH || (op >= PMFHL && op <= PEXCW) || op == MFC0 || op == EI ||
           op == DI;
}

// Likely and linking forms share the condition of the plain branch, so skipping the delay slot and
// setting the link register are not expressed here.
std::string branch_condition(const Decoded& d) {
    switch (d.op) {
    case BLTZ: case BLTZL: case BLTZAL: case BLTZALL: return core::fmt("%s < 0", reg_i64(d.rs));
    case BGEZ: case BGEZL: case BGEZAL: case BGEZALL: return d.rs == 0 ? "true" : core::fmt("%s >= 0", reg_i64(d.rs));
    case BEQ: case BEQL: return d.rs == d.rt ? "true" : core::fmt("%s == %s", reg_u64(d.rs), reg_u64(d.rt));
    // A register against itself is never unequal; the host compiler would
    // flag the comparison.
    case BNE: case BNEL: return d.rs == d.rt ? "false" : core::fmt("%s != %s", reg_u64(d.rs), reg_u64(d.rt));
    case BLEZ: case BLEZL: return core::fmt("%s <= 0", reg_i64(d.rs));
    case BGTZ: case BGTZL: return core::fmt("%s > 0", reg_i64(d.rs));
    // This is the bit that C_F_S clears, so the mask has to stay the same in both places.
    case BC1F: case BC1FL: return "(c.fcr31 & 0x800000) == 0";
    case BC1T: case BC1TL: return "(c.fcr31 & 0x800000) != 0";
    // The COP0 and COP2 conditions arrive here and are evaluated at run time from the raw
    // instruction word. Other kinds would take this path too, so callers should pass branches
    // only.
    default: return core::fmt("ps2::bc_cond(%s) != 0", hex32(d.word));
    }
}

// Appends the statements of one instruction to out. The result is true in two cases, an invalid
// instruction and a VU0 macro instruction that emit_macro did not handle; the other paths return
// false.
bool emit_op(const Decoded& d, Lines& out) {
    if (mmi_kind(d.op)) return emit_mmi(d, out);
    if (is_transfer(d.op)) fatal("control transfer in emit_op");
    const uint32_t rs = d.rs, rt = d.rt, rd = d.rd, sa = d.sa;
    const uint32_t fs = d.rd, ft = d.rt, fd = d.sa;
    const std::string_view X = SPELL.xor_op;
    switch (d.op) {
    case SYNC: case CACHE: case PREF: case TLBR: case TLBWI: case TLBWR: case TLBP: return false;

    // Shifts.
    case SLL:
        if (d.word != 0) set32(out, rd, core::fmt("%s << %d", reg_u32(rt), sa));
        return false;
    case SRL: set32(out, rd, core::fmt("%s >> %d", reg_u32(rt), sa)); return false;
    // The value is shifted as i32 to copy the sign bit and returned to u32 before set32 widens it:
    // 0x80000000 shifted by 4 gives 0xf8000000, stored as 0xfffffffff8000000.
    case SRA: set32(out, rd, core::fmt("u32(i32(%s) >> %d)", reg_u32(rt), sa)); return false;
    case SLLV: set32(out, rd, core::fmt("%s << (%s & 31)", reg_u32(rt), reg_u32(rs))); return false;
    case SRLV: set32(out, rd, core::fmt("%s >> (%s & 31)", reg_u32(rt), reg_u32(rs))); return false;
    case SRAV: set32(out, rd, core::fmt("u32(i32(%s) >> (%s & 31))", reg_u32(rt), reg_u32(rs))); return false;
    case DSLL: set64(out, rd, core::fmt("%s << %d", reg_u64(rt), sa)); return false;
    case DSRL: set64(out, rd, core::fmt("%s >> %d", reg_u64(rt), sa)); return false;
    case DSRA: set64(out, rd, core::fmt("u64(%s >> %d)", reg_i64(rt), sa)); return false;
    // The shift field has five bits, so the 32 forms add 32 to reach amounts from 32 to 63, still
    // below the operand width.
    case DSLL32: set64(out, rd, core::fmt("%s << %d", reg_u64(rt), sa + 32)); return false;
    case DSRL32: set64(out, rd, core::fmt("%s >> %d", reg_u64(rt), sa + 32)); return false;
    case DSRA32: set64(out, rd, core::fmt("u64(%s >> %d)", reg_i64(rt), sa + 32)); return false;
    case DSLLV: set64(out, rd, core::fmt("%s << (%s & 63)", reg_u64(rt), reg_u32(rs))); return false;
    case DSRLV: set64(out, rd, core::fmt("%s >> (%s & 63)", reg_u64(rt), reg_u32(rs))); return false;
    case DSRAV: set64(out, rd, core::fmt("u64(%s >> (%s & 63))", reg_i64(rt), reg_u32(rs))); return false;

    // Register arithmetic and logic.
    case ADD: case ADDU:
        // Adding register 0 is a move, but still a 32-bit one: going through set32 drops the upper
        // word and sign-extends the lower. The DADDU and OR moves below copy all 64 bits.
        if (rt == 0) set32(out, rd, reg_u32(rs));
        else if (rs == 0) set32(out, rd, reg_u32(rt));
        else set32(out, rd, core::fmt("%s + %s", reg_u32(rs), reg_u32(rt)));
        return false;
    case SUB: case SUBU: set32(out, rd, core::fmt("%s - %s", reg_u32(rs), reg_u32(rt))); return false;
    case DADD: case DADDU: case OR: {
        const char* f = d.op == OR ? "%s | %s" : "%s + %s";
        if (rt == 0) set64(out, rd, reg_u64(rs));
        else if (rs == 0) set64(out, rd, reg_u64(rt));
        else set64(out, rd, core::fmt(f, reg_u64(rs), reg_u64(rt)));
        return false;
    }
    case DSUB: case DSUBU: set64(out, rd, core::fmt("%s - %s", reg_u64(rs), reg_u64(rt))); return false;
    case AND: set64(out, rd, core::fmt("%s & %s", reg_u64(rs), reg_u64(rt))); return false;
    case XOR: set64(out, rd, core::fmt("%s %s %s", reg_u64(rs), X, reg_u64(rt))); return false;
    case NOR: set64(out, rd, core::fmt("~(%s | %s)", reg_u64(rs), reg_u64(rt))); return false;
    // A register against itself is never less; the host compiler would flag
    // the comparison.
    case SLT:
        set64(out, rd, rs == rt ? std::string("0") : core::fmt("%s < %s ? 1 : 0", reg_i64(rs), reg_i64(rt)));
        return false;
    case SLTU:
        set64(out, rd,
              rs == rt || rt == 0 ? std::string("0") : core::fmt("%s < %s ? 1 : 0", reg_u64(rs), reg_u64(rt)));
        return false;
    case MOVZ: case MOVN:
        // When the condition fails the old value of rd stays, so this needs an if statement and
        // cannot use set64.
        if (rd != 0)
            line(out, core::fmt(d.op == MOVZ ? "if (%s == 0) {%s.d[0] = %s;}" : "if (%s != 0) {%s.d[0] = %s;}",
                                reg_u64(rt), reg_ref(rd), reg_u64(rs)));
        return false;

    // Immediate arithmetic and logic.
    case ADDI: case ADDIU:
        // With register 0 as source the result is a constant, written already sign-extended: -1
        // gives 0xffffffffffffffff. Otherwise the addition wraps in u32, so 5 + 0xffffffff is 4.
        if (rs == 0) set64(out, rt, core::fmt("0x%x", sext64(d.imm)));
        else set32(out, rt, core::fmt("%s + %s", reg_u32(rs), hex32(uint32_t(int32_t(int16_t(d.imm))))));
        return false;
    case DADDI: case DADDIU: set64(out, rt, core::fmt("%s + 0x%x", reg_u64(rs), sext64(d.imm))); return false;
    case SLTI: set64(out, rt, core::fmt("%s < %d ? 1 : 0", reg_i64(rs), int(int16_t(d.imm)))); return false;
    // Nothing is below 0 unsigned; the host compiler would flag the comparison.
    case SLTIU:
        // The immediate is sign-extended and then compared as unsigned: -1 makes the result 1 for
        // every value except the largest one.
        set64(out, rt, d.imm == 0 ? std::string("0") : core::fmt("%s < 0x%x ? 1 : 0", reg_u64(rs), sext64(d.imm)));
        return false;
    // The logical immediates are zero-extended, unlike the arithmetic ones, so ANDI with 0xffff
    // keeps just the low 16 bits.
    case ANDI: set64(out, rt, core::fmt("%s & 0x%x", reg_u64(rs), zext16(d.imm))); return false;
    case XORI: set64(out, rt, core::fmt("%s %s 0x%x", reg_u64(rs), X, zext16(d.imm))); return false;
    case ORI:
        if (rs == 0) set64(out, rt, core::fmt("u64(0x%x)", zext16(d.imm)));
        else set64(out, rt, core::fmt("%s | 0x%x", reg_u64(rs), zext16(d.imm)));
        return false;
    // The shift is done in uint32_t, then the result is read as signed and widened: 0x8000 gives
    // 0xffffffff80000000.
    case LUI: set64(out, rt, core::fmt("0x%x", uint64_t(int64_t(int32_t(uint32_t(zext16(d.imm)) << 16))))); return false;

    // HI, LO and SA.
    case MFHI: set64(out, rd, "c.hi.d[0]"); return false;
    case MFLO: set64(out, rd, "c.lo.d[0]"); return false;
    case MFHI1: set64(out, rd, "c.hi.d[1]"); return false;
    case MFLO1: set64(out, rd, "c.lo.d[1]"); return false;
    case MTHI: line(out, core::fmt("c.hi.d[0] = %s;", reg_u64(rs))); return false;
    case MTLO: line(out, core::fmt("c.lo.d[0] = %s;", reg_u64(rs))); return false;
    case MTHI1: line(out, core::fmt("c.hi.d[1] = %s;", reg_u64(rs))); return false;
    case MTLO1: line(out, core::fmt("c.lo.d[1] = %s;", reg_u64(rs))); return false;
    case MFSA: set64(out, rd, "u64(c.sa)"); return false;

    case MULT: case MULTU: case MADD: case MADDU: case MULT1: case MULTU1: case MADD1: case MADDU1: {
        // Selects the doubleword of HI and LO: the kinds ending in 1 use the upper half, and the
        // others the lower.
        const int u = d.op == MULT1 || d.op == MULTU1 || d.op == MADD1 || d.op == MADDU1 ? 1 : 0;
        const bool is_signed = d.op == MULT || d.op == MADD || d.op == MULT1 || d.op == MADD1;
        std::string p = is_signed ? core::fmt("u64(i64(i32(%s)) * i64(i32(%s)))", reg_u32(rs), reg_u32(rt))
                                  : core::fmt("u64(%s) * u64(%s)", reg_u32(rs), reg_u32(rt));
        if (d.op == MADD || d.op == MADDU || d.op == MADD1 || d.op == MADDU1)
            p = core::fmt("((c.hi.d[%d] << 32) | (c.lo.d[%d] & 0xffffffff)) + %s", u, u, p);
        line(out, core::fmt("mulw(%s, %d);", p, u));
        // Has to follow the mulw line, since rd takes the new LO. With rd 0 this line is dropped
        // and mulw still runs.
        set64(out, rd, core::fmt("c.lo.d[%d]", u));
        return false;
    }
    case DIV: line(out, core::fmt("divw(%s, %s, 0);", reg_u32(rs), reg_u32(rt))); return false;
    case DIVU: line(out, core::fmt("divuw(%s, %s, 0);", reg_u32(rs), reg_u32(rt))); return false;
    case DIV1: line(out, core::fmt("divw(%s, %s, 1);", reg_u32(rs), reg_u32(rt))); return false;
    case DIVU1: line(out, core::fmt("divuw(%s, %s, 1);", reg_u32(rs), reg_u32(rt))); return false;
    case PLZCW:
        if (rd != 0)
            line(out, core::fmt("%s.d[0] = plzw(%s) | (plzw(u32(%s >> 32)) << 32);", reg_ref(rd), reg_u32(rs),
                                reg_u64(rs)));
        return false;

    case INVALID: line(out, core::fmt("cpu::bad_insn(%s, %s);", hex32(d.pc), hex32(d.word))); return true;
    case SYSCALL: line(out, core::fmt("kernel::syscall(%s);", hex32(d.pc))); return false;
    case BREAK: line(out, core::fmt("cpu::brk(%s, %s);", hex32(d.pc), hex32(d.word))); return false;
    case TGE: case TGEU: case TLT: case TLTU: case TEQ: case TNE: case TRAPI: trap(d, out); return false;

    // Loads and stores.
    case LB: case LBU: case LH: case LHU: case LW: case LWU: case LD:
        set64(out, rt, core::fmt(load_format(d.op), mem_addr(d)));
        return false;
    case LQ:
        if (rt != 0) line(out, core::fmt("%s.q = rd128(%s);", reg_ref(rt), mem_addr(d)));
        return false;
    case LWL: case LWR: case LDL: case LDR:
        if (rt != 0)
            line(out, core::fmt("%s.d[0] = %s(%s, %s);", reg_ref(rt), lower_name(d.op), mem_addr(d), reg_u64(rt)));
        return false;
    case SB: line(out, core::fmt("wr8(%s, u8(%s));", mem_addr(d), reg_u64(rt))); return false;
    case SH: line(out, core::fmt("wr16(%s, u16(%s));", mem_addr(d), reg_u64(rt))); return false;
    case SW: line(out, core::fmt("wr32(%s, %s);", mem_addr(d), reg_u32(rt))); return false;
    case SD: line(out, core::fmt("wr64(%s, %s);", mem_addr(d), reg_u64(rt))); return false;
    case SQ:
        line(out, core::fmt("wr128(%s, %s);", mem_addr(d), rt == 0 ? std::string("u128(0)") : reg_ref(rt) + ".q"));
        return false;
    case SWL: case SWR: case SDL: case SDR:
        line(out, core::fmt("%s(%s, %s);", lower_name(d.op), mem_addr(d), reg_u64(rt)));
        return false;
    case LWC1: line(out, core::fmt("c.f[%d].u = rd32(%s);", rt, mem_addr(d))); return false;
    case SWC1: line(out, core::fmt("wr32(%s, c.f[%d].u);", mem_addr(d), rt)); return false;
    case LQC2:
        // Register 0 of VU0 must not change, so the loaded value is discarded while the memory
        // read still takes place.
        if (rt == 0) line(out, core::fmt("(void)rd128(%s);", mem_addr(d)));
        else line(out, core::fmt("vu::vu0.vf[%d].q = rd128(%s);", rt, mem_addr(d)));
        return false;
    case SQC2: line(out, core::fmt("wr128(%s, vu::vu0.vf[%d].q);", mem_addr(d), rt)); return false;

    // Coprocessor 0.
    // Count and the COP2 transfers count as changes for the idle-loop probe,
    // as they do in the interpreter and in native code.
    case MTC0:
        // Stores the distance from the cycle counter, the inverse of what MFC0 computes, so Count
        // advances without being updated.
        if (rd == 9) line(out, core::fmt("c.cop0[9] = u32(c.cycles) - %s; %s", reg_u32(rt), SPIN_DIRTY));
        else line(out, core::fmt("c.cop0[%d] = %s;", rd, reg_u32(rt)));
        return false;
    case ERET:
        // Clears one level per return: bit 2 if it is set, otherwise bit 1. If both are set, bit 1
        // remains for the next return.
        line(out, "if ((c.cop0[12] & 4) != 0) {c.cop0[12] &= ~4u;} else {c.cop0[12] &= ~2u;}");
        return false;

    // Coprocessor 1.
    case MFC1: set64(out, rt, core::fmt("sx32(c.f[%d].u)", fs)); return false;
    // Any nonzero register number reads fcr31, while CTC1 writes it for number 31 alone.
    case CFC1: set64(out, rt, core::fmt("sx32(%s)", fs != 0 ? "c.fcr31" : "0x2e30")); return false;
    case MTC1: line(out, core::fmt("c.f[%d].u = %s;", fs, reg_u32(rt))); return false;
    case CTC1:
        if (fs == 31) line(out, core::fmt("c.fcr31 = %s;", reg_u32(rt)));
        return false;
    case ADD_S: case SUB_S: case MUL_S: case DIV_S: case RSQRT_S: case MADD_S: case MSUB_S: case ADDA_S: case SUBA_S:
    // cop1_arith treats an unnamed kind as MSUBA_S, so adding a kind to this list without a case
    // there would emit the wrong operation without an error.
    case MULA_S: case MADDA_S: case MSUBA_S: line(out, cop1_arith(d)); return false;
    case SQRT_S: line(out, core::fmt("%s = fsqrt(%s);", fpr_ref(fd), fpr_ref(ft))); return false;
    // Works on the bits, not on the float, so the other 31 bits pass through unchanged whatever
    // they encode; NEG_S flips the same sign bit.
    case ABS_S: line(out, core::fmt("c.f[%d].u = c.f[%d].u & 0x7fffffff;", fd, fs)); return false;
    case MOV_S: line(out, core::fmt("c.f[%d] = c.f[%d];", fd, fs)); return false;
    case NEG_S: line(out, core::fmt("c.f[%d].u = c.f[%d].u %s 0x80000000;", fd, fs, X)); return false;
    case CVT_W_S: line(out, core::fmt("c.f[%d].i = fcvtw(%s);", fd, fpr_ref(fs))); return false;
    case CVT_S_W: line(out, core::fmt("%s = f32(c.f[%d].i);", fpr_ref(fd), fs)); return false;
    case MAX_S:
        // The choice is made on fkey values instead of a host float comparison, and equal keys
        // select fs. MIN_S resolves a tie the same way.
        line(out, core::fmt("%s = fkey(%s) >= fkey(%s) ? %s : %s;", fpr_ref(fd), fpr_ref(fs), fpr_ref(ft), fpr_ref(fs),
                            fpr_ref(ft)));
        return false;
    case MIN_S:
        line(out, core::fmt("%s = fkey(%s) <= fkey(%s) ? %s : %s;", fpr_ref(fd), fpr_ref(fs), fpr_ref(ft), fpr_ref(fs),
                            fpr_ref(ft)));
        return false;
    case C_F_S: line(out, "c.fcr31 &= ~u32(0x800000);"); return false;
    case C_EQ_S: line(out, core::fmt("fcond(fkey(%s) == fkey(%s));", fpr_ref(fs), fpr_ref(ft))); return false;
    case C_LT_S: line(out, core::fmt("fcond(fkey(%s) < fkey(%s));", fpr_ref(fs), fpr_ref(ft))); return false;
    case C_LE_S: line(out, core::fmt("fcond(fkey(%s) <= fkey(%s));", fpr_ref(fs), fpr_ref(ft))); return false;

    // Coprocessor 2: VU0 in macro mode.
    case QMFC2:
        if (rt != 0) line(out, core::fmt("%s.q = vu::vu0.vf[%d].q;", reg_ref(rt), rd));
        return false;
    case QMTC2:
        if (rd != 0) line(out, core::fmt("vu::vu0.vf[%d].q = %s.q;", rd, reg_ref(rt)));
        return false;
    case CFC2:
        // The mark goes before the read and is left out when rt is 0, since nothing is then
        // written. CTC2 marks a change in every case, even if the write has no effect.
        if (rt != 0) line(out, SPIN_DIRTY);
        set32(out, rt, vu0_ctrl_text(rd, true));
        return false;
    case CTC2:
        line(out, SPIN_DIRTY);
        // Register 31 is handled apart because vu0_ctrl_text has no write text for it and would
        // return an empty string.
        if (rd == 31) {
            line(out, core::fmt("vu::vu0_ctrl_write(%d, %s);", 31, reg_u32(rt)));
        } else {
            const std::string f = vu0_ctrl_text(rd, false);
            if (!f.empty()) line(out, core::fmt(f, reg_u32(rt)));
        }
        return false;
    // A macro instruction marks a change for the idle-loop probe, as the
    // interpreter's macro step does; what the VU text cannot express is
    // interpreted on VU0.
    case VU0: {
        const recomp::vu::Macro_Text m = recomp::vu::emit_macro(d.word);
        if (!m.handled) {
            // The fallback passes the raw word to the runtime and returns true without adding the
            // mark here.
            line(out, core::fmt("vu::vu0_macro(%s);", hex32(d.word)));
            return true;
        }
        line(out, SPIN_DIRTY);
        // Splits the text so that each source line becomes its own entry. At the last line find
        // returns npos and min limits it to the end; a final newline adds no empty entry, so
        // "a\nb\n" gives two lines.
        for (size_t at = 0; at < m.text.size();) {
            const size_t end = std::min(m.text.find('\n', at), m.text.size());
            line(out, m.text.substr(at, end - at));
            at = end + 1;
        }
        return false;
    }

    default:
        if (mmi_kind(d.op)) fatal("MMI in emit_op");
        // A kind without a case stops generation instead of being skipped silently. No return
        // follows, so this relies on fatal not coming back.
        fatal("emit_op: no text for %s", op_name(d.op));
    }
}

}  // namespace recomp::r5900
