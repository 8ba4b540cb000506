// The vector, float and wide operations as bytes: fixed encodings of the
// examples, Capstone's reading of every Vop and every operation (so each
// emitted byte decodes, to the instruction the form names), and the stops of
// misuse.
#include <gtest/gtest.h>

#include <functional>

#include "core/core.h"
#include "native_test_util.h"
#include "ps2/cpu/cpu.h"

using namespace native_test;

namespace {

// Returns the bytes that emit appends, as the hex text the tables compare. The position is taken
// after func_begin, so with in_func the function's opening code is left out and only the
// operation's own bytes come back. The cases that address a state field ask for in_func; those
// that touch only registers or a named import do without it.
std::string emitted(int32_t arch, bool in_func, const std::function<void(Asm&)>& emit) {
    Asm a = make(arch);
    if (in_func) func_begin(a, "cpu.state", false, {});
    const int64_t from = code_pos(a);
    emit(a);
    return hex(tail(a, from));
}

// Like emitted, but the bytes come back as Capstone's text, one string for each instruction. A
// function is always opened, so emit may use state fields, and decoding starts after its opening
// code.
std::vector<std::string> decoded(const std::function<void(Asm&)>& emit, int32_t arch = x64_win) {
    Asm a = make(arch);
    func_begin(a, "cpu.state", false, {});
    const int64_t from = code_pos(a);
    emit(a);
    return decode(a, from);
}

// The displacement in the code is the field's offset less 120. Offset 32 becomes -88, the single
// byte A8, while 288 becomes 168, which no longer fits a signed byte and takes the four bytes A8
// 00 00 00.
const int32_t X = int32_t(ps2::cpu::gpr_offset(1));  // 288: a disp32 past the bias

}  // namespace

// Pins the exact bytes, so a change of encoding that still decodes to the same instruction is
// caught here, though the Capstone tests would pass it.
TEST(VecBytes, FixedEncodings) {
    struct Case {
        const char* name;
        bool in_func;
        std::function<void(Asm&)> emit;
        const char* bytes;
    };
    // A shuffle selector has a byte for each result lane, the lowest for lane 0. 0x00010203 gives
    // lanes 0 to 3 the sources 3, 2, 1 and 0, so the immediate is 3 + (2 << 2) + (1 << 4) = 0x1B.
    // A 16-bit shift keeps counts above 15, so 40 goes out as 28. float_op moves its general
    // registers to xmm0 and xmm1, computes there and moves the result back, so it overwrites V0
    // and V1; float_sqrt and the conversions use V0 alone.
    const Case cases[] = {
        {"Add16", false, [](Asm& a) { vec_op(a, Vop::Add16, Vreg::V0, Vreg::V1); }, "66 0F FD C1"},
        {"Fadd", false, [](Asm& a) { vec_op(a, Vop::Fadd, Vreg::V0, Vreg::V1); }, "0F 58 C1"},
        {"Ftoi", false, [](Asm& a) { vec_op(a, Vop::Ftoi, Vreg::V1, Vreg::V0); }, "F3 0F 5B C8"},
        {"Nor", false, [](Asm& a) { vec_op(a, Vop::Nor, Vreg::V0, Vreg::V1); }, "66 0F EB C1 66 0F 76 D2 66 0F EF C2"},
        {"Even32", false, [](Asm& a) { vec_op(a, Vop::Even32, Vreg::V4, Vreg::V1); }, "0F C6 E1 88"},
        {"Lt64f", false, [](Asm& a) { vec_op(a, Vop::Lt64f, Vreg::V0, Vreg::V1); }, "66 0F C2 C1 01"},
        {"shuf32 reversed", false, [](Asm& a) { vec_shuf32(a, Vreg::V1, Vreg::V0, 0x00010203); }, "66 0F 70 C8 1B"},
        {"shuf16", false, [](Asm& a) { vec_shuf16(a, 0x00010203); }, "F2 0F 70 C8 1B F3 0F 70 C9 1B"},
        {"shift32 by 0", false, [](Asm& a) { vec_shift32(a, Alu::Shl, Vreg::V1, 0); }, ""},
        {"shift32 Sar 31", false, [](Asm& a) { vec_shift32(a, Alu::Sar, Vreg::V3, 31); }, "66 0F 72 E3 1F"},
        {"shift16 Shr 40", false, [](Asm& a) { vec_shift16(a, Alu::Shr, 40); }, "66 0F 71 D0 28"},
        {"vec_load state", true, [](Asm& a) { vec_load(a, Vreg::V2, 32, ""); }, "F3 0F 6F 53 A8"},
        {"vec_store state disp32", true, [](Asm& a) { vec_store(a, X, Vreg::V1, "cpu.state"); },
         "F3 0F 7F 8B A8 00 00 00"},
        {"vec_imp_ldst", false, [](Asm& a) { vec_imp_ldst(a, Vreg::V4, "vu.mem", true); },
         "48 8B 15 00 00 00 00 F3 0F 7F 24 02"},
        {"float_op Fadd A, B", false, [](Asm& a) { float_op(a, Vop::Fadd, Reg::A, Reg::B); },
         "66 0F 6E C0 66 41 0F 6E CA F3 0F 58 C1 66 0F 7E C0"},
        {"float_op Fmul LD, B", false, [](Asm& a) { float_op(a, Vop::Fmul, Reg::LD, Reg::B); },
         "66 41 0F 6E C6 66 41 0F 6E CA F3 0F 59 C1 66 41 0F 7E C6"},
        {"float_sqrt", false, [](Asm& a) { float_sqrt(a); }, "66 0F 6E C0 F3 0F 51 C0 66 0F 7E C0"},
        {"float_from_int", false, [](Asm& a) { float_from_int(a); }, "F3 0F 2A C0 66 0F 7E C0"},
        {"float_to_int", false, [](Asm& a) { float_to_int(a); }, "66 0F 6E C0 F3 0F 2C C0"},
        {"mul_wide signed", true, [](Asm& a) { mul_wide(a, true, 560, 544); }, "41 F7 EA 89 83 B8 01 00 00 89 93 A8 01 00 00"},
        {"div_wide unsigned", true, [](Asm& a) { div_wide(a, false, 32, 36); }, "31 D2 41 F7 F2 89 43 A8 89 53 AC"},
        {"div_wide signed", true, [](Asm& a) { div_wide(a, true, 32, 36); }, "99 41 F7 FA 89 43 A8 89 53 AC"},
    };
    // The name labels a failure, since the bytes alone do not tell which row differs.
    for (const Case& c : cases) EXPECT_EQ(emitted(x64_win, c.in_func, c.emit), c.bytes) << c.name;
}

// The x64_sysv form shares the code; only a function's constants differ: a
// field held in xmm12 + k is a register move or a register operand.
TEST(VecBytes, FieldsHeldInRegisters) {
    Asm a = make(x64_sysv, true);
    // The position in this list picks the register: 0x20 is entry 0 and lives in xmm12, 0x30 is
    // entry 1 and lives in xmm13.
    const int32_t consts[] = {0x20, 0x30};
    func_begin(a, "vu.k", false, consts);
    // A new position is taken before each operation, so that a check sees only the bytes just
    // emitted.
    int64_t from = code_pos(a);
    vec_load(a, Vreg::V1, 0x30, "vu.k");
    EXPECT_EQ(hex(tail(a, from)), "66 41 0F 6F CD");  // movdqa xmm1, xmm13
    from = code_pos(a);
    // The field is already in xmm12, so it serves as the operand directly and the scratch register
    // V3 is not loaded.
    vec_op_field(a, Vop::Andf, Vreg::V0, Vreg::V3, 0x20, "");
    EXPECT_EQ(hex(tail(a, from)), "41 0F 54 C4");  // andps xmm0, xmm12
    from = code_pos(a);
    // 0x40 is not in consts, so this load still goes to memory.
    vec_load(a, Vreg::V1, 0x40, "vu.k");
    EXPECT_EQ(hex(tail(a, from)), "F3 0F 6F 4B 40");  // movdqu xmm1, [rbx + 0x40]: vu.k has no bias
}

// Every Vop, with registers that need no REX and with V4, reads back as the
// instructions of its form.
TEST(VecBytes, CapstoneReadsEveryVop) {
    // The longer forms work in xmm2 and xmm3, which is why V2 and V3 are refused as operands.
    // Even8, Even16, Adds32, Subs32 and Narrow also write xmm1, so a caller cannot count on the
    // source afterwards. SSE2 has no unsigned 32-bit compare, so Addu32 flips the sign bits of the
    // first operand and of the sum and compares them as signed: FFFFFFFF + 1 wraps to 0, 7FFFFFFF
    // > 80000000 holds, and the mask of ones turns the lane into FFFFFFFF.
    const std::map<Vop, std::vector<std::string>> want = {
        {Vop::Or, {"por xmm0, xmm1"}},
        {Vop::Add16, {"paddw xmm0, xmm1"}},
        {Vop::Sub32, {"psubd xmm0, xmm1"}},
        {Vop::Max16, {"pmaxsw xmm0, xmm1"}},
        {Vop::Min16, {"pminsw xmm0, xmm1"}},
        {Vop::Gt16, {"pcmpgtw xmm0, xmm1"}},
        {Vop::Nor, {"por xmm0, xmm1", "pcmpeqd xmm2, xmm2", "pxor xmm0, xmm2"}},
        {Vop::Zip_Lo8, {"punpcklbw xmm0, xmm1"}},
        {Vop::Zip_Hi8, {"punpckhbw xmm0, xmm1"}},
        {Vop::Zip_Lo64, {"punpcklqdq xmm0, xmm1"}},
        {Vop::Zip_Hi64, {"punpckhqdq xmm0, xmm1"}},
        {Vop::Zip_Lo16, {"punpcklwd xmm0, xmm1"}},
        {Vop::Even8,
         {"pcmpeqw xmm2, xmm2", "psrlw xmm2, 0x8", "pand xmm0, xmm2", "pand xmm1, xmm2", "packuswb xmm0, xmm1"}},
        {Vop::Even16,
         {"pslld xmm0, 0x10", "psrad xmm0, 0x10", "pslld xmm1, 0x10", "psrad xmm1, 0x10", "packssdw xmm0, xmm1"}},
        {Vop::And, {"pand xmm0, xmm1"}},
        {Vop::Andn, {"pandn xmm0, xmm1"}},
        {Vop::Eq32, {"pcmpeqd xmm0, xmm1"}},
        {Vop::Fadd, {"addps xmm0, xmm1"}},
        {Vop::Fsub, {"subps xmm0, xmm1"}},
        {Vop::Fmul, {"mulps xmm0, xmm1"}},
        {Vop::Fdiv, {"divps xmm0, xmm1"}},
        {Vop::Itof, {"cvtdq2ps xmm0, xmm1"}},
        {Vop::Ftoi, {"cvttps2dq xmm0, xmm1"}},
        {Vop::Gt32, {"pcmpgtd xmm0, xmm1"}},
        {Vop::Xor, {"pxor xmm0, xmm1"}},
        {Vop::Sub8, {"psubb xmm0, xmm1"}},
        {Vop::Zip_Lo32, {"punpckldq xmm0, xmm1"}},
        {Vop::Zip_Hi32, {"punpckhdq xmm0, xmm1"}},
        {Vop::Dup16, {"pshuflw xmm0, xmm1, 0x0", "pshufhw xmm0, xmm0, 0x0"}},
        {Vop::Adds16, {"paddsw xmm0, xmm1"}},
        {Vop::Addu8, {"paddusb xmm0, xmm1"}},
        {Vop::Add32, {"paddd xmm0, xmm1"}},
        {Vop::Addu32,
         {"movdqa xmm2, xmm0", "paddd xmm0, xmm1", "pcmpeqd xmm3, xmm3", "pslld xmm3, 0x1f", "pxor xmm2, xmm3",
          "pxor xmm3, xmm0", "pcmpgtd xmm2, xmm3", "por xmm0, xmm2"}},
        {Vop::Madd16, {"pmaddwd xmm0, xmm1"}},
        {Vop::Sub16, {"psubw xmm0, xmm1"}},
        {Vop::Add8, {"paddb xmm0, xmm1"}},
        {Vop::Eq16, {"pcmpeqw xmm0, xmm1"}},
        {Vop::Zip_Hi16, {"punpckhwd xmm0, xmm1"}},
        {Vop::Adds8, {"paddsb xmm0, xmm1"}},
        {Vop::Subs8, {"psubsb xmm0, xmm1"}},
        {Vop::Subs16, {"psubsw xmm0, xmm1"}},
        {Vop::Addu16, {"paddusw xmm0, xmm1"}},
        {Vop::Subu8, {"psubusb xmm0, xmm1"}},
        {Vop::Subu16, {"psubusw xmm0, xmm1"}},
        {Vop::Subu32,
         {"pcmpeqd xmm3, xmm3", "pslld xmm3, 0x1f", "movdqa xmm2, xmm3", "pxor xmm2, xmm0", "pxor xmm3, xmm1",
          "pcmpgtd xmm2, xmm3", "psubd xmm0, xmm1", "pand xmm0, xmm2"}},
        {Vop::Adds32,
         {"movdqa xmm2, xmm0", "paddd xmm0, xmm1", "pxor xmm1, xmm0", "movdqa xmm3, xmm0", "pxor xmm3, xmm2",
          "pand xmm3, xmm1", "psrad xmm3, 0x1f", "psrad xmm2, 0x1f", "pcmpeqd xmm1, xmm1", "psrld xmm1, 0x1",
          "pxor xmm2, xmm1", "pand xmm2, xmm3", "pandn xmm3, xmm0", "por xmm2, xmm3", "movdqa xmm0, xmm2"}},
        {Vop::Subs32,
         {"movdqa xmm2, xmm0", "psubd xmm0, xmm1", "pxor xmm1, xmm2", "movdqa xmm3, xmm0", "pxor xmm3, xmm2",
          "pand xmm3, xmm1", "psrad xmm3, 0x1f", "psrad xmm2, 0x1f", "pcmpeqd xmm1, xmm1", "psrld xmm1, 0x1",
          "pxor xmm2, xmm1", "pand xmm2, xmm3", "pandn xmm3, xmm0", "por xmm2, xmm3", "movdqa xmm0, xmm2"}},
        {Vop::Gt8, {"pcmpgtb xmm0, xmm1"}},
        {Vop::Eq8, {"pcmpeqb xmm0, xmm1"}},
        {Vop::Max32,
         {"movdqa xmm2, xmm0", "pcmpgtd xmm2, xmm1", "pand xmm0, xmm2", "pandn xmm2, xmm1", "por xmm0, xmm2"}},
        {Vop::Min32,
         {"movdqa xmm2, xmm1", "pcmpgtd xmm2, xmm0", "pand xmm0, xmm2", "pandn xmm2, xmm1", "por xmm0, xmm2"}},
        {Vop::Abs16, {"pxor xmm0, xmm0", "psubsw xmm0, xmm1", "pmaxsw xmm0, xmm1"}},
        {Vop::Abs32,
         {"movdqa xmm2, xmm1", "psrad xmm2, 0x1f", "movdqa xmm0, xmm1", "pxor xmm0, xmm2", "psubd xmm0, xmm2",
          "movdqa xmm2, xmm0", "psrad xmm2, 0x1f", "paddd xmm0, xmm2"}},
        {Vop::Even32, {"shufps xmm0, xmm1, 0x88"}},
        {Vop::Min32p, {"minps xmm0, xmm1"}},
        {Vop::Widen_Lo, {"cvtps2pd xmm0, xmm1"}},
        {Vop::Widen_Hi, {"movhlps xmm0, xmm1", "cvtps2pd xmm0, xmm0"}},
        {Vop::Narrow, {"cvtpd2ps xmm0, xmm0", "cvtpd2ps xmm1, xmm1", "movlhps xmm0, xmm1"}},
        {Vop::Fmul64, {"mulpd xmm0, xmm1"}},
        {Vop::Lt64f, {"cmpltpd xmm0, xmm1"}},
        {Vop::Andf, {"andps xmm0, xmm1"}},
        {Vop::Orf, {"orps xmm0, xmm1"}},
        {Vop::Xorf, {"xorps xmm0, xmm1"}},
    };
    // A map drops a repeated key and cannot notice a missing one, so its size is checked. A new
    // Vop fails here until it has a row.
    ASSERT_EQ(want.size(), size_t(VOP_COUNT));
    for (const auto& [op, lines] : want) {
        EXPECT_EQ(decoded([op](Asm& a) { vec_op(a, op, Vreg::V0, Vreg::V1); }), lines) << vop_name(op);
        // V4 as the destination and V0 as the source: only the register numbers change.
        std::vector<std::string> moved;
        // Each line is taken by value, because the renaming below edits it and the table must stay
        // as it is.
        for (std::string l : lines) {
            // xmm0 is parked as xmmD first, since renaming xmm1 to xmm0 straight away would merge
            // the two. So "paddw xmm0, xmm1" goes through "paddw xmmD, xmm1" and "paddw xmmD,
            // xmm0" to "paddw xmm4, xmm0". Each loop ends because its replacement does not contain
            // the text it searches for.
            for (size_t p; (p = l.find("xmm0")) != std::string::npos;) l.replace(p, 4, "xmmD");
            for (size_t p; (p = l.find("xmm1")) != std::string::npos;) l.replace(p, 4, "xmm0");
            for (size_t p; (p = l.find("xmmD")) != std::string::npos;) l.replace(p, 4, "xmm4");
            moved.push_back(l);
        }
        // The names xmm2 and xmm3 were not renamed, so this also shows that the scratch registers
        // do not move with the operands.
        EXPECT_EQ(decoded([op](Asm& a) { vec_op(a, op, Vreg::V4, Vreg::V0); }), moved) << vop_name(op) << " V4, V0";
    }
}

// The expected lines are whole sequences, so an extra or missing instruction fails a row just as a
// wrong one does.
TEST(VecBytes, CapstoneReadsTheOtherOperations) {
    struct Case {
        const char* name;
        std::function<void(Asm&)> emit;
        std::vector<std::string> lines;
    };
    // The divide row of exact_div_sqrt ends in a range check: the result's exponent less 1 is
    // compared, unsigned, with 0xFE. Exponents 1 to 254 give 0 to 253 and go on; 0 wraps to
    // FFFFFFFF and 255 gives 254, so both take the jae to the label. The sign is worked out in
    // r10d before the jump, so it is ready on either path. r11 is overwritten in both rows, so a
    // value held in C does not survive them.
    const Case cases[] = {
        {"vec_load and store of a named import",
         [](Asm& a) {
             vec_load(a, Vreg::V3, 0x40, "vu.vf");
             // The expected lines have no second mov for this store: the address of vu.vf is still
             // in rdx from the load.
             vec_store(a, 0x50, Vreg::V3, "vu.vf");
         },
         {"mov rdx, [rip+0]:8", "movdqu xmm3, [rdx+64]:16", "movdqu [rdx+80]:16, xmm3"}},
        {"vec_op_field memory forms",
         [](Asm& a) {
             // A one-instruction operation takes the field as its memory operand, and V3 stays
             // unused. 48 less the bias of 120 gives the displacement -72. Such an operand must
             // lie on a 16-byte boundary, unlike that of movdqu.
             vec_op_field(a, Vop::Min32p, Vreg::V0, Vreg::V3, 48, "");
             // An import is reached through its address in rdx, with the plain offset 0x10 and no
             // bias.
             vec_op_field(a, Vop::Xorf, Vreg::V4, Vreg::V3, 0x10, "vu.vf");
             vec_op_field(a, Vop::Add32, Vreg::V1, Vreg::V3, 64, "");
         },
         {"minps xmm0, [rbx-72]:16", "mov rdx, [rip+0]:8", "xorps xmm4, [rdx+16]:16", "paddd xmm1, [rbx-56]:16"}},
        {"vec_op_field of a sequence goes through the scratch register",
         [](Asm& a) { vec_op_field(a, Vop::Abs16, Vreg::V0, Vreg::V4, 48, ""); },
         {"movdqu xmm4, [rbx-72]:16", "pxor xmm0, xmm0", "psubsw xmm0, xmm4", "pmaxsw xmm0, xmm4"}},
        {"vec_mov in place", [](Asm& a) { vec_mov(a, Vreg::V2, Vreg::V2); }, {"movdqa xmm2, xmm2"}},
        {"vec_splat_imp", [](Asm& a) { vec_splat_imp(a, Vreg::V1, "vu.vi", 8); },
         {"mov rdx, [rip+0]:8", "movd xmm1, [rdx+8]:4", "pshufd xmm1, xmm1, 0x0"}},
        {"vec_imp_ldst load", [](Asm& a) { vec_imp_ldst(a, Vreg::V0, "vu.mem", false); },
         {"mov rdx, [rip+0]:8", "movdqu xmm0, [rdx+rax*1+0]:16"}},
        {"shifts",
         [](Asm& a) {
             // vec_shift16 takes no register and works on V0, while vec_shift32 is told which
             // register to shift.
             vec_shift16(a, Alu::Shl, 1);
             vec_shift16(a, Alu::Sar, 15);
             vec_shift32(a, Alu::Shr, Vreg::V4, 31);
         },
         {"psllw xmm0, 0x1", "psraw xmm0, 0xf", "psrld xmm4, 0x1f"}},
        {"exact_div_sqrt div",
         [](Asm& a) { exact_div_sqrt(a, a.exit_label, true); },
         {"movd xmm0, eax", "cvtss2sd xmm2, xmm0", "movd xmm1, r10d", "cvtss2sd xmm3, xmm1", "divsd xmm2, xmm3",
          "xor r10d, eax", "and r10d, 0x80000000", "movabs r11, 0xc800000010000000", "movq rax, xmm2",
          "add rax, r11", "shr rax, 0x1d", "mov r11, rax", "shr r11, 0x17", "and r11d, 0x7ff", "sub r11d, 0x1",
          "cmp r11d, 0xfe", "jae 0", "or eax, r10d"}},
        {"exact_div_sqrt sqrt",
         [](Asm& a) { exact_div_sqrt(a, a.exit_label, false); },
         {"movd xmm0, eax", "cvtss2sd xmm2, xmm0", "sqrtsd xmm2, xmm2", "movabs r11, 0xc800000010000000",
          "movq rax, xmm2", "add rax, r11", "shr rax, 0x1d", "mov r11, rax", "shr r11, 0x17", "sub r11d, 0x1",
          "cmp r11d, 0xfe", "jae 0"}},
        {"float operations on T and C",
         [](Asm& a) {
             // T lives in r13d and C in r11d. The result goes back to the first register named, so
             // T holds the difference when the division below reads it as the divisor.
             float_op(a, Vop::Fsub, Reg::T, Reg::C);
             float_op(a, Vop::Fdiv, Reg::C, Reg::T);
         },
         {"movd xmm0, r13d", "movd xmm1, r11d", "subss xmm0, xmm1", "movd r13d, xmm0", "movd xmm0, r11d",
          "movd xmm1, r13d", "divss xmm0, xmm1", "movd r11d, xmm0"}},
        {"mul_wide unsigned", [](Asm& a) { mul_wide(a, false, 560, 544); },
         {"mul r10d", "mov [rbx+440]:4, eax", "mov [rbx+424]:4, edx"}},
    };
    for (const Case& c : cases) {
        auto lines = decoded(c.emit);
        // Jump targets and RIP displacements are unpatched here.
        for (std::string& l : lines)
            if (l.rfind("jae ", 0) == 0) l = "jae 0";
        EXPECT_EQ(lines, c.lines) << c.name;
    }
}

// After a 64-bit product or quotient rdx no longer holds an import's address.
TEST(VecBytes, WideOperationsForgetTheImportInRdx) {
    Asm a = make();
    func_begin(a, "cpu.state", false, {});
    // Leaves the address of vu.vi in rdx, where a second access would find it.
    imp_load(a, Reg::A, "vu.vi", 0, Width::B32, false);
    // The one-operand multiply puts the high half of the product in edx and so destroys that
    // address; the record of what rdx holds has to be dropped with it.
    mul_wide(a, false, 560, 544);
    const int64_t from = code_pos(a);
    // If the old address were still believed present, this would be one instruction, and it would
    // read through the high half of the product.
    imp_load(a, Reg::A, "vu.vi", 4, Width::B32, false);
    EXPECT_EQ(decode(a, from).size(), 2u);  // the slot load again, then the field
}

// These stops are preconditions of the emitters. EXPECT_DEATH runs the call in a child process and
// matches its error output against the message as a regular expression, so a call that returns, or
// dies with another text, fails its row.
TEST(VecBytes, MisuseStops) {
    // V2 and V3 are refused even where the form needs no scratch register, as with Madd16, a
    // single pmaddwd. Abs16 cannot run in place because it clears its destination before it reads
    // the source. The state offsets 40, 8 and 4 are not multiples of 16, the alignment that memory
    // operands such as that of minps need. Selector 0x04 asks for lane 4, one past the last.
    const std::pair<std::function<void()>, const char*> cases[] = {
        {[] { Asm a = make(); vec_op(a, Vop::Even8, Vreg::V0, Vreg::V2); }, "native: Even8 of V2"},
        {[] { Asm a = make(); vec_op(a, Vop::Max32, Vreg::V3, Vreg::V0); }, "native: vector op of V2 or V3"},
        {[] { Asm a = make(); vec_op(a, Vop::Madd16, Vreg::V0, Vreg::V2); }, "native: vector op of V2 or V3"},
        {[] { Asm a = make(); vec_op(a, Vop::Nor, Vreg::V2, Vreg::V0); }, "native: vector op of V2 or V3"},
        {[] { Asm a = make(); vec_op(a, Vop::Abs16, Vreg::V1, Vreg::V1); }, "native: Abs16 in place"},
        {[] { Asm a = make(); vec_op(a, Vop::Narrow, Vreg::V0, Vreg::V0); }, "native: Narrow in place"},
        {[] { Asm a = make(); vec_op(a, Vop(63), Vreg::V0, Vreg::V1); }, "native: Vop 63 out of range"},
        {[] { Asm a = make(); vec_op(a, Vop::Or, Vreg(5), Vreg::V1); }, "native: Vreg 5 out of range"},
        {[] { Asm a = make(); vec_load(a, Vreg::V0, 40, ""); }, "native: vector state offset"},
        {[] {
             // The offset is refused inside an open function too, with cpu.state named outright.
             Asm a = make();
             func_begin(a, "cpu.state", false, {});
             vec_store(a, 8, Vreg::V0, "cpu.state");
         },
         "native: vector state offset"},
        {[] { Asm a = make(); vec_check(a, 4); }, "native: vector state offset"},
        {[] { Asm a = make(wasm32); vec_check(a, 0); }, "native: vector of a cached field"},
        {[] {
             // Field 0x20 is held in xmm12 in this function, so a store to memory would leave the
             // register with the old value.
             Asm a = make(x64_sysv, true);
             const int32_t c[] = {0x20};
             func_begin(a, "vu.k", false, c);
             vec_store(a, 0x20, Vreg::V0, "");
         },
         "native: a store to a field held in a register"},
        {[] { Asm a = make(); vec_op_field(a, Vop::Narrow, Vreg::V0, Vreg::V1, 0, ""); }, "native: vec_op_field op"},
        {[] { Asm a = make(); vec_op_field(a, Vop::Widen_Lo, Vreg::V0, Vreg::V1, 0, ""); },
         "native: vec_op_field op"},
        {[] { Asm a = make(); vec_shuf32(a, Vreg::V1, Vreg::V1, 0); }, "native: shuffle in place"},
        {[] { Asm a = make(); vec_shuf32(a, Vreg::V1, Vreg::V0, 0x04); }, "native: shuffle lane 4"},
        {[] { Asm a = make(); vec_shift32(a, Alu::Shl, Vreg::V0, 32); }, "native: vector shift count"},
        {[] { Asm a = make(); vec_shift16(a, Alu::Add, 1); }, "native: vector shift kind"},
        {[] {
             // The pin carries an offset of 16, while the access names the plain import;
             // vec_imp_ldst refuses the pair.
             Asm a = make();
             pin_import(a, "vu.mem+16");
             vec_imp_ldst(a, Vreg::V0, "vu.mem", false);
         },
         "native: vec_imp_ldst of a biased pinned import"},
        {[] { Asm a = make(); float_op(a, Vop::Or, Reg::A, Reg::B); }, "native: float_op kind Or"},
    };
    // The message serves twice, as the pattern to match and as the label of a failing row.
    for (const auto& [fn, message] : cases) EXPECT_DEATH(fn(), message) << message;
}
