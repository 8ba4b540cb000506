// The AArch64 back end: the fixed words of the writers as tables, a sweep of
// every scalar, branch, call, float, frame and memory operation over
// registers, offsets and immediates decoded by objdump (and Capstone), and
// the writers' refusals.
#include <gtest/gtest.h>

#include <functional>

#include "core/core.h"
#include "a64_check.h"
#include "native_test_util.h"
#include "recomp/native/native_a64.h"

using namespace native_test;

namespace {

// Reads whole instructions, 4 bytes each, from position from up to but not including to; a
// negative to means the present end of the code.
std::vector<uint32_t> words(const Asm& a, int64_t from, int64_t to = -1) {
    std::vector<uint32_t> w;
    if (to < 0) to = code_pos(a);
    for (int64_t at = from; at < to; at += 4) w.push_back(code_get32(a, at));
    return w;
}

std::string hexw(const std::vector<uint32_t>& w) {
    std::string s;
    for (uint32_t v : w) s += (s.empty() ? "" : " ") + core::fmt("%08X", v);
    return s;
}

// One writer call and the exact words it must emit. emit runs on a fresh Asm, so it may set fields
// such as a64_high or inline_stores without touching the other rows.
struct Word_Case {
    const char* name;
    bool bare;  // no RAM import: the 48-byte frame
    std::function<void(Asm&)> emit;
    std::vector<uint32_t> want;
};

}  // namespace

TEST(A64Words, Examples) {
    // resolve is not run on these rows, so each ADRP, import load and branch to a stub still has a
    // zero offset field: 0x90000013 is ADRP x19 with page delta 0. The expected words therefore do
    // not depend on where the slots or stubs end up.
    const std::vector<Word_Case> cases = {
        {"prologue without fastmem", true, [](Asm& a) { a64_prologue(a, imp(a, "cpu.state")); },
         {0xA9BD7BFD, 0x910003FD, 0xA90153F3, 0xA9025BF5, 0xAA0003F4, 0x90000013, 0xF9400273}},
        {"epilogue with return", true, [](Asm& a) { a64_epilogue(a, true); },
         {0xA9425BF5, 0xA94153F3, 0xA8C37BFD, 0xD65F03C0}},
        {"prologue with fastmem", false, [](Asm& a) { a64_prologue(a, imp(a, "cpu.state")); },
         {0xA9BC7BFD, 0x910003FD, 0xA90153F3, 0xA9025BF5, 0xA90363F7, 0xAA0003F4, 0x90000013, 0xF9400273,
          0x90000017, 0xF94002F7, 0x90000018, 0xF9400318}},
        {"epilogue with fastmem, no return", false, [](Asm& a) { a64_epilogue(a, false); },
         {0xA94363F7, 0xA9425BF5, 0xA94153F3, 0xA8C47BFD}},
        // A function that caches guest registers in x25-x28 saves them too.
        {"prologue with fastmem and x25-x28", false,
         [](Asm& a) {
             // Must be set before the prologue, which sizes the frame from it: 48 bytes for the
             // base, 16 more for x23 and x24 with a RAM import, and 32 more for x25-x28, giving
             // the 96 of the first word.
             a.a64_high = true;
             a64_prologue(a, imp(a, "cpu.state"));
         },
         {0xA9BA7BFD, 0x910003FD, 0xA90153F3, 0xA9025BF5, 0xA90363F7, 0xA9046BF9, 0xA90573FB, 0xAA0003F4,
          0x90000013, 0xF9400273, 0x90000017, 0xF94002F7, 0x90000018, 0xF9400318}},
        {"epilogue with x25-x28, no RAM", true,
         [](Asm& a) {
             // Without a RAM import x23 and x24 are not saved, so the x25-x28 pairs sit 16 bytes
             // lower than in the prologue case above: at 48 and 64 in a frame of 80. Prologue and
             // epilogue have to agree on both settings, or registers are restored from the wrong
             // places.
             a.a64_high = true;
             a64_epilogue(a, true);
         },
         {0xA94473FB, 0xA9436BF9, 0xA9425BF5, 0xA94153F3, 0xA8C57BFD, 0xD65F03C0}},
        {"ldst at 0x4000", true, [](Asm& a) { ldst(a, 0xB9400000, 9, 0x4000, 4); }, {0x91401270, 0xB9400209}},
        {"ldst at 0x3FFC", true, [](Asm& a) { ldst(a, 0xB9400000, 9, 0x3FFC, 4); }, {0xB9400000 | 4095 << 10 | 19 << 5 | 9}},
        {"two-argument call", true,
         [](Asm& a) {
             imp(a, "cpu.state");
             // The arguments go to w0 and w1, x20 follows in the next free argument register (here
             // x2), and the 32-bit result is moved from w0 to Reg A, which is w9.
             a64_call_imp(a, imp(a, "ps2.wr32"), {Reg::A, Reg::B});
         },
         {0x2A0903E0, 0x2A0A03E1, 0xAA1403E2, 0x90000010, 0xF9400210, 0xD63F0200, 0x2A0003E9}},
        {"word import field at 6, unscaled", true,
         [](Asm& a) { a64_imp_ldst(a, Reg::A, "x", false, 6, Width::B32, false); },
         {0x90000010, 0xF9400210, 0xB8400000 | 6 << 12 | 16 << 5 | 9}},
        {"halfword import field at 8190, scaled", true,
         [](Asm& a) { a64_imp_ldst(a, Reg::B, "x", true, 8190, Width::B16, false); },
         {0x90000010, 0xF9400210, 0x79000000 | 4095 << 10 | 16 << 5 | 10}},
        {"inline B32 load", false,
         [](Asm& a) { load(a, Width::B32, false, "ps2.rd32", false); },
         {0x1207192C, 0x3500000C, 0x1200612C, 0xB86C6AE9}},
        {"inline signed B8 load", false,
         [](Asm& a) { load(a, Width::B8, true, "ps2.rd8s", false); },
         {0x1207192C, 0x3500000C, 0x1200612C, 0x38EC6AE9}},
        // The inline store keeps the stub's code-page test: a store into a
        // page with code goes to the stub.
        {"inline B32 store", false,
         [](Asm& a) {
             // Adds a second test to the inline path. The RAM offset shifted right by 12 indexes a
             // byte table at x24, and a non-zero byte leaves for the stub: address 0x5678 looks up
             // byte 5. Only then is w10 stored at x23 plus the offset.
             a.inline_stores = true;
             mem_call(a, Width::B32, "ps2.wr32");
         },
         {0x1207192C, 0x3500000C, 0x1200612C, 0x530C7D8D, 0x386D6B0D, 0x3500000D, 0xB82C6AEA}},
        {"float_to_int", true, [](Asm& a) { float_to_int(a); },
         {0x1E270120, 0x1E380009, 0x1E202000, 0x52B0000C, 0x1A896189}},
        {"mov_imm forms", true,
         [](Asm& a) {
             // The three shapes of a constant: 0 takes one MOVZ, 0x12345678 takes MOVZ of 0x5678
             // and MOVK of 0x1234, and 0xEE000000 takes one shifted MOVZ because its low half is
             // zero.
             mov_imm(a, Reg::A, 0);
             mov_imm(a, Reg::B, 0x12345678);
             mov_imm(a, Reg::C, 0xEE000000);
         },
         {0x52800009, 0x528ACF0A, 0x72A2468A, 0x52BDC00B}},
        {"cond Ltu A, B", true, [](Asm& a) { cond(a, Cond::Ltu, Reg::A, Reg::B); }, {0x6B0A013F, 0x1A9F27E9}},
    };
    for (const Word_Case& c : cases) {
        Asm a = make(arm64, c.bare);
        // Taken after make, so that only the words of the case itself are compared.
        const int64_t from = code_pos(a);
        c.emit(a);
        EXPECT_EQ(hexw(words(a, from)), hexw(c.want)) << c.name;
    }
}

// A logical immediate is a run of ones rotated right: imms is the length of the run less one and
// immr the rotation. 0xFE000000 has seven ones, so imms is 6, and turning 0x7F right by 7 gives
// the value. 0x18 has two ones (imms 1) and needs a rotation by 29, the same as 3 to the left.
TEST(A64Words, LogicalImmediates) {
    const struct {
        uint32_t v, immr, imms;
    } cases[] = {{0xFE000000, 7, 6}, {0x00000FF0, 28, 7}, {0x01FFFFFF, 0, 24}, {0x01FFFFFC, 30, 22},
                 {0x01FFFFF8, 29, 21}, {0x00000001, 0, 0}, {0x80000000, 1, 0}, {0xFFFFFFFE, 31, 30},
                 {0x7FFFFFFF, 0, 30}, {0x18, 29, 1}};
    for (const auto& c : cases) {
        const Logical_Imm l = logical(c.v);
        EXPECT_EQ(l.immr, c.immr) << std::hex << c.v;
        EXPECT_EQ(l.imms, c.imms) << std::hex << c.v;
    }
}

// The stub bodies begin as their kind says: a load with the mirror test (the
// inline code tested RAM), a store with the watch byte.
TEST(A64Words, StubBodies) {
    Asm a = make(arm64);
    // An address counts as a mirror when its masked bits equal the base: 0x20001000 & 0xEE000000
    // is 0x20000000. The mask has two separate runs of ones and cannot be a logical immediate,
    // which is why the expected body loads it into w12 first.
    a.mirror_mask = 0xEE000000;
    a.mirror_base = 0x20000000;
    a.watch = {{"mem.watch_on", 0xFF}};
    func_begin(a, "cpu.state", false, {});
    load(a, Width::B32, false, "ps2.rd32", false);
    // The charge is read when an access is emitted, so it is set between two otherwise equal loads
    // to make their stub entries differ, and cleared again before the store.
    a.charge = 3;
    load(a, Width::B32, false, "ps2.rd32", false);
    a.charge = 0;
    mem_call(a, Width::B32, "ps2.wr32");
    func_end(a, "");
    ASSERT_EQ(a.slow.size(), 3u) << "each charge has its own entry";
    // Places the stub code and its labels. The positions read from a.labels below are valid only
    // after this call.
    emit_slow_entries(a);
    const int64_t load_body = a.labels[size_t(a.slow[0].label)];
    EXPECT_EQ(hexw(words(a, load_body, load_body + 20)), "2A0903EB 52BDC00C 0A0C016B 52A4000C 6B0C017F");
    const int64_t store_body = a.labels[size_t(a.slow[2].label)];
    const auto w = words(a, store_body, store_body + 20);
    // The mask keeps the opcode and the destination register and drops the page delta, which is
    // not under test here. The B.NE check below drops its 19-bit offset in the same way and keeps
    // the condition.
    EXPECT_EQ(w[0] & 0x9F00001F, 0x9000000Du) << "ADRP x13";
    EXPECT_EQ(hexw({w[2], w[3]}), "394001AD 72001DBF");
    EXPECT_EQ(w[4] & 0xFF00001F, 0x54000001u) << "B.NE routine";
    // The charged entry adds 3 to the cycle counter around its routine call.
    const int64_t charged = a.labels[size_t(a.slow[1].label)];
    // Looks for ADD x12, x12, #3 from the charged entry up to the end of the code, because the
    // test fixes only that the add is present and not its exact place.
    bool adds = false;
    for (uint32_t v : words(a, charged, code_pos(a))) adds = adds || v == (0x9100018C | 3 << 10);
    EXPECT_TRUE(adds);
}

// ---------------------------------------------------------------------------
// The sweep.

namespace {

// Indexed by the numeric value of Reg, so it must follow the enum's order. w12, w13 and x16 are
// not in the table: the expected lines below use them as scratch, so an operation may change them
// without a Reg showing it.
const char* REG_NAME[REG_COUNT] = {"w9", "w10", "w11", "w21", "w22"};
// Indexed by Cond in enum order. cc and cs are the unsigned "below" and "not below" conditions.
const char* COND_NAME[COND_COUNT] = {"eq", "ne", "lt", "ge", "le", "gt", "cc", "cs"};
constexpr Reg REGS[] = {Reg::A, Reg::B, Reg::C, Reg::T, Reg::LD};

using Lines = std::vector<std::string>;

// The expected text of mov_imm. A value with a zero low half, such as 0x10000, is one mov;
// 0x12345678 is a mov of 0x5678 and a movk of 0x1234. 0 stays one mov, and 0xFFFFFFFF is expected
// as two instructions, not as an inverted move.
Lines movi(const std::string& r, uint32_t v) {
    const uint32_t lo = v & 0xFFFF, hi = v >> 16;
    if (lo == 0 && hi != 0) return {core::fmt("mov %s, #0x%x", r.c_str(), v)};
    Lines l = {core::fmt("mov %s, #0x%x", r.c_str(), lo)};
    if (hi) l.push_back(core::fmt("movk %s, #0x%x, lsl #16", r.c_str(), hi));
    return l;
}

// The disassembly leaves out a zero offset, so it has to be left out here too for the strings to
// match.
std::string mem(const char* base, int64_t off) {
    return off == 0 ? core::fmt("[%s]", base) : core::fmt("[%s, #%d]", base, int(off));
}

// op rt, [state field] with the high part through x16 where needed.
Lines field(const char* op, const std::string& rt, int64_t off, int scale) {
    // A load or store holds its offset divided by the access size in 12 bits. For words 0x3FFC
    // (4095 * 4) still fits, while 0x4000 needs the add. 0x12344 splits into 0x12 shifted by 12,
    // added to x19 in x16, and a remaining offset of 0x344.
    if (off / scale < 4096) return {core::fmt("%s %s, %s", op, rt.c_str(), mem("x19", off).c_str())};
    return {core::fmt("add x16, x19, #0x%x, lsl #12", int(off >> 12)),
            core::fmt("%s %s, %s", op, rt.c_str(), mem("x16", off & 0xFFF).c_str())};
}

Lines cat(std::initializer_list<Lines> parts) {
    Lines out;
    for (const Lines& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// One operation of the sweep and its normalized disassembly. A branch target is written as a bare
// @ and an import's slot as @NAME, so the expected lines hold wherever the case lands in the
// shared function.
struct Sweep_Case {
    std::string name;
    std::function<void(Asm&)> emit;
    Lines want;
};

// Values on both sides of the encoding limits: 0xFFF and 0x1000 for the 12-bit immediates, 0xFFFF
// and 0x10000 for the halves of a constant. The offsets below do the same with 0x3FFC and 0x4000
// for word fields.
const uint32_t IMMS[] = {0, 1, 0x7B, 0xFFF, 0x1000, 0xFFFF, 0x10000, 0x12345678, 0x80000000, 0xFFFFFFFF};
const int64_t OFFSETS[] = {0, 4, 16, 764, 0x3FFC, 0x4000, 0x12344};

// Pairs each call with its expected text without emitting anything yet. The stored lambdas capture
// by value because they run in the test, long after the loop variables they use are gone.
std::vector<Sweep_Case> sweep_cases() {
    std::vector<Sweep_Case> c;
    // In the order of Alu, and the loops below rely on it: entries 0 and 1 have a 12-bit immediate
    // form, 2 to 4 are the logical operations, and the shifts from 5 on take a count and are swept
    // apart.
    static const char* ALU_MN[ALU_COUNT] = {"add", "sub", "and", "orr", "eor", "lsl", "lsr", "asr"};
    for (Reg d : REGS) {
        const std::string rd = REG_NAME[int(d)];
        for (Reg s : REGS) {
            const std::string rs = REG_NAME[int(s)];
            if (d != s) c.push_back({"mov", [=](Asm& a) { mov(a, d, s); }, {"mov " + rd + ", " + rs}});
            for (int k = 0; k < ALU_COUNT; k++)
                c.push_back({"alu", [=](Asm& a) { alu(a, Alu(k), d, s); },
                             {core::fmt("%s %s, %s, %s", ALU_MN[k], rd.c_str(), rd.c_str(), rs.c_str())}});
            // The result goes into d, so the comparison destroys its own first operand.
            for (int cc = 0; cc < COND_COUNT; cc++)
                c.push_back({"cond", [=](Asm& a) { cond(a, Cond(cc), d, s); },
                             {"cmp " + rd + ", " + rs, "cset " + rd + ", " + COND_NAME[cc]}});
        }
        for (uint32_t v : IMMS) {
            c.push_back({"mov_imm", [=](Asm& a) { mov_imm(a, d, v); }, movi(rd, v)});
            for (int k = 0; k < 5; k++) {
                Lines want;
                // Only add and sub with a value below 4096 are one instruction. Everything else
                // puts the constant in w12 first, even a logical operation whose value would have
                // an immediate encoding: and with 0xFFF is expected as mov w12, #0xfff and then
                // the and.
                if (k < 2 && v < 4096) want = {core::fmt("%s %s, %s, #0x%x", ALU_MN[k], rd.c_str(), rd.c_str(), v)};
                else want = cat({movi("w12", v), {core::fmt("%s %s, %s, w12", ALU_MN[k], rd.c_str(), rd.c_str())}});
                c.push_back({"alu_imm", [=](Asm& a) { alu_imm(a, Alu(k), d, v); }, want});
            }
            // Compare-and-branch has the same limit: 0xFFF is compared directly, while 0x1000 goes
            // through w12.
            for (int cc = 0; cc < COND_COUNT; cc++) {
                Lines cmp = v < 4096 ? Lines{core::fmt("cmp %s, #0x%x", rd.c_str(), v)}
                                     : cat({movi("w12", v), {"cmp " + rd + ", w12"}});
                cmp.push_back(core::fmt("b.%s @", COND_NAME[cc]));
                c.push_back({"br_cmp_imm", [=](Asm& a) { br_cmp_imm(a, Cond(cc), d, v, a.exit_label); }, cmp});
            }
        }
        for (uint32_t n : {0u, 1u, 5u, 16u, 31u}) {
            // A left shift by 0 has the same encoding as a right shift by 0, and the disassembler
            // prints it as lsr, so count 0 needs its own expected text.
            c.push_back({"shl", [=](Asm& a) { alu_imm(a, Alu::Shl, d, n); },
                         {n == 0 ? "lsr " + rd + ", " + rd + ", #0" : core::fmt("lsl %s, %s, #%u", rd.c_str(), rd.c_str(), n)}});
            c.push_back({"shr", [=](Asm& a) { alu_imm(a, Alu::Shr, d, n); },
                         {core::fmt("lsr %s, %s, #%u", rd.c_str(), rd.c_str(), n)}});
            c.push_back({"sar", [=](Asm& a) { alu_imm(a, Alu::Sar, d, n); },
                         {core::fmt("asr %s, %s, #%u", rd.c_str(), rd.c_str(), n)}});
        }
        c.push_back({"not32", [=](Asm& a) { not32(a, d); }, {"mvn " + rd + ", " + rd}});
        c.push_back({"br_zero", [=](Asm& a) { br_zero(a, d, a.exit_label, false); }, {"cbz " + rd + ", @"}});
        c.push_back({"br_nonzero", [=](Asm& a) { br_zero(a, d, a.exit_label, true); }, {"cbnz " + rd + ", @"}});
        for (int64_t o : OFFSETS) {
            c.push_back({"state_load32", [=](Asm& a) { state_load32(a, d, int32_t(o)); }, field("ldr", rd, o, 4)});
            c.push_back({"state_store", [=](Asm& a) { state_store(a, int32_t(o), d); }, field("str", rd, o, 4)});
        }
        for (int32_t o : {0, 6, 8, 252, 8190}) {
            // Import offsets use the scaled form when they divide by the access size and otherwise
            // the unscaled one, which reaches only up to 255. For halfwords 8190 is the last
            // scaled offset, 4095 * 2.
            const bool half_scaled = o % 2 == 0 && o / 2 <= 4095, word_scaled = o % 4 == 0;
            c.push_back({"imp_load16", [=](Asm& a) { imp_load(a, d, "vu.k", o, Width::B16, false); },
                         {"adrp x16, @vu.k", "ldr x16, @vu.k",
                          core::fmt("%s %s, %s", half_scaled ? "ldrh" : "ldurh", rd.c_str(), mem("x16", o).c_str())}});
            c.push_back({"imp_load16s", [=](Asm& a) { imp_load(a, d, "vu.k", o, Width::B16, true); },
                         {"adrp x16, @vu.k", "ldr x16, @vu.k",
                          core::fmt("%s %s, %s", half_scaled ? "ldrsh" : "ldursh", rd.c_str(), mem("x16", o).c_str())}});
            // Offset 6 is no multiple of 4 but is small enough for ldur and stur. 8190 fits
            // neither form for a word, so it is left out here; the refusal test covers such an
            // offset with 258.
            if (o < 256 || word_scaled) {
                c.push_back({"imp_load32", [=](Asm& a) { imp_load(a, d, "vu.k", o, Width::B32, false); },
                             {"adrp x16, @vu.k", "ldr x16, @vu.k",
                              core::fmt("%s %s, %s", word_scaled ? "ldr" : "ldur", rd.c_str(), mem("x16", o).c_str())}});
                c.push_back({"imp_store32", [=](Asm& a) { imp_store(a, "vu.k", d, o, Width::B32); },
                             {"adrp x16, @vu.k", "ldr x16, @vu.k",
                              core::fmt("%s %s, %s", word_scaled ? "str" : "stur", rd.c_str(), mem("x16", o).c_str())}});
            }
            c.push_back({"imp_store16", [=](Asm& a) { imp_store(a, "vu.k", d, o, Width::B16); },
                         {"adrp x16, @vu.k", "ldr x16, @vu.k",
                          core::fmt("%s %s, %s", half_scaled ? "strh" : "sturh", rd.c_str(), mem("x16", o).c_str())}});
        }
        for (int k = 0; k < 4; k++) {
            static const char* F[4] = {"fadd", "fsub", "fmul", "fdiv"};
            static const Vop V[4] = {Vop::Fadd, Vop::Fsub, Vop::Fmul, Vop::Fdiv};
            // Picks a second operand other than d, so that a swap of the two sources would show in
            // the text.
            const Reg s = d == Reg::B ? Reg::A : Reg::B;
            const std::string rs = REG_NAME[int(s)];
            c.push_back({"float_op", [=](Asm& a) { float_op(a, V[k], d, s); },
                         {"fmov s0, " + rd, "fmov s1, " + rs, std::string(F[k]) + " s0, s0, s1", "fmov " + rd + ", s0"}});
        }
    }
    // The constant goes through w11, which is Reg C, so state_store_imm overwrites that register.
    // This holds for 0 as well, which is expected as a mov and not as a store of the zero
    // register.
    for (int64_t o : OFFSETS)
        for (uint32_t v : {0u, 0x7Bu, 0x12345678u})
            c.push_back({"state_store_imm", [=](Asm& a) { state_store_imm(a, int32_t(o), v); },
                         cat({movi("w11", v), field("str", "w11", o, 4)})});
    // The counter is a 64-bit field, so the direct offsets end at 4095 * 8 and 0x8000 is the first
    // to need x16. An amount up to 4095 is an immediate; 4096 and above goes through x13.
    for (int64_t o : {int64_t(0), int64_t(8), int64_t(544), int64_t(0x8000)})
        for (uint32_t v : {1u, 4095u, 4096u, 0x12345678u})
            for (bool sub : {false, true}) {
                const char* op = sub ? "sub" : "add";
                const Lines mid = v <= 4095 ? Lines{core::fmt("%s x12, x12, #0x%x", op, v)}
                                            : cat({movi("w13", v), {core::fmt("%s x12, x12, x13", op)}});
                c.push_back({"state_add64", [=](Asm& a) { state_add64(a, int32_t(o), v, sub); },
                             cat({field("ldr", "x12", o, 8), mid, field("str", "x12", o, 8)})});
            }
    c.push_back({"jmp", [](Asm& a) { jmp(a, a.exit_label); }, {"b @"}});
    // Compares the 64-bit state words at offsets 0 and 8 as unsigned numbers and branches when the
    // first is below the second. br_event_due makes the same comparison with the opposite
    // condition, so equal values count as due.
    c.push_back({"br_before_event", [](Asm& a) { br_before_event(a, a.exit_label); },
                 {"ldr x12, [x19, #8]", "ldr x13, [x19]", "cmp x13, x12", "b.cc @"}});
    c.push_back({"br_event_due", [](Asm& a) { br_event_due(a, a.exit_label); },
                 {"ldr x12, [x19, #8]", "ldr x13, [x19]", "cmp x13, x12", "b.cs @"}});
    c.push_back({"call_label", [](Asm& a) { call_label(a, a.exit_label); }, {"bl @"}});
    const Lines call_tail = {"adrp x16, @ps2.f", "ldr x16, @ps2.f", "blr x16", "mov w9, w0"};
    // x20 comes after the last argument: in x0 without arguments, in x3 after three. A called
    // routine therefore finds it at a position that depends on its argument count.
    c.push_back({"call, no arguments", [](Asm& a) { call_imp(a, "ps2.f"); }, cat({{"mov x0, x20"}, call_tail})});
    c.push_back({"call, three arguments", [](Asm& a) { call_imp(a, "ps2.f", {Reg::LD, Reg::T, Reg::C}); },
                 cat({{"mov w0, w22", "mov w1, w21", "mov w2, w11", "mov x3, x20"}, call_tail})});
    // After the call the byte at state offset 16 is tested, and a non-zero value branches away
    // instead of going on with the code that follows.
    c.push_back({"call with the unwinding test", [](Asm& a) { call_leave(a, 16, "ps2.f", {Reg::A}); },
                 cat({{"mov w0, w9", "mov x1, x20"}, call_tail, {"ldrb w12, [x19, #16]", "cbnz w12, @"}})});
    c.push_back({"float_sqrt", [](Asm& a) { float_sqrt(a); }, {"fmov s0, w9", "fsqrt s0, s0", "fmov w9, s0"}});
    c.push_back({"float_from_int", [](Asm& a) { float_from_int(a); }, {"scvtf s0, w9", "fmov w9, s0"}});
    // FCVTZS turns a NaN into 0. The compare of s0 with itself is unordered only for a NaN, and
    // csel then puts 0x80000000 in place of that 0. Too large values are not touched here and stay
    // at the saturated 0x7FFFFFFF.
    c.push_back({"float_to_int", [](Asm& a) { float_to_int(a); },
                 {"fmov s0, w9", "fcvtzs w9, s0", "fcmp s0, s0", "mov w12, #0x80000000", "csel w9, w12, w9, vs"}});
    for (bool s : {false, true}) {
        // The low half of the 64-bit product goes to the first offset and the high half to the
        // second.
        c.push_back({"mul_wide", [=](Asm& a) { mul_wide(a, s, 560, 544); },
                     {std::string(s ? "smull" : "umull") + " x12, w9, w10", "str w12, [x19, #560]",
                      "lsr x12, x12, #32", "str w12, [x19, #544]"}});
        // The remainder is computed from the quotient: 7 / 2 gives 3, and msub gives 7 - 3 * 2 =
        // 1. A zero divisor does not trap on AArch64: the quotient is 0, and the remainder is then
        // the dividend.
        c.push_back({"div_wide", [=](Asm& a) { div_wide(a, s, 568, 552); },
                     {std::string(s ? "sdiv" : "udiv") + " w12, w9, w10", "msub w13, w12, w10, w9",
                      "str w12, [x19, #568]", "str w13, [x19, #552]"}});
    }
    // The RAM test shared by the inline loads. Address 0x00100010 passes with its own value as the
    // offset, while 0x20100010 leaves 0x20000000 in w12 and branches to the stub. w9 is not
    // changed before the branch, so the stub still has the full address.
    const Lines ram = {"and w12, w9, #0xfe000000", "cbnz w12, @", "and w12, w9, #0x1ffffff"};
    // A signed 32-bit load is the plain ldr, since a 32-bit register leaves nothing to extend.
    const struct {
        Width w;
        bool s;
        const char* op;
    } loads[] = {{Width::B8, false, "ldrb"}, {Width::B8, true, "ldrsb"}, {Width::B16, false, "ldrh"},
                 {Width::B16, true, "ldrsh"}, {Width::B32, false, "ldr"}, {Width::B32, true, "ldr"}};
    for (const auto& l : loads)
        c.push_back({"load", [=](Asm& a) { load(a, l.w, l.s, "ps2.rd", false); },
                     cat({ram, {std::string(l.op) + " w9, [x23, x12]"}})});
    // The wide loads pass their value through x13 or q0 and leave Reg A alone. For the import
    // form, the import's address is fetched only after the guest memory was read.
    c.push_back({"load_state B64", [](Asm& a) { load_state(a, Width::B64, 48, 1, "ps2.ld", ""); },
                 cat({ram, {"ldr x13, [x23, x12]", "str x13, [x19, #48]"}})});
    c.push_back({"load_state B128", [](Asm& a) { load_state(a, Width::B128, 48, 1, "ps2.lq", ""); },
                 cat({ram, {"ldr q0, [x23, x12]", "str q0, [x19, #48]"}})});
    c.push_back({"load_state B128 of an import", [](Asm& a) { load_state(a, Width::B128, 32, 2, "ps2.lqc2", "vu.vf"); },
                 cat({ram, {"ldr q0, [x23, x12]", "adrp x16, @vu.vf", "ldr x16, @vu.vf", "str q0, [x16, #32]"}})});
    // Without inline_stores a store is only a call of its stub, which then has to make all the
    // address tests itself.
    c.push_back({"mem_call", [](Asm& a) { mem_call(a, Width::B16, "ps2.wr16"); }, {"bl @"}});

    // Vector operations: the three-register forms by mnemonic and arrangement.
    static const char* const VOP_A64[VOP_COUNT][2] = {
        {"orr", "16b"},   {"add", "8h"},    {"sub", "4s"},    {"smax", "8h"},   {"smin", "8h"},   {"cmgt", "8h"},
        {nullptr, ""},    {"zip1", "16b"},  {"zip2", "16b"},  {"zip1", "2d"},   {"zip2", "2d"},   {"zip1", "8h"},
        {"uzp1", "16b"},  {"uzp1", "8h"},   {"and", "16b"},   {nullptr, ""},    {"cmeq", "4s"},   {"fadd", "4s"},
        {"fsub", "4s"},   {"fmul", "4s"},   {"fdiv", "4s"},   {nullptr, ""},    {nullptr, ""},    {"cmgt", "4s"},
        {"eor", "16b"},   {"sub", "16b"},   {"zip1", "4s"},   {"zip2", "4s"},   {nullptr, ""},    {"sqadd", "8h"},
        {"uqadd", "16b"}, {"add", "4s"},    {"uqadd", "4s"},  {nullptr, ""},    {"sub", "8h"},    {"add", "16b"},
        {"cmeq", "8h"},   {"zip2", "8h"},   {"sqadd", "16b"}, {"sqsub", "16b"}, {"sqsub", "8h"},  {"uqadd", "8h"},
        {"uqsub", "16b"}, {"uqsub", "8h"},  {"uqsub", "4s"},  {"sqadd", "4s"},  {"sqsub", "4s"},  {"cmgt", "16b"},
        {"cmeq", "16b"},  {"smax", "4s"},   {"smin", "4s"},   {nullptr, ""},    {nullptr, ""},    {"uzp1", "4s"},
        {"smin", "4s"},   {nullptr, ""},    {nullptr, ""},    {nullptr, ""},    {"fmul", "2d"},   {nullptr, ""},
        {"and", "16b"},   {"orr", "16b"},   {"eor", "16b"},
    };
    auto vv = [](const char* mn, int d, const char* ad, int n, const char* an, int m, const char* am) {
        return core::fmt("%s v%d.%s, v%d.%s, v%d.%s", mn, d, ad, n, an, m, am);
    };
    for (const auto& [d, s] : {std::pair{0, 1}, std::pair{4, 0}}) {
        const Vreg vd = Vreg(d), vs = Vreg(s);
        // The vector operations have two operands, so d is both the first source and the
        // destination. Null rows have no instruction of that shape and are skipped; the special
        // forms get cases of their own further down.
        for (int k = 0; k < VOP_COUNT; k++) {
            if (!VOP_A64[k][0]) continue;
            const char* arr = VOP_A64[k][1];
            c.push_back({core::fmt("vec_op %s", vop_name(Vop(k))), [=](Asm& a) { vec_op(a, Vop(k), vd, vs); },
                         {vv(VOP_A64[k][0], d, arr, d, arr, s, arr)}});
        }
        // The outer lambda captures by reference because it is used only within this pass of the
        // loop. The emitting lambda inside copies op, vd and vs, since it outlives the pass.
        auto one = [&](Vop op, Lines want) {
            c.push_back({core::fmt("vec_op %s", vop_name(op)), [=](Asm& a) { vec_op(a, op, vd, vs); }, want});
        };
        const auto two = [&](const char* mn, const char* ad, const char* an) {
            return core::fmt("%s v%d.%s, v%d.%s", mn, d, ad, s, an);
        };
        one(Vop::Nor, {vv("orr", d, "16b", d, "16b", s, "16b"), core::fmt("mvn v%d.16b, v%d.16b", d, d)});
        // bic inverts its second source, so the operands are swapped to give s AND NOT d.
        one(Vop::Andn, {vv("bic", d, "16b", s, "16b", d, "16b")});
        one(Vop::Itof, {two("scvtf", "4s", "4s")});
        one(Vop::Ftoi, {two("fcvtzs", "4s", "4s")});
        // The first trn1 doubles the even halfwords of s and the second doubles the even words of
        // that. Halfword 0 of s ends up in all of the low four lanes and halfword 4 in all of the
        // high four.
        one(Vop::Dup16, {vv("trn1", d, "8h", s, "8h", s, "8h"), vv("trn1", d, "4s", d, "4s", d, "4s")});
        // The saturating form matters for the most negative value: -32768 becomes 32767 instead of
        // staying negative.
        one(Vop::Abs16, {two("sqabs", "8h", "8h")});
        one(Vop::Abs32, {two("sqabs", "4s", "4s")});
        one(Vop::Widen_Lo, {two("fcvtl", "2d", "2s")});
        one(Vop::Widen_Hi, {two("fcvtl2", "2d", "4s")});
        // The order counts: fcvtn clears the upper half of d, so d is narrowed in place first and
        // fcvtn2 then fills the upper half from s.
        one(Vop::Narrow, {core::fmt("fcvtn v%d.2s, v%d.2d", d, d), two("fcvtn2", "4s", "2d")});
        // Less-than is written as greater-than with swapped sources.
        one(Vop::Lt64f, {vv("fcmgt", d, "2d", s, "2d", d, "2d")});
        c.push_back({"vec_mov", [=](Asm& a) { vec_mov(a, vd, vs); }, {core::fmt("mov v%d.16b, v%d.16b", d, s)}});
        c.push_back({"vec_shuf32 splat", [=](Asm& a) { vec_shuf32(a, vd, vs, 0x02020202); },
                     {core::fmt("dup v%d.4s, v%d.s[2]", d, s)}});
        // The selector has one byte per lane, lowest byte first: in 0x00010203 lane 0 takes lane 3
        // and lane 3 takes lane 0. Four equal bytes, as in the case above, become a single dup.
        c.push_back({"vec_shuf32", [=](Asm& a) { vec_shuf32(a, vd, vs, 0x00010203); },
                     {core::fmt("mov v%d.s[0], v%d.s[3]", d, s), core::fmt("mov v%d.s[1], v%d.s[2]", d, s),
                      core::fmt("mov v%d.s[2], v%d.s[1]", d, s), core::fmt("mov v%d.s[3], v%d.s[0]", d, s)}});
        for (uint32_t n : {1u, 15u, 31u}) {
            c.push_back({"vec_shift32", [=](Asm& a) { vec_shift32(a, Alu::Shl, vd, n); },
                         {core::fmt("shl v%d.4s, v%d.4s, #%u", d, d, n)}});
            c.push_back({"vec_shift32", [=](Asm& a) { vec_shift32(a, Alu::Shr, vd, n); },
                         {core::fmt("ushr v%d.4s, v%d.4s, #%u", d, d, n)}});
            c.push_back({"vec_shift32", [=](Asm& a) { vec_shift32(a, Alu::Sar, vd, n); },
                         {core::fmt("sshr v%d.4s, v%d.4s, #%u", d, d, n)}});
        }
        c.push_back({"vec_load", [=](Asm& a) { vec_load(a, vd, 0x40, ""); }, {core::fmt("ldr q%d, [x19, #64]", d)}});
        c.push_back({"vec_store", [=](Asm& a) { vec_store(a, 0x40, vd, "vu.vf"); },
                     {"adrp x16, @vu.vf", "ldr x16, @vu.vf", core::fmt("str q%d, [x16, #64]", d)}});
        // ld1r has no form with an offset, so the 12 is added to x16 beforehand.
        c.push_back({"vec_splat_imp", [=](Asm& a) { vec_splat_imp(a, vd, "vu.k", 12); },
                     {"adrp x16, @vu.k", "ldr x16, @vu.k", "add x16, x16, #0xc", core::fmt("ld1r {v%d.4s}, [x16]", d)}});
        c.push_back({"vec_imp_ldst", [=](Asm& a) { vec_imp_ldst(a, vd, "ps2.funnel", true); },
                     {"adrp x16, @ps2.funnel", "ldr x16, @ps2.funnel", core::fmt("str q%d, [x16, x9]", d)}});
    }
    // Halfword shifts by 16 and more have defined results. A left shift gives zero, and shl could
    // not encode the count. An arithmetic right shift stops at 16, which fills each lane with its
    // sign, so 40 is expected as 16.
    for (uint32_t n : {1u, 15u, 16u, 40u}) {
        c.push_back({"vec_shift16", [=](Asm& a) { vec_shift16(a, Alu::Shl, n); },
                     {n < 16 ? core::fmt("shl v0.8h, v0.8h, #%u", n) : "movi v0.2d, #0x0"}});
        c.push_back({"vec_shift16", [=](Asm& a) { vec_shift16(a, Alu::Sar, n); },
                     {core::fmt("sshr v0.8h, v0.8h, #%u", n < 16 ? n : 16)}});
    }
    // Reads v0 and leaves the result in v1. The four selector bytes serve both halves: byte 0 is
    // 2, so lane 0 takes lane 2 and lane 4 takes lane 6.
    c.push_back({"vec_shuf16", [](Asm& a) { vec_shuf16(a, 0x00030102); },
                 {"mov v1.h[0], v0.h[2]", "mov v1.h[1], v0.h[1]", "mov v1.h[2], v0.h[3]", "mov v1.h[3], v0.h[0]",
                  "mov v1.h[4], v0.h[6]", "mov v1.h[5], v0.h[5]", "mov v1.h[6], v0.h[7]", "mov v1.h[7], v0.h[4]"}});
    // Turns the bits of a double into those of a float. The constant 0xC800000010000000 lowers the
    // exponent bias by 896 (1023 - 127) and adds half of the lowest kept bit for rounding, before
    // 29 bits are dropped. For 1.0, 0x3FF0000000000000 becomes 0x3F800000, and x11 holds the
    // exponent 127.
    const Lines eds_tail = {"mov x11, #0x10000000", "movk x11, #0xc800, lsl #48", "fmov x12, d2", "add x12, x12, x11",
                            "lsr x12, x12, #29", "mov w9, w12", "lsr x11, x12, #23"};
    // The quotient's sign is worked out in w10 before w9 is overwritten, and so is there on the
    // special path too. The and with 0x7ff drops the sign above the exponent. Subtracting 1 makes
    // exponent 0 wrap, so one unsigned compare with 0xfe lets only 1 to 254 through.
    c.push_back({"exact_div_sqrt div", [](Asm& a) { exact_div_sqrt(a, a.exit_label, true); },
                 cat({{"fmov s0, w9", "fcvt d2, s0", "fmov s1, w10", "fcvt d3, s1", "fdiv d2, d2, d3",
                       "eor w10, w10, w9", "and w10, w10, #0x80000000"},
                      eds_tail,
                      {"and w11, w11, #0x7ff", "sub w11, w11, #0x1", "cmp w11, #0xfe", "b.cs @", "orr w9, w9, w10"}})});
    c.push_back({"exact_div_sqrt sqrt", [](Asm& a) { exact_div_sqrt(a, a.exit_label, false); },
                 cat({{"fmov s0, w9", "fcvt d2, s0", "fsqrt d2, d2"}, eds_tail,
                      {"sub w11, w11, #0x1", "cmp w11, #0xfe", "b.cs @"}})});
    // Multiplies the low and high halves into v2 and v3, and addp sums neighbours: word 0 becomes
    // the products of halfwords 0 and 1 added together. v2 and v3 are overwritten.
    c.push_back({"vec_op Madd16", [](Asm& a) { vec_op(a, Vop::Madd16, Vreg::V0, Vreg::V1); },
                 {"smull v2.4s, v0.4h, v1.4h", "smull2 v3.4s, v0.8h, v1.8h", "addp v0.4s, v2.4s, v3.4s"}});

    // The VU lowering's forms on register numbers past the five Vregs.
    for (const auto& [d, s] : {std::pair{5, 17}, std::pair{16, 0}}) {
        for (int k = 0; k < VOP_COUNT; k++) {
            if (!VOP_A64[k][0]) continue;
            const char* arr = VOP_A64[k][1];
            c.push_back({core::fmt("vop_regs %s", vop_name(Vop(k))), [=](Asm& a) { a64_vop_regs(a, Vop(k), d, s); },
                         {vv(VOP_A64[k][0], d, arr, d, arr, s, arr)}});
        }
        static const char* const SOP[] = {"fadd", "fsub", "fmul", "fdiv"};
        for (int k = 0; k < 4; k++)
            c.push_back({"scalar_fop", [=](Asm& a) { a64_scalar_fop(a, Sop(k), d, s); },
                         {core::fmt("%s s%d, s%d, s%d", SOP[k], d, d, s)}});
        c.push_back({"scalar_fop Sqrt", [=](Asm& a) { a64_scalar_fop(a, Sop::Sqrt, d, s); },
                     {core::fmt("fsqrt s%d, s%d", d, s)}});
        c.push_back({"scalar_fop Widen", [=](Asm& a) { a64_scalar_fop(a, Sop::Widen, d, s); },
                     {core::fmt("fcvt d%d, s%d", d, s)}});
        c.push_back({"scalar_fop Narrow", [=](Asm& a) { a64_scalar_fop(a, Sop::Narrow, d, s); },
                     {core::fmt("fcvt s%d, d%d", d, s)}});
        // Moves one 64-bit half and leaves the other half of d alone: "high" fills d's upper half
        // from the lower half of s, "low" fills d's lower half from the upper half of s.
        c.push_back({"vec_half high", [=](Asm& a) { a64_vec_half(a, d, s, true); },
                     {core::fmt("mov v%d.d[1], v%d.d[0]", d, s)}});
        c.push_back({"vec_half low", [=](Asm& a) { a64_vec_half(a, d, s, false); },
                     {core::fmt("mov v%d.d[0], v%d.d[1]", d, s)}});
        c.push_back({"vec_shuf splat", [=](Asm& a) { a64_vec_shuf(a, d, s, 0x03030303); },
                     {core::fmt("dup v%d.4s, v%d.s[3]", d, s)}});
        c.push_back({"vec_shuf", [=](Asm& a) { a64_vec_shuf(a, d, s, 0x02010300); },
                     {core::fmt("mov v%d.s[0], v%d.s[0]", d, s), core::fmt("mov v%d.s[1], v%d.s[3]", d, s),
                      core::fmt("mov v%d.s[2], v%d.s[1]", d, s), core::fmt("mov v%d.s[3], v%d.s[2]", d, s)}});
        // 0x3FFC is the last word offset that the scaled form reaches (4095 * 4); the refusal test
        // has 16384, the next one.
        c.push_back({"vec_ldr32 state", [=](Asm& a) { a64_vec_ldr32(a, d, 0x3FFC, ""); },
                     {core::fmt("ldr s%d, [x19, #16380]", d)}});
        c.push_back({"vec_ldr32 import", [=](Asm& a) { a64_vec_ldr32(a, d, 580, "vu.vf"); },
                     {"adrp x16, @vu.vf", "ldr x16, @vu.vf", core::fmt("ldr s%d, [x16, #580]", d)}});
    }
    // Gives 0x80000000 for a NaN and for values too large. The NaN mask shifted by 31 supplies it
    // over the 0 of fcvtzs. A saturated lane holds 0x7FFFFFFF, the only value greater than itself
    // plus 1 after wrapping; the compare gives -1 there, and subtracting it steps the lane to
    // 0x80000000.
    c.push_back({"vec_ftoi_indefinite", [](Asm& a) { a64_vec_ftoi_indefinite(a, 3, 5); },
                 {"fcmeq v16.4s, v5.4s, v5.4s", "mvn v16.16b, v16.16b", "shl v16.4s, v16.4s, #31",
                  "fcvtzs v3.4s, v5.4s", "orr v3.16b, v3.16b, v16.16b", "movi v17.4s, #0x1",
                  "add v17.4s, v3.4s, v17.4s", "cmgt v17.4s, v3.4s, v17.4s", "sub v3.4s, v3.4s, v17.4s"}});
    // The first word is an fadd on doubles, into which the register numbers are put. The inputs
    // are tested before it, as it overwrites v2. Where both were numbers but the result is a NaN,
    // the sign bit is set: infinity minus infinity gives 0xFFF8000000000000, as x86 does, instead
    // of 0x7FF8000000000000. NaNs passed on from an input keep their sign.
    c.push_back({"vec_f64_x86", [](Asm& a) { a64_vec_f64_x86(a, 0x4E60D400, 2, 4); },
                 {"fcmeq v16.2d, v2.2d, v2.2d", "fcmeq v17.2d, v4.2d, v4.2d", "and v16.16b, v16.16b, v17.16b",
                  "fadd v2.2d, v2.2d, v4.2d", "fcmeq v17.2d, v2.2d, v2.2d", "bic v16.16b, v16.16b, v17.16b",
                  "shl v16.2d, v16.2d, #63", "orr v2.16b, v2.16b, v16.16b"}});
    // With d equal to s the source is copied to v16 first. Otherwise writing lane 0 would destroy
    // the value that lane 3 still has to read.
    c.push_back({"vec_shuf in place", [](Asm& a) { a64_vec_shuf(a, 5, 5, 0x00010203); },
                 {"mov v16.16b, v5.16b", "mov v5.s[0], v16.s[3]", "mov v5.s[1], v16.s[2]", "mov v5.s[2], v16.s[1]",
                  "mov v5.s[3], v16.s[0]"}});
    for (Reg r : REGS) {
        const std::string w = REG_NAME[int(r)];
        for (int v : {0, 5}) {
            // Gathers the four lane signs into bits 0 to 3. ushr leaves 0 or 1 per lane, the first
            // usra joins lanes 0 and 1 and lanes 2 and 3 into two-bit numbers, xtn packs these,
            // and the last usra adds the upper one times 4. Negative lanes 0 and 3 give 1 + 8 = 9.
            c.push_back({"vec_signmask", [=](Asm& a) { a64_vec_signmask(a, r, v); },
                         {core::fmt("ushr v16.4s, v%d.4s, #31", v), "usra v16.2d, v16.2d, #31", "xtn v16.2s, v16.2d",
                          "usra d16, d16, #30", "fmov " + w + ", s16"}});
            c.push_back({"vec_to_gpr", [=](Asm& a) { a64_vec_to_gpr(a, r, v); }, {core::fmt("fmov %s, s%d", w.c_str(), v)}});
            c.push_back({"vec_from_gpr", [=](Asm& a) { a64_vec_from_gpr(a, v, r); },
                         {core::fmt("fmov s%d, %s", v, w.c_str())}});
        }
    }
    return c;
}

}  // namespace

TEST(A64Sweep, EveryOperationDecodesAsExpected) {
    Asm a = make(arm64);
    // Gives the cases the exit label that many of them branch to. The function is decoded and not
    // run, so it does not matter that the cases overwrite each other's registers.
    const int64_t entry = func_begin(a, "cpu.state", false, {});
    const std::vector<Sweep_Case> cases = sweep_cases();
    std::vector<std::pair<int64_t, int64_t>> spans;
    for (const Sweep_Case& c : cases) {
        // The span is recorded while emitting. lay_out does not move code, so these positions
        // still hold when the finished text is looked up.
        const int64_t from = code_pos(a);
        c.emit(a);
        spans.emplace_back(from, code_pos(a));
    }
    func_end(a, "");
    emit_slow_entries(a);
    // Has to follow the stubs, because the import slots come after all code and their positions
    // feed the @NAME texts.
    const int64_t code_size = lay_out(a);
    const auto text = a64_text(a, entry, code_size, code_size);
    for (size_t i = 0; i < cases.size(); i++) {
        Lines got;
        // A position without text becomes "?", so a gap shows up as a mismatch of its case instead
        // of an exception from at.
        for (int64_t at = spans[i].first; at < spans[i].second; at += 4) got.push_back(text.count(at) ? text.at(at) : "?");
        EXPECT_EQ(got, cases[i].want) << cases[i].name << " at " << spans[i].first;
    }
    EXPECT_EQ(a64_capstone_failures(a, entry, code_size), 0);
}

// The frame, the cold calls of the stubs and the stub bodies of every access
// kind and unaligned shape decode too.
TEST(A64Sweep, FrameColdPathsAndStubsDecode) {
    Asm a = make(arm64);
    // Mirrors, scratchpad and watch are all set, so that the stub bodies contain the tests for
    // each of them.
    a.mirror_mask = 0xEE000000;
    a.mirror_base = 0x20000000;
    a.spr_import = "mem.spr";
    a.spr_base = 0x70000000;
    a.spr_size = 0x4000;
    a.watch = {{"mem.watch_on", 0xFF}};
    const int64_t entry = func_begin(a, "cpu.state", false, {});
    for (Width w : {Width::B8, Width::B16, Width::B32}) {
        load(a, w, true, "ps2.rd", false);
        mem_call(a, w, "ps2.wr");
    }
    for (Width w : {Width::B64, Width::B128})
        for (bool zero : {false, true}) {
            load_state(a, w, 64, 3, "ps2.lw", "");
            mem_field(a, w, 64, 3, "ps2.sw", zero, "");
        }
    // Runs through the shapes by number, which relies on SHAPE_LWL to SHAPE_SDR being consecutive.
    for (uint8_t shape = SHAPE_LWL; shape <= SHAPE_SDR; shape++) mem_load_field(a, shape, 80, 4, "ps2.un");
    leave_exit(a, Exit::Call, 0x00100000);
    poll_events(a);
    func_end(a, "");
    // Takes the place of the separate stub and layout calls used in the sweep above. It returns no
    // code size to this test, so the size is worked out below from the total length less 8 bytes
    // for each import slot at the end.
    make_blob(a, {}, {}, {}, {});
    const int64_t code_size = int64_t(a.code.size()) - 8 * int64_t(a.imp_names.size());
    a64_text(a, entry, code_size, code_size);
    EXPECT_EQ(a64_capstone_failures(a, entry, code_size), 0);
    EXPECT_EQ(code_size % 16, 0);
}

TEST(A64Death, Refusals) {
    // The limits from the other side. State offsets must be non-negative, divisible by the access
    // size and below 0x1000000, which is what two 12-bit parts can hold. logical takes a single
    // run of ones that does not wrap round, so 0x0F0F0F0F and 0x80000001 are refused as well as 0
    // and all ones. Three arguments are the most a call takes.
    const std::vector<std::pair<std::function<void()>, const char*>> cases = {
        {[] { Asm a = make(arm64); ldst(a, 0xB9400000, 9, 6, 4); }, "native: state offset"},
        {[] { Asm a = make(arm64); ldst(a, 0xB9400000, 9, 0x1000000, 4); }, "native: state offset"},
        {[] { Asm a = make(arm64); ldst(a, 0xF9400000, 9, -8, 8); }, "native: state offset"},
        {[] { logical(0xFFFFFFFF); }, "native: logical immediate"},
        {[] { logical(0); }, "native: logical immediate"},
        {[] { logical(0x0F0F0F0F); }, "native: logical immediate"},
        {[] { logical(0x80000001); }, "native: logical immediate"},
        {[] { Asm a = make(arm64); a64_imp_ldst(a, Reg::A, "x", false, 258, Width::B32, false); },
         "native: import offset"},
        {[] { Asm a = make(arm64); alu_imm(a, Alu::Shl, Reg::A, 32); }, "native: shift count"},
        {[] { Asm a = make(arm64); a64_mov_cache(a, Reg::A, 4, true); }, "native: cached field 4 out of range"},
        {[] { Asm a = make(arm64); call_imp(a, "f", {Reg::A, Reg::B, Reg::C, Reg::T}); }, "native: too many arguments"},
        {[] {
             Asm a = make(arm64);
             // The watch mask becomes the immediate of the stub's TST, and 0 has no encoding as a
             // logical immediate.
             a.watch = {{"mem.watch_on", 0}};
             func_begin(a, "cpu.state", false, {});
             mem_call(a, Width::B8, "ps2.wr8");
             func_end(a, "");
             emit_slow_entries(a);
         },
         "native: logical immediate"},
        {[] {
             Asm a = make(arm64);
             // Two separate runs of ones, so the mask cannot be the immediate of the inline RAM
             // test.
             a.ram_mask = 0xF0F00000;
             func_begin(a, "cpu.state", false, {});
             load(a, Width::B32, false, "ps2.rd32", false);
         },
         "native: logical immediate"},
        {[] { Asm a = make(arm64); a64_vec_ldst(a, 0, 40, "", false); }, "native: state offset"},
        {[] { Asm a = make(arm64); a64_vec_ldr32(a, 0, 2, ""); }, "native: state offset"},
        {[] { Asm a = make(arm64); a64_vec_ldr32(a, 0, 16384, ""); }, "native: state offset"},
        {[] { Asm a = make(arm64); a64_vop_regs(a, Vop::Add32, 32, 0); }, "native: vector register"},
        {[] { Asm a = make(arm64); a64_vec_half(a, 0, -1, true); }, "native: vector register"},
        {[] {
             Asm a = make(arm64);
             Access d;
             // A value outside the enum, to show that the width is checked before an instruction
             // is chosen for it.
             d.width = Width(5);
             a64_fast_load(a, d);
         },
         "native: Width 5 out of range"},
    };
    for (const auto& [fn, message] : cases) EXPECT_DEATH(fn(), message) << message;
}

TEST(A64Words, CacheMoves) {
    Asm a = make(arm64);
    // true moves the Reg into the cache register and false moves it back: field 2 lives in w6 and
    // Reg T is w21. Field 4 is refused in the test above.
    a64_mov_cache(a, Reg::T, 2, true);
    a64_mov_cache(a, Reg::T, 2, false);
    EXPECT_EQ(hexw(words(a, 0)), "2A1503E6 2A0603F5");
}

// The fixups at the edges of their ranges, on a synthetic file whose label
// positions lie as far away as a large file would put them.
namespace {

// A branch at position 0 to a label at target; a target below 0 puts the
// label at 0 and the branch -target bytes into the code instead.
Asm far_file(uint32_t word, uint8_t kind, int64_t target) {
    Asm a = make(arm64, true);
    const Label l = new_label(a);
    if (target < 0) {
        bind(a, l);
        // Zero bytes stand in for the code between label and branch, so the branch is emitted at
        // position -target.
        a.code.resize(size_t(-target));
    }
    branch(a, word, kind, l);
    // Set directly, because bind would put the label at the current position and there is no code
    // at the far one.
    if (target >= 0) a.labels[size_t(l)] = target;
    return a;
}

}  // namespace

TEST(A64Words, FixupsAtTheEdgesOfTheirRanges) {
    // Offsets count in words. The farthest forward B is 2^27 - 4 bytes, or 0x1FFFFFF words, which
    // gives 0x15FFFFFF; backward reaches one word more. The 19-bit forms have the same shape at
    // 2^20 bytes, with the offset starting at bit 5.
    const struct {
        uint32_t word;
        uint8_t kind;
        int64_t target;
        uint32_t want;
    } cases[] = {
        {0x14000000, BRANCH_A64_B, (int64_t(1) << 27) - 4, 0x15FFFFFF},
        {0x94000000, BRANCH_A64_B, -(int64_t(1) << 27), 0x96000000},
        {0x54000001, BRANCH_A64_19, (int64_t(1) << 20) - 4, 0x547FFFE1},
        {0x3500000C, BRANCH_A64_19, -(int64_t(1) << 20), 0x3580000C},
    };
    for (const auto& c : cases) {
        Asm a = far_file(c.word, c.kind, c.target);
        resolve(a, 16);
        EXPECT_EQ(code_get32(a, a.branches[0].at), c.want) << std::hex << c.target;
    }
    // The slot of an import 4 GiB - 4 KiB above the ADRP.
    Asm a = make(arm64, true);
    load_imp(a, 16, imp(a, "cpu.state"));
    // Only the size is given as huge and no such buffer exists. Slot 0 then lies 0xFFFFF pages
    // ahead; ADRP keeps the low two bits of that (3) at bit 29 and the other 18 at bit 5.
    resolve(a, (int64_t(1) << 32) - 4096);
    EXPECT_EQ(code_get32(a, 0), 0x90000010u | 3u << 29 | 0x3FFFFu << 5);  // page delta 2^20 - 1
}

TEST(A64Death, FixupsOutOfRange) {
    // Each case lies one step past an edge accepted above: one word for the branches, one page for
    // the import. The messages are regular expressions, hence the escaped parentheses and plus
    // sign.
    const std::vector<std::pair<std::function<void()>, const char*>> cases = {
        {[] { Asm a = far_file(0x14000000, BRANCH_A64_B, int64_t(1) << 27); resolve(a, 16); },
         "native: branch out of range \\(\\+-128 MiB\\) at 0 to 134217728, code 4 bytes"},
        {[] { Asm a = far_file(0x94000000, BRANCH_A64_B, -(int64_t(1) << 27) - 4); resolve(a, 16); },
         "native: branch out of range \\(\\+-128 MiB\\)"},
        {[] { Asm a = far_file(0x54000000, BRANCH_A64_19, int64_t(1) << 20); resolve(a, 16); },
         "native: branch out of range"},
        {[] { Asm a = far_file(0x34000009, BRANCH_A64_19, -(int64_t(1) << 20) - 4); resolve(a, 16); },
         "native: branch out of range"},
        {[] {
             Asm a = make(arm64, true);
             load_imp(a, 16, imp(a, "cpu.state"));
             // 2^32 bytes are 2^20 pages, one more than the signed 21-bit page delta of ADRP can
             // hold.
             resolve(a, int64_t(1) << 32);
         },
         "native: import out of range"},
    };
    for (const auto& [fn, message] : cases) EXPECT_DEATH(fn(), message) << message;
}
