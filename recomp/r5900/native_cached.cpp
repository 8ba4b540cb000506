// Guest registers in host registers: the choice of the guest registers a
// function keeps in rsi, rdi, r8, r9, rbp, r12 and r14 (the low 64 bits; the upper half of
// each 128-bit register stays in the Cpu record), the lowering of the common
// integer, load, store and branch-test kinds on 64-bit host operations over
// those registers or the record, and the write-back around the kinds that
// still work on the record.
//
// The record holds a cached register's value only at the points where
// something else may read it: every runtime call writes the cached registers
// back and reloads them afterwards (call_leave), a memory stub's runtime call
// does the same through the function's field set, and the exits, calls of
// other functions and interior entries sync as their frames require. A kind
// lowered on the record instead first writes back the cached registers it
// names and reloads them after (open_fields / close_fields); the assembler
// refuses any other access to a cached field, so a missed case stops the tool
// rather than reading a stale value.
#include <algorithm>
#include <array>
#include <limits>

#include "recomp/r5900/r5900_internal.h"

namespace recomp::r5900 {

using namespace ps2::r5900;

namespace {

constexpr int ALU_MR[5] = {0x01, 0x29, 0x21, 0x09, 0x31};  // op r/m, reg: Add Sub And Or Xor
constexpr int ALU_DIGIT[8] = {0, 5, 4, 1, 6, 4, 5, 7};
// r14 is Reg LD, which the kinds lowered on the record use: its field is
// opened around each of them, so it goes to the lightest register.
constexpr int CACHE_REGS[CACHE_SLOTS] = {RSI, RDI, R8, R9, RBP, R12, R14};
// A loop nest that keeps the spin count in r12 (SPIN_REG) caches one guest
// register fewer.
constexpr int SPIN_CACHE_SLOTS = CACHE_SLOTS - 1;
constexpr int SPIN_CACHE_REGS[SPIN_CACHE_SLOTS] = {RSI, RDI, R8, R9, RBP, R14};
// AArch64's: caller-saved registers that no emitted code takes as scratch,
// then the callee-saved x25-x28, which cost the frame two pairs more.
constexpr int A64_CACHE_REGS[A64_CACHE_SLOTS] = {4, 5, 6, 7, 8, 14, 15, 25, 26, 27, 28};

// The host register of guest register n, or -1 when it lives in the record.
int host_of(const Asm& a, uint32_t n) {
    n &= 31;
    return n == 0 ? -1 : cached_field_reg(a, gpr_field(n));
}

// A 32-bit result kept in a cache register leaves its sign extension until
// something reads the whole register: the 32-bit kinds, the addresses and the
// inline RAM paths read only the low word (the window test of a zero-extended
// address decides as that of the extended one). Wide code with inline RAM
// only, where every memory slow path extends such registers before the stub
// writes them back.
bool lazy_ok(const Asm& a) { return a.wide && !a.ram_import.empty(); }

/* the register's upper half made the sign of its low word, when it waits */
void extend_now(Asm& a, int h) {
    if (h < 0 || !(a.lazy_ext >> h & 1)) return;
    x64_rr(a, 1, 0x63, h, h);  // movsxd h, h32
    a.lazy_ext = uint16_t(a.lazy_ext & ~(1u << h));
}

/* a register written in full */
void written(Asm& a, int h) {
    if (h >= 0) a.lazy_ext = uint16_t(a.lazy_ext & ~(1u << h));
}

/* dst = n (64 bits) */
void get64(Asm& a, int dst, uint32_t n) {
    if ((n & 31) == 0) return x64_rr(a, 0, 0x31, dst, dst);
    const int h = host_of(a, n);
    extend_now(a, h);
    if (h == dst) return;
    if (h >= 0) return x64_rr(a, 1, 0x89, h, dst);
    op_state(a, 1, 0x8B, dst, gpr_field(n), RBX);
}

/* dst32 = low word of n; a cached register read into itself keeps its
   upper half, which the 32-bit operation that follows replaces */
void get32(Asm& a, int dst, uint32_t n) {
    if ((n & 31) == 0) return x64_rr(a, 0, 0x31, dst, dst);
    const int h = host_of(a, n);
    if (h == dst) return;
    if (h >= 0) return x64_rr(a, 0, 0x89, h, dst);
    op_state(a, 0, 0x8B, dst, gpr_field(n), RBX);
}

/* dst op= n, on 64 (w 1) or 32 bits */
void op_n(Asm& a, int w, Alu kind, int dst, uint32_t n) {
    const int k = int(kind);
    if ((n & 31) == 0) {
        if (kind == Alu::And) x64_rr(a, 0, 0x31, dst, dst);
        return;
    }
    const int h = host_of(a, n);
    if (w) extend_now(a, h);
    if (h >= 0) return x64_rr(a, w, ALU_MR[k], h, dst);
    op_state(a, w, ALU_MR[k] + 2, dst, gpr_field(n), RBX);
}

/* cmp x, n (64 bits) */
void cmp_n(Asm& a, int x, uint32_t n) {
    if ((n & 31) == 0) return x64_rr(a, 1, 0x85, x, x);
    const int h = host_of(a, n);
    extend_now(a, h);
    if (h >= 0) return x64_rr(a, 1, 0x39, h, x);
    op_state(a, 1, 0x3B, x, gpr_field(n), RBX);
}

/* op r64, imm32 (sign-extended) */
void group1_64(Asm& a, int digit, int reg, int32_t imm) {
    if (imm >= -128 && imm <= 127) {
        x64_rr(a, 1, 0x83, digit, reg);
        emit8(a, uint8_t(imm));
    } else {
        x64_rr(a, 1, 0x81, digit, reg);
        emit32(a, uint32_t(imm));
    }
}

/* n = src (64 bits) */
void put64(Asm& a, uint32_t n, int src) {
    if ((n & 31) == 0) return;
    const int h = host_of(a, n);
    written(a, h);
    if (h == src) return;
    if (h >= 0) return x64_rr(a, 1, 0x89, src, h);
    op_state(a, 1, 0x89, src, gpr_field(n), RBX);
}

/* n = the low word of src, sign- or zero-extended (src may change) */
void put32(Asm& a, uint32_t n, int src, bool sign) {
    if ((n & 31) == 0) return;
    const int h = host_of(a, n);
    const int dst = h >= 0 ? h : src;
    written(a, h);
    if (sign && h == src && lazy_ok(a)) {
        // A 32-bit operation in the register itself has left its low word
        // there, zero-extended. A result from elsewhere takes its extension
        // in the move that brings it: waiting would cost a move now and the
        // extension later.
        a.lazy_ext = uint16_t(a.lazy_ext | 1u << h);
        return;
    }
    if (sign)
        x64_rr(a, 1, 0x63, dst, src);  // movsxd dst, src32
    else
        x64_rr(a, 0, 0x89, src, dst);  // mov dst32, src32
    if (h < 0) op_state(a, 1, 0x89, src, gpr_field(n), RBX);
}
void put_s32(Asm& a, uint32_t n, int src) { put32(a, n, src, true); }
void put_u32(Asm& a, uint32_t n, int src) { put32(a, n, src, false); }

/* n = v */
void put_imm(Asm& a, uint32_t n, int64_t v) {
    if ((n & 31) == 0) return;
    const int h = host_of(a, n);
    written(a, h);
    const bool s32 = v == int64_t(int32_t(v));
    if (h >= 0) {
        if (v == 0) return x64_rr(a, 0, 0x31, h, h);
        if (s32) {
            x64_rr(a, 1, 0xC7, 0, h);
            return emit32(a, uint32_t(v));
        }
        CORE_CHECK(v == int64_t(uint32_t(v)), "native: a 64-bit register immediate");
        return x64_mov_imm(a, h, uint32_t(v));
    }
    if (s32) {
        op_state(a, 1, 0xC7, 0, gpr_field(n), RBX);
        return emit32(a, uint32_t(v));
    }
    CORE_CHECK(v == int64_t(uint32_t(v)), "native: a 64-bit register immediate");
    op_state(a, 0, 0xC7, 0, gpr_field(n), RBX);
    emit32(a, uint32_t(v));
    op_state(a, 0, 0xC7, 0, gpr_field(n) + 4, RBX);
    emit32(a, 0);
}

// The register an operation works in: the destination's own cache register
// (the first operand moved into it), else rax. A second operand that is the
// destination itself must still be there when it is read, so then the work
// is done in rax unless the first operand is the destination too.
int work_reg(const Asm& a, uint32_t dest, uint32_t first, int second = -1) {
    const int h = host_of(a, dest);
    if (h < 0) return RAX;
    if ((dest & 31) == (first & 31)) return h;
    return second >= 0 && (uint32_t(second) & 31) == (dest & 31) ? RAX : h;
}

// For a commutative operation whose second operand is the destination, the
// operands swapped, so that it can work in the destination's register.
void commute(uint32_t dest, uint32_t& first, uint32_t& second) {
    if ((second & 31) == (dest & 31) && (first & 31) != (dest & 31)) std::swap(first, second);
}

/* rd = rs op rt on 32 bits (sign-extended) or 64 (w 1), inverted for NOR,
   in rd's own register where it can */
void alu3(Asm& a, const Decoded& d, int w, Alu kind, bool commutative, bool invert) {
    uint32_t x = d.rs, y = d.rt;
    if (commutative) commute(d.rd, x, y);
    const int r = work_reg(a, d.rd, x, int(y & 31));
    if (w)
        get64(a, r, x);
    else
        get32(a, r, x);
    op_n(a, w, kind, r, y);
    if (invert) x64_rr(a, 1, 0xF7, 2, r);  // not r
    if (w)
        put64(a, d.rd, r);
    else
        put_s32(a, d.rd, r);
}

/* setcc r8 of a host register below 8, or with REX */
void setcc(Asm& a, Cond cc, int reg) { x64_rr(a, 0, 0x0F90 | cond_cc(cc), 0, reg); }

/* eax = w0(rs) + simm: lea eax, [rs + simm] from a cache register */
void address(Asm& a, const Decoded& d) {
    const int h = host_of(a, d.rs);
    if (h >= 0 && simm(d) != 0) {
        const int32_t disp = simm(d);
        const bool short_disp = disp >= -128 && disp <= 127;
        if (h >= 8) emit8(a, 0x41);
        emit8(a, 0x8D);
        emit8(a, uint8_t((short_disp ? 0x40 : 0x80) | (h & 7)));
        if ((h & 7) == 4) emit8(a, 0x24);  // r12 as a base needs its SIB byte
        if (short_disp) emit8(a, uint8_t(int8_t(disp)));
        else emit32(a, uint32_t(disp));
        return;
    }
    get32(a, RAX, d.rs);
    if (simm(d) != 0) x64_group1(a, 0, RAX, uint32_t(simm(d)));
}

void shift_imm(Asm& a, int w, Alu kind, int reg, uint32_t count) {
    if (count == 0) return;
    x64_rr(a, w, 0xC1, ALU_DIGIT[int(kind)], reg);
    emit8(a, uint8_t(count));
}

Alu shift_kind(Op op) {
    switch (op) {
    case SLL: case SLLV: case DSLL: case DSLL32: case DSLLV: return Alu::Shl;
    case SRL: case SRLV: case DSRL: case DSRL32: case DSRLV: return Alu::Shr;
    default: return Alu::Sar;
    }
}

int32_t hilo_field(Op op) {
    switch (op) {
    case MFHI: case MTHI: return HI_OFFSET;
    case MFHI1: case MTHI1: return HI_OFFSET + 8;
    case MFLO: case MTLO: return LO_OFFSET;
    default: return LO_OFFSET + 8;
    }
}

// Register kinds whose only effect is a write of rd: nothing to do for r0.
bool writes_only_rd(Op op) {
    switch (op) {
    case ADD: case ADDU: case SUB: case SUBU: case AND: case OR: case XOR: case NOR: case SLT: case SLTU: case DADD:
    case DADDU: case DSUB: case DSUBU: case SLL: case SRL: case SRA: case SLLV: case SRLV: case SRAV: case DSLL:
    case DSRL: case DSRA: case DSLL32: case DSRL32: case DSRA32: case DSLLV: case DSRLV: case DSRAV: case MOVZ:
    case MOVN: case MFHI: case MFLO: case MFHI1: case MFLO1:
        return true;
    default: return false;
    }
}

}  // namespace

void extend_all(Asm& a) {
    for (int r = 0; r < 16; r++) extend_now(a, r);
}

void extend_all_but(Asm& a, uint32_t keep) {
    uint16_t kept = 0;
    for (uint32_t n = 1; n < 32; n++) {
        const int h = host_of(a, n);
        if (keep >> n & 1 && h >= 0) kept = uint16_t(kept | 1u << h);
    }
    for (int r = 0; r < 16; r++)
        if (!(kept >> r & 1)) extend_now(a, r);
}

void lazy_enter(Asm& a, uint32_t keep) {
    if (!lazy_ok(a)) return;
    for (uint32_t n = 1; n < 32; n++) {
        const int h = host_of(a, n);
        if (keep >> n & 1 && h >= 0) a.lazy_ext = uint16_t(a.lazy_ext | 1u << h);
    }
}

uint32_t low_word_head(const std::vector<Item>& items, size_t head) {
    uint32_t decided = 1, keep = 0;
    for (size_t i = head + 1; i < items.size(); i++) {
        const Item& it = items[i];
        if (it.kind == Item_Kind::Cycles) continue;
        if (it.kind == Item_Kind::Test) {
            // A compare reads its operands whole.
            Cond cc;
            uint32_t x, y;
            if (!branch_compare(it.insn, cc, x, y)) break;
            decided |= 1u << (x & 31) | 1u << (y & 31);
            continue;
        }
        if (it.kind != Item_Kind::Insn) break;
        const Decoded& d = it.insn;
        // The kinds whose native lowering reads only the low words of its
        // operands and writes its destination whole (their reads decide
        // nothing); any other stops the walk, leaving the registers not yet
        // written undecided.
        uint32_t dest = 0;
        switch (d.op) {
        case ADD: case ADDU: case SUB: case SUBU: case SLLV: case SRLV: case SRAV: case SLL: case SRL: case SRA:
        case MULT: case MULTU: case MFHI: case MFLO:
            dest = d.rd;
            break;
        case ADDI: case ADDIU: case ANDI: case LUI: case LB: case LH: case LW: case LBU: case LHU: case LWU:
            dest = d.rt;
            break;
        default: return keep;
        }
        if (!(decided >> dest & 1)) keep |= 1u << dest;
        decided |= 1u << dest;
    }
    return keep;
}

bool native_cached(Asm& a, const Decoded& d) {
    if (writes_only_rd(d.op) && d.rd == 0) return true;
    switch (d.op) {
    case ADD: case ADDU: case SUB: case SUBU: {
        const bool add = d.op == ADD || d.op == ADDU;
        alu3(a, d, 0, add ? Alu::Add : Alu::Sub, add, false);
        return true;
    }
    case ADDI: case ADDIU:
        if (d.rt == 0) return true;
        if (d.rs == 0) {
            put_imm(a, d.rt, simm(d));
            return true;
        }
        {
            const int w = work_reg(a, d.rt, d.rs);
            get32(a, w, d.rs);
            if (simm(d) != 0) x64_group1(a, 0, w, uint32_t(simm(d)));
            put_s32(a, d.rt, w);
        }
        return true;
    case DADD: case DADDU: case DSUB: case DSUBU: {
        const bool add = d.op == DADD || d.op == DADDU;
        alu3(a, d, 1, add ? Alu::Add : Alu::Sub, add, false);
        return true;
    }
    case DADDI: case DADDIU: {
        if (d.rt == 0) return true;
        const int w = work_reg(a, d.rt, d.rs);
        get64(a, w, d.rs);
        if (simm(d) != 0) group1_64(a, 0, w, simm(d));
        put64(a, d.rt, w);
        return true;
    }
    case AND: case OR: case XOR: case NOR:
        alu3(a, d, 1, d.op == AND ? Alu::And : d.op == XOR ? Alu::Xor : Alu::Or, true, d.op == NOR);
        return true;
    case ANDI: {
        if (d.rt == 0) return true;
        const int w = work_reg(a, d.rt, d.rs);
        get32(a, w, d.rs);
        x64_group1(a, 4, w, d.imm);
        // The 32-bit and has already cleared the upper half of rt's own register.
        if (w != host_of(a, d.rt)) put_u32(a, d.rt, w);
        return true;
    }
    case ORI: case XORI:
        if (d.rt == 0) return true;
        if (d.rs == 0) {
            put_imm(a, d.rt, d.imm);
            return true;
        }
        {
            const int w = work_reg(a, d.rt, d.rs);
            get64(a, w, d.rs);
            if (d.imm != 0) group1_64(a, d.op == ORI ? 1 : 6, w, d.imm);
            put64(a, d.rt, w);
        }
        return true;
    case LUI:
        put_imm(a, d.rt, int32_t(uint32_t(d.imm) << 16));
        return true;
    case SLT: case SLTU:
        x64_rr(a, 0, 0x31, RCX, RCX);
        get64(a, RAX, d.rs);
        cmp_n(a, RAX, d.rt);
        setcc(a, d.op == SLT ? Cond::Lt : Cond::Ltu, RCX);
        put64(a, d.rd, RCX);
        return true;
    case SLTI: case SLTIU:
        if (d.rt == 0) return true;
        x64_rr(a, 0, 0x31, RCX, RCX);
        get64(a, RAX, d.rs);
        group1_64(a, 7, RAX, simm(d));
        setcc(a, d.op == SLTI ? Cond::Lt : Cond::Ltu, RCX);
        put64(a, d.rt, RCX);
        return true;
    case MOVZ: case MOVN: {
        const Label skip = new_label(a);
        // Both ways through must leave every register in one state: the
        // move's operand is extended before the test, not only where it moves.
        extend_now(a, host_of(a, d.rd));
        extend_now(a, host_of(a, d.rs));
        get64(a, RCX, d.rt);
        x64_rr(a, 1, 0x85, RCX, RCX);
        jump(a, cond_cc(d.op == MOVZ ? Cond::Ne : Cond::Eq), skip);
        get64(a, RAX, d.rs);
        put64(a, d.rd, RAX);
        bind(a, skip);
        return true;
    }
    case SLL: case SRL: case SRA: {
        const int w = work_reg(a, d.rd, d.rt);
        get32(a, w, d.rt);
        shift_imm(a, 0, shift_kind(d.op), w, d.sa);
        if (d.op == SRL && (d.sa & 31) != 0 && a.wide) {
            // Bit 31 is clear: the zero extension is the sign extension.
            if (w == host_of(a, d.rd)) written(a, w);
            else put_u32(a, d.rd, w);
            return true;
        }
        put_s32(a, d.rd, w);
        return true;
    }
    case SLLV: case SRLV: case SRAV:
        get32(a, RCX, d.rs);
        get32(a, RAX, d.rt);
        x64_rr(a, 0, 0xD3, ALU_DIGIT[int(shift_kind(d.op))], RAX);
        put_s32(a, d.rd, RAX);
        return true;
    case DSLL: case DSRL: case DSRA: case DSLL32: case DSRL32: case DSRA32: {
        const int w = work_reg(a, d.rd, d.rt);
        get64(a, w, d.rt);
        shift_imm(a, 1, shift_kind(d.op), w, d.sa + (d.op == DSLL32 || d.op == DSRL32 || d.op == DSRA32 ? 32u : 0u));
        put64(a, d.rd, w);
        return true;
    }
    case DSLLV: case DSRLV: case DSRAV:
        get32(a, RCX, d.rs);
        get64(a, RAX, d.rt);
        x64_rr(a, 1, 0xD3, ALU_DIGIT[int(shift_kind(d.op))], RAX);
        put64(a, d.rd, RAX);
        return true;
    case MFHI: case MFLO: case MFHI1: case MFLO1:
        op_state(a, 1, 0x8B, RAX, hilo_field(d.op), RBX);
        put64(a, d.rd, RAX);
        return true;
    case MTHI: case MTLO: case MTHI1: case MTLO1:
        get64(a, RAX, d.rs);
        op_state(a, 1, 0x89, RAX, hilo_field(d.op), RBX);
        return true;
    case MULT: case MULTU: case MULT1: case MULTU1: {
        const int pipe = d.op == MULT1 || d.op == MULTU1;
        // The product is the same either way round: multiply by the
        // operand that sits in a cache register where one does.
        uint32_t x = d.rs, y = d.rt;
        if (host_of(a, y) < 0 && host_of(a, x) >= 0) std::swap(x, y);
        get32(a, RAX, x);
        int by = host_of(a, y);
        if (by < 0) {
            get32(a, RCX, y);
            by = RCX;
        }
        x64_rr(a, 0, 0xF7, d.op == MULT || d.op == MULT1 ? 5 : 4, by);  // imul | mul r32
        a.imp_in_reg = 0;
        x64_rr(a, 1, 0x63, RAX, RAX);
        x64_rr(a, 1, 0x63, RDX, RDX);
        op_state(a, 1, 0x89, RAX, LO_OFFSET + 8 * pipe, RBX);
        op_state(a, 1, 0x89, RDX, HI_OFFSET + 8 * pipe, RBX);
        put64(a, d.rd, RAX);
        return true;
    }
    case LB: case LH: case LW: case LBU: case LHU: case LWU: {
        if (d.rt == 0) return true;
        static constexpr const char* ROUTINE[6] = {"ps2.rd8s", "ps2.rd16s", "ps2.rd32", "ps2.rd8", "ps2.rd16",
                                                   "ps2.rd32"};
        static constexpr Width WIDTH[6] = {Width::B8, Width::B16, Width::B32, Width::B8, Width::B16, Width::B32};
        const int k = d.op == LB ? 0 : d.op == LH ? 1 : d.op == LW ? 2 : d.op == LBU ? 3 : d.op == LHU ? 4 : 5;
        // A cached base with no displacement indexes RAM itself.
        const int base = host_of(a, d.rs);
        if (base >= 0 && simm(d) == 0 && x64_indexed_loads(a))
            a.load_index = int8_t(base);
        else
            address(a, d);
        // The wide target loads a cached register's doubleword in one
        // instruction, extended as it is read.
        if (a.wide && host_of(a, d.rt) >= 0) {
            load_field(a, WIDTH[k], k <= 2, ROUTINE[k], gpr_field(d.rt));
            written(a, host_of(a, d.rt));
            return true;
        }
        load(a, WIDTH[k], k < 2, ROUTINE[k], false);
        if (k <= 2)
            put_s32(a, d.rt, RAX);
        else
            put_u32(a, d.rt, RAX);
        return true;
    }
    case LWC1:
        address(a, d);
        load(a, Width::B32, false, "ps2.rd32", false);
        state_store(a, fpr_field(d.rt), Reg::A);
        return true;
    case SB: case SH: case SW: case SWC1: {
        const Width w = d.op == SB ? Width::B8 : d.op == SH ? Width::B16 : Width::B32;
        extend_all(a);
        address(a, d);
        if (d.op == SWC1)
            state_load32(a, Reg::B, fpr_field(d.rt));
        else
            get32(a, R10, d.rt);
        mem_call(a, w, d.op == SB ? "ps2.wr8" : d.op == SH ? "ps2.wr16" : "ps2.wr32");
        return true;
    }
    default: return false;
    }
}

namespace {

}  // namespace

// The kinds native_cached lowers, whose register operands cost nothing
// extra when cached.
bool cached_kind(Op op) {
    switch (op) {
    case ADD: case ADDU: case SUB: case SUBU: case ADDI: case ADDIU: case DADD: case DADDU: case DSUB: case DSUBU:
    case DADDI: case DADDIU: case AND: case OR: case XOR: case NOR: case ANDI: case ORI: case XORI: case LUI:
    case SLT: case SLTU: case SLTI: case SLTIU: case MOVZ: case MOVN: case SLL: case SRL: case SRA: case SLLV:
    case SRLV: case SRAV: case DSLL: case DSRL: case DSRA: case DSLL32: case DSRL32: case DSRA32: case DSLLV:
    case DSRLV: case DSRAV: case MFHI: case MFLO: case MFHI1: case MFLO1: case MTHI: case MTLO: case MTHI1:
    case MTLO1: case MULT: case MULTU: case MULT1: case MULTU1: case LB: case LH: case LW: case LBU: case LHU:
    case LWU: case LWC1: case SB: case SH: case SW: case SWC1:
        return true;
    default: return false;
    }
}

// The 64-bit comparison of a branch kind: x cc y with x not r0, or false
// for the kinds without one (COP conditions) and when both are r0 or the
// same register, whose outcome is known.
bool branch_compare(const Decoded& d, Cond& cc, uint32_t& x, uint32_t& y) {
    x = d.rs & 31, y = 0;
    switch (d.op) {
    case BEQ: case BEQL: case BNE: case BNEL:
        cc = d.op == BEQ || d.op == BEQL ? Cond::Eq : Cond::Ne;
        y = d.rt & 31;
        if (x == y) return false;
        if (x == 0) std::swap(x, y);
        return true;
    case BLTZ: case BLTZL: case BLTZAL: case BLTZALL: cc = Cond::Lt; break;
    case BGEZ: case BGEZL: case BGEZAL: case BGEZALL: cc = Cond::Ge; break;
    case BLEZ: case BLEZL: cc = Cond::Le; break;
    case BGTZ: case BGTZL: cc = Cond::Gt; break;
    default: return false;
    }
    return x != 0;
}

void compare_regs(Asm& a, uint32_t x, uint32_t y) {
    int left = host_of(a, x);
    if (left < 0) {
        get64(a, RAX, x);
        left = RAX;
    }
    cmp_n(a, left, y);
}

bool cached_test(Asm& a, const Decoded& d) {
    Cond cc;
    uint32_t x, y;
    if (branch_compare(d, cc, x, y)) {
        x64_rr(a, 0, 0x31, R13, R13);  // xor r13d, r13d
        compare_regs(a, x, y);
        setcc(a, cc, R13);
        return true;
    }
    switch (d.op) {
    case BEQ: case BEQL: case BNE: case BNEL: case BLTZ: case BLTZL: case BLTZAL: case BLTZALL: case BGEZ:
    case BGEZL: case BGEZAL: case BGEZALL: case BLEZ: case BLEZL: case BGTZ: case BGTZL: {
        // r0 against r0, or a register against itself: x cc x.
        const bool eq = d.op == BEQ || d.op == BEQL || d.op == BNE || d.op == BNEL;
        const bool holds = eq ? d.op == BEQ || d.op == BEQL
                              : cc == Cond::Ge || cc == Cond::Le;
        mov_imm(a, Reg::T, holds ? 1 : 0);
        return true;
    }
    default: return false;
    }
}

bool skip_unless(Asm& a, const Decoded& d, Label skip) {
    Cond cc;
    uint32_t x, y;
    if (!branch_compare(d, cc, x, y)) return false;
    static constexpr Cond INVERSE[COND_COUNT] = {Cond::Ne, Cond::Eq, Cond::Ge, Cond::Lt,
                                                 Cond::Gt, Cond::Le, Cond::Geu, Cond::Ltu};
    compare_regs(a, x, y);
    jump(a, cond_cc(INVERSE[int(cc)]), skip);
    return true;
}

bool writes_gpr(const Decoded& d, uint32_t n) {
    n &= 31;
    if (n == 0 || !cached_kind(d.op)) return n != 0;
    switch (d.op) {
    case SB: case SH: case SW: case SWC1: case LWC1: case MTHI: case MTLO: case MTHI1: case MTLO1: return false;
    case ADDI: case ADDIU: case DADDI: case DADDIU: case ANDI: case ORI: case XORI: case LUI: case SLTI: case SLTIU:
    case LB: case LH: case LW: case LBU: case LHU: case LWU:
        return (d.rt & 31) == n;
    default: return (d.rd & 31) == n;
    }
}

namespace {

// The left shift amount of a 64-bit shift kind (-1 for the others), and
// whether it shifts right (logically) instead.
int dshift_amount(const Decoded& d, bool& right) {
    right = d.op == DSRL || d.op == DSRL32;
    switch (d.op) {
    case DSLL: case DSRL: return int(d.sa & 31);
    case DSLL32: case DSRL32: return int(d.sa & 31) + 32;
    default: return -1;
    }
}

// Whether the straight run of instructions after items[i] writes register n
// before anything reads it (the kinds below name their sources in rs and
// rt); anything else counts as a reader.
bool dead_after(const std::vector<Item>& items, size_t i, uint32_t n) {
    for (size_t j = i + 1; j < items.size() && j < i + 16; j++) {
        const Item& it = items[j];
        if (it.kind == Item_Kind::Cycles) continue;
        if (it.kind != Item_Kind::Insn) return false;
        const Decoded& d = it.insn;
        uint32_t dest, s1 = d.rs & 31, s2 = d.rt & 31;
        switch (d.op) {
        case SLL: case SRL: case SRA: case DSLL: case DSRL: case DSRA: case DSLL32: case DSRL32: case DSRA32:
            s1 = s2;
            [[fallthrough]];
        case ADDU: case SUBU: case DADDU: case DSUBU: case AND: case OR: case XOR: case NOR: case SLT: case SLTU:
            dest = d.rd & 31;
            break;
        case ADDIU: case DADDIU: case ANDI: case ORI: case XORI: case SLTI: case SLTIU:
            s2 = s1;
            dest = d.rt & 31;
            break;
        default: return false;
        }
        if (s1 == n || s2 == n) return false;
        if (dest == n) return true;
    }
    return false;
}

// d = b + (x << s) for s of 1 to 3 (an SLL into d, then an ADDU of it
// into itself): one lea of the low words.
bool scaled_add(Asm& a, const std::vector<Item>& items, size_t i) {
    if (i + 1 >= items.size() || items[i].kind != Item_Kind::Insn || items[i + 1].kind != Item_Kind::Insn)
        return false;
    const Decoded &f = items[i].insn, &o = items[i + 1].insn;
    const uint32_t t = f.rd & 31, x = f.rt & 31, s = f.sa & 31, d = o.rd & 31;
    if (f.op != SLL || o.op != ADDU || s < 1 || s > 3 || t == 0 || d != t) return false;
    const uint32_t b = (o.rs & 31) == t ? o.rt & 31 : (o.rt & 31) == t ? o.rs & 31 : t;
    if (b == t || b == 0) return false;
    int xi = host_of(a, x), bi = host_of(a, b);
    if (xi < 0) get32(a, xi = RCX, x);
    if (bi < 0) get32(a, bi = RAX, b);
    const int h = host_of(a, d), w = h >= 0 ? h : RAX;
    a.charge = 0;
    // lea w32, [bi + xi * 2^s]; rbp and r13 as a base take a zero disp8.
    const uint8_t rex = uint8_t(0x40 | (w >= 8 ? 4 : 0) | (xi >= 8 ? 2 : 0) | (bi >= 8 ? 1 : 0));
    if (rex != 0x40) emit8(a, rex);
    emit8(a, 0x8D);
    const bool disp = (bi & 7) == 5;
    emit8(a, uint8_t((disp ? 0x40 : 0) | (w & 7) << 3 | 4));
    emit8(a, uint8_t(s << 6 | (xi & 7) << 3 | (bi & 7)));
    if (disp) emit8(a, 0);
    put_s32(a, d, w);
    return true;
}

bool rotate(Asm& a, const std::vector<Item>& items, size_t i) {
    if (i + 2 >= items.size()) return false;
    for (size_t j = i; j <= i + 2; j++)
        if (items[j].kind != Item_Kind::Insn) return false;
    const Decoded &f = items[i].insn, &s = items[i + 1].insn, &o = items[i + 2].insn;
    bool fr, sr;
    const int fa = dshift_amount(f, fr), sa = dshift_amount(s, sr);
    const uint32_t x = f.rt & 31, fd = f.rd & 31, sd = s.rd & 31, d = o.rd & 31;
    // x << l | x >> (64 - l), the shifts in either order, the first not
    // writing x (the second reads it) and the two into different registers.
    if (fa < 0 || sa < 0 || fr == sr || fa + sa != 64 || (s.rt & 31) != x || fd == x || fd == sd || fd == 0 ||
        sd == 0 || o.op != OR || d == 0)
        return false;
    const uint32_t o1 = o.rs & 31, o2 = o.rt & 31;
    if (!((o1 == fd && o2 == sd) || (o1 == sd && o2 == fd))) return false;
    const int left = fr ? sa : fa;
    const int h = host_of(a, d);
    const int w = h >= 0 && d != x ? h : RAX;
    a.charge = 0;
    get64(a, w, x);
    x64_rr(a, 1, 0xC1, 0, w);  // rol w, left
    emit8(a, uint8_t(left));
    // The shifts' own results where something may read them; x is intact
    // for both (the second may write it).
    if (fd != d && !dead_after(items, i + 2, fd)) native_cached(a, f);
    if (sd != d && !dead_after(items, i + 2, sd)) native_cached(a, s);
    put64(a, d, w);
    return true;
}

}  // namespace

size_t cached_idiom(Asm& a, const std::vector<Item>& items, size_t i) {
    if (!a.wide) return 0;
    if (rotate(a, items, i)) return 3;
    if (scaled_add(a, items, i)) return 2;
    return 0;
}

void cached_target(Asm& a, uint32_t n) { get32(a, R13, n); }

void cached_link(Asm& a, uint32_t n, uint32_t value) { put_imm(a, n, int64_t(value)); }

namespace {

// The guest registers an instruction names in its register fields.
std::array<uint32_t, 3> named(const Decoded& d) { return {d.rs, d.rt, d.rd}; }

// The guest registers an instruction's operands are, for the weights: rd
// only in the register forms (SPECIAL and MMI), of a coprocessor kind only
// the register of a move, and of a coprocessor load or store, a trap with
// an immediate, CACHE and PREF only the base.
std::array<uint32_t, 3> operands(const Decoded& d) {
    switch (d.word >> 26) {
    case 0: case 28: return {d.rs, d.rt, d.rd};
    case 16: case 17: case 18: {
        const uint32_t sub = d.rs & 31;  // MF DMF CF MT DMT CT name rt
        return {0, sub < 8 && (sub & 3) != 3 ? uint32_t(d.rt) : 0u, 0};
    }
    case 1: case 0x2F: case 0x31: case 0x33: case 0x35: case 0x36: case 0x39: case 0x3D: case 0x3E:
        return {d.rs, 0, 0};
    default: return {d.rs, d.rt, 0};
    }
}

// A kind lowered on the record that reads or writes the cycle counter there.
bool uses_cycles(const Decoded& d) { return (d.op == MFC0 || d.op == MTC0) && d.rd == ps2::cpu::COP0_COUNT; }

}  // namespace

void Cache_Home::open(Asm& a, const Decoded& d) {
    open_mask = 0;
    for (uint32_t n : named(d))
        for (size_t i = 0; i < fields.size(); i++)
            if (((n & 31) != 0 && fields[i].first == gpr_field(n)) || (is_x64(a) && fields[i].second == R14))
                open_mask |= 1u << i;
    for (size_t i = 0; i < fields.size(); i++)
        if (fields[i].first == CYCLES_OFFSET && uses_cycles(d)) open_mask |= 1u << i;
    if (open_mask == 0) return;
    for (size_t i = 0; i < fields.size(); i++)
        if (open_mask >> i & 1) cache_move(a, fields[i].second, fields[i].first, true);
    std::vector<std::pair<int32_t, int8_t>> rest;
    for (size_t i = 0; i < fields.size(); i++)
        if (!(open_mask >> i & 1)) rest.push_back(fields[i]);
    cache_fields(a, rest);
}

void Cache_Home::close(Asm& a) {
    if (open_mask == 0) return;
    cache_fields(a, fields);
    for (size_t i = 0; i < fields.size(); i++)
        if (open_mask >> i & 1) cache_move(a, fields[i].second, fields[i].first, false);
    open_mask = 0;
}


std::vector<std::pair<uint32_t, uint32_t>> loop_nests(const std::vector<Item>& items) {
    std::vector<std::pair<uint32_t, uint32_t>> loops;
    for (const Item& it : items)
        if (it.kind == Item_Kind::Goto && it.flag) loops.emplace_back(it.b, it.a);
    std::sort(loops.begin(), loops.end());
    std::vector<std::pair<uint32_t, uint32_t>> nests;
    for (const auto& l : loops) {
        if (!nests.empty() && l.first <= nests.back().second)
            nests.back().second = std::max(nests.back().second, l.second);
        else
            nests.push_back(l);
    }
    return nests;
}

int region_of(const std::vector<std::pair<uint32_t, uint32_t>>& nests, uint32_t pc) {
    for (size_t i = 0; i < nests.size(); i++)
        if (pc >= nests[i].first && pc <= nests[i].second) return int(i) + 1;
    return 0;
}

// Each reference in the region weighs 1, times 8 for every backward jump
// whose loop holds it (at most six levels); a reference by a kind lowered
// on the record weighs against the register, since each one costs a
// write-back and a reload. The cycle counter competes as one more register:
// each charge and each event poll of a block in the region refers to it.
// The seven heaviest are cached (on AArch64 the eleven heaviest).
Cache_Home choose_cached(const std::vector<Item>& items, const std::vector<std::pair<uint32_t, uint32_t>>& nests,
                         int region, bool arm64, bool spin) {
    std::vector<std::pair<uint32_t, uint32_t>> loops;  // each with its back edge's delay slot
    for (const Item& it : items)
        if (it.kind == Item_Kind::Goto && it.flag) loops.emplace_back(it.b, it.a + 4);
    auto weight = [&](uint32_t pc) {
        int64_t w = 1;
        int depth = 0;
        for (const auto& [lo, hi] : loops)
            if (pc >= lo && pc <= hi && depth < 6) w *= 8, depth++;
        return w;
    };
    constexpr uint32_t CYCLES = 32;  // the cycle counter's score
    std::array<int64_t, 33> score{};
    uint32_t at = 0;  // the address of the code an item belongs to
    for (const Item& it : items) {
        const Decoded& d = it.insn;
        if (it.kind == Item_Kind::Block) at = it.b;
        if (it.kind == Item_Kind::Insn || it.kind == Item_Kind::Test) at = d.pc;
        if ((it.kind == Item_Kind::Insn || it.kind == Item_Kind::Test) && region_of(nests, d.pc) != region) continue;
        switch (it.kind) {
        case Item_Kind::Insn: {
            const int64_t w = weight(d.pc);
            const bool fast = arm64 ? a64_cached_kind(d.op) : cached_kind(d.op);
            for (uint32_t n : operands(d)) score[n & 31] += fast ? w : -w;
            if (uses_cycles(d)) score[CYCLES] -= w;
            break;
        }
        case Item_Kind::Cycles:
            if (region_of(nests, at) == region) score[CYCLES] += weight(at);
            break;
        case Item_Kind::Goto: case Item_Kind::Dispatch: {
            // the event poll of a back edge or a register jump
            const bool polls = it.kind == Item_Kind::Dispatch || it.flag;
            if (polls && region_of(nests, it.a) == region) score[CYCLES] += weight(it.a);
            break;
        }
        case Item_Kind::Test:
            score[d.rs & 31] += weight(d.pc);
            score[d.rt & 31] += weight(d.pc);
            break;
        default: break;
        }
    }
    // A nest that counts spins in a register has one slot fewer: the cycle
    // counter, added to and compared at every lap, keeps its register there,
    // since in the record each lap's add would wait for the last one's store.
    if (spin && score[CYCLES] > 1) score[CYCLES] = std::numeric_limits<int64_t>::max();
    std::array<uint32_t, 32> order;
    for (uint32_t n = 1; n <= CYCLES; n++) order[n - 1] = n;
    std::stable_sort(order.begin(), order.end(), [&](uint32_t x, uint32_t y) { return score[x] > score[y]; });
    std::vector<uint32_t> chosen;
    for (uint32_t n : order)
        if (score[n] > 1 && chosen.size() < size_t(arm64 ? A64_CACHE_SLOTS : spin ? SPIN_CACHE_SLOTS : CACHE_SLOTS))
            chosen.push_back(n);
    // The heaviest take rsi and rdi; the fields go in increasing order.
    Cache_Home home;
    for (size_t i = 0; i < chosen.size(); i++)
        home.fields.emplace_back(chosen[i] == CYCLES ? CYCLES_OFFSET : gpr_field(chosen[i]),
                                 int8_t(arm64 ? A64_CACHE_REGS[i] : spin ? SPIN_CACHE_REGS[i] : CACHE_REGS[i]));
    std::sort(home.fields.begin(), home.fields.end());
    return home;
}

}  // namespace recomp::r5900
