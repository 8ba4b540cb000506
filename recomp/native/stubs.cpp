// Memory slow-path stubs: the shared subroutines that every guest memory
// access leaving the inline RAM path ends in. One stub body exists per
// distinct access descriptor; on x86-64 each use with its own cycle charge
// and cached-field set gets a small variant that pushes both as one word, so
// functions with different charges still share one body. The bodies fold the
// RAM mirrors, serve the scratchpad, test the code-page table and the watch
// byte for stores, and otherwise call the runtime memory routine.
//
// Bounds: RAM is tested by an access's first byte and relies on the guard
// bytes after RAM; the scratchpad paths test the last byte, so nothing there
// reaches past the scratchpad's own bytes.
#include "recomp/native/native_a64.h"
#include "recomp/native/native_internal.h"
#include "recomp/native/native_mem_internal.h"
#include "recomp/native/native_x64.h"

namespace recomp::native {

// The descriptor's fields as raw bytes: every memory access of a file looks
// its stub up, so the key is built without formatting.
template <class T>
static void key_put(std::string& k, const T& v) {
    k.append(reinterpret_cast<const char*>(&v), sizeof v);
}

static std::string access_key(const Access& d, int32_t bias) {
    std::string k;
    k.reserve(48 + d.routine.size() + d.base.size());
    key_put(k, uint32_t(d.routine.size()));
    k += d.routine;
    key_put(k, uint32_t(d.base.size()));
    k += d.base;
    const uint8_t flags[8] = {d.kind, uint8_t(d.width), d.is_signed, d.ext64, d.store_zero, d.shape, d.dest, 0};
    key_put(k, flags);
    key_put(k, d.field);
    key_put(k, d.imm);
    key_put(k, d.charge);
    key_put(k, bias);
    return k;
}

Label slow_path(Asm& a, const Access& access) {
    const bool x64 = is_x64(a);
    Access d = access;
    if (x64) d.charge = 0;
    const int32_t bias = x64 ? a.bias : 0;
    std::string key = access_key(d, bias);
    // An AArch64 entry's body writes back its caller's cached fields.
    if (!x64) key_put(key, a.set);
    auto it = a.slow_map.find(key);
    int32_t entry;
    if (it != a.slow_map.end()) {
        entry = it->second;
    } else {
        entry = int32_t(a.slow.size());
        a.slow.push_back(Slow_Entry{new_label(a), d, bias, x64 ? 0 : a.set});
        a.slow_map.emplace(key, entry);
    }
    if (!x64) return a.slow[size_t(entry)].label;

    std::string vkey;
    key_put(vkey, entry);
    key_put(vkey, access.charge);
    key_put(vkey, a.set);
    auto v = a.variant_map.find(vkey);
    if (v != a.variant_map.end()) return v->second;
    const Label label = new_label(a);
    a.variants.push_back(Slow_Variant{entry, access.charge, a.set, label});
    a.variant_map.emplace(vkey, label);
    return label;
}

// ---------------------------------------------------------------------------
// x86-64 bodies.

/* mov ecx, [rsp] */
static void load_pushed(Asm& a) {
    emit8(a, 0x8B);
    emit8(a, 0x0C);
    emit8(a, 0x24);
    if (a.slow_sets) x64_group1(a, 4, RCX, (1u << SLOW_SET_SHIFT) - 1);  // and ecx, charge bits
}

// Calls the set's write-back (which 0) or reload (1) routine: the tables hold
// one 64-byte routine per set, indexed by the pushed word's set bits.
void x64_slow_set_call(Asm& a, int which) {
    CORE_CHECK(a.set_tables[which] >= 0, "native: a stub with sets but no set tables");
    emit8(a, 0x8B);  // mov ecx, [rsp]
    emit8(a, 0x0C);
    emit8(a, 0x24);
    x64_rr(a, 0, 0xC1, 5, RCX);  // shr ecx, 17
    emit8(a, SLOW_SET_SHIFT);
    static_assert(SET_ROUTINE_BYTES == 64);
    x64_rr(a, 0, 0xC1, 4, RCX);  // shl ecx, 6
    emit8(a, 6);
    emit8(a, 0x48);  // lea rdx, [rip + table]
    emit8(a, 0x8D);
    emit8(a, 0x15);
    a.branches.push_back(Branch{code_pos(a), a.set_tables[which], BRANCH_REL32});
    emit32(a, 0);
    x64_rr(a, 1, 0x01, RDX, RCX);  // add rcx, rdx
    emit8(a, 0xFF);                // call rcx
    emit8(a, 0xD1);
    a.imp_in_reg = 0;
}

/* push imm8 | push imm32 */
static void x64_push_imm(Asm& a, int64_t word) {
    CORE_CHECK(word >= 0 && word <= INT32_MAX, "native: push immediate");
    if (word <= 0x7F) {
        emit8(a, 0x6A);
        emit8(a, uint8_t(word));
    } else {
        emit8(a, 0x68);
        emit32(a, uint32_t(word));
    }
}

/* (pop rcx); ret */
static void stub_return(Asm& a) {
    if (a.slow_pushed) emit8(a, 0x59);
    emit8(a, 0xC3);
}

/* sub rsp, n | add rsp, n */
static void adjust_rsp(Asm& a, bool sub, int n) {
    if (n == 0) return;
    emit8(a, 0x48);
    emit8(a, 0x83);
    emit8(a, sub ? 0xEC : 0xC4);
    emit8(a, uint8_t(n));
}

static void routine_call(Asm& a, const Slow_Entry& e) {
    const Access& d = e.access;
    // Both modes put rsp one function frame and a call below the caller's
    // frame (the pushed word takes 8 of the frame's bytes), so the context
    // is at the same depth in each (emit_slow_entries).
    if (!a.slow_pushed) {
        const int n = x64_frame_size(a);
        adjust_rsp(a, true, n);
        call_routine(a, d);
        adjust_rsp(a, false, n);
        CORE_CHECK(d.dest == 0, "native: a cached destination with no set");
        emit8(a, 0xC3);
        return;
    }
    if (a.slow_sets) x64_slow_set_call(a, 0);
    load_pushed(a);
    op_state(a, 1, 0x01, RCX, a.cycle_field, RBX);  // add [cycles], rcx
    const int n = x64_frame_size(a) - 8;
    adjust_rsp(a, true, n);
    call_routine(a, d);
    adjust_rsp(a, false, n);
    // The charge comes off before the reload: a set that holds the cycle
    // counter must read it back as it was before the access.
    load_pushed(a);
    op_state(a, 1, 0x29, RCX, a.cycle_field, RBX);  // sub [cycles], rcx
    if (a.slow_sets) x64_slow_set_call(a, 1);
    if (d.dest != 0) {
        CORE_CHECK(a.slow_sets, "native: a cached destination with no set");
        x64_rr(a, 1, 0x89, RAX, d.dest - 1);
    }
    stub_return(a);
}

// The RAM mirror test: a mirror is folded into RAM and continues at again;
// anything else goes on to not_mirror.
bool has_mirrors(const Asm& a) { return a.mirror_mask != 0; }

void mirror_fold(Asm& a, Label not_mirror) {
    if (!has_mirrors(a)) return jmp(a, not_mirror);
    mov(a, Reg::C, Reg::A);
    alu_imm(a, Alu::And, Reg::C, a.mirror_mask);
    br_cmp_imm(a, Cond::Ne, Reg::C, a.mirror_base, not_mirror);
    alu_imm(a, Alu::And, Reg::A, a.ram_size - 1);
}

// The scratchpad test: r11 = the offset in the scratchpad, and every access
// whose last byte lies past its end goes to the routine.
void spr_test(Asm& a, uint32_t bytes, Label routine) {
    if (a.spr_import.empty()) return jmp(a, routine);
    mov(a, Reg::C, Reg::A);
    if (a.spr_mask != 0) alu_imm(a, Alu::And, Reg::C, a.spr_mask);
    alu_imm(a, Alu::Sub, Reg::C, a.spr_base);
    br_cmp_imm(a, Cond::Geu, Reg::C, a.spr_size - bytes + 1, routine);
}

/* reg = [mem.spr slot] - r15 (+ r11 unless the caller adds it) */
static void spr_base(Asm& a, int reg) {
    op_imp(a, 1, 0x8B, reg, imp(a, a.spr_import));
    x64_rr(a, 1, 0x29, R15, reg);
}

static void load_body(Asm& a, const Slow_Entry& e) {
    const Access& d = e.access;
    const Label spr = new_label(a), routine = new_label(a);
    mirror_fold(a, spr);
    if (has_mirrors(a)) {
        x64_ram_window(a, spr);
        x64_ram_read(a, d, RAX);
        x64_ram_to_field(a, d);
        stub_return(a);
    }
    bind(a, spr);
    spr_test(a, width_bytes(d.width), routine);
    if (!a.spr_import.empty()) {
        spr_base(a, RAX);
        x64_rr(a, 1, 0x01, R11, RAX);  // add rax, r11
        x64_ram_read(a, d, RAX);
        x64_ram_to_field(a, d);
        stub_return(a);
    }
    bind(a, routine);
    routine_call(a, e);
}

/* the store of a value to [r15 + rcx] */
void x64_ram_store(Asm& a, const Access& d, int index) {
    switch (d.width) {
    case Width::B8: x64_sib(a, 0, 0, 0x88, R10, R15, index); return;
    case Width::B16: x64_sib(a, 0x66, 0, 0x89, R10, R15, index); return;
    case Width::B32: x64_sib(a, 0, 0, 0x89, R10, R15, index); return;
    case Width::B64:
        if (d.store_zero) {
            x64_rr(a, 0, 0x31, RDX, RDX);
        } else {
            op_state(a, 1, 0x8B, RDX, d.field, RBX);
        }
        x64_sib(a, 0, 1, 0x89, RDX, R15, index);
        return;
    case Width::B128:
        if (d.store_zero) {
            emit8(a, 0x66);  // pxor xmm0, xmm0
            emit8(a, 0x0F);
            emit8(a, 0xEF);
            emit8(a, 0xC0);
        } else {
            const int base = d.base.empty() ? RBX : x64_imp_base(a, d.base);
            emit8(a, 0xF3);
            op_state(a, 0, 0x0F6F, 0, d.field, base);
        }
        x64_sib(a, 0xF3, 0, 0x0F7F, 0, R15, index);
        return;
    }
}

static bool dword_shape(uint8_t shape) { return shape == SHAPE_LDL || shape == SHAPE_LDR || shape >= SHAPE_SDL; }
static bool left_shape(uint8_t shape) { return shape % 2 == 1; }

// One unaligned shape, with rax = the address and rcx = the host-side offset
// of the aligned word (from r15): merges the register and memory by the
// shift that the address's low bits give.
static void shape_body(Asm& a, const Access& d) {
    const uint8_t shape = d.shape;
    const int w = dword_shape(shape) ? 1 : 0;
    x64_rr(a, 0, 0xC1, 4, RAX);  // shl eax, 3
    emit8(a, 3);
    if (left_shape(shape)) {
        x64_rr(a, 0, 0xF7, 3, RAX);  // neg eax
        x64_group1(a, 0, RAX, w ? 0x38 : 0x18);
    }
    emit8(a, 0x48);  // xchg rcx, rax
    emit8(a, 0x91);
    x64_sib(a, 0, w, 0x8B, RDX, R15, RAX);    // m
    a.imp_in_reg = 0;
    op_state(a, 1, 0x8B, R10, d.field, RBX);  // rt
    if (shape <= SHAPE_LDR) {
        const int dig = left_shape(shape) ? 4 : 5;  // shl | shr by cl
        x64_rr(a, w, 0xD3, dig, RDX);
        x64_rr(a, w, 0x83, 1, R11);  // or r11, -1
        emit8(a, 0xFF);
        x64_rr(a, w, 0xD3, dig, R11);
        x64_rr(a, w, 0x31, R10, RDX);
        x64_rr(a, w, 0x21, R11, RDX);
        x64_rr(a, w, 0x31, R10, RDX);
        if (shape == SHAPE_LWR) {
            const Label low = new_label(a);
            emit8(a, 0xF6);  // test cl, 18
            emit8(a, 0xC1);
            emit8(a, 0x18);
            jump(a, cond_cc(Cond::Ne), low);
            x64_rr(a, 1, 0x63, RDX, RDX);  // movsxd rdx, edx
            op_state(a, 1, 0x89, RDX, d.field, RBX);
            stub_return(a);
            bind(a, low);
            op_state(a, 0, 0x89, RDX, d.field, RBX);  // only the low word
        } else {
            if (shape == SHAPE_LWL) x64_rr(a, 1, 0x63, RDX, RDX);
            op_state(a, 1, 0x89, RDX, d.field, RBX);
        }
    } else {
        const int dig = left_shape(shape) ? 5 : 4;  // shr | shl by cl
        x64_rr(a, w, 0xD3, dig, R10);
        x64_rr(a, w, 0x83, 1, R11);
        emit8(a, 0xFF);
        x64_rr(a, w, 0xD3, dig, R11);
        x64_rr(a, w, 0x31, RDX, R10);
        x64_rr(a, w, 0x21, R11, R10);
        x64_rr(a, w, 0x31, RDX, R10);
        x64_sib(a, 0, w, 0x89, R10, R15, RAX);
    }
    stub_return(a);
}

// The access of a store or an unaligned shape, with rcx = its offset from r15.
static void store_access(Asm& a, const Access& d) {
    if (d.shape) return shape_body(a, d);
    x64_ram_store(a, d);
    stub_return(a);
}

void x64_ram_tests(Asm& a, const Access& d, Label routine, Label not_ram, bool in_place) {
    CORE_CHECK(!in_place || (d.kind == ACCESS_STORE && d.shape == 0), "native: in-place tests of a load or a shape");
    const bool store = d.kind == ACCESS_STORE;
    if (store) {
        for (const Watch& watch : a.watch) {
            const int base = x64_imp_base(a, watch.name);
            CORE_CHECK(base == RDX, "native: a watch byte through the pinned import");
            emit8(a, 0xF6);  // test byte [rdx], mask
            emit8(a, 0x02);
            emit8(a, watch.mask);
            jump(a, cond_cc(Cond::Ne), routine);
        }
    }
    x64_ram_window(a, not_ram);
    if (!in_place) x64_rr(a, 0, 0x89, RAX, RCX);  // mov ecx, eax
    if (d.shape) x64_group1(a, 4, RCX, (a.ram_size - 1) & (dword_shape(d.shape) ? ~7u : ~3u));
    if (store) {
        x64_rr(a, 0, 0x89, in_place ? RAX : RCX, RDX);  // mov edx, the offset
        x64_rr(a, 0, 0xC1, 5, RDX);    // shr edx, page shift
        emit8(a, uint8_t(a.page_shift));
        // The table through its slot: rbp may hold a cached field.
        op_imp(a, 1, 0x8B, R11, imp(a, a.code_pages_import));  // mov r11, [code_pages slot]
        x64_sib(a, 0, 0, 0x80, 7, R11, RDX);                     // cmp byte [r11 + rdx], 0
        emit8(a, 0);
        a.imp_in_reg = 0;
        jump(a, cond_cc(Cond::Ne), not_ram);
    }
}

// Stores and unaligned accesses: the watch test (stores), the RAM and
// code-page tests, the access, then the mirror fold back to the start, the
// scratchpad and the routine.
static void store_body(Asm& a, const Slow_Entry& e) {
    const Access& d = e.access;
    const Label not_ram = new_label(a), spr = new_label(a), routine = new_label(a);
    x64_ram_tests(a, d, routine, not_ram);
    store_access(a, d);
    bind(a, not_ram);
    mirror_fold(a, spr);
    if (has_mirrors(a)) jmp(a, e.label);
    bind(a, spr);
    spr_test(a, d.shape ? 8 : width_bytes(d.width), routine);
    if (!a.spr_import.empty()) {
        spr_base(a, RCX);
        if (d.shape) x64_group1(a, 4, R11, dword_shape(d.shape) ? ~7u : ~3u);
        x64_rr(a, 1, 0x01, R11, RCX);  // add rcx, r11
        store_access(a, d);
    }
    bind(a, routine);
    routine_call(a, e);
}

void emit_slow(Asm& a, int32_t entry, bool align) {
    CORE_CHECK(entry >= 0 && size_t(entry) < a.slow.size(), "native: slow entry %v out of range", entry);
    const Slow_Entry e = a.slow[size_t(entry)];
    // wasm32 stubs are functions of the module, written by wasm_finish.
    if (a.arch == wasm32) CORE_STOP("native: emit_slow on wasm32");
    if (!is_x64(a) && a.arch != arm64) NATIVE_NOT_BUILT(a, "memory stub bodies");
    if (align) align_code(a);
    bind(a, e.label);
    a.bias = e.bias;
    CORE_CHECK(e.access.shape <= SHAPE_SDR, "native: unaligned op");
    if (a.arch == arm64) return a64_emit_slow(a, e);
    if (e.access.kind == ACCESS_LOAD && e.access.shape == 0) {
        load_body(a, e);
    } else {
        store_body(a, e);
    }
}

void emit_slow_entries(Asm& a) {
    if (a.slow.empty()) return;
    if (a.arch == arm64) {
        // Each entry carries its charge: the bodies alone, no variants.
        for (size_t i = 0; i < a.slow.size(); i++) emit_slow(a, int32_t(i), true);
        return;
    }
    if (!is_x64(a)) NATIVE_NOT_BUILT(a, "memory stub bodies");
    // The stubs run with no function's settings: no pinned import, no cached
    // fields, no constants, default rounding.
    a.pin_name.clear();
    a.pin_biased.clear();
    a.pin_bias = 0;
    Func_Settings stub;
    stub.state_name = a.state_name;
    stub.set = a.set;
    // A stub runs below its caller's frame by the call's return address and
    // a frame of its own when it calls the routine (routine_call).
    stub.ctx_depth = 8 + x64_frame_size(a);
    static_cast<Func_Settings&>(a) = stub;
    std::vector<std::vector<const Slow_Variant*>> by_entry(a.slow.size());
    for (const Slow_Variant& v : a.variants) by_entry[size_t(v.entry)].push_back(&v);
    for (size_t i = 0; i < a.slow.size(); i++) {
        const auto& vs = by_entry[i];
        align_code(a);
        a.slow_pushed = a.slow_sets = false;
        for (const Slow_Variant* v : vs) {
            if (v->charge != 0 || v->set != 0) a.slow_pushed = true;
            if (v->set != 0) a.slow_sets = true;
        }
        if (a.slow_pushed) {
            for (size_t k = 0; k < vs.size(); k++) {
                const Slow_Variant& v = *vs[k];
                bind(a, v.label);
                CORE_CHECK(v.charge >= 0 && v.charge < (1 << SLOW_SET_SHIFT), "native: slow charge over the set's bits");
                x64_push_imm(a, int64_t(v.set) << SLOW_SET_SHIFT | v.charge);
                if (k + 1 < vs.size()) jmp(a, a.slow[i].label);
            }
            emit_slow(a, int32_t(i), false);
        } else {
            for (const Slow_Variant* v : vs) bind(a, v->label);
            emit_slow(a, int32_t(i), true);
        }
        a.slow_pushed = a.slow_sets = false;
    }
    a.ctx_depth = 0;
}

}  // namespace recomp::native
