// The wasm32 back end's function layer: LEB128 and instruction writers, the
// local.set/local.get fusion into local.tee, the pieces a function is cut
// into for the structuring pass, the function frame, calls of runtime
// procedures through the table and of the shared routines, and the wasm32
// forms of the scalar, state-field, branch, float and wide operations.
//
// A function's code goes to the Asm's code buffer from position 0; branches
// are never written there, only recorded as pieces (wasm_layout.cpp).
#include "recomp/native/native_internal.h"
#include "recomp/native/native_wasm.h"

namespace recomp::native {
// Turns native operations into wasm32 instructions, one function at a time, keeping registers, the
// cycle counter and a chosen set of state words in wasm locals. wasm_func_begin loads the counter
// and the held words from the state record, the operation writers work on the locals, and
// wasm_func_end writes them back; the wasm_cache_sync family does the same around calls and
// accesses that go past the locals. Straight code grows in the Asm's buffer, while labels and
// branches cut it into pieces for wasm_finalize to nest. wasm_hold must come before the
// wasm_func_begin it is meant for.
static void sync_cycles(Asm& a, bool store);
}

namespace recomp::native {

// ---------------------------------------------------------------------------
// Writers.

void wa_uleb(std::vector<uint8_t>& b, uint64_t v) {
    // Seven bits go out at a time, low group first, with the top bit set while more follow: 300
    // becomes 0xAC 0x02. The test sits at the bottom so that zero still writes one byte.
    do {
        uint8_t byte = v & 0x7F;
        v >>= 7;
        if (v) byte |= 0x80;
        b.push_back(byte);
    } while (v);
}

void wa_sleb(std::vector<uint8_t>& b, int64_t v) {
    for (;;) {
        const uint8_t byte = v & 0x7F;
        v >>= 7;  // arithmetic
        // Stops once the rest of v is only copies of this byte's bit 6, which a reader extends as
        // the sign. 64 leaves v at 0 but has bit 6 set, so it takes two bytes, 0xC0 0x00; -1 takes
        // one, 0x7F.
        if ((v == 0 && !(byte & 0x40)) || (v == -1 && (byte & 0x40))) {
            b.push_back(byte);
            return;
        }
        b.push_back(byte | 0x80);
    }
}

int wa_uleb_size(uint64_t v) {
    int n = 1;
    while (v >>= 7) n++;
    return n;
}

void wa_op(Asm& a, uint8_t op) { a.code.push_back(op); }

void wa_ops(Asm& a, std::initializer_list<uint8_t> ops) { a.code.insert(a.code.end(), ops.begin(), ops.end()); }

// The index of the LEB128 at code[at], or -1 when it does not end at end.
static int64_t uleb_at(const std::vector<uint8_t>& c, int64_t at, int64_t end) {
    uint64_t v = 0;
    int shift = 0;
    for (int64_t i = at; i < end && shift < 64; i++, shift += 7) {
        v |= uint64_t(c[size_t(i)] & 0x7F) << shift;
        if (!(c[size_t(i)] & 0x80)) return i + 1 == end ? int64_t(v) : -1;
    }
    return -1;
}

void wa_local(Asm& a, uint8_t opcode, uint32_t x) {
    Wasm_State& w = a.wasm;
    const int64_t len = code_pos(a);
    // A get of the local just set turns that set into a tee and writes nothing: 0x21 0x05 followed
    // by a get of 5 becomes 0x22 0x05. The set must be the last thing written, and must start in
    // this piece, since a block or loop may open between pieces and code inside it cannot take a
    // value pushed before it.
    if (opcode == WA_GET && w.set_end == len && w.set_start >= w.piece_start && w.set_start < len &&
        a.code[size_t(w.set_start)] == WA_SET && uleb_at(a.code, w.set_start + 1, len) == int64_t(x)) {
        a.code[size_t(w.set_start)] = WA_TEE;
        w.set_end = -1;
        w.stat_tee++;
        return;
    }
    const int64_t at = len;
    wa_op(a, opcode);
    wa_uleb(a.code, x);
    if (opcode == WA_SET) {
        w.set_start = at;
        w.set_end = code_pos(a);
    } else {
        w.set_end = -1;
    }
}

void wa_global_get(Asm& a, int64_t index) {
    CORE_CHECK(index >= 0, "native: wasm32 global %v", index);
    wa_op(a, 0x23);
    wa_uleb(a.code, uint64_t(index));
    a.wasm.set_end = -1;
}

void wa_i32_const(Asm& a, int32_t v) {
    wa_op(a, 0x41);
    wa_sleb(a.code, v);
}

void wa_i64_const(Asm& a, int64_t v) {
    wa_op(a, 0x42);
    wa_sleb(a.code, v);
}

void wa_memarg(Asm& a, uint8_t opcode, uint32_t align, uint32_t offset) {
    wa_op(a, opcode);
    wa_uleb(a.code, align);
    wa_uleb(a.code, offset);
}

void wa_simd(Asm& a, uint32_t opcode) {
    wa_op(a, 0xFD);
    wa_uleb(a.code, opcode);
}

void wa_simd_memarg(Asm& a, uint32_t opcode, uint32_t align, uint32_t offset) {
    wa_simd(a, opcode);
    wa_uleb(a.code, align);
    wa_uleb(a.code, offset);
}

void wa_shuffle(Asm& a, const uint8_t lanes[16]) {
    wa_simd(a, 0x0D);
    a.code.insert(a.code.end(), lanes, lanes + 16);
}

void wa_splat_i32(Asm& a, int32_t v) {
    wa_i32_const(a, v);
    wa_simd(a, 0x11);
}

void wa_call_label(Asm& a, Label label) {
    wa_op(a, 0x10);
    a.wasm.calls.push_back(Call_Fixup{code_pos(a), label});
    // A zero padded to five bytes, the longest form of a 32-bit index, so the real index can be
    // written over it without moving the code that follows. The fixup records where these bytes
    // start.
    wa_ops(a, {0x80, 0x80, 0x80, 0x80, 0x00});
}

void wa_call_indirect(Asm& a, int32_t type) {
    wa_op(a, 0x11);
    wa_uleb(a.code, uint64_t(type));
    wa_op(a, 0x00);
}

// Returns the index of an equal function type if one is already listed, so call sites of the same
// shape share it; otherwise appends a new one. A result of 0 means no result, as wasm_call passes
// it.
int32_t wa_type(Asm& a, const uint8_t* params, size_t count, uint8_t result) {
    CORE_CHECK(count <= 5, "native: wasm32 type arity");
    Func_Type t;
    for (size_t i = 0; i < count; i++) t.params[i] = params[i];
    t.count = uint8_t(count);
    t.result = result;
    auto& types = a.wasm.types;
    for (size_t k = 0; k < types.size(); k++)
        if (types[k] == t) return int32_t(k);
    types.push_back(t);
    return int32_t(types.size() - 1);
}

void wa_section(std::vector<uint8_t>& b, uint8_t id, const std::vector<uint8_t>& contents) {
    b.push_back(id);
    wa_uleb(b, contents.size());
    b.insert(b.end(), contents.begin(), contents.end());
}

uint32_t wa_ctx(const Asm& a) { return a.wasm.func_ctx_only ? 0 : WL_CTX; }

// ---------------------------------------------------------------------------
// Pieces.

void wa_flush(Asm& a) {
    Wasm_State& w = a.wasm;
    const int64_t len = code_pos(a);
    if (w.piece_start < len) w.pieces.push_back(Piece{PIECE_CODE, -1, w.piece_start, len});
    w.piece_start = len;
}

// Starts a fresh piece for the condition alone. Its code must leave one i32 on the stack, which
// wasm_finalize consumes with a br_if or an if placed right after the copied bytes.
void wa_cond_begin(Asm& a) { wa_flush(a); }

void wa_cond_end(Asm& a, Label label) {
    Wasm_State& w = a.wasm;
    w.pieces.push_back(Piece{PIECE_COND, label, w.piece_start, code_pos(a)});
    w.piece_start = code_pos(a);
    w.set_end = -1;
}

void wasm_bind(Asm& a, Label label) {
    Wasm_State& w = a.wasm;
    CORE_CHECK(w.in_func, "native: wasm32 bind outside a function");
    wa_flush(a);
    // A label's place is the index of its piece, kept in bind_map. Code offsets change when the
    // pieces are laid out, so labels gets a marker instead of one.
    a.labels[size_t(label)] = -2;
    w.bind_map[label] = int64_t(w.pieces.size());
    w.pieces.push_back(Piece{PIECE_LABEL, label, 0, 0});
}

void wasm_jmp(Asm& a, Label label) {
    CORE_CHECK(label >= 0 && size_t(label) < a.labels.size(), "native: label %v out of range", label);
    wa_flush(a);
    a.wasm.pieces.push_back(Piece{PIECE_JUMP, label, 0, 0});
}

// ---------------------------------------------------------------------------
// Field accesses.

void wasm_hold(Asm& a, std::vector<int32_t> offsets, uint64_t written) {
    CORE_CHECK(offsets.size() <= WL_HELD_MAX, "native: wasm32 holds %v words", offsets.size());
    for (size_t i = 0; i < offsets.size(); i++) {
        CORE_CHECK(offsets[i] >= 0 && offsets[i] % 4 == 0, "native: wasm32 held word %v", offsets[i]);
        for (size_t j = 0; j < i; j++) CORE_CHECK(offsets[j] != offsets[i], "native: wasm32 word held twice");
        CORE_CHECK(!(a.wasm_cycles >= 0 && (offsets[i] == a.wasm_cycles || offsets[i] == a.wasm_cycles + 4)),
                   "native: wasm32 holds the cycle counter's words");
    }
    // Parked until the next wasm_func_begin, because a function still open needs its own held list
    // for its remaining syncs and its local declarations. Bit i of written belongs to offsets[i]
    // and tells that the code stores to that word.
    a.wasm.held_next = std::move(offsets);
    a.wasm.held_written_next = written;
}

// Gives the local that holds the state word at offset, or -1 when the word is not held. The first
// four held words have consecutive locals from WL_HELD, the rest from WL_HELD_MORE, so index 5 is
// WL_HELD_MORE + 1. Only an exact word offset matches.
int64_t wa_held(const Asm& a, int32_t offset) {
    const std::vector<int32_t>& h = a.wasm.held;
    for (size_t i = 0; i < h.size(); i++)
        if (h[i] == offset) return i < 4 ? WL_HELD + i : WL_HELD_MORE + (i - 4);
    return -1;
}

void wa_state_load32(Asm& a, Reg r, int32_t offset) {
    if (const int64_t l = wa_held(a, offset); l >= 0) {
        wa_local(a, WA_GET, uint32_t(l));
    } else {
        wa_global_get(a, a.wasm.state_global);
        wa_memarg(a, 0x28, 2, uint32_t(offset));
    }
    wa_local(a, WA_SET, wl_reg(r));
}

void wa_state_store32(Asm& a, int32_t offset, Reg r) {
    if (const int64_t l = wa_held(a, offset); l >= 0) {
        // Undoes wa_held's mapping to get the word's index back. The check matters because
        // sync_held skips words not marked written: a store to one would stay in its local and be
        // lost at the next reload.
        const int64_t i = l < WL_HELD_MORE ? l - WL_HELD : 4 + (l - WL_HELD_MORE);
        CORE_CHECK(a.wasm.held_written >> i & 1, "native: wasm32 store to the held word %v, not marked written",
                   offset);
        wa_local(a, WA_GET, wl_reg(r));
        return wa_local(a, WA_SET, uint32_t(l));
    }
    wa_global_get(a, a.wasm.state_global);
    wa_local(a, WA_GET, wl_reg(r));
    wa_memarg(a, 0x36, 2, uint32_t(offset));
}

// A word of a doubleword: its local, or the record.
static void word_u64(Asm& a, int32_t offset) {
    if (const int64_t l = wa_held(a, offset); l >= 0) {
        wa_local(a, WA_GET, uint32_t(l));
    } else {
        wa_global_get(a, a.wasm.state_global);
        wa_memarg(a, 0x28, 2, uint32_t(offset));
    }
    wa_op(a, 0xAD);  // i64.extend_i32_u
}

void wa_state_load64(Asm& a, int32_t offset) {
    // One i64 load serves only when neither half is held. Otherwise the halves are fetched apart,
    // each from its local or the record, and joined as low | high << 32: words 1 and 2 give
    // 0x200000001.
    if (wa_held(a, offset) < 0 && wa_held(a, offset + 4) < 0) {
        wa_global_get(a, a.wasm.state_global);
        return wa_memarg(a, 0x29, 3, uint32_t(offset));
    }
    word_u64(a, offset);
    word_u64(a, offset + 4);
    wa_i64_const(a, 32);
    wa_ops(a, {0x86, 0x84});  // i64.shl, i64.or
}

void wasm_imp_ldst(Asm& a, Reg r, std::string_view name, bool store, int32_t offset, Width width, bool is_signed) {
    CORE_CHECK(width == Width::B16 || width == Width::B32, "native: import field width");
    // The import's global supplies the base address, so the held words play no part here.
    // is_signed matters only to a 16-bit load, which has to fill the upper half of the local.
    wa_global_get(a, imp(a, name));
    const bool w16 = width == Width::B16;
    if (store) {
        wa_local(a, WA_GET, wl_reg(r));
        wa_memarg(a, w16 ? 0x3B : 0x36, w16 ? 1 : 2, uint32_t(offset));
    } else {
        wa_memarg(a, w16 ? (is_signed ? 0x2E : 0x2F) : 0x28, w16 ? 1 : 2, uint32_t(offset));
        wa_local(a, WA_SET, wl_reg(r));
    }
}

void wa_vec_ldst(Asm& a, Vreg v, int32_t offset, bool store, std::string_view name) {
    // A vector access to the state record goes past the held locals. Newer words in the 16 bytes
    // are written out before a load, and after a store the locals are read again, so neither side
    // works on old data.
    if (name.empty() && !store) wasm_cache_sync_range(a, offset, 16, true);
    wa_global_get(a, name.empty() ? a.wasm.state_global : imp(a, name));
    if (store) {
        wa_local(a, WA_GET, wl_vreg(v));
        wa_simd_memarg(a, 0x0B, 4, uint32_t(offset));
        if (name.empty()) wasm_cache_sync_range(a, offset, 16, false);
    } else {
        wa_simd_memarg(a, 0x00, 4, uint32_t(offset));
        wa_local(a, WA_SET, wl_vreg(v));
    }
}

// ---------------------------------------------------------------------------
// The function frame.

void wasm_cache_sync_cycles(Asm& a, bool store) {
    if (a.wasm.in_func && a.wasm_cycles >= 0) sync_cycles(a, store);
}

static void sync_cycles(Asm& a, bool store) {
    wa_global_get(a, a.wasm.state_global);
    if (store) {
        wa_local(a, WA_GET, WL_CYCLES);
        wa_memarg(a, 0x37, 3, uint32_t(a.wasm_cycles));
    } else {
        wa_memarg(a, 0x29, 3, uint32_t(a.wasm_cycles));
        wa_local(a, WA_SET, WL_CYCLES);
    }
}

static void sync_held(Asm& a, size_t i, bool store) {
    // A word the code never stores to is current in the record.
    if (store && !(a.wasm.held_written >> i & 1)) return;
    const int32_t offset = a.wasm.held[i];
    const uint32_t l = uint32_t(wa_held(a, offset));
    wa_global_get(a, a.wasm.state_global);
    if (store) {
        wa_local(a, WA_GET, l);
        wa_memarg(a, 0x36, 2, uint32_t(offset));
    } else {
        wa_memarg(a, 0x28, 2, uint32_t(offset));
        wa_local(a, WA_SET, l);
    }
}

// Brings record and locals in line: store before code that reads the record directly, load after
// code that may have changed it. Outside a function it emits nothing.
void wasm_cache_sync(Asm& a, bool store) {
    if (!a.wasm.in_func) return;
    if (a.wasm_cycles >= 0) sync_cycles(a, store);
    for (size_t i = 0; i < a.wasm.held.size(); i++) sync_held(a, i, store);
}

void wasm_cache_sync_range(Asm& a, int32_t offset, int32_t length, bool store) {
    if (!a.wasm.in_func) return;
    // Half-open overlap test, with the end in 64 bits so the sum cannot wrap. With offset 16 and
    // length 16, a held word at 28 is synced and one at 32 is not; the counter counts as 8 bytes
    // wide.
    const int64_t end = int64_t(offset) + length;
    if (a.wasm_cycles >= 0 && a.wasm_cycles < end && a.wasm_cycles + 8 > offset) sync_cycles(a, store);
    for (size_t i = 0; i < a.wasm.held.size(); i++)
        if (a.wasm.held[i] < end && a.wasm.held[i] + 4 > offset) sync_held(a, i, store);
}

int64_t wasm_func_begin(Asm& a, std::string_view state_name) {
    Wasm_State& w = a.wasm;
    // The previous function is laid out only now. This must precede the changes to held and
    // func_ctx_only below, from which its local declarations and signature are built.
    if (w.in_func) wasm_finalize(a);
    a.state_name = std::string(state_name);
    w.state_global = imp(a, state_name);
    a.exit_label = new_label(a);
    const int64_t index = w.func_count++;
    w.held = std::move(w.held_next);
    w.held_next.clear();
    w.held_written = w.held_written_next;
    w.held_written_next = 0;
    w.sext_regs = 0;
    w.in_func = true;
    w.func_ctx_only = a.ctx_only;
    w.piece_start = code_pos(a);
    w.set_end = -1;
    a.func_open = true;
    // Comes last, as it emits nothing unless in_func is set and needs this function's state global
    // and held list. The loads fall in the first piece, ahead of any label, so a backward branch
    // does not repeat them.
    wasm_cache_sync(a, false);
    return index;
}

void wasm_func_end(Asm& a) {
    CORE_CHECK(a.wasm.in_func, "native: wasm32 func_end outside a function");
    // Nothing lays out cold paths on wasm32: every path is structured code.
    CORE_CHECK(a.cold.empty(), "native: a cold path on wasm32");
    a.func_open = false;
    // Jumps to exit_label meet here, so the write-back below covers them as well as code that
    // falls through to the end. A path that returns on its own, as in inline_call, has to write
    // back first.
    bind(a, a.exit_label);
    wasm_cache_sync(a, true);
    wa_op(a, 0x0F);
}

void wasm_set_sigs(Asm& a) {
    a.wasm.sigs.clear();
    a.wasm.sig_map.clear();
    for (const Import_Proc& p : IMPORT_PROCS) a.wasm.sigs.push_back(Wasm_Sig{std::string(p.name), p.args, p.result});
}

void wasm_call(Asm& a, std::string_view name, std::initializer_list<Reg> args) {
    Wasm_State& w = a.wasm;
    const int64_t e = imp(a, name);
    if (w.sig_map.empty())
        for (size_t i = 0; i < w.sigs.size(); i++) w.sig_map.emplace(w.sigs[i].name, int32_t(i));
    auto it = w.sig_map.find(std::string(name));
    CORE_CHECK(it != w.sig_map.end(), "native: wasm32 call of %s, which has no signature", std::string(name).c_str());
    const Wasm_Sig& sig = w.sigs[size_t(it->second)];
    CORE_CHECK(args.size() == sig.args, "native: wasm32 call of %s with %d arguments; its signature has %d",
               std::string(name).c_str(), int(args.size()), int(sig.args));
    static constexpr uint8_t I32S[4] = {WA_I32, WA_I32, WA_I32, WA_I32};
    const int32_t type = wa_type(a, I32S, args.size() + 1, sig.result ? WA_I32 : 0);
    for (Reg r : args) wa_local(a, WA_GET, wl_reg(r));
    wa_local(a, WA_GET, wa_ctx(a));
    // The table index goes last, since call_indirect pops it from the top of the stack, above the
    // arguments.
    wa_global_get(a, e);
    wa_call_indirect(a, type);
    if (sig.result) wa_local(a, WA_SET, wl_reg(Reg::A));
}

// The memory routines read and write only guest memory, the register their
// second argument names (whose words the memory layer writes back and
// reloads around the access) and, for I/O, the cycle counter: their calls
// leave the held words in their locals.
static bool memory_routine(std::string_view name) {
    static constexpr std::string_view WIDE[] = {"ps2.ld",  "ps2.sd",  "ps2.lq",  "ps2.sq",  "ps2.lqc2",
                                                "ps2.sqc2", "ps2.lwl", "ps2.lwr", "ps2.ldl", "ps2.ldr",
                                                "ps2.swl", "ps2.swr", "ps2.sdl", "ps2.sdr"};
    // A prefix match: a new procedure whose name starts this way is taken to leave the held words
    // alone, and wasm_call_leave will not sync them around it.
    if (name.starts_with("ps2.rd") || name.starts_with("ps2.wr")) return true;
    for (std::string_view w : WIDE)
        if (name == w) return true;
    return false;
}

void wasm_call_leave(Asm& a, std::string_view name, std::initializer_list<Reg> args) {
    // Other procedures are treated as able to read or change the whole record, so everything goes
    // out before the call and comes back after it; memory routines get only the counter.
    const bool all = !memory_routine(name);
    if (all) wasm_cache_sync(a, true);
    else if (a.wasm_cycles >= 0 && a.wasm.in_func) sync_cycles(a, true);
    wasm_call(a, name, args);
    if (all) wasm_cache_sync(a, false);
    else if (a.wasm_cycles >= 0 && a.wasm.in_func) sync_cycles(a, false);
}

void entry_pc(Asm& a) {
    CORE_CHECK(a.arch == wasm32, "native: entry_pc off wasm32");
    CORE_CHECK(!a.wasm.func_ctx_only, "native: entry_pc in a ctx_only function");
    wa_local(a, WA_GET, WL_PC);
    wa_local(a, WA_SET, wl_reg(Reg::T));
}

// Makes the routine on first use; a second configuration in one file would
// need a second routine, which the module does not have.
static void use_routine(Asm& a, Routine& r, const char* two) {
    if (!r.present) {
        r.config = Routine_Config{};
        r.label = new_label(a);
        r.present = true;
    }
    CORE_CHECK(r.config == Routine_Config{}, "%s", two);
}

void inline_call(Asm& a, uint32_t return_pc, Label label) {
    CORE_CHECK(a.arch == wasm32, "native: inline_call is wasm32's");
    CORE_CHECK(!a.wasm.func_ctx_only, "native: wasm32 inline_call under ctx_only");
    use_routine(a, a.wasm.call_routine, "native: wasm32 inline_call with two routines");
    wasm_cache_sync(a, true);
    wa_local(a, WA_GET, wl_reg(Reg::T));
    wa_i32_const(a, int32_t(return_pc));
    wa_local(a, WA_GET, WL_CTX);
    wa_call_label(a, a.wasm.call_routine.label);
    // Tests the routine's result. Zero returns at once without passing exit_label, which works
    // because the record was written above and the locals have not changed since. Nonzero goes on
    // to reload the locals and continue at label.
    wa_ops(a, {0x45, 0x04, 0x40, 0x0F, 0x0B});
    wasm_cache_sync(a, false);
    jmp(a, label);
}

void inline_jump(Asm& a) {
    CORE_CHECK(a.arch == wasm32, "native: inline_jump is wasm32's");
    CORE_CHECK(!a.wasm.func_ctx_only, "native: wasm32 inline_jump under ctx_only");
    use_routine(a, a.wasm.jump_routine, "native: wasm32 inline_jump with two routines");
    wasm_cache_sync(a, true);
    wa_local(a, WA_GET, wl_reg(Reg::T));
    wa_local(a, WA_GET, WL_CTX);
    wa_call_label(a, a.wasm.jump_routine.label);
    // The function ends here, so the locals need no reload after the call.
    wa_op(a, 0x0F);
}

// ---------------------------------------------------------------------------
// Scalar and state-field operations.

static constexpr uint8_t ALU_OP[ALU_COUNT] = {0x6A, 0x6B, 0x71, 0x72, 0x73, 0x74, 0x76, 0x75};
// Both tables are indexed by the enum's value, so their order must follow Alu and Cond. The range
// checks in alu_op and cond_op guard the index, not the order.
static constexpr uint8_t COND_OP[COND_COUNT] = {0x46, 0x47, 0x48, 0x4E, 0x4C, 0x4A, 0x49, 0x4F};

static uint8_t alu_op(Alu kind) {
    CORE_CHECK(uint8_t(kind) < ALU_COUNT, "native: Alu %v out of range", uint8_t(kind));
    return ALU_OP[uint8_t(kind)];
}

static uint8_t cond_op(Cond cc) {
    CORE_CHECK(uint8_t(cc) < COND_COUNT, "native: Cond %v out of range", uint8_t(cc));
    return COND_OP[uint8_t(cc)];
}

void wasm_mov(Asm& a, Reg dst, Reg src) {
    if (dst == src) return;
    wa_local(a, WA_GET, wl_reg(src));
    wa_local(a, WA_SET, wl_reg(dst));
}

void wasm_mov_imm(Asm& a, Reg dst, uint32_t imm) {
    wa_i32_const(a, int32_t(imm));
    wa_local(a, WA_SET, wl_reg(dst));
}

void wasm_alu(Asm& a, Alu kind, Reg dst, Reg src) {
    const uint8_t op = alu_op(kind);
    wa_local(a, WA_GET, wl_reg(dst));
    wa_local(a, WA_GET, wl_reg(src));
    wa_op(a, op);
    wa_local(a, WA_SET, wl_reg(dst));
}

void wasm_alu_imm(Asm& a, Alu kind, Reg dst, uint32_t imm) {
    const uint8_t op = alu_op(kind);
    wa_local(a, WA_GET, wl_reg(dst));
    wa_i32_const(a, int32_t(imm));
    wa_op(a, op);
    wa_local(a, WA_SET, wl_reg(dst));
}

void wasm_cond(Asm& a, Cond cc, Reg x, Reg y) {
    const uint8_t op = cond_op(cc);
    wa_local(a, WA_GET, wl_reg(x));
    wa_local(a, WA_GET, wl_reg(y));
    wa_op(a, op);
    wa_local(a, WA_SET, wl_reg(x));
}

void wasm_state_load32(Asm& a, Reg dst, int32_t offset) {
    // The counter's words are taken from WL_CYCLES, which may be ahead of the record. With the
    // counter at 0x100000005, the first offset gives 5 and the one four bytes on gives 1, by way
    // of the shift.
    if (a.wasm_cycles >= 0 && (offset == a.wasm_cycles || offset == a.wasm_cycles + 4)) {
        wa_local(a, WA_GET, WL_CYCLES);
        if (offset != a.wasm_cycles) {
            wa_i64_const(a, 32);
            wa_op(a, 0x88);
        }
        wa_op(a, 0xA7);
        wa_local(a, WA_SET, wl_reg(dst));
        return;
    }
    wa_state_load32(a, dst, offset);
}

void wasm_state_store_imm(Asm& a, int32_t offset, uint32_t imm) {
    // Reg C is overwritten with the constant, so it must hold nothing still needed.
    wasm_mov_imm(a, Reg::C, imm);
    wa_state_store32(a, offset, Reg::C);
}

void wasm_state_add64(Asm& a, int32_t offset, uint32_t imm, bool sub) {
    CORE_CHECK(wa_held(a, offset) < 0 && wa_held(a, offset + 4) < 0, "native: add64 of a held word");
    const uint8_t op = sub ? 0x7D : 0x7C;
    if (offset == a.wasm_cycles) {
        wa_local(a, WA_GET, WL_CYCLES);
        // imm is widened unsigned: 0xFFFFFFFF adds 4294967295, not -1. Subtracting takes the sub
        // flag.
        wa_i64_const(a, int64_t(imm));
        wa_op(a, op);
        wa_local(a, WA_SET, WL_CYCLES);
        return;
    }
    // Pushed twice: the load uses up the upper address, and the final store takes the lower one
    // together with the sum.
    wa_global_get(a, a.wasm.state_global);
    wa_global_get(a, a.wasm.state_global);
    wa_memarg(a, 0x29, 3, uint32_t(offset));
    wa_i64_const(a, int64_t(imm));
    wa_op(a, op);
    wa_memarg(a, 0x37, 3, uint32_t(offset));
}

// ---------------------------------------------------------------------------
// Branches.

void wasm_br_zero(Asm& a, Reg reg, Label label, bool nonzero) {
    wa_cond_begin(a);
    wa_local(a, WA_GET, wl_reg(reg));
    if (!nonzero) wa_op(a, 0x45);
    wa_cond_end(a, label);
}

void wasm_br_cmp_imm(Asm& a, Cond cc, Reg reg, uint32_t imm, Label label) {
    const uint8_t op = cond_op(cc);
    wa_cond_begin(a);
    wa_local(a, WA_GET, wl_reg(reg));
    wa_i32_const(a, int32_t(imm));
    wa_op(a, op);
    wa_cond_end(a, label);
}

void wasm_br_event(Asm& a, bool before, Label label) {
    wa_cond_begin(a);
    // Uses the local when it mirrors this very field, as the record's copy may be behind between
    // syncs. The compare is unsigned: with before set the branch is taken while the counter is
    // below the event's value, otherwise from equality upward.
    if (a.wasm_cycles == CYCLES_FIELD) {
        wa_local(a, WA_GET, WL_CYCLES);
    } else {
        wa_global_get(a, a.wasm.state_global);
        wa_memarg(a, 0x29, 3, uint32_t(CYCLES_FIELD));
    }
    wa_global_get(a, a.wasm.state_global);
    wa_memarg(a, 0x29, 3, uint32_t(NEXT_EVENT_FIELD));
    wa_op(a, before ? 0x54 : 0x5A);  // i64.lt_u, i64.ge_u
    wa_cond_end(a, label);
}

// ---------------------------------------------------------------------------
// Float and wide arithmetic on the i32 locals.

void wasm_float_op(Asm& a, Vop kind, Reg dst, Reg src) {
    // Kinds other than Fsub, Fmul and Fdiv fall through to the add. The locals hold the float's
    // bits as an i32, hence the reinterpret on both sides of the operation.
    const uint8_t op = kind == Vop::Fsub ? 0x93 : kind == Vop::Fmul ? 0x94 : kind == Vop::Fdiv ? 0x95 : 0x92;
    wa_local(a, WA_GET, wl_reg(dst));
    wa_op(a, 0xBE);
    wa_local(a, WA_GET, wl_reg(src));
    wa_ops(a, {0xBE, op, 0xBC});
    wa_local(a, WA_SET, wl_reg(dst));
}

void wasm_float_sqrt(Asm& a) {
    wa_local(a, WA_GET, 2);
    wa_ops(a, {0xBE, 0x91, 0xBC});
    wa_local(a, WA_SET, 2);
}

void wasm_float_from_int(Asm& a) {
    wa_local(a, WA_GET, 2);
    wa_ops(a, {0xB2, 0xBC});
    wa_local(a, WA_SET, 2);
}

void wasm_float_to_int(Asm& a) {
    wa_local(a, WA_GET, 2);
    wa_ops(a, {0xBE, 0xFC, 0x00});
    // The saturating truncation gives INT32_MAX for large inputs and 0 for NaN; the select
    // replaces both by INT32_MIN. It keeps the truncated value only if the input is below 2^31, a
    // compare that NaN fails. So 3e9 gives INT32_MIN, and -3e9 does too, by saturation.
    wa_i32_const(a, INT32_MIN);
    wa_local(a, WA_GET, 2);
    wa_ops(a, {0xBE, 0x43, 0x00, 0x00, 0x00, 0x4F, 0x5D, 0x1B});
    wa_local(a, WA_SET, 2);
}

// Pushes the i64 product of Reg A and Reg B.
static void product(Asm& a, bool is_signed) {
    // The extension decides the high word: 0xFFFFFFFF times 2 is -2 signed, with high word
    // 0xFFFFFFFF, but 0x1FFFFFFFE unsigned, with high word 1.
    const uint8_t ext = is_signed ? 0xAC : 0xAD;
    wa_local(a, WA_GET, 2);
    wa_op(a, ext);
    wa_local(a, WA_GET, 3);
    wa_ops(a, {ext, 0x7E});
}

void wasm_mul_wide(Asm& a, bool is_signed, int32_t lo, int32_t hi) {
    product(a, is_signed);
    wa_local(a, WA_SET, WL_STUB);
    wa_global_get(a, a.wasm.state_global);
    wa_local(a, WA_GET, WL_STUB);
    wa_memarg(a, 0x3E, 2, uint32_t(lo));
    wa_global_get(a, a.wasm.state_global);
    wa_local(a, WA_GET, WL_STUB);
    wa_i64_const(a, 32);
    wa_op(a, 0x88);
    wa_memarg(a, 0x3E, 2, uint32_t(hi));
}

// Takes an i64 from the stack, puts its low word in Reg A and leaves the high word on the stack as
// an i32 for the caller to place. WL_STUB is overwritten.
void wa_split64(Asm& a) {
    wa_local(a, WA_TEE, WL_STUB);
    wa_op(a, 0xA7);
    wa_local(a, WA_SET, wl_reg(Reg::A));
    wa_local(a, WA_GET, WL_STUB);
    wa_i64_const(a, 32);
    wa_ops(a, {0x88, 0xA7});
}

void wasm_mul_words(Asm& a, bool is_signed) {
    product(a, is_signed);
    wa_split64(a);
    wa_local(a, WA_SET, wl_reg(Reg::C));
}

void wasm_div_wide(Asm& a, bool is_signed, int32_t lo, int32_t hi) {
    // The first pass stores the quotient to lo, the second the remainder to hi, both from the
    // unchanged locals. The wasm instructions trap on a zero divisor and on a signed INT32_MIN /
    // -1, so such operands must be branched around before this.
    for (int k = 0; k < 2; k++) {
        wa_global_get(a, a.wasm.state_global);
        wa_local(a, WA_GET, 2);
        wa_local(a, WA_GET, 3);
        wa_op(a, k == 0 ? (is_signed ? 0x6D : 0x6E) : (is_signed ? 0x6F : 0x70));
        wa_memarg(a, 0x36, 2, uint32_t(k == 0 ? lo : hi));
    }
}

}  // namespace recomp::native
