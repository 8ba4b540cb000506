// Native emission of one guest function on wasm32. The function is lowered
// exactly (every block that callers or returns may enter is an entry), is
// entered at the pc it is called with, and leaves through the exit record
// for everything it cannot do itself: calls and jumps go through the shared
// routines, which run the callee's own function when they can, and events
// and system calls are first offered to the runtime in place.
#include <algorithm>
#include <array>

#include "recomp/native/native_wasm.h"
#include "recomp/r5900/r5900_internal.h"

namespace recomp::r5900 {

using namespace ps2::r5900;
using recomp::mips::Func;

namespace {

// Events due: the runtime may run them in place (Reg B tells it whether the
// code goes on backwards); otherwise the function leaves with Events.
void poll_in_place(Asm& a) {
    const Label l = new_label(a);
    br_before_event(a, l);
    call_leave(a, std::nullopt, "kernel.events_in_place", {Reg::B});
    br_zero(a, Reg::A, l, true);
    leave_exit(a, Exit::Events, 0);
    bind(a, l);
}

void goto_block(Item_Walk& e, uint32_t target) {
    auto it = e.blocks.find(target);
    if (it != e.blocks.end()) return jmp(e.a, it->second);
    mov_imm(e.a, Reg::T, target);
    inline_jump(e.a);
}

// A call whose return lands on resume: through the call routine when resume
// is a block here, else the runtime makes the call.
void call_to(Item_Walk& e, uint32_t resume) {
    auto it = e.blocks.find(resume);
    if (it != e.blocks.end()) return inline_call(e.a, resume, it->second);
    leave_exit(e.a, Exit::Call, resume);
}

// The guest registers a function holds in locals: the low words of those
// its code uses most, a use weighing 8 to the power of its depth in the
// loops that backward jumps make. Every call, exit and access of a
// register's bytes as memory writes back the words the code stores to and
// reloads them all. A held register that an inner loop does not use still
// takes one of the host registers of Node's optimizing compiler there, and
// past a few such registers the locals make slower code than the record
// (bench_wasm's matrix and CRC kernels): so the set is the registers of the
// innermost loops (up to eight; the merge sort's loop uses that many) and
// the heaviest others up to six. The high words stay in the record: the
// 32-bit kinds only store their sign there. Only an instruction that names
// a register as rt or rd, and a link, store to it.
struct Held {
    std::vector<int32_t> words;
    uint64_t written = 0;
};
constexpr size_t HELD_REGS = 6, HELD_HOT = 8;

Held held_words(const std::vector<Item>& items) {
    // One loop a target: jumps back to the same place from further on
    // widen it, they do not nest a loop in it.
    std::vector<std::pair<uint32_t, uint32_t>> loops;
    for (const Item& it : items) {
        if (it.kind != Item_Kind::Goto || !it.flag) continue;
        auto same = std::find_if(loops.begin(), loops.end(), [&](const auto& l) { return l.first == it.b; });
        if (same == loops.end()) loops.emplace_back(it.b, it.a);
        else same->second = std::max(same->second, it.a);
    }
    auto weight_at = [&](uint32_t pc) {
        int64_t w = 1;
        for (const auto& [lo, hi] : loops)
            if (pc >= lo && pc <= hi && w < (int64_t(1) << 30)) w *= 8;
        return w;
    };
    std::array<int64_t, 32> weight{}, deepest{};
    auto use = [&](uint32_t n, int64_t w) {
        weight[n & 31] += w;
        deepest[n & 31] = std::max(deepest[n & 31], w);
    };
    uint32_t stored = 0, pc = 0;
    for (const Item& it : items) {
        if (it.kind == Item_Kind::Insn || it.kind == Item_Kind::Test) {
            pc = it.insn.pc;
            const int64_t w = weight_at(pc);
            // Only the fields that name a register: an immediate's or a
            // branch offset's bits would weigh as rd (31 for a short
            // backward branch), a REGIMM kind as rt, a COP kind as rs.
            const uint32_t primary = it.insn.word >> 26;
            const bool jump = primary == 2 || primary == 3, cop = primary >= 0x10 && primary <= 0x12;
            if (!jump && !cop) use(it.insn.rs, w);
            if (!jump && primary != 1) use(it.insn.rt, w);
            if (primary == 0 || primary == 0x1C) use(it.insn.rd, w);
            if (it.kind == Item_Kind::Insn) stored |= 1u << (it.insn.rt & 31) | 1u << (it.insn.rd & 31);
        } else if (it.kind == Item_Kind::Link || it.kind == Item_Kind::Target) {
            use(it.a, weight_at(pc));
            if (it.kind == Item_Kind::Link) stored |= 1u << (it.a & 31);
        }
    }
    std::vector<uint32_t> regs;
    for (uint32_t n = 1; n < 32; n++)
        if (weight[n] > 1) regs.push_back(n);
    std::stable_sort(regs.begin(), regs.end(), [&](uint32_t x, uint32_t y) { return weight[x] > weight[y]; });
    // The registers of the innermost loops first, up to HELD_HOT; then the
    // others by weight up to HELD_REGS.
    int64_t top = 0;
    for (uint32_t n : regs) top = std::max(top, deepest[n]);
    std::vector<uint32_t> held;
    for (uint32_t n : regs)
        if (deepest[n] == top && held.size() < HELD_HOT) held.push_back(n);
    for (uint32_t n : regs)
        if (deepest[n] != top && held.size() < HELD_REGS) held.push_back(n);
    regs = held;
    Held h;
    for (uint32_t n : regs) {
        if (stored >> n & 1) h.written |= uint64_t(1) << h.words.size();
        h.words.push_back(gpr_field(n));
    }
    return h;
}

// The guest registers known to hold sign-extended 32-bit values before
// each item, whose compares then take their low words alone. Every block
// is an entry that the search reaches, so a block starts with nothing
// known; within it the narrow kinds make and keep the fact (a skip
// bracket's end keeps what both ways keep), and every other kind forgets
// all (the runtime may write registers in place).
std::vector<uint32_t> sext_before(const std::vector<Item>& items) {
    std::vector<uint32_t> before(items.size(), 0);
    std::vector<std::pair<bool, uint32_t>> open;  // a skip bracket, and what is known at its Skip
    uint32_t p = 0;
    bool falls = false;
    for (size_t i = 0; i < items.size(); i++) {
        const Item& it = items[i];
        before[i] = p;
        switch (it.kind) {
        case Item_Kind::Block: p = 0; break;
        case Item_Kind::Insn: {
            const Decoded& d = it.insn;
            if (!(d.op == SLL && d.word == 0)) p = narrow_kind(d.op) ? narrow_sext_after(d, p) & ~1u : 0;
            break;
        }
        case Item_Kind::Link: p &= ~(1u << (it.a & 31)); break;
        case Item_Kind::Test: case Item_Kind::Target: open.emplace_back(false, 0); break;
        case Item_Kind::Skip: open.emplace_back(true, p); break;
        case Item_Kind::Merge:
            if (open.empty()) break;  // the walk stops on it
            if (open.back().first) p = falls ? p & open.back().second : open.back().second;
            open.pop_back();
            break;
        default: break;
        }
        const Item_Kind k = it.kind;
        falls = !(k == Item_Kind::Goto || k == Item_Kind::Call || k == Item_Kind::Call_Reg ||
                  k == Item_Kind::Dispatch || k == Item_Kind::Return || k == Item_Kind::Leave);
    }
    return before;
}

void insn(Item_Walk& e, const Item& it) {
    Asm& a = e.a;
    const Decoded& d = it.insn;
    a.charge = int32_t(it.pending);
    if (d.op == VU0) {
        mov_imm(a, Reg::A, d.word);
        call_leave(a, std::nullopt, "vu.macro", {Reg::A});
        count_slow(e.tally, d);
    } else if (d.op == SLL && d.word == 0) {
        // the canonical no-op
    } else if (d.op == SYSCALL) {
        const Label l = new_label(a);
        mov_imm(a, Reg::A, d.pc);
        call_leave(a, std::nullopt, "kernel.sys_in_place", {Reg::A});
        br_zero(a, Reg::A, l, true);
        mov_imm(a, Reg::T, d.pc + 4);
        leave_exit(a, Exit::Sys, 0);
        bind(a, l);
    } else if (!native_narrow(a, d) && !native_op(a, d)) {
        interp_fallback(a, e.tally, d);
    }
    a.charge = 0;
}

// Entries come in through labels of their own, bound just before their
// blocks' labels: the branches from the entry search cross the loops around
// a block and send the label they reach to the dispatch, and a loop whose
// head shared that label would take the dispatch on every lap.
void item(Item_Walk& e, const std::unordered_map<uint32_t, Label>& entry_labels, const Item& it) {
    Asm& a = e.a;
    switch (it.kind) {
    case Item_Kind::Block:
        if (!it.flag && e.falls && e.current >= 0) jmp(a, e.current);
        e.falls = false;
        bind(a, entry_labels.at(it.b));
        return walk_item(e, it);
    case Item_Kind::Insn: insn(e, it); break;
    case Item_Kind::Return:
        leave_exit(a, it.flag ? Exit::Eret : Exit::Return, 0);
        e.falls = false;
        return;
    case Item_Kind::Goto:
        if (it.flag) {
            mov_imm(a, Reg::T, it.b);
            mov_imm(a, Reg::B, 0);
            poll_in_place(a);
            if (it.a - it.b <= 255) {
                // A short backward jump counts towards the idle-loop probe.
                const Label l = new_label(a);
                imp_load(a, Reg::A, "ps2.spin_tick", 0, Width::B32, false);
                alu_imm(a, Alu::Sub, Reg::A, 1);
                imp_store(a, "ps2.spin_tick", Reg::A, 0, Width::B32);
                br_zero(a, Reg::A, l, true);
                mov_imm(a, Reg::A, it.a);
                call_cold(a, "ps2.spin_probe", {Reg::A});
                bind(a, l);
            }
        }
        goto_block(e, it.b);
        e.falls = false;
        return;
    case Item_Kind::Call:
        mov_imm(a, Reg::T, it.b);
        call_to(e, it.a);
        e.falls = false;
        return;
    case Item_Kind::Call_Reg:
        call_to(e, it.a);
        e.falls = false;
        return;
    case Item_Kind::Dispatch:
        // Reg B = 1 for a jump that does not go forward.
        mov(a, Reg::B, Reg::T);
        mov_imm(a, Reg::C, it.a + 1);
        cond(a, Cond::Ltu, Reg::B, Reg::C);
        poll_in_place(a);
        return walk_dispatch(e);
    case Item_Kind::Leave:
        mov_imm(a, Reg::T, it.b);
        leave_exit(a, Exit::None, 0);
        e.falls = false;
        return;
    default: return walk_item(e, it);
    }
    e.falls = true;
}

}  // namespace

std::vector<uint64_t> native_func_wasm(Asm& a, const Func& func, const std::vector<uint32_t>& entries,
                                       int cycles_per_insn, Tally& tally) {
    const std::vector<Item> items = lower(func, cycles_per_insn, true, true, true);
    if (items.empty()) return {};
    a.cycle_field = CYCLES_OFFSET;
    Item_Walk e{a, tally};
    walk_labels(e, items);
    std::vector<uint32_t> entry_set{func.entry};
    for (const Item& it : items)
        if (it.kind == Item_Kind::Block && it.a != 0) entry_set.push_back(it.b);
    // An interior entry with no block is left to the interpreter, as on the
    // other targets: there is nowhere correct to go.
    for (uint32_t address : entries)
        if (e.blocks.count(address)) entry_set.push_back(address);
    CORE_CHECK(e.blocks.count(func.entry) != 0, "wasm32 entry without a block");

    const Held held = held_words(items);
    wasm_hold(a, held.words, held.written);
    const int64_t index = func_begin(a, "cpu.state", false, {});
    std::vector<uint64_t> result;
    for (uint32_t address : entry_set) {
        const uint64_t r = uint64_t(index) << 32 | address;
        if (std::find(result.begin(), result.end(), r) == result.end()) result.push_back(r);
    }
    // The search over the blocks comes first, where the entry falls into
    // it: its branches to the blocks then go forward, so that the blocks'
    // labels get blocks of their own. At the end of the function they would
    // all go backward, and the loops they made would cross every forward
    // branch and send each block of the function through the dispatch.
    std::unordered_map<uint32_t, Label> entry_labels;
    for (uint32_t address : e.block_addresses) entry_labels.emplace(address, new_label(a));
    auto search_blocks = [&] {
        bind(a, e.dispatch);
        const Label unknown = new_label(a);
        search(a, e.block_addresses, entry_labels, unknown);
        bind(a, unknown);
        inline_jump(a);
    };
    entry_pc(a);
    const bool first = result.size() > 1;
    if (first) {
        e.dispatch = new_label(a);
        search_blocks();
    } else {
        br_cmp_imm(a, Cond::Eq, Reg::T, func.entry, entry_labels.at(func.entry));
        leave_exit(a, Exit::None, 0);
    }

    const std::vector<uint32_t> sext = sext_before(items);
    for (size_t i = 0; i < items.size(); i++) {
        a.wasm.sext_regs = sext[i];
        item(e, entry_labels, items[i]);
    }
    a.wasm.sext_regs = 0;
    walk_end(e, func.entry);
    func_end(a, "");
    // A register jump of a function with one entry searches at the end.
    if (e.dispatch >= 0 && !first) search_blocks();
    a.charge = 0;
    return result;
}

}  // namespace recomp::r5900
