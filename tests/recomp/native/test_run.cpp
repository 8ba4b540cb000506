// Emitted functions run: they are mapped into executable memory and called
// through an ms_abi pointer with a context value, against a Cpu record through
// the biased state base. Every import is reached through an assembly thunk
// that checks the stack alignment at the call, scribbles the caller's shadow
// space and the volatile r10/r11, and then jumps to the ms_abi body.
#include <gtest/gtest.h>
#include <xmmintrin.h>

#include <algorithm>
#include <cstring>

#include "native_test_util.h"
#include "ps2/cpu/cpu.h"
#include "recomp/native/native_x64.h"

using namespace native_test;
using ps2::cpu::Cpu;
using ps2::cpu::gpr_offset;

namespace {

// The single record that every emitted function reads and writes under the import name cpu.state.
// Tests place inputs in it, run a function and read the results back, so SetUp has to clear it
// between tests.
alignas(16) Cpu cpu;
// Bound to cpu.native_exit, where leave_exit writes its words. It is prefilled with 0xEE bytes, so
// a word that an exit kind leaves alone still reads 0xEEEEEEEE.
uint32_t exit_rec[4];
uint8_t ram[64];
uint8_t code_pages[64];
alignas(16) uint8_t block[64];
alignas(16) uint8_t other[64];

// Both halves are nonzero and different, so a context cut to 32 bits on its way to an import would
// fail the comparison. The bodies only record it and never dereference it.
void* const CTX = reinterpret_cast<void*>(uintptr_t(0x1122334455667788));
// What the import bodies observed. Bodies with arguments replace the whole record and carry the
// count forward; the others touch only calls and ctx, leaving a, b and c from an earlier call.
struct Seen {
    int calls = 0;
    uint32_t a = 0, b = 0, c = 0;
    void* ctx = nullptr;
} seen;
// Chooses whether zl_body_unwind1 raises cpu.unwinding, which selects the path taken after
// call_leave.
bool set_unwind;

// These helpers give byte offsets from the start of Cpu for general registers 2 to 7, signed
// because the state emitters take signed displacements.
int32_t v0() { return int32_t(gpr_offset(2)); }
int32_t v1() { return int32_t(gpr_offset(3)); }
int32_t a0() { return int32_t(gpr_offset(4)); }
int32_t a1() { return int32_t(gpr_offset(5)); }
int32_t a2() { return int32_t(gpr_offset(6)); }
int32_t a3() { return int32_t(gpr_offset(7)); }
// Takes an offset from the true start of the record, not from the biased base the emitted code
// uses, so the same offset names the same word on both sides.
uint32_t& w(int32_t offset) { return *reinterpret_cast<uint32_t*>(reinterpret_cast<uint8_t*>(&cpu) + offset); }

}  // namespace

extern "C" {
// The weights 1, 2 and 3 make swapped arguments change the result: 3, 5, 7 gives 3 + 10 + 21 = 34.
// The context follows the last argument, here in the fourth register slot. The used attribute
// keeps the body alive, since only the assembly thunk refers to it.
__attribute__((ms_abi, used)) uint32_t zl_body_add3(uint32_t a, uint32_t b, uint32_t c, void* ctx) {
    seen = {seen.calls + 1, a, b, c, ctx};
    return a + 2 * b + 3 * c;
}
__attribute__((ms_abi, used)) uint32_t zl_body_note0(void* ctx) {
    seen.calls++;
    seen.ctx = ctx;
    return 0x5A5A;
}
// Moves the next event past the current cycle count, so a poll that follows directly finds nothing
// due.
__attribute__((ms_abi, used)) void zl_body_run_events(void* ctx) {
    seen.calls++;
    seen.ctx = ctx;
    cpu.next_event = cpu.cycles + 1000;
}
__attribute__((ms_abi, used)) void zl_body_unwind1(uint32_t a, void* ctx) {
    seen = {seen.calls + 1, a, 0, 0, ctx};
    if (set_unwind) cpu.unwinding = true;
}
// Returns the MXCSR in force on arrival, which shows the rounding mode the emitted call set up for
// its import.
__attribute__((ms_abi, used)) uint32_t zl_body_mxcsr(void* ctx) {
    seen.calls++;
    seen.ctx = ctx;
    return _mm_getcsr();
}
}
ZL_THUNK(add3)
ZL_THUNK(note0)
ZL_THUNK(run_events)
ZL_THUNK(unwind1)
ZL_THUNK(mxcsr)

// Calls fn(ctx) the Windows way with known values in every register that the
// Windows convention makes callee-saved; returns 1 when all of them survived.
extern "C" int zl_call_checked(const void* fn, void* ctx);
// The expected value goes through rdx because cmpq has no 64-bit immediate form. Overwriting rdx
// is fine here: it is volatile in the Windows convention and is not among the checked registers.
#define ZL_CHECK_REG(reg, value) "  movabsq $" #value ", %rdx\n  cmpq %rdx, %" #reg "\n  jne 2f\n"
#define ZL_SET_REG(reg, value) "  movabsq $" #value ", %" #reg "\n"
// Entered with the System V convention: fn in rdi, ctx in rsi. Both must move to rax and rcx
// before the patterns overwrite them. Entry leaves rsp 8 off a 16-byte boundary; eight pushes keep
// that, and subtracting 40 gives 32 bytes of shadow space plus 8 that restore alignment for the
// call. The pushes preserve this function's own caller's registers, since the patterns destroy
// them.
asm(".text\n"
    ".globl zl_call_checked\n"
    ".type zl_call_checked, @function\n"
    "zl_call_checked:\n"
    "  pushq %rbx\n  pushq %rbp\n  pushq %r12\n  pushq %r13\n  pushq %r14\n  pushq %r15\n"
    "  pushq %rsi\n  pushq %rdi\n"
    "  subq $40, %rsp\n"
    "  movq %rdi, %rax\n"
    "  movq %rsi, %rcx\n"
    ZL_SET_REG(rbx, 0x1111111111111111) ZL_SET_REG(rbp, 0x2222222222222222)
    ZL_SET_REG(r12, 0x3333333333333333) ZL_SET_REG(r13, 0x4444444444444444)
    ZL_SET_REG(r14, 0x5555555555555555) ZL_SET_REG(r15, 0x6666666666666666)
    ZL_SET_REG(rsi, 0x7777777777777777) ZL_SET_REG(rdi, 0x0888888888888888)
    "  call *%rax\n"
    ZL_CHECK_REG(rbx, 0x1111111111111111) ZL_CHECK_REG(rbp, 0x2222222222222222)
    ZL_CHECK_REG(r12, 0x3333333333333333) ZL_CHECK_REG(r13, 0x4444444444444444)
    ZL_CHECK_REG(r14, 0x5555555555555555) ZL_CHECK_REG(r15, 0x6666666666666666)
    ZL_CHECK_REG(rsi, 0x7777777777777777) ZL_CHECK_REG(rdi, 0x0888888888888888)
    "  movl $1, %eax\n"
    "  jmp 3f\n"
    "2:\n"
    "  xorl %eax, %eax\n"
    "3:\n"
    "  addq $40, %rsp\n"
    "  popq %rdi\n  popq %rsi\n"
    "  popq %r15\n  popq %r14\n  popq %r13\n  popq %r12\n  popq %rbp\n  popq %rbx\n"
    "  ret\n");

namespace {

typedef __attribute__((ms_abi)) void (*Native_Fn)(void* ctx);

// Every function of one file, emitted the way the tool emits them.
struct Program {
    Asm a = make();
    Mapped m;
    // Entry points as byte offsets into the emitted code, not addresses. They become callable only
    // when added to m.base after mapping.
    int64_t arith, call3, call3b, cold, poll, unwind, exit_call, exit_events, exit_eret, search, dzero, conds,
        pinned, round_zero;
    // Ascending in unsigned order, mixing runs of adjacent words with isolated addresses. The last
    // entries lie at or above 0x80000000, where a signed comparison would order them before the
    // others.
    std::vector<uint32_t> search_addrs{0x100, 0x104, 0x110, 0x200, 0x204, 0x300, 0x1000, 0x1004, 0x1008,
                                       0x2000, 0x80000000, 0xFFFFFFF0, 0xFFFFFFFC};
    Native_Fn fn(int64_t entry) const { return reinterpret_cast<Native_Fn>(m.base + entry); }
};

// Body of the cold path. The import's result arrives in A and is stored in a3, so a nonzero a3
// shows that this path ran.
void cold_note(Asm& a) {
    call_cold(a, "test.note0");
    state_store(a, a3(), Reg::A);
}

// Emits all functions into one buffer, recording each entry offset, and maps the buffer last, when
// every import name used by the code can be bound to an address.
Program build() {
    Program p;
    Asm& a = p.a;

    p.arith = func_begin(a, "cpu.state", false, {});
    state_load32(a, Reg::A, a0());
    state_load32(a, Reg::B, a1());
    alu(a, Alu::Add, Reg::A, Reg::B);
    alu_imm(a, Alu::Shl, Reg::A, 1);
    state_store(a, v0(), Reg::A);
    // Offset 0 is cpu.cycles. The add covers 64 bits: 0xFFFFFFFE + 7 must become 0x100000005
    // rather than wrap in the low word.
    state_add64(a, 0, 7, false);
    // T carries the value that leave_exit puts in word 1 of the exit record.
    mov_imm(a, Reg::T, 0x00123450);
    leave_exit(a, Exit::None, 0);
    func_end(a, "");

    p.call3 = func_begin(a, "cpu.state", false, {});
    state_load32(a, Reg::A, a0());
    state_load32(a, Reg::B, a1());
    state_load32(a, Reg::C, a2());
    call_imp(a, "test.add3", {Reg::A, Reg::B, Reg::C});
    state_store(a, v0(), Reg::A);
    func_end(a, "");

    p.call3b = func_begin(a, "cpu.state", false, {});
    // Uses other source registers than call3, so the call has to move its arguments from wherever
    // they live. T and LD are then added to the result, which would expose a call that destroyed
    // them.
    state_load32(a, Reg::LD, a0());
    state_load32(a, Reg::T, a1());
    state_load32(a, Reg::B, a2());
    call_imp(a, "test.add3", {Reg::LD, Reg::T, Reg::B});
    // T and LD survive the call (r13 and r14 are callee-saved).
    alu(a, Alu::Add, Reg::A, Reg::T);
    alu(a, Alu::Add, Reg::A, Reg::LD);
    state_store(a, v0(), Reg::A);
    func_end(a, "");

    p.cold = func_begin(a, "cpu.state", false, {});
    state_load32(a, Reg::A, a0());
    const Cold_Entry ce = out_of_line(a, cold_note);
    // The branch goes to the cold entry only when a0 is 7. Binding the resume label right after it
    // makes the untaken branch and the return from the cold path meet at the same store.
    br_cmp_imm(a, Cond::Eq, Reg::A, 7, ce.entry);
    bind(a, ce.resume);
    state_store_imm(a, v1(), 0x600D);
    func_end(a, "");

    p.poll = func_begin(a, "cpu.state", false, {});
    poll_events(a);
    // Stored whether or not the event handler ran, showing that the poll falls through in both
    // cases.
    state_store_imm(a, v0(), 1);
    func_end(a, "");

    p.unwind = func_begin(a, "cpu.state", false, {});
    state_load32(a, Reg::A, a0());
    // Passes the offset of the flag to test after the import returns. If it is set the function
    // leaves at once, so the 0xBAD store below runs only when it is clear.
    call_leave(a, int32_t(offsetof(Cpu, unwinding)), "test.unwind1", {Reg::A});
    state_store_imm(a, v0(), 0xBAD);
    func_end(a, "");

    p.exit_call = func_begin(a, "cpu.state", false, {});
    mov_imm(a, Reg::T, 0x1000);
    leave_exit(a, Exit::Call, 0x00200000);
    func_end(a, "");

    p.exit_events = func_begin(a, "cpu.state", false, {});
    mov_imm(a, Reg::T, 0x2000);
    // For an Events exit, B supplies word 3 of the record, while T still supplies word 1.
    mov_imm(a, Reg::B, 3);
    leave_exit(a, Exit::Events, 0);
    func_end(a, "");

    p.exit_eret = func_begin(a, "cpu.state", false, {});
    // T is loaded even though an Eret exit writes only word 0; the test checks that this value
    // does not reach the record.
    mov_imm(a, Reg::T, 0x3000);
    leave_exit(a, Exit::Eret, 0);
    func_end(a, "");

    p.search = func_begin(a, "cpu.state", false, {});
    state_load32(a, Reg::T, a0());
    std::unordered_map<uint32_t, Label> labels;
    // The labels must exist before search emits its jumps to them; they are bound afterwards, one
    // per case.
    for (uint32_t x : p.search_addrs) labels[x] = new_label(a);
    const Label fallback = new_label(a);
    search(a, p.search_addrs, labels, fallback);
    for (size_t i = 0; i < p.search_addrs.size(); i++) {
        bind(a, labels[p.search_addrs[i]]);
        // The position plus one, so that a hit on the first address differs from a cleared v0.
        state_store_imm(a, v0(), uint32_t(i + 1));
        // Without this jump a case would fall into the next one and overwrite v0. The fallback is
        // last and runs straight into the function end.
        jmp(a, a.exit_label);
    }
    bind(a, fallback);
    state_store_imm(a, v0(), 0xFFFF);
    func_end(a, "");

    p.dzero = func_begin(a, "cpu.state", false, {});
    state_load32(a, Reg::A, a0());
    const Label hit = new_label(a);
    br_double_zero(a, Reg::A, hit);
    state_store_imm(a, v0(), 0);
    jmp(a, a.exit_label);
    bind(a, hit);
    state_store_imm(a, v0(), 1);
    func_end(a, "");

    // One result word per condition, at the FPU registers.
    p.conds = func_begin(a, "cpu.state", false, {});
    // The register comparison goes to f[c] and the comparison with 5 to f[8 + c], so more than
    // eight conditions would make the two ranges overlap. Operands are reloaded each round because
    // cond replaces its left register with 0 or 1.
    for (int c = 0; c < COND_COUNT; c++) {
        state_load32(a, Reg::C, a0());
        state_load32(a, Reg::LD, a1());
        cond(a, Cond(c), Reg::C, Reg::LD);
        state_store(a, int32_t(ps2::cpu::fpr_offset(c)), Reg::C);
        state_load32(a, Reg::A, a0());
        cond_imm(a, Cond(c), Reg::A, 5);
        state_store(a, int32_t(ps2::cpu::fpr_offset(8 + c)), Reg::A);
    }
    func_end(a, "");

    // Applies to the functions begun after it, so it is cleared again after this one. Field
    // offsets below still count from the start of test.block, not from the pinned address: offset
    // 20 lies 4 bytes past the pin.
    pin_import(a, "test.block+16");
    p.pinned = func_begin(a, "cpu.state", false, {});
    imp_load(a, Reg::A, "test.block", 20, Width::B32, false);
    imp_load(a, Reg::B, "test.block", 24, Width::B16, true);
    imp_load(a, Reg::C, "test.other", 8, Width::B16, false);
    imp_store(a, "test.other", Reg::A, 0, Width::B32);
    imp_store(a, "test.block", Reg::C, 32, Width::B16);
    state_store(a, v0(), Reg::B);
    state_store(a, v1(), Reg::C);
    func_end(a, "");
    pin_import(a, "");

    // The body's own MXCSR is stored by a bare stub call, which leaves it as is.
    p.round_zero = func_begin(a, "cpu.state", true, {});
    // A direct stub call avoids the rounding switch that surrounds imports, so the probe sees the
    // mode of the body itself.
    const Label probe = new_label(a);
    x64_call_stub(a, probe);
    call_imp(a, "test.mxcsr");
    state_store(a, v0(), Reg::A);
    near_begin(a);
    call_imp(a, "test.mxcsr");
    state_store(a, v1(), Reg::A);
    near_end(a);
    func_end(a, "");
    // The probe sits after the function end, where the body cannot fall into it, and finishes with
    // its own one-byte ret.
    bind(a, probe);
    op_state(a, 0, 0x0FAE, 3, a2(), RBX);  // stmxcsr [state a2]
    emit8(a, 0xC3);

    // Binds the names used while emitting to host addresses. Functions are bound to their thunks,
    // not their bodies, so each import call passes the alignment check and the register
    // scribbling.
    p.m = map_exec(a, {{"cpu.state", &cpu},
                       {"cpu.native_exit", exit_rec},
                       {"mem.ram", ram},
                       {"mem.code_pages", code_pages},
                       {"kernel.run_events", reinterpret_cast<const void*>(zl_thunk_run_events)},
                       {"test.add3", reinterpret_cast<const void*>(zl_thunk_add3)},
                       {"test.note0", reinterpret_cast<const void*>(zl_thunk_note0)},
                       {"test.unwind1", reinterpret_cast<const void*>(zl_thunk_unwind1)},
                       {"test.mxcsr", reinterpret_cast<const void*>(zl_thunk_mxcsr)},
                       {"test.block", block},
                       {"test.other", other}});
    return p;
}

class Run : public Program_Suite<Program, build> {
protected:
    // Resets the state shared by the tests. The block and other buffers are not included, so a
    // test that uses them clears them itself.
    void SetUp() override {
        std::memset(&cpu, 0, sizeof cpu);
        std::memset(exit_rec, 0xEE, sizeof exit_rec);
        seen = {};
        set_unwind = false;
        zl_misaligned_calls = 0;
    }
    void TearDown() override {
        EXPECT_EQ(zl_misaligned_calls, 0) << "an import was called with a misaligned stack";
        // The mask drops the six sticky exception flags, which ordinary arithmetic may set. What
        // remains must equal the default: exceptions masked and rounding to nearest.
        EXPECT_EQ(_mm_getcsr() & 0xFFC0, 0x1F80u) << "MXCSR not restored";
    }
    void call(int64_t entry) { p->fn(entry)(CTX); }
};

}  // namespace

TEST_F(Run, StateArithmeticAndExit) {
    w(a0()) = 20;
    w(a1()) = 0xFFFFFFF0;
    cpu.cycles = 0xFFFFFFFE;
    call(p->arith);
    // The sum wraps to 4 in 32 bits, and the shift makes it 8.
    EXPECT_EQ(w(v0()), (20u + 0xFFFFFFF0u) << 1);
    EXPECT_EQ(cpu.cycles, 0x100000005u);  // one 64-bit add, the carry crosses the words
    EXPECT_EQ(exit_rec[0], 0u);
    EXPECT_EQ(exit_rec[1], 0x00123450u);
    EXPECT_EQ(exit_rec[2], 0xEEEEEEEEu);
}

TEST_F(Run, ImportWithThreeArgumentsAndTheContext) {
    w(a0()) = 3, w(a1()) = 5, w(a2()) = 7;
    call(p->call3);
    EXPECT_EQ(seen.calls, 1);
    EXPECT_EQ(seen.a, 3u);
    EXPECT_EQ(seen.b, 5u);
    EXPECT_EQ(seen.c, 7u);
    EXPECT_EQ(seen.ctx, CTX);
    EXPECT_EQ(w(v0()), 3u + 10 + 21);

    seen = {};
    w(a0()) = 100, w(a1()) = 1000, w(a2()) = 10000;
    call(p->call3b);
    EXPECT_EQ(seen.a, 100u);
    EXPECT_EQ(seen.b, 1000u);
    EXPECT_EQ(seen.c, 10000u);
    EXPECT_EQ(seen.ctx, CTX);
    EXPECT_EQ(w(v0()), 100u + 2000 + 30000 + 1000 + 100);
}

TEST_F(Run, ColdPathAndBack) {
    w(a0()) = 3;
    call(p->cold);
    EXPECT_EQ(seen.calls, 0);
    EXPECT_EQ(w(a3()), 0u);
    EXPECT_EQ(w(v1()), 0x600Du);

    // Clears the marker from the first run, so finding it again proves that the cold path returned
    // to the main one.
    w(v1()) = 0;
    w(a0()) = 7;
    call(p->cold);
    EXPECT_EQ(seen.calls, 1);
    EXPECT_EQ(seen.ctx, CTX);
    EXPECT_EQ(w(a3()), 0x5A5Au);
    EXPECT_EQ(w(v1()), 0x600Du);
}

TEST_F(Run, EventPoll) {
    struct Case {
        uint64_t cycles, next;
        bool runs;
    };
    const Case cases[] = {
        {0, 1, false},
        {5, 5, true},  // equal is due
        {6, 5, true},
        {0x100000000, 0xFFFFFFFF, true},  // a 64-bit unsigned compare
        {0xFFFFFFFF, 0x100000000, false},
        {0x8000000000000000, 0x7FFFFFFFFFFFFFFF, true},
    };
    for (const Case& c : cases) {
        // Needed for each case, because v0 keeps its 1 from the previous run and would hide a poll
        // that never came back.
        std::memset(&cpu, 0, sizeof cpu);
        seen = {};
        cpu.cycles = c.cycles;
        cpu.next_event = c.next;
        call(p->poll);
        EXPECT_EQ(seen.calls, c.runs ? 1 : 0) << c.cycles << " " << c.next;
        EXPECT_EQ(w(v0()), 1u);
        if (c.runs) {
            EXPECT_EQ(seen.ctx, CTX);
        }
    }
}

TEST_F(Run, CallLeaveLeavesWhileUnwinding) {
    w(a0()) = 9;
    call(p->unwind);
    EXPECT_EQ(seen.a, 9u);
    EXPECT_EQ(w(v0()), 0xBADu);

    w(v0()) = 0;
    set_unwind = true;
    call(p->unwind);
    EXPECT_TRUE(cpu.unwinding);
    EXPECT_EQ(w(v0()), 0u);  // left before the store
}

TEST_F(Run, ExitRecords) {
    constexpr uint32_t UNTOUCHED = 0xEEEEEEEE;
    struct Case {
        int64_t Program::*entry;
        uint32_t record[4];
    };
    const Case cases[] = {
        {&Program::exit_call, {2, 0x1000, 0x00200000, UNTOUCHED}},
        {&Program::exit_events, {1, 0x2000, UNTOUCHED, 3}},
        {&Program::exit_eret, {5, UNTOUCHED, UNTOUCHED, UNTOUCHED}},
    };
    for (const Case& c : cases) {
        // Refilled per case, so words written by the previous exit kind cannot pass for untouched
        // ones.
        std::memset(exit_rec, 0xEE, sizeof exit_rec);
        call(p->*c.entry);
        for (int i = 0; i < 4; i++) EXPECT_EQ(exit_rec[i], c.record[i]) << c.record[0] << " word " << i;
    }
}

TEST_F(Run, SearchDispatch) {
    const auto& addrs = p->search_addrs;
    for (size_t i = 0; i < addrs.size(); i++) {
        w(a0()) = addrs[i];
        call(p->search);
        EXPECT_EQ(w(v0()), i + 1) << std::hex << addrs[i];
        // Probes just below and just above each address, where an off-by-one comparison would pick
        // a wrong case. The check skips neighbours that are themselves listed.
        for (uint32_t miss : {addrs[i] - 1, addrs[i] + 1}) {
            if (std::find(addrs.begin(), addrs.end(), miss) != addrs.end()) continue;
            w(a0()) = miss;
            call(p->search);
            EXPECT_EQ(w(v0()), 0xFFFFu) << std::hex << miss;
        }
    }
    w(a0()) = 0;
    call(p->search);
    EXPECT_EQ(w(v0()), 0xFFFFu);
}

TEST_F(Run, DoubleZeroTest) {
    struct Case {
        uint32_t bits;
        bool special;
    };
    // The branch is expected for a zero exponent with a nonzero fraction and for an exponent of
    // all ones. Both zeros and normal numbers must not take it, including the edges 0x00800000 and
    // 0x7F7FFFFF.
    const Case cases[] = {
        {0x00000000, false}, {0x00800000, false}, {0x3F800000, false}, {0x7F7FFFFF, false},
        {0x00000001, true},  {0x007FFFFF, true},  {0x7F800000, true},  {0x7FC00000, true},
        {0x7FFFFFFF, true},
    };
    for (const Case& c : cases) {
        for (uint32_t sign : {0u, 0x80000000u}) {
            w(a0()) = c.bits | sign;
            // A value that neither path stores, so a leftover result cannot satisfy the check.
            w(v0()) = 0xEE;
            call(p->dzero);
            EXPECT_EQ(w(v0()), c.special ? 1u : 0u) << std::hex << (c.bits | sign);
        }
    }
}

TEST_F(Run, Conditions) {
    // Covers both sides of 5 for the immediate form and the signed limits. With 0x80000000 and 1,
    // less-than holds when signed and fails when unsigned.
    const uint32_t values[] = {0, 1, 5, 6, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFF};
    for (uint32_t x : values) {
        for (uint32_t y : values) {
            w(a0()) = x;
            w(a1()) = y;
            call(p->conds);
            const int32_t sx = int32_t(x), sy = int32_t(y);
            // The order must follow the numbering of Cond, because the loop below uses the same
            // index for the expected value and the result register.
            const bool want[COND_COUNT] = {x == y, x != y, sx < sy, sx >= sy, sx <= sy, sx > sy, x < y, x >= y};
            const bool want5[COND_COUNT] = {x == 5, x != 5, sx < 5, sx >= 5, sx <= 5, sx > 5, x < 5u, x >= 5u};
            for (int c = 0; c < COND_COUNT; c++) {
                EXPECT_EQ(cpu.f[c].u, uint32_t(want[c])) << c << " " << x << " " << y;
                EXPECT_EQ(cpu.f[8 + c].u, uint32_t(want5[c])) << c << " " << x;
            }
        }
    }
}

TEST_F(Run, PinnedAndNamedImportFields) {
    std::memset(block, 0, sizeof block);
    std::memset(other, 0, sizeof other);
    const uint32_t word = 0xCAFEF00D;
    const uint16_t half = 0x8001, half2 = 0xBEEF;
    std::memcpy(block + 20, &word, 4);
    std::memcpy(block + 24, &half, 2);
    std::memcpy(other + 8, &half2, 2);
    call(p->pinned);
    EXPECT_EQ(w(v0()), 0xFFFF8001u);  // sign-extended
    EXPECT_EQ(w(v1()), 0xBEEFu);      // zero-extended
    uint32_t stored;
    std::memcpy(&stored, other, 4);
    EXPECT_EQ(stored, word);
    uint16_t stored16;
    std::memcpy(&stored16, block + 32, 2);
    EXPECT_EQ(stored16, 0xBEEF);
    EXPECT_EQ(block[34], 0);  // a 16-bit store writes two bytes
}

TEST_F(Run, RoundTowardZeroFunction) {
    call(p->round_zero);
    EXPECT_EQ(w(a2()), MXCSR_ZERO);      // the body runs toward zero
    EXPECT_EQ(w(v0()), MXCSR_NEAREST);   // imports see round to nearest
    EXPECT_EQ(w(v1()), MXCSR_NEAREST);   // also inside a near region
    // Only the two imports count; the stub probe does not touch seen.
    EXPECT_EQ(seen.calls, 2);
}

// Whatever path a function takes (straight, import calls, cold path, leave
// after a call, exit record), the caller's callee-saved registers survive.
TEST_F(Run, PreservesCalleeSavedRegisters) {
    const int64_t Program::*entries[] = {&Program::arith, &Program::call3, &Program::call3b, &Program::cold,
                                         &Program::poll, &Program::unwind, &Program::exit_call, &Program::search,
                                         &Program::dzero, &Program::conds, &Program::pinned, &Program::round_zero};
    // The 7 stays in a0 throughout, since none of these functions writes it. It also makes dzero
    // branch, as 7 is a denormal bit pattern, and sends search to its fallback.
    w(a0()) = 7;  // takes the cold path
    set_unwind = true;
    for (auto e : entries) EXPECT_EQ(zl_call_checked(p->m.base + p->*e, CTX), 1) << p->*e;
    EXPECT_EQ(seen.ctx, CTX);
}
