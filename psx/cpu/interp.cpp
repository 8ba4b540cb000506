// The R3000 interpreter. It runs one guest function per activation: entered
// at the function's entry, it returns when the function returns, and every
// call the function makes is a host call into the call machinery, so the
// host stack mirrors the guest's call nesting. Delay slots run; load delays
// are not modelled; arithmetic never traps; SYSCALL and BREAK are served
// here and every instruction the core does not implement stops the program.
#include "core/core_compat.h"
#include "psx/cpu/cpu_internal.h"

namespace psx::cpu {

namespace {

inline uint32_t R(uint32_t n) { return uint32_t(state.r[n]); }
inline void W(uint32_t n, uint32_t v) { state.r[n] = int32_t(v); }

[[noreturn]] __attribute__((noinline, cold)) void reserved(uint32_t word, uint32_t pc) {
    fatalf("reserved instruction %#08x at %#08x", word, pc);
}

// The time offset that hooks see: the cycles not yet flushed, on a PlayStation.
inline int64_t io_off(const Interp_State& s) { return mode == Mode::Psx ? s.count * 2 : 0; }

// Each instruction costs two cycles, so five pending ones add 10. Zeroing the count keeps them
// from being charged twice.
inline void flush(Interp_State& s) {
    state.cycles += s.count * 2;
    s.count = 0;
}

inline bool events_due() { return uint64_t(state.cycles) >= next_event; }

// Handles every fetch that is not an aligned RAM word. Alignment is tested first, so the later
// cases only see whole words.
__attribute__((noinline)) uint32_t fetch_slow(uint32_t pc) {
    if (pc & 3) fatalf("instruction fetch from unaligned %#08x (ra %#08x)", pc, R(31));
    if (in_scratch(pc) && scratch_index(pc) <= SCRATCH_SIZE - 4) {
        uint32_t w;
        __builtin_memcpy(&w, scratch + scratch_index(pc), 4);
        return w;
    }
    // Code runs from RAM, the scratchpad and the mod region only: anything
    // else would run through whatever the I/O hooks answer.
    if ((pc & 0x1FFFFFFF) - MOD_BASE < mod_size) return bus_read(pc, 4, 0);
    fatalf("instruction fetch from unmapped %#08x (ra %#08x)", pc, R(31));
}

inline uint32_t fetch(uint32_t pc) {
    if (in_ram(pc) && (pc & 3) == 0) [[likely]] {
        uint32_t w;
        // No bound check is needed: the highest aligned index is 0x1FFFFC, which leaves exactly
        // four bytes.
        __builtin_memcpy(&w, ram + ram_index(pc), 4);
        return w;
    }
    return fetch_slow(pc);
}

__attribute__((noinline, cold)) void trace_insn(uint32_t pc, uint32_t word, bool delay) {
    if (trace_pc_on(pc)) trace_put(TRACE_INTERP, core::fmt(delay ? "%08x %08x (delay)" : "%08x %08x", pc, word));
}

// The delay slot's instruction goes through an out-of-line copy of exec, so
// that the main loop can take exec inline.
__attribute__((noinline)) void exec_slot(Interp_State& s, uint32_t pc, uint32_t word);
inline void exec(Interp_State& s, uint32_t pc, uint32_t word);

// Fetches and runs the instruction at s.pc. The delay slot's instruction
// goes through the out-of-line copy of exec.
template <bool DELAY>
inline __attribute__((always_inline)) void step(Interp_State& s) {
    const uint32_t pc = s.pc;
    const uint32_t word = fetch(pc);
    // Advanced before execution, so a branch finds its delay slot at s.pc and a taken jump can
    // simply overwrite it.
    s.pc = pc + 4;
    s.count += 1;
    if (s.learn) learn_fetch(s.learn, pc, word);
    if (trace_channels[0] & TRACE_INTERP) [[unlikely]] trace_insn(pc, word, DELAY);
    if constexpr (DELAY) exec_slot(s, pc, word);
    else exec(s, pc, word);
    // Instructions may write r0 freely; clearing it here keeps the next one reading zero.
    state.r[0] = 0;
}

// Runs the delay slot at s.pc, then flushes the cycles.
inline void run_delay(Interp_State& s) {
    // The flush comes after the slot so that event tests made by the jump see the full clock, slot
    // included.
    step<true>(s);
    flush(s);
}

// The condition and target arrive already computed, so a delay slot that changes the tested
// registers cannot affect the branch.
inline void delay_then(Interp_State& s, bool taken, uint32_t target, uint32_t branch_pc) {
    run_delay(s);
    if (!taken) return;
    // Events are polled only when the branch does not go forward, which is enough to reach every
    // loop closed by a branch. A branch to itself counts: an offset of -1 gives pc + 4 - 4 = pc.
    if (target <= branch_pc && events_due()) hooks.run_events();
    interp_goto(s, target);
}

inline __attribute__((always_inline)) void exec_special(Interp_State& s, uint32_t pc, uint32_t word) {
    const uint32_t rs = (word >> 21) & 31, rt = (word >> 16) & 31, rd = (word >> 11) & 31, sa = (word >> 6) & 31;
    switch (word & 63) {
    case 0: W(rd, R(rt) << sa); return;
    case 2: W(rd, R(rt) >> sa); return;
    case 3: W(rd, uint32_t(state.r[rt] >> sa)); return;
    // Masking the count to five bits follows the hardware and keeps the C++ shift defined: a count
    // of 33 shifts by 1.
    case 4: W(rd, R(rt) << (R(rs) & 31)); return;
    case 6: W(rd, R(rt) >> (R(rs) & 31)); return;
    case 7: W(rd, uint32_t(state.r[rt] >> (R(rs) & 31))); return;
    case 8: {  // JR
        // Read before the delay slot, which may overwrite the register.
        const uint32_t target = R(rs);
        run_delay(s);
        // Three outcomes in order: the function returns to its host caller, a jump through r31
        // returns to an interpreted function further out, or the jump is followed like any other.
        // The unwind test needs the stack pointer as the delay slot left it.
        if (target == frame_ret) {
            s.ended = true;
        } else if (rs == 31 && unwind_jr_ra(s, target)) {
            s.ended = true;
        } else {
            if (events_due()) hooks.run_events();
            interp_goto(s, target);
        }
        return;
    }
    case 9: {  // JALR
        // Read before the link is written, since rs and rd may be the same register.
        const uint32_t target = R(rs);
        W(rd, pc + 8);
        run_delay(s);
        if (target != pc + 8) interp_call(s, pc + 8, target, false);
        return;
    }
    case 12: {  // SYSCALL
        const int64_t off = io_off(s);
        // Adds the unflushed cycles for the duration of the call so that a hook reads the right
        // time, then takes them off because flush will still charge them.
        state.cycles += off;
        syscall_rule();
        state.cycles -= off;
        return;
    }
    case 13: core::eprintf_line("break %#x at %#08x", (word >> 6) & 0xFFFFF, pc); return;
    case 16: W(rd, uint32_t(state.hi)); return;
    case 17: state.hi = state.r[rs]; return;
    case 18: W(rd, uint32_t(state.lo)); return;
    case 19: state.lo = state.r[rs]; return;
    case 24: {
        // Widened before multiplying so that the high half survives: -2 times 3 leaves hi at -1
        // and lo at -6.
        const int64_t p = int64_t(state.r[rs]) * int64_t(state.r[rt]);
        state.hi = int32_t(uint64_t(p) >> 32);
        state.lo = int32_t(uint32_t(uint64_t(p)));
        return;
    }
    case 25: {
        const uint64_t p = uint64_t(R(rs)) * uint64_t(R(rt));
        state.hi = int32_t(uint32_t(p >> 32));
        state.lo = int32_t(uint32_t(p));
        return;
    }
    case 26: {
        const int32_t n = state.r[rs], d = state.r[rt];
        // Division by zero does not trap but leaves fixed results: 7 / 0 gives lo -1 and hi 7, and
        // -7 / 0 gives lo 1 and hi -7.
        if (d == 0) {
            state.hi = n;
            state.lo = n >= 0 ? -1 : 1;
        } else if (n == INT32_MIN && d == -1) {
            state.lo = INT32_MIN;
            state.hi = 0;
        } else {
            state.lo = n / d;
            state.hi = n % d;
        }
        return;
    }
    case 27: {
        const uint32_t n = R(rs), d = R(rt);
        // The unsigned form leaves all ones in lo and the dividend in hi.
        if (d == 0) {
            state.lo = -1;
            state.hi = int32_t(n);
        } else {
            state.lo = int32_t(n / d);
            state.hi = int32_t(n % d);
        }
        return;
    }
    // The trapping and non-trapping forms share one unsigned sum, which wraps on overflow.
    case 32:
    case 33: W(rd, R(rs) + R(rt)); return;
    case 34:
    case 35: W(rd, R(rs) - R(rt)); return;
    case 36: W(rd, R(rs) & R(rt)); return;
    case 37: W(rd, R(rs) | R(rt)); return;
    case 38: W(rd, R(rs) ^ R(rt)); return;
    case 39: W(rd, ~(R(rs) | R(rt))); return;
    case 42: W(rd, state.r[rs] < state.r[rt] ? 1 : 0); return;
    case 43: W(rd, R(rs) < R(rt) ? 1 : 0); return;
    default: reserved(word, pc);
    }
}

void exec_regimm(Interp_State& s, uint32_t pc, uint32_t word) {
    const uint32_t rs = (word >> 21) & 31;
    const int32_t imm = int16_t(word);
    // Bit 16 chooses between "less than zero" and "not less than zero". A value of -1 with the bit
    // clear is taken, and so is 5 with the bit set.
    const bool taken = (state.r[rs] < 0) != bool(word & 0x10000);
    const uint32_t target = pc + 4 + uint32_t(imm << 2);
    // These are bits 1 to 4 of the rt field, so only rt 16 and 17 are the linking forms; every
    // other value branches without a link.
    if (((word >> 17) & 15) != 8) return delay_then(s, taken, target, pc);
    // The link is written whether or not the branch is taken, and after the test, so a branch on
    // r31 tests its old value.
    W(31, pc + 8);
    run_delay(s);
    // An offset of 1 targets pc + 8, the return address itself. s.pc is already there, so this
    // only loads r31 and makes no call.
    if (taken && imm != 1) interp_call(s, pc + 8, target, false);
}

void exec_cop0(Interp_State& s, uint32_t pc, uint32_t word) {
    const uint32_t rs = (word >> 21) & 31, rt = (word >> 16) & 31, rd = (word >> 11) & 31;
    const int64_t off = io_off(s);
    // mtc0 can run a hook, which must see the time including cycles not yet flushed.
    state.cycles += off;
    if (rs == 0) {
        // Register 15 reads as the constant 2, and any register not listed reads as 0.
        W(rt, rd == 12 ? cop0.sr : rd == 13 ? cop0.cause : rd == 14 ? cop0.epc : rd == 15 ? 2 : 0);
    } else if (rs == 4) {
        mtc0(rd, R(rt));
    } else if (rs == 16 && (word & 63) == 0x10) {
        rfe();
    } else {
        reserved(word, pc);
    }
    state.cycles -= off;
}

void exec_cop2(uint32_t pc, uint32_t word) {
    if (!hooks.cop2_cmd) reserved(word, pc);
    const uint32_t rt = (word >> 16) & 31, rd = (word >> 11) & 31;
    // Bit 25 marks a command and the low 25 bits go to the hook. Otherwise the field below it
    // selects a register move, where control registers are numbered from 32: control register 3 is
    // passed as 35.
    if (word & (1u << 25)) return hooks.cop2_cmd(word & 0x1FFFFFF);
    switch ((word >> 21) & 15) {
    case 0: W(rt, hooks.cop2_read(rd)); return;
    case 2: W(rt, hooks.cop2_read(rd + 32)); return;
    case 4: hooks.cop2_write(rd, R(rt)); return;
    case 6: hooks.cop2_write(rd + 32, R(rt)); return;
    default: fatalf("bad cop2 %#08x at %#08x", word, pc);
    }
}

inline __attribute__((always_inline)) void exec(Interp_State& s, uint32_t pc, uint32_t word) {
    interp_insns += 1;
    // The compatibility report counts both processors' interpreted work.
    core::interp_insns += 1;
    const uint32_t op = word >> 26, rs = (word >> 21) & 31, rt = (word >> 16) & 31;
    const int32_t imm = int16_t(word);
    // Computed for every instruction, though only loads and stores use it; the sum wraps modulo
    // 2^32.
    const uint32_t ea = R(rs) + uint32_t(imm);
    // The learning run hears of the address before the store happens. The list has to cover every
    // store opcode in the switch below.
    if (s.learn && (op == 40 || op == 41 || op == 42 || op == 43 || op == 46 || op == 58)) learn_store(s.learn, ea);
    switch (op) {
    case 0: return exec_special(s, pc, word);
    case 1: return exec_regimm(s, pc, word);
    case 2: {
        const uint32_t target = (pc & 0xF0000000) | ((word & 0x3FFFFFF) << 2);
        // A function whose first instruction is a jump merely forwards to another, so the target
        // runs as a tail call with its own frame and this activation ends afterwards. Each level
        // nests host frames, so past 16 the jump is followed inside the current activation
        // instead.
        if (pc == s.entry && tail_depth < 16) {
            run_delay(s);
            tail_depth += 1;
            interp_call(s, R(31), target, true);
            tail_depth -= 1;
            s.ended = true;
        } else {
            delay_then(s, true, target, pc);
        }
        return;
    }
    case 3: {
        const uint32_t target = (pc & 0xF0000000) | ((word & 0x3FFFFFF) << 2);
        W(31, pc + 8);
        run_delay(s);
        // A call to the instruction after its delay slot only reads the program counter into r31.
        // Execution is already there, and a real call would wait for a return that need not come.
        if (target != pc + 8) interp_call(s, pc + 8, target, false);
        return;
    }
    case 4: return delay_then(s, R(rs) == R(rt), pc + 4 + uint32_t(imm << 2), pc);
    case 5: return delay_then(s, R(rs) != R(rt), pc + 4 + uint32_t(imm << 2), pc);
    case 6: return delay_then(s, state.r[rs] <= 0, pc + 4 + uint32_t(imm << 2), pc);
    case 7: return delay_then(s, state.r[rs] > 0, pc + 4 + uint32_t(imm << 2), pc);
    case 8:
    case 9: W(rt, R(rs) + uint32_t(imm)); return;
    case 10: W(rt, state.r[rs] < imm ? 1 : 0); return;
    // The immediate is sign-extended first and then compared as unsigned: -1 becomes 0xFFFFFFFF,
    // so every other register value is below it.
    case 11: W(rt, R(rs) < uint32_t(imm) ? 1 : 0); return;
    // The logical immediates are zero-extended, unlike the arithmetic ones, hence the mask on word
    // instead of imm.
    case 12: W(rt, R(rs) & (word & 0xFFFF)); return;
    case 13: W(rt, R(rs) | (word & 0xFFFF)); return;
    case 14: W(rt, R(rs) ^ (word & 0xFFFF)); return;
    case 15: W(rt, word << 16); return;
    case 16: return exec_cop0(s, pc, word);
    case 18: return exec_cop2(pc, word);
    case 32: W(rt, lb(ea, io_off(s))); return;
    case 33: W(rt, lh(ea, io_off(s))); return;
    case 34: W(rt, lwl(ea, R(rt), io_off(s))); return;
    case 35: W(rt, lw(ea, io_off(s))); return;
    case 36: W(rt, lbu(ea, io_off(s))); return;
    case 37: W(rt, lhu(ea, io_off(s))); return;
    case 38: W(rt, lwr(ea, R(rt), io_off(s))); return;
    case 40:
        // Traced before the store, with the value cut to the bytes that will be written.
        if (trace_watching) [[unlikely]] trace_store(ea, R(rt) & 0xFF, 1);
        return sb(ea, R(rt), io_off(s));
    case 41:
        if (trace_watching) [[unlikely]] trace_store(ea, R(rt) & 0xFFFF, 2);
        return sh(ea, R(rt), io_off(s));
    case 42:
        if (trace_watching) [[unlikely]] trace_store(ea, R(rt), 4);
        return swl(ea, R(rt), io_off(s));
    case 43:
        if (trace_watching) [[unlikely]] trace_store(ea, R(rt), 4);
        return sw(ea, R(rt), io_off(s));
    case 46:
        if (trace_watching) [[unlikely]] trace_store(ea, R(rt), 4);
        return swr(ea, R(rt), io_off(s));
    case 50:
        if (!hooks.cop2_write) reserved(word, pc);
        return hooks.cop2_write(rt, lw(ea, io_off(s)));
    case 58: {
        // Tested before the hook is called, because an empty slot means COP2 is reserved.
        if (!hooks.cop2_read) reserved(word, pc);
        const uint32_t v = hooks.cop2_read(rt);
        if (trace_watching) [[unlikely]] trace_store(ea, v, 4);
        return sw(ea, v, io_off(s));
    }
    default: reserved(word, pc);
    }
}

void exec_slot(Interp_State& s, uint32_t pc, uint32_t word) {
    // A branch or jump in a delay slot has no defined outcome on the R3000,
    // and following it here would nest one host frame per word of a run of
    // branches: the core does not implement that form and stops the program.
    const uint32_t op = word >> 26, funct = word & 63;
    // funct has a meaning only under opcode 0, where 8 and 9 are the register jumps.
    if ((op >= 1 && op <= 7) || (op == 0 && (funct == 8 || funct == 9))) reserved(word, pc);
    exec(s, pc, word);
}

}  // namespace

void interpret(uint32_t entry) {
    Interp_State s{entry, entry, false, false, 0, core::learn_take_held(mode)};
    // Tight means this activation is exactly the call that interp_top describes, with the same
    // target, return address and stack pointer. Only then may unwind_jr_ra return through the
    // frame chain.
    s.tight = call_pending == entry && interp_top && uint32_t(interp_top->target) == entry &&
              interp_top->ret == state.r[31] && interp_top->sp == state.r[29];
    // Cleared in every case, so interp_call sees that an interpreter ran and a later activation
    // cannot mistake an old target for its own.
    call_pending = 0;
    // Polled on entry as well as on backward branches, so code that repeats through calls also
    // lets events run.
    if (events_due()) hooks.run_events();
    while (!s.ended) step<false>(s);
    state.cycles += s.count * 2;
}

void syscall_rule() {
    switch (R(4)) {
    case 0: break;
    case 1:
        // The old state goes to r2 before the bits are cleared. With sr at 0x401 the first call
        // returns 1 and a second returns 0; having only one of the two bits set also counts as
        // disabled.
        W(2, (cop0.sr & SR_IRQ_ON) == SR_IRQ_ON ? 1 : 0);
        cop0.sr &= ~SR_IRQ_ON;
        break;
    case 2:
        cop0.sr |= SR_IRQ_ON;
        // Runs after both bits are set, so the hook sees interrupts enabled.
        hooks.sr_changed();
        break;
    default: hooks.syscall(); break;
    }
}

void mtc0(uint32_t reg, uint32_t value) {
    if (reg == 12) {
        cop0.sr = value;
        hooks.sr_changed();
    } else if (reg == 13) {
        // Only bits 8 and 9 can be written: cause 0x400 with value 0xFFFFFFFF becomes 0x700.
        // Writes to registers other than 12 and 13 are dropped.
        cop0.cause = (cop0.cause & ~0x300u) | (value & 0x300u);
    }
}

// Pops the three-level stack of mode and interrupt bits: bits 2 to 5 move down to 0 to 3, while 4
// and 5 keep their values. An sr of 0x34 becomes 0x3D.
void rfe() { cop0.sr = (cop0.sr & ~0xFu) | ((cop0.sr >> 2) & 0xF); }

}  // namespace psx::cpu
