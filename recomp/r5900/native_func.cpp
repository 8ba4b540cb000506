// Native emission of one guest function: the frame and the event poll at
// entry, the body item by item, the pc dispatch that jumps through registers
// use, and the interior entry points that other code may enter. Each Insn
// item goes to the instruction lowering; control flow between blocks and
// functions, cycle charging, event polls and interpreter fallbacks are
// decided here.
#include <algorithm>
#include <unordered_set>

#include "ps2/cpu/cpu_calls.h"
#include "recomp/r5900/r5900_internal.h"
#include "recomp/vu/vu.h"

namespace recomp::r5900 {

using namespace ps2::r5900;
using recomp::mips::Func;

// The cached-register regions of an x86-64 function: each loop nest caches
// its own registers, and the code outside the nests its own.
struct Walk_Regions {
    Cache_Home home;  // the current region's
    std::vector<std::pair<uint32_t, uint32_t>> nests;
    std::vector<Cache_Home> homes;  // by region
    std::unordered_map<uint32_t, int> block_region;
    int region = 0;
    std::unordered_set<uint32_t> loop_heads = {};  // targets of backward jumps
    std::vector<char> spin = {};  // by region: the spin count lives in SPIN_REG
    // By loop head: the guest registers a jump there may leave waiting for
    // their sign extension.
    std::unordered_map<uint32_t, uint32_t> lazy_heads = {};
};

namespace {

struct Emit {
    Item_Walk& w;
    const Func& func;
    const std::unordered_map<uint32_t, Label>& func_labels;
    bool fused = false;  // a Test whose compare waits for its Skip
    Decoded fused_test{};
    // A Skip over a jump to a loop head leaves the head's registers waiting:
    // they are extended where the skip lands instead (by the Skip's label).
    uint32_t skip_keep = 0;
    std::unordered_map<Label, uint16_t> merge_extend = {};
};

// The registers a Skip at items[i] may leave waiting: those of the loop head
// when all the bracket holds is the jump there, in the same region.
uint32_t skip_keep(const std::vector<Item>& items, size_t i, const Walk_Regions& g) {
    if (i + 2 >= items.size() || items[i + 1].kind != Item_Kind::Goto || items[i + 2].kind != Item_Kind::Merge)
        return 0;
    const uint32_t head = items[i + 1].b;
    auto keep = g.lazy_heads.find(head);
    auto r = g.block_region.find(head);
    return keep != g.lazy_heads.end() && r != g.block_region.end() && r->second == g.region ? keep->second : 0;
}

// The spin count between its runtime word and SPIN_REG.
void spin_move(Asm& a, bool store) {
    const int tick = x64_imp_base(a, "ps2.spin_tick");
    op_state(a, 0, store ? 0x89 : 0x8B, SPIN_REG, 0, tick);  // mov [tick], r12d | mov r12d, [tick]
}

// The current region's cached registers written back, then region r's read
// from the record.
void region_code(Asm& a, const Walk_Regions& g, int r) {
    if (g.spin[size_t(g.region)]) spin_move(a, true);
    cache_sync(a, true);
    cache_fields(a, g.homes[size_t(r)].fields);
    cache_sync(a, false);
    if (g.spin[size_t(r)]) spin_move(a, false);
}

// The memory kinds lowered on the record: they too call only their stubs.
bool other_memory_kind(Op op) {
    switch (op) {
    case LD: case SD: case LQ: case SQ: case LWL: case LWR: case SWL: case SWR: case LDL: case LDR: case SDL:
    case SDR: case LWC1:
        return true;
    default: return false;
    }
}

// A loop nest whose short back edges count in SPIN_REG (x64_sysv). Inside it
// only the memory stubs reach the runtime with the count not stored first,
// and they leave the callee-saved register alone. Every way in (a jump or a
// fall from another region, the function's entry, an interior entry, the
// dispatch) loads the count; every way out (a region change, a return, a
// call) stores it first, and a call loads it again after; the back edges'
// event polls and probe calls store it before and load it after.
bool spin_nest(const std::vector<Item>& items, const Walk_Regions& g, const Item_Walk& w, int r) {
    bool ticks = false, inside = false;
    for (const Item& it : items) {
        if (it.kind == Item_Kind::Block) inside = g.block_region.at(it.b) == r;
        if (!inside) continue;
        switch (it.kind) {
        case Item_Kind::Block: case Item_Kind::Cycles: case Item_Kind::Skip: case Item_Kind::Merge:
        case Item_Kind::Link: case Item_Kind::Return: case Item_Kind::Call:
            break;
        case Item_Kind::Insn:
            if (!cached_kind(it.insn.op) && !other_memory_kind(it.insn.op)) return false;
            break;
        case Item_Kind::Test:
            switch (it.insn.op) {
            // The COP0 and COP2 conditions ask the runtime.
            case BC0F: case BC0T: case BC0FL: case BC0TL: case BC2F: case BC2T: case BC2FL: case BC2TL: return false;
            default: break;
            }
            break;
        case Item_Kind::Goto:
            if (!w.blocks.count(it.b)) return false;
            if (it.flag && it.a - it.b <= 255) ticks = true;
            break;
        default: return false;
        }
    }
    return ticks;
}

// The back edge's event poll and probe call of a nest that counts in SPIN_REG.
void spin_events_cold(Asm& a) {
    a.imp_in_reg = 0;
    spin_move(a, true);
    call_cold(a, "kernel.run_events");
    a.imp_in_reg = 0;
    spin_move(a, false);
}

void spin_reg_probe_cold(Asm& a) {
    a.imp_in_reg = 0;
    spin_move(a, true);
    mov_imm(a, Reg::A, a.cold_arg);
    call_cold(a, "ps2.spin_probe", {Reg::A});
    a.imp_in_reg = 0;
    spin_move(a, false);
}

// Makes r the region of the code that follows, emitting the change when
// code flows into it.
void enter_region(Asm& a, Walk_Regions& g, int r, bool flows) {
    if (r == g.region) return;
    if (flows) region_code(a, g, r);
    cache_fields(a, g.homes[size_t(r)].fields);
    g.region = r;
    g.home = g.homes[size_t(r)];
}

// A Test whose comparison can move down to its Skip and become a compare and
// jump: only the delay slot and the cycle charge lie between them, and the
// slot writes neither operand.
bool fusable(const std::vector<Item>& items, size_t i) {
    Cond cc;
    uint32_t x, y;
    if (!branch_compare(items[i].insn, cc, x, y)) return false;
    for (size_t j = i + 1; j < items.size(); j++) {
        const Item& it = items[j];
        if (it.kind == Item_Kind::Skip) return true;
        if (it.kind == Item_Kind::Cycles) continue;
        if (it.kind != Item_Kind::Insn || it.insn.op == VU0) return false;
        if (writes_gpr(it.insn, x) || writes_gpr(it.insn, y)) return false;
    }
    return false;
}

// The far-jump tail: the runtime runs the target by other means and returns
// when the guest code would have returned from this function.
void leave_far_jump(Asm& a) {
    call_leave(a, std::nullopt, "cpu.jump_unknown", {Reg::A, Reg::B});
    jmp(a, a.exit_label);
}

// The probe's call at a loop edge whose count ran out: the pc of the jump.
void spin_probe_cold(Asm& a) {
    mov_imm(a, Reg::A, a.cold_arg);
    call_cold(a, "ps2.spin_probe", {Reg::A});
}

void goto_block(Emit& e, uint32_t target) {
    Asm& a = e.w.a;
    const Walk_Regions& g = *e.w.regions;
    auto it = e.w.blocks.find(target);
    if (it != e.w.blocks.end()) {
        // A jump into another region takes that region's registers on the way.
        const int r = g.block_region.at(target);
        if (r != g.region) region_code(a, g, r);
        jmp(a, it->second);
        if (r != g.region) cache_fields(a, g.home.fields);
        return;
    }
    mov_imm(a, Reg::A, e.func.entry);
    mov_imm(a, Reg::B, target);
    leave_far_jump(a);
}

}  // namespace

void branch_test(Asm& a, const Decoded& d) {
    switch (d.op) {
    case BGEZ: case BGEZL: case BGEZAL: case BGEZALL: case BEQ: case BEQL:
        if ((d.op == BEQ || d.op == BEQL) ? d.rs == d.rt : d.rs == 0) return mov_imm(a, Reg::T, 1);
        break;
    default: break;
    }
    switch (d.op) {
    case BLTZ: case BLTZL: case BLTZAL: case BLTZALL: case BGEZ: case BGEZL: case BGEZAL: case BGEZALL: {
        // The sign of the 64-bit register is the sign of its high word.
        const bool lt = d.op == BLTZ || d.op == BLTZL || d.op == BLTZAL || d.op == BLTZALL;
        gpr_load_word(a, Reg::T, d.rs, 1);
        mov_imm(a, Reg::C, 0);
        cond(a, lt ? Cond::Lt : Cond::Ge, Reg::T, Reg::C);
        return;
    }
    case BEQ: case BEQL: case BNE: case BNEL: {
        const Cond cc = d.op == BEQ || d.op == BEQL ? Cond::Eq : Cond::Ne;
        if (d.rs == 0)
            gpr_cmp64(a, cc, d.rt, d.rs);
        else
            gpr_cmp64(a, cc, d.rs, d.rt);
        return;
    }
    case BLEZ: case BLEZL: return gpr_cmp64(a, Cond::Le, d.rs, 0);
    case BGTZ: case BGTZL: return gpr_cmp64(a, Cond::Gt, d.rs, 0);
    case BC1F: case BC1T: case BC1FL: case BC1TL:
        state_load32(a, Reg::T, FCR31_OFFSET);
        alu_imm(a, Alu::And, Reg::T, ps2::cpu::FCR31_C);
        mov_imm(a, Reg::C, 0);
        cond(a, d.op == BC1F || d.op == BC1FL ? Cond::Eq : Cond::Ne, Reg::T, Reg::C);
        return;
    default:
        // COP0 and COP2 conditions: the runtime returns 1 when taken.
        mov_imm(a, Reg::A, d.word);
        call_leave(a, std::nullopt, "ps2.bc_cond", {Reg::A});
        mov(a, Reg::T, Reg::A);
        return;
    }
}

void interp_fallback(Asm& a, Tally& tally, const Decoded& d) {
    mov_imm(a, Reg::A, d.pc);
    mov_imm(a, Reg::B, d.word);
    if (d.op != INVALID) {
        mov_imm(a, Reg::C, d.op);
        call_leave(a, std::nullopt, "ps2.exec_op", {Reg::A, Reg::B, Reg::C});
    } else {
        call_leave(a, std::nullopt, "cpu.bad_insn", {Reg::A, Reg::B});
    }
    count_slow(tally, d);
}

void walk_labels(Item_Walk& w, const std::vector<Item>& items) {
    for (const Item& it : items) {
        if (it.kind != Item_Kind::Block) continue;
        w.blocks.emplace(it.b, new_label(w.a));
        w.block_addresses.push_back(it.b);
    }
    std::sort(w.block_addresses.begin(), w.block_addresses.end());
}

void walk_item(Item_Walk& w, const Item& it) {
    Asm& a = w.a;
    switch (it.kind) {
    case Item_Kind::Block: {
        if (!it.flag && w.falls && w.current >= 0) jmp(a, w.current);
        auto b = w.blocks.find(it.b);
        CORE_CHECK(b != w.blocks.end(), "native: block %08x has no label", it.b);
        if (w.regions) enter_region(a, *w.regions, w.regions->block_region.at(it.b), it.flag && w.falls);
        if (w.regions && is_x64(a) && w.regions->loop_heads.count(it.b)) {
            // A loop's first instruction starts a fetch block; code that
            // flows in jumps over the padding.
            if (it.flag && w.falls) jmp(a, b->second);
            align_code(a);
        }
        bind(a, b->second);
        w.current = b->second;
        if (w.regions && is_x64(a)) {
            auto keep = w.regions->lazy_heads.find(it.b);
            if (keep != w.regions->lazy_heads.end()) lazy_enter(a, keep->second);
        }
        break;
    }
    case Item_Kind::Cycles: state_add64(a, CYCLES_OFFSET, it.a, false); break;
    case Item_Kind::Test:
        if (is_x64(a) && cached_test(a, it.insn)) {
        } else if (a.arch == arm64 && w.regions) {
            // The compare reads the record: its registers are written back.
            w.regions->home.open(a, it.insn);
            branch_test(a, it.insn);
            w.regions->home.close(a);
        } else {
            branch_test(a, it.insn);
        }
        w.stack.push_back(-1);
        break;
    case Item_Kind::Link:
        if (is_x64(a)) {
            cached_link(a, it.a, it.b);
        } else if (a.arch == arm64) {
            a64_link(a, it.a, it.b);
        } else {
            state_store_imm(a, gpr_field(it.a), it.b);
            state_store_imm(a, gpr_field(it.a) + 4, 0);
        }
        break;
    case Item_Kind::Skip: {
        const Label l = new_label(a);
        br_zero(a, Reg::T, l, false);
        w.stack.push_back(l);
        break;
    }
    case Item_Kind::Target:
        if (is_x64(a)) cached_target(a, it.a);
        else if (a.arch == arm64) a64_target(a, it.a);
        else gpr_load_word(a, Reg::T, it.a, 0);
        w.stack.push_back(-1);
        break;
    case Item_Kind::Merge: {
        CORE_CHECK(!w.stack.empty(), "native: Merge with no open bracket");
        const Label l = w.stack.back();
        w.stack.pop_back();
        if (l >= 0) bind(a, l);
        break;
    }
    default: CORE_STOP("native: item kind %v is the target's own", int(it.kind));
    }
    w.falls = true;
}

void walk_dispatch(Item_Walk& w) {
    if (w.dispatch < 0) w.dispatch = new_label(w.a);
    jmp(w.a, w.dispatch);
    w.falls = false;
}

void walk_end(Item_Walk& w, uint32_t entry) {
    CORE_CHECK(w.stack.empty(), "native: brackets left open at the end of %08x", entry);
    if (w.falls && w.current >= 0) jmp(w.a, w.current);
}

namespace {

void insn(Emit& e, const Item& it) {
    Asm& a = e.w.a;
    Cache_Home& home = e.w.regions->home;
    const Decoded& d = it.insn;
    a.charge = int32_t(it.pending);
    if (d.op != VU0 && ((is_x64(a) && native_cached(a, d)) || (a.arch == arm64 && native_a64(a, d)))) {
        a.charge = 0;
        return;
    }
    extend_all(a);
    // The kinds below work on the record: the registers they name are
    // written back first and reloaded after. On AArch64 the COP2 lowering
    // (VU0 macro words, moves, LQC2 and SQC2) may take any scratch
    // register: all are written back and reloaded.
    const uint32_t primary = d.word >> 26;
    const bool whole = a.arch == arm64 && (d.op == VU0 || primary == 18 || primary == 0x36 || primary == 0x3E);
    if (whole) {
        // Nothing is cached while it runs: the record holds every field.
        cache_sync(a, true);
        cache_fields(a, {});
    } else {
        home.open(a, d);
    }
    if (d.op == VU0) {
        if (!(is_x64(a) || a.arch == arm64) || !recomp::vu::native_upper(a, 0, d.word, 2, nullptr, -1, true)) {
            mov_imm(a, Reg::A, d.word);
            call_leave(a, std::nullopt, "vu.macro", {Reg::A});
            count_slow(e.w.tally, d);
        }
    } else if (d.op == SLL && d.word == 0) {
        // the canonical no-op
    } else if (!native_op(a, d)) {
        interp_fallback(a, e.w.tally, d);
    }
    if (whole) {
        cache_fields(a, home.fields);
        cache_sync(a, false);
    } else {
        home.close(a);
    }
    a.charge = 0;
}

void call(Emit& e, const Item& it) {
    Asm& a = e.w.a;
    auto target = e.func_labels.find(it.b);
    if (target == e.func_labels.end()) {
        mov_imm(a, Reg::A, it.b);
        call_leave(a, UNWINDING_OFFSET, "cpu.call", {Reg::A});
        e.w.falls = true;
        return;
    }
    cache_sync(a, true);
    if (a.arch == arm64) {
        emit32(a, 0xAA1403E0);  // MOV x0, x20: the callee's context
        if (!it.flag) {
            branch(a, 0x94000000, BRANCH_A64_B, target->second);
            call_after(a, UNWINDING_OFFSET);
        } else {
            a64_epilogue(a, false);
            branch(a, 0x14000000, BRANCH_A64_B, target->second);
        }
        e.w.falls = !it.flag;
        return;
    }
    // The callee's prologue takes the context as its first argument.
    x64_load_context(a, a.arch == x64_win ? RCX : RDI);
    if (!it.flag) {
        x64_call_label(a, target->second);
        call_after(a, UNWINDING_OFFSET);
        e.w.falls = true;
    } else {
        x64_epilogue(a, false);
        jump(a, -1, target->second);
        e.w.falls = false;
    }
}

// The call record that the runtime's call pushes for native code's calls,
// as a near function builds it in its own frame for a call through a
// register (rsp stays a multiple of 16 below it).
constexpr int RECORD_BYTES = 48;
using Frame = ps2::cpu::Interp_Frame;
static_assert(sizeof(Frame) <= RECORD_BYTES && offsetof(Frame, ret) == 0 && offsetof(Frame, sp) == 4 &&
              offsetof(Frame, target) == 8 && offsetof(Frame, depth) == 12 && offsetof(Frame, gaps) == 16 &&
              offsetof(Frame, direct) == 20 && offsetof(Frame, barrier) == 21 && offsetof(Frame, prev) == 24 &&
              offsetof(Frame, native) == 32);

// The function returns at once when an unwind is under way.
void leave_if_unwinding(Asm& a) {
    op_state(a, 0, 0x80, 7, UNWINDING_OFFSET, RBX);  // cmp byte [unwinding], 0
    emit8(a, 0);
    jump(a, cond_cc(Cond::Ne), a.leave_label);
}

// Off the fast path: the runtime's call of the target in T.
void reg_call_runtime(Asm& a) {
    mov(a, Reg::A, Reg::T);
    x64_call_import(a, imp(a, "cpu.call"), {Reg::A});
    leave_if_unwinding(a);
}

// The callee came back unwinding or with the guest's stack above the
// call's: the runtime settles it against the record, which it then unlinks.
void reg_call_settle(Asm& a) {
    a.ctx_depth += RECORD_BYTES;
    x64_call_import(a, imp(a, "cpu.call_settle"), {});
    a.ctx_depth -= RECORD_BYTES;
    emit_bytes(a, {0x48, 0x83, 0xC4, RECORD_BYTES});  // add rsp, RECORD_BYTES
    leave_if_unwinding(a);
}

// A call through a register from a near function (T holds the target). When
// the function table's entry for it calls this file's trampoline, the call
// goes straight to the near body after that entry, behind the record the
// runtime's call would push and with the runtime's checks after it; any
// other entry (none, another file's, a hook's, code the watch dropped), the
// mod flag, no open record, or an open record for the same target (an
// interpreted call's own) goes through the runtime. The cached registers are
// written back once, before the choice, as the callee reads the record; a
// target equal to the resume address is no call. Only the slow paths test
// for an unwind after the call: on the fast path the record's check does.
void call_reg_near(Asm& a, uint32_t resume) {
    const Label no_call = new_label(a);
    x64_rr(a, 0, 0x81, 7, R13);                          // cmp r13d, resume
    emit32(a, resume);
    jump(a, cond_cc(Cond::Eq), no_call);
    cache_sync(a, true);
    const Cold_Entry slow = out_of_line(a, reg_call_runtime);
    const Cold_Entry settle = out_of_line(a, reg_call_settle);
    // The table's entry: (T - text_lo) rotated right by 2 is below the length
    // exactly when T is an aligned address of the table.
    x64_rr(a, 0, 0x89, R13, RAX);                        // mov eax, r13d
    op_imp(a, 1, 0x8B, RDX, imp(a, "cpu.text_lo"));      // mov rdx, [&text_lo]
    op_state(a, 0, 0x2B, RAX, 0, RDX);                   // sub eax, [rdx]
    emit_bytes(a, {0xC1, 0xC8, 0x02});                    // ror eax, 2
    op_imp(a, 1, 0x8B, RDX, imp(a, "cpu.fn_table"));     // mov rdx, [&fn_table]
    op_state(a, 1, 0x3B, RAX, 8, RDX);                   // cmp rax, [rdx + len]
    jump(a, cond_cc(Cond::Geu), slow.entry);
    op_state(a, 1, 0x8B, RDX, 0, RDX);                   // mov rdx, [rdx + ptr]
    emit_bytes(a, {0x48, 0x8B, 0x14, 0xC2});              // mov rdx, [rdx + rax*8]
    x64_rr(a, 1, 0x85, RDX, RDX);                        // test rdx, rdx
    jump(a, cond_cc(Cond::Eq), slow.entry);
    // The entry is this file's when it is a call of the trampoline.
    op_state(a, 0, 0x80, 7, 0, RDX);                     // cmp byte [rdx], E8
    emit8(a, 0xE8);
    jump(a, cond_cc(Cond::Ne), slow.entry);
    op_state(a, 1, 0x63, RAX, 1, RDX);                   // movsxd rax, [rdx + 1]
    emit_bytes(a, {0x48, 0x8D, 0x44, 0x02, 0x05});        // lea rax, [rdx + rax + 5]
    emit_bytes(a, {0x48, 0x8D, 0x0D});                    // lea rcx, [rip + trampoline]
    a.branches.push_back(Branch{code_pos(a), a.tramp_label, BRANCH_REL32});
    emit32(a, 0);
    x64_rr(a, 1, 0x39, RCX, RAX);                        // cmp rax, rcx
    jump(a, cond_cc(Cond::Ne), slow.entry);
    op_imp(a, 1, 0x8B, RCX, imp(a, "cpu.mod_on"));       // mov rcx, [&mod_on]
    op_state(a, 0, 0x80, 7, 0, RCX);                     // cmp byte [rcx], 0
    emit8(a, 0);
    jump(a, cond_cc(Cond::Ne), slow.entry);
    op_imp(a, 1, 0x8B, RSI, imp(a, "cpu.interp_top"));   // mov rsi, [&interp_top]
    op_state(a, 1, 0x8B, RCX, 0, RSI);                   // mov rcx, [rsi]: the open record
    x64_rr(a, 1, 0x85, RCX, RCX);                        // test rcx, rcx
    jump(a, cond_cc(Cond::Eq), slow.entry);
    op_state(a, 0, 0x39, R13, int32_t(offsetof(Frame, target)), RCX);  // cmp [rcx + target], r13d
    jump(a, cond_cc(Cond::Eq), slow.entry);
    op_imp(a, 1, 0x8B, RAX, imp(a, "cpu.spin_dirty"));   // mov rax, [&spin_dirty]
    op_state(a, 0, 0x80, 1, 0, RAX);                     // or byte [rax], 1: a call is a side effect
    emit8(a, 1);
    // The guest's sp from the record (the written-back value: the cache
    // registers may hold the scratch values above by now).
    a.cache_raw = true;
    op_state(a, 0, 0x8B, R8, gpr_field(29), RBX);        // mov r8d, the guest's sp
    a.cache_raw = false;
    x64_load_context(a, RDI);                            // the callee's context
    emit_bytes(a, {0x48, 0x83, 0xEC, RECORD_BYTES});      // sub rsp, RECORD_BYTES
    emit_bytes(a, {0xC7, 0x04, 0x24});                    // mov dword [rsp + ret], resume
    emit32(a, resume);
    emit_bytes(a, {0x44, 0x89, 0x44, 0x24, 0x04});        // mov [rsp + sp], r8d
    emit_bytes(a, {0x44, 0x89, 0x6C, 0x24, 0x08});        // mov [rsp + target], r13d
    op_state(a, 0, 0x8B, RAX, int32_t(offsetof(Frame, depth)), RCX);   // mov eax, [rcx + depth]
    emit_bytes(a, {0x89, 0x44, 0x24, 0x0C});              // mov [rsp + depth], eax
    op_state(a, 0, 0x8B, RAX, int32_t(offsetof(Frame, gaps)), RCX);    // mov eax, [rcx + gaps]
    emit_bytes(a, {0xFF, 0xC0});                          // inc eax
    emit_bytes(a, {0x89, 0x44, 0x24, 0x10});              // mov [rsp + gaps], eax
    emit_bytes(a, {0x66, 0xC7, 0x44, 0x24, 0x14, 0x01, 0x00});  // direct 1, barrier 0
    emit_bytes(a, {0x48, 0x89, 0x4C, 0x24, 0x18});        // mov [rsp + prev], rcx
    emit_bytes(a, {0xC6, 0x44, 0x24, 0x20, 0x01});        // mov byte [rsp + native], 1
    emit_bytes(a, {0x48, 0x89, 0x26});                    // mov [rsi], rsp
    emit_bytes(a, {0x48, 0x83, 0xC2, 0x06});              // add rdx, 6: past the entry's call and ret
    emit_bytes(a, {0xFF, 0xD2});                          // call rdx: the near body
    // The record's checks after the callee.
    op_state(a, 0, 0x80, 7, UNWINDING_OFFSET, RBX);      // cmp byte [unwinding], 0
    emit8(a, 0);
    jump(a, cond_cc(Cond::Ne), settle.entry);
    a.cache_raw = true;  // the callee's registers are in the record
    op_state(a, 0, 0x8B, RAX, gpr_field(29), RBX);       // mov eax, the guest's sp
    a.cache_raw = false;
    emit_bytes(a, {0x3B, 0x44, 0x24, 0x04});              // cmp eax, [rsp + sp]
    jump(a, 7, settle.entry);                            // ja
    emit_bytes(a, {0x48, 0x8B, 0x4C, 0x24, 0x18});        // mov rcx, [rsp + prev]
    op_imp(a, 1, 0x8B, RDX, imp(a, "cpu.interp_top"));   // mov rdx, [&interp_top]
    op_state(a, 1, 0x89, RCX, 0, RDX);                   // mov [rdx], rcx
    emit_bytes(a, {0x48, 0x83, 0xC4, RECORD_BYTES});      // add rsp, RECORD_BYTES
    bind(a, settle.resume);
    bind(a, slow.resume);
    a.imp_in_reg = 0;
    call_after(a, std::nullopt);
    bind(a, no_call);
}

// The label of the block at address when it lies in the region being
// emitted, else -1 (a jump there goes through the region's reload).
Label region_block(const Emit& e, uint32_t address) {
    const Walk_Regions& g = *e.w.regions;
    auto b = e.w.blocks.find(address);
    return b != e.w.blocks.end() && g.block_region.at(address) == g.region ? b->second : Label(-1);
}

void item(Emit& e, const Item& it) {
    Asm& a = e.w.a;
    // Only the instructions and the cycle charges run with registers whose
    // sign extension waits.
    if (it.kind == Item_Kind::Goto) {
        // A jump to a loop head in the region leaves the registers the head
        // takes as waiting as they are; its cold paths extend them.
        const Walk_Regions& g = *e.w.regions;
        auto keep = g.lazy_heads.find(it.b);
        const auto r = g.block_region.find(it.b);
        extend_all_but(a, keep != g.lazy_heads.end() && r != g.block_region.end() && r->second == g.region
                              ? keep->second : 0);
    } else if (it.kind == Item_Kind::Skip) {
        extend_all_but(a, e.skip_keep);
    } else if (it.kind == Item_Kind::Merge && !e.w.falls) {
        a.lazy_ext = 0;  // no code runs on here: the skip's own waits are extended where it lands
    } else if (it.kind != Item_Kind::Insn && it.kind != Item_Kind::Cycles) {
        extend_all(a);
    }
    switch (it.kind) {
    case Item_Kind::Insn: insn(e, it); break;
    case Item_Kind::Return:
        if (e.w.regions->spin[size_t(e.w.regions->region)]) spin_move(a, true);
        cache_sync(a, true);
        jmp(a, a.exit_label);
        e.w.falls = false;
        return;
    case Item_Kind::Goto:
        if (it.flag && e.w.regions->spin[size_t(e.w.regions->region)]) {
            const Cold_Entry events = out_of_line(a, spin_events_cold);
            br_event_due(a, events.entry);
            bind(a, events.resume);
            if (it.a - it.b <= 255) {
                const Cold_Entry probe = out_of_line(a, spin_reg_probe_cold, it.a);
                x64_group1(a, 5, SPIN_REG, 1);  // sub r12d, 1
                const Label head = region_block(e, it.b);
                if (head >= 0) {
                    // The lap's last jump is the count's: the probe's call
                    // lies beyond it.
                    jump(a, cond_cc(Cond::Ne), head);
                    jmp(a, probe.entry);
                } else {
                    jump(a, cond_cc(Cond::Eq), probe.entry);
                }
                bind(a, probe.resume);
            }
        } else if (it.flag) {
            poll_events(a);
            if (it.a - it.b <= 255) {
                // A short backward jump counts towards the idle-loop probe,
                // whose call waits with the cold paths.
                const Cold_Entry probe = out_of_line(a, spin_probe_cold, it.a);
                if (a.arch == arm64) {
                    // A jump within the region branches to its block at once.
                    a64_spin_tick(a, probe.entry, region_block(e, it.b));
                } else {
                    const int tick = x64_imp_base(a, "ps2.spin_tick");
                    op_state(a, 0, 0x83, 5, 0, tick);  // sub dword [tick], 1
                    emit8(a, 1);
                    jump(a, cond_cc(Cond::Eq), probe.entry);
                }
                bind(a, probe.resume);
            }
        }
        goto_block(e, it.b);
        e.w.falls = false;
        return;
    case Item_Kind::Call: {
        // The callee and the runtime count in the word.
        const bool spin = e.w.regions->spin[size_t(e.w.regions->region)];
        if (spin) spin_move(a, true);
        call(e, it);
        if (spin && e.w.falls) {
            a.imp_in_reg = 0;
            spin_move(a, false);
        }
        return;
    }
    case Item_Kind::Call_Reg: {
        if (a.arch == x64_sysv && a.near_func) {
            call_reg_near(a, it.a);
            break;
        }
        const Label l = new_label(a);
        mov(a, Reg::B, Reg::T);
        mov_imm(a, Reg::C, it.a);
        cond(a, Cond::Eq, Reg::B, Reg::C);
        br_zero(a, Reg::B, l, true);
        mov(a, Reg::A, Reg::T);
        call_leave(a, UNWINDING_OFFSET, "cpu.call", {Reg::A});
        bind(a, l);
        break;
    }
    case Item_Kind::Dispatch:
        poll_events(a);
        cache_sync(a, true);  // the dispatch enters each block through its region's reload
        return walk_dispatch(e.w);
    case Item_Kind::Leave: CORE_STOP("Leave: exact (wasm32) only");
    case Item_Kind::Skip:
        walk_item(e.w, it);
        if (a.lazy_ext) e.merge_extend[e.w.stack.back()] = a.lazy_ext;
        return;
    case Item_Kind::Merge: {
        const Label l = e.w.stack.empty() ? -1 : e.w.stack.back();
        walk_item(e.w, it);
        auto waits = e.merge_extend.find(l);
        if (l >= 0 && waits != e.merge_extend.end()) {
            // Where the skip lands: what it left waiting is extended now.
            a.lazy_ext = uint16_t(a.lazy_ext | waits->second);
            extend_all(a);
            e.merge_extend.erase(waits);
        }
        return;
    }
    default: return walk_item(e.w, it);
    }
    e.w.falls = true;
}

}  // namespace

std::vector<uint64_t> native_func(Asm& a, const Func& func, const std::vector<uint32_t>& entries,
                                  int cycles_per_insn, Tally& tally,
                                  const std::unordered_map<uint32_t, Label>& func_labels) {
    if (a.arch == wasm32) return native_func_wasm(a, func, entries, cycles_per_insn, tally);
    if (!(is_x64(a) || a.arch == arm64)) CORE_STOP("native: R5900 functions for an unknown target");
    const std::vector<Item> items = lower(func, cycles_per_insn, true, a.arch == wasm32, true);
    if (items.empty()) return {};
    a.cycle_field = CYCLES_OFFSET;

    Walk_Regions g;
    Item_Walk w{a, tally};
    w.regions = &g;
    Emit e{w, func, func_labels};
    walk_labels(w, items);
    for (const Item& it : items)
        if (it.kind == Item_Kind::Goto && it.flag && it.b <= it.a && w.blocks.count(it.b)) g.loop_heads.insert(it.b);
    if (is_x64(a))
        for (size_t i = 0; i < items.size(); i++)
            if (items[i].kind == Item_Kind::Block && g.loop_heads.count(items[i].b))
                if (const uint32_t keep = low_word_head(items, i)) g.lazy_heads[items[i].b] = keep;

    // Each loop nest caches its own registers, and the code outside the
    // nests its own.
    g.nests = loop_nests(items);
    for (uint32_t address : w.block_addresses) g.block_region[address] = region_of(g.nests, address);
    g.spin.assign(g.nests.size() + 1, 0);
    if (a.arch == x64_sysv)
        for (size_t r = 1; r <= g.nests.size(); r++) g.spin[r] = spin_nest(items, g, w, int(r));
    for (size_t r = 0; r <= g.nests.size(); r++)
        g.homes.push_back(choose_cached(items, g.nests, int(r), a.arch == arm64, g.spin[r] != 0));
    // A region makes at most one field set for its cached registers and one
    // for each choice of opened ones (no more choices than items); past the
    // variant word's room for set numbers, functions keep their registers in
    // the record.
    size_t sets = 0;
    for (const Cache_Home& h : g.homes) sets += std::min(size_t(1) << h.fields.size(), items.size()) + 1;
    if (a.arch != arm64) sets = g.homes.size() * ((size_t(1) << CACHE_SLOTS) + 1);
    if (a.set_list.size() + sets > size_t(SET_MAX))
        for (Cache_Home& h : g.homes) h.fields.clear();
    // An AArch64 function whose registers reach x25 saves x25-x28 in its frame.
    a.a64_high = false;
    for (const Cache_Home& h : g.homes)
        for (const auto& f : h.fields) a.a64_high = a.a64_high || f.second >= 25;
    a.cache_pushes = false;
    for (const Cache_Home& h : g.homes) a.cache_pushes = a.cache_pushes || !h.fields.empty();
    // An AArch64 function that counts spins loads the counter's address
    // into x17 where it loads its cached registers.
    a.a64_tick = false;
    if (a.arch == arm64)
        for (const Item& it : items)
            if (it.kind == Item_Kind::Goto && it.flag && it.a - it.b <= 255) a.a64_tick = true;
    auto entry_region = g.block_region.find(func.entry);
    g.region = entry_region == g.block_region.end() ? 0 : entry_region->second;
    g.home = g.homes[size_t(g.region)];
    cache_fields(a, g.home.fields);

    std::vector<uint64_t> result;
    const int64_t start = func_begin(a, "cpu.state", false, {});
    result.push_back(uint64_t(start) << 32 | func.entry);
    auto own = func_labels.find(func.entry);
    if (own != func_labels.end()) {
        // Direct calls enter at the frame start.
        CORE_CHECK(own->second >= 0 && size_t(own->second) < a.labels.size(), "native: label out of range");
        CORE_CHECK(a.labels[size_t(own->second)] == -1, "native: label bound twice");
        a.labels[size_t(own->second)] = a.near_start;
    }
    poll_events(a);
    if (g.spin[size_t(g.region)]) spin_move(a, false);
    goto_block(e, func.entry);

    for (size_t i = 0; i < items.size(); i++) {
        const Item& it = items[i];
        if (it.kind == Item_Kind::Test && (is_x64(a) || a.arch == arm64) && fusable(items, i)) {
            e.fused = true;
            e.fused_test = it.insn;
            w.stack.push_back(-1);
            w.falls = true;
        } else if (it.kind == Item_Kind::Skip && e.fused) {
            const Label l = new_label(a);
            // The skip's target joins with no register waiting but those
            // extended there; the compare that follows reads its operands
            // whole.
            uint32_t keep = skip_keep(items, i, g);
            Cond cc;
            uint32_t x, y;
            if (branch_compare(e.fused_test, cc, x, y)) keep &= ~(1u << (x & 31) | 1u << (y & 31));
            extend_all_but(a, keep);
            const bool fused = a.arch == arm64 ? a64_skip_unless(a, e.fused_test, l) : skip_unless(a, e.fused_test, l);
            CORE_CHECK(fused, "native: a fused branch without its compare");
            e.fused = false;
            w.stack.push_back(l);
            if (a.lazy_ext) e.merge_extend[l] = a.lazy_ext;
            w.falls = true;
        } else if (const size_t n = it.kind == Item_Kind::Insn ? cached_idiom(a, items, i) : 0) {
            i += n - 1;
            w.falls = true;
        } else {
            e.skip_keep = it.kind == Item_Kind::Skip ? skip_keep(items, i, g) : 0;
            item(e, it);
        }
    }
    extend_all(a);
    walk_end(w, func.entry);

    // Every way out has written its registers back by now.
    cache_fields(a, {});
    func_end(a, "");
    if (w.dispatch >= 0) {
        bind(a, w.dispatch);
        const Label unknown = new_label(a);
        // A block whose region caches registers is reached through a reload.
        std::unordered_map<uint32_t, Label> via = w.blocks;
        std::vector<std::pair<uint32_t, Label>> reloads;
        for (uint32_t address : w.block_addresses)
            if (!g.homes[size_t(g.block_region.at(address))].fields.empty() || g.spin[size_t(g.block_region.at(address))]) {
                via[address] = new_label(a);
                reloads.emplace_back(address, via[address]);
            }
        search(a, w.block_addresses, via, unknown);
        bind(a, unknown);
        mov_imm(a, Reg::A, func.entry);
        mov(a, Reg::B, Reg::T);
        leave_far_jump(a);
        for (const auto& [address, label] : reloads) {
            bind(a, label);
            cache_fields(a, g.homes[size_t(g.block_region.at(address))].fields);
            cache_sync(a, false);
            if (g.spin[size_t(g.block_region.at(address))]) spin_move(a, false);
            jmp(a, w.blocks.at(address));
        }
        cache_fields(a, {});
    }

    for (uint32_t address : entries) {
        CORE_CHECK(a.state_name == "cpu.state", "native: an entry with another state");
        // An entry with no block is left to the interpreter: without a label
        // there is nowhere correct to jump.
        auto b = w.blocks.find(address);
        if (b == w.blocks.end()) continue;
        align_code(a);
        const int64_t at = code_pos(a);
        cache_fields(a, g.homes[size_t(g.block_region.at(address))].fields);
        if (a.arch == arm64) a64_prologue(a, imp(a, "cpu.state"));
        else if (a.near_state == a.state_name) x64_near_entry(a);
        else x64_prologue(a, imp_biased(a, "cpu.state"));
        cache_sync(a, false);
        result.push_back(uint64_t(at) << 32 | address);
        poll_events(a);
        if (g.spin[size_t(g.block_region.at(address))]) spin_move(a, false);
        jmp(a, b->second);
        cache_fields(a, {});
    }
    a.charge = 0;
    cache_fields(a, {});
    a.cache_pushes = false;
    a.a64_tick = false;
    a.a64_high = false;
    return result;
}

}  // namespace recomp::r5900
