// VU lower instructions as source text (integer registers, data memory,
// flag tests through the oldest pipeline stage, the divide unit and the
// EFU, moves, the VIF and GIF links), and COP2 macro instructions as one
// statement of an R5900 package built from the same upper and lower text.
// What the text cannot express is the interpreter's.
#include "core/core.h"
#include "recomp/vu/emit_internal.h"

namespace recomp::vu {

namespace {

// The unit the instruction is written for, while it is written.
thread_local uint32_t writing_unit = 0;

// The mask keeps x in bit 3 and w in bit 0, the reverse of lane order, so dest 8 selects lane 0
// and dest 1 selects lane 3.
inline bool lane_in(uint32_t dest, int k) { return (dest >> (3 - k)) & 1; }
inline uint32_t u16_of(int32_t v) { return uint32_t(v) & 0xFFFF; }
// Shifts the field's top bit up to bit 31 and lets the signed shift bring it back down. With 11
// bits, 0x7FF becomes -1, which u16_of then turns into 0xFFFF.
inline int32_t sext(uint32_t v, int bits) { return int32_t(v << (32 - bits)) >> (32 - bits); }

// Appends bare statements with no tabs, braces or line end, so the caller opens the block first
// and closes it after. A full mask becomes one whole-vector assignment; mask 0 appends nothing.
void copy_lanes(std::string& b, uint32_t lanes, std::string_view dst, std::string_view src) {
    if (lanes == 15) {
        b += core::fmt("%s = %s; ", dst, src);
        return;
    }
    for (int k = 0; k < 4; k++)
        if (lane_in(lanes, k)) b += core::fmt("%s[%d] = %s[%d]; ", dst, k, src, k);
}

// Reads writing_unit, so emit_lower must have set it before any store is written. Unit 1 text gets
// the other helper when text_can_xgkick is set.
std::string store_helper() { return writing_unit == 1 && text_can_xgkick ? "mqs" : "mq"; }

// An integer register takes one lane even if the mask names several, and the lowest mask bit wins:
// lanes 10 (x and z) loads lane 2. The u16 cast drops the upper half of the word. A target of
// vi[0] writes no text, which keeps that register 0.
void emit_ilw(std::string& b, uint32_t lanes, uint32_t it, const std::string& addr, std::string_view mem) {
    if (it == 0 || lanes == 0) return;
    const int lane = (lanes & 1) ? 3 : (lanes & 2) ? 2 : (lanes & 4) ? 1 : 0;
    line(b, core::fmt("\t\t\tvi[%d] = u16(mq(v, %s, %s)[%d]);", it, addr, mem, lane));
}

// The register is widened without sign, so 0x8000 is stored as 0x00008000 in each selected lane.
// Register 0 is a valid source here and stores 0, unlike in emit_ilw, where it is a target.
void emit_isw(std::string& b, uint32_t lanes, uint32_t it, const std::string& addr, std::string_view mem) {
    if (lanes == 0) return;
    b += core::fmt("\t\t\t{u4& q = %s(v, %s, %s); const u32 x = u32(vi[%d]); ", store_helper(), addr, mem, it);
    for (int k = 0; k < 4; k++)
        if (lane_in(lanes, k)) b += core::fmt("q[%d] = x; ", k);
    end_block(b);
}

// The result goes to v.p_next, while MFP reads v.p, so this text alone does not make the new value
// visible. The block gives expr the name s, on which the strings of efu_expr depend.
void emit_efu(std::string& b, uint32_t fs, const std::string& expr) {
    line(b, core::fmt("\t\t\t{const f4 s = clamp4(vf[%d].f); v.p_next = %s;}", fs, expr));
}

// The call carries the raw word and pc, so the interpreter decodes the instruction again by
// itself. The unit number is part of the function's name.
void lower_call(std::string& b, uint32_t word, uint32_t pc) {
    line(b, core::fmt("\t\t\tvu::vu%d_lower(0x%08x, 0x%04x);", writing_unit, word, pc));
}

// The EFU expressions by code; s is the clamped fs vector, %d its lane fsf.
std::string efu_expr(uint32_t code, uint32_t fsf) {
    static constexpr const char* SUM3 = "s.x * s.x + s.y * s.y + s.z * s.z";
    switch (code) {
    case 0x70: return core::fmt("fclamp(%s)", SUM3);
    case 0x71: return core::fmt("fdiv(1, %s)", SUM3);
    case 0x72: return core::fmt("std::sqrt(%s)", SUM3);
    case 0x73: return core::fmt("frsqrt(1, %s)", SUM3);
    case 0x74: return "std::atan(fdiv(s.y, s.x))";
    case 0x75: return "std::atan(fdiv(s.z, s.x))";
    case 0x76: return "fclamp(s.x + s.y + s.z + s.w)";
    case 0x78: return core::fmt("std::sqrt(std::fabs(s[%d]))", fsf);
    case 0x79: return core::fmt("frsqrt(1, s[%d])", fsf);
    case 0x7A: return core::fmt("fdiv(1, s[%d])", fsf);
    case 0x7C: return core::fmt("std::sin(s[%d])", fsf);
    case 0x7D: return core::fmt("std::atan(s[%d])", fsf);
    case 0x7E: return core::fmt("fclamp(std::exp(-s[%d]))", fsf);
    default: return {};
    }
}

// The text of one lower without the VU0 window; true on a miss.
bool lower_text(std::string& b, uint32_t w, uint32_t pc, std::string_view mem, std::string_view q_dest) {
    // The fields overlap, and each opcode uses its own subset: it and is are the low four bits of
    // ft and fs, fsf is the low half of dest, and ftf is its high half.
    const uint32_t op = w >> 25, dest = (w >> 21) & 15, ft = (w >> 16) & 31, it = ft & 15, fs = (w >> 11) & 31,
                   is = fs & 15, id = (w >> 6) & 15, id5 = (w >> 6) & 31, fsf = (w >> 21) & 3, ftf = (w >> 23) & 3;
    // Signed immediates are kept as 16-bit patterns, so a negative one is still written as an
    // addition: 0x7FF prints as 0xffff, which is -1 modulo 0x10000.
    const uint32_t imm11 = u16_of(sext(w & 0x7FF, 11)), imm5 = u16_of(sext((w >> 6) & 31, 5));
    // The dest bits supply the high part of these unsigned immediates. With dest 1 and low bits 5,
    // both come out as 0x805; imm12 takes just the lowest dest bit, imm15 all four.
    const uint32_t imm15 = ((w >> 10) & 0x7800) | (w & 0x7FF), imm12 = ((w >> 10) & 0x800) | (w & 0x7FF);
    const uint32_t imm24 = w & 0xFFFFFF;
    const bool micro = q_dest == "v.q_next";
    (void)micro;
    switch (op) {
    case 0x00:  // LQ
        // Returning false with nothing appended means the instruction is handled and has no
        // effect. Callers must not take empty text for a miss.
        if (ft == 0 || dest == 0) return false;
        b += core::fmt("\t\t\t{u4& q = mq(v, vi[%d] + 0x%x, %s); ", is, imm11, mem);
        copy_lanes(b, dest, core::fmt("vf[%d].u", ft), "q");
        end_block(b);
        return false;
    case 0x01:  // SQ
        // Register 0 is a legal source for a store, so an empty mask is the one case that writes
        // nothing.
        if (dest == 0) return false;
        b += core::fmt("\t\t\t{u4& q = %s(v, vi[%d] + 0x%x, %s); ", store_helper(), it, imm11, mem);
        copy_lanes(b, dest, "q", core::fmt("vf[%d].u", fs));
        end_block(b);
        return false;
    case 0x04: emit_ilw(b, dest, it, core::fmt("vi[%d] + 0x%x", is, imm11), mem); return false;
    case 0x05: emit_isw(b, dest, it, core::fmt("vi[%d] + 0x%x", is, imm11), mem); return false;
    case 0x08:
        if (it != 0) line(b, core::fmt("\t\t\tvi[%d] = vi[%d] + 0x%x;", it, is, imm15));
        return false;
    case 0x09:
        if (it != 0) line(b, core::fmt("\t\t\tvi[%d] = vi[%d] - 0x%x;", it, is, imm15));
        return false;
    // The clip tests have no target field and put their 0 or 1 in vi[1]. They read index 2 of
    // old_clip, the oldest stage, not v.clip, which the next case sets.
    case 0x10: line(b, core::fmt("\t\t\tvi[1] = u16((v.old_clip[2] & 0xffffff) == 0x%x);", imm24)); return false;
    case 0x11: line(b, core::fmt("\t\t\tv.clip = 0x%x;", imm24)); return false;
    case 0x12: line(b, core::fmt("\t\t\tvi[1] = u16((v.old_clip[2] & 0x%x) != 0);", imm24)); return false;
    case 0x13:
        // The immediate fills in the bits that need not be tested: with 0xFFFFF0 the result is 1
        // exactly when the low four clip bits are all set.
        line(b, core::fmt("\t\t\tvi[1] = u16(((v.old_clip[2] | 0x%x) & 0xffffff) == 0xffffff);", imm24));
        return false;
    case 0x14:
        if (it != 0) line(b, core::fmt("\t\t\tvi[%d] = u16((v.old_status[2] & 0xfff) == 0x%x);", it, imm12));
        return false;
    case 0x16:
        if (it != 0) line(b, core::fmt("\t\t\tvi[%d] = u16(v.old_status[2] & 0x%x);", it, imm12));
        return false;
    case 0x17:
        if (it != 0) line(b, core::fmt("\t\t\tvi[%d] = u16(((v.old_status[2] | 0x%x) & 0xfff) == 0xfff);", it, imm12));
        return false;
    case 0x18:
        if (it != 0) line(b, core::fmt("\t\t\tvi[%d] = u16((v.old_mac[2] & 0xffff) == u32(vi[%d]));", it, is));
        return false;
    case 0x1A:
        if (it != 0) line(b, core::fmt("\t\t\tvi[%d] = u16(v.old_mac[2]) & vi[%d];", it, is));
        return false;
    case 0x1B:
        if (it != 0) line(b, core::fmt("\t\t\tvi[%d] = u16(((v.old_mac[2] | u32(vi[%d])) & 0xffff) == 0xffff);", it, is));
        return false;
    case 0x1C:
        if (it != 0) line(b, core::fmt("\t\t\tvi[%d] = u16(v.old_clip[2] & 0xfff);", it));
        return false;
    case 0x40: break;
    default: lower_call(b, w, pc); return true;
    }
    if (!is_ext(w)) {
        // IADD, ISUB, IAND and IOR write when their 5-bit field is not 0;
        // IADDI likewise by its ft field, as the interpreter does.
        switch (w & 0x3F) {
        case 0x30: if (id5 != 0) line(b, core::fmt("\t\t\tvi[%d] = vi[%d] + vi[%d];", id, is, it)); return false;
        case 0x31: if (id5 != 0) line(b, core::fmt("\t\t\tvi[%d] = vi[%d] - vi[%d];", id, is, it)); return false;
        case 0x32: if (ft != 0) line(b, core::fmt("\t\t\tvi[%d] = vi[%d] + 0x%x;", it, is, imm5)); return false;
        case 0x34: if (id5 != 0) line(b, core::fmt("\t\t\tvi[%d] = vi[%d] & vi[%d];", id, is, it)); return false;
        case 0x35: if (id5 != 0) line(b, core::fmt("\t\t\tvi[%d] = vi[%d] | vi[%d];", id, is, it)); return false;
        default: lower_call(b, w, pc); return true;
        }
    }
    const uint32_t code = ext_of(w);
    switch (code) {
    case 0x30:  // MOVE
        if (ft == 0 || dest == 0) return false;
        b += core::fmt("\t\t\t{const u4 r = vf[%d].u; ", fs);
        copy_lanes(b, dest, core::fmt("vf[%d].u", ft), "r");
        end_block(b);
        return false;
    case 0x31:  // MR32
        if (ft == 0 || dest == 0) return false;
        // The copy in r is needed when ft equals fs. Without it lane 3 would read lane 0 after
        // lane 0 had already been overwritten.
        b += core::fmt("\t\t\t{const u4 r = vf[%d].u; ", fs);
        for (int k = 0; k < 4; k++)
            if (lane_in(dest, k)) b += core::fmt("vf[%d].u[%d] = r[%d]; ", ft, k, (k + 1) & 3);
        end_block(b);
        return false;
    case 0x34: case 0x36:  // LQI, LQD
        b += "\t\t\t{";
        // The decrement form moves the pointer before the access and the increment form after it.
        // The pointer moves even when ft or dest is 0 and no load is written.
        if (code == 0x36) b += core::fmt("vi[%d] -= 1; ", is);
        if (ft != 0 && dest != 0) {
            b += core::fmt("u4& q = mq(v, vi[%d], %s); ", is, mem);
            copy_lanes(b, dest, core::fmt("vf[%d].u", ft), "q");
        }
        if (code == 0x34 && is != 0) b += core::fmt("vi[%d] += 1; ", is);
        // The decrement above is also written for register 0, which then holds 0xFFFF during the
        // access; this puts it back to 0.
        line(b, "vi[0] = 0;}");
        return false;
    case 0x35: case 0x37:  // SQI, SQD
        b += "\t\t\t{";
        // Here the pointer is it, since fs names the vector being stored; the order of steps is
        // the same as for the loads.
        if (code == 0x37) b += core::fmt("vi[%d] -= 1; ", it);
        if (dest != 0) {
            b += core::fmt("u4& q = %s(v, vi[%d], %s); ", store_helper(), it, mem);
            copy_lanes(b, dest, "q", core::fmt("vf[%d].u", fs));
        }
        if (code == 0x35 && it != 0) b += core::fmt("vi[%d] += 1; ", it);
        line(b, "vi[0] = 0;}");
        return false;
    case 0x38: case 0x39: case 0x3A:
        // The caller picks the destination: pair_lower passes v.q_next, so the quotient is still
        // pending, and emit_macro passes v.q, so it is there at once. Flags are not written here;
        // each caller adds its own text for them.
        if (code == 0x38) line(b, core::fmt("\t\t\t%s = fdiv(vf[%d].f[%d], vf[%d].f[%d]);", q_dest, fs, fsf, ft, ftf));
        else if (code == 0x39) line(b, core::fmt("\t\t\t%s = std::sqrt(std::fabs(fclamp(vf[%d].f[%d])));", q_dest, ft, ftf));
        else line(b, core::fmt("\t\t\t%s = frsqrt(vf[%d].f[%d], vf[%d].f[%d]);", q_dest, fs, fsf, ft, ftf));
        // Keeps the pending quotient equal to the one just written, so a later step that moves
        // v.q_next into v.q does not bring back an older value.
        if (q_dest == "v.q") line(b, "\t\t\tv.q_next = v.q;");
        return false;
    case 0x3B: case 0x7B: return false;  // WAITQ, WAITP: the pair step waits
    case 0x3C:
        if (it != 0) line(b, core::fmt("\t\t\tvi[%d] = u16(vf[%d].u[%d]);", it, fs, fsf));
        return false;
    case 0x3D:  // MFIR
        if (ft == 0 || dest == 0) return false;
        // Sign-extends from 16 bits, so 0x8000 fills the lanes with 0xFFFF8000, where emit_isw
        // would store 0x00008000.
        b += core::fmt("\t\t\t{const u32 x = u32(i32(i16(vi[%d]))); ", is);
        for (int k = 0; k < 4; k++)
            if (lane_in(dest, k)) b += core::fmt("vf[%d].u[%d] = x; ", ft, k);
        end_block(b);
        return false;
    case 0x3E: emit_ilw(b, dest, it, core::fmt("vi[%d]", is), mem); return false;
    case 0x3F: emit_isw(b, dest, it, core::fmt("vi[%d]", is), mem); return false;
    case 0x64:  // MFP
        if (ft == 0 || dest == 0) return false;
        b += "\t\t\t{const f32 p = fclamp(v.p); ";
        for (int k = 0; k < 4; k++)
            if (lane_in(dest, k)) b += core::fmt("vf[%d].f[%d] = p; ", ft, k);
        end_block(b);
        return false;
    case 0x68:  // XTOP
        // Leaves the switch for the interpreter call at the end, so on unit 0 this counts as a
        // miss; XGKICK does the same.
        if (writing_unit == 0) break;
        if (it != 0) line(b, core::fmt("\t\t\tvi[%d] = u16(vu::vifs[%d].%s);", it, 1, "top"));
        return false;
    case 0x69:  // XITOP
        if (it != 0) line(b, core::fmt("\t\t\tvi[%d] = u16(vu::vifs[%d].%s);", it, writing_unit, "itop"));
        return false;
    case 0x6C:  // XGKICK
        if (writing_unit == 0) break;
        line(b, core::fmt("\t\t\tvu::vu1_xgkick(vi[%d]);", is));
        return false;
    default:
        // Code 0x7B has already returned above and 0x77 is excluded here, so efu_expr has an
        // expression for every code that gets this far.
        if (code >= 0x70 && code <= 0x7E && code != 0x77) {
            emit_efu(b, fs, efu_expr(code, fsf));
            return false;
        }
        break;
    }
    lower_call(b, w, pc);
    return true;
}

// The base register and offset of an instruction that addresses memory
// through one; false for the others.
bool mem_base(uint32_t w, uint32_t& base, uint32_t& offset) {
    // The choice of base and offset must match the address lower_text writes for the same word,
    // because emit_lower tests one and then runs the other.
    const uint32_t op = w >> 25, it = (w >> 16) & 15, is = (w >> 11) & 15;
    const uint32_t imm11 = u16_of(sext(w & 0x7FF, 11));
    switch (op) {
    case 0x00: case 0x04: case 0x05: base = is, offset = imm11; return true;
    case 0x01: base = it, offset = imm11; return true;
    case 0x40: break;
    default: return false;
    }
    if (!is_ext(w)) return false;
    switch (ext_of(w)) {
    case 0x34: case 0x3E: case 0x3F: base = is, offset = 0; return true;
    case 0x35: base = it, offset = 0; return true;
    // The test runs before the decrement, so the offset stands for -1. A base of 0x401 gives
    // 0x10400, which has bit 0x400 set; a base of 0x400 gives 0x103FF, which does not.
    case 0x36: base = is, offset = 0xFFFF; return true;
    case 0x37: base = it, offset = 0xFFFF; return true;
    default: return false;
    }
}

}  // namespace

bool emit_lower(std::string& b, uint32_t w, uint32_t pc, std::string_view mem, std::string_view q_dest,
                bool window) {
    // The unit is recognised by the exact spelling of mem. Any other string is written as unit 1,
    // which changes the store helper, the interpreter's name and the handling of XTOP and XGKICK.
    writing_unit = mem == "vu::VU0_MEM" ? 0 : 1;
    uint32_t base = 0, offset = 0;
    if (writing_unit == 0 && window && mem_base(w, base, offset)) {
        std::string inner;
        const bool miss = lower_text(inner, w, pc, mem, q_dest);
        // An instruction with no effect, such as a load to vf0, needs no address test either.
        if (inner.empty()) return miss;
        // The base register is known only at run time, so the choice is made in the written text.
        // When address bit 0x400 is set, the interpreter does the whole instruction, pointer
        // update included; otherwise the inline text runs. The two must stay exclusive or the
        // pointer would move twice.
        line(b, core::fmt("\t\t\tif (((vi[%d] + 0x%x) & 0x%x) != 0) {vu::vu0_lower(0x%08x, 0x%04x);} else {", base,
                          offset, 1024, w, pc));
        b += inner;
        line(b, "\t\t\t}");
        return miss;
    }
    return lower_text(b, w, pc, mem, q_dest);
}

void pair_lower(std::string& b, const Pair& p, uint32_t pc, Unit unit, Vu_Tally& tally, Clamp_Cache* c) {
    const uint32_t w = p.lower;
    const bool miss = emit_lower(b, w, pc, unit == Unit::VU0 ? "vu::VU0_MEM" : "vu::VU1_MEM", "v.q_next", true);
    const uint32_t op = w >> 25;
    if (miss) {
        // The interpreter call may write registers this code does not track, so no clamp knowledge
        // is kept past it.
        if (c) cache_clear(*c);
        if (op != 0x40) count(tally, core::fmt("lower %02x", op));
        else if (is_ext(w)) count(tally, core::fmt("lower 40 special %02x", ext_of(w)));
        else count(tally, core::fmt("lower 40 %02x", w & 0x3F));
    } else if (c && lower_writes_vf(w)) {
        const uint32_t ft = (w >> 16) & 31;
        if (ft != 0) {
            // Forgets just the lanes that were written: known 15 with dest 8 leaves 7. The local
            // clamped copy covers the whole register, so it is dropped at any write.
            c->known[ft] &= uint8_t(~((w >> 21) & 15) & 15);
            c->var[ft] = 0;
        }
    }
    if (p.i_bit) return;
    const uint32_t fs = (w >> 11) & 31, ft = (w >> 16) & 31, fsf = (w >> 21) & 3, ftf = (w >> 23) & 3;
    const int32_t code = lower_ext(w);
    // Only the operand's sign matters for a square root: a negative one is passed as 1 over 0, any
    // other as 1 over 1. Divides write no vector register, so the operands are still intact after
    // the quotient text.
    if (code == 0x39) line(b, core::fmt("\t\t\tv.q_flags = div_bits(1, vf[%d].f[%d] < 0 ? 0 : 1);", ft, ftf));
    else if (code == 0x38 || code == 0x3A)
        line(b, core::fmt("\t\t\tv.q_flags = div_bits(vf[%d].f[%d], vf[%d].f[%d]);", fs, fsf, ft, ftf));
}

Macro_Text emit_macro(uint32_t word) {
    const uint32_t op = word & 0x3F, code = ext_of(word);
    std::string prefix = "auto& v = vu::vu0; auto& vf = v.vf; ", extra, body;
    // The value in code has meaning only when op is at least 0x3C, so each test of it must come
    // after that range is settled.
    const bool upper_form = op < 0x30 || (op >= 0x3C && code < 0x30);
    if (upper_form) {
        if (emit_upper(body, word, 2, nullptr)) return {{}, false};
        // The check searches the written text, so it depends on emit_upper spelling this call
        // exactly so.
        if (body.find("put_status(v)") != std::string::npos) extra = "vu::vu0_status_stale &= ~0xfu; ";
    } else if (op == 0x38) {
        // The 15-bit field counts instruction pairs of 8 bytes, so 0x10 becomes address 0x80. The
        // register form below scales the same way, but at run time.
        return {core::fmt("vu::vu0_call_micro(0x%x);", ((word >> 6) & 0x7FFF) * 8), true};
    } else if (op == 0x39) {
        return {"vu::vu0_call_micro(vu::vu0.cmsar * 8);", true};
    } else {
        const uint32_t fs = (word >> 11) & 31, ft = (word >> 16) & 31, fsf = (word >> 21) & 3, ftf = (word >> 23) & 3;
        // Each branch declares the references its body names. A new code here needs a prefix that
        // covers every name lower_text writes for it.
        if (op == 0x30 || op == 0x31 || op == 0x32 || op == 0x34 || op == 0x35) {
            prefix = "auto& vi = vu::vu0.vi; ";
        } else if (op < 0x3C) {
            return {{}, false};
        } else if (code == 0x30 || code == 0x31 || code == 0x3B) {
            prefix = "auto& vf = vu::vu0.vf; ";
        } else if (code == 0x3C || code == 0x3D) {
            prefix = "auto& vf = vu::vu0.vf; auto& vi = vu::vu0.vi; ";
        } else if (code == 0x38 || code == 0x3A) {
            extra = core::fmt("div_flags(v, vf[%d].f[%d], vf[%d].f[%d]); ", fs, fsf, ft, ftf);
        } else if (code == 0x39) {
            extra = core::fmt("div_flags(v, 1, vf[%d].f[%d] < 0 ? 0 : 1); ", ft, ftf);
        } else if ((code >= 0x34 && code <= 0x37) || code == 0x3E || code == 0x3F) {
            // Some of these bodies never mention vf, such as the integer loads and stores, hence
            // the void cast.
            prefix = "auto& v = vu::vu0; auto& vf = v.vf; auto& vi = v.vi; (void)vf; ";
        } else {
            return {{}, false};
        }
        // Replaces the top seven bits with opcode 0x40, so lower_text decodes the macro word as an
        // ordinary lower. The all-ones pc stands in because a macro instruction has no micro
        // address.
        if (emit_lower(body, (word & 0x1FFFFFF) | 0x80000000u, 0xFFFFFFFFu, "vu::VU0_MEM", "v.q", true))
            return {{}, false};
    }
    // The macro step completes what is in flight after every instruction;
    // between micro programs nothing is, but a state put in place may be.
    const size_t a = body.find_first_not_of(" \t\n"), z = body.find_last_not_of(" \t\n");
    // An instruction without effect still needs the completing step, but no declarations.
    if (a == std::string::npos) return {"macro_done(vu::vu0);", true};
    // The braces keep the references local to this statement, and extra comes before the body so
    // that its flag text reads the operands first.
    return {core::fmt("{%s%s%s macro_done(vu::vu0);}", prefix, extra, body.substr(a, z - a + 1)), true};
}

}  // namespace recomp::vu
