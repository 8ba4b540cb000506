// Guest memory access from native code: the inline plain-RAM loads, the
// calls of the shared slow-path stubs for stores and unaligned accesses, the
// charged runtime calls of an Asm without a RAM import, and the fastmem fault
// sites. The stub bodies themselves are in stubs.cpp.
//
// An access is tested against RAM by its first byte only. That is safe
// because the bus keeps guard bytes after RAM: the widest access (16 bytes)
// that starts in the last byte of RAM ends inside them.
#include "ps2/mem/mem.h"
#include "recomp/native/native_a64.h"
#include "recomp/native/native_internal.h"
#include "recomp/native/native_mem_internal.h"
#include "recomp/native/native_wasm.h"
#include "recomp/native/native_x64.h"

namespace recomp::native {

static_assert(ps2::mem::GUARD_BYTES >= 15, "a 16-byte access at the end of RAM must stay inside the guard bytes");

uint32_t width_bytes(Width w) {
    switch (w) {
    case Width::B8: return 1;
    case Width::B16: return 2;
    case Width::B32: return 4;
    case Width::B64: return 8;
    case Width::B128: return 16;
    }
    CORE_STOP("native: Width %v out of range", uint8_t(w));
}

bool narrow_width(Width w) { return w == Width::B8 || w == Width::B16 || w == Width::B32; }

/* test eax, mask; jnz outside (; and eax, size - 1) */
void x64_ram_window(Asm& a, Label outside) {
    emit8(a, 0xA9);
    emit32(a, a.ram_mask);
    jump(a, cond_cc(Cond::Ne), outside);
    if ((a.ram_mask | (a.ram_size - 1)) != 0xFFFFFFFF) {
        emit8(a, 0x25);
        emit32(a, a.ram_size - 1);
    }
}

/* load [r15 + index] into rax, a cache register, rcx or xmm0 */
void x64_ram_read(Asm& a, const Access& d, int index) {
    CORE_CHECK(d.dest == 0 || d.ext64, "native: a cached destination of a narrow load");
    const int dst = d.dest ? d.dest - 1 : RAX;
    const int w64 = d.ext64 && d.is_signed ? 1 : 0;
    switch (d.width) {
    case Width::B8: x64_sib(a, 0, w64, d.is_signed ? 0x0FBE : 0x0FB6, dst, R15, index); return;
    case Width::B16: x64_sib(a, 0, w64, d.is_signed ? 0x0FBF : 0x0FB7, dst, R15, index); return;
    case Width::B32: x64_sib(a, 0, w64, w64 ? 0x63 : 0x8B, dst, R15, index); return;
    case Width::B64: x64_sib(a, 0, 1, 0x8B, RCX, R15, index); return;
    case Width::B128: x64_sib(a, 0xF3, 0, 0x0F6F, 0, R15, index); return;
    }
}

/* mov [field], rcx | movdqu [field], xmm0 */
void x64_ram_to_field(Asm& a, const Access& d) {
    if (d.width != Width::B64 && d.width != Width::B128) return;
    const int base = d.base.empty() ? RBX : x64_imp_base(a, d.base);
    if (d.width == Width::B64) {
        op_state(a, 1, 0x89, RCX, d.field, base);
    } else {
        emit8(a, 0xF3);
        op_state(a, 0, 0x0F7F, 0, d.field, base);
    }
}

/* movsxd rax, eax | mov eax, eax */
void x64_ext64(Asm& a, bool is_signed) {
    CORE_CHECK(a.wide, "native: 64-bit operation off a wide Asm");
    if (is_signed) {
        x64_rr(a, 1, 0x63, RAX, RAX);
    } else {
        x64_rr(a, 0, 0x89, RAX, RAX);
    }
}

static void check_entry(const Asm& a) {
    CORE_CHECK(a.pin_name.empty(), "native: a RAM access with a pinned import");
}

void wide_check(Asm& a, Width width, int32_t field, std::string_view base) {
    CORE_CHECK(width == Width::B64 || width == Width::B128, "native: wide access of width %v", uint8_t(width));
    CORE_CHECK(field % int32_t(width_bytes(width)) == 0, "native: wide state offset");
    CORE_CHECK(base.empty() || width == Width::B128, "native: wide field off a base");
    if (!a.wide && base.empty()) {
        for (int i = 0; i < a.cached_count; i++) {
            const int64_t c = a.cached[i];
            CORE_CHECK(!(c + 8 > field && c < int64_t(field) + width_bytes(width)),
                       "native: wide access to a cached field");
        }
    }
}

void call_charged(Asm& a, int32_t charge, std::string_view routine, std::initializer_list<Reg> args) {
    if (charge != 0) state_add64(a, a.cycle_field, uint32_t(charge), false);
    call_imp(a, routine, args);
    if (charge != 0) state_add64(a, a.cycle_field, uint32_t(charge), true);
}

void call_label(Asm& a, Label label) {
    if (a.arch == wasm32) CORE_STOP("native: wasm32");
    if (a.arch == arm64) return branch(a, 0x94000000, BRANCH_A64_B, label);
    if (!is_x64(a)) NATIVE_NOT_BUILT(a, "call_label");
    x64_call_label(a, label);
}

void call_routine(Asm& a, const Access& d) {
    const bool one_arg = d.kind == ACCESS_LOAD && d.shape == 0 && narrow_width(d.width);
    if (!narrow_width(d.width)) mov_imm(a, Reg::B, d.imm);
    if (one_arg) {
        call_charged(a, d.charge, d.routine, {Reg::A});
    } else {
        call_charged(a, d.charge, d.routine, {Reg::A, Reg::B});
    }
    if (one_arg && d.ext64) x64_ext64(a, d.is_signed);
}

static Access access_of(const Asm& a, std::string_view routine, uint8_t kind, Width width) {
    Access d;
    d.routine = std::string(routine);
    d.kind = kind;
    d.width = width;
    d.charge = a.charge;
    return d;
}

// The inline RAM path of a load: the window test, the load itself (or the
// fastmem direct load), and the cold block that calls the stub.
static void inline_load(Asm& a, const Access& d) {
    if (a.arch == wasm32) return wa_guest_load(a, d);
    if (a.arch == arm64) return a64_inline_load(a, d);
    if (!is_x64(a)) NATIVE_NOT_BUILT(a, "the inline RAM load");
    CORE_CHECK(!(a.round_zero && a.near_depth > 0), "native: a cold path in a near region");
    const Label slow = new_label(a);
    const Label done = new_label(a);
    if (a.fastmem) {
        CORE_CHECK(a.arch == x64_sysv && (a.ram_mask | (a.ram_size - 1)) == 0xFFFFFFFF,
                   "native: fastmem off x86-64 SysV or with RAM mirrors");
        const int64_t start = code_pos(a);
        if (d.width == Width::B128) {
            // movdqu takes six bytes; movups loads the same 16 bytes in five.
            x64_sib(a, 0, 0, 0x0F10, 0, R15, RAX);  // movups xmm0, [r15 + rax]
        } else {
            x64_ram_read(a, d, RAX);
        }
        if (code_pos(a) - start == 4) {
            // A one-byte opcode: the same operand with a zero 8-bit displacement (mod 01).
            a.code[size_t(code_pos(a) - 2)] |= 0x40;
            emit8(a, 0x00);
        }
        CORE_CHECK(code_pos(a) - start == 5, "native: a fastmem load not five bytes");
        // A fault resumes at the cold block, which calls the stub and comes
        // back after the whole access, as a failed window test does. The
        // load changed no register before it faulted.
        a.faults.push_back(Fault_Site{start, code_pos(a), slow});
        a.imp_in_reg = 0;
        x64_ram_to_field(a, d);
        bind(a, done);
        a.cold.push_back(Cold{slow, done, slow_path(a, d), nullptr});
        a.cold.back().extend = a.lazy_ext;
        return;
    }
    const int index = a.load_index;
    a.load_index = -1;
    if (index >= 0) {
        CORE_CHECK(x64_indexed_loads(a), "native: a load indexed by a cache register");
        // The test covers the register's upper half too (the mask's sign
        // extends it): an address above 4 GiB in the doubleword takes the stub.
        emit8(a, uint8_t(0x48 | (index >= 8)));
        emit8(a, 0xF7);
        emit8(a, uint8_t(0xC0 | (index & 7)));  // test r64, mask
        emit32(a, a.ram_mask);
        jump(a, cond_cc(Cond::Ne), slow);
        x64_ram_read(a, d, index);
    } else {
        x64_ram_window(a, slow);
        x64_ram_read(a, d, RAX);
    }
    x64_ram_to_field(a, d);
    bind(a, done);
    Cold c{slow, done, slow_path(a, d), nullptr};
    c.addr_reg = int8_t(index);
    c.extend = a.lazy_ext;
    a.cold.push_back(c);
}

bool x64_indexed_loads(const Asm& a) {
    return a.arch == x64_sysv && !a.fastmem && !a.ram_import.empty() && (a.ram_mask & 0x80000000) != 0 &&
           (a.ram_mask | (a.ram_size - 1)) == 0xFFFFFFFF;
}

void load(Asm& a, Width width, bool is_signed, std::string_view routine, bool ext64) {
    check_entry(a);
    CORE_CHECK(narrow_width(width), "native: load of width %v", uint8_t(width));
    CORE_CHECK(!ext64 || a.wide, "native: 64-bit load off a wide Asm");
    Access d = access_of(a, routine, ACCESS_LOAD, width);
    d.is_signed = is_signed;
    d.ext64 = ext64;
    if (a.ram_import.empty()) return call_routine(a, d);
    inline_load(a, d);
}

void load_field(Asm& a, Width width, bool is_signed, std::string_view routine, int32_t field) {
    check_entry(a);
    CORE_CHECK(a.wide, "native: load_field");
    CORE_CHECK(narrow_width(width), "native: load_field of width %v", uint8_t(width));
    Access d = access_of(a, routine, ACCESS_LOAD, width);
    d.is_signed = is_signed;
    d.ext64 = true;
    d.field = field;
    for (int i = 0; i < a.cached_count; i++)
        if (int32_t(a.cached[i]) == field) d.dest = uint8_t(a.cached_reg[i] + 1);
    if (a.ram_import.empty()) {
        call_routine(a, d);
        op_state(a, 1, 0x89, RAX, field, RBX);
        return;
    }
    inline_load(a, d);
    if (d.dest == 0) op_state(a, 1, 0x89, RAX, field, RBX);  // mov [field], rax
}

void load_state(Asm& a, Width width, int32_t field, uint32_t imm, std::string_view routine, std::string_view base) {
    check_entry(a);
    wide_check(a, width, field, base);
    Access d = access_of(a, routine, ACCESS_LOAD, width);
    d.field = field;
    d.imm = imm;
    d.base = std::string(base);
    if (a.ram_import.empty()) return call_routine(a, d);
    inline_load(a, d);
    if (base.empty()) cache_sync_range(a, field, int32_t(width_bytes(width)), false);
}

// A store done in place when the tests pass, the stub called from the cold
// code otherwise. It changes only the registers the stub's call may change;
// a wide store's value comes from its field (or its import) as in the stub.
static void inline_store(Asm& a, const Access& d) {
    CORE_CHECK(!(a.round_zero && a.near_depth > 0), "native: a cold path in a near region");
    const Label slow = new_label(a);
    const Label done = new_label(a);
    x64_ram_tests(a, d, slow, slow, true);
    x64_ram_store(a, d, RAX);
    bind(a, done);
    a.cold.push_back(Cold{slow, done, slow_path(a, d), nullptr});
    a.cold.back().extend = a.lazy_ext;
}

void mem_call(Asm& a, Width width, std::string_view routine) {
    check_entry(a);
    CORE_CHECK(narrow_width(width), "native: mem_call of width %v", uint8_t(width));
    const Access d = access_of(a, routine, ACCESS_STORE, width);
    if (a.ram_import.empty()) return call_routine(a, d);
    if (a.inline_stores && is_x64(a)) return inline_store(a, d);
    if (a.inline_stores && a.arch == wasm32) return wa_inline_store(a, d);
    if (a.inline_stores && a.arch == arm64) return a64_inline_store(a, d);
    if (a.arch == wasm32) return wa_slow_call(a, d);
    call_label(a, slow_path(a, d));
}

void mem_field(Asm& a, Width width, int32_t field, uint32_t imm, std::string_view routine, bool store_zero,
               std::string_view base) {
    check_entry(a);
    wide_check(a, width, field, base);
    Access d = access_of(a, routine, ACCESS_STORE, width);
    d.field = field;
    d.imm = imm;
    d.store_zero = store_zero;
    d.base = std::string(base);
    if (base.empty() && !store_zero) cache_sync_range(a, field, int32_t(width_bytes(width)), true);
    if (a.ram_import.empty()) return call_routine(a, d);
    if (a.inline_stores && is_x64(a)) return inline_store(a, d);
    if (a.arch == wasm32) return wa_slow_call(a, d);
    call_label(a, slow_path(a, d));
}

void mem_load_field(Asm& a, uint8_t shape, int32_t field, uint32_t imm, std::string_view routine) {
    check_entry(a);
    CORE_CHECK(shape >= SHAPE_LWL && shape <= SHAPE_SDR, "native: unaligned op");
    Access d = access_of(a, routine, shape >= SHAPE_SWL ? ACCESS_STORE : ACCESS_LOAD, Width::B64);
    d.field = field;
    d.imm = imm;
    d.shape = shape;
    cache_sync_range(a, field, 8, true);
    if (a.ram_import.empty()) {
        call_routine(a, d);
    } else if (a.arch == wasm32) {
        wa_slow_call(a, d);
    } else {
        call_label(a, slow_path(a, d));
    }
    if (shape <= SHAPE_LDR) cache_sync_range(a, field, 8, false);
}

}  // namespace recomp::native
