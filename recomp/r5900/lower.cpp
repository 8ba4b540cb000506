// Lowering of R5900 code: one discovered function becomes a flat list of
// items. Everything that depends on MIPS control flow is settled here (block
// starts, delay slots, likely branches, calls, exits, cycle charging and
// unreachable code), so that the emitters only translate items one by one.
#include <cstdio>

#include "core/core.h"
#include "recomp/r5900/r5900.h"

namespace recomp::r5900 {

using namespace ps2::r5900;
using recomp::mips::Func;
using recomp::mips::U32_Set;

namespace {

// State of one walk over a function. open says whether control can reach the point being lowered;
// while it is false, instructions are skipped until a block start. pending counts instructions,
// not cycles, that have been lowered but not yet charged.
struct Lower_State {
    const Func* func;
    int cycles_per_insn;
    bool quiet;
    bool exact;
    bool native;
    std::vector<Item> items;
    bool open = false;
    int64_t pending = 0;
    U32_Set return_points;
    U32_Set consumed;  // delay slots lowered with their branch
    U32_Set released;  // consumed slots that the walk lowers after all
};

// Rests on the numbering of Flow: kinds valued 1 to 5 go to branch(), and those outside that range
// are lowered as plain instructions.
bool is_transfer(const Decoded& d) { return uint8_t(d.flow) >= 1 && uint8_t(d.flow) <= 5; }

Decoded decode_at(const Func& f, uint32_t pc) {
    const recomp::mips::Flow* fl = f.insns.find(pc);
    CORE_CHECK(fl != nullptr, "lower: no instruction at %08x", pc);
    return decode(pc, fl->word);
}

void put(Lower_State& s, const Item& item) { s.items.push_back(item); }

Item item(Item_Kind kind, uint8_t flag = 0, uint32_t a = 0, uint32_t b = 0) {
    Item it;
    it.kind = kind;
    it.flag = flag;
    it.a = a;
    it.b = b;
    return it;
}

Item insn_item(Item_Kind kind, const Decoded& d, uint32_t pending = 0) {
    Item it = item(kind);
    it.insn = d;
    it.pending = pending;
    return it;
}

// Turns the pending instructions into one Cycles item and clears the count: 3 pending at 2 cycles
// each give a charge of 6. With nothing pending no item is written.
void charge(Lower_State& s) {
    if (s.pending <= 0) return;
    put(s, item(Item_Kind::Cycles, 0, uint32_t(s.pending * s.cycles_per_insn)));
    s.pending = 0;
}

bool is_block(const Lower_State& s, uint32_t address) {
    return s.func->labels.has(address) || s.return_points.has(address);
}

// Loads and stores that the native lowering charges around its runtime calls
// instead of before the instruction.
bool native_memory(Op op) {
    // The test below compares ranges of op numbers, so these asserts stop the build if the
    // enumeration is renumbered at the checked points.
    static_assert(LDL == 84 && SWR == 102 && LWC1 == 104 && LQC2 == 106 && SD == 110);
    return (op >= LDL && op <= SWR) || op == LWC1 || (op >= LQC2 && op <= SD);
}

// In exact mode, or when the target is a block of this function, this is a Goto whose flag marks a
// backward jump: from 0x1000 to 0x0FF0 the flag is 1. Otherwise control leaves the function for
// good, expressed as a flagged Call followed by a Return.
void goto_target(Lower_State& s, uint32_t pc, uint32_t target) {
    const Func& f = *s.func;
    if (s.exact || (target >= f.start && target < f.end && is_block(s, target))) {
        put(s, item(Item_Kind::Goto, target <= pc, pc, target));
        return;
    }
    put(s, item(Item_Kind::Call, 1, pc + 8, target));
    put(s, item(Item_Kind::Return));
}

// The slot is already counted in pending by branch(). An op that is not local needs the count
// settled before it runs; the second charge settles the rest before control moves on, also when no
// slot is executed.
void delay_slot(Lower_State& s, const Decoded& e, bool execute) {
    if (execute) {
        if (!op_local(e.op)) charge(s);
        put(s, insn_item(Item_Kind::Insn, e));
    }
    charge(s);
}

// True where the condition cannot fail: r0 >= 0, or a register compared with itself. Linking
// branches are excluded because the callee may return to pc + 8, so the code after them must stay
// reachable.
bool always_taken(const Decoded& d) {
    if (d.link) return false;
    if ((d.op == BGEZ || d.op == BGEZL || d.op == BGEZAL || d.op == BGEZALL) && d.rs == 0) return true;
    return (d.op == BEQ || d.op == BEQL) && d.rs == d.rt;
}

// Expects the caller to have counted the branch itself in pending. It lowers the delay slot along
// with the branch and leaves open telling whether control can continue at pc + 8.
void branch(Lower_State& s, const Decoded& d) {
    const Func& f = *s.func;
    const uint32_t pc = d.pc;
    const uint32_t slot = pc + 4;
    Decoded e{};
    bool executed = false;
    const bool slot_present = f.insns.has(slot);
    if (slot_present) {
        e = decode_at(f, slot);
        if (is_transfer(e)) {
            if (!s.quiet)
                std::fprintf(stderr, "warning 0x%08x: branch in delay slot at 0x%08x\n", f.entry, slot);
        } else {
            executed = true;
            s.pending += 1;
        }
    }
    s.consumed.add(slot);

    if (s.exact && executed && (e.op == SYSCALL || e.op == BREAK)) {
        // The branch and its delay slot run in the runtime.
        s.pending -= 2;
        charge(s);
        // A likely branch that is not taken skips its delay slot, so only the taken path leaves to
        // the runtime. The other path continues here and owes one instruction, the branch itself.
        if (d.flow == Flow::Branch && d.likely) {
            put(s, insn_item(Item_Kind::Test, d));
            put(s, item(Item_Kind::Skip));
            put(s, item(Item_Kind::Leave, 0, 0, pc));
            put(s, item(Item_Kind::Merge));
            put(s, item(Item_Kind::Merge));
            s.pending += 1;
            if (d.link) put(s, item(Item_Kind::Link, 0, 31, pc + 8));
        } else {
            put(s, item(Item_Kind::Leave, 0, 0, pc));
            s.open = false;
        }
    } else {
        switch (d.flow) {
        case Flow::Branch:
            // The condition is tested before the link and the delay slot, since either may
            // overwrite a compared register.
            put(s, insn_item(Item_Kind::Test, d));
            if (d.link) put(s, item(Item_Kind::Link, 0, 31, pc + 8));
            if (d.likely) {
                if (executed) {
                    // Only the delay slot stays uncharged, for the taken path.
                    s.pending -= 1;
                    // With five instructions pending before the branch the count was 7: six are
                    // charged on both paths here, and the slot's one is charged after the Skip.
                    // Both paths thus reach the Merge with nothing pending.
                    charge(s);
                    s.pending = 1;
                } else {
                    charge(s);
                }
                put(s, item(Item_Kind::Skip));
                delay_slot(s, e, executed);
            } else {
                delay_slot(s, e, executed);
                put(s, item(Item_Kind::Skip));
            }
            if (d.link && d.target != pc + 8)
                put(s, item(Item_Kind::Call, 0, pc + 8, d.target));
            else
                goto_target(s, pc, d.target);
            put(s, item(Item_Kind::Merge));
            put(s, item(Item_Kind::Merge));
            if (always_taken(d)) s.open = false;
            break;
        case Flow::Jump:
            delay_slot(s, e, executed);
            goto_target(s, pc, d.target);
            s.open = false;
            break;
        case Flow::Call:
            put(s, item(Item_Kind::Link, 0, 31, pc + 8));
            delay_slot(s, e, executed);
            // A call to pc + 8 only obtains the address in r31, so it needs no Call item and
            // simply falls through.
            if (d.target != pc + 8) put(s, item(Item_Kind::Call, 0, pc + 8, d.target));
            break;
        case Flow::Jump_Reg:
            if (d.rs == 31 && s.exact) {
                put(s, item(Item_Kind::Target, 0, 31));
                delay_slot(s, e, executed);
                put(s, item(Item_Kind::Return));
                put(s, item(Item_Kind::Merge));
            } else if (d.rs == 31) {
                delay_slot(s, e, executed);
                put(s, item(Item_Kind::Return, 0, pc));
            } else {
                put(s, item(Item_Kind::Target, 0, d.rs));
                delay_slot(s, e, executed);
                put(s, item(Item_Kind::Dispatch, 0, pc));
                put(s, item(Item_Kind::Merge));
            }
            s.open = false;
            break;
        case Flow::Call_Reg:
            // The target is captured first because the link or the delay slot may overwrite the
            // register that holds it, as when rd equals rs.
            put(s, item(Item_Kind::Target, 0, d.rs));
            if (d.rd != 0) put(s, item(Item_Kind::Link, 0, d.rd, pc + 8));
            delay_slot(s, e, executed);
            put(s, item(Item_Kind::Call_Reg, 0, pc + 8));
            put(s, item(Item_Kind::Merge));
            break;
        default: CORE_STOP("lower: %08x is no control transfer", pc);
        }
    }

    // A delay slot that other code jumps to starts a block of its own.
    if (f.labels.has(slot) && slot_present) {
        // The slot has already run with the branch, so the fall-through path jumps over the second
        // copy lowered below.
        if (s.open) {
            charge(s);
            put(s, item(Item_Kind::Goto, 0, slot, pc + 8));
        }
        if (is_transfer(e)) {
            s.released.add(slot);  // lowered as the next instruction of the walk
            // The walk reopens at the slot by itself, since the slot's label makes it a block
            // start.
            s.open = false;
        } else {
            put(s, item(Item_Kind::Block, 0, 0, slot));
            s.pending += 1;
            if (!op_local(e.op)) charge(s);
            put(s, insn_item(Item_Kind::Insn, e));
            s.open = true;
        }
    }
}

}  // namespace

// Names the ops that may run with cycles still pending. An op missing from the list gets a charge
// in front of it, or, as a native load or store outside a delay slot, carries the amount in its
// item.
bool op_local(Op op) {
    switch (op) {
    case SLL: case SRL: case SRA: case SLLV: case SRLV: case SRAV: case MOVZ: case MOVN: case MFHI: case MTHI:
    case MFLO: case MTLO: case DSLLV: case DSRLV: case DSRAV: case MULT: case MULTU: case DIV: case DIVU: case ADD:
    case ADDU: case SUB: case SUBU: case AND: case OR: case XOR: case NOR: case MFSA: case MTSA: case SLT: case SLTU:
    case DADD: case DADDU: case DSUB: case DSUBU: case DSLL: case DSRL: case DSRA: case DSLL32: case DSRL32:
    case DSRA32: case MTSAB: case MTSAH: case ADDI: case ADDIU: case SLTI: case SLTIU: case ANDI: case ORI: case XORI:
    case LUI: case DADDI: case DADDIU: case MADD: case MADDU: case PLZCW: case MFHI1: case MTHI1: case MFLO1:
    case MTLO1: case MULT1: case MULTU1: case DIV1: case DIVU1: case MADD1: case MADDU1: case MFC1: case MTC1:
    case ADD_S: case SUB_S: case MUL_S: case DIV_S: case SQRT_S: case ABS_S: case MOV_S: case NEG_S: case RSQRT_S:
    case ADDA_S: case SUBA_S: case MULA_S: case MADD_S: case MSUB_S: case MADDA_S: case MSUBA_S: case CVT_W_S:
    case MAX_S: case MIN_S: case C_F_S: case C_EQ_S: case C_LT_S: case C_LE_S: case CVT_S_W: return true;
    default: return false;
    }
}

std::vector<Item> lower(const Func& func, int cycles_per_insn, bool quiet, bool exact, bool native) {
    Lower_State s;
    s.func = &func;
    s.cycles_per_insn = cycles_per_insn;
    s.quiet = quiet;
    s.exact = exact;
    s.native = native;
    // Ascending order matters: fall-through, the open flag and the skipping of consumed slots all
    // assume that the next address comes next.
    const std::vector<uint32_t> pcs = recomp::mips::sorted_keys(func.insns);

    if (exact) {
        // A call returns through the runtime in exact code, which re-enters
        // the function after it.
        for (uint32_t pc : pcs) {
            const Decoded d = decode_at(func, pc);
            uint32_t r = 0;
            bool has = false;
            if (d.flow == Flow::Call || d.flow == Flow::Call_Reg || (d.flow == Flow::Branch && d.link))
                r = pc + 8, has = true;
            else if (d.op == SYSCALL)
                r = pc + 4, has = true;
            // A jal at 0x1000 makes 0x1008 a block start, a syscall there 0x1004. Addresses that
            // were not discovered or that are delay slots are left out.
            if (has && func.insns.has(r) && !func.delay_slots.has(r)) s.return_points.add(r);
        }
    }

    for (uint32_t pc : pcs) {
        if (s.consumed.has(pc) && !s.released.has(pc)) continue;
        const Decoded d = decode_at(func, pc);
        if (is_block(s, pc)) {
            // Code falling into a block pays for itself first; otherwise paths that jump to the
            // block would be charged for instructions they never ran.
            if (s.open)
                charge(s);
            else
                CORE_CHECK(s.pending == 0, "cycles pending at a block");
            put(s, item(Item_Kind::Block, s.open, exact ? 1 : 0, pc));
            s.open = true;
        } else if (!s.open) {
            continue;  // unreachable
        }
        s.pending += 1;
        // pending is not cleared here. The item carries the cycles owed up to and including this
        // instruction, and a later Cycles item still charges them.
        if (native && native_memory(d.op)) {
            put(s, insn_item(Item_Kind::Insn, d, uint32_t(s.pending * cycles_per_insn)));
        } else if (is_transfer(d)) {
            branch(s, d);
            continue;
        } else {
            if (!op_local(d.op)) charge(s);
            put(s, insn_item(Item_Kind::Insn, d));
        }
        // Nothing follows an invalid instruction or an ERET in sequence, so the walk closes until
        // the next block start.
        if (d.flow == Flow::Invalid || d.op == ERET) {
            charge(s);
            put(s, item(Item_Kind::Return, d.op == ERET && exact));
            s.open = false;
        }
    }

    if (s.open) {
        charge(s);
        if (exact) {
            put(s, item(Item_Kind::Goto, 0, 0, func.end));
        } else {
            // Code that runs off the end continues at the next address.
            put(s, item(Item_Kind::Call, 1, func.end + 4, func.end));
            put(s, item(Item_Kind::Return));
        }
    }
    return s.items;
}

}  // namespace recomp::r5900
