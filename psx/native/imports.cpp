// The R3000 runtime import table. Native code calls with the Windows x64
// convention and passes the runtime context pointer after the import's own
// arguments; the adapters below take the core's System V procedures to that
// convention, with the time offset of native code (0) and every result as
// wide as the result register.
#include "core/core.h"
#include "psx/cpu/cpu.h"
#include "psx/gte/gte.h"
#include "psx/io/io.h"
#include "psx/native/native.h"

// Makes the compiler take arguments and preserve registers by the Windows x64 rules, so an adapter
// can call a System V procedure without losing registers its caller expects kept.
#define MS_ABI __attribute__((ms_abi))

namespace psx::native {

namespace {

// The context pointer that follows the arguments is not declared in these adapters: the caller
// passes it in a register or stack slot that they simply do not read.
MS_ABI uint32_t lb_import(uint32_t a) { return cpu::lb(a); }
MS_ABI uint32_t lh_import(uint32_t a) { return cpu::lh(a); }
MS_ABI uint32_t lw_import(uint32_t a) { return cpu::lw(a); }
MS_ABI uint32_t lbu_import(uint32_t a) { return cpu::lbu(a); }
MS_ABI uint32_t lhu_import(uint32_t a) { return cpu::lhu(a); }
MS_ABI uint32_t lw_u_import(uint32_t a) { return cpu::lw_u(a); }
MS_ABI void sb_import(uint32_t a, uint32_t v) { cpu::sb(a, v); }
MS_ABI void sh_import(uint32_t a, uint32_t v) { cpu::sh(a, v); }
MS_ABI void sw_import(uint32_t a, uint32_t v) { cpu::sw(a, v); }
MS_ABI void swl_import(uint32_t a, uint32_t v) { cpu::swl(a, v); }
MS_ABI void swr_import(uint32_t a, uint32_t v) { cpu::swr(a, v); }
MS_ABI void sw_u_import(uint32_t a, uint32_t v) { cpu::sw_u(a, v); }
MS_ABI uint32_t lwl_import(uint32_t a, uint32_t old) { return cpu::lwl(a, old); }
MS_ABI uint32_t lwr_import(uint32_t a, uint32_t old) { return cpu::lwr(a, old); }
// Takes the one argument its table entry declares but does not use it.
MS_ABI void syscall_import(uint32_t) { cpu::syscall_rule(); }
// A break is only logged, and the native code carries on after the call.
MS_ABI void brk_import(uint32_t pc, uint32_t code) { core::eprintf_line("break %#x at %#08x", code, pc); }
MS_ABI void mtc0_import(uint32_t reg, uint32_t v) { cpu::mtc0(reg, v); }
MS_ABI void rfe_import() { cpu::rfe(); }
MS_ABI void bad_insn_import(uint32_t pc, uint32_t word) {
    cpu::fatalf("reserved instruction %#08x at %#08x", word, pc);
}
MS_ABI void call_import(uint32_t target) { cpu::call(target); }
MS_ABI uint32_t tail_call_import(uint32_t target, uint32_t start, uint32_t end) {
    return cpu::tail_call(target, start, end);
}
MS_ABI uint32_t return_link_import(uint32_t start, uint32_t end) { return cpu::return_link(start, end); }
MS_ABI uint32_t call_back_import(uint32_t target) { return cpu::call_back(target); }
MS_ABI void jump_unknown_import(uint32_t start, uint32_t target) { cpu::jump_unknown(start, target); }
MS_ABI void trace_block_import(uint32_t pc) { cpu::trace_block(pc); }
MS_ABI uint32_t gte_read_import(uint32_t reg) { return gte::gte_read(reg); }
MS_ABI void gte_write_import(uint32_t reg, uint32_t v) { gte::gte_write(reg, v); }
// The FLAG that the command returns is dropped here; native code finds it in gte.state or by
// reading register 63.
MS_ABI void gte_cmd_import(uint32_t word) { gte::gte_cmd(word); }
MS_ABI void cmd_rtps_import(uint32_t word) { gte::cmd_rtps(word); }
MS_ABI void cmd_rtpt_import(uint32_t word) { gte::cmd_rtpt(word); }
MS_ABI void cmd_mvmva_import(uint32_t word) { gte::cmd_mvmva(word); }
MS_ABI void run_events_import() { io::run_events(); }

}  // namespace

// Fills the table that the loader resolves names against. With types given, it also records each
// procedure's signature; load_learned_blob passes only the map.
void imports(core::Import_Map& m, Import_Types* types) {
    // A cell is a plain address that native code reads or writes directly, with no call between.
    auto cell = [&](const char* name, const void* address) { m.emplace(name, uint64_t(uintptr_t(address))); };
    auto proc = [&](const char* name, const void* entry, uint8_t args, bool result) {
        m.emplace(name, uint64_t(uintptr_t(entry)));
        // The argument count and the result mark are given by hand in each line below, so they
        // must be changed together with the adapter's signature. The context pointer is not
        // counted.
        if (types) (*types)[name] = import_type(args, result);
    };
#define PROC(name, fn, args, result) proc(name, reinterpret_cast<const void*>(&fn), args, result)
    cell("cpu.state", &cpu::state);
    cell("cpu.next_event", &cpu::next_event);
    cell("cpu.host_camera", &cpu::host_camera);
    cell("trace.block_byte", &cpu::trace_channels[cpu::TRACE_BLOCK >> 8]);
    // A value, not an address: the high part of TRACE_BLOCK picks the byte above, and its low
    // eight bits are the mask to test in it.
    m.emplace("trace.block_bit", uint64_t(cpu::TRACE_BLOCK & 0xFF));
    cell("trace.watching", &cpu::trace_watching);
    cell("cpu.ram", cpu::ram);
    cell("cpu.ram_armed", cpu::ram_armed);
    cell("cpu.scratch", cpu::scratch);
    // On the little-endian host, byte 2 holds bits 16-23 of SR; bit 16 is the R3000's isolate
    // cache bit, so one byte test finds it.
    cell("cpu.sr_isolate", reinterpret_cast<const uint8_t*>(&cpu::cop0.sr) + 2);
    PROC("cpu.lb", lb_import, 1, true);
    PROC("cpu.lh", lh_import, 1, true);
    PROC("cpu.lw", lw_import, 1, true);
    PROC("cpu.lbu", lbu_import, 1, true);
    PROC("cpu.lhu", lhu_import, 1, true);
    PROC("cpu.lw_u", lw_u_import, 1, true);
    PROC("cpu.sb", sb_import, 2, false);
    PROC("cpu.sh", sh_import, 2, false);
    PROC("cpu.sw", sw_import, 2, false);
    PROC("cpu.swl", swl_import, 2, false);
    PROC("cpu.swr", swr_import, 2, false);
    PROC("cpu.sw_u", sw_u_import, 2, false);
    PROC("cpu.lwl", lwl_import, 2, true);
    PROC("cpu.lwr", lwr_import, 2, true);
    PROC("cpu.syscall", syscall_import, 1, false);
    PROC("cpu.brk", brk_import, 2, false);
    cell("cpu.cop0", &cpu::cop0);
    PROC("cpu.mtc0", mtc0_import, 2, false);
    PROC("cpu.rfe", rfe_import, 0, false);
    PROC("cpu.bad_insn", bad_insn_import, 2, false);
    PROC("cpu.call", call_import, 1, false);
    PROC("cpu.tail_call", tail_call_import, 3, true);
    PROC("cpu.return_link", return_link_import, 2, true);
    PROC("cpu.call_back", call_back_import, 1, true);
    PROC("cpu.jump_unknown", jump_unknown_import, 2, false);
    PROC("cpu.trace_block", trace_block_import, 1, false);
    // Native code gets the block itself, so moving a field of Gte_State changes what such code
    // finds at its offset.
    cell("gte.state", &gte::state);
    PROC("gte.gte_read", gte_read_import, 1, true);
    PROC("gte.gte_write", gte_write_import, 2, false);
    // The address of the pointer, not of a function: native code can see whether a filter is set
    // at the moment it writes a matrix register.
    cell("gte.matrix_filter", &gte::matrix_filter);
    PROC("gte.gte_cmd", gte_cmd_import, 1, false);
    PROC("gte.cmd_rtps", cmd_rtps_import, 1, false);
    PROC("gte.cmd_rtpt", cmd_rtpt_import, 1, false);
    PROC("gte.cmd_mvmva", cmd_mvmva_import, 1, false);
    // load_learned_blob replaces this entry after the call, so that learned code goes through
    // cpu::hooks instead of this runner.
    PROC("io.run_events", run_events_import, 0, false);
#undef PROC
}

}  // namespace psx::native
