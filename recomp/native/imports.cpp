// The runtime import names that native code can list: every procedure with
// its argument count and result, the data cells, the per-unit names of
// compiled VU code and the hooked-set marker. The runner binds exactly these
// names, so this table is the contract between the two programs.
#include "core/core.h"
#include "recomp/native/native.h"

namespace recomp::native {

// Each row gives a name, its argument count and whether it returns a value. The array takes its
// size from IMPORT_PROC_COUNT, so the rows and that constant must change together: extra rows do
// not compile, while too few leave value-initialised rows at the end.
const Import_Proc IMPORT_PROCS[IMPORT_PROC_COUNT] = {
    {"ps2.rd8", 1, true},
    {"ps2.rd8s", 1, true},
    {"ps2.rd16", 1, true},
    {"ps2.rd16s", 1, true},
    {"ps2.rd32", 1, true},
    {"ps2.wr8", 2, false},
    {"ps2.wr16", 2, false},
    {"ps2.wr32", 2, false},
    {"cpu.call", 1, false},
    {"cpu.wasm_pend", 2, false},
    {"ps2.learned_entry", 1, true},
    {"cpu.jump_unknown", 2, false},
    {"cpu.bad_insn", 2, false},
    {"cpu.brk", 2, false},
    {"cpu.trap", 1, false},
    {"cpu.div", 3, false},
    {"cpu.divu", 3, false},
    {"cpu.plzcw", 3, false},
    {"cpu.pmultw", 3, false},
    {"cpu.pmultuw", 3, false},
    {"cpu.pmaddw", 3, false},
    {"cpu.pmadduw", 3, false},
    {"cpu.pmsubw", 3, false},
    {"cpu.pmulth", 3, false},
    {"cpu.pmaddh", 3, false},
    {"cpu.pmsubh", 3, false},
    {"cpu.phmsbh", 3, false},
    {"cpu.pdivbw", 2, false},
    {"cpu.pmfhl", 2, false},
    {"kernel.ei", 0, false},
    {"kernel.syscall", 1, false},
    {"kernel.trace_call", 1, false},
    {"kernel.run_events", 0, false},
    {"kernel.events_in_place", 1, true},
    {"kernel.sys_in_place", 1, true},
    {"ps2.mod_call_original", 0, false},
    {"ps2.learned_jr", 1, false},
    {"ps2.learned_jr_to", 2, false},
    {"ps2.learned_left", 0, false},
    {"ps2.learned_goto", 2, false},
    {"ps2.spin_probe", 1, false},
    {"ps2.exec_op", 3, false},
    {"ps2.ld", 2, false},
    {"ps2.sd", 2, false},
    {"ps2.lq", 2, false},
    {"ps2.sq", 2, false},
    {"ps2.lqc2", 2, false},
    {"ps2.sqc2", 2, false},
    {"ps2.lwl", 2, false},
    {"ps2.lwr", 2, false},
    {"ps2.ldl", 2, false},
    {"ps2.ldr", 2, false},
    {"ps2.swl", 2, false},
    {"ps2.swr", 2, false},
    {"ps2.sdl", 2, false},
    {"ps2.sdr", 2, false},
    {"vu.macro", 1, false},
    {"vu.call_micro", 1, false},
    {"vu.ctrl_read", 1, true},
    {"vu.ctrl_write", 2, false},
    {"vu.upper", 1, false},
    {"vu.lower", 2, false},
    {"vu.pair", 3, false},
    {"vu.wait", 1, false},
    {"vu.branch_vi", 2, false},
    {"vu1.upper", 1, false},
    {"vu1.lower", 2, false},
    {"vu1.pair", 3, false},
    {"vu1.wait", 1, false},
    {"vu1.xgkick", 1, false},
    {"vu1.kick_store", 1, true},
    {"vu1.branch_vi", 2, false},
    {"ps2.bc_cond", 1, true},
    {"cpu.fpu_slow", 3, true},
    {"vu.efu", 2, true},
    {"cpu.call_settle", 0, false},
};

// Names with an offset, such as cpu.state+120, are entries of their own beside the plain name. The
// array's length comes from its rows, which lets the assertion below compare it with the declared
// count.
static constexpr std::string_view CELLS[] = {
    "cpu.state", "cpu.state+120", "cpu.native_exit", "cpu.spin_dirty", "ps2.funnel", "ps2.spin_tick",
    "mem.ram", "mem.code_pages", "mem.spr", "mem.watch_on", "vu.k", "vu.vf", "vu1.vf", "vu.vf+544",
    "vu1.vf+544", "vu.status", "vu.mac", "vu.clip", "vu.i", "vu.q", "vu.r", "vu.tpc", "vu.fbrst",
    "vu.cmsar1", "vu.status_stale", "cpu.next_event", "cpu.mod_on", "cpu.wasm_depth", "cpu.fn_table",
    "cpu.text_lo", "cpu.wasm_npending", "cpu.wasm_fast_calls", "cpu.flat_returns", "cpu.wasm_fast_jumps",
    "cpu.wasm_fall_events", "cpu.wasm_fall_mod", "cpu.wasm_fall_depth", "cpu.wasm_fall_nil", "cpu.interp_top",
};
static_assert(std::size(CELLS) == IMPORT_CELL_COUNT);
// The pointer carries no length, so users of the table have to stop at IMPORT_CELL_COUNT.
const std::string_view* const IMPORT_CELLS = CELLS;

// A linear search for an exact match. The result points into the constant table and stays valid
// for the whole run; a name that is not a procedure, such as the cell mem.ram, gives nullptr.
const Import_Proc* import_proc(std::string_view name) {
    for (const Import_Proc& p : IMPORT_PROCS)
        if (p.name == name) return &p;
    return nullptr;
}

// The row is the unit and the column the numeric value of Imp, so the order here must follow that
// enumeration. An empty name marks an import that the unit does not have: columns 6 to 8 for unit
// 0, columns 10 and 11 for unit 1.
static constexpr std::string_view VU_NAMES[2][VU_IMP_COUNT] = {
    {"vu.vf", "vu.mem", "vu.upper", "vu.lower", "vu.pair", "vu.wait", "", "", "", "vu.itop", "vu.call_micro",
     "vu.cmsar", "vu.run_pc", "vu.run_budget", "vu.scratch", "vu.branch_vi"},
    {"vu1.vf", "vu1.mem", "vu1.upper", "vu1.lower", "vu1.pair", "vu1.wait", "vu1.xgkick", "vu1.kick_store",
     "vu1.top", "vu1.itop", "", "", "vu1.run_pc", "vu1.run_budget", "vu1.scratch", "vu1.branch_vi"},
};

std::string_view vu_import(uint32_t unit, Imp which) {
    // Only the ranges are checked. Asking unit 0 for column 6 passes and returns an empty name, so
    // the caller must ask for imports its unit has.
    CORE_CHECK(unit < 2 && uint8_t(which) < VU_IMP_COUNT, "native: VU import %v of unit %v", uint8_t(which), unit);
    return VU_NAMES[unit][uint8_t(which)];
}

// The hash is padded with zeros to 16 hexadecimal digits, so 0x1f gives mod_hooks:000000000000001f
// and names of different hashes have the same length.
std::string mod_hooks_name(uint64_t hash) { return core::fmt("mod_hooks:%016x", hash); }

}  // namespace recomp::native
