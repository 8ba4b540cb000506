/*
 * Generates a test image with one small function per row of CASES, each performing a single guest
 * memory operation on registers held in the state. build creates one assembler and passes it
 * through emit_case for every row, so emit_case has to put back the settings it changes. Each
 * function gets a guest address, and its code position is recorded. A VU program with an empty
 * body comes last, and then make_blob packs the finished code, entries and program into the file.
 */
#include "mem_program.h"

#include "ps2/cpu/cpu.h"
#include "recomp/native/native_x64.h"
#include "recomp/r5900/r5900.h"

namespace mem_test {

// Row order matters: the index picks the charge in case_charge and the guest address in build, so
// inserting a row shifts both for the rows after it. The last two flags are zero and vf.
const std::vector<Case> CASES = {
    {"lbu", Op::Load, Width::B8, false, "ps2.rd8", 0, false, false},
    {"lb", Op::Load, Width::B8, true, "ps2.rd8s", 0, false, false},
    {"lhu", Op::Load, Width::B16, false, "ps2.rd16", 0, false, false},
    {"lh", Op::Load, Width::B16, true, "ps2.rd16s", 0, false, false},
    {"lw", Op::Load, Width::B32, false, "ps2.rd32", 0, false, false},
    {"ld", Op::Load_State, Width::B64, false, "ps2.ld", 0, false, false},
    {"lq", Op::Load_State, Width::B128, false, "ps2.lq", 0, false, false},
    {"lqc2", Op::Load_State, Width::B128, false, "ps2.lqc2", 0, false, true},
    {"sb", Op::Store, Width::B8, false, "ps2.wr8", 0, false, false},
    {"sh", Op::Store, Width::B16, false, "ps2.wr16", 0, false, false},
    {"sw", Op::Store, Width::B32, false, "ps2.wr32", 0, false, false},
    {"sd", Op::Store_Field, Width::B64, false, "ps2.sd", 0, false, false},
    {"sd_zero", Op::Store_Field, Width::B64, false, "ps2.sd", 0, true, false},
    {"sq", Op::Store_Field, Width::B128, false, "ps2.sq", 0, false, false},
    {"sq_zero", Op::Store_Field, Width::B128, false, "ps2.sq", 0, true, false},
    {"sqc2", Op::Store_Field, Width::B128, false, "ps2.sqc2", 0, false, true},
    {"lwl", Op::Unaligned, Width::B64, false, "ps2.lwl", SHAPE_LWL, false, false},
    {"lwr", Op::Unaligned, Width::B64, false, "ps2.lwr", SHAPE_LWR, false, false},
    {"ldl", Op::Unaligned, Width::B64, false, "ps2.ldl", SHAPE_LDL, false, false},
    {"ldr", Op::Unaligned, Width::B64, false, "ps2.ldr", SHAPE_LDR, false, false},
    {"swl", Op::Unaligned, Width::B64, false, "ps2.swl", SHAPE_SWL, false, false},
    {"swr", Op::Unaligned, Width::B64, false, "ps2.swr", SHAPE_SWR, false, false},
    {"sdl", Op::Unaligned, Width::B64, false, "ps2.sdl", SHAPE_SDL, false, false},
    {"sdr", Op::Unaligned, Width::B64, false, "ps2.sdr", SHAPE_SDR, false, false},
};

int32_t a0_field() { return int32_t(ps2::cpu::gpr_offset(4)); }
int32_t a1_field() { return int32_t(ps2::cpu::gpr_offset(5)); }
int32_t v0_field() { return int32_t(ps2::cpu::gpr_offset(2)); }
// Uses FIELD_REG so that this offset and the register number handed to the emitters name the same
// register.
int32_t v1_field() { return int32_t(ps2::cpu::gpr_offset(FIELD_REG)); }

// Odd rows get small charges and even rows large ones: row 1 gives 4, row 2 gives 0x1202. With 24
// rows the odd charges stop at 26, well inside imm8.
int32_t case_charge(size_t i, bool pushed) {
    if (!pushed) return 0;
    // Both push forms: imm8 for small charges, imm32 above 0x7F.
    return i % 2 ? int32_t(3 + i) : int32_t(0x1200 + i);
}

Asm tool_asm(int32_t arch) {
    Asm a;
    recomp::r5900::native_state(a, arch);
    return a;
}

Asm wide_asm() {
    Asm a = tool_asm(x64_sysv);
    a.wide = true;
    a.near_state = "cpu.state";
    return a;
}

// Emits the function for one row and returns the position func_begin gave. When held_cycles is
// set, the counter is cached before func_begin and stays so until after func_end.
static int64_t emit_case(Asm& a, const Case& c, int32_t charge, bool held_cycles) {
    // The cycle counter in rsi, as a loop that charges often keeps it.
    const std::pair<int32_t, int8_t> cycles[] = {{int32_t(offsetof(ps2::cpu::Cpu, cycles)), int8_t(RSI)}};
    if (held_cycles) cache_fields(a, cycles);
    a.cache_pushes = held_cycles;
    const int64_t entry = func_begin(a, "cpu.state", false, {});
    state_load32(a, Reg::A, a0_field());
    // Op::Store takes its value from Reg::B, while the field stores are given a state offset
    // instead.
    if (c.op == Op::Store) state_load32(a, Reg::B, a1_field());
    // Changes the held counter before the memory operation, so the operation runs with an updated
    // value in the cache.
    if (held_cycles) state_add64(a, cycles[0].first, HELD_CHARGE, false);
    a.charge = charge;
    // A vf row swaps both the offset and the base symbol, and the two must change together.
    // Unaligned rows ignore the flag and use v1_field directly.
    const int32_t field = c.vf ? VF_OFFSET : v1_field();
    const char* base = c.vf ? "vu.vf" : "";
    switch (c.op) {
    case Op::Load:
        load(a, c.width, c.is_signed, c.routine, false);
        state_store(a, v0_field(), Reg::A);
        break;
    case Op::Load_State: load_state(a, c.width, field, FIELD_REG, c.routine, base); break;
    case Op::Store: mem_call(a, c.width, c.routine); break;
    case Op::Store_Field: mem_field(a, c.width, field, FIELD_REG, c.routine, c.zero, base); break;
    case Op::Unaligned: mem_load_field(a, c.shape, v1_field(), FIELD_REG, c.routine); break;
    }
    // The charge covers the memory operation alone, so it is cleared before func_end. The cache
    // settings are reset after it, which keeps them out of the next function.
    a.charge = 0;
    func_end(a, "");
    cache_fields(a, {});
    a.cache_pushes = false;
    return entry;
}

Built build(bool pushed, int32_t arch, bool held_cycles, bool fastmem) {
    Built b;
    Asm a = tool_asm(arch);
    a.fastmem = fastmem;
    uint32_t guest = 0x00100000;
    // Records the current guest address and then advances it by 0x100, so callers must save guest
    // before calling.
    auto add = [&](int64_t pos) {
        b.entries.push_back(Blob_Entry{guest, uint32_t(pos)});
        b.code_positions.push_back(pos);
        return guest += 0x100;
    };
    for (size_t i = 0; i < CASES.size(); i++) {
        b.entry.push_back(guest);
        add(emit_case(a, CASES[i], case_charge(i, pushed), held_cycles));
        // With pushed set, each row is emitted again with no charge, right behind its first form.
        // Row 2 then sits at 0x100400 and its twin at 0x100500; without pushed, row 2 is at
        // 0x100200 and entry_zero stays empty.
        if (pushed) {
            b.entry_zero.push_back(guest);
            add(emit_case(a, CASES[i], 0, held_cycles));
        }
    }
    // A VU program after the functions, as the VU recompiler places them.
    pin_import(a, "vu.vf+544");
    const int64_t vu = func_begin(a, "vu.k", true, {});
    func_end(a, "");
    // Clears the pin set before the VU program, whose name has the base+N form that load resolves.
    pin_import(a, "");
    // The VU position goes in last and has no matching guest entry, so code_positions ends up one
    // longer than entries.
    b.code_positions.push_back(vu);
    b.programs.push_back(Blob_Program{0, 0, uint32_t(vu), {{0x10, {1, 2, 3}}, {0x18, {3, 4}}}});
    b.file = make_blob(a, b.entries, {}, b.programs, {});
    return b;
}

}  // namespace mem_test
