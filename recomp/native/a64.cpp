// The AArch64 back end of the assembler: the instruction writers (state and
// import fields, import addresses, branches with their fixups, logical
// immediates), the frame, runtime calls, the fastmem checks and accesses,
// the stub bodies, and the AArch64 form of each scalar, branch and float
// operation. The neutral operations switch to these for an arm64 Asm.
//
// Every word is appended with emit32; fixups go into the same branch and
// import-reference lists as on x86-64 and are patched by the code-file
// writer (kinds 4, 5 and 6).
#include <bit>

#include "recomp/native/native_a64.h"
#include "recomp/native/native_internal.h"
#include "recomp/native/native_mem_internal.h"

namespace recomp::native {

int a64_reg(Reg r) {
    static constexpr uint8_t host[REG_COUNT] = {9, 10, 11, 21, 22};
    CORE_CHECK(uint8_t(r) < REG_COUNT, "native: Reg %v out of range", uint8_t(r));
    return host[uint8_t(r)];
}

uint32_t a64_cond(Cond cc) {
    static constexpr uint8_t field[COND_COUNT] = {0, 1, 11, 10, 13, 12, 3, 2};
    CORE_CHECK(uint8_t(cc) < COND_COUNT, "native: Cond %v out of range", uint8_t(cc));
    return field[uint8_t(cc)];
}

/* MOVZ Wd, #lo (; MOVK Wd, #hi, LSL 16) | MOVZ Wd, #hi, LSL 16 */
void a64_mov_imm(Asm& a, int reg, uint32_t imm) {
    const uint32_t lo = imm & 0xFFFF, hi = imm >> 16;
    if (lo == 0 && hi != 0) return emit32(a, 0x52A00000 | hi << 5 | uint32_t(reg));
    emit32(a, 0x52800000 | lo << 5 | uint32_t(reg));
    if (hi != 0) emit32(a, 0x72A00000 | hi << 5 | uint32_t(reg));
}

/* word rt, [x19, #offset] | ADD x16, x19, #hi, LSL 12; word rt, [x16, #lo] */
void ldst(Asm& a, uint32_t word, int rt, int64_t offset, int scale) {
    CORE_CHECK(offset >= 0 && offset <= 0xFFFFFF && scale > 0 && offset % scale == 0, "native: state offset");
    if (!a.cache_raw)
        for (int i = 0; i < a.cached_count; i++)
            CORE_CHECK(!(offset + scale > int64_t(a.cached[i]) && offset < int64_t(a.cached[i]) + 8),
                       "native: the state field at %v is held in a register", offset);
    if (offset / scale < 4096) return emit32(a, word | uint32_t(offset / scale) << 10 | A64_STATE << 5 | uint32_t(rt));
    emit32(a, 0x91400270 | uint32_t((offset >> 12) & 0xFFF) << 10);
    emit32(a, word | uint32_t((offset & 0xFFF) / scale) << 10 | 16 << 5 | uint32_t(rt));
}

/* ADRP xn, slot; LDR xn, [xn, #slot's page offset] */
void load_imp(Asm& a, int n, int64_t index) {
    CORE_CHECK(index >= 0 && uint64_t(index) < a.imp_names.size(), "native: import %v out of range", index);
    a.imp_refs.push_back(Branch{code_pos(a), index, BRANCH_A64_ADRP});
    emit32(a, 0x90000000 | uint32_t(n));
    emit32(a, 0xF9400000 | uint32_t(n) << 5 | uint32_t(n));
}

void branch(Asm& a, uint32_t word, uint8_t kind, Label label) {
    CORE_CHECK(kind == BRANCH_A64_B || kind == BRANCH_A64_19, "native: branch kind %v", kind);
    CORE_CHECK(label >= 0 && uint64_t(label) < a.labels.size(), "native: label %v out of range", label);
    a.branches.push_back(Branch{code_pos(a), label, kind});
    emit32(a, word);
}

// Only the forms with N = 0 and one run of ones in 32 bits: the rotated and
// repeated-element forms are never needed by the masks the code uses.
Logical_Imm logical(uint32_t v) {
    CORE_CHECK(v != 0 && v != 0xFFFFFFFF, "native: logical immediate");
    const int z = std::countr_zero(v);
    const int k = std::popcount(v);
    CORE_CHECK((v >> z) == (uint32_t(1) << k) - 1, "native: logical immediate");
    return Logical_Imm{uint32_t(32 - z) % 32, uint32_t(k - 1)};
}

static uint32_t logical_fields(uint32_t v) {
    const Logical_Imm l = logical(v);
    return l.immr << 16 | l.imms << 10;
}

/* LDR/LDRH/LDRSH/STR/STRH reg, [x16, #offset] | the LDUR/STUR forms */
void a64_imp_ldst(Asm& a, Reg reg, std::string_view name, bool store, int32_t offset, Width width, bool is_signed) {
    load_imp(a, 16, imp(a, name));
    const bool half = width == Width::B16;
    const uint32_t size = half ? 2 : 4;
    uint32_t base;
    if (store) base = half ? 0x78000000 : 0xB8000000;
    else if (half) base = is_signed ? 0x78C00000 : 0x78400000;
    else base = 0xB8400000;
    const uint32_t r = uint32_t(a64_reg(reg));
    if (offset >= 0 && offset % int32_t(size) == 0 && offset / int32_t(size) <= 4095)
        return emit32(a, base | 0x01000000 | uint32_t(offset / int32_t(size)) << 10 | 16 << 5 | r);
    CORE_CHECK(offset >= 0 && offset < 256, "native: import offset");
    emit32(a, base | uint32_t(offset) << 12 | 16 << 5 | r);
}

/* ORR Wc, WZR, Wr | ORR Wr, WZR, Wc */
void a64_mov_cache(Asm& a, Reg reg, int index, bool into_cache) {
    CORE_CHECK(index >= 0 && index < CACHED_MAX, "native: cached field %v out of range", index);
    CORE_CHECK(uint8_t(reg) <= uint8_t(Reg::LD), "native: Reg %v out of range", uint8_t(reg));
    const uint32_t c = uint32_t(4 + index), r = uint32_t(a64_reg(reg));
    emit32(a, into_cache ? 0x2A0003E0 | r << 16 | c : 0x2A0003E0 | c << 16 | r);
}

void a64_call_imp(Asm& a, int64_t index, std::initializer_list<Reg> args) {
    CORE_CHECK(args.size() <= 3, "native: too many arguments");
    uint32_t i = 0;
    for (Reg r : args) emit32(a, 0x2A0003E0 | uint32_t(a64_reg(r)) << 16 | i++);  // MOV Wi, Wr
    emit32(a, 0xAA1403E0 | i);                                                    // MOV Xn, X20
    load_imp(a, 16, index);
    emit32(a, 0xD63F0200);  // BLR x16
    emit32(a, 0x2A0003E9);  // MOV W9, W0
}

bool a64_fastmem(const Asm& a) { return !a.ram_import.empty(); }

// The frame: x29 and x30, then x19-x22, x23 and x24 when the function holds
// RAM, x25-x28 when it caches fields in them.
static int a64_frame(const Asm& a) { return 48 + (a64_fastmem(a) ? 16 : 0) + (a.a64_high ? 32 : 0); }

/* STP | LDP Xt, Xt+1, [sp, #offset] */
static void a64_pair(Asm& a, bool load, uint32_t t, int offset) {
    emit32(a, (load ? 0xA9400000u : 0xA9000000u) | uint32_t(offset / 8) << 15 | (t + 1) << 10 | 31 << 5 | t);
}

void a64_prologue(Asm& a, int64_t state_index) {
    const bool fast = a64_fastmem(a);
    const int frame = a64_frame(a);
    emit32(a, 0xA9807BFD | uint32_t(-frame / 8 & 0x7F) << 15);  // STP x29, x30, [sp, #-frame]!
    emit32(a, 0x910003FD);                                      // MOV x29, sp
    a64_pair(a, false, 19, 16);
    a64_pair(a, false, 21, 32);
    if (fast) a64_pair(a, false, 23, 48);
    if (a.a64_high) a64_pair(a, false, 25, frame - 32), a64_pair(a, false, 27, frame - 16);
    emit32(a, 0xAA0003F4);  // MOV x20, x0
    load_imp(a, A64_STATE, state_index);
    if (fast) {
        load_imp(a, A64_RAM, imp(a, a.ram_import));
        load_imp(a, A64_PAGES, imp(a, a.code_pages_import));
    }
}

void a64_epilogue(Asm& a, bool with_return) {
    const int frame = a64_frame(a);
    if (a.a64_high) a64_pair(a, true, 27, frame - 16), a64_pair(a, true, 25, frame - 32);
    if (a64_fastmem(a)) a64_pair(a, true, 23, 48);
    a64_pair(a, true, 21, 32);
    a64_pair(a, true, 19, 16);
    emit32(a, 0xA8C07BFD | uint32_t(frame / 8) << 15);  // LDP x29, x30, [sp], #frame
    if (with_return) a64_ret(a);
}

void a64_ret(Asm& a) { emit32(a, A64_RET); }

// ---------------------------------------------------------------------------
// Guest memory.

void a64_ram_check(Asm& a, Label slow, uint32_t alignment, int address) {
    CORE_CHECK(alignment == 1 || alignment == 4 || alignment == 8, "native: alignment %v", alignment);
    CORE_CHECK(address >= 0 && address < 31, "native: address register %v", address);
    const uint32_t n = uint32_t(address) << 5;
    // AND and CBNZ rather than TST and B.NE: the flags cost more than a
    // value wherever the code is translated again (under qemu).
    emit32(a, 0x1200000C | n | logical_fields(a.ram_mask));  // AND w12, wN, #mask
    branch(a, 0x3500000C, BRANCH_A64_19, slow);              // CBNZ w12, slow
    emit32(a, 0x1200000C | n | logical_fields((a.ram_size - 1) & ~(alignment - 1)));  // AND w12, wN, #offset bits
}

void a64_store_guard(Asm& a, uint32_t alignment, Label slow, Label watch) {
    for (const Watch& w : a.watch) {
        load_imp(a, 13, imp(a, w.name));
        emit32(a, 0x394001AD);                          // LDRB W13, [x13]
        emit32(a, 0x720001BF | logical_fields(w.mask));  // TST w13, #mask
        branch(a, 0x54000001, BRANCH_A64_19, watch);
    }
    a64_ram_check(a, slow, alignment);
    CORE_CHECK(a.page_shift < 32, "native: page shift %v", a.page_shift);
    emit32(a, 0x53007D8D | a.page_shift << 16);     // LSR W13, W12, #shift
    emit32(a, 0x386D6B0D);                          // LDRB W13, [X24, X13]
    branch(a, 0x3500000D, BRANCH_A64_19, slow);     // CBNZ W13, slow
}

void a64_fast_load(Asm& a, const Access& d) {
    CORE_CHECK(d.dest == 0 && !d.ext64, "native: a 64-bit load result off a wide Asm");
    switch (d.width) {
    case Width::B8: return emit32(a, (d.is_signed ? 0x38E06800 : 0x38606800) | 0x000C02E9);
    case Width::B16: return emit32(a, (d.is_signed ? 0x78E06800 : 0x78606800) | 0x000C02E9);
    case Width::B32: return emit32(a, 0xB8606800 | 0x000C02E9);
    case Width::B64:
        emit32(a, 0xF86C6AED);  // LDR X13, [X23, X12]
        return ldst(a, 0xF9000000, 13, d.field, 8);
    case Width::B128:
        emit32(a, 0x3CEC6AE0);  // LDR Q0, [X23, X12]
        return a64_vec_ldst(a, 0, d.field, d.base, true);
    }
    CORE_STOP("native: Width %v out of range", uint8_t(d.width));
}

void a64_fast_store(Asm& a, const Access& d) {
    switch (d.width) {
    case Width::B8: return emit32(a, 0x38206800 | 0x000C02EA);
    case Width::B16: return emit32(a, 0x78206800 | 0x000C02EA);
    case Width::B32: return emit32(a, 0xB8206800 | 0x000C02EA);
    case Width::B64:
        if (d.store_zero) return emit32(a, 0xF8206800 | 0x000C02FF);
        ldst(a, 0xF9400000, 13, d.field, 8);
        return emit32(a, 0xF8206800 | 0x000C02ED);
    case Width::B128:
        if (d.store_zero) emit32(a, 0x6F00E400);  // MOVI V0.2D, #0
        else a64_vec_ldst(a, 0, d.field, d.base, false);
        return emit32(a, 0x3CA06800 | 0x000C02E0);
    }
    CORE_STOP("native: Width %v out of range", uint8_t(d.width));
}

/* LDR Qt | STR Qt, [x19 | x16, #offset] */
void a64_vec_ldst(Asm& a, int vt, int32_t offset, std::string_view name, bool store) {
    CORE_CHECK(offset >= 0 && offset % 16 == 0 && offset < 65536, "native: state offset");
    int base = A64_STATE;
    if (!name.empty() && name != a.state_name) {
        load_imp(a, 16, imp(a, name));
        base = 16;
    }
    emit32(a, (store ? 0x3D800000 : 0x3DC00000) | uint32_t(offset / 16) << 10 | uint32_t(base) << 5 | uint32_t(vt));
}

void a64_inline_store(Asm& a, const Access& d) {
    // The stub's own fast path in line; the watch, a store outside RAM and
    // one into a page with code call the stub, which tests again.
    const Label slow = new_label(a), done = new_label(a);
    a64_store_guard(a, 1, slow, slow);
    a64_fast_store(a, d);
    bind(a, done);
    a.cold.push_back(Cold{slow, done, slow_path(a, d), nullptr});
}

void a64_inline_load(Asm& a, const Access& d) {
    const Label slow = new_label(a);
    const Label done = new_label(a);
    a64_ram_check(a, slow, 1);
    a64_fast_load(a, d);
    bind(a, done);
    a.cold.push_back(Cold{slow, done, slow_path(a, d), nullptr});
}

// ---------------------------------------------------------------------------
// Stub bodies. An entry carries its own charge, so there are no variants and
// no pushed word; functions cache nothing, so there is no field set.

static bool dword_shape(uint8_t shape) { return shape == SHAPE_LDL || shape == SHAPE_LDR || shape >= SHAPE_SDL; }
static bool left_shape(uint8_t shape) { return shape % 2 == 1; }

// One unaligned shape with w9 = the address and x12 = the aligned word's
// offset from x23: merges register and memory by the address's low bits.
static void a64_shape_body(Asm& a, const Access& d) {
    const uint8_t shape = d.shape;
    const bool w = dword_shape(shape);
    const uint32_t x = w ? 0x80000000 : 0;  // the sf bit of the 64-bit forms
    emit32(a, 0x531D712B);                  // LSL w11, w9, #3
    if (left_shape(shape)) {
        emit32(a, 0x4B0B03EB);                     // NEG w11, w11
        emit32(a, w ? 0x1100E16B : 0x1100616B);    // ADD w11, w11, #56 | #24
    }
    emit32(a, w ? 0xF86C6AED : 0xB86C6AED);  // m = LDR x13 | w13, [x23, x12]
    ldst(a, 0xF9400000, 10, d.field, 8);     // rt
    const bool load = shape <= SHAPE_LDR;
    // Loads shift m left for the left shapes, stores shift rt right for them.
    const bool shl = load == left_shape(shape);
    const uint32_t shift = shl ? 0x1ACB2000 : 0x1ACB2400;
    const uint32_t value = load ? 13 : 10;  // m for loads, rt for stores
    emit32(a, shift | x | value << 5 | value);
    emit32(a, 0x12800010 | x);  // MOVN w16 | x16, #0: all ones, shifted the same way
    emit32(a, shift | x | 16 << 5 | 16);
    if (load) {
        emit32(a, 0x4A0A01AD | x);  // EOR w13, w13, w10
        emit32(a, 0x0A1001AD | x);  // AND w13, w13, w16
        emit32(a, 0x4A0A01AD | x);
        if (shape == SHAPE_LWR) {
            const Label low = new_label(a);
            emit32(a, 0x721D057F);  // TST w11, #18
            branch(a, 0x54000001, BRANCH_A64_19, low);
            emit32(a, 0x93407DAD);  // SXTW x13, w13
            ldst(a, 0xF9000000, 13, d.field, 8);
            a64_ret(a);
            bind(a, low);
            ldst(a, 0xB9000000, 13, d.field, 4);  // only the low word
        } else {
            if (shape == SHAPE_LWL) emit32(a, 0x93407DAD);
            ldst(a, 0xF9000000, 13, d.field, 8);
        }
    } else {
        emit32(a, 0x4A0D014A | x);  // EOR w10, w10, w13
        emit32(a, 0x0A10014A | x);  // AND w10, w10, w16
        emit32(a, 0x4A0D014A | x);
        emit32(a, w ? 0xF82C6AEA : 0xB82C6AEA);  // STR x10 | w10, [x23, x12]
    }
    a64_ret(a);
}

static void a64_access(Asm& a, const Access& d) {
    if (d.shape) return a64_shape_body(a, d);
    if (d.kind == ACCESS_LOAD) a64_fast_load(a, d);
    else a64_fast_store(a, d);
    a64_ret(a);
}

/* the scratchpad path after spr_test: x12 = the host scratchpad - x23 + w11 */
static void a64_spr_access(Asm& a, const Access& d) {
    if (a.spr_import.empty()) return;
    load_imp(a, 12, imp(a, a.spr_import));
    emit32(a, 0xCB17018C);  // SUB x12, x12, x23
    if (d.shape) emit32(a, 0x1200016B | logical_fields(dword_shape(d.shape) ? ~7u : ~3u));  // AND w11, w11, #~n
    emit32(a, 0x8B0B018C);  // ADD x12, x12, x11
    a64_access(a, d);
}

static void a64_routine(Asm& a, const Access& d) {
    emit32(a, 0xA9BF7BFD);  // STP x29, x30, [sp, #-16]!
    call_routine(a, d);
    emit32(a, 0xA8C17BFD);  // LDP x29, x30, [sp], #16
    a64_ret(a);
}

void a64_emit_slow(Asm& a, const Slow_Entry& e) {
    const Access& d = e.access;
    const Label spr = new_label(a), routine = new_label(a);
    const uint32_t n = d.shape ? (dword_shape(d.shape) ? 8 : 4) : 1;
    if (d.kind == ACCESS_LOAD && d.shape == 0) {
        // The inline code has tested RAM already.
        mirror_fold(a, spr);
        if (has_mirrors(a)) {
            a64_ram_check(a, spr, 1);
            a64_access(a, d);
        }
    } else {
        const Label not_ram = new_label(a);
        if (d.kind == ACCESS_STORE) a64_store_guard(a, n, not_ram, routine);
        else a64_ram_check(a, not_ram, n);
        a64_access(a, d);
        bind(a, not_ram);
        mirror_fold(a, spr);
        if (has_mirrors(a)) jmp(a, e.label);
    }
    bind(a, spr);
    spr_test(a, d.shape ? 8 : width_bytes(d.width), routine);
    a64_spr_access(a, d);
    bind(a, routine);
    // The runtime call writes the calling function's cached fields back
    // and reloads them (call_leave), as its own calls do.
    if (e.set > 0) {
        CORE_CHECK(size_t(e.set) <= a.set_list.size(), "native: field set %v out of range", e.set);
        const std::vector<std::pair<int32_t, int8_t>> fields = a.set_list[size_t(e.set) - 1];
        // The callers' frames save x25-x28 where their sets name them.
        const bool high = a.a64_high;
        a.a64_high = true;
        cache_fields(a, fields);
        a.a64_high = high;
    }
    // The routine may change x17, which the callers that count spins keep.
    a.a64_tick = a.imp_map.count("ps2.spin_tick") != 0;
    a64_routine(a, d);
    a.a64_tick = false;
    cache_fields(a, {});
}

// ---------------------------------------------------------------------------
// Scalar operations.

static uint32_t rd_rn(Reg r) {
    const uint32_t n = uint32_t(a64_reg(r));
    return n << 5 | n;
}

/* ORR Wd, WZR, Wm */
void a64_mov(Asm& a, Reg dst, Reg src) {
    if (dst == src) return;
    emit32(a, 0x2A0003E0 | uint32_t(a64_reg(src)) << 16 | uint32_t(a64_reg(dst)));
}

static constexpr uint32_t ALU_WORD[ALU_COUNT] = {0x0B000000, 0x4B000000, 0x0A000000, 0x2A000000,
                                                 0x4A000000, 0x1AC02000, 0x1AC02400, 0x1AC02800};

static uint32_t alu_word(Alu kind) {
    CORE_CHECK(uint8_t(kind) < ALU_COUNT, "native: Alu %v out of range", uint8_t(kind));
    return ALU_WORD[uint8_t(kind)];
}

/* op Wd, Wd, Wm */
void a64_alu(Asm& a, Alu kind, Reg dst, Reg src) {
    emit32(a, alu_word(kind) | uint32_t(a64_reg(src)) << 16 | rd_rn(dst));
}

void a64_alu_imm(Asm& a, Alu kind, Reg dst, uint32_t imm) {
    const uint32_t word = alu_word(kind);
    switch (kind) {
    case Alu::Shl:
    case Alu::Shr:
    case Alu::Sar:
        CORE_CHECK(imm < 32, "native: shift count");
        if (kind == Alu::Shl) return emit32(a, 0x53000000 | ((32 - imm) & 31) << 16 | (31 - imm) << 10 | rd_rn(dst));
        return emit32(a, (kind == Alu::Shr ? 0x53007C00 : 0x13007C00) | imm << 16 | rd_rn(dst));
    case Alu::Add:
    case Alu::Sub:
        if (imm < 4096) return emit32(a, (kind == Alu::Add ? 0x11000000 : 0x51000000) | imm << 10 | rd_rn(dst));
        break;
    default: break;
    }
    a64_mov_imm(a, 12, imm);
    emit32(a, word | 12 << 16 | rd_rn(dst));
}

/* ORN Wd, WZR, Wd */
void a64_not32(Asm& a, Reg reg) {
    const uint32_t r = uint32_t(a64_reg(reg));
    emit32(a, 0x2A2003E0 | r << 16 | r);
}

/* CMP Wx, Wy; CSET Wx, cc */
void a64_cond_rr(Asm& a, Cond cc, Reg x, Reg y) {
    const uint32_t rx = uint32_t(a64_reg(x));
    emit32(a, 0x6B00001F | uint32_t(a64_reg(y)) << 16 | rx << 5);
    emit32(a, 0x1A9F07E0 | (a64_cond(cc) ^ 1) << 12 | rx);
}

/* LDR X12, [field]; ADD|SUB X12, X12, #imm | X13; STR X12, [field] */
void a64_state_add64(Asm& a, int32_t offset, uint32_t imm, bool sub) {
    const int held = cached_field_reg(a, offset);
    const uint32_t r = held >= 0 ? uint32_t(held) : 12;
    if (held < 0) ldst(a, 0xF9400000, 12, offset, 8);
    if (imm <= 4095) {
        emit32(a, 0x91000000 | uint32_t(sub) << 30 | imm << 10 | r << 5 | r);  // ADD | SUB Xr, Xr, #imm
    } else {
        a64_mov_imm(a, 13, imm);
        emit32(a, 0x8B0D0000 | uint32_t(sub) << 30 | r << 5 | r);  // ADD | SUB Xr, Xr, X13
    }
    if (held < 0) ldst(a, 0xF9000000, 12, offset, 8);
}

// ---------------------------------------------------------------------------
// Branches.

void a64_br_zero(Asm& a, Reg reg, Label label, bool nonzero) {
    branch(a, (nonzero ? 0x35000000 : 0x34000000) | uint32_t(a64_reg(reg)), BRANCH_A64_19, label);
}

void a64_br_cmp_imm(Asm& a, Cond cc, Reg reg, uint32_t imm, Label label) {
    const uint32_t n = uint32_t(a64_reg(reg));
    if (imm <= 4095) {
        emit32(a, 0x7100001F | imm << 10 | n << 5);  // CMP Wn, #imm
    } else {
        a64_mov_imm(a, 12, imm);
        emit32(a, 0x6B0C001F | n << 5);  // CMP Wn, W12
    }
    branch(a, 0x54000000 | a64_cond(cc), BRANCH_A64_19, label);
}

/* LDR X12, [next_event]; LDR X13, [cycles]; CMP X13, X12; B.LO | B.HS */
void a64_br_event(Asm& a, bool due, Label label) {
    ldst(a, 0xF9400000, 12, NEXT_EVENT_FIELD, 8);
    int cycles = cached_field_reg(a, CYCLES_FIELD);
    if (cycles < 0) ldst(a, 0xF9400000, 13, CYCLES_FIELD, 8), cycles = 13;
    emit32(a, 0xEB0C001F | uint32_t(cycles) << 5);  // CMP Xcycles, X12
    branch(a, 0x54000000 | a64_cond(due ? Cond::Geu : Cond::Ltu), BRANCH_A64_19, label);
}

/* LDRB W12, [test]; CBNZ W12, leave */
void a64_call_after(Asm& a, int32_t test) {
    ldst(a, 0x39400000, 12, test, 1);
    branch(a, 0x3500000C, BRANCH_A64_19, a.leave_label);
}

// ---------------------------------------------------------------------------
// Float and wide arithmetic.

void a64_float_op(Asm& a, Vop kind, Reg dst, Reg src) {
    uint32_t word;
    switch (kind) {
    case Vop::Fadd: word = 0x1E212800; break;
    case Vop::Fsub: word = 0x1E213800; break;
    case Vop::Fmul: word = 0x1E210800; break;
    case Vop::Fdiv: word = 0x1E211800; break;
    default: CORE_STOP("native: float_op kind %v", vop_name(kind));
    }
    const uint32_t d = uint32_t(a64_reg(dst));
    emit32(a, 0x1E270000 | d << 5);                                // FMOV S0, Wdst
    emit32(a, 0x1E270001 | uint32_t(a64_reg(src)) << 5);           // FMOV S1, Wsrc
    emit32(a, word);                                               // op S0, S0, S1
    emit32(a, 0x1E260000 | d);                                     // FMOV Wdst, S0
}

void a64_float_sqrt(Asm& a) {
    emit32(a, 0x1E270120);  // FMOV S0, W9
    emit32(a, 0x1E21C000);  // FSQRT S0, S0
    emit32(a, 0x1E260009);  // FMOV W9, S0
}

void a64_float_from_int(Asm& a) {
    emit32(a, 0x1E220120);  // SCVTF S0, W9
    emit32(a, 0x1E260009);
}

// FCVTZS saturates (a positive value out of range gives 7FFFFFFF) and gives
// 0 for a NaN, which the select turns into 80000000 as on x86-64.
void a64_float_to_int(Asm& a) {
    emit32(a, 0x1E270120);  // FMOV S0, W9
    emit32(a, 0x1E380009);  // FCVTZS W9, S0
    emit32(a, 0x1E202000);  // FCMP S0, S0
    emit32(a, 0x52B0000C);  // MOVZ W12, #0x8000, LSL #16
    emit32(a, 0x1A896189);  // CSEL W9, W12, W9, VS
}

void a64_mul_wide(Asm& a, bool is_signed, int32_t lo, int32_t hi) {
    emit32(a, is_signed ? 0x9B2A7D2C : 0x9BAA7D2C);  // SMULL | UMULL X12, W9, W10
    ldst(a, 0xB9000000, 12, lo, 4);
    emit32(a, 0xD360FD8C);  // LSR X12, X12, #32
    ldst(a, 0xB9000000, 12, hi, 4);
}

void a64_div_wide(Asm& a, bool is_signed, int32_t lo, int32_t hi) {
    emit32(a, is_signed ? 0x1ACA0D2C : 0x1ACA092C);  // SDIV | UDIV W12, W9, W10
    emit32(a, 0x1B0AA58D);                           // MSUB W13, W12, W10, W9
    ldst(a, 0xB9000000, 12, lo, 4);
    ldst(a, 0xB9000000, 13, hi, 4);
}

// The x86-64 sequence word for word: the single values widened to double,
// the quotient or root taken there, and brought back by rebiasing the
// exponent (-896) with half of the 29 dropped bits added, which rounds to
// nearest; results that are not normal singles go to label. x12 takes the
// 64-bit value so that x9 ends zero-extended, as every W write leaves it.
void a64_exact_div_sqrt(Asm& a, Label label, bool div) {
    emit32(a, 0x1E270120);      // FMOV S0, W9
    emit32(a, 0x1E22C002);      // FCVT D2, S0
    if (div) {
        emit32(a, 0x1E270141);  // FMOV S1, W10
        emit32(a, 0x1E22C023);  // FCVT D3, S1
        emit32(a, 0x1E631842);  // FDIV D2, D2, D3
        emit32(a, 0x4A09014A);  // EOR W10, W10, W9
        emit32(a, 0x1201014A);  // AND W10, W10, #0x80000000: the quotient's sign
    } else {
        emit32(a, 0x1E61C042);  // FSQRT D2, D2
    }
    emit32(a, 0xD2A2000B);      // MOVZ X11, #0x1000, LSL #16
    emit32(a, 0xF2F9000B);      // MOVK X11, #0xC800, LSL #48
    emit32(a, 0x9E66004C);      // FMOV X12, D2
    emit32(a, 0x8B0B018C);      // ADD X12, X12, X11
    emit32(a, 0xD35DFD8C);      // LSR X12, X12, #29
    emit32(a, 0x2A0C03E9);      // MOV W9, W12
    emit32(a, 0xD357FD8B);      // LSR X11, X12, #23
    if (div) emit32(a, 0x1200296B);  // AND W11, W11, #0x7FF: drop the sign
    emit32(a, 0x5100056B);      // SUB W11, W11, #1
    emit32(a, 0x7103F97F);      // CMP W11, #0xFE
    branch(a, 0x54000000 | a64_cond(Cond::Geu), BRANCH_A64_19, label);
    if (div) emit32(a, 0x2A0A0129);  // ORR W9, W9, W10
}

// ---------------------------------------------------------------------------
// Vector operations on V0-V4. FORM_3: op Vd, Vd, Vs; FORM_2: op Vd, Vs;
// FORM_SWAP: op Vd, Vs, Vd; FORM_SEQ: a sequence of its own below.

namespace {

constexpr uint8_t FORM_3 = 0, FORM_2 = 1, FORM_SWAP = 2, FORM_SEQ = 3;

struct A64_Vop {
    uint32_t word;
    uint8_t form;
};

constexpr A64_Vop A64_VOPS[VOP_COUNT] = {
    {0x4EA01C00, FORM_3},  {0x4E608400, FORM_3},  {0x6EA08400, FORM_3},  {0x4E606400, FORM_3},  // Or Add16 Sub32 Max16
    {0x4E606C00, FORM_3},  {0x4E603400, FORM_3},  {0, FORM_SEQ},         {0x4E003800, FORM_3},  // Min16 Gt16 Nor Zip_Lo8
    {0x4E007800, FORM_3},  {0x4EC03800, FORM_3},  {0x4EC07800, FORM_3},  {0x4E403800, FORM_3},  // Zip_Hi8 Zip_Lo64 Zip_Hi64 Zip_Lo16
    {0x4E001800, FORM_3},  {0x4E401800, FORM_3},  {0x4E201C00, FORM_3},  {0x4E601C00, FORM_SWAP},  // Even8 Even16 And Andn
    {0x6EA08C00, FORM_3},  {0x4E20D400, FORM_3},  {0x4EA0D400, FORM_3},  {0x6E20DC00, FORM_3},  // Eq32 Fadd Fsub Fmul
    {0x6E20FC00, FORM_3},  {0x4E21D800, FORM_2},  {0x4EA1B800, FORM_2},  {0x4EA03400, FORM_3},  // Fdiv Itof Ftoi Gt32
    {0x6E201C00, FORM_3},  {0x6E208400, FORM_3},  {0x4E803800, FORM_3},  {0x4E807800, FORM_3},  // Xor Sub8 Zip_Lo32 Zip_Hi32
    {0, FORM_SEQ},         {0x4E600C00, FORM_3},  {0x6E200C00, FORM_3},  {0x4EA08400, FORM_3},  // Dup16 Adds16 Addu8 Add32
    {0x6EA00C00, FORM_3},  {0, FORM_SEQ},         {0x6E608400, FORM_3},  {0x4E208400, FORM_3},  // Addu32 Madd16 Sub16 Add8
    {0x6E608C00, FORM_3},  {0x4E407800, FORM_3},  {0x4E200C00, FORM_3},  {0x4E202C00, FORM_3},  // Eq16 Zip_Hi16 Adds8 Subs8
    {0x4E602C00, FORM_3},  {0x6E600C00, FORM_3},  {0x6E202C00, FORM_3},  {0x6E602C00, FORM_3},  // Subs16 Addu16 Subu8 Subu16
    {0x6EA02C00, FORM_3},  {0x4EA00C00, FORM_3},  {0x4EA02C00, FORM_3},  {0x4E203400, FORM_3},  // Subu32 Adds32 Subs32 Gt8
    {0x6E208C00, FORM_3},  {0x4EA06400, FORM_3},  {0x4EA06C00, FORM_3},  {0x4E607800, FORM_2},  // Eq8 Max32 Min32 Abs16
    {0x4EA07800, FORM_2},  {0x4E801800, FORM_3},  {0x4EA06C00, FORM_3},  {0x0E617800, FORM_2},  // Abs32 Even32 Min32p Widen_Lo
    {0x4E617800, FORM_2},  {0, FORM_SEQ},         {0x6E60DC00, FORM_3},  {0x6EE0E400, FORM_SWAP},  // Widen_Hi Narrow Fmul64 Lt64f
    {0x4E201C00, FORM_3},  {0x4EA01C00, FORM_3},  {0x6E201C00, FORM_3},                          // Andf Orf Xorf
};

uint32_t vr(Vreg v) {
    CORE_CHECK(uint8_t(v) <= uint8_t(Vreg::V4), "native: Vreg %v out of range", uint8_t(v));
    return uint8_t(v);
}

/* word Vd, Vn, Vm */
void v3(Asm& a, uint32_t word, uint32_t d, uint32_t n, uint32_t m) { emit32(a, word | m << 16 | n << 5 | d); }

}  // namespace

void a64_vec_op(Asm& a, Vop op, Vreg dst, Vreg src) { a64_vop_regs(a, op, int(vr(dst)), int(vr(src))); }

void a64_vop_regs(Asm& a, Vop op, int dst, int src) {
    CORE_CHECK(dst >= 0 && dst < 32 && src >= 0 && src < 32, "native: vector register %v, %v", dst, src);
    const uint32_t d = uint32_t(dst), s = uint32_t(src);
    const A64_Vop& f = A64_VOPS[uint8_t(op)];
    switch (f.form) {
    case FORM_3: return v3(a, f.word, d, d, s);
    case FORM_2: return emit32(a, f.word | s << 5 | d);
    case FORM_SWAP: return v3(a, f.word, d, s, d);
    default: break;
    }
    switch (op) {
    case Vop::Nor:
        v3(a, 0x4EA01C00, d, d, s);           // ORR
        return emit32(a, 0x6E205800 | d << 5 | d);  // NOT
    case Vop::Dup16:
        v3(a, 0x4E402800, d, s, s);  // TRN1 .8h
        return v3(a, 0x4E802800, d, d, d);  // TRN1 .4s
    case Vop::Madd16:
        v3(a, 0x0E60C000, 2, d, s);         // SMULL V2.4s, d.4h, s.4h
        v3(a, 0x4E60C000, 3, d, s);         // SMULL2 V3.4s, d.8h, s.8h
        return v3(a, 0x4EA0BC00, d, 2, 3);  // ADDP d.4s, V2.4s, V3.4s
    case Vop::Narrow:
        emit32(a, 0x0E616800 | d << 5 | d);  // FCVTN Vd.2s, Vd.2d
        return emit32(a, 0x4E616800 | s << 5 | d);  // FCVTN2 Vd.4s, Vs.2d
    default: break;
    }
    CORE_STOP("native: vec_op %v", vop_name(op));
}

/* ORR Vd.16B, Vs.16B, Vs.16B */
void a64_vec_mov(Asm& a, Vreg dst, Vreg src) { v3(a, 0x4EA01C00, vr(dst), vr(src), vr(src)); }

/* INS Vd.S[i], Vs.S[sel_i] | DUP Vd.4s, Vs.s[k] */
void a64_vec_shuf32(Asm& a, Vreg dst, Vreg src, uint32_t sel) {
    const uint32_t d = vr(dst), s = vr(src);
    const uint32_t l0 = sel & 3;
    if (sel == l0 * 0x01010101u) return emit32(a, 0x4E040400 | l0 << 19 | s << 5 | d);
    for (uint32_t i = 0; i < 4; i++) emit32(a, 0x6E000400 | (i << 3 | 4) << 16 | ((sel >> (8 * i)) & 3) << 13 | s << 5 | d);
}

/* INS V1.H[i], V0.H[sel_i] (+ 4 in the high half) */
void a64_vec_shuf16(Asm& a, uint32_t sel) {
    for (uint32_t i = 0; i < 8; i++) {
        const uint32_t j = ((sel >> (8 * (i & 3))) & 3) + (i & 4);
        emit32(a, 0x6E000400 | (i << 2 | 2) << 16 | j << 12 | 0 << 5 | 1);
    }
}

void a64_vec_shift(Asm& a, Alu kind, Vreg vreg, uint32_t count, bool halves) {
    a64_vshift(a, kind, int(vr(vreg)), count, halves);
}

void a64_vshift(Asm& a, Alu kind, int vreg, uint32_t count, bool halves) {
    CORE_CHECK(vreg >= 0 && vreg < 32, "native: vector register %v", vreg);
    const uint32_t v = uint32_t(vreg);
    const uint32_t bits = halves ? 16 : 32;
    if (kind == Alu::Shl) {
        // SHL takes counts below the lane width: the lanes clear past it.
        if (count >= bits) return emit32(a, 0x6F00E400 | v);  // MOVI Vv.2D, #0
        return emit32(a, (halves ? 0x4F105400 : 0x4F205400) | count << 16 | v << 5 | v);
    }
    if (count > bits) count = bits;  // USHR and SSHR take the lane width itself
    const uint32_t base = halves ? 0x4F200400 : 0x4F400400;
    emit32(a, ((base - (count << 16)) | (kind == Alu::Shr ? 0x20000000 : 0)) | v << 5 | v);
}

void a64_vec_splat_imp(Asm& a, Vreg vreg, std::string_view name, int32_t offset) {
    CORE_CHECK(offset >= 0 && offset < 4096, "native: import offset");
    if (name.empty() || name == a.state_name) {
        emit32(a, 0x91000270 | uint32_t(offset) << 10);  // ADD x16, x19, #offset
    } else {
        load_imp(a, 16, imp(a, name));
        emit32(a, 0x91000210 | uint32_t(offset) << 10);  // ADD x16, x16, #offset
    }
    emit32(a, 0x4D40CA00 | vr(vreg));  // LD1R {Vt.4s}, [x16]
}

/* LDR | STR Qv, [x16, x9] */
void a64_vec_imp_ldst(Asm& a, Vreg vreg, std::string_view name, bool store) {
    load_imp(a, 16, imp(a, name));
    emit32(a, (store ? 0x3CA06800 : 0x3CE06800) | 9 << 16 | 16 << 5 | vr(vreg));
}

// ---------------------------------------------------------------------------
// The forms that the VU lowering needs besides the Vop table, on vector
// register numbers; v16 is their scratch register.

namespace {
uint32_t vn(int v) {
    CORE_CHECK(v >= 0 && v < 32, "native: vector register %v", v);
    return uint32_t(v);
}
}  // namespace

void a64_vec_signmask(Asm& a, Reg r, int v) {
    emit32(a, 0x6F210410 | vn(v) << 5);         // USHR v16.4s, v.4s, #31: each lane's sign in its bit 0
    emit32(a, 0x6F611610);                      // USRA v16.2d, v16.2d, #31: lanes 1 and 3 into bit 1 below them
    emit32(a, 0x0EA12A10);                      // XTN v16.2s, v16.2d
    emit32(a, 0x7F621610);                      // USRA d16, d16, #30: the upper pair into bits 2 and 3
    emit32(a, 0x1E260200 | uint32_t(a64_reg(r)));  // FMOV Wr, S16
}

/* FMOV Wr, Sv */
void a64_vec_to_gpr(Asm& a, Reg r, int v) { emit32(a, 0x1E260000 | vn(v) << 5 | uint32_t(a64_reg(r))); }
/* FMOV Sv, Wr */
void a64_vec_from_gpr(Asm& a, int v, Reg r) { emit32(a, 0x1E270000 | uint32_t(a64_reg(r)) << 5 | vn(v)); }

/* LDR St, [x19 | x16, #offset] */
void a64_vec_ldr32(Asm& a, int vt, int32_t offset, std::string_view name) {
    CORE_CHECK(offset >= 0 && offset % 4 == 0 && offset < 16384, "native: state offset");
    int base = A64_STATE;
    if (!name.empty() && name != a.state_name) {
        load_imp(a, 16, imp(a, name));
        base = 16;
    }
    emit32(a, 0xBD400000 | uint32_t(offset / 4) << 10 | uint32_t(base) << 5 | vn(vt));
}

void a64_scalar_fop(Asm& a, Sop op, int d, int s) {
    static constexpr uint32_t WORDS[] = {0x1E202800, 0x1E203800, 0x1E200800, 0x1E201800};
    switch (op) {
    case Sop::Add:
    case Sop::Sub:
    case Sop::Mul:
    case Sop::Div: return emit32(a, WORDS[uint8_t(op)] | vn(s) << 16 | vn(d) << 5 | vn(d));
    case Sop::Sqrt: return emit32(a, 0x1E21C000 | vn(s) << 5 | vn(d));
    case Sop::Widen: return emit32(a, 0x1E22C000 | vn(s) << 5 | vn(d));
    case Sop::Narrow: return emit32(a, 0x1E624000 | vn(s) << 5 | vn(d));
    }
    CORE_STOP("native: scalar float op %v", uint8_t(op));
}

void a64_vec_ftoi_indefinite(Asm& a, int d, int s) {
    CORE_CHECK(vn(d) < 16 && vn(s) < 16, "native: vector register %v, %v", d, s);
    const uint32_t vd = uint32_t(d), vs = uint32_t(s);
    emit32(a, 0x4E20E410 | vs << 16 | vs << 5);  // FCMEQ v16.4s, vs, vs: the lanes that are not NaN
    emit32(a, 0x6E205A10);                       // NOT v16
    emit32(a, 0x4F3F5610);                       // SHL v16.4s, v16.4s, #31: 0x80000000 in the NaN lanes
    emit32(a, 0x4EA1B800 | vs << 5 | vd);        // FCVTZS vd.4s, vs.4s (a NaN gives 0)
    emit32(a, 0x4EA01C00 | 16 << 16 | vd << 5 | vd);  // ORR vd, vd, v16
    emit32(a, 0x4F000431);                       // MOVI v17.4s, #1
    emit32(a, 0x4EA08411 | vd << 5 | 17 << 16);  // ADD v17.4s, vd, v17
    emit32(a, 0x4EA03411 | vd << 5 | 17 << 16);  // CMGT v17.4s, vd, v17: the saturated positive lanes
    emit32(a, 0x6EA08400 | 17 << 16 | vd << 5 | vd);  // SUB vd, vd, v17: 0x7FFFFFFF + 1
}

void a64_vec_f64_x86(Asm& a, uint32_t word, int d, int s) {
    CORE_CHECK(vn(d) < 16 && vn(s) < 16, "native: vector register %v, %v", d, s);
    const uint32_t vd = uint32_t(d), vs = uint32_t(s);
    emit32(a, 0x4E60E410 | vd << 16 | vd << 5);       // FCMEQ v16.2d, vd, vd
    emit32(a, 0x4E60E411 | vs << 16 | vs << 5);       // FCMEQ v17.2d, vs, vs
    emit32(a, 0x4E201C00 | 17 << 16 | 16 << 5 | 16);  // AND v16, v16, v17: neither operand is NaN
    emit32(a, word | vs << 16 | vd << 5 | vd);        // the operation
    emit32(a, 0x4E60E411 | vd << 16 | vd << 5);       // FCMEQ v17.2d, vd, vd
    emit32(a, 0x4E601C00 | 17 << 16 | 16 << 5 | 16);  // BIC v16, v16, v17: a NaN made by the operation
    emit32(a, 0x4F7F5610);                            // SHL v16.2d, v16.2d, #63
    emit32(a, 0x4EA01C00 | 16 << 16 | vd << 5 | vd);  // ORR vd, vd, v16: x86-64's default NaN is negative
}

/* INS Vd.D[0], Vs.D[1] | INS Vd.D[1], Vs.D[0] */
void a64_vec_half(Asm& a, int d, int s, bool to_high) {
    emit32(a, (to_high ? 0x6E180400 : 0x6E084400) | vn(s) << 5 | vn(d));
}

void a64_vec_shuf(Asm& a, int d, int s, uint32_t sel) {
    const uint32_t l0 = sel & 3;
    if (sel == l0 * 0x01010101u) return emit32(a, 0x4E040400 | l0 << 19 | vn(s) << 5 | vn(d));
    if (d == s) {
        emit32(a, 0x4EA01C10 | vn(s) << 16 | vn(s) << 5);  // ORR v16.16b, vs, vs
        s = 16;
    }
    for (uint32_t i = 0; i < 4; i++)
        emit32(a, 0x6E000400 | (i << 3 | 4) << 16 | ((sel >> (8 * i)) & 3) << 13 | vn(s) << 5 | vn(d));
}

}  // namespace recomp::native
