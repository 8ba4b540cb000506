// The interpreted call loop: guest functions without native code run here
// instruction by instruction, the control transfers evaluated by the loop
// itself and everything else handed to the interpreter. The guest's call
// nesting is mirrored on the host stack, one Interp_Frame per open call, so
// that a callee may be native, learned or interpreted again; the unwind rules
// decide what a return that matches no innermost call means.
#include <unordered_set>

#include "ps2/interp/interp_internal.h"

namespace ps2::interp {

using cpu::Interp_Frame;
using cpu::learned_top;
using enum r5900::Op;
using enum r5900::Flow;

// Direct-mapped over 4096 words, so addresses 0x4000 bytes apart compete for one entry: 0x00100000
// and 0x00104000 both index entry 0, and the later fetch replaces the earlier decode.
r5900::Inst decode_cache[DECODE_CACHE_SIZE];
// Points at a record that lives in the host frame of interp_sub_call or resume_level, so it must
// be matched and cleared before that frame returns. call_settle does both.
Interp_Frame* unwind_frame;
Learned_Run* unwind_learned;
uint64_t registered_hooks;

namespace {

constexpr uint32_t RA = 31, SP = 29;

// Entries already reported as interpreted; host-side, not machine state.
std::unordered_set<uint32_t> reported_entries;

// Once-only flags of the unwind notes. The two "past host code's call"
// notes share one.
enum Note : uint8_t {
    NOTE_INNERMOST = 1,
    NOTE_PAST_HOST = 2,
    NOTE_UNWOUND_LEARNED = 4,
    NOTE_UNWOUND_CALL = 8,
    NOTE_HOST_UNDER = 16,
    NOTE_STALE = 32,
    NOTE_JUMP = 64,
    NOTE_LEFT = 128,
};
// Bits are set when a note is printed and are not cleared here, so a kind that has been shown
// stays quiet for the rest of the process.
uint8_t notes_made;

// The flag is set after the debug level test, so a note held back at level 0 can still appear once
// the level is raised. Passing always skips that test but not the once-only one.
template <class... A>
void note(Note which, bool always, std::string_view f, const A&... a) {
    if (notes_made & which) return;
    if (!always && cpu::debug_level < 1) return;
    notes_made |= which;
    core::eprintf_line(f, a...);
}

// A zero-filled entry would look like a hit for address 0 holding word 0, although nothing had
// been decoded into it. Resetting during static initialisation rules that out before the first
// fetch.
struct Cache_Init {
    Cache_Init() { decode_cache_reset(); }
} cache_init;

// The word is read from memory on each fetch and compared with the cached one, so code that the
// guest overwrites or loads over is decoded again without any explicit flush. The result is
// returned by value because a nested call can replace the entry while the loop still needs the
// instruction.
inline r5900::Inst fetch(uint32_t pc, uint32_t* word_out) {
    const uint32_t word = mem::rd32(pc);
    *word_out = word;
    r5900::Inst& e = decode_cache[(pc >> 2) & (DECODE_CACHE_SIZE - 1)];
    if (e.pc != pc || e.word != word) e = r5900::decode(pc, word);
    return e;
}

inline bool is_store(Op op) {
    switch (op) {
    case SQ:
    case SB:
    case SH:
    case SWL:
    case SW:
    case SDL:
    case SDR:
    case SWR:
    case SWC1:
    case SQC2:
    case SD: return true;
    default: return false;
    }
}

// Called before the instruction executes, so ea(i) sees the base register exactly as the store
// itself will.
inline void learn_notes(core::Learn_Run* learn, const r5900::Inst& i, uint32_t word) {
    core::learn_fetch(learn, i.pc, word);
    if (is_store(i.op)) core::learn_store(learn, ea(i));
}

// Host stack records: a newer one lies below an older one.
inline bool older(const void* a, const void* b) { return uintptr_t(a) > uintptr_t(b); }

// Describes the run about to start from the current ra and sp, which later identify its ordinary
// return. gaps counts the stretches of native code under the run. If the innermost non-native
// record names this very address, ra and sp, the interpreter's own call led straight here and the
// count carries over; otherwise native code came between and it grows by one. A record with gaps 2
// thus gives 2 or 3.
Interp_Run make_run(uint32_t address, bool jumped) {
    Interp_Run run{};
    run.ra = reg32(RA);
    run.sp = reg32(SP);
    run.jumped = jumped;
    const Interp_Frame* t = cpu::interp_top;
    while (t && t->native) t = t->prev;
    if (t) {
        const bool same = !t->barrier && t->target == address && t->ret == run.ra && t->sp == run.sp;
        run.gaps = same ? t->gaps : t->gaps + 1;
        run.direct = !(t->barrier || cpu::mod_on);
    } else {
        // With no record open, the thread's own entry has nothing native beneath it, while any
        // other address must have been reached from native code.
        run.gaps = address == cpu::top_entry ? 0 : 1;
        run.direct = !cpu::mod_on;
    }
    return run;
}

// Learned code is preferred. Its record is linked into learned_top for just as long as the native
// code runs, since it sits in this host frame and must be unlinked before the frame goes.
// Otherwise the address is interpreted, with due events run first so that make_run reads ra and sp
// as they are when the loop starts.
void enter(uint32_t address, bool jumped) {
    cpu::Cpu& c = cpu::state;
    if (Learned_Code code = learned_find(address)) {
        Learned_Run l{make_run(address, jumped), address, learned_top};
        learned_top = &l;
        cpu::native_enter(code);
        learned_top = l.prev;
        return;
    }
    interp_enter(address);
    if (c.cycles >= c.next_event) kernel::run_events();
    Interp_Run run = make_run(address, jumped);
    core::Learn_Run* learn = core::learn_enabled(core::Learn_Cpu::Ee) ? core::learn_open(core::Learn_Cpu::Ee, address) : nullptr;
    // The loop may close the recording it was given, or open another, so what must be closed here
    // is the run it hands back and not the one opened above.
    learn = interp_loop(address, learn, &run, address);
    if (learn) core::learn_close(learn);
}

}  // namespace

void decode_cache_reset() {
    for (r5900::Inst& e : decode_cache) {
        e = r5900::Inst{};
        e.pc = 1;
    }
}

void interp_call(uint32_t address) { enter(address, false); }
void interp_jump(uint32_t address) { enter(address, true); }

void interp_enter(uint32_t address) {
    core::compat_interp_note(address, core::Learn_Cpu::Ee);
    // insert reports whether the address was new, which limits the message to one line per entry
    // point however often it is called. The compatibility note and the trace still see every
    // entry.
    if (reported_entries.insert(address).second)
        core::eprintf_line("ee: interpreting %08x (ra %08x): no function registered", address, reg32(RA));
    if (kernel::trace_on) kernel::trace_call(address);
}

namespace {

// Comparisons use the full 64-bit registers. A register holding 0x0000000080000000 is positive
// here, so BLTZ is not taken, while the sign-extended 0xFFFFFFFF80000000 is negative and takes it.
__attribute__((always_inline)) inline bool taken(const r5900::Inst& i) {
    const int64_t s = int64_t(reg64(i.rs)), t = int64_t(reg64(i.rt));
    switch (i.op) {
    case BLTZ:
    case BLTZL:
    case BLTZAL:
    case BLTZALL: return s < 0;
    case BGEZ:
    case BGEZL:
    case BGEZAL:
    case BGEZALL: return s >= 0;
    case BEQ:
    case BEQL: return s == t;
    case BNE:
    case BNEL: return s != t;
    case BLEZ:
    case BLEZL: return s <= 0;
    case BGTZ:
    case BGTZL: return s > 0;
    case BC1F:
    case BC1FL: return !(cpu::state.fcr31 & cpu::FCR31_C);
    case BC1T:
    case BC1TL: return (cpu::state.fcr31 & cpu::FCR31_C) != 0;
    // The COP0 condition reads true and the COP2 condition false.
    case BC0T:
    case BC0TL:
    case BC2F:
    case BC2FL: return true;
    // BC0F, BC0FL, BC2T and BC2TL end here as not taken, which agrees with the fixed conditions
    // above and with cop_cond.
    default: return false;
    }
}

}  // namespace

bool branch_taken(const r5900::Inst& i) { return taken(i); }

namespace {

// Charges its own cycle, because the loop has counted just the transfer. The fast path must add to
// interp_insns itself, whereas exec does its own counting. A branch or jump placed in a delay slot
// reaches exec and stops the run through refuse.
__attribute__((always_inline)) inline void delay_slot(uint32_t pc, core::Learn_Run* learn) {
    cpu::state.cycles++;
    uint32_t word;
    const r5900::Inst i = fetch(pc, &word);
    if (learn) learn_notes(learn, i, word);
    if (exec_common(i)) {
        core::interp_insns++;
        return;
    }
    if (i.flow == Invalid) cpu::bad_insn(pc, word);
    exec(i);
}

}  // namespace

void interp_delay_slot(uint32_t pc, core::Learn_Run* learn) { delay_slot(pc, learn); }

// True means the target has already been run by a hook or native code and has come back, so the
// interpreted function is over and the loop must return. False means the loop should carry on at
// target itself. Hooks are tried before the function table, so that a hooked address is not
// entered natively behind the hook's back.
bool branch_exit(uint32_t start, uint32_t pc, uint32_t target) {
    cpu::Cpu& c = cpu::state;
    bool hooked = false;
    if (cpu::mod_on) {
        const int row = hook_row(target);
        if (row >= 0) {
            if (target != start) {
                hook_dispatch(row);
                return true;
            }
            // Dispatching again would run the hook once per turn of the loop. The flag also skips
            // the function table, which keeps the loop interpreted.
            hooked = true;  // a loop back to a hooked function's own entry
        }
    }
    // Most transfers stay outside the recompiled text; only those inside it
    // need the table.
    if (!hooked && target - cpu::text_lo < cpu::text_hi - cpu::text_lo) {
        // The unsigned difference above tests both bounds in one compare. With text from 0x100000
        // to 0x200000, a target of 0xFFFFC wraps to 0xFFFFFFFC and fails as being outside.
        if (cpu::Native_Fn fn = cpu::fn_get(target)) {
            cpu::native_enter(fn);
            return true;
        }
    }
    // Polling on backward transfers, including a branch to itself, lets a guest loop that makes no
    // calls still reach its events. Forward branches skip the check.
    if (target <= pc && c.cycles >= c.next_event) kernel::run_events();
    spin_loop_tick(pc, target);
    return false;
}

namespace {

// An unwind that a return past open calls started: whether the record it
// stops at runs the guest on from resume_pc, the address the guest went to.
bool resume_on;
uint32_t resume_pc;

// The guest has gone on (at ra, with its stack at sp) above the call of f:
// the host frames of f's callee are stale. The newest older record with its
// stack at or above sp is the call whose callee the guest is in now: unwind
// to it, and let it run the guest on unless the guest returned to exactly
// that call's return address.
void unwind_past(Interp_Frame* f) {
    // The search starts at f->prev because the guest has already gone above f. With sp at 0x1000
    // and older records at 0xF80, 0xFC0 and 0x1040, the first two are skipped and the unwind goes
    // to 0x1040. A barrier, or running out of records, leaves unwinding unset, which the caller
    // treats as a plain return.
    cpu::Cpu& c = cpu::state;
    const uint32_t ra = reg32(RA), sp = reg32(SP);
    for (Interp_Frame* g = f->prev; g; g = g->prev) {
        if (g->prev && !older(g->prev, g)) cpu::ee_fatal_text("a call record under an older one on the host stack");
        if (g->barrier) {
            note(NOTE_PAST_HOST, false, "ee: return to %08x past host code's call; returning as before", ra);
            return;
        }
        if (g->sp < sp) continue;
        note(NOTE_LEFT, false, "ee: return to %08x past the open calls above it: unwound to the call of %08x", ra,
             g->target);
        cpu::interp_counts.unwinds++;
        cpu::interp_counts.unwinds_native++;
        unwind_frame = g;
        // Landing exactly on g's return point needs nothing more, since g's interpreted caller
        // goes on there by itself. Any other landing point has to be run explicitly once the
        // unwind has stopped at g.
        resume_on = !(g->ret == ra && g->sp == sp);
        resume_pc = ra;
        c.unwinding = true;
        return;
    }
}

// Runs the guest on at pc as a jump, natively where the table has code.
void run_from(uint32_t pc) {
    if (cpu::Native_Fn fn = cpu::fn_get(pc))
        cpu::native_enter(fn);
    else if (cpu::interp_jump)
        cpu::interp_jump(pc);
    else
        cpu::ee_fatal_text(core::fmt("going on at %08x after a return past open calls: no jump fallback", pc));
}

}  // namespace

void call_settle(Interp_Frame* own) {
    cpu::Cpu& c = cpu::state;
    if (!own) {
        // After a jump whose target came back: when the guest returned right
        // to the innermost open call, the frames above it (native code called
        // directly, with no record) are left behind; above that call's stack,
        // older calls are too. Where the jumping function is that call's
        // callee, the unwind ends where its return would have.
        Interp_Frame* top = cpu::interp_top;
        if (c.unwinding || !top) return;
        const uint32_t sp = reg32(SP);
        if (!top->barrier && top->ret == reg32(RA) && top->sp == sp) {
            unwind_frame = top;
            resume_on = false;
            c.unwinding = true;
        } else if (sp > top->sp) {
            unwind_past(top);
        }
        return;
    }
    bool resumed = false;
    // Running the guest on can itself end in another unwind or in a stack above this call, so the
    // state is examined afresh after each step until nothing remains to settle.
    for (;;) {
        if (c.unwinding) {
            // The unwind belongs to a record further out. The flag stays set so that the callers
            // see it and return in their turn.
            if (unwind_frame != own) return;
            // Both must be cleared before run_from, because the code it runs may start an unwind
            // of its own and would otherwise be seen as part of this one.
            unwind_frame = nullptr;
            c.unwinding = false;
            if (!resume_on) return;
            resume_on = false;
            resumed = true;
            run_from(resume_pc);
            continue;
        }
        const uint32_t sp = reg32(SP);
        if (sp > own->sp) {
            unwind_past(own);
            // No older record could take the unwind, so the call is treated as having returned
            // normally.
            if (!c.unwinding) return;
            continue;
        }
        // Code run on from an unwind returns where its own caller called it;
        // until the guest is back at this call it goes on there.
        if (resumed && sp < own->sp && reg32(RA) != own->ret) {
            run_from(reg32(RA));
            continue;
        }
        return;
    }
}

// Makes one guest call under a new record and returns true when an unwind is still passing
// through, in which case the loop has to return at once. The delay slot must have run already,
// because the sp stored in the record is the one the callee sees and the one a matching return
// restores.
bool interp_sub_call(uint32_t ret, uint32_t target, bool direct, uint32_t gaps) {
    Interp_Frame* top = cpu::interp_top;
    const uint32_t depth = top ? top->depth + 1 : 1;
    // The fatal stop puts "ee: " before its message.
    if (depth > INTERP_DEPTH_MAX)
        cpu::ee_fatal_text(core::fmt("the call of %08x from %08x is past the limit of %d interpreted calls open at "
                                     "once (INTERP_DEPTH_MAX, the host stack's): calls whose callee jumped away and "
                                     "never returned",
                                     target, ret - 8, INTERP_DEPTH_MAX));
    if (depth > cpu::interp_counts.depth_max) cpu::interp_counts.depth_max = depth;
    Interp_Frame f{ret, reg32(SP), target, depth, gaps, direct, false, top, false};
    // The record is linked before the call since make_run, reached through the fallback, compares
    // the callee's address, ra and sp with it.
    cpu::interp_top = &f;
    cpu::call(target);
    cpu::Cpu& c = cpu::state;
    // An ordinary return leaves sp equal to f.sp with no unwind under way, so the common case
    // skips the settling.
    if (c.unwinding || reg32(SP) > f.sp) call_settle(&f);
    cpu::interp_top = top;
    return c.unwinding;
}

// Decides what a jr $ra means when it is not this run's own return. True asks the loop to take it
// as a jump. False asks the loop to return, either because an unwind has been started, in which
// case unwinding is set, or because the return is handled as a normal one.
bool interp_unwind_find(uint32_t target, const Interp_Run& run) {
    cpu::Cpu& c = cpu::state;
    cpu::Interp_Stats& st = cpu::interp_counts;
    const uint32_t s = reg32(SP);

    Learned_Run* found_l = nullptr;
    uint32_t n = 0;
    for (Learned_Run* l = learned_top; l && n < UNWIND_SEARCH_MAX; l = l->prev, n++) {
        if (l->prev && !older(l->prev, l)) cpu::ee_fatal_text("a learned run under an older one on the host stack");
        // Both values have to agree. In a recursive function the return address is the same at
        // each level, and just the stack pointer tells the levels apart.
        if (l->run.ra == target && l->run.sp == s) {
            found_l = l;
            break;
        }
    }

    bool past_host = cpu::mod_on != 0;
    bool direct = run.direct;
    uint32_t k = 0;
    for (Interp_Frame* f = cpu::interp_top; f; f = f->prev) {
        if (f->prev && !older(f->prev, f)) cpu::ee_fatal_text("a call record under an older one on the host stack");
        // Records older than the matching learned run are not considered, so the innermost of the
        // two kinds of match wins.
        if (found_l && older(f, found_l)) break;
        if (f->barrier) {
            past_host = true;
            continue;
        }
        if (!f->native) {
            if (k == UNWIND_SEARCH_MAX) {
                note(NOTE_INNERMOST, true,
                     "ee: jr $ra to %08x: no call returns there in the %d innermost; returning as before", target,
                     UNWIND_SEARCH_MAX);
                return false;
            }
            // Native records are compared too but do not count towards the limit. The 64 innermost
            // interpreted ones are examined, and meeting a 65th ends the search.
            k++;
        }
        if (f->ret == target && f->sp == s) {
            if (direct) {
                note(NOTE_UNWOUND_CALL, false, "ee: jr $ra to %08x: unwound to the call %d out", target, k);
                st.unwinds++;
                unwind_frame = f;
                resume_on = false;
                c.unwinding = true;
                if (run.gaps > f->gaps) st.unwinds_native++;
                return false;
            }
            note(NOTE_PAST_HOST, false,
                 "ee: jr $ra to %08x: the call %d out returns there, past host code's call; returning as before", target,
                 k);
            return false;
        }
        // Folded in after f's own test, because f->direct tells whether host code lies beneath the
        // caller of f. That matters for going past f but not for stopping at it.
        direct = direct && f->direct;
    }

    if (found_l) {
        if (past_host) {
            note(NOTE_PAST_HOST, false,
                 "ee: jr $ra to %08x: the learned function %08x was called to return there, past host code's call; "
                 "returning as before",
                 target, found_l->entry);
            return false;
        }
        note(NOTE_UNWOUND_LEARNED, false, "ee: jr $ra to %08x: unwound to the call of the learned function %08x", target,
             found_l->entry);
        unwind_learned = found_l;
        c.unwinding = true;
        st.unwinds++;
        st.unwinds_native++;
        return false;
    }

    // A run that was itself entered by a jump does not turn its return into a further jump; it
    // goes back to whatever made the first one.
    if (run.jumped) return false;
    if (!direct) {
        note(NOTE_HOST_UNDER, false,
             "ee: jr $ra to %08x: no call returns there, host code's call under the run; returning as before", target);
        return false;
    }
    // A jump leaves the host frames beneath the run open, so repeated jumps of this kind could eat
    // up the host stack. With 32 gaps the jump is still made, with 33 it is refused.
    if (run.gaps > NATIVE_STALE_MAX) {
        st.jumps_refused++;
        note(NOTE_STALE, true,
             "ee: jr $ra to %08x: no call returns there, and a jump would leave %d gaps of native code open under the "
             "run, past %d (NATIVE_STALE_MAX); returning as before",
             target, run.gaps, NATIVE_STALE_MAX);
        return false;
    }
    note(NOTE_JUMP, false, "ee: jr $ra to %08x: no call returns there; a jump", target);
    st.jumps++;
    if (run.gaps > 0) st.jumps_native++;
    return true;
}

// pc may lie in the middle of the function, while start is its entry, against which tail jumps and
// loops back are judged. Each way out returns learn as it stands then, or nullptr once the
// recording has been closed.
core::Learn_Run* interp_loop(uint32_t start, core::Learn_Run* learn, Interp_Run* run, uint32_t pc) {
    cpu::Cpu& c = cpu::state;
    for (;;) {
        uint32_t word;
        const r5900::Inst i = fetch(pc, &word);
        if (learn) learn_notes(learn, i, word);
        c.cycles++;
        // Straight-line kinds first, without a dispatch on the flow class.
        if (i.flow == None) [[likely]] {
            if (exec_common(i))
                core::interp_insns++;
            else
                exec(i);
            pc += 4;
            continue;
        }
        switch (i.flow) {
        case None: break;

        case Branch: {
            // Decided before the link register is written and before the delay slot runs, since
            // either may change the registers being compared.
            const bool is_taken = taken(i);
            if (i.link) set32(RA, pc + 8);
            // A likely branch that is not taken skips its delay slot; the other forms run it
            // either way. Both cases then continue at pc + 8.
            if (!i.likely || is_taken) delay_slot(pc + 4, learn);
            if (!is_taken) {
                pc += 8;
                break;
            }
            if (i.link) {
                // A call whose target is the instruction after its delay slot merely loads ra with
                // the current address. At 0x100 with target 0x108 it opens no record and simply
                // goes on at 0x108.
                if (i.target != pc + 8 && interp_sub_call(pc + 8, i.target, run->direct, run->gaps)) return learn;
                pc += 8;
            } else {
                if (branch_exit(start, pc, i.target)) return learn;
                pc = i.target;
            }
            break;
        }

        case Jump: {
            const uint32_t target = i.target;
            delay_slot(pc + 4, learn);
            if (branch_exit(start, pc, target)) return learn;
            // With ra and sp as they were on entry, a jump out of the range from start to pc may
            // be leaving the function. A forward jump inside a leaf function passes this test too,
            // so the steps below still ask whether the target is learned or far away.
            if (reg32(RA) == run->ra && reg32(SP) == run->sp && (target < start || target > pc)) {
                // A tail jump out of the function.
                Learned_Code code = c.cycles < c.next_event ? learned_find(target) : nullptr;
                if (code) {
                    if (learn) core::learn_close(learn);
                    // The target inherits this run's ra and sp, because after a tail jump it
                    // returns straight to this function's caller.
                    Learned_Run l{*run, target, learned_top};
                    learned_top = &l;
                    cpu::native_enter(code);
                    learned_top = l.prev;
                    return nullptr;
                }
                if (learn && core::learn_span_far(learn, target)) {
                    core::learn_close(learn);
                    learn = core::learn_open(core::Learn_Cpu::Ee, target);
                    // The new recording belongs to the target, so later range tests must measure
                    // from there as well.
                    start = target;
                }
            }
            pc = target;
            break;
        }

        case Call: {
            const uint32_t target = i.target;
            set32(RA, pc + 8);
            delay_slot(pc + 4, learn);
            if (target != pc + 8 && interp_sub_call(pc + 8, target, run->direct, run->gaps)) return learn;
            pc += 8;
            break;
        }

        case Jump_Reg: {
            // Read before the delay slot, which may overwrite the register. The return test below
            // comes after the slot, because that is where a function commonly gives back its
            // stack.
            const uint32_t target = reg32(i.rs);
            delay_slot(pc + 4, learn);
            if (i.rs == RA) {
                if (target == run->ra && reg32(SP) == run->sp) return learn;
                if (!interp_unwind_find(target, *run)) return learn;
                if (learn) {
                    // The guest goes on at an address that does not continue this function, so the
                    // recording ends and the code that follows runs unrecorded.
                    core::learn_close_killed(learn);
                    learn = nullptr;
                }
                if (branch_exit(start, pc, target)) return nullptr;
            } else {
                if (c.cycles >= c.next_event) kernel::run_events();
                if (branch_exit(start, pc, target)) return learn;
            }
            pc = target;
            break;
        }

        case Call_Reg: {
            // Taken before rd is written, since a call may use the same register for both.
            const uint32_t target = reg32(i.rs);
            set32(i.rd, pc + 8);
            delay_slot(pc + 4, learn);
            if (target != pc + 8 && interp_sub_call(pc + 8, target, run->direct, run->gaps)) return learn;
            pc += 8;
            break;
        }

        case Invalid: cpu::bad_insn(pc, word);

        case Exception:
            exec(i);
            // The loop ends here because exec has changed just the status register. Other kinds in
            // this class continue with the next instruction.
            if (i.op == ERET) return learn;
            pc += 4;
            break;
        }
    }
}

namespace {

struct Resume {
    uint32_t pc, depth;
    bool enter, back;
    uint32_t ra, ra_sp;
    std::span<const int32_t> ret, sp;
};

// Rebuilds the host nesting by recursion, outermost call first. With depth 2, level 0 opens call
// 0, level 1 opens call 1 and level 2 continues at pc. When that returns, level 1 interprets from
// ret[1], and then level 0 from ret[0].
void resume_level(const Resume& r, uint32_t level) {
    cpu::Cpu& c = cpu::state;
    Interp_Run run{};
    run.ra = level == 0 ? r.ra : uint32_t(r.ret[level - 1]) & ~1u;
    run.sp = level == 0 ? r.ra_sp : uint32_t(r.sp[level - 1]);
    run.direct = !cpu::mod_on && (!cpu::interp_top || !cpu::interp_top->barrier);
    if (level < r.depth) {
        Interp_Frame* top = cpu::interp_top;
        const uint32_t ret = uint32_t(r.ret[level]);
        const bool barrier = ret & 1;
        const uint32_t below = top ? top->depth : 0;
        // A barrier takes the depth beneath it unchanged, so it does not use up any of the
        // interpreted call limit. The callee's address is not part of the saved fields, hence the
        // target of 0.
        Interp_Frame f{ret & ~1u, uint32_t(r.sp[level]), 0, barrier ? below : below + 1, 0, run.direct, barrier, top,
                       false};
        cpu::interp_top = &f;
        resume_level(r, level + 1);
        if (c.unwinding || reg32(SP) > f.sp) call_settle(&f);
        cpu::interp_top = top;
        if (c.unwinding) return;
        // Nothing is recorded here, as the loop starts in the middle of a function whose entry is
        // not known.
        interp_loop(f.ret, nullptr, &run, f.ret);
        return;
    }
    if (r.enter) {
        if (level == 0)
            cpu::call_thread_entry(r.pc);
        else
            cpu::call(r.pc);
        return;
    }
    if (r.back && c.cycles >= c.next_event) kernel::run_events();
    if (cpu::Native_Fn fn = cpu::fn_get(r.pc))
        cpu::native_enter(fn);
    else
        interp_loop(r.pc, nullptr, &run, r.pc);
}

}  // namespace

void interp_resume(uint32_t pc, uint32_t depth, bool enter, bool back, uint32_t ra, uint32_t ra_sp,
                   std::span<const int32_t> ret, std::span<const int32_t> sp) {
    if (ret.size() < depth || sp.size() < depth)
        cpu::ee_fatal_text(core::fmt("interp_resume: %d open calls but %d return addresses", depth, ret.size()));
    resume_level(Resume{pc, depth, enter, back, ra, ra_sp, ret, sp}, 0);
}

std::string mod_hooks_check(uint64_t hooked) {
    // With no recompiled text loaded there is nothing the hooks could disagree with, so any set
    // passes.
    if (cpu::text_hi != 0 && hooked != registered_hooks)
        return core::fmt("mod: the recompiled functions were built for hooked set %016x, the mods hook %016x: build them "
                         "again with the recomp option mod_hooks set to the mods' hooked addresses",
                         registered_hooks, hooked);
    return {};
}

}  // namespace ps2::interp
