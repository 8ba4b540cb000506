// Guest calls as host calls: `call` picks native code, a host stub, a BIOS
// vector, a mod function, a learned function or the interpreter, and returns
// when the guest function returns. A guest return is recognised by the
// return address at entry (frame_ret); calls made by interpreted code keep a
// chain of frames so that one `jr $ra` can return through several
// interpreted functions at once; jumps inside interpreted code are told
// apart from tail calls into other functions.
#include "core/core_compat.h"
#include "psx/cpu/cpu_internal.h"

namespace psx::cpu {

// Return address the running host call waits for. A guest jump to this address means the guest
// function has returned.
uint32_t frame_ret;
Interp_Frame* interp_top;
// Set by unwind_jr_ra to the frame that should resume. It stays set while inner interp_call levels
// give up, and the level that owns the frame clears it.
Interp_Frame* unwind_to;
// Target of an interp_call that no interpreter activation has taken up yet. interpret zeroes it,
// which tells interp_call whether interpreted code ran.
uint32_t call_pending;
int64_t tail_depth;
uint32_t longjmps;
int64_t unwinds, jumps, past_returns;
void* native_context;

namespace {

inline uint32_t R(uint32_t n) { return uint32_t(state.r[n]); }

inline bool events_due() { return uint64_t(state.cycles) >= next_event; }

// The native procedure of the table for a RAM address, or none.
inline Native_Proc table_entry(uint32_t target) {
    // One mask rejects both addresses outside RAM and unaligned ones. 0x80010000 passes and gives
    // index 0x4000, and its mirrors share that entry.
    if ((target & 0x1F800003) != 0 || dispatch.table.empty()) return nullptr;
    return dispatch.table[table_index(target)];
}

inline bool is_vector(uint32_t p) { return p == 0xA0 || p == 0xB0 || p == 0xC0 || p == MOD_CALL_ORIGINAL; }

}  // namespace

// The caller must have put the return address in r31 first, because it becomes frame_ret here. The
// old value is restored at the end so that nested calls do not disturb the outer function's return
// test.
void call(uint32_t target) {
    if (trace_on(TRACE_CALL) && trace_pc_on(target))
        trace_put(TRACE_CALL, core::fmt("%08x ra=%x sp=%x a0=%x a1=%x", target, R(31), R(29), R(4), R(5)));
    const uint32_t saved = frame_ret;
    frame_ret = R(31);
    if (Native_Proc f = table_entry(target)) {
        f(native_context);
    } else if (stub_or_vector(target, true)) {
    } else if (Overlay_Fn* o = overlay_find(target)) {
        if (o->check_address == o->entry) overlay_rearm(o);
        o->proc(native_context);
    } else {
        call_fallback(target);
    }
    frame_ret = saved;
}

// With run false nothing is executed for the vectors and the answer only says whether the address
// belongs here. The mask folds the segments together, so 0x800000A0 and 0xA00000A0 both select
// 0xA0.
bool stub_or_vector(uint32_t target, bool run) {
    const uint32_t p = target & 0x1FFFFFFF;
    switch (p) {
    case 0xA0:
        if (run) hooks.bios_a(R(9));
        return true;
    case 0xB0:
        if (run) hooks.bios_b(R(9));
        return true;
    case 0xC0:
        if (run) hooks.bios_c(R(9));
        return true;
    case MOD_CALL_ORIGINAL:
        if (run) mod_call_original();
        return true;
    default: return hooks.stub ? hooks.stub(target, run) : false;
    }
}

void call_fallback(uint32_t target) {
    // The subtraction is unsigned: an address below MOD_BASE wraps to a huge value and fails, and
    // a mod_size of 0 matches nothing.
    if ((target & 3) == 0 && (target & 0x1FFFFFFF) - MOD_BASE < mod_size) {
        if (Native_Proc f = mod_fn(target)) return f(native_context);
    }
    if (learned_any) {
        if (Native_Proc f = learned_find(target)) return f(native_context);
    }
    report_once(target, "interpreting");
    interpret_new(target);
}

void interpret_new(uint32_t target) {
    core::compat_interp_note(target, mode);
    if (core::learn_enabled(mode) && !((target & 0x1FFFFFFF) - MOD_BASE < mod_size)) {
        core::Learn_Run* run = core::learn_open(mode, target);
        // Parked just before the hook because interpret asks for a held run while it builds its
        // activation. The slot is emptied again before the run is closed.
        core::learn_park(mode, run);
        hooks.interpret(target);
        core::learn_park(mode, nullptr);
        learn_close(run);
        return;
    }
    hooks.interpret(target);
}

void report_once(uint32_t address, std::string_view reason) {
    // The key is the full address, so the first reason given for an address wins and a mirror of
    // it is reported separately.
    if (dispatch.reported.count(address)) return;
    dispatch.reported[address] = true;
    core::eprintf_line("%s %#08x (ra %#08x) at present %d", reason, address, R(31), present);
    const std::string dir = core::dump_dir();
    if (dir.empty()) return;
    const std::string path = core::fmt("%s/ram_interp_%08x.bin", dir, address);
    if (core::Error e = core::write_whole(path, std::span<const uint8_t>(ram, RAM_SIZE)))
        core::eprintf_line("LW_DUMP: ram write failed: %s %v", path, e);
}

void interp_call(Interp_State& s, uint32_t ret, uint32_t target, bool tail) {
    // Every interpreted call nests host frames on the coroutine's stack, so a
    // guest that recurses without end must stop before that stack runs out.
    // The chain is the running thread's own; real modules nest a few dozen.
    constexpr int INTERP_CALLS_MAX = 1792;
    // Frames already open are counted up to the limit, so the walk is bounded too. By now the
    // delay slot has run, hence s.pc - 8 names the calling instruction.
    int open = 0;
    for (const Interp_Frame* p = interp_top; p && open < INTERP_CALLS_MAX; p = p->prev) open++;
    if (open >= INTERP_CALLS_MAX)
        fatalf("the call of %08x from %08x is past the limit of %d interpreted calls", target, s.pc - 8,
               INTERP_CALLS_MAX);
    // The frame records the stack pointer after the delay slot, which is the value a balanced
    // callee must restore. It lives on this host stack frame, so it has to leave the chain before
    // any return below.
    Interp_Frame f{int32_t(ret), state.r[29], int32_t(target), s.tight, tail, interp_top};
    interp_top = &f;
    const uint32_t outer_ret = frame_ret;
    const uint32_t lj = longjmps;
    call_pending = target;
    call(target);
    const uint32_t pending = call_pending;
    call_pending = 0;
    interp_top = f.prev;
    // A return through several functions is under way. The owner of the frame clears the mark and
    // carries on after its call; any other level ends its activation, so the next interp_call
    // outward makes the same test.
    if (unwind_to) {
        if (unwind_to == &f) unwind_to = nullptr;
        else s.ended = true;
        return;
    }
    const bool entered = pending == 0 || tail;
    // A callee that no interpreter took up came back with r31 equal to this function's own return
    // address: it returned past this function. With ret 0x80010108 and outer_ret 0x80020040,
    // finding r31 at 0x80020040 ends the activation.
    if (!entered && R(31) != ret && R(31) == outer_ret) {
        past_returns += 1;
        s.ended = true;
        return;
    }
    // A differing stack pointer that no longjmp explains means control came back on another stack,
    // which the task functions below sort out using the sp and ret of the call.
    if (entered || longjmps != lj || state.r[29] == f.sp) return;
    if (R(31) != ret || task_suspended(R(29), ret)) task_switch(uint32_t(f.sp), ret);
    else if (task_discarded_take(R(29), ret)) tasks_resumed_after_discard += 1;
}

void interp_goto(Interp_State& s, uint32_t target) {
    const Native_Proc entry = table_entry(target);
    // The stub hook is only queried here. A target that is none of these stays in the current
    // activation as a plain jump.
    const bool other = entry || is_vector(target & 0x1FFFFFFF) || (hooks.stub && hooks.stub(target, false));
    if (!other) {
        s.pc = target;
        return;
    }
    const uint32_t ra = R(31);
    // Recognises a hand-made call: r31 points back into the code already passed, between the entry
    // and s.pc. With entry 0x80010000, s.pc 0x80010048 and r31 0x80010040, interpretation
    // continues at 0x80010040 after the callee returns; otherwise the jump was a tail call and
    // ends the activation.
    const bool resume = (entry || overlay_find(target)) && (ra & 3) == 0 && ra != frame_ret && s.entry <= ra &&
                        ra <= s.pc;
    const uint32_t lj = longjmps;
    call(target);
    if (resume && R(31) == ra && longjmps == lj) {
        s.pc = ra;
        // Resuming at ra goes backwards, so a loop may pass through here and must still let events
        // run.
        if (events_due()) hooks.run_events();
    } else {
        s.ended = true;
    }
}

// Looks for an outer interpreted call that this return address and stack pointer belong to. Both
// must match, since recursion repeats return addresses at different stack depths. False makes the
// caller treat the jump as an ordinary one.
bool unwind_jr_ra(Interp_State& s, uint32_t target) {
    if (s.tight && interp_top) {
        Interp_Frame* f = interp_top;
        for (int n = 0; f && n < 64; n++, f = f->prev) {
            if (!f->tail && uint32_t(f->ret) == target && f->sp == state.r[29]) {
                unwinds += 1;
                unwind_to = f;
                s.ended = true;
                return true;
            }
            // The activation that made this call was not entered directly from the next frame out,
            // so the host calls between them cannot be skipped.
            if (!f->tight) break;
        }
    }
    jumps += 1;
    return false;
}

void jump_unknown(uint32_t start, uint32_t target) {
    if (target == frame_ret) return;
    // A target at or above start that nothing else claims is taken as more of the same function.
    // It runs without going through call, so frame_ret stays and its return still ends the current
    // call.
    if (target >= start && in_ram(target) && !table_entry(target) && !overlay_find(target)) {
        if (learned_any) {
            if (Native_Proc f = learned_find(target)) return f(native_context);
        }
        report_once(target, "unlabelled jump target, interpreting");
        return interpret_new(target);
    }
    call(target);
}

// Returns 1 when the calling function is finished, otherwise the guest address inside [start, end)
// where it should continue. The value 1 is unaligned and cannot be an instruction address. With
// the range 0x80010000 to 0x80010100 and r31 at 0x80010040, the result is 0x80010040 unless that
// equals frame_ret.
uint32_t tail_call(uint32_t target, uint32_t start, uint32_t end) {
    const uint32_t ra = R(31);
    if (target < start || table_entry(target) || overlay_find(target)) call(target);
    else jump_unknown(start, target);
    const uint32_t now = R(31);
    if (now < start || now >= end || now == frame_ret || ra == frame_ret) return 1;
    return now;
}

uint32_t return_link(uint32_t start, uint32_t end) {
    const uint32_t ra = R(31);
    return ra >= start && ra < end && ra != frame_ret ? ra : 1;
}

// Applies the checks that interp_call makes after a callee returns, for a caller without an
// Interp_Frame. A result of 1 means the callee returned past the caller, which must then return as
// well; 0 means go on after the call.
uint32_t call_back(uint32_t target) {
    const uint32_t fr = frame_ret, ra = R(31), sp = R(29), lj = longjmps;
    call(target);
    if (R(31) != ra && R(31) == fr) {
        past_returns += 1;
        return 1;
    }
    if (longjmps != lj || R(29) == sp) return 0;
    if (R(31) != ra || task_suspended(R(29), ra)) task_switch(sp, ra);
    else if (task_discarded_take(R(29), ra)) tasks_resumed_after_discard += 1;
    return 0;
}

}  // namespace psx::cpu
