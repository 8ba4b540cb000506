// Control flow of native functions against the interpreter: every branch
// and branch-likely kind with its delay slot, jumps, calls and returns
// between native functions, jumps through tables (the pc dispatch, with
// targets inside and outside the function and the image), interior
// entries, and a delay slot that is also a branch target. Event polls (one
// whose count and due time differ only above bit 31), the spin count, traps
// and the slow path's register rule are checked against values worked out
// by hand.
#include <gtest/gtest.h>

#include <cstring>

#include "core/core_code.h"
#include "enc.h"
#include "harness.h"
#include "ps2/cpu/cpu_calls.h"
#include "ps2/mem/mem.h"
#include "ps2/native/native.h"

using namespace enc;
namespace cpu = ps2::cpu;
namespace mem = ps2::mem;

namespace {

constexpr uint32_t F = 0x00100000;
constexpr uint32_t G = 0x00100100;  // a second function
constexpr uint32_t WINDOW = 0x00200000;
constexpr uint32_t A0 = 4, A1 = 5, V0 = 2, V1 = 3, S0 = 16, S1 = 17, S7 = 23, T0 = 8, T9 = 25, RA = 31;

cpu::Cpu base_state() {
    cpu::Cpu c{};
    c.next_event = ~0ull;
    c.cycles = 500;
    auto set = [&](uint32_t n, uint64_t v) { c.r.slot[cpu::gpr_slot[n]].d[0] = v; };
    set(29, harness::STACK_TOP);
    set(RA, harness::RETURN_ADDRESS);
    set(S0, WINDOW);
    set(V0, 0x100);
    set(V1, 0x200);
    return c;
}

void set(cpu::Cpu& c, uint32_t n, uint64_t v) { c.r.slot[cpu::gpr_slot[n]].d[0] = v; }
uint64_t get(const cpu::Cpu& c, uint32_t n) { return c.r.slot[cpu::gpr_slot[n]].d[0]; }

// Places words at F (and G when given), builds, runs entry natively and
// interpreted for each state and expects identical outcomes.
struct Program {
    harness::Placed p;
    harness::Native n;
    Program(const std::vector<uint32_t>& words, const std::vector<uint32_t>& entries,
            const std::vector<uint32_t>& interior = {}, const std::set<uint32_t>& interpreted = {}) {
        p = harness::place(F, words, entries, interior);
        n = harness::build(p.funcs, p.labels, interpreted);
        EXPECT_EQ(n.undecoded, "");
        EXPECT_EQ(n.loaded.error, "");
        harness::install(n, F, F + uint32_t(words.size() * 4));
        harness::snapshot(WINDOW, WINDOW + 0x1000);
    }
    ~Program() {
        harness::release(n);
        harness::free_placed(p);
    }
    harness::Outcome both(uint32_t entry, const cpu::Cpu& init, const std::string& what) {
        const harness::Outcome want = harness::run(entry, init, false);
        const harness::Outcome got = harness::run(entry, init, true);
        EXPECT_EQ(harness::compare(got, want), "") << what;
        return got;
    }
};

std::vector<uint32_t> at_g(std::vector<uint32_t> f, const std::vector<uint32_t>& g) {
    f.resize((G - F) / 4, NOP);
    f.insert(f.end(), g.begin(), g.end());
    return f;
}

struct Branch_Kind {
    const char* name;
    uint32_t (*word)(uint32_t pc, uint32_t target);
    bool link;
};

const Branch_Kind BRANCHES[] = {
    {"beq", [](uint32_t pc, uint32_t t) { return branch(4, pc, A0, A1, t); }, false},
    {"bne", [](uint32_t pc, uint32_t t) { return branch(5, pc, A0, A1, t); }, false},
    {"blez", [](uint32_t pc, uint32_t t) { return branch(6, pc, A0, 0, t); }, false},
    {"bgtz", [](uint32_t pc, uint32_t t) { return branch(7, pc, A0, 0, t); }, false},
    {"beql", [](uint32_t pc, uint32_t t) { return branch(20, pc, A0, A1, t); }, false},
    {"bnel", [](uint32_t pc, uint32_t t) { return branch(21, pc, A0, A1, t); }, false},
    {"blezl", [](uint32_t pc, uint32_t t) { return branch(22, pc, A0, 0, t); }, false},
    {"bgtzl", [](uint32_t pc, uint32_t t) { return branch(23, pc, A0, 0, t); }, false},
    {"beq r0 first", [](uint32_t pc, uint32_t t) { return branch(4, pc, 0, A1, t); }, false},
    {"bne r5 r5", [](uint32_t pc, uint32_t t) { return branch(5, pc, A1, A1, t); }, false},
    {"b (beq r0 r0)", [](uint32_t pc, uint32_t t) { return branch(4, pc, 0, 0, t); }, false},
    {"bltz", [](uint32_t pc, uint32_t t) { return regimm(pc, 0, A0, t); }, false},
    {"bgez", [](uint32_t pc, uint32_t t) { return regimm(pc, 1, A0, t); }, false},
    {"bltzl", [](uint32_t pc, uint32_t t) { return regimm(pc, 2, A0, t); }, false},
    {"bgezl", [](uint32_t pc, uint32_t t) { return regimm(pc, 3, A0, t); }, false},
    {"bgez r0", [](uint32_t pc, uint32_t t) { return regimm(pc, 1, 0, t); }, false},
    {"bltzal", [](uint32_t pc, uint32_t t) { return regimm(pc, 16, A0, t); }, true},
    {"bgezal", [](uint32_t pc, uint32_t t) { return regimm(pc, 17, A0, t); }, true},
    {"bltzall", [](uint32_t pc, uint32_t t) { return regimm(pc, 18, A0, t); }, true},
    {"bgezall", [](uint32_t pc, uint32_t t) { return regimm(pc, 19, A0, t); }, true},
    {"bal (bgezal r0)", [](uint32_t pc, uint32_t t) { return regimm(pc, 17, 0, t); }, true},
    {"bc1f", [](uint32_t pc, uint32_t t) { return bc1(pc, false, false, t); }, false},
    {"bc1t", [](uint32_t pc, uint32_t t) { return bc1(pc, true, false, t); }, false},
    {"bc1fl", [](uint32_t pc, uint32_t t) { return bc1(pc, false, true, t); }, false},
    {"bc1tl", [](uint32_t pc, uint32_t t) { return bc1(pc, true, true, t); }, false},
    {"bc0f", [](uint32_t pc, uint32_t t) { return 0x41000000u | off(pc, t); }, false},
    {"bc0tl", [](uint32_t pc, uint32_t t) { return 0x41030000u | off(pc, t); }, false},
    {"bc2f", [](uint32_t pc, uint32_t t) { return 0x49000000u | off(pc, t); }, false},
    {"bc2t", [](uint32_t pc, uint32_t t) { return 0x49010000u | off(pc, t); }, false},
};

}  // namespace

TEST(Native_Flow, every_branch_kind_with_its_delay_slot) {
    // The delay slot adds to v0, loads into it, or stores into memory.
    const uint32_t delays[] = {addiu(V0, V0, 1), lw(V0, 4, S0), sw(A0, 8, S0), ld(V0, 0, S0)};
    const uint64_t values[][2] = {{0, 0}, {5, 5}, {~0ull, 1}, {1, ~0ull}, {0x100000000ull, 0}, {0x8000000000000000ull, 0},
                                  {0, 1}, {0x100000005ull, 5}, {0xFFFFFFFF, 0}};
    for (const Branch_Kind& k : BRANCHES) {
        for (uint32_t delay : delays) {
            harness::machine_reset();
            for (uint32_t i = 0; i < 64; i++) std::memcpy(mem::ram_base + WINDOW + 4 * i, &(const uint32_t&)(i * 0x01010101u), 4);
            const uint32_t target = k.link ? G : F + 28;
            const std::vector<uint32_t> f = {
                daddu(S7, RA, 0), k.word(F + 4, target), delay, addiu(V1, V1, 2), daddu(RA, S7, 0), jr(RA), NOP,
                /* F + 28 */ addiu(V1, V1, 3), daddu(RA, S7, 0), jr(RA), NOP};
            const std::vector<uint32_t> g = {addiu(V1, V1, 5), jr(RA), NOP};
            Program prog(at_g(f, g), {F, G});
            for (const auto& v : values) {
                cpu::Cpu init = base_state();
                set(init, A0, v[0]);
                set(init, A1, v[1]);
                init.fcr31 = (v[0] & 1) ? cpu::FCR31_C : 0;
                const harness::Outcome o = prog.both(F, init, core::fmt("%s, delay %08x, a0 %x a1 %x", k.name, delay, v[0], v[1]));
                EXPECT_GT(o.cpu.cycles, init.cycles);
            }
        }
    }
}

TEST(Native_Flow, jumps_calls_and_returns) {
    harness::machine_reset();
    const uint32_t H = G + 0x40;
    const std::vector<uint32_t> f = {
        daddu(S7, RA, 0),
        jal(G), addiu(A0, A0, 1),             // a call to a native function
        lui(T9, G >> 16), ori(T9, T9, H & 0xFFFF),
        jalr(RA, T9), addiu(A0, A0, 2),       // through a register
        j(F + 40), addiu(V0, V0, 7),          // forward jump inside the function
        addiu(V0, V0, 100),                   // skipped
        /* F + 40 */ daddu(RA, S7, 0),
        j(H), NOP};                           // tail jump to another function
    const std::vector<uint32_t> g = {addiu(V1, V1, 5), addu(V0, V0, A0), jr(RA), NOP};
    std::vector<uint32_t> words = at_g(f, g);
    words.resize((H - F) / 4, NOP);
    for (uint32_t w : {addiu(V1, V1, 9), jr(RA), daddu(V0, V0, V1)}) words.push_back(w);
    Program prog(words, {F, G, H});
    const harness::Outcome o = prog.both(F, base_state(), "jumps and calls");
    EXPECT_EQ(get(o.cpu, V1), 0x200u + 5 + 9 + 9);
    // The same with G left to the interpreter: native calls interpreted code.
}

// A call through a register from native code, for each kind of target: a
// native function of the file (on x64_sysv straight to its body, without the
// runtime's call), an interpreted function, code that no function starts at,
// a function whose table entry is gone (as the code watch leaves a changed
// one), a native function while the mod flag is up, and a table entry that
// is no function of the file (a stub whose first instruction is a call, as a
// near entry's is). Then the callee's ways back that the call's record
// settles: a jump on through a register to a function that returns to the
// caller (the unwind stops at this call), and a return to the caller's own
// caller with the caller's frame popped (the unwind goes past it). Each ends
// as the interpreter leaves it (the stub as its bytes say), and the
// runtime's call is reached exactly where the call cannot go straight.
TEST(Native_Flow, calls_through_a_register_reach_each_kind_of_target) {
    harness::machine_reset();
    const uint32_t H = G + 0x40, J = G + 0x80, K = G + 0xC0, C = G + 0x100, OUTSIDE = 0x00300000;
    constexpr uint32_t SP = 29, A2 = 6, S6 = 22;
    const std::vector<uint32_t> f = {addiu(SP, SP, -32), daddu(S7, RA, 0), jalr(RA, A1), addiu(A0, A0, 2),
                                     addiu(V0, V0, 3), daddu(RA, S7, 0), jr(RA), addiu(SP, SP, 32)};
    const std::vector<uint32_t> g = {addiu(V1, V1, 5), addu(V0, V0, A0), jr(RA), NOP};
    std::vector<uint32_t> words = at_g(f, g);
    words.resize((H - F) / 4, NOP);
    for (uint32_t w : {addiu(V1, V1, 9), jr(RA), NOP}) words.push_back(w);
    words.resize((J - F) / 4, NOP);
    for (uint32_t w : {addiu(V1, V1, 1), jr(A2), NOP}) words.push_back(w);
    words.resize((K - F) / 4, NOP);
    for (uint32_t w : {addiu(SP, SP, 32), daddu(RA, S7, 0), jr(RA), addiu(V1, V1, 2)}) words.push_back(w);
    // C calls F directly and goes on after the call.
    words.resize((C - F) / 4, NOP);
    for (uint32_t w : {addiu(SP, SP, -16), daddu(S6, RA, 0), jal(F), NOP, addiu(V1, V1, 100), daddu(RA, S6, 0),
                       jr(RA), addiu(SP, SP, 16)})
        words.push_back(w);
    const uint32_t outside[] = {addiu(V1, 0, 77), jr(RA), NOP};
    std::memcpy(mem::ram_base + OUTSIDE, outside, sizeof outside);
    Program prog(words, {F, G, H, J, K, C}, {}, {H});
    // call +0 (to the ret after it), ret; a near body would start at the
    // second ret.
    static const uint8_t stub_code[] = {0xE8, 0, 0, 0, 0, 0xC3, 0xC3};
    void* const stub = core::map_code(stub_code);
    const cpu::Native_Fn g_code = cpu::fn_get(G);
    ASSERT_NE(g_code, nullptr);
    const bool straight = harness::target == recomp::native::x64_sysv;
    struct Case {
        const char* what;
        uint32_t target;
        uint32_t entry;
        void (*before)(cpu::Native_Fn stub);
        bool runtime;
    };
    const Case cases[] = {
        {"a native function", G, F, [](cpu::Native_Fn) {}, !straight},
        {"an interpreted function", H, F, [](cpu::Native_Fn) {}, true},
        {"code that no function starts at", OUTSIDE, F, [](cpu::Native_Fn) {}, true},
        {"a function whose table entry is gone", G, F, [](cpu::Native_Fn) { cpu::fn_set(G, nullptr); }, true},
        {"a native function with the mod flag up", G, F, [](cpu::Native_Fn) { cpu::mod_on = 1; }, true},
        {"another file's entry", G, F, [](cpu::Native_Fn s) { cpu::fn_set(G, s); }, true},
        {"a function that jumps on to one that returns to the caller", J, F, [](cpu::Native_Fn) {}, !straight},
        {"a function that returns past the caller", K, C, [](cpu::Native_Fn) {}, !straight},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        cpu::Cpu init = base_state();
        set(init, A1, c.target);
        set(init, A2, G);
        c.before(reinterpret_cast<cpu::Native_Fn>(stub));
        harness::seen.calls.clear();
        if (cpu::fn_get(G) == reinterpret_cast<cpu::Native_Fn>(stub)) {
            const harness::Outcome o = harness::run(c.entry, init, true);
            EXPECT_EQ(get(o.cpu, V1), 0x200u);
            EXPECT_EQ(get(o.cpu, V0), 0x103u);
        } else {
            prog.both(c.entry, init, c.what);
        }
        EXPECT_EQ(harness::seen.calls, c.runtime ? std::vector<uint32_t>{c.target} : std::vector<uint32_t>{});
        EXPECT_EQ(cpu::interp_top, nullptr) << "every call record unlinked";
        cpu::fn_set(G, g_code);
        cpu::mod_on = 0;
    }
    core::unmap_code(stub);
}

TEST(Native_Flow, native_calls_interpreted_code_which_calls_native_code) {
    harness::machine_reset();
    const std::vector<uint32_t> f = {daddu(S7, RA, 0), jal(G), NOP, daddu(RA, S7, 0), jr(RA), NOP};
    const uint32_t H = G + 0x40;
    const std::vector<uint32_t> g = {daddu(S1, RA, 0), jal(H), addiu(V0, V0, 1), daddu(RA, S1, 0), jr(RA), NOP};
    std::vector<uint32_t> words = at_g(f, g);
    words.resize((H - F) / 4, NOP);
    for (uint32_t w : {addiu(V1, V1, 9), jr(RA), NOP}) words.push_back(w);
    Program prog(words, {F, G, H}, {}, {G});
    EXPECT_EQ(prog.n.entries.count(G), 0u);
    const harness::Outcome o = prog.both(F, base_state(), "native, interpreted, native");
    EXPECT_EQ(get(o.cpu, V1), 0x200u + 9);
}

TEST(Native_Flow, jump_tables_reach_blocks_entries_and_the_runtime) {
    harness::machine_reset();
    const uint32_t B0 = F + 24, B1 = F + 36, B2 = F + 48, OUTSIDE = 0x00300000;
    const std::vector<uint32_t> f = {
        R(0, A0, T0, 2, 0),          // sll t0, a0, 2
        addu(T0, T0, S0), lw(T0, 0, T0), NOP,
        jr(T0), addiu(V0, 0, 1),
        /* B0 */ addiu(V1, 0, 10), jr(RA), NOP,
        /* B1 */ addiu(V1, 0, 11), jr(RA), NOP,
        /* B2 */ addiu(V1, 0, 12), jr(RA), NOP};
    const std::vector<uint32_t> g = {addiu(V1, 0, 55), jr(RA), NOP};
    // A routine only in RAM, outside the image: the runtime interprets it.
    for (uint32_t i = 0; i < 3; i++) {
        const uint32_t w = std::vector<uint32_t>{addiu(V1, 0, 77), jr(RA), NOP}[i];
        std::memcpy(mem::ram_base + OUTSIDE + 4 * i, &w, 4);
    }
    const uint32_t table[] = {B0, B1, B2, G, B0 + 4, OUTSIDE};
    std::memcpy(mem::ram_base + WINDOW, table, sizeof table);
    Program prog(at_g(f, g), {F, G}, {B0, B1, B2});
    EXPECT_EQ(prog.n.entries.count(B1), 1u);  // the interior entries
    const uint64_t want[] = {10, 11, 12, 55, 0x200, 77};
    for (uint32_t k = 0; k < 6; k++) {
        cpu::Cpu init = base_state();
        set(init, A0, k);
        const harness::Outcome o = prog.both(F, init, core::fmt("table entry %v", k));
        EXPECT_EQ(get(o.cpu, V1), want[k]) << k;
    }
    // Entering at an interior entry runs from its block.
    const harness::Outcome o = prog.both(B2, base_state(), "interior entry");
    EXPECT_EQ(get(o.cpu, V1), 12u);
}

TEST(Native_Flow, a_delay_slot_that_is_a_branch_target) {
    harness::machine_reset();
    // The loop branches back into the delay slot of the first branch.
    const uint32_t D = F + 4;
    const std::vector<uint32_t> f = {
        branch(4, F, A0, 0, F + 12), addiu(V0, V0, 1),  // beq a0, zero; delay slot D
        addiu(A0, A0, -1),
        /* F + 12 */ addiu(V1, V1, 1), branch(5, F + 16, A0, 0, D), NOP,  // bne a0, zero, D
        jr(RA), NOP};
    Program prog(f, {F}, {D});
    for (uint64_t n : {0, 1, 4}) {
        cpu::Cpu init = base_state();
        set(init, A0, n);
        prog.both(F, init, core::fmt("a0 %v", n));
    }
}

TEST(Native_Flow, an_event_due_in_a_loop_is_taken_at_the_next_poll) {
    harness::machine_reset();
    // addiu t0, zero, 10; L: addiu t0, t0, -1; bne t0, zero, L; nop; jr ra; nop
    const std::vector<uint32_t> f = {addiu(T0, 0, 10), addiu(T0, T0, -1), branch(5, F + 8, T0, 0, F + 4), NOP,
                                     jr(RA), NOP};
    Program prog(f, {F});
    cpu::Cpu init = base_state();
    // Entry poll at 500; each pass adds 3 cycles, charged before the
    // backward jump's poll: 504, 507, 510, 513 ... Due at 512, taken at 513.
    init.next_event = 512;
    harness::seen = {};
    harness::run(F, init, true);
    ASSERT_EQ(harness::seen.events.size(), 1u);
    EXPECT_EQ(harness::seen.events[0], 513u);
    // Due at once: taken by the entry poll.
    init.next_event = 500;
    harness::seen = {};
    const harness::Outcome o = harness::run(F, init, true);
    ASSERT_EQ(harness::seen.events.size(), 1u);
    EXPECT_EQ(harness::seen.events[0], 500u);
    EXPECT_EQ(o.cpu.cycles, 500u + 1 + 30 + 2);
}

// A 40-pass loop of a counter, a register and a store that leaves for the
// routine: its charges and polls put the cycle counter in a host register.
// The run starts just below a 32-bit boundary with the event due just above
// it, so a poll that compared only the low words would take it at entry.
TEST(Native_Flow, an_event_due_past_bit_31_is_taken_only_when_the_whole_count_reaches_it) {
    harness::machine_reset();
    constexpr uint32_t T1 = 9;
    const std::vector<uint32_t> f = {addiu(T0, 0, 40), addiu(V0, V0, 1), sw(V0, 0, T1), addiu(T0, T0, -1),
                                     branch(5, F + 16, T0, 0, F + 4), NOP, jr(RA), NOP};
    Program prog(f, {F});
    cpu::Cpu init = base_state();
    set(init, T1, 0x12000140);  // a GS register
    init.cycles = 0xFFFFFF80ull;
    const harness::Outcome want = harness::run(F, init, false);
    const uint64_t due = 0x100000040ull;
    init.next_event = due;
    harness::seen = {};
    const harness::Outcome got = harness::run(F, init, true);
    ASSERT_EQ(harness::seen.events.size(), 1u);
    // Each pass charges 5 cycles and polls at its back edge.
    EXPECT_GE(harness::seen.events[0], due);
    EXPECT_LT(harness::seen.events[0], due + 5);
    // The handler leaves no event due; the rest matches the run without one.
    EXPECT_EQ(got.cpu.next_event, ~0ull);
    EXPECT_EQ(harness::compare(got, want), "");
}

TEST(Native_Flow, short_backward_jumps_count_towards_the_spin_probe) {
    harness::machine_reset();
    const std::vector<uint32_t> f = {addiu(T0, 0, 10), addiu(T0, T0, -1), branch(5, F + 8, T0, 0, F + 4), NOP,
                                     jr(RA), NOP};
    Program prog(f, {F});
    harness::seen = {};
    ps2::native::spin_tick = 3;
    cpu::Cpu init = base_state();
    cpu::state = init;
    harness::enter_with(prog.n.loaded.base + prog.n.entries.at(F), nullptr);
    ASSERT_GE(harness::seen.probes.size(), 1u);
    EXPECT_EQ(harness::seen.probes[0], F + 8);  // the pc of the jump
}

// A loop nest may keep the count in a host register: the word must be
// current wherever the runtime or other code counts (a call out, the probe,
// a return), so both runs end with the same count. The callee lies more than
// 255 bytes away, so that its return is no loop edge for the interpreter
// either; it runs natively and interpreted (where the host register comes
// back as it was). A count of 20 or 1 runs out inside the loops. The runs
// enter at the function and at an interior entry, the outer loop's head.
TEST(Native_Flow, the_spin_count_is_the_runtime_word_across_calls_probes_and_returns) {
    constexpr uint32_t FAR = F + 0x400, T1 = 9, T2 = 10;
    const std::vector<uint32_t> f = {
        daddu(S7, RA, 0), addiu(T2, 0, 3),
        /* F + 8: outer */ addiu(T0, 0, 10),
        /* F + 12 */ addiu(T0, T0, -1), branch(5, F + 16, T0, 0, F + 12), NOP,
        jal(FAR), NOP,
        addiu(T2, T2, -1), branch(5, F + 36, T2, 0, F + 8), NOP,
        daddu(RA, S7, 0), jr(RA), NOP};
    const std::vector<uint32_t> far = {addiu(T1, 0, 4), addiu(T1, T1, -1), branch(5, FAR + 8, T1, 0, FAR + 4), NOP,
                                       jr(RA), NOP};
    for (const int32_t start : {1000, 20, 1})
    for (const bool far_interpreted : {false, true})
    for (const uint32_t entry : {F, F + 8}) {
        harness::machine_reset();
        std::vector<uint32_t> words = f;
        words.resize((FAR - F) / 4, NOP);
        words.insert(words.end(), far.begin(), far.end());
        Program prog(words, {F, FAR}, {F + 8}, far_interpreted ? std::set<uint32_t>{FAR} : std::set<uint32_t>{});
        cpu::Cpu init = base_state();
        set(init, T2, 3);
        set(init, S7, harness::RETURN_ADDRESS);
        int32_t left[2];
        harness::Outcome runs[2];
        for (int native = 0; native < 2; native++) {
            ps2::native::spin_init();
            runs[native] = harness::run(entry, init, native != 0, start);
            left[native] = ps2::native::spin_tick;
        }
        EXPECT_EQ(harness::compare(runs[1], runs[0]), "") << start;
        // 3 x 9 laps of the inner loop, 3 x 3 of the callee's, 2 of the outer.
        if (start == 1000) EXPECT_EQ(left[0], 1000 - 38);
        EXPECT_EQ(left[1], left[0]) << "from a count of " << start << (far_interpreted ? ", callee interpreted" : "")
                                    << (entry != F ? ", entered inside" : "");
    }
}

// An idle loop that waits for a word an event sets: the probe sees nothing
// but time change between two passes over its edge and moves the cycle
// counter, which the loop keeps in a host register, to just before the
// event; the next pass's poll finds the event due, and the loop leaves.
TEST(Native_Flow, the_spin_probe_skips_an_idle_loop_to_the_next_event) {
    harness::machine_reset();
    // addiu v0, v0, 1; L: lw t0, 0(s0); beq t0, zero, L; nop; addiu v1, v1, 1; jr ra; nop
    const std::vector<uint32_t> f = {addiu(V0, V0, 1), lw(T0, 0, S0), branch(4, F + 8, T0, 0, F + 4), NOP,
                                     addiu(V1, V1, 1), jr(RA), NOP};
    Program prog(f, {F});
    constexpr uint64_t DUE = 20000;
    cpu::Cpu init = base_state();
    init.next_event = DUE;
    ps2::native::spin_init();
    harness::seen = {};
    harness::seen.on_event = [] { std::memset(mem::ram_base + WINDOW, 1, 1); };
    const int64_t skipped = ps2::native::spin_skipped;
    const harness::Outcome o = harness::run(F, init, true, 1);
    EXPECT_GT(ps2::native::spin_skipped - skipped, int64_t(DUE) - 1000);
    EXPECT_LT(harness::seen.probes.size(), 10u) << "the loop ran lap by lap";
    ASSERT_EQ(harness::seen.events.size(), 1u);
    EXPECT_GE(harness::seen.events[0], DUE);
    EXPECT_LT(harness::seen.events[0], DUE + 8);
    EXPECT_GE(o.cpu.cycles, harness::seen.events[0]);
    EXPECT_LT(o.cpu.cycles, harness::seen.events[0] + 16);
    EXPECT_EQ(get(o.cpu, T0), 1u);
    EXPECT_EQ(get(o.cpu, V0), 0x101u);
    EXPECT_EQ(get(o.cpu, V1), 0x201u);
    EXPECT_EQ(get(o.cpu, S0), WINDOW);
    harness::seen = {};
}

TEST(Native_Flow, traps_call_the_runtime_only_when_their_condition_holds) {
    harness::machine_reset();
    const std::vector<uint32_t> f = {
        R(0, 0, 0, 0, 52),           // teq r0, r0: always
        I(1, A0, 14, 5),             // tnei a0, 5
        R(A0, A1, 0, 0, 50),         // tlt a0, a1 (signed)
        R(A0, A1, 0, 0, 51),         // tltu a0, a1
        I(1, A0, 13, 5),             // TRAPI with rt 13: no such trap
        I(1, A0, 8, uint32_t(-1)),   // tgei a0, -1
        jr(RA), NOP};
    Program prog(f, {F});
    struct {
        uint64_t a0, a1;
        std::vector<uint32_t> want;
    } cases[] = {
        {5, 5, {F, F + 20}},
        {~0ull, 1, {F, F + 4, F + 8, F + 20}},
        {1, ~0ull, {F, F + 4, F + 12, F + 20}},
        {~1ull, ~0ull, {F, F + 4, F + 8, F + 12}},
    };
    for (const auto& c : cases) {
        cpu::Cpu init = base_state();
        set(init, A0, c.a0);
        set(init, A1, c.a1);
        harness::seen = {};
        harness::run(F, init, true);
        EXPECT_EQ(harness::seen.traps, c.want) << std::hex << c.a0 << " " << c.a1;
    }
}

TEST(Native_Flow, the_slow_path_keeps_only_what_it_promises) {
    // A load that leaves the inline path (an I/O register) with values in
    // Reg T, LD and B: T and LD survive, B does not, so no lowering may
    // keep a value in B across a load.
    using namespace recomp::native;
    harness::machine_reset();
    Asm a;
    recomp::r5900::native_state(a, harness::target);
    const int64_t start = func_begin(a, "cpu.state", false, {});
    mov_imm(a, Reg::T, 0x11111111);
    mov_imm(a, Reg::LD, 0x22222222);
    mov_imm(a, Reg::B, 0x33333333);
    mov_imm(a, Reg::A, 0x12000140);  // a GS register: the runtime routine
    load(a, Width::B32, false, "ps2.rd32", false);
    state_store(a, int32_t(cpu::gpr_offset(V0)), Reg::T);
    state_store(a, int32_t(cpu::gpr_offset(V1)), Reg::LD);
    state_store(a, int32_t(cpu::gpr_offset(A0)), Reg::B);
    func_end(a, "");
    const Blob_Entry e{F, uint32_t(start)};
    std::vector<uint8_t> file = make_blob(a, {&e, 1}, {}, {}, {});
    blob_test::Parsed parsed = blob_test::parse(file);
    ASSERT_TRUE(parsed.ok);
    blob_test::Loaded l = blob_test::load(parsed, harness::bindings());
    ASSERT_EQ(l.error, "");
    cpu::state = base_state();
    harness::enter_with(l.base + parsed.entries[0].offset, nullptr);
    EXPECT_EQ(cpu::gpr(V0)->w[0], 0x11111111u);
    EXPECT_EQ(cpu::gpr(V1)->w[0], 0x22222222u);
    EXPECT_NE(cpu::gpr(A0)->w[0], 0x33333333u);
    blob_test::unload(l);
}

TEST(Native_Flow_Death, a_word_that_does_not_decode_stops_at_run_time) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            harness::machine_reset();
            Program prog({addiu(V0, V0, 1), 0x74000000, jr(RA), NOP}, {F});
            harness::run(F, base_state(), true);
        },
        testing::ExitedWithCode(1), "invalid instruction 74000000 at 00100004");
}

TEST(Native_Flow, an_interior_entry_without_a_block_is_left_to_the_interpreter) {
    harness::machine_reset();
    harness::Placed p = harness::place(F, {addiu(V0, V0, 1), jr(RA), NOP, NOP}, {F});
    recomp::native::Asm a;
    recomp::r5900::native_state(a, harness::target);
    recomp::r5900::Tally tally;
    // F + 12 is in the function's interval but no block starts there.
    const auto entries = recomp::r5900::native_func(a, *p.funcs[0], {F + 12}, 1, tally, {});
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(uint32_t(entries[0]), F);
    harness::free_placed(p);
}

// A loop's head is an alignment point; the code before it that flows into
// the loop jumps over the padding, a jump the code-file writer keeps.
TEST(Native_Flow, a_loop_head_is_aligned_and_entered_over_its_padding) {
    harness::machine_reset();
    harness::Placed p = harness::place(
        F, {addiu(T0, 0, 10), addiu(T0, T0, -1), branch(5, F + 8, T0, 0, F + 4), NOP, jr(RA), NOP}, {F});
    recomp::native::Asm a;
    recomp::r5900::native_state(a, harness::target);
    recomp::r5900::Tally tally;
    const auto entries = recomp::r5900::native_func(a, *p.funcs[0], {}, 1, tally, {});
    ASSERT_EQ(entries.size(), 1u);
    const int64_t start = int64_t(entries[0] >> 32);
    int heads = 0;
    for (int64_t at : a.aligns) {
        if (at <= start) continue;
        heads++;
        ASSERT_GE(at, start + 5);
        EXPECT_EQ(a.code[size_t(at - 5)], 0xE9) << "no jump over the padding at " << at;
        // The jump goes past the padding, to the loop's head.
        bool found = false;
        for (const recomp::native::Branch& b : a.branches)
            if (b.at == at - 4) found = a.labels[size_t(b.label)] == ((at + 15) & ~int64_t(15));
        EXPECT_TRUE(found) << at;
    }
    EXPECT_EQ(heads, 1);
    harness::free_placed(p);
}
