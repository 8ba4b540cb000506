// The target-neutral half of the assembler: the Asm set-up, the code buffer,
// labels and their patch rules, the import table with the state bias and the
// pinned import, the function frame's order of steps, cold paths, exits, the
// event poll and the program-counter dispatch. The x86-64 encodings live in
// x64.cpp.
#include <algorithm>
#include <cstring>

#include "recomp/native/native_a64.h"
#include "recomp/native/native_internal.h"
#include "recomp/native/native_wasm.h"
#include "recomp/native/native_x64.h"

namespace recomp::native {

const char* arch_name(int32_t arch) {
    switch (arch) {
    case x64_sysv: return "x64_sysv";
    case x64_win: return "x64_win";
    case arm64: return "arm64";
    case wasm32: return "wasm32";
    }
    return "an unknown target";
}

bool is_x64(const Asm& a) { return a.arch == x64_sysv || a.arch == x64_win; }

void asm_init(Asm& a, int32_t arch) {
    a = Asm{};
    a.arch = arch;
    a.wide = arch == x64_sysv;
    a.near_state = arch == x64_sysv ? "cpu.state" : "";
    a.wasm_cycles = arch == wasm32 ? 0 : -1;
    state_bias(a, "cpu.state+120");
}

// ---------------------------------------------------------------------------
// Code buffer.

void emit8(Asm& a, uint8_t byte) { a.code.push_back(byte); }

void emit32(Asm& a, uint32_t v) {
    const uint8_t b[4] = {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
    a.code.insert(a.code.end(), b, b + 4);
}

uint32_t code_get32(const Asm& a, int64_t at) {
    CORE_CHECK(at >= 0 && uint64_t(at) + 4 <= a.code.size(), "native: code position %v outside the code", at);
    const uint8_t* p = a.code.data() + at;
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

void code_put32(Asm& a, int64_t at, uint32_t v) {
    CORE_CHECK(at >= 0 && uint64_t(at) + 4 <= a.code.size(), "native: code position %v outside the code", at);
    uint8_t* p = a.code.data() + at;
    p[0] = uint8_t(v), p[1] = uint8_t(v >> 8), p[2] = uint8_t(v >> 16), p[3] = uint8_t(v >> 24);
}

int64_t code_pos(const Asm& a) { return int64_t(a.code.size()); }

// ---------------------------------------------------------------------------
// Labels and branches.

Label new_label(Asm& a) {
    CORE_CHECK(a.labels.size() < size_t(INT32_MAX), "native: too many labels");
    a.labels.push_back(-1);
    return Label(a.labels.size() - 1);
}

static int64_t& label_entry(Asm& a, int64_t label) {
    CORE_CHECK(label >= 0 && uint64_t(label) < a.labels.size(), "native: label %v out of range", label);
    return a.labels[size_t(label)];
}

void bind(Asm& a, Label label) {
    int64_t& entry = label_entry(a, label);
    CORE_CHECK(entry == -1, "native: label bound twice");
    // A label is a join point: what rdx held on one path is unknown on another.
    a.imp_in_reg = 0;
    if (a.arch == wasm32) return wasm_bind(a, label);
    entry = code_pos(a);
}

void align_code(Asm& a) {
    a.imp_in_reg = 0;
    if (is_x64(a)) {
        a.aligns.push_back(code_pos(a));
        while (a.code.size() % 16) emit8(a, 0xCC);
    } else if (a.arch == arm64) {
        // A byte of another target's form in AArch64 code would shift every
        // word after it: stop rather than pad forever.
        CORE_CHECK(a.code.size() % 4 == 0, "native: AArch64 code off its word grid");
        while (a.code.size() % 16) emit32(a, 0xD503201F);
    } else {
        CORE_STOP("native: align_code on %s", arch_name(a.arch));
    }
}

void jump(Asm& a, int cc, Label label) {
    CORE_CHECK(cc >= -1 && cc <= 15, "native: condition nibble %v", cc);
    label_entry(a, label);
    uint8_t kind;
    if (cc < 0) {
        emit8(a, 0xE9);
        kind = BRANCH_JMP;
    } else {
        emit8(a, 0x0F);
        emit8(a, uint8_t(0x80 | cc));
        kind = BRANCH_JCC;
    }
    a.branches.push_back(Branch{code_pos(a), label, kind});
    emit32(a, 0);
}

void patch(Asm& a, const Branch& b, int64_t target) {
    const int64_t at = b.at;
    switch (b.kind) {
    case BRANCH_REL32:
    case BRANCH_JMP:
    case BRANCH_JCC: {
        const int64_t rel = target - (at + 4);
        CORE_CHECK(rel >= INT32_MIN && rel <= INT32_MAX, "native: rel32 out of range");
        code_put32(a, at, uint32_t(int32_t(rel)));
        return;
    }
    case BRANCH_SHORT: {
        const int64_t rel = target - (at + 1);
        CORE_CHECK(rel >= -128 && rel <= 127, "native: short jump out of range");
        CORE_CHECK(at >= 0 && uint64_t(at) < a.code.size(), "native: code position %v outside the code", at);
        a.code[size_t(at)] = uint8_t(int8_t(rel));
        return;
    }
    case BRANCH_A64_B: {
        const int64_t d = target - at;
        CORE_CHECK(d >= -(int64_t(1) << 27) && d <= (int64_t(1) << 27) - 4,
                   "native: branch out of range (+-128 MiB) at %d to %d, code %d bytes", at, target, code_pos(a));
        code_put32(a, at, code_get32(a, at) | (uint32_t(d / 4) & 0x3FFFFFF));
        return;
    }
    case BRANCH_A64_19: {
        const int64_t d = target - at;
        CORE_CHECK(d >= -(int64_t(1) << 20) && d <= (int64_t(1) << 20) - 4, "native: branch out of range");
        code_put32(a, at, code_get32(a, at) | ((uint32_t(d / 4) << 5) & 0xFFFFE0));
        return;
    }
    case BRANCH_A64_ADRP: {
        const int64_t d = (target >> 12) - (at >> 12);
        CORE_CHECK(d >= -(int64_t(1) << 20) && d <= (int64_t(1) << 20) - 1, "native: import out of range");
        const uint32_t du = uint32_t(d);
        code_put32(a, at, code_get32(a, at) | (du & 3) << 29 | ((du >> 2) & 0x7FFFF) << 5);
        code_put32(a, at + 4, code_get32(a, at + 4) | (uint32_t(target) & 0xFF8) << 7);
        return;
    }
    }
    CORE_STOP("native: branch kind %v", b.kind);
}

int cond_cc(Cond cc) {
    static constexpr uint8_t nibble[COND_COUNT] = {4, 5, 0xC, 0xD, 0xE, 0xF, 2, 3};
    CORE_CHECK(uint8_t(cc) < COND_COUNT, "native: Cond %v out of range", uint8_t(cc));
    return nibble[uint8_t(cc)];
}

// ---------------------------------------------------------------------------
// Imports, the state bias and the pinned import.

int64_t imp(Asm& a, std::string_view name) {
    auto it = a.imp_map.find(std::string(name));
    if (it != a.imp_map.end()) return it->second;
    const int64_t index = int64_t(a.imp_names.size());
    a.imp_names.emplace_back(name);
    a.imp_map.emplace(std::string(name), index);
    return index;
}

int64_t imp_biased(Asm& a, std::string_view name) {
    if (a.state_bias != 0 && name == a.state_import) {
        a.bias = a.state_bias;
        return imp(a, a.state_biased);
    }
    a.bias = 0;
    return imp(a, name);
}

// The N of a "+N" suffix: a decimal integer from 1 to 0x7FFFFFFF, else -1.
static int64_t parse_bias(std::string_view text) {
    if (text.empty() || text.size() > 10) return -1;
    int64_t n = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return -1;
        n = n * 10 + (c - '0');
    }
    return n >= 1 && n <= INT32_MAX ? n : -1;
}

void state_bias(Asm& a, std::string_view biased_name) {
    const size_t plus = biased_name.rfind('+');
    CORE_CHECK(plus != std::string_view::npos && plus > 0, "native: state bias");
    const int64_t n = parse_bias(biased_name.substr(plus + 1));
    CORE_CHECK(n > 0, "native: state bias");
    a.state_import = std::string(biased_name.substr(0, plus));
    a.state_biased = std::string(biased_name);
    a.state_bias = int32_t(n);
}

void pin_import(Asm& a, std::string_view name) {
    a.pin_name = std::string(name);
    a.pin_biased.clear();
    a.pin_bias = 0;
    const size_t plus = name.rfind('+');
    if (plus == std::string_view::npos) return;
    a.pin_name = std::string(name.substr(0, plus));
    if (!is_x64(a)) return;
    const int64_t n = parse_bias(name.substr(plus + 1));
    CORE_CHECK(n > 0 && plus > 0, "native: pin bias");
    a.pin_biased = std::string(name);
    a.pin_bias = int32_t(n);
}

// ---------------------------------------------------------------------------
// Cached state fields. Only a wide Asm holds any, and building them is the
// x64_sysv back end's; a narrow Asm always has none, so the syncs emit nothing.

static constexpr int CACHE_REG[CACHED_MAX] = {RSI, RDI, R8, R9};

void set_cached(Asm& a, std::span<const uint32_t> offsets) {
    CORE_CHECK(a.wide && offsets.size() <= CACHED_MAX, "native: set_cached");
    for (size_t i = 0; i < offsets.size(); i++)
        CORE_CHECK(offsets[i] % 8 == 0 && (i == 0 || offsets[i] > offsets[i - 1]), "native: cached field offsets");
    if (!offsets.empty()) NATIVE_NOT_BUILT(a, "cached state fields");
    for (int i = 0; i < CACHED_MAX; i++) a.cached_reg[i] = int8_t(CACHE_REG[i]);
    a.cached_count = 0;
    a.set = 0;
}

int x64_cache_reg(int i) {
    CORE_CHECK(i >= 0 && i < CACHED_MAX, "native: cached field %v out of range", i);
    return CACHE_REG[i];
}

void cache_move(Asm& a, int reg, int32_t offset, bool store) {
    a.cache_raw = true;
    if (a.arch == arm64) ldst(a, store ? 0xF9000000 : 0xF9400000, reg, offset, 8);  // STR | LDR Xreg
    else op_state(a, 1, store ? 0x89 : 0x8B, reg, offset, RBX);
    a.cache_raw = false;
}

static void cache_one(Asm& a, int i, bool store) { cache_move(a, a.cached_reg[i], int32_t(a.cached[i]), store); }

void cache_fields(Asm& a, std::span<const std::pair<int32_t, int8_t>> fields) {
    // Only the x86-64 and AArch64 targets keep guest registers in host
    // registers; the others pass the empty list.
    CORE_CHECK((is_x64(a) || a.arch == arm64 || fields.empty()) &&
                   fields.size() <= size_t(a.arch == arm64 ? A64_CACHE_SLOTS : CACHE_SLOTS),
               "native: cache_fields");
    std::string key;
    for (size_t i = 0; i < fields.size(); i++) {
        const auto [offset, reg] = fields[i];
        CORE_CHECK(offset % 8 == 0 && (i == 0 || offset > fields[i - 1].first), "native: cached field offsets");
        // rbp is free for caching where the prologue saves it: the stubs
        // address the code-page table through its import slot. r12 is free
        // because the context argument lives in the frame.
        // AArch64 takes registers that no emitted code uses as scratch:
        // every runtime call writes them back and reloads them; x25-x28 only
        // in a function whose frame saves them.
        if (a.arch == arm64)
            CORE_CHECK((reg >= 4 && reg <= 8) || reg == 14 || reg == 15 || (reg >= 25 && reg <= 28 && a.a64_high),
                       "native: cache register %v", reg);
        else
            CORE_CHECK(reg == RSI || reg == RDI || reg == R8 || reg == R9 || reg == R12 || reg == R14 ||
                           (reg == RBP && !a.ram_import.empty()),
                       "native: cache register %v", reg);
        a.cached[i] = uint32_t(offset);
        a.cached_reg[i] = reg;
        key.append(reinterpret_cast<const char*>(&offset), 4);
        key.push_back(char(reg));
    }
    a.cached_count = int(fields.size());
    if (fields.empty()) {
        a.set = 0;
        return;
    }
    auto it = a.set_map.find(key);
    if (it == a.set_map.end()) {
        CORE_CHECK(a.set_list.size() < size_t(SET_MAX), "native: more than %v field sets", SET_MAX);
        if (a.set_list.empty()) a.set_tables[0] = new_label(a), a.set_tables[1] = new_label(a);
        a.set_list.emplace_back(fields.begin(), fields.end());
        it = a.set_map.emplace(key, int(a.set_list.size())).first;
    }
    a.set = it->second;
}

int cached_field_reg(const Asm& a, int32_t offset) {
    for (int i = 0; i < a.cached_count; i++)
        if (int32_t(a.cached[i]) == offset) return a.cached_reg[i];
    return -1;
}

// One routine of SET_ROUTINE_BYTES per set, in set order after set 0's bare
// ret (a stub shared with a function without cached fields calls it too):
// the stores of its fields (table 0) or their loads (table 1), then ret.
void emit_set_tables(Asm& a) {
    // An AArch64 stub writes its set back in its own body (a64_emit_slow).
    if (a.set_list.empty() || a.arch == arm64) return;
    a.bias = a.state_bias;
    a.cache_raw = true;
    for (int which = 0; which < 2; which++) {
        align_code(a);
        bind(a, a.set_tables[which]);
        emit8(a, 0xC3);  // set 0: no fields
        for (int i = 1; i < SET_ROUTINE_BYTES; i++) emit8(a, 0xCC);
        for (const auto& set : a.set_list) {
            const int64_t start = code_pos(a);
            for (const auto& [offset, reg] : set) op_state(a, 1, which == 0 ? 0x89 : 0x8B, reg, offset, RBX);
            emit8(a, 0xC3);
            CORE_CHECK(code_pos(a) - start <= SET_ROUTINE_BYTES, "native: a field-set routine too long");
            while (code_pos(a) - start < SET_ROUTINE_BYTES) emit8(a, 0xCC);
        }
    }
    a.cache_raw = false;
}

void cache_sync(Asm& a, bool store) {
    if (a.arch == wasm32) return wasm_cache_sync(a, store);
    for (int i = 0; i < a.cached_count; i++) cache_one(a, i, store);
    if (a.arch == arm64 && !store && a.a64_tick) load_imp(a, A64_TICK, imp(a, "ps2.spin_tick"));
}

void cache_sync_range(Asm& a, int32_t offset, int32_t length, bool store) {
    if (a.arch == wasm32) return wasm_cache_sync_range(a, offset, length, store);
    for (int i = 0; i < a.cached_count; i++) {
        const int64_t f = a.cached[i];
        if (f < int64_t(offset) + length && f + 8 > offset) cache_one(a, i, store);
    }
}

// ---------------------------------------------------------------------------
// Function frame.

int64_t func_begin(Asm& a, std::string_view state_name, bool round_zero, std::span<const int32_t> consts) {
    CORE_CHECK(!round_zero || is_x64(a), "native: round_zero off x86-64");
    CORE_CHECK(consts.size() <= CONSTS_MAX, "native: too many consts");
    if (a.arch == wasm32) return wasm_func_begin(a, state_name);
    if (!is_x64(a) && a.arch != arm64) NATIVE_NOT_BUILT(a, "func_begin");

    a.round_zero = round_zero;
    a.const_count = 0;
    if (a.arch == x64_sysv) {
        for (size_t i = 0; i < consts.size(); i++) {
            CORE_CHECK(consts[i] % 16 == 0, "native: const offset");
            a.consts[i] = consts[i];
        }
        a.const_count = int(consts.size());
    }

    a.near_func = !a.near_state.empty() && a.near_state == state_name;
    if (a.near_func) {
        CORE_CHECK(a.arch == x64_sysv, "native: a near entry off x86-64 SysV");
        CORE_CHECK(!round_zero && consts.empty() && a.pin_name.empty() && !a.ram_import.empty(),
                   "native: a near function with per-function entry state");
        if (!a.tramp_done) x64_trampoline(a);
    }

    align_code(a);
    a.near_start = code_pos(a);
    const int64_t entry = a.near_start;
    a.exit_label = new_label(a);
    a.leave_label = new_label(a);
    a.state_name = std::string(state_name);

    if (a.arch == arm64) {
        // The state base is the record's own address: no bias here.
        a.bias = 0;
        a64_prologue(a, imp(a, state_name));
        cache_sync(a, false);
        a.func_open = true;
        return entry;
    }
    const int64_t state = imp_biased(a, state_name);
    // A wide Asm looks up its cached-field set here; without cached fields
    // (the only case until the x64_sysv back end builds them) it is set 0. A
    // narrow function's set was given by cache_fields.
    if (a.cached_count == 0) a.set = 0;
    if (a.near_func) a.near_start = x64_near_entry(a);
    else x64_prologue(a, state);
    cache_sync(a, false);
    a.func_open = true;
    return entry;
}

// The cached fields in force, kept with a cold path and given back to the
// Asm while it is emitted.
static void cache_take(const Asm& a, Cold& c) {
    c.cached_count = a.cached_count;
    std::copy(a.cached, a.cached + CACHE_SLOTS_MAX, c.cached);
    std::copy(a.cached_reg, a.cached_reg + CACHE_SLOTS_MAX, c.cached_reg);
    c.set = a.set;
}

static void cache_put(Asm& a, const Cold& c) {
    a.cached_count = c.cached_count;
    std::copy(c.cached, c.cached + CACHE_SLOTS_MAX, a.cached);
    std::copy(c.cached_reg, c.cached_reg + CACHE_SLOTS_MAX, a.cached_reg);
    a.set = c.set;
}

// A cold path writes the cached registers back: each one whose upper half
// waits for its sign extension is extended first.
static void extend_waiting(Asm& a, uint16_t waiting) {
    for (int r = 0; r < 16; r++)
        if (waiting >> r & 1) x64_rr(a, 1, 0x63, r, r);  // movsxd r, r32
}

void func_end(Asm& a, std::string_view tail) {
    if (a.arch == wasm32) return wasm_func_end(a);
    if (!is_x64(a) && a.arch != arm64) NATIVE_NOT_BUILT(a, "func_end");
    a.func_open = false;
    bind(a, a.exit_label);
    cache_sync(a, true);
    if (a.arch == arm64) {
        if (!tail.empty()) a64_epilogue(a, true);
        bind(a, a.leave_label);
        if (!tail.empty()) a64_call_imp(a, imp(a, tail), {});
        a64_epilogue(a, true);
    } else if (tail.empty()) {
        bind(a, a.leave_label);
        x64_epilogue(a, true);
    } else {
        x64_epilogue(a, true);
        bind(a, a.leave_label);
        if (a.round_zero) x64_mxcsr(a, MXCSR_NEAREST);
        a.near_depth++;
        x64_call_import(a, imp(a, tail), {});
        x64_epilogue(a, true);
        a.near_depth--;
    }

    for (size_t i = 0; i < a.cold.size(); i++) {
        const Cold c = a.cold[i];
        bind(a, c.entry);
        if (c.gen) {
            const size_t before = a.cold.size();
            // The path runs with the registers of the place it left.
            if (is_x64(a)) extend_waiting(a, c.extend);
            Cold here{};
            cache_take(a, here);
            cache_put(a, c);
            a.cold_arg = c.arg;
            c.gen(a);
            a.cold_arg = 0;
            cache_put(a, here);
            CORE_CHECK(a.cold.size() == before, "native: a cold path requested from a cold path");
        } else if (a.arch == arm64) {
            branch(a, 0x94000000, BRANCH_A64_B, c.call);
        } else {
            extend_waiting(a, c.extend);
            if (c.addr_reg >= 0) x64_rr(a, 0, 0x89, c.addr_reg, RAX);  // mov eax, the address register
            x64_call_label(a, c.call);
        }
        jmp(a, c.resume);
    }
    a.cold.clear();
    CORE_CHECK(a.near_depth == 0, "native: a near region left open");
    a.near_func = false;
    a.round_zero = false;
    a.const_count = 0;
}

void near_begin(Asm& a) {
    if (!a.round_zero) return;
    if (a.near_depth == 0) x64_mxcsr(a, MXCSR_NEAREST);
    a.near_depth++;
}

void near_end(Asm& a) {
    if (!a.round_zero) return;
    CORE_CHECK(a.near_depth > 0, "native: near_end without near_begin");
    if (--a.near_depth == 0) x64_mxcsr(a, MXCSR_ZERO);
}

// ---------------------------------------------------------------------------
// Calls, exits and cold paths.

void call_leave(Asm& a, std::optional<int32_t> test, std::string_view name, std::initializer_list<Reg> args) {
    CORE_CHECK(args.size() <= 3, "native: too many arguments");
    if (a.arch == wasm32) {
        if (test) CORE_STOP("native: call_leave on wasm32");
        return wasm_call_leave(a, name, args);
    }
    cache_sync(a, true);
    if (a.arch == arm64) {
        a64_call_imp(a, imp(a, name), args);
    } else {
        if (!is_x64(a)) NATIVE_NOT_BUILT(a, "call_leave");
        x64_call_import(a, imp(a, name), args);
    }
    call_after(a, test);
}

void call_imp(Asm& a, std::string_view name, std::initializer_list<Reg> args) { call_leave(a, std::nullopt, name, args); }

void call_after(Asm& a, std::optional<int32_t> test) {
    if (a.arch == wasm32 && test) CORE_STOP("native: call_leave on wasm32");
    if (test) {
        if (a.arch == arm64) {
            a64_call_after(a, *test);
        } else {
            if (!is_x64(a)) NATIVE_NOT_BUILT(a, "call_after");
            op_state(a, 0, 0x80, 7, *test, RBX);  // cmp byte [state field], 0
            emit8(a, 0);
            jump(a, cond_cc(Cond::Ne), a.leave_label);
        }
    }
    cache_sync(a, false);
}

void call_cold(Asm& a, std::string_view name, std::initializer_list<Reg> args) {
    // The cached fields are written back and reloaded in place on every
    // target: a cold path's length costs nothing on the path that runs.
    call_leave(a, std::nullopt, name, args);
}

static bool same_routine(const Shared& x, const Shared& y) {
    return x.gen == y.gen && x.saves == y.saves && x.round_zero == y.round_zero && x.state_name == y.state_name &&
           x.bias == y.bias && x.const_count == y.const_count &&
           std::equal(x.consts, x.consts + x.const_count, y.consts);
}

void call_shared(Asm& a, void (*gen)(Asm&, Label), bool saves) {
    CORE_CHECK(a.arch == x64_sysv, "native: call_shared is x86-64 SysV's");
    Shared key{gen, saves, saves && a.round_zero && a.near_depth == 0, a.state_name, a.bias, a.const_count, {}, -1};
    std::copy(a.consts, a.consts + a.const_count, key.consts);
    auto it = std::find_if(a.shared.begin(), a.shared.end(), [&](const Shared& s) { return same_routine(s, key); });
    if (it == a.shared.end()) {
        key.label = new_label(a);
        a.shared.push_back(key);
        it = a.shared.end() - 1;
    }
    // MXCSR and the constants stay as they are: the routine switches MXCSR
    // around its own runtime calls and does not touch xmm12-xmm15.
    x64_call_stub(a, it->label);
}

void emit_shared(Asm& a) {
    if (a.shared.empty()) return;
    const Func_Settings last = a;  // given back afterwards
    for (const Shared& s : a.shared) {
        bind(a, s.label);
        Func_Settings own;
        own.state_name = s.state_name;
        own.bias = s.bias;
        own.round_zero = s.round_zero;
        own.const_count = s.const_count;
        std::copy(s.consts, s.consts + CONSTS_MAX, own.consts);
        // The caller's cache registers are its own. The context slot lies
        // above the routine's return address and its pushes; with them rsp
        // is a multiple of 16 for its calls.
        own.ctx_depth = s.saves ? 48 : 8;
        static_cast<Func_Settings&>(a) = own;
        if (s.saves) emit_bytes(a, {0x56, 0x57, 0x41, 0x50, 0x41, 0x51, 0x51});  // push rsi, rdi, r8, r9, rcx
        const Label end = new_label(a);
        s.gen(a, end);
        bind(a, end);
        if (s.saves) emit_bytes(a, {0x59, 0x41, 0x59, 0x41, 0x58, 0x5F, 0x5E});  // pop rcx, r9, r8, rdi, rsi
        emit8(a, 0xC3);
    }
    static_cast<Func_Settings&>(a) = last;
}

Cold_Entry out_of_line(Asm& a, Cold_Gen gen, uint32_t arg) {
    CORE_CHECK(!(a.round_zero && a.near_depth > 0), "native: a cold path in a near region");
    const Cold_Entry e{new_label(a), new_label(a)};
    Cold c{e.entry, e.resume, -1, gen};
    c.arg = arg;
    c.extend = a.lazy_ext;
    cache_take(a, c);
    a.cold.push_back(c);
    return e;
}

void leave_exit(Asm& a, Exit kind, uint32_t target) {
    static constexpr std::string_view EXIT_RECORD = "cpu.native_exit";
    mov_imm(a, Reg::C, uint32_t(kind));
    imp_store(a, EXIT_RECORD, Reg::C, 0, Width::B32);
    if (kind != Exit::Eret) imp_store(a, EXIT_RECORD, Reg::T, 4, Width::B32);
    if (kind == Exit::Events) imp_store(a, EXIT_RECORD, Reg::B, 12, Width::B32);
    if (kind == Exit::Call) {
        mov_imm(a, Reg::C, target);
        imp_store(a, EXIT_RECORD, Reg::C, 8, Width::B32);
    }
    if (a.arch == wasm32) {
        cache_sync(a, true);
        return wa_op(a, 0x0F);
    }
    jmp(a, a.exit_label);
}

static void run_events_cold(Asm& a) { call_cold(a, "kernel.run_events"); }

// Inside a function the call lies with the cold paths after the epilogue, so
// that a loop's back edge stays a compare and a branch not taken; code
// emitted after func_end (an interior entry) keeps it inline.
void poll_events(Asm& a) {
    if (a.func_open && a.arch != wasm32) {
        const Cold_Entry c = out_of_line(a, run_events_cold);
        br_event_due(a, c.entry);
        bind(a, c.resume);
        return;
    }
    const Label go_on = new_label(a);
    br_before_event(a, go_on);
    call_cold(a, "kernel.run_events");
    bind(a, go_on);
}

void search(Asm& a, std::span<const uint32_t> addresses, const std::unordered_map<uint32_t, Label>& labels,
            Label fallback) {
    struct Work {
        size_t lo, hi;
        Label label;
    };
    auto label_of = [&](uint32_t address) {
        auto it = labels.find(address);
        CORE_CHECK(it != labels.end(), "native: search address %08x has no label", address);
        return it->second;
    };
    for (size_t i = 1; i < addresses.size(); i++)
        CORE_CHECK(addresses[i - 1] <= addresses[i], "native: search addresses out of order");

    std::vector<Work> stack{{0, addresses.size(), -1}};
    while (!stack.empty()) {
        const Work w = stack.back();
        stack.pop_back();
        if (w.label >= 0) bind(a, w.label);
        if (w.hi - w.lo <= 4) {
            for (size_t i = w.lo; i < w.hi; i++) br_cmp_imm(a, Cond::Eq, Reg::T, addresses[i], label_of(addresses[i]));
            jmp(a, fallback);
            continue;
        }
        const size_t mid = (w.lo + w.hi) / 2;
        const Label lower = new_label(a);
        br_cmp_imm(a, Cond::Ltu, Reg::T, addresses[mid], lower);
        stack.push_back({w.lo, mid, lower});
        stack.push_back({mid, w.hi, -1});
    }
}

}  // namespace recomp::native
