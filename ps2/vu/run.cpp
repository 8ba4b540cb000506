// Starting and running micro programs: the starts of VU1 (VIF1, CMSAR1) and
// VU0 (VCALLMS, VIF0), the run loop that passes control between compiled
// programs and the interpreter one pair at a time, VU0's parking in idle
// loops, the procedures that compiled code calls, and VU1's XGKICK with its
// deferred send on PATH1.
#include <cstring>

#include "core/core.h"
#include "ps2/cpu/cpu_calls.h"
#include "ps2/gif/gif.h"
#include "ps2/vu/vu_internal.h"

namespace ps2::vu {

Vu_Run vu_runs[2];
uint64_t vu1_kick_hash = 0;
bool vu1_kick_mute = false;
uint16_t vu1_kick_addr = 0;
int32_t vu1_kick_cycle = 0;
bool vu1_kick_dropped = false;
bool vu_check_on = false;
bool vu_nocomp_on = false;

namespace {

Vu& unit_vu(int unit) { return unit ? vu1 : vu0; }

enum class Finish { Ended, Exhausted, Parked };

// The qwords that a pending kick had already read when a store changed
// them: empty between runs.
struct Kept {
    uint32_t index;
    Vf value;
};
std::vector<Kept> kept;
bool kept_mark[1024];

constexpr uint32_t KICK_QWORDS = VU1_MEM / 16;

// A qword of VU1 memory as the pending transfer read it.
const uint8_t* qword_as_read(uint32_t index, std::span<const Kept> read) {
    for (const Kept& k : read)
        if (k.index == index) return reinterpret_cast<const uint8_t*>(&k.value);
    return vu1_mem + index * 16;
}

}  // namespace

bool vu_may_enter(Vu& v) {
    if (v.pend == 0) return true;
    if (v.pend & PEND_QFLAGS) return false;
    const int32_t c = v.cycle + 1;
    if ((v.pend & PEND_Q) && c - v.q_at < 0) return false;
    if ((v.pend & PEND_P) && c - v.p_at < 0) return false;
    if (v.pend & PEND_Q) {
        v.q = v.q_next;
        v.pend &= ~(PEND_Q | PEND_QFLAGS);
    }
    if (v.pend & PEND_P) {
        v.p = v.p_next;
        v.pend &= ~(PEND_QFLAGS | PEND_P);
    }
    return true;
}

bool vu0_in_run = false;

void vu_run(int unit, uint32_t start, bool allowed) {
    Vu& v = unit_vu(unit);
    if (unit == 0) vu0_in_run = true;
    Vu_Registry& reg = vu_registries[unit];
    uint32_t* const stale = unit ? &vu1_status_stale : &vu0_status_stale;
    const uint32_t mask = pc_mask(v);
    uint32_t pc = start & mask;
    pipelines_settle(v);
    if (reg.live_gen != micro_gen(unit)) {
        reg.live = reg.registered;
        reg.live_gen = micro_gen(unit);
    }
    int32_t budget = VU_BUDGET;
    const Vu_Compiled* returned = nullptr;
    Finish finish = Finish::Exhausted;

    // The interpreter's memory of the pair before: E bit, taken branch.
    bool prev_e = false, prev_taken = false;
    uint32_t prev_target = 0;
    int64_t loop_head = -1;
    bool streak = false;

    for (;;) {
        // Compiled phase.
        while (allowed && reg.live[pc / 8]) {
            if (!vu_may_enter(v)) break;
            const Vu_Compiled* p = micro_lookup(unit, pc);
            if (!p || p == returned) break;
            const_cast<Vu_Compiled*>(p)->runs++;
            uint32_t exit_pc;
            uint32_t kind;  // 0 End, 1 Leave, 2 Park
            if (p->code) {
                Vu_Run& run = vu_runs[unit];
                run.run_pc = pc;
                run.run_budget = budget;
                cpu::native_enter(reinterpret_cast<cpu::Native_Fn>(const_cast<void*>(p->code)));
                budget = run.run_budget;
                exit_pc = run.run_pc;
                kind = (exit_pc & RUN_END) ? 0 : (exit_pc & RUN_PARK) ? 2 : 1;
            } else {
                const uint64_t r = p->entry(pc, &budget);
                exit_pc = uint32_t(r);
                kind = uint32_t(r >> 32) & 0xFF;
            }
            pc = exit_pc & mask;
            if (kind == 1 && capture_active(unit)) vu_capture(unit, pc, p);
            *stale |= ~p->status_mask & 0xFFF;
            if (kind == 0) {
                finish = Finish::Ended;
                goto done;
            }
            if (kind == 2 && unit == 0) {
                pipelines_settle(v);
                finish = Finish::Parked;
                goto done;
            }
            if (budget <= 0) {
                finish = Finish::Exhausted;
                goto done;
            }
            returned = p;
        }
        returned = nullptr;

        // Interpreted phase.
        for (;;) {
            if (budget <= 0) {
                finish = Finish::Exhausted;
                goto done;
            }
            const bool e_before = prev_e;
            budget -= 1;
            const uint32_t here = pc;
            const uint32_t lower = micro_word(v, pc), upper = micro_word(v, pc + 4);
            const uint64_t br = pair_step(v, upper, lower, pc, true);
            const bool delay_slot = prev_taken;
            if (prev_taken) {
                pc = prev_target & mask;
                for (uint32_t& h : v.vih) h = 0;
            } else {
                pc = (pc + 8) & mask;
            }
            const bool taken = (br & 1) != 0;
            if (unit == 0) {
                streak = streak && vu0_pairs[here >> 3].idle;
                if (delay_slot && !taken) {
                    if (int64_t(prev_target & mask) == loop_head && streak) {
                        if (vu_may_enter(v)) {
                            pipelines_settle(v);
                            pc = uint32_t(loop_head);
                            finish = Finish::Parked;
                            goto done;
                        }
                    } else {
                        loop_head = prev_target & mask;
                        streak = true;
                    }
                }
            }
            if (e_before) {
                finish = Finish::Ended;
                goto done;
            }
            prev_e = (upper & UPPER_E) != 0;
            prev_taken = taken;
            prev_target = uint32_t(br >> 32);
            if (prev_e || taken) continue;
            if (allowed && reg.live[pc / 8] && vu_may_enter(v)) break;
        }
    }

done:
    pending_commit_all(v);
    if (unit == 0) vu0_in_run = false;
    if (unit == 0) vu0_parked = finish == Finish::Parked;
    if (finish == Finish::Exhausted) {
        bool& overrun = unit ? vu1_overrun : vu0_overrun;
        if (!overrun) {
            overrun = true;
            core::eprintf_line("vu%d: microprogram at %04x ran %d steps without ending", unit, start, VU_BUDGET);
        }
    }
    v.tpc = pc;
}

void vu1_start(uint32_t address) {
    const uint64_t t = cpu::prof_begin();
    if (capture_active(1)) vu_capture(1, address, nullptr);
    vu_start_count(1, address);
    if (!vu_start_checked(1, address)) {
        vu_run(1, address, true);
        vu1_kick_flush();
    }
    cpu::prof_end(cpu::VU1, t);
}

void vu0_call_micro(uint32_t address) {
    cpu::spin_dirty |= 1;
    if (vu0_parked) vu0_park_note(0);
    const uint64_t t = cpu::prof_begin();
    if (capture_active(0)) vu_capture(0, address, nullptr);
    vu_start_count(0, address);
    if (!vu_start_checked(0, address)) vu_run(0, address, true);
    cpu::prof_end(cpu::VU0, t);
}

// ---------------------------------------------------------------------------
// XGKICK.

void vu1_kick_issue(uint32_t qword) {
    vu1_kick_flush();
    vu1_kick_addr = uint16_t(qword);
    vu1_kick_cycle = vu1.cycle;
    vu1.kick = 1;
}

void vu1_kick_keep(uint32_t a) {
    const uint32_t k = (a / 16) % KICK_QWORDS;
    const uint32_t d = (k - vu1_kick_addr) % KICK_QWORDS;
    const uint32_t e = uint32_t(vu1.cycle - vu1_kick_cycle) / 2;
    if (d >= e || kept_mark[k]) return;
    kept_mark[k] = true;
    Kept entry{k, {}};
    std::memcpy(&entry.value, vu1_mem + k * 16, 16);
    kept.push_back(entry);
}

namespace {

// Walks the packet from qword q and sends it on PATH1.
void vu1_kick_send(uint32_t q, std::span<const Kept> read) {
    q %= KICK_QWORDS;
    uint64_t count = 0;
    uint32_t at = q;
    bool eop = false;
    while (count < KICK_QWORDS) {
        uint64_t tag;
        std::memcpy(&tag, qword_as_read(at, read), 8);
        const uint64_t nloop = tag & 0x7FFF, flg = (tag >> 58) & 3;
        const uint64_t nreg = ((tag >> 60) & 0xF) == 0 ? 16 : (tag >> 60) & 0xF;
        const uint64_t data = flg == 0 ? nloop * nreg : flg == 1 ? (nloop * nreg + 1) / 2 : nloop;
        count += 1 + data;
        if (tag & 0x8000) {
            eop = true;
            break;
        }
        at = uint32_t((at + 1 + data) % KICK_QWORDS);
    }
    constexpr uint64_t FNV = 0x100000001B3ull;
    if (!eop) {
        if (vu_check_on) vu1_kick_hash = (vu1_kick_hash ^ 0xD809) * FNV;
        if (!vu1_kick_dropped) {
            vu1_kick_dropped = true;
            core::eprintf_line("vu1: XGKICK at %03x has no EOP within VU1 memory, dropped", q);
        }
        return;
    }
    std::vector<uint8_t> packet(size_t(count) * 16);
    for (uint64_t k = 0; k < count; k++) std::memcpy(&packet[k * 16], qword_as_read(uint32_t((q + k) % KICK_QWORDS), read), 16);
    if (vu_check_on) {
        for (uint8_t b : packet) vu1_kick_hash = (vu1_kick_hash ^ b) * FNV;
        if (vu1_kick_mute) return;
    }
    // One call per piece as the packet lies in memory: up to the end, then on from qword 0.
    uint64_t sent = 0;
    uint32_t from = q;
    while (sent < count) {
        const uint64_t piece = std::min<uint64_t>(count - sent, KICK_QWORDS - from);
        gif::gif_send(gif::PATH1, std::span<const uint8_t>(&packet[sent * 16], piece * 16), false);
        sent += piece;
        from = 0;
    }
}

}  // namespace

// The packet goes to the GIF as it stood when the GIF read it: a copy with
// the kept qwords in place of what later stores wrote. Sending a copy
// instead of swapping memory keeps a VU1 start that the GIF's release of
// PATH2 may run during the send from seeing (or losing) swapped qwords.
void vu1_kick_flush() {
    if (vu1.kick == 0) return;
    vu1.kick = 0;
    std::vector<Kept> read;
    read.swap(kept);
    for (const Kept& k : read) kept_mark[k.index] = false;
    vu1_kick_send(vu1_kick_addr, read);
}

// ---------------------------------------------------------------------------
// Procedures of compiled VU code and of COP2 in compiled EE code.

namespace {

// The values a conditional branch sees in its two registers: bits 16-19
// into the first scratch word, bits 11-14 into the second, which is the
// answer.
int32_t branch_vi(Vu& v, Vu_Run& run, uint32_t word, uint32_t pc) {
    uint16_t* s = reinterpret_cast<uint16_t*>(run.scratch);
    s[0] = branch_value(v, (word >> 16) & 15, pc);
    s[1] = branch_value(v, (word >> 11) & 15, pc);
    return int16_t(s[1]);
}

}  // namespace

ZL_MS_ABI void call_micro(uint32_t address) { vu0_call_micro(address); }
ZL_MS_ABI void vu0_upper(uint32_t word) { vu_op(vu0, word, -1); }
ZL_MS_ABI uint64_t vu0_lower(uint32_t word, uint32_t pc) { return vu_lower(vu0, word, pc); }
ZL_MS_ABI void vu0_pair(uint32_t upper, uint32_t lower, uint32_t pc) { pair_step(vu0, upper, lower, pc, false); }
ZL_MS_ABI void vu0_wait(uint32_t cycles) { vu_wait(vu0, int32_t(cycles)); }
ZL_MS_ABI int32_t vu0_branch_vi(uint32_t word, uint32_t pc) { return branch_vi(vu0, vu_runs[0], word, pc); }
ZL_MS_ABI void vu1_upper(uint32_t word) { vu_op(vu1, word, -1); }
ZL_MS_ABI uint64_t vu1_lower(uint32_t word, uint32_t pc) { return vu_lower(vu1, word, pc); }
ZL_MS_ABI void vu1_pair(uint32_t upper, uint32_t lower, uint32_t pc) { pair_step(vu1, upper, lower, pc, false); }
ZL_MS_ABI void vu1_wait(uint32_t cycles) { vu_wait(vu1, int32_t(cycles)); }
ZL_MS_ABI int32_t vu1_xgkick(uint32_t qword) {
    vu1_kick_issue(qword);
    return vu1.cycle;
}
ZL_MS_ABI uint32_t vu1_kick_store(uint32_t address) {
    if (vu1.kick) vu1_kick_keep(address);
    return address;
}
ZL_MS_ABI int32_t vu1_branch_vi(uint32_t word, uint32_t pc) { return branch_vi(vu1, vu_runs[1], word, pc); }

}  // namespace ps2::vu
