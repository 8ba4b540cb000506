// Guest registers that native code keeps in host registers, against the
// interpreter: a loop keeps six registers busy (one case adds a seventh, so
// that every cache register holds one; in the others the cycle counter
// takes a register too) and its body holds, case by case, something that
// must see or change those registers through the Cpu record: a memory
// access that leaves for the runtime routine (an I/O register, a store into
// a watched code page), an instruction left to the interpreter, traps,
// 64-bit and 128-bit accesses and multimedia kinds lowered on the record, a
// branch-likely, a branch whose delay slot changes what it compares, reads
// and writes of the count register (which the cycle counter backs), jumps
// through a register (one of them from the code before the loop, which
// caches other registers, into the loop), and calls of native and
// interpreted functions that change the caller's registers. Each case runs
// natively and interpreted from the same state; the whole record and memory
// must match.
#include <gtest/gtest.h>

#include <cstring>

#include "enc.h"
#include "harness.h"
#include "ps2/mem/mem.h"

using namespace enc;
namespace cpu = ps2::cpu;
namespace mem = ps2::mem;

namespace {

constexpr uint32_t F = 0x00100000;
constexpr uint32_t G = 0x00100400;  // a callee
constexpr uint32_t WINDOW = 0x00200000;
constexpr uint32_t A0 = 4, A1 = 5, A2 = 6, A3 = 7, V0 = 2, V1 = 3, T0 = 8, T1 = 9, T2 = 10, T3 = 11, T4 = 12;
constexpr uint32_t S0 = 16;
constexpr uint32_t S7 = 23;
constexpr uint32_t RA = 31;

constexpr uint32_t xor_(uint32_t rd, uint32_t rs, uint32_t rt) { return R(rs, rt, rd, 0, 38); }
constexpr uint32_t teq(uint32_t rs, uint32_t rt) { return R(rs, rt, 0, 0, 52); }
constexpr uint32_t mult3(uint32_t rd, uint32_t rs, uint32_t rt) { return R(rs, rt, rd, 0, 24); }
constexpr uint32_t mflo(uint32_t rd) { return R(0, 0, rd, 0, 18); }
constexpr uint32_t multu3(uint32_t rd, uint32_t rs, uint32_t rt) { return R(rs, rt, rd, 0, 25); }
constexpr uint32_t mfhi(uint32_t rd) { return R(0, 0, rd, 0, 16); }
constexpr uint32_t mult1(uint32_t rd, uint32_t rs, uint32_t rt) { return MMI(rs, rt, rd, 0, 24); }
constexpr uint32_t multu1(uint32_t rd, uint32_t rs, uint32_t rt) { return MMI(rs, rt, rd, 0, 25); }
constexpr uint32_t mfhi1(uint32_t rd) { return MMI(0, 0, rd, 0, 16); }
constexpr uint32_t mflo1(uint32_t rd) { return MMI(0, 0, rd, 0, 18); }
constexpr uint32_t qmtc2(uint32_t rt, uint32_t vf) { return 0x48A00000u | rt << 16 | vf << 11; }
constexpr uint32_t qmfc2(uint32_t rt, uint32_t vf) { return 0x48200000u | rt << 16 | vf << 11; }
constexpr uint32_t paddw(uint32_t rd, uint32_t rs, uint32_t rt) { return MMI(rs, rt, rd, 0, 8); }
constexpr uint32_t lq(uint32_t rt, int32_t o, uint32_t base) { return I(30, base, rt, uint32_t(o)); }
constexpr uint32_t sq(uint32_t rt, int32_t o, uint32_t base) { return I(31, base, rt, uint32_t(o)); }
constexpr uint32_t movn(uint32_t rd, uint32_t rs, uint32_t rt) { return R(rs, rt, rd, 0, 11); }
constexpr uint32_t movz(uint32_t rd, uint32_t rs, uint32_t rt) { return R(rs, rt, rd, 0, 10); }
constexpr uint32_t dsll32(uint32_t rd, uint32_t rt, uint32_t sa) { return R(0, rt, rd, sa, 60); }
constexpr uint32_t sll(uint32_t rd, uint32_t rt, uint32_t sa) { return R(0, rt, rd, sa, 0); }
constexpr uint32_t srl(uint32_t rd, uint32_t rt, uint32_t sa) { return R(0, rt, rd, sa, 2); }
constexpr uint32_t or_(uint32_t rd, uint32_t rs, uint32_t rt) { return R(rs, rt, rd, 0, 37); }
constexpr uint32_t dsll(uint32_t rd, uint32_t rt, uint32_t sa) { return R(0, rt, rd, sa, 56); }
constexpr uint32_t dsrl(uint32_t rd, uint32_t rt, uint32_t sa) { return R(0, rt, rd, sa, 58); }
constexpr uint32_t dsrl32(uint32_t rd, uint32_t rt, uint32_t sa) { return R(0, rt, rd, sa, 62); }
constexpr uint32_t sltu(uint32_t rd, uint32_t rs, uint32_t rt) { return R(rs, rt, rd, 0, 43); }
constexpr uint32_t lwl(uint32_t rt, int32_t o, uint32_t base) { return I(0x22, base, rt, uint32_t(o)); }
constexpr uint32_t lwr(uint32_t rt, int32_t o, uint32_t base) { return I(0x26, base, rt, uint32_t(o)); }
constexpr uint32_t swl(uint32_t rt, int32_t o, uint32_t base) { return I(0x2A, base, rt, uint32_t(o)); }
constexpr uint32_t swr(uint32_t rt, int32_t o, uint32_t base) { return I(0x2E, base, rt, uint32_t(o)); }
constexpr uint32_t ldl(uint32_t rt, int32_t o, uint32_t base) { return I(0x1A, base, rt, uint32_t(o)); }
constexpr uint32_t sdr(uint32_t rt, int32_t o, uint32_t base) { return I(0x2D, base, rt, uint32_t(o)); }
constexpr uint32_t mtc1(uint32_t rt, uint32_t fs) { return 0x44800000u | rt << 16 | fs << 11; }
constexpr uint32_t mfc1(uint32_t rt, uint32_t fs) { return 0x44000000u | rt << 16 | fs << 11; }
constexpr uint32_t fop_s(uint32_t funct, uint32_t fd, uint32_t fs, uint32_t ft) {
    return 0x46000000u | ft << 16 | fs << 11 | fd << 6 | funct;
}

// n copies of one word, then the words of more.
std::vector<uint32_t> repeat(size_t n, uint32_t word, std::initializer_list<uint32_t> more = {}) {
    std::vector<uint32_t> w(n, word);
    w.insert(w.end(), more);
    return w;
}

uint64_t get(const cpu::Cpu& c, uint32_t n) { return c.r.slot[cpu::gpr_slot[n]].d[0]; }
void set(cpu::Cpu& c, uint32_t n, uint64_t v) { c.r.slot[cpu::gpr_slot[n]].d[0] = v; }

cpu::Cpu base_state() {
    cpu::Cpu c{};
    c.next_event = ~0ull;
    c.cycles = 500;
    set(c, 29, harness::STACK_TOP);
    set(c, RA, harness::RETURN_ADDRESS);
    set(c, S0, WINDOW);
    set(c, T1, 0x12000140);  // a GS register: the runtime routine
    set(c, T3, 0xFFFFFFFF);  // -1 in the low word only
    set(c, A0, 0x0123456789ABCDEFull);
    set(c, A1, 0xFFFFFFFF80000001ull);
    set(c, A2, 7);
    set(c, A3, 0x8000000000000000ull);
    set(c, V0, 0x100);
    set(c, V1, 0xFFFFFFFFFFFFFFF0ull);
    return c;
}

// The loop around a case's body: six registers carried through every pass,
// the body first, then the counter. The counter steps by a multimedia add,
// which keeps it out of the cached registers: a broken write-back then gives
// wrong values, not a loop that never ends.
std::vector<uint32_t> loop(const std::vector<uint32_t>& body, bool jump_in = false) {
    std::vector<uint32_t> w = {daddu(S7, RA, 0), addiu(T0, 0, 5)};
    // The way into the loop through an address loaded from the window.
    if (jump_in) w.insert(w.end(), {lw(T2, 0x60, S0), NOP, jr(T2), NOP});
    const uint32_t top = F + 4 * uint32_t(w.size());
    w.insert(w.end(), body.begin(), body.end());
    for (uint32_t x : {addiu(V0, V0, 3), addu(V1, V1, A0), xor_(A2, A2, V1), daddu(A3, A3, A1), paddw(T0, T0, T3)})
        w.push_back(x);
    const uint32_t pc = F + 4 * uint32_t(w.size());
    w.push_back(branch(5, pc, T0, 0, top));
    w.push_back(daddu(A0, A0, V0));
    for (uint32_t x : {daddu(RA, S7, 0), jr(RA), NOP}) w.push_back(x);
    return w;
}

struct Case {
    const char* name;
    std::vector<uint32_t> body;
    std::vector<uint32_t> callee;  // at G, when not empty
    bool callee_interpreted = false;
    bool watch = false;            // the window's page is a code page at each run's start
    bool jump_in = false;          // the loop is entered through a loaded address
};

}  // namespace

TEST(Native_Cached, registers_held_in_host_registers_meet_every_reader_of_the_record) {
    const Case cases[] = {
        {"a load from an I/O register", {lw(A1, 0, T1), addu(A1, A1, A0)}, {}},
        // T2's doubleword is the window's address plus A2 << 32: its low
        // word is the address, and each load takes it whole as its base.
        // The load before them leaves another address in eax.
        {"loads through a base whose doubleword is above 4 GiB",
         {sw(A0, 0, S0), dsll32(T2, A2, 0), daddu(T2, T2, S0), lw(A1, 4, S0), lw(V1, 0, T2), addu(A1, A1, V1),
          I(36, T2, A2, 0) /* lbu */, addu(A2, A2, V1)}, {}},
        {"a store to an I/O register", {sw(A0, 0, T1), addu(A1, A1, V0)}, {}},
        {"a store into a watched code page", {addiu(V0, V0, 1), daddu(A0, A0, A3), sw(A0, 0x10, S0), sw(V1, 0x14, S0),
                                               lw(A2, 0x10, S0)}, {}, false, true},
        {"a kind left to the interpreter", {qmtc2(A0, 1), qmfc2(V1, 1), addu(V0, V0, V1)}, {}},
        {"traps whose conditions do not hold", {teq(A0, A1), R(A2, A2, 0, 0, 54), addu(A2, A2, A0)}, {}},
        {"64-bit and 128-bit accesses on the record", {sd(A0, 0x20, S0), ld(A1, 0x20, S0), sq(V1, 0x40, S0),
                                                       lq(A2, 0x40, S0)}, {}},
        {"multimedia and multiply kinds", {paddw(A0, A0, V1), mult3(A2, A0, A1), mflo(V1)}, {}},
        // A0, A1 and T3 hold words with the top bit set below high halves
        // that extend nothing: the signed and unsigned products differ, and
        // each kind reads only the low words. The products go to cached
        // registers (A2 also its own operand), the record (T2) and r0, in
        // both pipelines, and HI and LO are read back in the loop.
        {"multiplies of top-bit words into cached registers, the record and r0",
         {multu3(T2, A1, T3), mfhi(T4), mult3(A2, A2, A1), multu3(0, A0, T3), mfhi(V1), addu(A1, A1, T4),
          mult1(A3, A1, A0), multu1(T2, A0, A1), mfhi1(T4), mflo1(V1), daddu(A3, A3, T4), mult3(0, T3, T3)}, {}},
        // The products' HI and LO are read by the callee only.
        {"a multiply whose HI and LO a called function reads",
         {mult3(A2, A0, A1), multu1(A3, A1, T3), jal(G), NOP, addu(A1, A1, V0)},
         {mfhi(V0), mflo1(T4), daddu(V0, V0, T4), jr(RA), NOP}},
        {"conditional moves, shifts and compares", {movn(A1, V0, A2), dsll32(A2, A1, 3), sltu(V1, A3, A0)}, {}},
        // A2's 32-bit result is -1, whose low word alone (the register
        // before its sign extension) equals T3's doubleword: each reader of
        // the whole register must see the extended value, on both ways
        // through a conditional move too.
        {"32-bit results read whole: a compare, a 64-bit add, a conditional move either way",
         {addu(A2, T3, 0), branch(5, F + 12, A2, T3, F + 24), NOP, addiu(A1, A1, 77), NOP, daddu(V1, V1, A2),
          addu(A1, A1, V0), movz(A3, A1, V0), movn(T4, A1, V0), addu(A0, A0, V0), sltu(T2, T3, A0)}, {}},
        // The loaded word has bit 31 set: the zero-extending load replaces
        // the 32-bit result that waited in A2, and nothing extends it after.
        {"a zero-extending load into a register whose extension waits",
         {sw(A1, 0x70, S0), addu(A2, A2, V0), I(0x27, S0, A2, 0x70) /* lwu */, daddu(V1, V1, A2)}, {}},
        // An inner loop whose counter waits for its extension at the back
        // edge: the compare there reads it whole, and from the second lap
        // on it is negative.
        {"a loop whose back edge tests a 32-bit result by its sign",
         {addiu(T2, 0, -5), addiu(T2, T2, 1), regimm(F + 16, 0, T2, F + 12), addiu(A1, A1, 7)}, {}},
        // A0 enters the inner loop with a doubleword that is not a sign
        // extension and is read whole first; A1 waits at the back edge and
        // is read whole after the loop.
        {"an inner loop entered with a register read whole before its 32-bit write",
         {addiu(T2, 0, 3), daddu(A3, A3, A0), addu(A0, A0, V0), addiu(A1, A1, -0x7000), addiu(T2, T2, -1),
          branch(5, F + 28, T2, 0, F + 12), NOP, daddu(V1, V1, A1)}, {}},
        // A 32-bit right shift by 1 or more clears bit 31, so its result
        // needs no sign extension; by 0 it keeps the sign of T3's -1.
        {"32-bit right shifts read whole", {srl(A2, A1, 1), daddu(V1, V1, A2), srl(T2, T3, 0), daddu(A3, A3, T2)}, {}},
        // b + (x << s) for s of 1 to 3 as one address computation: the
        // shifted register in either operand, each loop register a base, base and index the same
        // register (T3, held in the record, -1 in its low word), the 32-bit
        // results read whole; near misses: a shift by 4, the shifted
        // register added to itself.
        {"32-bit adds of a register shifted by 1 to 3, and near misses",
         {sll(T2, V0, 2), addu(T2, A0, T2), daddu(V1, V1, T2), sll(A2, A1, 3), addu(A2, A2, V1),
          sll(T4, T3, 1), addu(T4, T3, T4), daddu(A3, A3, T4), sll(T2, A3, 4), addu(T2, A1, T2),
          sll(T4, A0, 1), addu(T4, T4, T4), daddu(A0, A0, T4), daddu(A0, A0, T2), sll(T2, A0, 1), addu(T2, V0, T2),
          sll(T4, T2, 2), addu(T4, A1, T4), sll(T2, T4, 3), addu(T2, A2, T2), sll(T4, T2, 1), addu(T4, A3, T4),
          daddu(V1, V1, T4)}, {}},
        // x << l | x >> (64 - l) as one rotate: the right shift's result
        // dead (written before any read), the right shift first with both
        // results read after, by 35 from a shift of less than 32 right and
        // one of 32 or more left, a rotate into the shifted register; then two
        // near misses: amounts that sum to 63, and a first shift that
        // changes the register the second reads.
        {"64-bit rotates written as two shifts and an or, and near misses",
         {dsll(T2, A0, 13), dsrl32(A0, A0, 19), or_(T2, T2, A0), daddu(A0, T2, A1),
          dsrl32(T2, A3, 8), dsll(T4, A3, 24), or_(A2, T4, T2), daddu(V1, V1, T2),
          dsrl(T2, A1, 29), dsll32(T4, A1, 3), or_(T4, T2, T4), daddu(A3, A3, T4),
          dsll(T2, A1, 1), dsrl32(T4, A1, 31), or_(A1, T2, T4),
          dsll(T4, A0, 12), dsrl32(T2, A0, 19), or_(T4, T4, T2), daddu(A2, A2, T4),
          dsll(A3, A3, 13), dsrl32(T2, A3, 19), or_(A3, A3, T2)}, {}},
        {"a branch-likely whose slot writes a cached register",
         {branch(21, F + 8, A2, A3, F + 16), addiu(A2, A2, 9), NOP}, {}},
        {"a branch whose delay slot writes its operand",
         {branch(4, F + 8, A2, V0, F + 20), addiu(A2, V0, 0), addiu(A1, A1, 77), NOP}, {}},
        {"the count register, which the cycle counter kept in a register backs",
         {mfc0(A1, 9), addu(A1, A1, V0), mtc0(A2, 9), mfc0(V1, 9)}, {}},
        {"a jump through a register", {lui(T2, F >> 16), ori(T2, T2, (F + 24) & 0xFFFF), jr(T2), addiu(A0, A0, 1),
                                       addiu(A0, A0, 0x100)}, {}},
        {"a loaded jump into the loop", {addu(A1, A1, V0)}, {}, false, false, true},
        {"a call of a native function that changes the caller's registers",
         {jal(G), NOP, addu(A1, A1, V0)},
         {addiu(V0, V0, 1000), daddu(A2, A2, A0), xor_(A0, A0, V1), jr(RA), NOP}},
        // T4 and the six loop registers outweigh T1, so all seven cache
        // registers are in use; the callee changes each of them, and so does
        // the code between the call and the store.
        {"seven registers across a call, a store that leaves for the routine and the exit",
         {jal(G), NOP, addu(T4, T4, V0), addu(A1, A1, V0), addiu(V0, V0, 7), xor_(V1, V1, A1), daddu(A0, A0, T4),
          addiu(A2, A2, 1), daddu(A3, A3, V1), sw(T4, 0, T1)},
         {addiu(V0, V0, 1000), daddu(A2, A2, A0), xor_(A0, A0, V1), addiu(V1, V1, 5), daddu(A1, A1, A2),
          daddu(A3, A3, A0), addiu(T4, T4, 77), jr(RA), NOP}},
        // The loop's block charges more than a signed byte holds, and so
        // does the store that leaves for the routine at its end.
        {"a block of more than 127 cycles with a store to an I/O register at its end",
         repeat(140, addiu(A1, A1, 3), {sw(A1, 0, T1)}), {}},
        {"unaligned loads and stores in RAM, the scratchpad and an I/O register",
         {lui(T2, 0x7000), lwl(A1, 0x31, S0), lwr(A1, 0x2E, S0), swl(A0, 0x35, S0), swr(V1, 0x3A, S0),
          swl(A2, 0x13, T2), lwr(V1, 0x11, T2), ldl(A2, 0x4B, S0), sdr(A0, 0x53, S0), swr(A0, 1, T1),
          addu(A1, A1, V1)}, {}},
        // A1's low word is a denormal pattern: each operation takes its
        // special path (on x64_sysv a routine shared by the file, the add and
        // subtract with a runtime call in it).
        {"float operations on a denormal pattern",
         {mtc1(A1, 1), mtc1(A0, 2), fop_s(0, 3, 1, 2), fop_s(1, 4, 2, 1), fop_s(2, 5, 1, 2), mfc1(A2, 3),
          mfc1(V1, 5), addu(A2, A2, V0)}, {}},
        {"a call of an interpreted function that changes them",
         {jal(G), NOP, addu(A1, A1, V0)},
         {addiu(V0, V0, 1000), daddu(A2, A2, A0), xor_(A0, A0, V1), jr(RA), NOP},
         true},
    };
    for (const Case& c : cases) {
        harness::machine_reset();
        std::vector<uint32_t> words = loop(c.body, c.jump_in);
        std::vector<uint32_t> entries = {F};
        if (!c.callee.empty()) {
            words.resize((G - F) / 4, NOP);
            words.insert(words.end(), c.callee.begin(), c.callee.end());
            entries.push_back(G);
        }
        // The loop's first word, a label when jumped to.
        const uint32_t top = F + 24;
        std::vector<uint32_t> interior;
        if (c.jump_in) interior.push_back(top);
        harness::Placed p = harness::place(F, words, entries, interior);
        std::set<uint32_t> interpreted;
        if (c.callee_interpreted) interpreted.insert(G);
        harness::Native n = harness::build(p.funcs, p.labels, interpreted);
        EXPECT_EQ(n.undecoded, "") << c.name;
        ASSERT_EQ(n.loaded.error, "") << c.name;
        harness::install(n, F, F + uint32_t(words.size() * 4));
        std::memcpy(mem::ram_base + WINDOW + 0x60, &top, 4);  // the target of the loaded jump
        harness::snapshot(WINDOW, WINDOW + 0x1000);
        const cpu::Cpu init = base_state();
        if (c.watch) mem::code_pages_mark(WINDOW, 4);
        const harness::Outcome want = harness::run(F, init, false);
        if (c.watch) {
            EXPECT_FALSE(mem::code_pages[WINDOW >> mem::CODE_PAGE_SHIFT]) << "the interpreted store left the page";
            mem::code_pages_mark(WINDOW, 4);
        }
        const harness::Outcome got = harness::run(F, init, true);
        EXPECT_EQ(harness::compare(got, want), "") << c.name;
        if (c.watch) {
            EXPECT_FALSE(mem::code_pages[WINDOW >> mem::CODE_PAGE_SHIFT]) << "the native store missed the watch";
        }
        EXPECT_NE(get(got.cpu, V0), get(init, V0)) << c.name;
        harness::release(n);
        harness::free_placed(p);
    }
}

// The context a native function receives reaches every runtime call: from
// the function itself and its memory stubs, from a function it calls, and
// from one it jumps to at its end (the tail call leaves its frame first).
// The caller's loop holds seven registers, so none of the cache registers
// is free for the context.
TEST(Native_Cached, the_context_reaches_runtime_calls_through_calls_stubs_and_tail_calls) {
    constexpr uint32_t H = 0x00100800;
    std::vector<uint32_t> words = loop({jal(G), NOP, addu(T4, T4, V0), addu(A1, A1, V0), sw(T4, 0, T1),
                                        qmtc2(A0, 1)});
    words[words.size() - 2] = j(H);  // the end jumps to H instead of returning
    words.resize((G - F) / 4, NOP);
    for (uint32_t x : {lw(A2, 0, T1), addu(V0, V0, A2), jr(RA), NOP}) words.push_back(x);
    words.resize((H - F) / 4, NOP);
    for (uint32_t x : {sw(V0, 4, T1), jr(RA), NOP}) words.push_back(x);
    harness::machine_reset();
    harness::Placed p = harness::place(F, words, {F, G, H}, {});
    harness::Native n = harness::build(p.funcs, p.labels, {});
    ASSERT_EQ(n.loaded.error, "");
    harness::install(n, F, F + uint32_t(words.size() * 4));
    harness::snapshot(WINDOW, WINDOW + 0x1000);
    const cpu::Cpu init = base_state();
    const harness::Outcome want = harness::run(F, init, false);
    int context = 0;
    harness::seen.context = &context;
    const harness::Outcome got = harness::run(F, init, true);
    EXPECT_EQ(harness::compare(got, want), "");
    // Per pass a store, an interpreted kind and the callee's load; then H's store.
    EXPECT_EQ(harness::seen.context_calls, 5 * 3 + 1);
    EXPECT_EQ(harness::seen.wrong_context, 0);
    harness::seen.context = nullptr;
    harness::release(n);
    harness::free_placed(p);
}

// The four multiply kinds against products worked out by hand from the
// instruction's definition: LO and HI are the low and high words of the
// 64-bit product of the operands' low words, each sign-extended, and the
// destination gets LO. In a loop, so that the destination and the operands
// sit in cache registers.
TEST(Native_Cached, multiplies_give_the_defined_low_and_high_words) {
    struct Product {
        const char* name;
        uint32_t (*kind)(uint32_t, uint32_t, uint32_t);
        int pipe;
        uint64_t x, y, lo, hi;
    };
    const Product cases[] = {
        {"mult -1 by 1", mult3, 0, 0xFFFFFFFFFFFFFFFFull, 1, 0xFFFFFFFFFFFFFFFFull, 0xFFFFFFFFFFFFFFFFull},
        {"multu 0xFFFFFFFF by 1", multu3, 0, 0x00000000FFFFFFFFull, 1, 0xFFFFFFFFFFFFFFFFull, 0},
        {"multu 0xFFFFFFFF squared", multu3, 0, 0x12345678FFFFFFFFull, 0xFFFFFFFFull, 1,
         0xFFFFFFFFFFFFFFFEull},
        {"mult 0x80000000 squared", mult3, 0, 0x80000000ull, 0xFFFFFFFF80000000ull, 0, 0x40000000},
        {"mult 0x7FFFFFFF squared", mult3, 0, 0x7FFFFFFF, 0x7FFFFFFF, 1, 0x3FFFFFFF},
        {"mult1 0x89ABCDEF by 0x80000001", mult1, 1, 0x0123456789ABCDEFull, 0xFFFFFFFF80000001ull,
         0x09ABCDEF, 0x3B2A1908},
        {"multu1 0x89ABCDEF by 0x80000001", multu1, 1, 0x0123456789ABCDEFull, 0xFFFFFFFF80000001ull,
         0x09ABCDEF, 0x44D5E6F8},
    };
    for (const Product& c : cases) {
        harness::machine_reset();
        const std::vector<uint32_t> words = {addiu(T0, 0, 3), c.kind(A2, A0, A1), addiu(T0, T0, -1),
                                             branch(5, F + 12, T0, 0, F + 4), NOP, jr(RA), NOP};
        harness::Placed p = harness::place(F, words, {F});
        harness::Native n = harness::build(p.funcs, p.labels);
        ASSERT_EQ(n.loaded.error, "") << c.name;
        harness::install(n, F, F + uint32_t(words.size() * 4));
        harness::snapshot(WINDOW, WINDOW + 0x100);
        cpu::Cpu init = base_state();
        set(init, A0, c.x);
        set(init, A1, c.y);
        for (bool native : {false, true}) {
            const harness::Outcome o = harness::run(F, init, native);
            EXPECT_EQ(o.cpu.lo.d[c.pipe], c.lo) << c.name << (native ? " native" : " interpreted");
            EXPECT_EQ(o.cpu.hi.d[c.pipe], c.hi) << c.name << (native ? " native" : " interpreted");
            EXPECT_EQ(get(o.cpu, A2), c.lo) << c.name << (native ? " native" : " interpreted");
        }
        harness::release(n);
        harness::free_placed(p);
    }
}
