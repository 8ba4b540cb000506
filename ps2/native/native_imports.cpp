// The EE runtime import table: every name that native EE code can list,
// bound to the runner's procedure or cell. Generated code calls with its
// target's convention (x64_sysv or x64_win) and passes the runtime context
// pointer after the import's own arguments; the small adapters below give
// every result the full width of the result register, in both conventions.
#include <cmath>
#include <cstring>

#include "core/core.h"
#include "ps2/cpu/cpu_arith.h"
#include "ps2/cpu/cpu_calls.h"
#include "ps2/interp/interp.h"
#include "ps2/kernel/kernel.h"
#include "ps2/mem/mem.h"
#include "ps2/native/native.h"
#include "ps2/vu/vu.h"

namespace ps2::native {

namespace {

// QFSRV stages its two operands here; generated code may read a whole
// quadword at any offset of the 32 staged bytes, so the block runs on.
alignas(16) uint8_t funnel[48];
// The constants that compiled VU code reads through vu.k.
alignas(16) uint8_t vu_k[VU_K_BYTES];

void k_lanes32(size_t at, uint32_t v) {
    for (int l = 0; l < 4; l++) std::memcpy(vu_k + at + 4 * l, &v, 4);
}
void k_lanes64(size_t at, uint64_t v) {
    for (int l = 0; l < 2; l++) std::memcpy(vu_k + at + 8 * l, &v, 8);
}

void vu_k_fill() {
    k_lanes32(0, 0x7F800000);
    k_lanes32(16, 0x80000000);
    k_lanes32(32, 0x7F7FFFFF);
    k_lanes32(48, 0x7FFFFFFF);
    k_lanes32(64, 0);
    // Field mask m: x for bit 3, y for bit 2, z for bit 1, w for bit 0.
    for (uint32_t m = 0; m < 16; m++)
        for (uint32_t lane = 0; lane < 4; lane++) {
            const uint32_t v = (m >> (3 - lane)) & 1 ? 0xFFFFFFFF : 0;
            std::memcpy(vu_k + 80 + 16 * m + 4 * lane, &v, 4);
        }
    k_lanes32(336, 0x3D800000);
    k_lanes32(352, 0x39800000);
    k_lanes32(368, 0x38000000);
    k_lanes32(384, 0x41800000);
    k_lanes32(400, 0x45800000);
    k_lanes32(416, 0x47000000);
    k_lanes32(432, 0x4EFFFFFF);
    k_lanes32(448, 0x00800000);
    k_lanes32(464, 23);
    k_lanes32(480, 0x3F800000);
    k_lanes64(496, 0xFFFFFFFFE0000000ull);
    k_lanes64(512, 0x7FFFFFFFFFFFFFFFull);
    k_lanes64(528, 0x3810000000000000ull);
    k_lanes32(544, 0x81000000);
    k_lanes32(560, 0x81FFFFFF);
}

// ---------------------------------------------------------------------------
// Adapters for the System V side and for results narrower than a register,
// each defined once per convention: name for x64_win code (ms_abi), and
// name_sysv for x64_sysv code, which reaches the System V procedures
// without a change of convention.

#define ADAPT(ret, name, params, body) \
    ZL_MS_ABI ret name params body     \
    ret name##_sysv params body

ADAPT(void, ei_import, (), { kernel::ei(); })
ADAPT(void, syscall_import, (uint32_t pc), { kernel::syscall(pc); })
ADAPT(void, trace_call_import, (uint32_t address), { kernel::trace_call(address); })
ADAPT(void, run_events_import, (), { kernel::run_events(); })
ADAPT(uint32_t, events_in_place_import, (uint32_t again), { return kernel::events_in_place(again != 0) ? 1 : 0; })
ADAPT(uint32_t, sys_in_place_import, (uint32_t pc), { return kernel::sys_in_place(pc) ? 1 : 0; })
ADAPT(void, spin_probe_import, (uint32_t pc), { spin_probe(pc); })
ADAPT(uint32_t, bc_cond_import, (uint32_t word), { return interp::cop_cond(word) ? 1 : 0; })
ADAPT(void, macro_import, (uint32_t word), { vu::vu0_macro(word); })
ADAPT(uint32_t, ctrl_read_import, (uint32_t n), { return vu::vu0_ctrl_read(n); })
ADAPT(void, ctrl_write_import, (uint32_t n, uint32_t value), { vu::vu0_ctrl_write(n, value); })
#undef ADAPT

// The entry of an ms_abi runtime procedure for x64_sysv code: the four
// argument registers of the one convention moved to those of the other
// (the context included), and the result register handed back as it is.
// Stand-in until those procedures have System V bodies of their own.
template <auto F>
uint64_t sysv_of(uint64_t a, uint64_t b, uint64_t c, uint64_t d) {
    using Win = uint64_t(ZL_MS_ABI*)(uint64_t, uint64_t, uint64_t, uint64_t);
    return reinterpret_cast<Win>(reinterpret_cast<void (*)()>(F))(a, b, c, d);
}

}  // namespace

ZL_MS_ABI uint32_t fpu_slow_import(uint32_t x, uint32_t y, uint32_t code) {
    return cpu::bits(cpu::fpu_slow(cpu::Fpu_Op(code), cpu::from_bits(x), cpu::from_bits(y)));
}

ZL_MS_ABI uint32_t efu_import(uint32_t code, uint32_t x) {
    const float v = cpu::from_bits(x);
    float r;
    if (code == '~') r = cpu::fclamp(std::exp(-v));
    else if (code == '|') r = std::sin(v);
    else r = std::atan(v);
    return cpu::bits(r);
}

const uint8_t* vu_k_block() { return vu_k; }

core::Import_Map native_imports(Import_Signatures* signatures, bool sysv) {
    vu_k_fill();
    core::Import_Map m;
    m.reserve(128);
    auto cell = [&](const char* name, const void* address) { m.emplace(name, uint64_t(uintptr_t(address))); };
    auto value = [&](const char* name, const void* pointer) { m.emplace(name, uint64_t(uintptr_t(pointer))); };

    // Data: memory, this table's own blocks, the spin probe, the EE machine.
    value("mem.ram", mem::ram_base);
    value("mem.spr", mem::spr);
    cell("mem.code_pages", mem::code_pages);
    cell("mem.watch_on", &mem::watch_on);
    cell("ps2.funnel", funnel);
    cell("vu.k", vu_k);
    cell("ps2.spin_tick", &spin_tick);
    cell("cpu.spin_dirty", &cpu::spin_dirty);
    cell("cpu.state", &cpu::state);
    cell("cpu.next_event", &cpu::state.next_event);
    cell("cpu.native_exit", &cpu::native_exit);
    cell("cpu.fn_table", cpu::fn_table_ptr());
    cell("cpu.text_lo", &cpu::text_lo);
    cell("cpu.mod_on", &cpu::mod_on);
    cell("cpu.interp_top", &cpu::interp_top);
    cell("cpu.flat_returns", &cpu::flat_returns);
    cell("kernel.trace_on", &kernel::trace_on);
    cell("cpu.wasm_depth", &cpu::wasm_depth);
    cell("cpu.wasm_fast_calls", &cpu::wasm_fast_calls);
    cell("cpu.wasm_fast_jumps", &cpu::wasm_fast_jumps);
    cell("cpu.wasm_npending", &cpu::wasm_npending);
    cell("cpu.wasm_fall_events", &cpu::wasm_fall_events);
    cell("cpu.wasm_fall_mod", &cpu::wasm_fall_mod);
    cell("cpu.wasm_fall_nil", &cpu::wasm_fall_nil);
    cell("cpu.wasm_fall_depth", &cpu::wasm_fall_depth);
    // VU0: the register file is the one the interpreter's COP2 transfers use.
    cell("vu.vf", vu::vu0_vf(0));
    cell("vu.q", &vu::vu0.q);
    cell("vu.i", &vu::vu0.i);
    cell("vu.mac", &vu::vu0.mac);
    cell("vu.status", &vu::vu0.status);
    cell("vu.status_stale", &vu::vu0_status_stale);
    cell("vu.clip", &vu::vu0.clip);
    cell("vu.r", &vu::vu0.r);
    cell("vu.tpc", &vu::vu0.tpc);
    cell("vu.fbrst", &vu::vu0.fbrst);
    cell("vu.cmsar", &vu::vu0.cmsar);
    cell("vu.cmsar1", &vu::vu1.cmsar);
    cell("vu.mem", vu::vu0_mem);
    cell("vu.itop", &vu::vifs[0].itop);
    cell("vu.run_pc", &vu::vu_runs[0].run_pc);
    cell("vu.run_budget", &vu::vu_runs[0].run_budget);
    cell("vu.scratch", vu::vu_runs[0].scratch);
    cell("vu1.vf", vu::vu1.vf);
    cell("vu1.mem", vu::vu1_mem);
    cell("vu1.top", &vu::vifs[1].top);
    cell("vu1.itop", &vu::vifs[1].itop);
    cell("vu1.run_pc", &vu::vu_runs[1].run_pc);
    cell("vu1.run_budget", &vu::vu_runs[1].run_budget);
    cell("vu1.scratch", vu::vu_runs[1].scratch);

    // Procedures, with the shape of their arguments and result.
    auto proc = [&](const char* name, const void* entry, uint8_t args, bool result) {
        m.emplace(name, uint64_t(uintptr_t(entry)));
        if (signatures) (*signatures)[name] = import_signature(args, result);
    };
    // PROC: an ms_abi procedure (its System V entry is sysv_of); PAIR: a
    // procedure with an entry of each convention.
#define PROC(name, fn, args, result) \
    proc(name, sysv ? reinterpret_cast<const void*>(&sysv_of<&fn>) : reinterpret_cast<const void*>(&fn), args, result)
#define PAIR(name, win, sys, args, result) \
    proc(name, sysv ? reinterpret_cast<const void*>(&sys) : reinterpret_cast<const void*>(&win), args, result)
    PROC("ps2.rd8", rd8, 1, true);
    PROC("ps2.rd8s", rd8s, 1, true);
    PROC("ps2.rd16", rd16, 1, true);
    PROC("ps2.rd16s", rd16s, 1, true);
    PROC("ps2.rd32", rd32, 1, true);
    PROC("ps2.wr8", wr8, 2, false);
    PROC("ps2.wr16", wr16, 2, false);
    PROC("ps2.wr32", wr32, 2, false);
    PROC("ps2.ld", ld, 2, false);
    PROC("ps2.sd", sd, 2, false);
    PROC("ps2.lq", lq, 2, false);
    PROC("ps2.sq", sq, 2, false);
    PROC("ps2.lqc2", lqc2, 2, false);
    PROC("ps2.sqc2", sqc2, 2, false);
    PROC("ps2.lwl", lwl, 2, false);
    PROC("ps2.lwr", lwr, 2, false);
    PROC("ps2.ldl", ldl, 2, false);
    PROC("ps2.ldr", ldr, 2, false);
    PROC("ps2.swl", swl, 2, false);
    PROC("ps2.swr", swr, 2, false);
    PROC("ps2.sdl", sdl, 2, false);
    PROC("ps2.sdr", sdr, 2, false);
    PAIR("ps2.bc_cond", bc_cond_import, bc_cond_import_sysv, 1, true);
    PROC("cpu.fpu_slow", fpu_slow_import, 3, true);
    PROC("vu.efu", efu_import, 2, true);
    PROC("ps2.exec_op", interp::exec_op, 3, false);
    PAIR("ps2.spin_probe", spin_probe_import, spin_probe_import_sysv, 1, false);
    PROC("ps2.mod_call_original", mod_call_original, 0, false);
    PAIR("cpu.call", cpu::call_win, cpu::call_sysv, 1, false);
    PAIR("cpu.call_settle", cpu::call_settle_win, cpu::call_settle_sysv, 0, false);
    PAIR("cpu.jump_unknown", cpu::jump_unknown_win, cpu::jump_unknown_sysv, 2, false);
    PROC("cpu.bad_insn", cpu::bad_insn, 2, false);
    PROC("cpu.brk", cpu::brk, 2, false);
    PROC("cpu.trap", cpu::trap, 1, false);
    PROC("cpu.div", cpu::div, 3, false);
    PROC("cpu.divu", cpu::divu, 3, false);
    PROC("cpu.plzcw", cpu::plzcw, 3, false);
    PROC("cpu.pmultw", cpu::pmultw, 3, false);
    PROC("cpu.pmultuw", cpu::pmultuw, 3, false);
    PROC("cpu.pmaddw", cpu::pmaddw, 3, false);
    PROC("cpu.pmadduw", cpu::pmadduw, 3, false);
    PROC("cpu.pmsubw", cpu::pmsubw, 3, false);
    PROC("cpu.pmulth", cpu::pmulth, 3, false);
    PROC("cpu.pmaddh", cpu::pmaddh, 3, false);
    PROC("cpu.pmsubh", cpu::pmsubh, 3, false);
    PROC("cpu.phmsbh", cpu::phmsbh, 3, false);
    PROC("cpu.pdivbw", cpu::pdivbw, 2, false);
    PROC("cpu.pmfhl", cpu::pmfhl, 2, false);
    PROC("cpu.wasm_pend", cpu::wasm_pend, 2, false);
    PROC("ps2.learned_jr", learned_jr, 1, false);
    PROC("ps2.learned_jr_to", learned_jr_to, 2, false);
    PROC("ps2.learned_left", learned_left, 0, false);
    PROC("ps2.learned_goto", learned_goto, 2, false);
    PROC("ps2.learned_entry", learned_entry, 1, true);
    PAIR("kernel.ei", ei_import, ei_import_sysv, 0, false);
    PAIR("kernel.syscall", syscall_import, syscall_import_sysv, 1, false);
    PAIR("kernel.trace_call", trace_call_import, trace_call_import_sysv, 1, false);
    PAIR("kernel.run_events", run_events_import, run_events_import_sysv, 0, false);
    PAIR("kernel.events_in_place", events_in_place_import, events_in_place_import_sysv, 1, true);
    PAIR("kernel.sys_in_place", sys_in_place_import, sys_in_place_import_sysv, 1, true);
    PAIR("vu.macro", macro_import, macro_import_sysv, 1, false);
    PROC("vu.call_micro", vu::call_micro, 1, false);
    PAIR("vu.ctrl_read", ctrl_read_import, ctrl_read_import_sysv, 1, true);
    PAIR("vu.ctrl_write", ctrl_write_import, ctrl_write_import_sysv, 2, false);
    PROC("vu.upper", vu::vu0_upper, 1, false);
    PROC("vu.lower", vu::vu0_lower, 2, false);
    PROC("vu.pair", vu::vu0_pair, 3, false);
    PROC("vu.wait", vu::vu0_wait, 1, false);
    PROC("vu.branch_vi", vu::vu0_branch_vi, 2, false);
    PROC("vu1.upper", vu::vu1_upper, 1, false);
    PROC("vu1.lower", vu::vu1_lower, 2, false);
    PROC("vu1.pair", vu::vu1_pair, 3, false);
    PROC("vu1.wait", vu::vu1_wait, 1, false);
    PROC("vu1.xgkick", vu::vu1_xgkick, 1, false);
    PROC("vu1.kick_store", vu::vu1_kick_store, 1, true);
    PROC("vu1.branch_vi", vu::vu1_branch_vi, 2, false);
#undef PROC
#undef PAIR
    CORE_CHECK(m.size() == NATIVE_IMPORT_COUNT, "native_imports: %d names, not %d", m.size(), NATIVE_IMPORT_COUNT);
    return m;
}

}  // namespace ps2::native
