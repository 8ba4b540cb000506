// wasm32 guest memory access: the inline RAM test and load of a native
// function, the call of a slow stub, and the stub functions themselves, which
// do an access in place for RAM mirrors, the scratchpad and stores to RAM
// pages without translated code while no watch is active, and otherwise hand
// the address back (with bit 32 set) for the runtime's routine.
//
// Bounds: RAM is tested by an access's first byte only; the host keeps the
// guard bytes after RAM, so a 16-byte access at the last RAM byte stays inside
// them. The scratchpad test takes the access's last byte, and unaligned
// shapes align their address down first.
#include "recomp/native/native_internal.h"
#include "recomp/native/native_mem_internal.h"
#include "recomp/native/native_wasm.h"

namespace recomp::native {

static bool word_shape(uint8_t shape) { return shape == SHAPE_LWL || shape == SHAPE_LWR || shape == SHAPE_SWL || shape == SHAPE_SWR; }
static bool left_shape(uint8_t shape) { return shape == SHAPE_LWL || shape == SHAPE_LDL || shape == SHAPE_SWL || shape == SHAPE_SDL; }
static bool is_store(const Access& d) { return d.kind == ACCESS_STORE || d.shape >= SHAPE_SWL; }

// The base of an access's 64- or 128-bit field: its import, or the state.
static void field_base(Asm& a, const Access& d) {
    wa_global_get(a, d.base.empty() ? a.wasm.state_global : imp(a, d.base));
}

static void ram_addr(Asm& a, uint32_t local, uint32_t mask) {
    wa_global_get(a, imp(a, a.ram_import));
    wa_local(a, WA_GET, local);
    wa_i32_const(a, int32_t(mask));
    wa_ops(a, {0x71, 0x6A});
}

static void load_kind(Asm& a, const Access& d) {
    switch (d.width) {
    case Width::B8: return wa_memarg(a, d.is_signed ? 0x2C : 0x2D, 0, 0);
    case Width::B16: return wa_memarg(a, d.is_signed ? 0x2E : 0x2F, 1, 0);
    case Width::B32: return wa_memarg(a, 0x28, 2, 0);
    case Width::B64:
        wa_memarg(a, 0x29, 3, 0);
        return wa_memarg(a, 0x37, 3, uint32_t(d.field));
    case Width::B128:
        wa_simd_memarg(a, 0x00, 0, 0);
        return wa_simd_memarg(a, 0x0B, 4, uint32_t(d.field));
    }
}

void wa_guest_load(Asm& a, const Access& d) {
    const bool wide = !narrow_width(d.width);
    wa_local(a, WA_GET, wl_reg(Reg::A));
    wa_i32_const(a, int32_t(a.ram_mask));
    wa_ops(a, {0x71, 0x04, 0x40});
    if (a.mirror_mask != 0 || !a.spr_import.empty()) {
        wa_slow_call(a, d);
    } else {
        call_routine(a, d);
    }
    wa_op(a, 0x05);
    if (wide) field_base(a, d);
    ram_addr(a, wl_reg(Reg::A), a.ram_size - 1);
    load_kind(a, d);
    if (!wide) wa_local(a, WA_SET, wl_reg(Reg::A));
    wa_op(a, 0x0B);
}

// A store of 8, 16 or 32 bits done in place when the stub would do it in
// place at the address itself: plain RAM, no watch on, a page without
// translated code. Everything else (mirrors and the scratchpad included)
// goes through the stub, which tests again; the store then costs no call.
void wa_inline_store(Asm& a, const Access& d) {
    CORE_CHECK(d.kind == ACCESS_STORE && d.shape == 0 && narrow_width(d.width), "native: wasm32 inline store");
    wa_local(a, WA_GET, wl_reg(Reg::A));
    wa_i32_const(a, int32_t(a.ram_mask));
    wa_op(a, 0x71);
    for (const Watch& wt : a.watch) {
        wa_global_get(a, imp(a, wt.name));
        wa_memarg(a, 0x2D, 0, 0);
        wa_i32_const(a, wt.mask);
        wa_ops(a, {0x71, 0x72});
    }
    wa_global_get(a, imp(a, a.code_pages_import));
    wa_local(a, WA_GET, wl_reg(Reg::A));
    wa_i32_const(a, int32_t(a.ram_size - 1));
    wa_op(a, 0x71);
    wa_i32_const(a, int32_t(a.page_shift));
    wa_ops(a, {0x76, 0x6A});
    wa_memarg(a, 0x2D, 0, 0);
    wa_ops(a, {0x72, 0x04, 0x40});
    wa_slow_call(a, d);
    wa_op(a, 0x05);
    ram_addr(a, wl_reg(Reg::A), a.ram_size - 1);
    wa_local(a, WA_GET, wl_reg(Reg::B));
    switch (d.width) {
    case Width::B8: wa_memarg(a, 0x3A, 0, 0); break;
    case Width::B16: wa_memarg(a, 0x3B, 1, 0); break;
    default: wa_memarg(a, 0x36, 2, 0); break;
    }
    wa_op(a, 0x0B);
}

void wa_slow_call(Asm& a, const Access& d) {
    Access s = d;
    s.charge = 0;
    if ((!narrow_width(d.width) || d.shape != 0) && s.base.empty()) s.base = a.state_name;
    const Label stub = slow_path(a, s);
    // Nothing the function holds in locals lives across the calls: Node's
    // compiler spills a value that lives across a call where the value is
    // made, on the path that makes no call as well.
    wasm_cache_sync(a, true);
    wa_local(a, WA_GET, wl_reg(Reg::A));
    if (d.kind == ACCESS_STORE && d.shape == 0 && narrow_width(d.width)) {
        wa_local(a, WA_GET, wl_reg(Reg::B));
    } else {
        wa_i32_const(a, 0);
    }
    wa_call_label(a, stub);
    wa_split64(a);
    wa_ops(a, {0x04, 0x40});
    call_routine(a, d);
    // The routine's charge came back off the local alone.
    wasm_cache_sync_cycles(a, true);
    wa_op(a, 0x0B);
    wasm_cache_sync(a, false);
}

// The access at the host address on the stack; returns its result.
static void in_place(Asm& a, const Access& d) {
    if (d.shape != 0) {
        const bool word = word_shape(d.shape), left = left_shape(d.shape), store = d.shape >= SHAPE_SWL;
        const uint32_t f = uint32_t(d.field);
        wa_local(a, WA_SET, 4);
        wa_local(a, WA_GET, 4);
        if (word) {
            wa_memarg(a, 0x35, 0, 0);
        } else {
            wa_memarg(a, 0x29, 0, 0);
        }
        wa_local(a, WA_SET, 5);
        field_base(a, d);
        if (word) {
            wa_memarg(a, 0x35, 2, f);
        } else {
            wa_memarg(a, 0x29, 3, f);
        }
        wa_local(a, WA_SET, 6);
        if (left) wa_i32_const(a, word ? 24 : 56);
        wa_local(a, WA_GET, 0);
        wa_i32_const(a, word ? 3 : 7);
        wa_op(a, 0x71);
        wa_i32_const(a, 3);
        wa_op(a, 0x74);
        if (left) wa_op(a, 0x6B);
        wa_local(a, WA_SET, 3);
        if (store) {
            wa_local(a, WA_GET, 4);
        } else if (d.shape != SHAPE_LWR) {
            field_base(a, d);
        }
        const uint8_t shift =
            d.shape == SHAPE_LWL || d.shape == SHAPE_LDL || d.shape == SHAPE_SWR || d.shape == SHAPE_SDR ? 0x86 : 0x88;
        const uint32_t src = store ? 6 : 5, dst = store ? 5 : 6;
        wa_local(a, WA_GET, src);
        wa_local(a, WA_GET, 3);
        wa_ops(a, {0xAD, shift});
        wa_local(a, WA_GET, dst);
        wa_op(a, 0x85);
        wa_i64_const(a, word ? int64_t(0xFFFFFFFF) : -1);
        wa_local(a, WA_GET, 3);
        wa_ops(a, {0xAD, shift, 0x83});
        wa_local(a, WA_GET, dst);
        wa_op(a, 0x85);
        if (store) {
            if (word) {
                wa_memarg(a, 0x3E, 0, 0);
            } else {
                wa_memarg(a, 0x37, 0, 0);
            }
        } else if (d.shape == SHAPE_LDL || d.shape == SHAPE_LDR) {
            wa_memarg(a, 0x37, 3, f);
        } else if (d.shape == SHAPE_LWL) {
            wa_ops(a, {0xA7, 0xAC});
            wa_memarg(a, 0x37, 3, f);
        } else {
            // LWR: an unaligned address changes only the low word.
            wa_local(a, WA_SET, 5);
            wa_local(a, WA_GET, 3);
            wa_i32_const(a, 24);
            wa_ops(a, {0x71, 0x04, 0x40});
            field_base(a, d);
            wa_local(a, WA_GET, 5);
            wa_memarg(a, 0x3E, 2, f);
            wa_op(a, 0x05);
            field_base(a, d);
            wa_local(a, WA_GET, 5);
            wa_ops(a, {0xA7, 0xAC});
            wa_memarg(a, 0x37, 3, f);
            wa_op(a, 0x0B);
        }
        wa_i64_const(a, 0);
    } else if (d.kind == ACCESS_STORE) {
        switch (d.width) {
        case Width::B8:
            wa_local(a, WA_GET, 1);
            wa_memarg(a, 0x3A, 0, 0);
            break;
        case Width::B16:
            wa_local(a, WA_GET, 1);
            wa_memarg(a, 0x3B, 1, 0);
            break;
        case Width::B32:
            wa_local(a, WA_GET, 1);
            wa_memarg(a, 0x36, 2, 0);
            break;
        case Width::B64:
            if (d.store_zero) {
                wa_i64_const(a, 0);
            } else {
                field_base(a, d);
                wa_memarg(a, 0x29, 3, uint32_t(d.field));
            }
            wa_memarg(a, 0x37, 0, 0);
            break;
        case Width::B128:
            if (d.store_zero) {
                wa_splat_i32(a, 0);
            } else {
                field_base(a, d);
                wa_simd_memarg(a, 0x00, 4, uint32_t(d.field));
            }
            wa_simd_memarg(a, 0x0B, 0, 0);
            break;
        }
        wa_i64_const(a, 0);
    } else if (!narrow_width(d.width)) {
        wa_local(a, WA_SET, 4);
        field_base(a, d);
        wa_local(a, WA_GET, 4);
        load_kind(a, d);
        wa_i64_const(a, 0);
    } else {
        load_kind(a, d);
        wa_op(a, 0xAD);
    }
    wa_op(a, 0x0F);
}

void wa_slow_stub(Asm& a, const Slow_Entry& e) {
    const Access& d = e.access;
    const bool store = is_store(d), here = store || d.shape != 0;
    uint32_t m = a.ram_size - 1;
    if (d.shape) m &= word_shape(d.shape) ? ~3u : ~7u;
    wa_ops(a, {0x03, 0x40, 0x02, 0x40, 0x02, 0x40});
    if (store) {
        for (const Watch& wt : a.watch) {
            wa_global_get(a, imp(a, wt.name));
            wa_memarg(a, 0x2D, 0, 0);
            wa_i32_const(a, wt.mask);
            wa_ops(a, {0x71, 0x0D, 0x01});
        }
    }
    if (here) {
        wa_local(a, WA_GET, 0);
        wa_i32_const(a, int32_t(a.ram_mask));
        wa_ops(a, {0x71, 0x0D, 0x00});
    }
    if (store) {
        wa_global_get(a, imp(a, a.code_pages_import));
        wa_local(a, WA_GET, 0);
        wa_i32_const(a, int32_t(m));
        wa_op(a, 0x71);
        wa_i32_const(a, int32_t(a.page_shift));
        wa_ops(a, {0x76, 0x6A});
        wa_memarg(a, 0x2D, 0, 0);
        wa_ops(a, {0x0D, 0x00});
    }
    if (here) {
        ram_addr(a, 0, m);
        in_place(a, d);
    }
    wa_op(a, 0x0B);
    if (a.mirror_mask != 0) {
        wa_local(a, WA_GET, 0);
        wa_i32_const(a, int32_t(a.mirror_mask));
        wa_op(a, 0x71);
        wa_i32_const(a, int32_t(a.mirror_base));
        wa_ops(a, {0x46, 0x04, 0x40});
        wa_local(a, WA_GET, 0);
        wa_i32_const(a, int32_t(a.ram_size - 1));
        wa_op(a, 0x71);
        wa_local(a, WA_SET, 0);
        if (here) {
            wa_ops(a, {0x0C, 0x02});
        } else {
            wa_local(a, WA_GET, 0);
            wa_i32_const(a, int32_t(a.ram_mask));
            wa_ops(a, {0x71, 0x45, 0x04, 0x40});
            ram_addr(a, 0, a.ram_size - 1);
            in_place(a, d);
            wa_op(a, 0x0B);
        }
        wa_op(a, 0x0B);
    }
    if (!a.spr_import.empty()) {
        wa_local(a, WA_GET, 0);
        if (a.spr_mask != 0) {
            wa_i32_const(a, int32_t(a.spr_mask));
            wa_op(a, 0x71);
        }
        wa_i32_const(a, int32_t(a.spr_base));
        wa_op(a, 0x6B);
        wa_local(a, WA_TEE, 2);
        wa_i32_const(a, int32_t(a.spr_size - width_bytes(d.width) + 1));
        wa_ops(a, {0x49, 0x04, 0x40});
        wa_global_get(a, imp(a, a.spr_import));
        wa_local(a, WA_GET, 2);
        if (d.shape) {
            wa_i32_const(a, word_shape(d.shape) ? -4 : -8);
            wa_op(a, 0x71);
        }
        wa_op(a, 0x6A);
        in_place(a, d);
        wa_op(a, 0x0B);
    }
    wa_op(a, 0x0B);
    wa_local(a, WA_GET, 0);
    wa_op(a, 0xAD);
    wa_i64_const(a, int64_t(1) << 32);
    wa_ops(a, {0x84, 0x0F, 0x0B, 0x00, 0x0B});
}

}  // namespace recomp::native
