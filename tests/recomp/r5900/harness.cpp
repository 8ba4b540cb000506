/*
 * Executes guest R5900 code either as generated x86-64 code or in the interpreter and compares the
 * machine state left behind. place puts words into guest RAM and discovers functions, build emits
 * and loads them with runtime procedures bound to checking thunks, and install enters them in the
 * runtime's function table. snapshot must precede run, which restores the kept memory before
 * executing, so that two runs start alike and compare can list their differences. The thunked
 * procedures log into the shared seen, which machine_reset clears but run does not.
 */
#include "harness.h"

#include <capstone/capstone.h>

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <cstring>

#include "core/core.h"
#include "ps2/cpu/cpu_arith.h"
#include "ps2/cpu/cpu_calls.h"
#include "ps2/interp/interp.h"
#include "ps2/kernel/kernel.h"
#include "ps2/mem/mem.h"
#include "ps2/mem/mem_hw.h"
#include "ps2/native/native.h"
#include "ps2/vu/vu.h"
#include "recomp/r5900/r5900_gen.h"
#include "tests/ps2/cpu_fresh.h"
#include "tests/ps2/vu/vu_state.h"

namespace ps2::vu {
const uint8_t* vu0_vf(uint32_t n);
void macro(uint32_t word);
}  // namespace ps2::vu

namespace cpu = ps2::cpu;
namespace mem = ps2::mem;

// Every runtime procedure is reached through a thunk that checks the stack
// alignment at the call and, around the call, scribbles the registers that
// generated code may not rely on. For x64_win code: r10 and r11 before it;
// rcx, rdx, r8-r11 and xmm1-xmm5 after it; and the caller's 32 bytes of
// shadow space, which a Windows callee may use as it likes. For x64_sysv
// code: r8-r11 before it; rcx, rdx, rsi, rdi, r8-r11 and xmm1-xmm15 after
// it. A lowering that kept a value there across a call or a memory slow path
// would then compute garbage.
extern "C" int zl_h_misaligned;
// Counts calls that reach a thunk with a misaligned stack. The caller must have rsp at a multiple
// of 16, and the call pushes 8 bytes, so rsp modulo 16 has to be 8 on entry. C linkage gives the
// symbol the plain name the assembly uses.
int zl_h_misaligned;

// Without an expected context nothing is counted, as in runs entered through cpu::call. Keeping
// the total beside the wrong ones lets a test tell that no call was wrong from no call having been
// made.
static void ctx_seen(void* x) {
    if (harness::seen.context == nullptr) return;
    harness::seen.context_calls++;
    if (x != harness::seen.context) harness::seen.wrong_context++;
}
// The thunk's start: its symbol, and the alignment check of the call.
#define THUNK_START(sym)               \
    ".text\n"                          \
    ".globl " sym "\n"                 \
    ".type " sym ", @function\n" sym   \
    ":\n"                              \
    "  movq %rsp, %rax\n"              \
    "  andq $15, %rax\n"               \
    "  cmpq $8, %rax\n"                \
    "  je 1f\n"                        \
    "  incl zl_h_misaligned(%rip)\n"   \
    "1:\n"
// All ones stands out as an address or a count. The System V thunk uses this on both sides of the
// call, the Windows one just after it, because there r8 and r9 carry the third and fourth
// arguments.
#define SCRIBBLE_R8_R11                \
    "  movq $-1, %r8\n"                \
    "  movq $-1, %r9\n"                \
    "  movq $-1, %r10\n"               \
    "  movq $-1, %r11\n"
// Comparing a register with itself sets all its bits without needing memory or a general register.
// Read as a float the result is a NaN, so a stale value spreads through later arithmetic. xmm0 is
// left out because it can carry a return value.
#define SCRIBBLE_XMM1_5                \
    "  pcmpeqd %xmm1, %xmm1\n"         \
    "  pcmpeqd %xmm2, %xmm2\n"         \
    "  pcmpeqd %xmm3, %xmm3\n"         \
    "  pcmpeqd %xmm4, %xmm4\n"         \
    "  pcmpeqd %xmm5, %xmm5\n"
// On entry rsp is 8 past a multiple of 16, so subtracting 8 aligns it for the inner call. rdi,
// rsi, rdx and rcx still hold arguments before that call and are overwritten just after it. rax is
// kept after the call because it holds the result. Arguments passed on the stack would not be
// forwarded, so a procedure may take at most six integer parameters, the context included.
#define SCRIBBLE_SYSV(name)                                                                       \
    extern "C" void zl_t_##name();                                                                \
    asm(THUNK_START("zl_t_" #name) "  subq $8, %rsp\n" SCRIBBLE_R8_R11 "  call zl_q_" #name "\n"   \
        "  addq $8, %rsp\n"                                                                       \
        "  movq $-1, %rcx\n"                                                                      \
        "  movq $-1, %rdx\n"                                                                      \
        "  movq $-1, %rsi\n"                                                                      \
        "  movq $-1, %rdi\n" SCRIBBLE_R8_R11 SCRIBBLE_XMM1_5                                      \
        "  pcmpeqd %xmm6, %xmm6\n"                                                                \
        "  pcmpeqd %xmm7, %xmm7\n"                                                                \
        "  pcmpeqd %xmm8, %xmm8\n"                                                                \
        "  pcmpeqd %xmm9, %xmm9\n"                                                                \
        "  pcmpeqd %xmm10, %xmm10\n"                                                              \
        "  pcmpeqd %xmm11, %xmm11\n"                                                              \
        "  pcmpeqd %xmm12, %xmm12\n"                                                              \
        "  pcmpeqd %xmm13, %xmm13\n"                                                              \
        "  pcmpeqd %xmm14, %xmm14\n"                                                              \
        "  pcmpeqd %xmm15, %xmm15\n"                                                              \
        "  ret\n");
// Offsets 8 to 32 above the return address are the caller's shadow space. The 40 bytes subtracted
// are 32 of shadow space for the inner procedure and 8 for alignment: 8 + 40 = 48, a multiple of
// 16. Stack arguments are not forwarded, so four parameters, the context included, are the limit;
// R3 and V3 use all four.
#define SCRIBBLE(name)                                                                            \
    extern "C" void zl_s_##name();                                                                \
    asm(THUNK_START("zl_s_" #name)                                                                \
        "  movq $-1, 8(%rsp)\n"                                                                   \
        "  movq $-1, 16(%rsp)\n"                                                                  \
        "  movq $-1, 24(%rsp)\n"                                                                  \
        "  movq $-1, 32(%rsp)\n"                                                                  \
        "  subq $40, %rsp\n"                                                                      \
        "  movq $-1, %r10\n"                                                                      \
        "  movq $-1, %r11\n"                                                                      \
        "  call zl_r_" #name "\n"                                                                 \
        "  addq $40, %rsp\n"                                                                      \
        "  movq $-1, %rcx\n"                                                                      \
        "  movq $-1, %rdx\n" SCRIBBLE_R8_R11 SCRIBBLE_XMM1_5 "  ret\n");

// Each procedure also takes the context that generated code passes last and
// checks it against the one the run gave the native function (ctx_seen);
// it is defined once per convention (zl_r_ Windows, zl_q_ System V).
#define BOTH(ret, name, params, body)                                                      \
    extern "C" __attribute__((ms_abi, used)) ret zl_r_##name params { body }               \
    extern "C" __attribute__((used)) ret zl_q_##name params { body }                       \
    SCRIBBLE(name)                                                                         \
    SCRIBBLE_SYSV(name)
// Every call is also offered to note_machine, which keeps those that need
// the machine's answer (Seen::machine).
static void note_machine(const char* name, int argc, uint32_t a = 0, uint32_t b = 0, uint32_t c = 0);
// The call is noted before expr runs, so the log entry exists whatever the procedure then does.
// The name given here becomes the symbol suffix of the thunks and the key that note_machine looks
// up, so its sets must change along with a renamed procedure.
#define R1(name, expr) BOTH(uint32_t, name, (uint32_t a, void* x), ctx_seen(x); note_machine(#name, 1, a); return expr;)
#define V1(name, expr) BOTH(void, name, (uint32_t a, void* x), ctx_seen(x); note_machine(#name, 1, a); expr;)
#define V2(name, expr) BOTH(void, name, (uint32_t a, uint32_t b, void* x), ctx_seen(x); note_machine(#name, 2, a, b); expr;)
#define V3(name, expr) \
    BOTH(void, name, (uint32_t a, uint32_t b, uint32_t c, void* x), ctx_seen(x); note_machine(#name, 3, a, b, c); expr;)
// R3 and V3 have the same parameters; R3 also returns the value of expr, which the thunk leaves in
// eax.
#define R3(name, expr)                                                                                         \
    BOTH(uint32_t, name, (uint32_t a, uint32_t b, uint32_t c, void* x), ctx_seen(x); note_machine(#name, 3, a, b, c); \
         return expr;)
// With no guest arguments, the context is the first parameter and arrives in rcx or rdi.
#define V0(name, expr) BOTH(void, name, (void* x), ctx_seen(x); note_machine(#name, 0); expr;)

// The expressions use the parameter names a, b and c declared by the macros. trap and syscall just
// record their argument, and trap also keeps the cpu state of the first trap in the log.
// run_events records the cycle count, takes next_event from seen.next_event_after and then calls
// on_event if one is set, so a test decides when the next event falls due. call records its target
// and then really makes the call.
R1(rd8, ps2::native::rd8(a))
R1(rd8s, ps2::native::rd8s(a))
R1(rd16, ps2::native::rd16(a))
R1(rd16s, ps2::native::rd16s(a))
R1(rd32, ps2::native::rd32(a))
V2(wr8, ps2::native::wr8(a, b))
V2(wr16, ps2::native::wr16(a, b))
V2(wr32, ps2::native::wr32(a, b))
V2(ld, ps2::native::ld(a, b))
V2(sd, ps2::native::sd(a, b))
V2(lq, ps2::native::lq(a, b))
V2(sq, ps2::native::sq(a, b))
V2(lqc2, ps2::native::lqc2(a, b))
V2(sqc2, ps2::native::sqc2(a, b))
V2(lwl, ps2::native::lwl(a, b))
V2(lwr, ps2::native::lwr(a, b))
V2(ldl, ps2::native::ldl(a, b))
V2(ldr, ps2::native::ldr(a, b))
V2(swl, ps2::native::swl(a, b))
V2(swr, ps2::native::swr(a, b))
V2(sdl, ps2::native::sdl(a, b))
V2(sdr, ps2::native::sdr(a, b))
V3(exec_op, ps2::interp::exec_op(a, b, c))
V1(call, harness::seen.calls.push_back(a); cpu::call(a))
V0(call_settle, cpu::call_settle_sysv())
V2(jump_unknown, cpu::jump_unknown(a, b))
V2(bad_insn, cpu::bad_insn(a, b))
V2(brk, cpu::brk(a, b))
V1(trap, if (harness::seen.traps.empty()) harness::seen.trap_state = cpu::state; harness::seen.traps.push_back(a))
V1(syscall, harness::seen.syscalls.push_back(a))
V0(ei, ps2::kernel::ei())
V0(run_events, harness::seen.events.push_back(cpu::state.cycles); cpu::state.next_event = harness::seen.next_event_after;
   if (harness::seen.on_event) harness::seen.on_event())
V1(spin_probe, harness::seen.probes.push_back(a); ps2::native::spin_probe(a))
V1(macro, ps2::vu::vu0_macro(a))
R1(bc_cond, ps2::interp::cop_cond(a) ? 1u : 0u)
R1(ctrl_read, ps2::vu::vu0_ctrl_read(a))
V2(ctrl_write, ps2::vu::vu0_ctrl_write(a, b))
V1(call_micro, ps2::vu::call_micro(a))
// The console float procedures and the parallel multiplies by register number.
R3(fpu_slow, std::bit_cast<uint32_t>(cpu::fpu_slow(cpu::Fpu_Op(c), std::bit_cast<float>(a), std::bit_cast<float>(b))))
V3(pmaddw, cpu::pmaddw(a, b, c))
V3(pmsubw, cpu::pmsubw(a, b, c))
V3(pmultw, cpu::pmultw(a, b, c))
V3(pmadduw, cpu::pmadduw(a, b, c))
V3(pmultuw, cpu::pmultuw(a, b, c))
V3(pmaddh, cpu::pmaddh(a, b, c))
V3(pmsubh, cpu::pmsubh(a, b, c))
V3(phmsbh, cpu::phmsbh(a, b, c))
V3(pmulth, cpu::pmulth(a, b, c))
V2(pdivbw, cpu::pdivbw(a, b))
V2(pmfhl, cpu::pmfhl(a, b))

// The control-flow procedures the harness answers itself, and the memory
// routines, which need the machine only on I/O.
static void note_machine(const char* name, int argc, uint32_t a, uint32_t b, uint32_t c) {
    // These names are never recorded, whatever their arguments.
    static const std::set<std::string> own = {"call", "call_settle", "jump_unknown", "trap", "syscall", "run_events", "spin_probe"};
    // A new memory routine must be added here, or its accesses to plain memory will be recorded
    // too.
    static const std::set<std::string> memory = {"rd8", "rd8s", "rd16", "rd16s", "rd32", "wr8", "wr16", "wr32",
                                                 "ld",  "sd",   "lq",   "sq",    "lqc2", "sqc2", "lwl",  "lwr",
                                                 "ldl", "ldr",  "swl",  "swr",   "sdl",  "sdr"};
    // For memory routines the first argument is the guest address. A null guest_ptr means no host
    // memory lies directly behind it, and then the access is recorded.
    if (own.count(name) || (memory.count(name) && mem::guest_ptr(a) != nullptr)) return;
    const uint32_t args[3] = {a, b, c};
    std::string s = std::string(name) + "(";
    // argc keeps the defaulted zeros of shorter calls out of the text: a two-argument wr32 is
    // written as wr32(10000000, 00000001).
    for (int i = 0; i < argc; i++) s += core::fmt(i ? ", %08x" : "%08x", args[i]);
    harness::seen.machine.push_back(s + ")");
}

// The funnel shift's scratch cell: 32 bytes and the 4 more it may read.
alignas(16) uint8_t zl_funnel[48];

namespace harness {

Seen seen;

// An unset or empty variable selects x64_win. Other names must resolve to one of the two x86-64
// conventions, since the thunks and the decoding check handle no other code.
int32_t target_from_env() {
    const char* t = std::getenv("ZL_NATIVE_TARGET");
    if (t == nullptr || *t == 0) return recomp::native::x64_win;
    const int32_t arch = recomp::r5900::arch_of(t);
    CORE_CHECK(arch == recomp::native::x64_win || arch == recomp::native::x64_sysv,
               "harness: ZL_NATIVE_TARGET %s is no x86-64 target", t);
    return arch;
}
// This must stay above fastmem, whose initializer reads it; globals in one source file are
// initialized in the order of their definitions.
int32_t target = target_from_env();
// ZL_NATIVE_FASTMEM=1 (x64_sysv only): direct loads whose faults the
// runtime's handler serves.
bool fastmem = [] {
    // Just the exact text 1 turns it on; other values leave it off.
    const char* f = std::getenv("ZL_NATIVE_FASTMEM");
    const bool on = f != nullptr && std::string_view(f) == "1";
    CORE_CHECK(!on || target == recomp::native::x64_sysv, "harness: fastmem on a target other than x64_sysv");
    return on;
}();

namespace {

// One row of the import map: the import's name and the thunk for the current target. The choice is
// made when bindings() runs, so the map has to match the target the code was emitted for.
#define S(fn, text) \
    {text, target == recomp::native::x64_sysv ? reinterpret_cast<const void*>(zl_t_##fn) \
                                              : reinterpret_cast<const void*>(zl_s_##fn)}

// The runtime's table of VU constants, filled by its import table.
const uint8_t* vu_k() {
    // The comma makes native_imports() run before the block's address is taken, and the static
    // makes this happen once.
    static const uint8_t* k = (ps2::native::native_imports(), ps2::native::vu_k_block());
    return k;
}

}  // namespace

// Maps import names to host addresses for the loader. Data entries point straight at runtime
// state, while procedures go through the thunks. Pointers such as mem::ram_base are read at this
// call, so RAM has to be initialized before build asks for the map.
std::map<std::string, const void*> bindings() {
    return {
        {"cpu.state", &cpu::state}, {"mem.ram", mem::ram_base}, {"mem.code_pages", mem::code_pages},
        {"mem.spr", mem::spr}, {"mem.watch_on", &mem::watch_on}, {"vu.vf", ps2::vu::vu0_vf(0)},
        {"ps2.spin_tick", &ps2::native::spin_tick}, {"cpu.spin_dirty", &cpu::spin_dirty},
        {"cpu.fn_table", cpu::fn_table_ptr()}, {"cpu.text_lo", &cpu::text_lo}, {"cpu.mod_on", &cpu::mod_on},
        {"cpu.interp_top", &cpu::interp_top}, S(call_settle, "cpu.call_settle"),
        S(rd8, "ps2.rd8"), S(rd8s, "ps2.rd8s"), S(rd16, "ps2.rd16"), S(rd16s, "ps2.rd16s"), S(rd32, "ps2.rd32"),
        S(wr8, "ps2.wr8"), S(wr16, "ps2.wr16"), S(wr32, "ps2.wr32"), S(ld, "ps2.ld"), S(sd, "ps2.sd"),
        S(lq, "ps2.lq"), S(sq, "ps2.sq"), S(lqc2, "ps2.lqc2"), S(sqc2, "ps2.sqc2"), S(lwl, "ps2.lwl"),
        S(lwr, "ps2.lwr"), S(ldl, "ps2.ldl"), S(ldr, "ps2.ldr"), S(swl, "ps2.swl"), S(swr, "ps2.swr"),
        S(sdl, "ps2.sdl"), S(sdr, "ps2.sdr"), S(exec_op, "ps2.exec_op"), S(call, "cpu.call"),
        S(jump_unknown, "cpu.jump_unknown"), S(bad_insn, "cpu.bad_insn"), S(brk, "cpu.brk"), S(trap, "cpu.trap"),
        S(syscall, "kernel.syscall"), S(ei, "kernel.ei"), S(run_events, "kernel.run_events"),
        S(spin_probe, "ps2.spin_probe"), S(macro, "vu.macro"), S(bc_cond, "ps2.bc_cond"),
        S(fpu_slow, "cpu.fpu_slow"), S(pmaddw, "cpu.pmaddw"), S(pmsubw, "cpu.pmsubw"), S(pmultw, "cpu.pmultw"),
        S(pmadduw, "cpu.pmadduw"), S(pmultuw, "cpu.pmultuw"), S(pmaddh, "cpu.pmaddh"), S(pmsubh, "cpu.pmsubh"),
        S(phmsbh, "cpu.phmsbh"), S(pmulth, "cpu.pmulth"), S(pdivbw, "cpu.pdivbw"), S(pmfhl, "cpu.pmfhl"),
        {"ps2.funnel", zl_funnel}, S(ctrl_read, "vu.ctrl_read"), S(ctrl_write, "vu.ctrl_write"),
        S(call_micro, "vu.call_micro"), {"vu.k", vu_k()}, {"vu.status_stale", &ps2::vu::vu0_status_stale},
        {"vu.status", &ps2::vu::vu0.status}, {"vu.mac", &ps2::vu::vu0.mac}, {"vu.clip", &ps2::vu::vu0.clip},
        {"vu.r", &ps2::vu::vu0.r}, {"vu.i", &ps2::vu::vu0.i}, {"vu.q", &ps2::vu::vu0.q},
        {"vu.tpc", &ps2::vu::vu0.tpc}, {"vu.cmsar", &ps2::vu::vu0.cmsar}, {"vu.fbrst", &ps2::vu::vu0.fbrst},
        {"vu.cmsar1", &ps2::vu::vu1.cmsar}, {"vu.mem", ps2::vu::vu0_mem},
    };
}

namespace {

}  // namespace

// Decodes in one sweep from offset 0 and returns an empty string if that reaches the end. It stops
// at the first failure, because an instruction's length decides where the next one starts. A
// Capstone that does not open is reported as an error too, so it cannot pass for decoded code.
std::string undecodable(const blob_test::Parsed& p) {
    csh h;
    if (cs_open(CS_ARCH_X86, CS_MODE_64, &h) != CS_ERR_OK) return "capstone does not open";
    const uint8_t* code = p.code.data();
    size_t size = p.code_size();
    uint64_t at = 0;
    cs_insn* insn = cs_malloc(h);
    std::string error;
    // The code part ends in zero padding to a multiple of 16.
    for (int k = 0; k < 15 && size > 0 && p.code[size - 1] == 0; k++) size--;
    while (size > 0) {
        // On success the call advances code, size and at together. On failure at still names the
        // offset of the undecodable bytes, which the message uses.
        if (!cs_disasm_iter(h, &code, &size, &at, insn)) {
            error = core::fmt("undecodable bytes at code offset %v", at);
            break;
        }
    }
    cs_free(insn, 1);
    cs_close(&h);
    return error;
}

namespace {

// The one memory snapshot that run restores: RAM from lo up to but not including hi, the whole
// scratchpad, the VU state and the GS registers. A later snapshot replaces it.
struct Kept {
    uint32_t lo = 0, hi = 0;
    std::vector<uint8_t> ram, spr, vf, gs;
} kept;

}  // namespace

// Emits the functions into one blob, parses that back, decodes it and loads it. Functions whose
// entry is in interpreted get no label and no code. After a parse failure nothing is loaded and
// undecoded holds the error, so the caller has to look at undecoded before installing. A loaded
// result is given back with release.
Native build(const std::vector<Func*>& funcs, const recomp::mips::U32_Set& module_labels,
             const std::set<uint32_t>& interpreted) {
    using namespace recomp::native;
    Native n;
    Asm a;
    recomp::r5900::native_state(a, target);
    // Set before any function is emitted, since it decides how loads are generated.
    a.fastmem = fastmem;
    std::unordered_map<uint32_t, Label> labels;
    // All labels are made before the first function is emitted, so that code can refer to a
    // function that comes later in the list.
    for (Func* f : funcs)
        if (!interpreted.count(f->entry)) labels.emplace(f->entry, new_label(a));
    std::vector<Blob_Entry> entries;
    for (Func* f : funcs) {
        if (interpreted.count(f->entry)) continue;
        const std::vector<uint32_t> inner = recomp::r5900::interior_entries(module_labels, *f);
        // A result packs two 32-bit values, the low half for the first field and the high half for
        // the second: 0x0000004000100000 becomes {0x00100000, 0x40}.
        for (uint64_t e : recomp::r5900::native_func(a, *f, inner, 1, n.tally, labels))
            entries.push_back(Blob_Entry{uint32_t(e), uint32_t(e >> 32)});
    }
    n.file = make_blob(a, entries, {}, {}, {});
    n.parsed = blob_test::parse(n.file);
    if (!n.parsed.ok) {
        n.undecoded = "parse: " + n.parsed.error;
        return n;
    }
    for (const auto& e : n.parsed.entries) n.entries[e.address] = e.offset;
    n.undecoded = undecodable(n.parsed);
    n.loaded = blob_test::load(n.parsed, bindings());
    // Fault sites are offsets into the loaded code, so they can be registered just after loading
    // and need its base.
    if (fastmem && n.loaded.base) {
        CORE_CHECK(mem::ram_fenced, "harness: fastmem without RAM's fenced reservation");
        std::vector<core::Native_Fault> sites;
        for (const auto& f : n.parsed.faults) sites.push_back({f.offset, f.recovery, f.length});
        ps2::native::fault_sites_add(n.loaded.base, sites);
    }
    return n;
}

// Makes the loaded code reachable from the runtime. native_sysv has to agree with the convention
// the code was emitted for. An entry's offset counts from the loaded base, so n must stay loaded
// until release.
void install(const Native& n, uint32_t lo, uint32_t hi) {
    cpu::native_sysv = target == recomp::native::x64_sysv;
    cpu::text_range(lo, hi);
    for (const auto& [address, offset] : n.entries)
        cpu::fn_set(address, reinterpret_cast<cpu::Native_Fn>(n.loaded.base + offset));
}

// Each convention's call in a procedure of its own (see cpu::native_enter).
__attribute__((noinline)) static void enter_sysv(const void* code, void* context) {
    reinterpret_cast<void (*)(void*)>(const_cast<void*>(code))(context);
}

__attribute__((noinline)) static void enter_win(const void* code, void* context) {
    // The attribute on the function pointer type makes the compiler pass the context in rcx and
    // reserve the shadow space.
    reinterpret_cast<void(__attribute__((ms_abi)) *)(void*)>(const_cast<void*>(code))(context);
}

// The convention follows target. Called the wrong way, generated code would look for its context
// in the wrong register, rcx instead of rdi or the reverse.
void enter_with(const void* code, void* context) {
    if (target == recomp::native::x64_sysv)
        enter_sysv(code, context);
    else
        enter_win(code, context);
}

// The fault sites and the text range are withdrawn before the code is unloaded, so that neither
// still refers to unmapped memory.
void release(Native& n) {
    if (fastmem) ps2::native::fault_sites_clear();
    cpu::text_range(0, 0);
    blob_test::unload(n.loaded);
}

// Writes the words to the image, which discovery reads, and to guest RAM, which the interpreter
// executes. A function runs from its entry to the next higher one: with base 0x100000, 8 words and
// entries 0x100010 and 0x100000, the functions are 0x100000 to 0x100010 and 0x100010 to 0x100020.
// Entries must be distinct, as a duplicate would give an empty function. The returned functions
// are freed with free_placed.
Placed place(uint32_t base, const std::vector<uint32_t>& words, const std::vector<uint32_t>& entries,
             const std::vector<uint32_t>& interior) {
    Placed p;
    p.image.base = base;
    p.image.mem.resize(words.size() * 4);
    std::memcpy(p.image.mem.data(), words.data(), words.size() * 4);
    // base is used directly as an offset into RAM, so it must be a physical address with room for
    // the words. RAM has to be initialized already.
    std::memcpy(mem::ram_base + base, words.data(), words.size() * 4);
    const uint32_t end = base + uint32_t(words.size() * 4);
    std::vector<uint32_t> sorted = entries;
    std::sort(sorted.begin(), sorted.end());
    // Both kinds of entry become module labels, which build later uses to find the interior
    // entries of a function.
    for (uint32_t e : sorted) p.labels.add(e);
    for (uint32_t e : interior) p.labels.add(e);
    std::vector<uint32_t> known = interior;
    std::sort(known.begin(), known.end());
    for (size_t i = 0; i < sorted.size(); i++) {
        const uint32_t hi = i + 1 < sorted.size() ? sorted[i + 1] : end;
        Func* f = recomp::mips::func_make(sorted[i], sorted[i], hi);
        std::vector<uint32_t> mine;
        // An interior entry is handed to the function whose range holds it. One below the first
        // entry or past the end stays a label but goes to no discovery.
        for (uint32_t k : known)
            if (k >= sorted[i] && k < hi) mine.push_back(k);
        recomp::mips::discover(recomp::mips::R5900_ISA, p.image, *f, mine);
        p.funcs.push_back(f);
    }
    return p;
}

// Clearing the list drops the freed pointers, so a second call does nothing.
void free_placed(Placed& p) {
    for (Func* f : p.funcs) recomp::mips::func_free(f);
    p.funcs.clear();
}

// Brings the machine to a known start. It zeroes all of RAM and replaces seen, so it has to come
// before place and before a test sets a context, an event hook or data in memory.
void machine_reset() {
    // Initialization comes first because the memset below writes through ram_base.
    mem::ram_init();
    std::memset(mem::ram_base, 0, mem::RAM_SIZE);
    std::memset(mem::code_pages, 0, sizeof mem::code_pages);
    std::memset(mem::spr, 0, mem::SPR_SIZE);
    mem::watch_on = 0;
    guest_run::cpu_fresh();
    cpu::call_settle = ps2::interp::call_settle;
    cpu::interp_top = nullptr;
    cpu::learned_top = nullptr;
    cpu::top_entry = 0;
    cpu::fn_table_enable(true);
    // Guest code is about to change, and decodes cached from an earlier test would no longer match
    // the words in RAM.
    ps2::interp::decode_cache_reset();
    ps2::native::spin_tick = 1000;
    seen = Seen{};
}

// Call this after the code and test data are in memory. RAM outside lo to hi is neither restored
// nor compared, so the range should cover whatever the code may write.
void snapshot(uint32_t lo, uint32_t hi) {
    kept.lo = lo;
    kept.hi = hi;
    kept.ram.assign(mem::ram_base + lo, mem::ram_base + hi);
    kept.spr.assign(mem::spr, mem::spr + mem::SPR_SIZE);
    kept.vf = vu_state::bytes();
    kept.gs.assign(mem::gsregs, mem::gsregs + sizeof mem::gsregs);
}

// Restores the snapshot, sets the registers from init, executes from entry and copies out the
// resulting state. seen is left alone, so logs of a native and an interpreted run add up unless
// the caller separates them.
Outcome run(uint32_t entry, const cpu::Cpu& init, bool native, int32_t spin) {
    // kept.ram goes back to the address it was copied from. What an earlier run wrote outside the
    // range is still there.
    std::memcpy(mem::ram_base + kept.lo, kept.ram.data(), kept.ram.size());
    std::memcpy(mem::spr, kept.spr.data(), kept.spr.size());
    vu_state::set(kept.vf);
    std::memcpy(mem::gsregs, kept.gs.data(), kept.gs.size());
    cpu::state = init;
    ps2::native::spin_tick = spin;
    // The restore may have changed code words behind the interpreter's back, so its cached decodes
    // are dropped.
    ps2::interp::decode_cache_reset();
    if (native) {
        cpu::fn_table_enable(true);
        // The runtime enters with no context, through its call entry as the
        // kernel enters a thread (an entry left out of the native code is
        // interpreted there); a test may give a context instead.
        if (!seen.context) {
            cpu::call(entry);
        } else {
            // With a context the function is called directly, past the runtime's own entry. An
            // entry left out of the native build has no pointer here and stops at the check.
            cpu::Native_Fn fn = cpu::fn_get(entry);
            CORE_CHECK(fn != nullptr, "harness: no native function at %08x", entry);
            enter_with(reinterpret_cast<const void*>(fn), seen.context);
        }
    } else {
        // With the table on, calls made by interpreted code could reach the installed native
        // functions, and the comparison would no longer be against pure interpretation.
        cpu::fn_table_enable(false);
        // Registers 31 and 29 are the MIPS return address and stack pointer. They are read from
        // cpu::state, so init must be assigned before this.
        cpu::Interp_Run r{cpu::gpr(31)->w[0], cpu::gpr(29)->w[0], 0, true, false};
        ps2::interp::interp_loop(entry, nullptr, &r, entry);
        cpu::fn_table_enable(true);
    }
    Outcome o;
    o.cpu = cpu::state;
    o.ram.assign(mem::ram_base + kept.lo, mem::ram_base + kept.hi);
    o.spr.assign(mem::spr, mem::spr + mem::SPR_SIZE);
    o.vf = vu_state::bytes();
    o.gs.assign(mem::gsregs, mem::gsregs + sizeof mem::gsregs);
    return o;
}

namespace {

// Names the word at a byte offset of cpu::Cpu for a difference report. The numbers repeat that
// struct's layout and must change with it. Offsets in no listed range, such as 708 to 715, are
// printed as plain numbers.
std::string field_name(size_t off) {
    if (off < 8) return "cycles";
    if (off < 16) return "next_event";
    if (off >= 32 && off < 544) {
        // General registers take 16 bytes each from offset 32, in slot order, and gpr_slot leads
        // from the slot to the name. Offset 52 is slot 1, word (52 - 32) % 16 / 4 = 1.
        const uint32_t slot = uint32_t(off - 32) / 16;
        return core::fmt("%s.w%v", cpu::gpr_name[cpu::gpr_slot[slot]], (off - 32) % 16 / 4);
    }
    if (off >= 544 && off < 560) return core::fmt("hi.w%v", (off - 544) / 4);
    if (off >= 560 && off < 576) return core::fmt("lo.w%v", (off - 560) / 4);
    if (off >= 576 && off < 580) return "sa";
    // Float registers take 4 bytes each: offset 588 gives (588 - 580) / 4, so f2.
    if (off >= 580 && off < 708) return core::fmt("f%v", (off - 580) / 4);
    if (off >= 716 && off < 844) return core::fmt("cop0[%v]", (off - 716) / 4);
    return core::fmt("offset %v", off);
}

// Reports just the first differing byte, so one wrong block copy does not flood the message. y
// must be at least as long as x, which holds for outcomes of runs under the same snapshot.
void diff_bytes(std::string& out, const char* what, const std::vector<uint8_t>& x, const std::vector<uint8_t>& y,
                uint32_t base) {
    for (size_t i = 0; i < x.size(); i++) {
        if (x[i] == y[i]) continue;
        out += core::fmt("%s %08x: %02x vs %02x\n", what, uint32_t(base + i), x[i], y[i]);
        return;
    }
}

}  // namespace

// An empty result means the outcomes agree. Differing cpu words are all listed, memory areas with
// their first difference. The values of x stand on the left.
std::string compare(const Outcome& x, const Outcome& y) {
    std::string out;
    const uint8_t* a = reinterpret_cast<const uint8_t*>(&x.cpu);
    const uint8_t* b = reinterpret_cast<const uint8_t*>(&y.cpu);
    // The 64-bit fields are compared in halves, so a difference in both halves of the cycle count
    // gives two lines named cycles.
    for (size_t off = 0; off < sizeof(cpu::Cpu); off += 4) {
        uint32_t u, v;
        std::memcpy(&u, a + off, 4);
        std::memcpy(&v, b + off, 4);
        if (u != v) out += core::fmt("%s: %08x vs %08x\n", field_name(off), u, v);
    }
    // The address is built from the current snapshot's start, so compare before taking a snapshot
    // of another range.
    diff_bytes(out, "ram", x.ram, y.ram, kept.lo);
    diff_bytes(out, "spr", x.spr, y.spr, 0x70000000);
    diff_bytes(out, "vu (vu0, vu1, vu0 memory, vu1 memory, stale status) byte", x.vf, y.vf, 0);
    diff_bytes(out, "gs", x.gs, y.gs, 0x12000000);
    return out;
}

}  // namespace harness
