// Native functions for found micro programs, and the driver that compiles
// both units' programs into the code file. A function dispatches on the run
// pc, steps its pairs in program order and follows the program's branches
// itself; each pair's two halves run through the runtime's own pair step
// (the vu.pair and vu.lower imports), so compiled results equal the
// interpreter's by construction while the function saves the run loop's
// per-pair decoding, lookups and history bookkeeping. The function keeps the
// cycle count, the VI branch history and the step budget exactly as the
// interpreter does, so a run may pass between the two at any plain pair.
#include <algorithm>
#include <unordered_map>

#include "core/core.h"
#include "recomp/vu/vu.h"

namespace recomp::vu {

using native::Alu;
using native::Asm;
using native::Cond;
using native::Label;
using native::Reg;
using native::Width;

Vu_Counters vu_counters[2];

namespace {

// Offsets of the unit record that the functions address.
constexpr int32_t VU_VI = 512, VU_VIH = 648, VU_CYCLE = 664;
constexpr uint32_t VIH_WRITE = 1u << 20;
constexpr uint32_t RUN_END = 1u << 31;
// The lower NOP: a register jump's upper runs through the pair step with
// it, the jump itself through vu.lower, which answers where it goes.
constexpr uint32_t LOWER_NOP = 0x8000033C;
// Scratch bytes 0-3 belong to vu.branch_vi; a register jump's target waits at 16.
constexpr int32_t SCRATCH_TARGET = 16;

struct Emit {
    Asm& a;
    Unit unit;
    std::span<const uint32_t> words;
    std::span<const uint8_t> mask;
    std::vector<Pair> pairs;
    std::vector<Label> labels;
    Label leave_t;   // stores Reg T as the run pc and returns
    Label dispatch;  // finds the pair at the pc in Reg T
    uint32_t umask;
    std::string run_pc, run_budget, scratch, pair_imp, lower_imp, branch_vi_imp;
};

bool in_program(const Emit& e, size_t i) { return i < e.pairs.size() && (e.mask.empty() || e.mask[i]); }

void leave_at(Emit& e, uint32_t pc) {
    native::mov_imm(e.a, Reg::T, pc);
    native::jmp(e.a, e.leave_t);
}

// Control goes on at pair k: its label when the program has it, else back
// to the run loop there.
void go_to(Emit& e, size_t k) {
    if (in_program(e, k)) native::jmp(e.a, e.labels[k]);
    else leave_at(e, uint32_t(8 * k) & e.umask);
}

size_t next_pair(const Emit& e, size_t i) { return ((8 * (i + 1)) & e.umask) / 8; }

// The interpreter takes a step from the budget before each pair and stops
// with the pc of the pair it did not run.
void take_step(Emit& e, size_t i) {
    const Label ok = native::new_label(e.a);
    native::imp_load(e.a, Reg::A, e.run_budget, 0, Width::B32, true);
    native::br_cmp_imm(e.a, Cond::Gt, Reg::A, 0, ok);
    leave_at(e, uint32_t(8 * i));
    native::bind(e.a, ok);
    native::alu_imm(e.a, Alu::Sub, Reg::A, 1);
    native::imp_store(e.a, e.run_budget, Reg::A, 0, Width::B32);
}

// A conditional branch's decision before its pair runs: vu.branch_vi gives
// the values the branch sees (it and is in the first two scratch halves,
// is sign-extended as the answer), compared here into Reg LD.
void branch_decision(Emit& e, const Pair& p, uint32_t pc) {
    Asm& a = e.a;
    native::mov_imm(a, Reg::A, p.lower);
    native::mov_imm(a, Reg::B, pc);
    native::call_imp(a, e.branch_vi_imp, {Reg::A, Reg::B});
    const uint32_t op = p.lower >> 25;
    if (op == 0x28 || op == 0x29) {
        native::imp_load(a, Reg::A, e.scratch, 0, Width::B16, false);
        native::imp_load(a, Reg::B, e.scratch, 2, Width::B16, false);
        native::cond(a, op == 0x28 ? Cond::Eq : Cond::Ne, Reg::A, Reg::B);
    } else {
        static constexpr Cond CONDS[4] = {Cond::Lt, Cond::Gt, Cond::Le, Cond::Ge};  // IBLTZ .. IBGEZ
        native::cond_imm(a, CONDS[op - 0x2C], Reg::A, 0);
    }
    native::mov(a, Reg::LD, Reg::A);
}

// One pair through the pair step, with the cycle and the VI history around
// it. A branch leaves its decision in Reg LD (taken in bit 0): B and BAL
// always, conditional branches from branch_decision, register jumps from
// vu.lower, which also leaves the target in scratch.
void pair_body(Emit& e, size_t i) {
    Asm& a = e.a;
    const Pair& p = e.pairs[i];
    const uint32_t kind = p.i_bit ? 0 : p.branch;
    const uint32_t h = vi_written(p.upper, p.lower);
    if (kind == 2) branch_decision(e, p, uint32_t(8 * i));
    if (kind == 1) native::mov_imm(a, Reg::LD, 1);
    if (h & VIH_WRITE) {
        native::state_load32(a, Reg::T, VU_VI + 2 * int32_t((h >> 16) & 15));
        native::alu_imm(a, Alu::And, Reg::T, 0xFFFF);
        native::alu_imm(a, Alu::Or, Reg::T, h);
    } else {
        native::mov_imm(a, Reg::T, h);
    }
    native::state_load32(a, Reg::A, VU_CYCLE);
    native::alu_imm(a, Alu::Add, Reg::A, 1);
    native::state_store(a, VU_CYCLE, Reg::A);
    if (!native_pair(a, uint32_t(e.unit), p.upper, kind == 3 ? LOWER_NOP : p.lower, uint32_t(8 * i))) {
        native::mov_imm(a, Reg::A, p.upper);
        native::mov_imm(a, Reg::B, kind == 3 ? LOWER_NOP : p.lower);
        native::mov_imm(a, Reg::C, uint32_t(8 * i));
        native::call_imp(a, e.pair_imp, {Reg::A, Reg::B, Reg::C});
    }
    if (kind == 3) {
        native::mov_imm(a, Reg::A, p.lower);
        native::mov_imm(a, Reg::B, uint32_t(8 * i));
        native::call_imp(a, e.lower_imp, {Reg::A, Reg::B});
        native::mov(a, Reg::LD, Reg::A);
        for (uint8_t b : {0x48, 0xC1, 0xE8, 0x20}) native::emit8(a, b);  // shr rax, 32
        native::imp_store(a, e.scratch, Reg::A, SCRATCH_TARGET, Width::B32);
    }
    for (int32_t k = 2; k >= 0; k--) {
        native::state_load32(a, Reg::A, VU_VIH + 4 * k);
        native::state_store(a, VU_VIH + 4 * (k + 1), Reg::A);
    }
    native::state_store(a, VU_VIH, Reg::T);
}

// A VU0 pair that the interpreter may park in: a back branch whose loop
// holds only idle pairs. The interpreter runs it, so that its idle-loop
// test sees every pair of the loop.
bool vu0_idle_back_branch(const Emit& e, size_t i) {
    if (e.unit != Unit::VU0) return false;
    auto idle = [&](const Pair& p) {
        const uint32_t op = p.lower >> 25;
        const bool nop = (p.lower & 0xFFE007FF) == LOWER_NOP;
        return p.upper == 0x000002FF && (nop || op == 0x20 || op == 0x28 || op == 0x29 || (op >= 0x2C && op <= 0x2F));
    };
    const Pair& b = e.pairs[i];
    if (b.branch == 0 || b.branch == 3 || !idle(b)) return false;
    const int32_t imm = int32_t(b.lower << 21) >> 21;
    const size_t t = (uint32_t(imm * 8 + int32_t(8 * i) + 8) & e.umask) / 8;
    if (t > i || i + 1 >= e.pairs.size()) return false;
    for (size_t j = t; j <= i + 1; j++)
        if (!idle(e.pairs[j])) return false;
    return true;
}

// Pairs the function hands to the interpreter at once: ends and branches
// whose delay slot is missing or itself transfers control, and VU0's
// idle back branches.
bool left_to_interpreter(const Emit& e, size_t i) {
    const Pair& p = e.pairs[i];
    if (!transfers_control(p)) return false;
    return slot_conflict(e.pairs, i) || !in_program(e, i + 1) || vu0_idle_back_branch(e, i);
}

void emit_pair(Emit& e, size_t i) {
    Asm& a = e.a;
    const Pair& p = e.pairs[i];
    native::bind(a, e.labels[i]);
    if (left_to_interpreter(e, i)) {
        leave_at(e, uint32_t(8 * i));
        return;
    }
    take_step(e, i);
    pair_body(e, i);
    if (!transfers_control(p)) {
        go_to(e, next_pair(e, i));
        return;
    }
    // The delay slot runs here once more, so that its own label stays a
    // plain entry for the dispatcher.
    take_step(e, i + 1);
    pair_body(e, i + 1);
    if (p.e_bit) {
        leave_at(e, (uint32_t(8 * (i + 2)) & e.umask) | RUN_END);
        return;
    }
    const Label not_taken = native::new_label(a);
    native::alu_imm(a, Alu::And, Reg::LD, 1);
    native::br_zero(a, Reg::LD, not_taken, false);
    for (int32_t k = 0; k < 4; k++) native::state_store_imm(a, VU_VIH + 4 * k, 0);
    if (p.branch == 3) {
        native::imp_load(a, Reg::T, e.scratch, SCRATCH_TARGET, Width::B32, false);
        native::alu_imm(a, Alu::And, Reg::T, e.umask);
        native::jmp(a, e.dispatch);
    } else {
        const int32_t imm = int32_t(p.lower << 21) >> 21;
        go_to(e, (uint32_t(imm * 8 + int32_t(8 * i) + 8) & e.umask) / 8);
    }
    native::bind(a, not_taken);
    go_to(e, next_pair(e, i + 1));
}

}  // namespace

native::Label native_program(Asm& a, std::span<const uint32_t> words, std::span<const uint8_t> mask,
                             std::span<const uint32_t> entries, Unit unit, uint32_t status_kept, bool can_xgkick,
                             int64_t& entry_pos) {
    (void)can_xgkick;
    const std::string prefix = unit == Unit::VU0 ? "vu." : "vu1.";
    Analysis an = analyze(words, mask, entries, unit, status_kept);
    Emit e{a, unit, words, mask, std::move(an.pairs), {}, -1, -1, unit_mask(unit),
           prefix + "run_pc", prefix + "run_budget", prefix + "scratch", prefix + "pair", prefix + "lower",
           prefix + "branch_vi"};
    const size_t n = e.pairs.size();
    Vu_Counters& c = vu_counters[uint32_t(unit)];
    const Delays d = delay_pairs(e.pairs, mask, {});
    c.delayed += std::count(d.delayed.begin(), d.delayed.end(), uint8_t(1));

    // A narrow Asm keeps the cached guest registers of the last EE function.
    if (a.cached_count != 0) native::cache_fields(a, {});
    entry_pos = native::func_begin(a, prefix + "vf", false, {});
    const Label entry = native::new_label(a);
    native::bind(a, entry);
    e.leave_t = native::new_label(a);
    e.dispatch = native::new_label(a);
    e.labels.resize(n);
    std::vector<uint32_t> addresses;
    std::unordered_map<uint32_t, Label> by_address;
    for (size_t i = 0; i < n; i++) {
        e.labels[i] = native::new_label(a);
        if (!in_program(e, i)) continue;
        addresses.push_back(uint32_t(8 * i));
        by_address.emplace(uint32_t(8 * i), e.labels[i]);
    }
    native::imp_load(a, Reg::T, e.run_pc, 0, Width::B32, false);
    native::bind(a, e.dispatch);
    native::search(a, addresses, by_address, e.leave_t);
    for (size_t i = 0; i < n; i++)
        if (in_program(e, i)) emit_pair(e, i);
    native::bind(a, e.leave_t);
    native::imp_store(a, e.run_pc, Reg::T, 0, Width::B32);
    native::jmp(a, a.exit_label);
    native::func_end(a, "");
    return entry;
}

std::vector<native::Blob_Program> native_programs(const mips::Gen_Run& run, const mips::Image& image, Asm& a,
                                                  bool tolerant) {
    std::vector<native::Blob_Program> out;
    const bool all_status = mips::option(run, "vu_status") == "all";
    for (Unit unit : {Unit::VU0, Unit::VU1}) {
        const char* name = unit == Unit::VU0 ? "VU0" : "VU1";
        const std::string path(mips::option(run, unit == Unit::VU0 ? "vu0_capture" : "vu1_capture"));
        if (unit == Unit::VU0 && path.empty()) continue;
        Found found = find_programs(image, path, unit);
        if (!found.ok) {
            if (!tolerant) mips::fatal("%s: bad .vutext or %v capture", image.name, name);
            mips::note_text(core::fmt("%s: bad .vutext or %v capture: no %v microprograms compiled, the interpreter runs them",
                                      image.name, name, name));
            continue;
        }
        Vu_Counters& c = vu_counters[uint32_t(unit)];
        c = Vu_Counters{};
        const uint32_t kept = all_status ? 4095 : status_kept_of(found.programs);
        int64_t kicking = 0;
        for (const Vu_Program& prog : found.programs) {
            native::Blob_Program rec{uint32_t(unit), 0, 0, {}};
            if (prog.mask.empty()) {
                rec.ranges.push_back(native::Blob_Range{0, prog.words});
            } else {
                for (const auto& [lo, hi] : ranges(prog.mask))
                    rec.ranges.push_back(native::Blob_Range{
                        8 * lo, std::vector<uint32_t>(prog.words.begin() + 2 * lo, prog.words.begin() + 2 * hi)});
            }
            const bool kicks = unit == Unit::VU1 && can_xgkick(prog.words);
            kicking += kicks;
            int64_t pos = 0;
            native_program(a, prog.words, prog.mask, prog.entries, unit, kept, kicks, pos);
            rec.pos = uint32_t(pos);
            out.push_back(std::move(rec));
        }
        if (unit == Unit::VU1)
            mips::note_text(core::fmt("vu1: %d of %d programs can XGKICK and count their pairs, %d dispatch entries carry pairs",
                                      kicking, int64_t(found.programs.size()), c.carrying));
        mips::note_text(core::fmt("vu%d: %d delayed branches, %d of them fixed at compile time", int(unit), c.delayed,
                                  c.fixed));
    }
    return out;
}

}  // namespace recomp::vu
