// The wasm32 module: after the last function, the slow stubs and the shared
// call and jump routines become functions of their own, and everything goes
// into one module that imports its memory, its table and one i32 global per
// runtime import from "env" (a data cell's address or a procedure's table
// index) and exports nothing: the host places the native functions in its
// table at the global "base" through the element segment.
#include "recomp/native/native_internal.h"
#include "recomp/native/native_wasm.h"

namespace recomp::native {

// ---------------------------------------------------------------------------
// Emission helpers of the routines.

void wa_fn_lookup(Asm& a, uint32_t r, uint32_t la, uint32_t lb, std::string_view table, std::string_view text) {
    // Branch-free lookup of the guest pc in local 0: la gets the byte offset from the text start,
    // lb whether that offset is in the table, and r the entry or 0. With text at 0x100000 and four
    // entries, pc 0x100008 gives offset 8, below 16, and loads the word at table + 8; pc 0x0FFFFC
    // wraps to 0xFFFFFFFC and fails the unsigned compare.
    const int64_t t = imp(a, table);
    wa_local(a, WA_GET, 0);
    wa_global_get(a, imp(a, text));
    wa_memarg(a, 0x28, 2, 0);
    wa_op(a, 0x6B);
    wa_local(a, WA_SET, la);
    wa_local(a, WA_GET, la);
    wa_global_get(a, t);
    wa_memarg(a, 0x28, 2, 4);
    // The count is in entries and la in bytes, hence the shift by 2. An offset that is not a
    // multiple of 4 is refused as well.
    wa_i32_const(a, 2);
    wa_ops(a, {0x74, 0x49});
    wa_local(a, WA_GET, la);
    wa_i32_const(a, 3);
    wa_ops(a, {0x71, 0x45, 0x71});
    wa_local(a, WA_SET, lb);
    wa_global_get(a, t);
    wa_memarg(a, 0x28, 2, 0);
    wa_local(a, WA_GET, la);
    // A refused pc reads entry 0 instead of an address outside the table, and the second select
    // then drops the value. The table's first word must therefore be readable even when its count
    // is 0.
    wa_i32_const(a, 0);
    wa_local(a, WA_GET, lb);
    wa_ops(a, {0x1B, 0x6A});
    wa_memarg(a, 0x28, 2, 0);
    wa_i32_const(a, 0);
    wa_local(a, WA_GET, lb);
    wa_op(a, 0x1B);
    wa_local(a, WA_SET, r);
}

void wa_count64(Asm& a, std::string_view name) {
    const int64_t n = imp(a, name);
    // The address is pushed twice: the load uses up the upper copy and the closing store takes the
    // lower one.
    wa_global_get(a, n);
    wa_global_get(a, n);
    wa_memarg(a, 0x29, 3, 0);
    wa_i64_const(a, 1);
    wa_op(a, 0x7C);
    wa_memarg(a, 0x37, 3, 0);
}

void wa_add32(Asm& a, std::string_view name, int32_t k) {
    const int64_t n = imp(a, name);
    wa_global_get(a, n);
    wa_global_get(a, n);
    wa_memarg(a, 0x28, 2, 0);
    wa_i32_const(a, k);
    wa_op(a, 0x6A);
    wa_memarg(a, 0x36, 2, 0);
}

// if (the i32 on the stack) { count; br depth } — a fallback with its counter.
static void fall_if(Asm& a, std::string_view counter, uint32_t depth) {
    // The if is itself a block, so depth counts from inside it: 0 would leave just the if, 1
    // leaves the block around the caller's test.
    wa_ops(a, {0x04, 0x40});
    wa_count64(a, counter);
    wa_op(a, 0x0C);
    wa_uleb(a.code, depth);
    wa_op(a, 0x0B);
}

static void learned_lookup(Asm& a, const Routine_Config& c, uint32_t r, uint32_t ctx) {
    if (c.learned_entry.empty()) return;
    const int32_t t = wa_type(a, {WA_I32, WA_I32}, WA_I32);
    // The runtime procedure is asked only when the table gave 0. Its answer replaces r unchecked,
    // so both routines test r for 0 afterwards.
    wa_local(a, WA_GET, r);
    wa_ops(a, {0x45, 0x04, 0x40});
    wa_local(a, WA_GET, 0);
    wa_local(a, WA_GET, ctx);
    wa_global_get(a, imp(a, c.learned_entry));
    wa_call_indirect(a, t);
    wa_local(a, WA_SET, r);
    wa_op(a, 0x0B);
}

static void store_exit(Asm& a, const Routine_Config& c, uint32_t kind, bool target) {
    // Locals 0 and 1 are the parameters of the routine being emitted. In the jump routine local 1
    // is the context and not a pc, which is why that one passes target as false.
    const int64_t e = imp(a, c.exit_record);
    wa_global_get(a, e);
    wa_i32_const(a, int32_t(kind));
    wa_memarg(a, 0x36, 2, 0);
    wa_global_get(a, e);
    wa_local(a, WA_GET, 0);
    wa_memarg(a, 0x36, 2, c.exit_pc_offset);
    if (!target) return;
    wa_global_get(a, e);
    wa_local(a, WA_GET, 1);
    wa_memarg(a, 0x36, 2, c.exit_target_offset);
}

// (callee pc, return pc, context) -> 1 after a clean return, else 0 with the
// exit record written (a fallback) or the return queued.
static void call_routine_body(Asm& a, const Routine_Config& c) {
    const int64_t state = imp(a, c.state);
    const int32_t native_type = wa_type(a, {WA_I32, WA_I32}, 0);
    // Branching out of this outer block lands on the fallback at the end; the paths that ran the
    // callee return from inside it. A callee pc equal to the return pc takes the fallback without
    // a counter.
    wa_ops(a, {0x02, 0x40});
    wa_local(a, WA_GET, 0);
    wa_local(a, WA_GET, 1);
    wa_ops(a, {0x46, 0x0D, 0x00});

    // Events are due once the cycle count is at or past next_event: an unsigned less-than,
    // negated.
    wa_global_get(a, state);
    wa_memarg(a, 0x29, 3, c.cycles_offset);
    wa_global_get(a, imp(a, c.next_event));
    wa_memarg(a, 0x29, 3, 0);
    wa_ops(a, {0x54, 0x45, 0x04, 0x40});
    if (!c.events_in_place.empty()) {
        const int32_t t = wa_type(a, {WA_I32, WA_I32}, WA_I32);
        // A nonzero answer lets the call go on, 0 falls back. Depth 2 passes fall_if's own if and
        // the events if to leave the outer block.
        wa_i32_const(a, 0);
        wa_local(a, WA_GET, 2);
        wa_global_get(a, imp(a, c.events_in_place));
        wa_call_indirect(a, t);
        wa_op(a, 0x45);
        fall_if(a, c.fall_events, 2);
    } else {
        // Without that procedure, due events always fall back. This branch sits directly in the
        // events if, so depth 1 is already the outer block.
        wa_count64(a, c.fall_events);
        wa_ops(a, {0x0C, 0x01});
    }
    wa_op(a, 0x0B);

    wa_global_get(a, imp(a, c.mod_flag));
    wa_memarg(a, 0x2D, 0, 0);
    fall_if(a, c.fall_mod, 1);
    wa_global_get(a, imp(a, c.depth));
    wa_memarg(a, 0x28, 2, 0);
    wa_i32_const(a, int32_t(c.depth_limit));
    wa_op(a, 0x4F);
    fall_if(a, c.fall_depth, 1);
    // Local 3 takes the table index, 4 and 5 are the lookup's scratch, and 6 keeps sp across the
    // call.
    wa_fn_lookup(a, 3, 4, 5, c.fn_table, c.text_lo);
    learned_lookup(a, c, 3, 2);
    wa_local(a, WA_GET, 3);
    wa_op(a, 0x45);
    fall_if(a, c.fall_nil, 1);

    // Every fallback test lies before this point, so no branch can skip the matching -1 after the
    // call. The saved sp is what the clean-return test compares with.
    wa_add32(a, c.depth, 1);
    wa_count64(a, c.fast_calls);
    wa_global_get(a, state);
    wa_memarg(a, 0x28, 2, c.sp_offset);
    wa_local(a, WA_SET, 6);
    wa_local(a, WA_GET, 0);
    wa_local(a, WA_GET, 2);
    wa_local(a, WA_GET, 3);
    wa_call_indirect(a, native_type);
    wa_add32(a, c.depth, -1);

    // A clean return: nothing pending, the callee left with Return to exactly
    // the return pc, and sp is what it was.
    const int64_t exit = imp(a, c.exit_record);
    // Each failed test below branches to the end of this inner block, where the return is handed
    // to pend instead.
    wa_ops(a, {0x02, 0x40});
    wa_global_get(a, imp(a, c.npending));
    wa_memarg(a, 0x28, 2, 0);
    wa_ops(a, {0x0D, 0x00});
    wa_global_get(a, exit);
    wa_memarg(a, 0x28, 2, 0);
    wa_i32_const(a, int32_t(c.exit_return));
    wa_ops(a, {0x47, 0x0D, 0x00});
    wa_global_get(a, exit);
    wa_memarg(a, 0x28, 2, c.exit_pc_offset);
    wa_local(a, WA_GET, 1);
    wa_ops(a, {0x47, 0x0D, 0x00});
    wa_global_get(a, state);
    wa_memarg(a, 0x28, 2, c.sp_offset);
    wa_local(a, WA_GET, 6);
    wa_ops(a, {0x47, 0x0D, 0x00});
    wa_count64(a, c.clean_returns);
    wa_i32_const(a, 1);
    wa_ops(a, {0x0F, 0x0B});

    const int32_t pend_type = wa_type(a, {WA_I32, WA_I32, WA_I32}, 0);
    // The callee has already run here, so the fallback record must not be written: it would ask
    // for the same call again. Pend gets the return pc, the sp from before the call and the
    // context.
    wa_local(a, WA_GET, 1);
    wa_local(a, WA_GET, 6);
    wa_local(a, WA_GET, 2);
    wa_global_get(a, imp(a, c.pend));
    wa_call_indirect(a, pend_type);
    wa_i32_const(a, 0);
    wa_ops(a, {0x0F, 0x0B});

    // Reached only by branches taken before the callee ran. The record holds the callee pc in its
    // pc field and the return pc in its target field.
    store_exit(a, c, c.exit_call, true);
    wa_i32_const(a, 0);
    wa_op(a, 0x0B);
}

// (target pc, context): runs the target's function or leaves the exit
// record's None with the pc for the runtime.
static void jump_routine_body(Asm& a, const Routine_Config& c) {
    const int32_t native_type = wa_type(a, {WA_I32, WA_I32}, 0);
    // The tests mirror the call routine's, but there is no event test and no fallback counter;
    // each refusal goes straight to store_exit.
    wa_ops(a, {0x02, 0x40});
    wa_global_get(a, imp(a, c.mod_flag));
    wa_memarg(a, 0x2D, 0, 0);
    wa_ops(a, {0x0D, 0x00});
    wa_global_get(a, imp(a, c.depth));
    wa_memarg(a, 0x28, 2, 0);
    wa_i32_const(a, int32_t(c.depth_limit));
    wa_ops(a, {0x4F, 0x0D, 0x00});
    wa_fn_lookup(a, 2, 3, 4, c.fn_table, c.text_lo);
    learned_lookup(a, c, 2, 1);
    wa_local(a, WA_GET, 2);
    wa_ops(a, {0x45, 0x0D, 0x00});
    // Depth stays raised while the target runs, so a chain of jumps through this routine nests and
    // is stopped by depth_limit too.
    wa_add32(a, c.depth, 1);
    wa_count64(a, c.fast_jumps);
    wa_local(a, WA_GET, 0);
    wa_local(a, WA_GET, 1);
    wa_local(a, WA_GET, 2);
    wa_call_indirect(a, native_type);
    wa_add32(a, c.depth, -1);
    // The target's own exit record is left as it is; store_exit below serves only the refused
    // jumps.
    wa_ops(a, {0x0F, 0x0B});
    store_exit(a, c, c.exit_jump, false);
    wa_op(a, 0x0B);
}

// ---------------------------------------------------------------------------
// The module.

// Binds a module function's label to the next function index and appends its
// body (local declaration, then the code buffer) of type t.
static void add_function(Asm& a, Label label, std::initializer_list<uint8_t> decl, void (*body)(Asm&, const void*),
                         const void* arg, int32_t t) {
    Wasm_State& w = a.wasm;
    CORE_CHECK(label >= 0 && size_t(label) < a.labels.size(), "native: label %v out of range", label);
    CORE_CHECK(a.labels[size_t(label)] == -1, "native: label bound twice");
    // The index is also the body's position in the module, so func_count and w.bodies have to grow
    // in step.
    a.labels[size_t(label)] = w.func_count++;
    a.code.clear();
    w.set_end = -1;
    w.piece_start = 0;
    body(a, arg);
    const int64_t start = int64_t(w.code_section.size());
    // The declarations come first, as the format wants, and the emitted code has to bring its own
    // final end opcode.
    w.code_section.insert(w.code_section.end(), decl.begin(), decl.end());
    w.code_section.insert(w.code_section.end(), a.code.begin(), a.code.end());
    w.bodies.push_back(Wasm_Body{start, int64_t(w.code_section.size()), t});
    a.code.clear();
}

static void put_name(std::vector<uint8_t>& b, std::string_view s) {
    wa_uleb(b, s.size());
    b.insert(b.end(), s.begin(), s.end());
}

std::vector<uint8_t> wasm_finish(Asm& a) {
    Wasm_State& w = a.wasm;
    if (w.in_func) wasm_finalize(a);
    // N is read before the stubs and routines are added, so the element segment below places only
    // the native functions in the host's table.
    const int64_t N = w.func_count;
    const int32_t stub_type = wa_type(a, {WA_I32, WA_I32}, WA_I64);
    // Two i32 parameters come first, so this declaration makes locals 2 to 4 i32 and 5 and 6 i64,
    // the numbers the stub code uses directly.
    for (const Slow_Entry& e : a.slow)
        add_function(
            a, e.label, {0x03, 0x03, WA_I32, 0x02, WA_I64, 0x01, WA_V128},
            [](Asm& as, const void* p) { wa_slow_stub(as, *static_cast<const Slow_Entry*>(p)); }, &e, stub_type);
    if (w.call_routine.present)
        add_function(
            a, w.call_routine.label, {0x01, 0x04, WA_I32},
            [](Asm& as, const void* p) { call_routine_body(as, *static_cast<const Routine_Config*>(p)); },
            &w.call_routine.config, wa_type(a, {WA_I32, WA_I32, WA_I32}, WA_I32));
    if (w.jump_routine.present)
        add_function(
            a, w.jump_routine.label, {0x01, 0x03, WA_I32},
            [](Asm& as, const void* p) { jump_routine_body(as, *static_cast<const Routine_Config*>(p)); },
            &w.jump_routine.config, wa_type(a, {WA_I32, WA_I32}, 0));

    // Each call's index field shrinks from five bytes to the index's own size.
    std::vector<int64_t> size(w.bodies.size());
    for (size_t i = 0; i < w.bodies.size(); i++) size[i] = w.bodies[i].end - w.bodies[i].start;
    std::vector<uint32_t> index(w.module_calls.size());
    size_t bi = 0;
    int64_t prev = INT64_MIN;
    // Calls and bodies are walked together, so bi never moves back. That needs the calls sorted by
    // position, which the checks below enforce.
    for (size_t k = 0; k < w.module_calls.size(); k++) {
        const Call_Fixup& f = w.module_calls[k];
        CORE_CHECK(f.label >= 0 && size_t(f.label) < a.labels.size(), "native: label %v out of range", f.label);
        // Labels are resolved only now because a call may name a stub or routine that got its
        // index just above.
        const int64_t callee = a.labels[size_t(f.label)];
        CORE_CHECK(callee >= 0, "native: wasm32 call of unbound function label %d", int(f.label));
        while (bi < w.bodies.size() && w.bodies[bi].end <= f.at) bi++;
        CORE_CHECK(bi < w.bodies.size() && w.bodies[bi].start <= f.at && f.at + 5 <= w.bodies[bi].end,
                   "native: wasm32 call outside its body");
        CORE_CHECK(prev == INT64_MIN || f.at >= prev + 5, "native: wasm32 calls out of order");
        prev = f.at;
        index[k] = uint32_t(callee);
        // Callee 5 needs one byte and saves four; callee 300 needs two and saves three.
        size[bi] -= 5 - wa_uleb_size(uint64_t(callee));
    }

    // The magic number and version 1. The sections follow in the ascending order the format
    // requires: 1, 2, 3, 9, 10.
    std::vector<uint8_t> m = {0x00, 0x61, 0x73, 0x6D, 0x01, 0x00, 0x00, 0x00};
    std::vector<uint8_t> s;
    wa_uleb(s, w.types.size());
    for (const Func_Type& t : w.types) {
        s.push_back(0x60);
        wa_uleb(s, t.count);
        s.insert(s.end(), t.params, t.params + t.count);
        if (t.result) {
            s.push_back(0x01);
            s.push_back(t.result);
        } else {
            s.push_back(0x00);
        }
    }
    wa_section(m, 1, s);

    s.clear();
    // The three extra imports are the memory, the table and "base". All bodies must be emitted
    // before this, since emitting them can still add names.
    wa_uleb(s, a.imp_names.size() + 3);
    put_name(s, "env");
    put_name(s, "memory");
    // A shared memory with a maximum: at least 0 pages and at most 65536 (0x80 0x80 0x04), which
    // is the whole 4 GiB address space.
    s.insert(s.end(), {0x02, 0x03, 0x00, 0x80, 0x80, 0x04});
    put_name(s, "env");
    put_name(s, "table");
    s.insert(s.end(), {0x01, 0x70, 0x00, 0x00});
    // The loop runs one past the names, so "base" becomes the global with index imp_names.size().
    // All of these globals are immutable.
    for (size_t i = 0; i <= a.imp_names.size(); i++) {
        put_name(s, "env");
        put_name(s, i < a.imp_names.size() ? "s" + std::to_string(i) : std::string("base"));
        s.insert(s.end(), {0x03, WA_I32, 0x00});
    }
    wa_section(m, 2, s);

    s.clear();
    wa_uleb(s, w.bodies.size());
    for (const Wasm_Body& b : w.bodies) wa_uleb(s, uint64_t(b.type));
    wa_section(m, 3, s);

    s.clear();
    // One active segment for table 0, its offset read from the "base" global. No functions are
    // imported, so the native functions have the indices 0 to N - 1.
    s.insert(s.end(), {0x01, 0x00, 0x23});
    wa_uleb(s, a.imp_names.size());
    s.push_back(0x0B);
    wa_uleb(s, uint64_t(N));
    for (int64_t i = 0; i < N; i++) wa_uleb(s, uint64_t(i));
    wa_section(m, 9, s);

    // The section's length stands before its contents, so it is summed from the shrunken sizes
    // first; the check at the end compares it with the bytes written.
    int64_t code_size = wa_uleb_size(w.bodies.size());
    for (int64_t sz : size) code_size += wa_uleb_size(uint64_t(sz)) + sz;
    m.push_back(0x0A);
    wa_uleb(m, uint64_t(code_size));
    const size_t code_start = m.size();
    wa_uleb(m, w.bodies.size());
    size_t k = 0;
    for (size_t i = 0; i < w.bodies.size(); i++) {
        wa_uleb(m, uint64_t(size[i]));
        int64_t at = w.bodies[i].start;
        // Copies the code up to each call's index field, writes the short index, and resumes after
        // the five placeholder bytes.
        while (k < w.module_calls.size() && w.module_calls[k].at < w.bodies[i].end) {
            const int64_t field = w.module_calls[k].at;
            m.insert(m.end(), w.code_section.begin() + at, w.code_section.begin() + field);
            wa_uleb(m, index[k]);
            at = field + 5;
            k++;
        }
        m.insert(m.end(), w.code_section.begin() + at, w.code_section.begin() + w.bodies[i].end);
    }
    CORE_CHECK(int64_t(m.size() - code_start) == code_size && k == w.module_calls.size(),
               "native: wasm32 code section size");
    return m;
}

}  // namespace recomp::native
