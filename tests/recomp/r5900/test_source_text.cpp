// The source text of single instructions: the texts the generator must give
// for the edge cases of each kind, and every kind with edge fields, and the
// packages of the guest programs, through the host compiler under
// -Wall -Wextra -Werror.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "enc.h"
#include "harness.h"
#include "recomp/r5900/emit_internal.h"
#include "recomp/r5900/r5900_gen.h"

using namespace enc;
using recomp::r5900::Lines;
namespace r5 = ps2::r5900;

namespace {

// Decodes at the fixed pc 0x00100040, which is why the trap and bad_insn texts below carry that
// address. The optional flag receives emit_op's return value, which is true when the instruction
// falls back to a runtime call.
Lines text_of(uint32_t word, bool* fallback = nullptr) {
    Lines out;
    const bool f = recomp::r5900::emit_op(r5::decode(0x00100040, word), out);
    if (fallback) *fallback = f;
    return out;
}

// The separator is the one the expected texts use, so lines "a" and "b" give "a | b". An
// instruction that emits no lines gives the empty string.
std::string joined(const Lines& lines) {
    std::string s;
    for (const std::string& l : lines) s += (s.empty() ? "" : " | ") + l;
    return s;
}

// Major opcode 18 with the low 11 bits zero, so the interlock bit is clear. In the cases here rs
// picks the transfer: 1 QMFC2, 2 CFC2, 5 QMTC2, 6 CTC2. For example cop2(6, 5, 17) is 0x48C58800.
constexpr uint32_t cop2(uint32_t rs, uint32_t rt, uint32_t rd) { return 0x48000000u | rs << 21 | rt << 16 | rd << 11; }

// A package that holds the helpers and one procedure with the given lines.
std::string package_with(const Lines& body) {
    recomp::r5900::Source_Out s;
    s.runtime = "lw:ps2";
    recomp::mips::U32_Set labels;
    // The record keeps a pointer to this local set, so the set has to live until
    // source_package_end has returned.
    s.module_labels = &labels;
    recomp::r5900::source_package_begin(s, 0, {});
    // The emitted texts name the Cpu record c, so the procedure binds that name before the first
    // of them.
    s.text += "ZL_MS_ABI void kinds() {\n\tauto& c = cpu::state;\n";
    // Each entry gets its own braces, so that locals such as t and s declared by one instruction
    // do not clash with those of the next.
    for (const std::string& l : body) s.text += "\t{" + l + "}\n";
    s.text += "}\n";
    recomp::r5900::source_package_end(s, 0);
    return s.text;
}

std::string write_temp(const std::string& dir, const std::string& name, const std::string& text) {
    const std::string path = dir + "/" + name;
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before its path reaches the compiler.
    std::ofstream(path) << text;
    return path;
}

// Tests the numeric value of the flow field, so renumbering that enumeration changes which words
// the sweep skips. It must catch every transfer, because emit_op ends the process when given one.
bool is_transfer(const r5::Inst& i) { return uint8_t(i.flow) >= 1 && uint8_t(i.flow) <= 5; }

}  // namespace

TEST(Source_Text, edge_cases_give_the_expected_text) {
    struct Case {
        const char* what;
        uint32_t word;
        const char* text;  // lines joined by " | "
    };
    // The texts are compared exactly, slot numbers included: guest registers 4, 5 and 6 keep their
    // numbers, while sp (29) lives in slot 0. Shift amounts are reduced to the lane width, so
    // PSLLH by 17 shifts by 17 & 15 = 1. Count is kept as a difference from the cycle counter:
    // writing 5 at cycle 100 stores 95, and a read at cycle 130 gives 130 - 95 = 35.
    const Case cases[] = {
        {"NOP", 0, ""},
        {"SLL into r0", R(0, 5, 0, 3, 0), ""},
        {"ADDIU -1 from r0", addiu(4, 0, -1), "c.r.slot[4].d[0] = 0xffffffffffffffff;"},
        {"ADDIU -1 from r5", addiu(4, 5, -1), "c.r.slot[4].d[0] = sx32(u32(c.r.slot[5].d[0]) + 0xffffffff);"},
        {"LUI 0x8000", lui(4, 0x8000), "c.r.slot[4].d[0] = 0xffffffff80000000;"},
        {"LW at -8 from sp", lw(4, -8, 29), "c.r.slot[4].d[0] = sx32(rd32(u32(c.r.slot[0].d[0]) - 0x8));"},
        {"LW at -32768", lw(4, -32768, 5), "c.r.slot[4].d[0] = sx32(rd32(u32(c.r.slot[5].d[0]) - 0x8000));"},
        {"LW at 0x40 from r0", lw(4, 0x40, 0), "c.r.slot[4].d[0] = sx32(rd32(0x00000040));"},
        {"LW into r0", lw(0, 0x40, 5), ""},
        {"MADD1",
         MMI(5, 6, 4, 0, 32),
         "mulw(((c.hi.d[1] << 32) | (c.lo.d[1] & 0xffffffff)) + u64(i64(i32(u32(c.r.slot[5].d[0]))) * "
         "i64(i32(u32(c.r.slot[6].d[0])))), 1); | c.r.slot[4].d[0] = c.lo.d[1];"},
        {"TRAPI rt 13", I(1, 5, 13, 0), ""},
        {"TEQI -1", I(1, 5, 12, 0xFFFF), "if (c.r.slot[5].d[0] == u64(0xffffffffffffffff)) {cpu::trap(0x00100040);}"},
        {"TGEI -32768", I(1, 5, 8, 0x8000), "if (i64(c.r.slot[5].d[0]) >= i64(-32768)) {cpu::trap(0x00100040);}"},
        {"TGE of a register with itself", R(5, 5, 0, 0, 48), "cpu::trap(0x00100040);"},
        {"TNE of a register with itself", R(5, 5, 0, 0, 54), ""},
        {"TGEIU of 0", I(1, 5, 9, 0), "cpu::trap(0x00100040);"},
        {"TLTU of r0", R(5, 0, 0, 0, 51), ""},
        // The COP2 transfers and Count mark a change for the idle-loop probe.
        {"CTC2 to 17", cop2(6, 5, 17), "cpu::spin_dirty |= 1;"},
        {"CTC2 to 31", cop2(6, 5, 31), "cpu::spin_dirty |= 1; | vu::vu0_ctrl_write(31, u32(c.r.slot[5].d[0]));"},
        {"CTC2 to 20", cop2(6, 5, 20), "cpu::spin_dirty |= 1; | vu::vu0.r = u32(c.r.slot[5].d[0]) & 0x7fffff;"},
        {"CFC2 from 23", cop2(2, 5, 23), "cpu::spin_dirty |= 1; | c.r.slot[5].d[0] = sx32(u32(0));"},
        {"CFC2 from 21", cop2(2, 5, 21),
         "cpu::spin_dirty |= 1; | c.r.slot[5].d[0] = sx32(std::bit_cast<u32>(vu::vu0.i));"},
        {"CFC2 into r0", cop2(2, 0, 21), ""},
        {"MFC0 PRId", mfc0(4, 15), "c.r.slot[4].d[0] = sx32(u32(0x2e20));"},
        {"MTC0 Count", mtc0(5, 9), "c.cop0[9] = u32(c.cycles) - u32(c.r.slot[5].d[0]); cpu::spin_dirty |= 1;"},
        {"MFC0 Count", mfc0(4, 9), "cpu::spin_dirty |= 1; c.r.slot[4].d[0] = sx32(u32(c.cycles) - c.cop0[9]);"},
        {"ERET", 0x42000018, "if ((c.cop0[12] & 4) != 0) {c.cop0[12] &= ~4u;} else {c.cop0[12] &= ~2u;}"},
        {"XOR", R(5, 6, 4, 0, 38), "c.r.slot[4].d[0] = c.r.slot[5].d[0] ^ c.r.slot[6].d[0];"},
        {"SLT of a register with itself", R(5, 5, 4, 0, 42), "c.r.slot[4].d[0] = 0;"},
        {"SLTIU of 0", I(11, 5, 4, 0), "c.r.slot[4].d[0] = 0;"},
        {"SQ of r0", I(31, 5, 0, 16), "wr128(u32(c.r.slot[5].d[0]) + 0x10, u128(0));"},
        {"LQC2 into vf0", I(54, 5, 0, 16), "(void)rd128(u32(c.r.slot[5].d[0]) + 0x10);"},
        {"QMTC2 into vf0", cop2(5, 4, 0), ""},
        {"NEG.S", 0x46000007u | 3u << 11 | 2u << 6, "c.f[2].u = c.f[3].u ^ 0x80000000;"},
        {"C.F.S", 0x46000030u, "c.fcr31 &= ~u32(0x800000);"},
        {"PSLLH sa 17", MMI(0, 5, 4, 17, 52),
         "{const auto t = c.r.slot[5]; c.r.slot[4].vuh = intrinsics::simd_shl(t.vuh, u16x8{1, 1, 1, 1, 1, 1, 1, 1});}"},
        {"PEXTLW", MMI(5, 6, 4, 18, 8),
         "{const auto s = c.r.slot[5], t = c.r.slot[6]; c.r.slot[4].vw = __builtin_shufflevector(t.vw, s.vw, 0, 4, 1, 5);}"},
        {"PCGTH", MMI(5, 6, 4, 6, 8),
         "{const auto s = c.r.slot[5], t = c.r.slot[6]; c.r.slot[4].vuh = intrinsics::simd_lanes_gt(s.vh, t.vh);}"},
        {"PMFHL sa 1", MMI(0, 0, 4, 1, 48),
         "c.r.slot[4].vw = u32x4{c.lo.w[1], c.hi.w[1], c.lo.w[3], c.hi.w[3]};"},
        {"PMFHL sa 3", MMI(0, 0, 4, 3, 48), "cpu::pmfhl(4, 3);"},
        {"PMADDW into r0", MMI(5, 6, 0, 0, 9), "cpu::pmaddw(0, 5, 6);"},
        {"PADDW into r0", MMI(5, 6, 0, 0, 8), ""},
        {"MTSAB 0x13 from r0", I(1, 0, 24, 0x13), "c.sa = ((u32(0) ^ 3) & 15) * 8;"},
    };
    // A mismatch is reported under the case's name and the loop goes on, so one run shows every
    // text that changed.
    for (const Case& c : cases) EXPECT_EQ(joined(text_of(c.word)), c.text) << c.what;

    // PHMADH into r0 still updates HI and LO and stores no sum.
    const std::string phmadh0 = joined(text_of(MMI(5, 6, 0, 17, 9)));
    EXPECT_NE(phmadh0.find("h->w[k | 1] = a;"), std::string::npos) << phmadh0;
    // The absence of a vector store means something only because the same word with destination 4
    // must contain one, which the next check confirms.
    EXPECT_EQ(phmadh0.find(".vw ="), std::string::npos) << phmadh0;
    EXPECT_NE(joined(text_of(MMI(5, 6, 4, 17, 9))).find("c.r.slot[4].vw ="), std::string::npos);
}

// A condition known from the register numbers alone folds to a constant: a register equals itself,
// and r0 >= 0 holds. The others compare the whole low doubleword, cast to i64 where the sign
// decides. The COP1 branch tests bit 0x800000 of fcr31, the bit that C.F.S clears.
TEST(Source_Text, branch_conditions) {
    const struct {
        uint32_t word;
        const char* cond;
    } cases[] = {
        {branch(4, 0x100040, 5, 5, 0x100080), "true"},                 // BEQ of a register with itself
        {regimm(0x100040, 1, 0, 0x100080), "true"},                    // BGEZ of r0
        {branch(5, 0x100040, 5, 5, 0x100080), "false"},                // BNE of a register with itself
        {branch(4, 0x100040, 5, 0, 0x100080), "c.r.slot[5].d[0] == u64(0)"},
        {regimm(0x100040, 0, 29, 0x100080), "i64(c.r.slot[0].d[0]) < 0"},
        {bc1(0x100040, false, true, 0x100080), "(c.fcr31 & 0x800000) == 0"},
        {0x41000010u, "ps2::bc_cond(0x41000010) != 0"},                // BC0F
    };
    for (const auto& c : cases)
        EXPECT_EQ(recomp::r5900::branch_condition(r5::decode(0x100040, c.word)), c.cond) << std::hex << c.word;
}

// A fallback still yields text, namely the runtime call, so the return value is what tells it from
// inline code. The flag is written on each call, and the ADDIU after two fallbacks must turn it
// back to false.
TEST(Source_Text, fallbacks_are_counted_by_kind) {
    bool fallback = false;
    EXPECT_EQ(joined(text_of(0x4C000000u, &fallback)), "cpu::bad_insn(0x00100040, 0x4c000000);");
    EXPECT_TRUE(fallback);
    EXPECT_EQ(joined(text_of(0x4A00043Cu, &fallback)), "vu::vu0_macro(0x4a00043c);");  // VRNEXT
    EXPECT_TRUE(fallback);
    EXPECT_EQ(joined(text_of(addiu(4, 5, 1), &fallback)).empty(), false);
    EXPECT_FALSE(fallback);

    // The tally is keyed by the kind's name, so two words of one kind share an entry that reaches
    // 2.
    recomp::r5900::Tally t;
    recomp::r5900::count_slow(t, r5::decode(0, 0x4C000000u));
    recomp::r5900::count_slow(t, r5::decode(0, 0x4C000000u));
    EXPECT_EQ(t["INVALID"], 2);
}

TEST(Source_Text, a_control_transfer_or_an_mmi_kind_in_the_wrong_place_stops) {
    Lines out;
    // EXPECT_EXIT runs the statement in a child process, so the exit with code 1 does not end the
    // test run. The message is matched against what the child wrote to stderr.
    EXPECT_EXIT(recomp::r5900::emit_op(r5::decode(0, jr(31)), out), testing::ExitedWithCode(1),
                "control transfer in emit_op");
}

// Every kind that reaches the text, with destination 0, equal sources, the
// extreme immediates, shift amounts 0 and 31, every trap, every COP1 format
// and every COP2 control register, in one procedure.
TEST(Source_Text, every_kind_with_edge_fields_compiles) {
    std::vector<uint32_t> words;
    // Each row is rs, rt, rd and the shift amount. Under an opcode with an immediate, rd, the
    // shift amount and the low six bits together form that immediate instead.
    const uint32_t fields[][4] = {{0, 0, 0, 0},  {5, 5, 0, 31}, {0, 7, 4, 0},  {29, 31, 31, 16},
                                  {31, 9, 16, 1}, {16, 16, 8, 31}, {5, 6, 4, 17}, {6, 0, 9, 2}};
    // Every opcode with every function field and all eight rows, 64 * 64 * 8 = 32768 words.
    // Encodings that mean nothing are kept too, since they must also give text that compiles.
    for (uint32_t op = 0; op < 64; op++)
        for (uint32_t low = 0; low < 64; low++)
            for (const auto& f : fields) words.push_back(op << 26 | f[0] << 21 | f[1] << 16 | f[2] << 11 | f[3] << 6 | low);
    // For opcode 1 the rt field selects the kind, so all 32 values are walked, the immediate traps
    // among them.
    for (uint32_t rt = 0; rt < 32; rt++)
        for (uint32_t imm : {0u, 1u, 0x7FFFu, 0x8000u, 0xFFFFu}) words.push_back(I(1, 5, rt, imm));
    // Each immediate is paired with source r5 and with source r0, because r0 is folded into a
    // constant and so takes another path in the text.
    for (uint32_t op : {8u, 9u, 10u, 11u, 12u, 13u, 14u, 15u, 24u, 25u, 35u, 43u})
        for (uint32_t imm : {0u, 0x7FFFu, 0x8000u, 0xFFFFu}) words.push_back(I(op, 5, 4, imm)), words.push_back(I(op, 0, 4, imm));
    for (uint32_t rs = 0; rs < 32; rs++)
        for (uint32_t funct = 0; funct < 64; funct++) {
            // Here rs selects the COP1 format or transfer, with distinct registers 2, 3 and 4 in
            // the other fields.
            words.push_back(0x44000000u | rs << 21 | 2u << 16 | 3u << 11 | 4u << 6 | funct);
            // The COP0 words use rd 9, Count, whose moves have texts of their own.
            words.push_back(0x40000000u | rs << 21 | 5u << 16 | 9u << 11 | funct);
        }
    for (uint32_t rd = 0; rd < 32; rd++)
        for (uint32_t rs : {1u, 2u, 5u, 6u}) words.push_back(cop2(rs, 5, rd)), words.push_back(cop2(rs, 0, rd));
    // Under these function fields the shift field selects the operation, so all 32 values are
    // needed. Destination 0 is added because some kinds drop their text there while others, such
    // as PMADDW, still update HI and LO.
    for (uint32_t funct : {8u, 9u, 40u, 41u, 48u})
        for (uint32_t sa = 0; sa < 32; sa++) words.push_back(MMI(5, 6, 4, sa, funct)), words.push_back(MMI(5, 6, 0, sa, funct));

    Lines body;
    std::set<int> seen;
    for (uint32_t w : words) {
        const r5::Inst i = r5::decode(0x00100040, w);
        if (is_transfer(i)) continue;
        // Records the decoded kind and not the text, so a kind that emits nothing for these fields
        // still counts as reached.
        seen.insert(int(i.op));
        Lines lines;
        recomp::r5900::emit_op(i, lines);
        std::string joined_lines;
        for (const std::string& l : lines) joined_lines += l + " ";
        // All lines of one instruction go in as a single entry and so share one pair of braces in
        // package_with; a local declared by one line stays visible to the next.
        body.push_back(joined_lines);
    }
    // The table reaches every kind that is not a control transfer.
    for (int op = 0; op < int(r5::OP_COUNT); op++) {
        const r5::Op k = r5::Op(op);
        // Names the transfers by kind, independently of the flow field used by is_transfer. The
        // ranges rely on the order of the Op enumeration: a kind inserted inside one of them is
        // taken for a transfer and its absence goes unreported.
        const bool transfer = (k >= r5::BLTZ && k <= r5::BGEZALL) || k == r5::JR || k == r5::JALR || k == r5::J ||
                              k == r5::JAL || (k >= r5::BEQ && k <= r5::BGTZ) || (k >= r5::BEQL && k <= r5::BGTZL) ||
                              (k >= r5::BC0F && k <= r5::BC0TL) || (k >= r5::BC1F && k <= r5::BC1TL) ||
                              (k >= r5::BC2F && k <= r5::BC2TL);
        if (!transfer) {
            EXPECT_TRUE(seen.count(op)) << r5::op_name(k) << " is not in the table";
        }
    }
    const std::string dir = harness::temp_dir("kinds");
    const std::string path = write_temp(dir, "code.cpp", package_with(body));
    // An empty string means that the compiler accepted the file without a warning; otherwise the
    // result holds its output. The check does not return on failure, so the folder is still
    // removed.
    EXPECT_EQ(harness::syntax_check({path}), "");
    std::filesystem::remove_all(dir);
}

// The packages and the all file of the guest programs.
TEST(Source_Text, the_guest_programs_compile) {
    for (const char* name : {"native_shapes", "cop1_mmi", "decode_corpus", "bench_kernel0", "bench_kernel1",
                             "bench_kernel2", "bench_kernel3", "bench_kernel4", "bench_kernel5"}) {
        SCOPED_TRACE(name);
        // A fresh folder for each program keeps one program's packages out of the next one's file
        // list.
        const std::string dir = harness::temp_dir("guest");
        recomp::mips::Gen_Run run{"test", {{"exe", core::fmt("%s/guest/%s.elf", ZL_BUILD_DIR, name)},
                                           {"out", dir}, {"quiet", "true"}}};
        recomp::r5900::generate(run);
        std::vector<std::string> files{dir + "/all.cpp"};
        // Each package is a subfolder with its own code.cpp; plain files beside them are passed
        // over.
        for (const auto& e : std::filesystem::directory_iterator(dir))
            if (e.is_directory()) files.push_back(e.path().string() + "/code.cpp");
        // all.cpp is always in the list, so at least two files means that the generator wrote a
        // package. Without this an empty result could pass the compile check.
        EXPECT_GE(files.size(), 2u);
        EXPECT_EQ(harness::syntax_check(files), "");
        std::filesystem::remove_all(dir);
    }
}
