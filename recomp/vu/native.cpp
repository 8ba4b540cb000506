// Native functions for found micro programs, and the driver that compiles
// both units' programs into the code file. A function dispatches on the run
// pc and follows the program's branches itself. Each pair is emitted in
// the unit's own terms: its count (added to cycle in batches), its stall
// on the divide unit or the EFU, the two halves in the order the analysis
// chose, the flag pipeline stages a later reader needs, and the start and
// landing of Q and P results. Halves the lowering does not take go to the
// runtime one by one (vu.upper, vu.lower; vu1. on VU1), undefined pairs
// whole to vu.pair. Conditional branches decide in the function, from the
// VI values a branch sees at run time or, where the pairs before it are
// straight-line code, from values saved at compile-time-known pairs.
#include <algorithm>
#include <array>
#include <bit>
#include <tuple>
#include <unordered_map>

#include "core/core.h"
#include "recomp/vu/vu.h"

namespace recomp::vu {

using native::Alu;
using native::Asm;
using native::Cond;
using native::Label;
using native::Reg;
using native::Vreg;
using native::Width;

Vu_Counters vu_counters[2];

namespace {

// Offsets of the unit record that the functions address.
constexpr int32_t VU_VI = 512, VU_Q = 560, VU_P = 564, VU_I = 568, VU_CLIP = 576, VU_STATUS = 580, VU_MAC = 584;
constexpr int32_t VU_OLD_MAC = 588, VU_OLD_STATUS = 600, VU_OLD_CLIP = 612;
constexpr int32_t VU_Q_NEXT = 624, VU_Q_AT = 628, VU_P_NEXT = 632, VU_P_AT = 636, VU_Q_FLAGS = 640, VU_PEND = 644;
constexpr int32_t VU_VIH = 648, VU_CYCLE = 664;
constexpr uint32_t PEND_Q = 1, PEND_QFLAGS = 2, PEND_P = 4;
constexpr uint32_t VIH_FLAG = 1u << 21, VIH_WRITE = 1u << 20;
constexpr uint32_t RUN_END = 1u << 31, RUN_PARK = 1u << 30;
// Scratch: +0 and +2 the operands vu.branch_vi answers, +0..+31 the two
// registers of a pair whose halves see each other's old values, +48 and
// +50 the operands saved for a branch decided at compile time.
constexpr int32_t SCRATCH_OLD = 0, SCRATCH_UPPER = 16, SCRATCH_SAVED = 48;

enum class Imp : uint32_t {
    Vf, Mem, Upper, Lower, Pair, Wait, Xgkick, Kick_Store, Top, Itop, Call_Micro, Cmsar, Run_Pc, Run_Budget, Scratch,
    Branch_Vi, Count
};
constexpr const char* IMP_NAMES[2][uint32_t(Imp::Count)] = {
    {"vu.vf", "vu.mem", "vu.upper", "vu.lower", "vu.pair", "vu.wait", nullptr, nullptr, nullptr, "vu.itop",
     "vu.call_micro", "vu.cmsar", "vu.run_pc", "vu.run_budget", "vu.scratch", "vu.branch_vi"},
    {"vu1.vf", "vu1.mem", "vu1.upper", "vu1.lower", "vu1.pair", "vu1.wait", "vu1.xgkick", "vu1.kick_store", "vu1.top",
     "vu1.itop", nullptr, nullptr, "vu1.run_pc", "vu1.run_budget", "vu1.scratch", "vu1.branch_vi"},
};

// Pairs counted at compile time and not yet added to their cell, with the
// counts that run into a label by fall-through (the carries).
struct Tally {
    int64_t pend = 0;
    std::unordered_map<uint32_t, int64_t> carry;
    int64_t carry_at(uint32_t pc) const {
        auto it = carry.find(pc);
        return it == carry.end() ? 0 : it->second;
    }
};

// What compile time knows of a delayed branch and the pairs before it.
struct Branch_Fix {
    uint8_t fixed, window, saved_first, saved_second, save_first, save_second;
};

struct Emit {
    Asm& a;
    Unit unit;
    uint32_t umask;
    std::span<const uint8_t> mask;
    std::vector<Pair> pairs;
    std::vector<uint8_t> targets;
    std::vector<Branch_Fix> fix{};
    std::vector<uint8_t> delayed0{};  // delayed before any was fixed
    std::vector<uint8_t> delayed{}; // delayed, fixed ones included
    std::vector<uint8_t> history{}; // pushes the VI history
    std::vector<uint8_t> join{};
    bool count_pairs = false, uses_fdiv = false, uses_efu = false, can_xgkick = false, has_entries = false;
    // The cycle count and the run budget: the budget is spent in pairs, so
    // that a run stops where the interpreter's would.
    Tally cyc{}, bud{};
    int64_t budget_need = 0;  // pairs a stretch between two budget tests can run
    std::unordered_map<uint32_t, Label> pcs{};
    std::vector<uint32_t> entries{};// labelled pcs in emission order
    Label leave = -1, dispatch = -1;
    std::array<uint8_t, 32> known{};
    // The pending Q and P sets after the stall of the pair being emitted.
    uint64_t q_now = 1, p_now = 1;
    const char* imp(Imp i) const {
        const char* name = IMP_NAMES[uint32_t(unit)][uint32_t(i)];
        CORE_CHECK(name != nullptr, "vu: import %v does not exist on vu%v", uint32_t(i), uint32_t(unit));
        return name;
    }
};

bool extended(uint32_t w) { return (w & 0x3C) == 0x3C; }
uint32_t ext_code(uint32_t w) { return ((w >> 6) & 0x1F) * 4 + (w & 3); }
int32_t lower_code(uint32_t lower) {
    if ((lower >> 25) != 0x40 || !extended(lower)) return -1;
    return int32_t(ext_code(lower));
}
bool in_program(const Emit& e, size_t i) { return i < e.pairs.size() && (e.mask.empty() || e.mask[i]); }
bool is_branch(const Pair& p) { return !p.i_bit && p.branch != 0; }
uint32_t rel_target(uint32_t lower, uint32_t pc, uint32_t umask) {
    const int32_t imm = int32_t(lower << 21) >> 21;
    return uint32_t(int32_t(pc) + 8 + imm * 8) & umask;
}

// ---------------------------------------------------------------------------
// The unit record through the pinned base, and the counts.

void ld(Emit& e, Reg r, int32_t off) { native::imp_load(e.a, r, e.imp(Imp::Vf), off, Width::B32, false); }
void st(Emit& e, int32_t off, Reg r) { native::imp_store(e.a, e.imp(Imp::Vf), r, off, Width::B32); }
void st_imm(Emit& e, int32_t off, uint32_t value) {
    native::mov_imm(e.a, Reg::A, value);
    st(e, off, Reg::A);
}
void copy_field(Emit& e, int32_t to, int32_t from) {
    ld(e, Reg::A, from);
    st(e, to, Reg::A);
}

void known_reset(Emit& e) {
    e.known.fill(0);
    e.known[0] = 15;
}
bool known_is_reset(const Emit& e) {
    if (e.known[0] != 15) return false;
    return std::all_of(e.known.begin() + 1, e.known.end(), [](uint8_t k) { return k == 0; });
}

void cell_add(Emit& e, bool budget, int64_t n) {
    CORE_CHECK(n > int64_t(INT32_MIN) && n <= int64_t(INT32_MAX), "n > i64(min(i32)) && n <= i64(max(i32))");
    if (n == 0) return;
    Asm& a = e.a;
    if (budget) {
        native::imp_load(a, Reg::A, e.imp(Imp::Run_Budget), 0, Width::B32, false);
        native::alu_imm(a, Alu::Sub, Reg::A, uint32_t(int32_t(n)));
        native::imp_store(a, e.imp(Imp::Run_Budget), Reg::A, 0, Width::B32);
    } else {
        ld(e, Reg::A, VU_CYCLE);
        native::alu_imm(a, Alu::Add, Reg::A, uint32_t(int32_t(n)));
        st(e, VU_CYCLE, Reg::A);
    }
}
void cycle_add(Emit& e, int64_t n) { cell_add(e, false, n); }
void flush_cycle(Emit& e) {
    cycle_add(e, e.cyc.pend);
    e.cyc.pend = 0;
}
// Both counts: before an exit and at joins.
void flush_all(Emit& e) {
    flush_cycle(e);
    cell_add(e, true, e.bud.pend);
    e.bud.pend = 0;
}
// The counts of a pair that did not run on this path after all (a carry).
void add_both(Emit& e, int64_t cycles, int64_t budget) {
    cycle_add(e, cycles);
    cell_add(e, true, budget);
}

void leave_at(Emit& e, uint32_t pc) {
    flush_all(e);
    native::mov_imm(e.a, Reg::T, pc);
    native::jmp(e.a, e.leave);
}

void vih_clear(Emit& e) {
    for (int32_t k = 0; k < 4; k++) st_imm(e, VU_VIH + 4 * k, 0);
}

// ---------------------------------------------------------------------------
// Pairs: stalls, halves, flag stages and the two long-latency units.

// The interpreter's work for one half, through its import. The lowering of
// an upper or lower instruction, where it exists, is tried before these.
// Why a half or a pair stays with the interpreter, for the count of the
// call sites left.
void left_count(Emit& e, Imp imp, const char* why) {
    vu_counters[uint32_t(e.unit)].left[core::fmt("%s %s", e.imp(imp), why)]++;
}
const char* lower_left_why(const Emit& e, uint32_t word) {
    const int32_t code = lower_code(word);
    if (code >= 0x40 && code <= 0x43) return "random unit";
    if (e.unit == Unit::VU0 && (code == 0x68 || code == 0x6C)) return "XTOP or XGKICK on VU0";
    return "undefined code";
}

void upper_import(Emit& e, uint32_t word) {
    left_count(e, Imp::Upper, "undefined code");
    known_reset(e);
    native::mov_imm(e.a, Reg::A, word);
    native::call_imp(e.a, e.imp(Imp::Upper), {Reg::A});
}

void pipe_settle(Emit& e, bool is_q);

// The lower's runtime call. Its results must see the exact cycle (divide
// and EFU issue times, XGKICK, stores into a pending packet).
void lower_import(Emit& e, uint32_t word, uint32_t pc) {
    left_count(e, Imp::Lower, lower_left_why(e, word));
    known_reset(e);
    flush_cycle(e);
    native::mov_imm(e.a, Reg::A, word);
    native::mov_imm(e.a, Reg::B, pc);
    native::call_imp(e.a, e.imp(Imp::Lower), {Reg::A, Reg::B});
}

bool upper_reads_q(uint32_t upper) {
    const uint32_t c = extended(upper) ? ext_code(upper) : upper & 0x3F;
    return c == 0x1C || c == 0x20 || c == 0x21 || c == 0x24 || c == 0x25;
}

// One upper half: natively with only the flag work a later reader needs,
// else through the import. The pc tells the lowering it is a micro
// program's half, not a COP2 instruction.
void upper_half(Emit& e, const Pair& p, uint32_t pc) {
    if (upper_reads_q(p.upper)) pipe_settle(e, true);
    if (extended(p.upper) && ext_code(p.upper) == 0x2F) return;  // NOP
    if (native_upper(e.a, uint32_t(e.unit), p.upper, p.flag_work, e.known.data(), int32_t(pc), false)) return;
    upper_import(e, p.upper);
}

// One lower half that is not a branch, natively where a lowering takes it.
void lower_half(Emit& e, const Pair& p, uint32_t pc) {
    const int32_t code = lower_code(p.lower);
    // A move into vf0 or into no lane, and the waits, whose stall the pair
    // has already taken, do nothing.
    if (code == 0x30 && (((p.lower >> 16) & 31) == 0 || ((p.lower >> 21) & 15) == 0)) return;
    if (code == 0x3B || code == 0x7B) return;
    // The register it reads must have landed.
    if (code >= 0x38 && code <= 0x3A) pipe_settle(e, true);
    if (code == 0x64) pipe_settle(e, false);
    // XGKICK's runtime call reads the cycle, and so does the check of a
    // store into a packet a pending kick has not sent yet (the pairs
    // counted so far go into the cycle first).
    const uint32_t op = p.lower >> 25;
    const bool stores = op == 0x01 || op == 0x05 || code == 0x35 || code == 0x37 || code == 0x3F;
    if (code == 0x6C || (stores && e.unit == Unit::VU1)) flush_cycle(e);
    if (native_lower(e.a, uint32_t(e.unit), p.lower, pc, e.known.data())) return;
    lower_import(e, p.lower, pc);
}

// pend & bit set and the result not due (A = cycle + extra - at below 0)
// branches to label; A holds pend and is kept.
void br_not_due(Emit& e, uint32_t bit, int32_t at, int64_t extra, Label label) {
    Asm& a = e.a;
    const Label skip = native::new_label(a);
    native::mov(a, Reg::B, Reg::A);
    native::alu_imm(a, Alu::And, Reg::B, bit);
    native::br_zero(a, Reg::B, skip, false);
    ld(e, Reg::B, VU_CYCLE);
    if (extra != 0) native::alu_imm(a, Alu::Add, Reg::B, uint32_t(int32_t(extra)));
    ld(e, Reg::C, at);
    native::alu(a, Alu::Sub, Reg::B, Reg::C);
    native::br_cmp_imm(a, Cond::Lt, Reg::B, 0, label);
    native::bind(a, skip);
}

void pend_clear(Emit& e, uint32_t bits) {
    ld(e, Reg::A, VU_PEND);
    native::alu_imm(e.a, Alu::And, Reg::A, ~bits);
    st(e, VU_PEND, Reg::A);
}

void pipe_settle(Emit& e, bool is_q) {
    if (!(is_q ? e.uses_fdiv : e.uses_efu)) return;
    const uint64_t set = is_q ? e.q_now : e.p_now;
    if (!(set & 1)) return;  // certainly still in flight
    Asm& a = e.a;
    const uint32_t bit = is_q ? PEND_Q : PEND_P;
    const Label skip = native::new_label(a);
    ld(e, Reg::A, VU_PEND);
    native::alu_imm(a, Alu::And, Reg::A, bit);
    native::br_zero(a, Reg::A, skip, false);
    if (set != 1) {
        ld(e, Reg::A, VU_CYCLE);
        ld(e, Reg::B, is_q ? VU_Q_AT : VU_P_AT);
        native::alu(a, Alu::Sub, Reg::A, Reg::B);
        if (e.cyc.pend != 0) native::alu_imm(a, Alu::Add, Reg::A, uint32_t(int32_t(e.cyc.pend)));
        native::br_cmp_imm(a, Cond::Lt, Reg::A, 0, skip);
    }
    copy_field(e, is_q ? VU_Q : VU_P, is_q ? VU_Q_NEXT : VU_P_NEXT);
    pend_clear(e, bit);
    native::bind(a, skip);
}

void pipe_start(Emit& e, int32_t at, uint32_t bits, uint32_t latency) {
    Asm& a = e.a;
    ld(e, Reg::A, VU_CYCLE);
    native::alu_imm(a, Alu::Add, Reg::A, uint32_t(int64_t(latency) + e.cyc.pend));
    st(e, at, Reg::A);
    ld(e, Reg::A, VU_PEND);
    native::alu_imm(a, Alu::Or, Reg::A, bits);
    st(e, VU_PEND, Reg::A);
}

// status = (status & ~0x30) | f | f << 6, f in Reg A.
void div_flags_merge(Emit& e) {
    Asm& a = e.a;
    ld(e, Reg::B, VU_STATUS);
    native::alu_imm(a, Alu::And, Reg::B, ~0x30u);
    native::alu(a, Alu::Or, Reg::B, Reg::A);
    native::alu_imm(a, Alu::Shl, Reg::A, 6);
    native::alu(a, Alu::Or, Reg::B, Reg::A);
    st(e, VU_STATUS, Reg::B);
}

void div_flags_due(Emit& e, bool flags_due) {
    if (!flags_due) return;
    Asm& a = e.a;
    const Label skip = native::new_label(a);
    ld(e, Reg::A, VU_PEND);
    native::alu_imm(a, Alu::And, Reg::A, PEND_QFLAGS);
    native::br_zero(a, Reg::A, skip, false);
    if ((e.q_now >> 5) != 0) {
        ld(e, Reg::A, VU_CYCLE);
        native::alu_imm(a, Alu::Add, Reg::A, uint32_t(int32_t(e.cyc.pend + 4)));
        ld(e, Reg::B, VU_Q_AT);
        native::alu(a, Alu::Sub, Reg::A, Reg::B);
        native::br_cmp_imm(a, Cond::Lt, Reg::A, 0, skip);
    }
    pend_clear(e, PEND_QFLAGS);
    ld(e, Reg::A, VU_Q_FLAGS);
    div_flags_merge(e);
    native::bind(a, skip);
}

// The flag pipeline stages that a later reader needs move on by one.
void flag_shift(Emit& e, const Pair& p) {
    const struct {
        uint8_t demand;
        int32_t old, now;
    } flags[3] = {{p.mac_demand, VU_OLD_MAC, VU_MAC}, {p.status_demand, VU_OLD_STATUS, VU_STATUS},
                  {p.clip_demand, VU_OLD_CLIP, VU_CLIP}};
    for (const auto& f : flags) {
        if (f.demand & 8) copy_field(e, f.old + 8, f.old + 4);
        if (f.demand & 4) copy_field(e, f.old + 4, f.old);
        if (f.demand & 2) copy_field(e, f.old, f.now);
    }
}

// The register the upper writes, 0 for none.
uint32_t upper_target(uint32_t upper) {
    if (!extended(upper)) return (upper >> 6) & 31;
    const uint32_t c = ext_code(upper);
    return (c >= 0x10 && c <= 0x17) || c == 0x1D ? (upper >> 16) & 31 : 0;
}

void pair_halves(Emit& e, const Pair& p, uint32_t pc, bool flags_due) {
    Asm& a = e.a;
    if (p.order != 1 && p.order != 3) {
        flag_shift(e, p);
        div_flags_due(e, flags_due);
    }
    if (p.i_bit) {
        upper_half(e, p, pc);
        st_imm(e, VU_I, p.lower);
        return;
    }
    switch (p.order) {
    case 0:
        upper_half(e, p, pc);
        if (p.branch == 0) lower_half(e, p, pc);
        return;
    case 1:
        lower_half(e, p, pc);
        flag_shift(e, p);
        div_flags_due(e, flags_due);
        upper_half(e, p, pc);
        return;
    case 2: {
        // The lower sees the register as it was before the upper wrote it.
        const uint32_t g = upper_target(p.upper);
        const int32_t reg = int32_t(16 * g);
        native::vec_load(a, Vreg::V0, reg, e.imp(Imp::Vf));
        native::vec_store(a, SCRATCH_OLD, Vreg::V0, e.imp(Imp::Scratch));
        const uint8_t before = e.known[g];
        upper_half(e, p, pc);
        e.known[g] &= before;  // the lower sees the old value
        native::vec_load(a, Vreg::V0, reg, e.imp(Imp::Vf));
        native::vec_store(a, SCRATCH_UPPER, Vreg::V0, e.imp(Imp::Scratch));
        native::vec_load(a, Vreg::V0, SCRATCH_OLD, e.imp(Imp::Scratch));
        native::vec_store(a, reg, Vreg::V0, e.imp(Imp::Vf));
        lower_half(e, p, pc);
        // OPMSUB writes xyz whatever its dest field says.
        const bool opmsub = !extended(p.upper) && (p.upper & 0x3F) == 0x2E;
        if (((p.upper >> 21) & 15) || opmsub) {
            native::vec_load(a, Vreg::V0, SCRATCH_UPPER, e.imp(Imp::Scratch));
            native::vec_store(a, reg, Vreg::V0, e.imp(Imp::Vf));
        }
        if (g != 0) e.known[g] = 0;
        return;
    }
    default:
        left_count(e, Imp::Pair, "order 3");
        known_reset(e);
        flush_cycle(e);
        native::mov_imm(a, Reg::A, p.upper);
        native::mov_imm(a, Reg::B, p.lower);
        native::mov_imm(a, Reg::C, pc);
        native::call_imp(a, e.imp(Imp::Pair), {Reg::A, Reg::B, Reg::C});
        return;
    }
}

// A stall is cycles spent with nothing issued: the three flag pipelines
// move on by one a cycle (all of them, as a pair's push does, up to their
// depth).
void pipelines_push(Emit& e) {
    const int32_t olds[3] = {VU_OLD_MAC, VU_OLD_STATUS, VU_OLD_CLIP}, nows[3] = {VU_MAC, VU_STATUS, VU_CLIP};
    for (int k = 0; k < 3; k++) {
        ld(e, Reg::C, olds[k] + 4);
        st(e, olds[k] + 8, Reg::C);
        ld(e, Reg::C, olds[k]);
        st(e, olds[k] + 4, Reg::C);
        ld(e, Reg::C, nows[k]);
        st(e, olds[k], Reg::C);
    }
}

void stall_const(Emit& e, int64_t cycles) {
    e.cyc.pend += cycles;
    for (int64_t n = 0; n < cycles && n < 3; n++) pipelines_push(e);
}

// The stall's length, above 0, in Reg A; done is where the pair goes on.
void stall_run(Emit& e, Label done) {
    Asm& a = e.a;
    ld(e, Reg::B, VU_CYCLE);
    native::alu(a, Alu::Add, Reg::B, Reg::A);
    st(e, VU_CYCLE, Reg::B);
    for (uint32_t n = 0; n < 3; n++) {
        if (n != 0) native::br_cmp_imm(a, Cond::Le, Reg::A, n, done);
        pipelines_push(e);
    }
}

void native_pair(Emit& e, const Pair& p, uint32_t pc, uint64_t q_in, uint64_t p_in) {
    Asm& a = e.a;
    if (e.count_pairs) e.cyc.pend++;
    e.bud.pend++;
    const Qp_Sets s = qp_wait(p, q_in, p_in);
    e.q_now = s.q;
    e.p_now = s.p;
    const bool whole = p.order == 3 && !p.i_bit;
    const int32_t code = p.i_bit ? -1 : lower_code(p.lower);
    const uint64_t m = s.stall;
    if (!whole && (m >> 1) != 0) {
        if ((m & (m - 1)) == 0) {
            stall_const(e, std::countr_zero(m));
        } else {
            // The stall depends on the run: until Q lands, or until one
            // cycle before P does.
            const bool q_unit = code >= 0x38 && code <= 0x3B;
            const Label skip = native::new_label(a);
            ld(e, Reg::A, VU_PEND);
            native::alu_imm(a, Alu::And, Reg::A, q_unit ? PEND_Q : PEND_P);
            native::br_zero(a, Reg::A, skip, false);
            ld(e, Reg::A, q_unit ? VU_Q_AT : VU_P_AT);
            ld(e, Reg::B, VU_CYCLE);
            native::alu(a, Alu::Sub, Reg::A, Reg::B);
            const int64_t less = e.cyc.pend + (q_unit ? 0 : 1);
            if (less != 0) native::alu_imm(a, Alu::Sub, Reg::A, uint32_t(int32_t(less)));
            native::br_cmp_imm(a, Cond::Le, Reg::A, 0, skip);
            stall_run(e, skip);
            native::bind(a, skip);
        }
    }
    if (whole) {
        pair_halves(e, p, pc, false);
        return;
    }
    const uint32_t efu = code >= 0x70 ? efu_latency(uint32_t(code)) : 0;
    if (efu != 0 && e.uses_efu) {
        // An EFU operation lands the P result still in flight first.
        const Label skip = native::new_label(a);
        ld(e, Reg::A, VU_PEND);
        native::alu_imm(a, Alu::And, Reg::A, PEND_P);
        native::br_zero(a, Reg::A, skip, false);
        copy_field(e, VU_P, VU_P_NEXT);
        pend_clear(e, PEND_P);
        native::bind(a, skip);
    }
    const bool flags_due = ((q_in >> 4) & 1) || ((q_in >> 5) != 0 && (m >> 1) != 0);
    pair_halves(e, p, pc, flags_due);
    if (code == 0x38 || code == 0x39) pipe_start(e, VU_Q_AT, PEND_Q | PEND_QFLAGS, 7);
    else if (code == 0x3A) pipe_start(e, VU_Q_AT, PEND_Q | PEND_QFLAGS, 13);
    else if (efu != 0) pipe_start(e, VU_P_AT, PEND_P, efu);
}

// ---------------------------------------------------------------------------
// Delayed branches decided at compile time.

struct Writer {
    bool known;
    int64_t w;  // the pair whose pre-write value the branch sees, -1: the current value
};

// The interpreter's branch VI rule, on the program's words: which value of
// register r a branch at pair i sees.
Writer vi_writer(std::span<const Pair> pairs, size_t i, uint32_t r) {
    if (r == 0) return {true, -1};
    auto writes = [&](size_t j) {
        const uint32_t h = vi_written(pairs[j].upper, pairs[j].lower);
        return (h & VIH_WRITE) && ((h >> 16) & 15) == r;
    };
    auto by_flag = [&](size_t j) { return (vi_written(pairs[j].upper, pairs[j].lower) & VIH_FLAG) != 0; };
    if (is_branch(pairs[i - 2]) || !writes(i - 1) || by_flag(i - 1)) return {true, -1};
    int64_t w = int64_t(i - 1);
    if (is_branch(pairs[i - 3])) return {true, w};
    if (writes(i - 2)) {
        if (by_flag(i - 2)) return {true, w};
        w = int64_t(i - 2);
    }
    if (is_branch(pairs[i - 4])) return {true, w};
    if (writes(i - 3)) {
        if (by_flag(i - 3)) return {true, w};
        w = int64_t(i - 3);
    }
    if (i < 5) return {false, -1};
    if (is_branch(pairs[i - 5])) return {true, w};
    if (writes(i - 4) && by_flag(i - 4)) return {true, w};
    if (i == 5) return {false, -1};
    if (writes(i - 4)) w = int64_t(i - 4);
    return {true, w};
}

void fix_branches(Emit& e) {
    const size_t n = e.pairs.size();
    for (size_t i = 4; i < n; i++) {
        const Pair& b = e.pairs[i];
        if (!in_program(e, i) || !e.delayed0[i] || b.i_bit || b.branch != 2 || slot_conflict(e.pairs, i)) continue;
        bool straight = true;
        for (size_t j = i - 4; j < i; j++)
            straight = straight && in_program(e, j) && !e.pairs[j].e_bit && !is_branch(e.pairs[j]);
        for (size_t j = i - 3; j <= i; j++) straight = straight && !e.targets[j];
        if (!straight) continue;
        const uint32_t op = b.lower >> 25;
        const uint32_t first = op == 0x28 || op == 0x29 ? (b.lower >> 16) & 15 : 0, second = (b.lower >> 11) & 15;
        const Writer w1 = vi_writer(e.pairs, i, first), w2 = vi_writer(e.pairs, i, second);
        if (!w1.known || !w2.known) continue;
        e.fix[i].fixed = e.fix[i].window = 1;
        for (size_t j = i - 3; j < i; j++) e.fix[j].window = 1;
        if (w1.w >= 0) e.fix[i].saved_first = 1, e.fix[size_t(w1.w)].save_first = uint8_t(first);
        if (w2.w >= 0) e.fix[i].saved_second = 1, e.fix[size_t(w2.w)].save_second = uint8_t(second);
    }
}

// ---------------------------------------------------------------------------
// Branches, the wait-loop park and the budget.

void jump_pc(Emit& e, uint32_t pc) {
    auto it = e.pcs.find(pc);
    if (it != e.pcs.end()) {
        native::jmp(e.a, it->second);
        return;
    }
    native::mov_imm(e.a, Reg::T, pc);
    native::jmp(e.a, e.leave);
}

// Goes on only while the budget covers the longest stretch to the next
// test; else the run loop's interpreter spends the rest pair by pair. The
// carry counts pairs the code at the target adds later.
void budget_test(Emit& e, int64_t cycles_carry, int64_t budget_carry, Label go) {
    Asm& a = e.a;
    native::imp_load(a, Reg::A, e.imp(Imp::Run_Budget), 0, Width::B32, false);
    native::br_cmp_imm(a, Cond::Ge, Reg::A, uint32_t(int32_t(e.budget_need + budget_carry)), go);
    add_both(e, cycles_carry, budget_carry);
    vih_clear(e);
    native::jmp(a, e.leave);
}

// The second lap of a settled wait loop parks, once nothing is in flight
// that would land after this step.
void park_settle(Emit& e, int64_t cc, int64_t bc, uint32_t mark, Label not_settled) {
    CORE_CHECK(e.cyc.pend == 0, "cycle_pend == 0");
    Asm& a = e.a;
    const Label settled = native::new_label(a);
    if (e.uses_fdiv || e.uses_efu) {
        ld(e, Reg::A, VU_PEND);
        native::br_zero(a, Reg::A, settled, false);
        native::mov(a, Reg::B, Reg::A);
        native::alu_imm(a, Alu::And, Reg::B, PEND_QFLAGS);
        native::br_zero(a, Reg::B, not_settled, true);
        if (e.uses_fdiv) br_not_due(e, PEND_Q, VU_Q_AT, cc + 1, not_settled);
        if (e.uses_efu) br_not_due(e, PEND_P, VU_P_AT, cc + 1, not_settled);
        for (const auto& [bit, from, to] : {std::tuple{PEND_Q, VU_Q_NEXT, VU_Q}, std::tuple{PEND_P, VU_P_NEXT, VU_P}}) {
            const Label skip = native::new_label(a);
            ld(e, Reg::A, VU_PEND);
            native::alu_imm(a, Alu::And, Reg::A, bit);
            native::br_zero(a, Reg::A, skip, false);
            copy_field(e, to, from);
            native::bind(a, skip);
        }
        st_imm(e, VU_PEND, 0);
    }
    native::bind(a, settled);
    add_both(e, cc, bc);
    native::mov_imm(a, Reg::T, mark);
    native::jmp(a, e.leave);
}

// The register operand of a branch, zero- or sign-extended into reg.
void branch_operand(Emit& e, Reg reg, uint32_t r, bool runtime, bool saved, bool first, bool is_signed) {
    if (runtime || saved) {
        const int32_t at = (saved ? SCRATCH_SAVED : 0) + (first ? 0 : 2);
        native::imp_load(e.a, reg, e.imp(Imp::Scratch), at, Width::B16, is_signed);
    } else {
        native::imp_load(e.a, reg, e.imp(Imp::Vf), VU_VI + 2 * int32_t(r), Width::B16, is_signed);
    }
}

Pair zero_pair() { return classify_pair(0, 0); }

void branch_sequence(Emit& e, size_t i) {
    Asm& a = e.a;
    const Pair& p = e.pairs[i];
    const uint32_t pc = uint32_t(8 * i), w = p.lower, op = w >> 25;
    native_pair(e, p, pc, p.q_pending, p.p_pending);
    const bool conditional = op >= 0x28, reg_jump = op == 0x24 || op == 0x25;
    Vu_Counters& c = vu_counters[uint32_t(e.unit)];
    if (conditional && e.delayed0[i]) {
        c.delayed++;
        if (e.fix[i].fixed) c.fixed++;
    }
    const bool runtime = conditional && e.delayed[i] && !e.fix[i].fixed;
    if (runtime) {
        native::mov_imm(a, Reg::A, w);
        native::mov_imm(a, Reg::B, pc);
        native::call_imp(a, e.imp(Imp::Branch_Vi), {Reg::A, Reg::B});
    }
    if (op == 0x28 || op == 0x29) {
        branch_operand(e, Reg::A, (w >> 16) & 15, runtime, e.fix[i].saved_first, true, false);
        branch_operand(e, Reg::B, (w >> 11) & 15, runtime, e.fix[i].saved_second, false, false);
        native::cond(a, op == 0x28 ? Cond::Eq : Cond::Ne, Reg::A, Reg::B);
        native::mov(a, Reg::T, Reg::A);
    } else if (conditional) {
        static constexpr Cond CONDS[4] = {Cond::Lt, Cond::Gt, Cond::Le, Cond::Ge};  // IBLTZ .. IBGEZ
        branch_operand(e, Reg::A, (w >> 11) & 15, runtime, e.fix[i].saved_second, false, true);
        native::cond_imm(a, CONDS[op - 0x2C], Reg::A, 0);
        native::mov(a, Reg::T, Reg::A);
    } else if (reg_jump) {
        native::imp_load(a, Reg::T, e.imp(Imp::Vf), VU_VI + 2 * int32_t((w >> 11) & 15), Width::B16, false);
        native::alu_imm(a, Alu::Shl, Reg::T, 3);
        native::alu_imm(a, Alu::And, Reg::T, e.umask);
    }
    const uint32_t link = (w >> 16) & 15;
    if ((op == 0x21 || op == 0x25) && link != 0) {
        native::mov_imm(a, Reg::A, (pc + 16) >> 3);
        native::imp_store(a, e.imp(Imp::Vf), Reg::A, VU_VI + 2 * int32_t(link), Width::B16);
    }
    const Qp_Sets after = qp_after(p, p.q_pending, p.p_pending);
    const Pair slot = i + 1 < e.pairs.size() ? e.pairs[i + 1] : zero_pair();
    native_pair(e, slot, pc + 8, after.q, after.p);

    const int64_t count_c = e.cyc.pend, count_b = e.bud.pend;
    e.cyc.pend = e.bud.pend = 0;
    const uint32_t target = rel_target(w, pc, e.umask);
    const int64_t cc = reg_jump ? 0 : e.cyc.carry_at(target), bc = reg_jump ? 0 : e.bud.carry_at(target);
    const Label not_taken = native::new_label(a);
    if (conditional) native::br_zero(a, Reg::T, not_taken, false);

    // Taken.
    add_both(e, count_c - cc, count_b - bc);
    const size_t ti = target / 8;
    const bool stays = !reg_jump && e.pcs.count(target) != 0;
    if (reg_jump || !stays || (in_program(e, ti) && (e.delayed[ti] || e.history[ti]))) vih_clear(e);
    const uint32_t mark = p.wait_head | RUN_PARK;
    if (p.wait_role == 1) {
        const Label first_lap = native::new_label(a);
        native::imp_load(a, Reg::A, e.imp(Imp::Run_Pc), 0, Width::B32, false);
        native::br_cmp_imm(a, Cond::Ne, Reg::A, mark, first_lap);
        park_settle(e, cc, bc, mark, first_lap);
        native::bind(a, first_lap);
        native::mov_imm(a, Reg::A, mark);
        native::imp_store(a, e.imp(Imp::Run_Pc), Reg::A, 0, Width::B32);
    } else if (p.wait_role == 2) {
        native::mov_imm(a, Reg::A, 0);
        native::imp_store(a, e.imp(Imp::Run_Pc), Reg::A, 0, Width::B32);
    }
    const Label go = native::new_label(a);
    if (!reg_jump) native::mov_imm(a, Reg::T, target);
    budget_test(e, cc, bc, go);
    native::bind(a, go);
    if (reg_jump) native::jmp(a, e.dispatch);
    else jump_pc(e, target);

    if (!conditional) return;
    native::bind(a, not_taken);
    const uint32_t next = (pc + 16) & e.umask;
    add_both(e, count_c - e.cyc.carry_at(next), count_b - e.bud.carry_at(next));
    if (p.wait_role == 1) {
        native::mov_imm(a, Reg::A, 0);
        native::imp_store(a, e.imp(Imp::Run_Pc), Reg::A, 0, Width::B32);
    }
    if (next / 8 <= i) {
        // Wrapping around micro memory: a loop without a taken branch.
        const Label on = native::new_label(a);
        native::mov_imm(a, Reg::T, next);
        budget_test(e, e.cyc.carry_at(next), e.bud.carry_at(next), on);
        native::bind(a, on);
    }
    jump_pc(e, next);
}

// ---------------------------------------------------------------------------
// The program.

void prepare(Emit& e, std::span<const uint32_t> entries) {
    const size_t n = e.pairs.size();
    for (size_t i = 0; i < n; i++) {
        if (!in_program(e, i) || e.pairs[i].i_bit) continue;
        const int32_t code = lower_code(e.pairs[i].lower);
        if (code >= 0x38 && code <= 0x3A) e.uses_fdiv = true;
        if (code >= 0x70 && code != 0x7F && efu_latency(uint32_t(code)) != 0) e.uses_efu = true;
    }
    e.count_pairs = e.uses_efu || e.uses_fdiv || (e.can_xgkick && e.unit == Unit::VU1);
    e.delayed0 = delay_pairs(e.pairs, e.mask, {}).delayed;
    e.fix.assign(n, Branch_Fix{});
    fix_branches(e);
    std::vector<uint8_t> fixed(n, 0);
    for (size_t i = 0; i < n; i++) fixed[i] = e.fix[i].fixed;
    Delays d = delay_pairs(e.pairs, e.mask, fixed);
    e.delayed = std::move(d.delayed);
    e.history = std::move(d.history);
    e.has_entries = !entries.empty();
    e.join.assign(n, 0);
    for (size_t i = 0; i < n; i++) {
        const Pair& p = e.pairs[i];
        if (!in_program(e, i) || !is_branch(p) || slot_conflict(e.pairs, i)) continue;
        if (p.branch == 1 || p.branch == 2) {
            const size_t t = rel_target(p.lower, uint32_t(8 * i), e.umask) / 8;
            if (t > i && in_program(e, t)) e.join[t] = 1;
        }
        if (p.branch == 2 && i + 2 < n) e.join[i + 2] = 1;
    }
    // A stretch between two budget tests runs forward through the program,
    // with at most one delay slot run twice.
    e.budget_need = int64_t(n) + 2;
}

// Float adds, subtracts and multiplies in any form, against the runtime
// calls for XGKICK and the EFU, which run with the host's rounding.
bool round_toward_zero(const Emit& e) {
    int64_t floats = 0, calls = 0;
    for (size_t i = 0; i < e.pairs.size(); i++) {
        if (!in_program(e, i)) continue;
        const Pair& p = e.pairs[i];
        const uint32_t c = extended(p.upper) ? ext_code(p.upper) : p.upper & 0x3F;
        if (c <= 0x0F || (c >= 0x18 && c <= 0x1C) || c == 0x1E || (c >= 0x20 && c <= 0x2A) ||
            (c >= 0x2C && c <= 0x2E))
            floats++;
        const int32_t l = p.i_bit ? -1 : lower_code(p.lower);
        if (l == 0x6C || (l >= 0x70 && l <= 0x7A) || (l >= 0x7C && l <= 0x7E)) calls++;
    }
    return floats > 0 && floats >= 5 * calls;
}

void emit_pairs(Emit& e) {
    Asm& a = e.a;
    const size_t n = e.pairs.size();
    bool falls = false;
    for (size_t i = 0; i < n; i++) {
        if (!in_program(e, i)) {
            falls = false;
            continue;
        }
        const Pair& p = e.pairs[i];
        const uint32_t pc = uint32_t(8 * i);
        const bool starts = !e.has_entries || !falls || e.targets[i] || (known_is_reset(e) && !e.fix[i].window);
        if (starts) {
            if (!falls) {
                CORE_CHECK(e.cyc.pend == 0 && e.bud.pend == 0, "vu: counted pairs left unadded at the end");
            } else if (e.join[i]) {
                flush_all(e);
            } else {
                if (e.cyc.pend != 0) e.cyc.carry[pc] = e.cyc.pend;
                if (e.bud.pend != 0) e.bud.carry[pc] = e.bud.pend;
            }
            auto it = e.pcs.find(pc);
            if (it == e.pcs.end()) it = e.pcs.emplace(pc, native::new_label(a)).first;
            native::bind(a, it->second);
            e.entries.push_back(pc);
            known_reset(e);
        }
        falls = false;
        if (transfers_control(p) && (slot_conflict(e.pairs, i) || !in_program(e, i + 1))) {
            leave_at(e, pc);  // the run loop's interpreter takes these pairs
        } else if (is_branch(p)) {
            branch_sequence(e, i);
        } else if (p.e_bit) {
            native_pair(e, p, pc, p.q_pending, p.p_pending);
            const Qp_Sets after = qp_after(p, p.q_pending, p.p_pending);
            native_pair(e, e.pairs[i + 1], pc + 8, after.q, after.p);
            leave_at(e, ((pc + 16) & e.umask) | RUN_END);
        } else {
            const Branch_Fix& f = e.fix[i];
            for (const auto& [reg, at] : {std::pair{f.save_first, 0}, std::pair{f.save_second, 2}}) {
                if (reg == 0) continue;
                native::imp_load(a, Reg::A, e.imp(Imp::Vf), VU_VI + 2 * int32_t(reg), Width::B16, false);
                native::imp_store(a, e.imp(Imp::Scratch), Reg::A, SCRATCH_SAVED + at, Width::B16);
            }
            if (e.history[i]) {
                for (int32_t k = 2; k >= 0; k--) copy_field(e, VU_VIH + 4 * (k + 1), VU_VIH + 4 * k);
                const uint32_t h = vi_written(p.upper, p.lower);
                native::mov_imm(a, Reg::B, h);
                if (h & VIH_WRITE) {
                    native::imp_load(a, Reg::A, e.imp(Imp::Vf), VU_VI + 2 * int32_t((h >> 16) & 15), Width::B16, false);
                    native::alu(a, Alu::Or, Reg::B, Reg::A);
                }
                st(e, VU_VIH, Reg::B);
            }
            native_pair(e, p, pc, p.q_pending, p.p_pending);
            if (in_program(e, i + 1)) falls = true;
            else leave_at(e, (pc + 8) & e.umask);
        }
    }
    CORE_CHECK(e.cyc.pend == 0 && e.bud.pend == 0, "vu: counted pairs left unadded at the end");
}

}  // namespace

native::Label native_program(Asm& a, std::span<const uint32_t> words, std::span<const uint8_t> mask,
                             std::span<const uint32_t> entries, Unit unit, uint32_t status_kept, bool can_xgkick,
                             int64_t& entry_pos) {
    CORE_CHECK(uint32_t(unit) <= 1, "vu: unit %v", uint32_t(unit));
    Analysis an = analyze(words, mask, entries, unit, status_kept);
    Emit e{a, unit, unit_mask(unit), mask, std::move(an.pairs), std::move(an.targets)};
    e.can_xgkick = can_xgkick;
    prepare(e, entries);
    const size_t n = e.pairs.size();
    for (size_t i = 0; i < n; i++)
        if (in_program(e, i) && (!e.has_entries || e.targets[i])) e.pcs.emplace(uint32_t(8 * i), native::new_label(a));

    // The record is pinned with a bias, so that the fields from acc on have
    // short displacements; the rest of the Asm's state comes back after.
    const std::string saved_pin = a.pin_biased.empty() ? a.pin_name : a.pin_biased;
    // A narrow Asm keeps the cached guest registers of the last EE function.
    if (a.cached_count != 0) native::cache_fields(a, {});
    const std::string vf = e.imp(Imp::Vf);
    native::pin_import(a, vf + "+544");
    CORE_CHECK(a.pin_name == vf, "vu: pin slot of another import");
    known_reset(e);
    // vu.k's largest finite float, sign mask, smallest normal and magnitude
    // mask, which a back end may keep in registers for the whole function.
    static constexpr int32_t K_HELD[4] = {32, 16, 448, 48};
    // arm64 keeps the host's rounding: the lowering takes its exact forms.
    entry_pos = native::func_begin(a, "vu.k", round_toward_zero(e) && a.arch != native::arm64, K_HELD);
    const Label entry = native::new_label(a);
    native::bind(a, entry);
    e.leave = native::new_label(a);
    e.dispatch = native::new_label(a);
    native::imp_load(a, Reg::T, e.imp(Imp::Run_Pc), 0, Width::B32, false);
    native::imp_load(a, Reg::A, e.imp(Imp::Run_Budget), 0, Width::B32, false);
    native::br_cmp_imm(a, Cond::Lt, Reg::A, uint32_t(int32_t(e.budget_need)), e.leave);
    native::jmp(a, e.dispatch);
    emit_pairs(e);

    // A dispatch entry that counting runs into by fall-through takes its
    // carry back first.
    std::unordered_map<uint32_t, Label> by_address;
    Vu_Counters& c = vu_counters[uint32_t(unit)];
    for (uint32_t pc : e.entries) {
        auto it = e.pcs.find(pc);
        CORE_CHECK(it != e.pcs.end(), "vu: a carry label is missing from pcs");
        const int64_t cc = e.cyc.carry_at(pc), bc = e.bud.carry_at(pc);
        if (cc == 0 && bc == 0) {
            by_address.emplace(pc, it->second);
            continue;
        }
        c.carrying++;
        const Label l = native::new_label(a);
        native::bind(a, l);
        add_both(e, -cc, -bc);
        native::jmp(a, it->second);
        by_address.emplace(pc, l);
    }
    native::bind(a, e.dispatch);
    native::search(a, e.entries, by_address, e.leave);
    native::bind(a, e.leave);
    native::imp_store(a, e.imp(Imp::Run_Pc), Reg::T, 0, Width::B32);
    native::jmp(a, a.exit_label);
    native::func_end(a, "");
    native::pin_import(a, saved_pin);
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
        std::string left;
        for (const auto& [what, n] : c.left) left += core::fmt("%s%s %d", left.empty() ? "" : ", ", what, n);
        mips::note_text(core::fmt("vu%d: interpreter calls left: %s", int(unit), left.empty() ? "none" : left));
    }
    return out;
}

}  // namespace recomp::vu
