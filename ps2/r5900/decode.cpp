// Table-driven decoding of R5900 words. The tables follow the published R5900
// opcode maps; the few places where several encodings share one kind (the
// immediate traps, the COP2 macro instructions, the PMFHL/PMTHL and SYNC
// variants, the debug and performance-counter moves) are noted where they are
// built.
#include "ps2/r5900/r5900.h"

#include <array>

namespace ps2::r5900 {

namespace {

using Table64 = std::array<Op, 64>;
using Table32 = std::array<Op, 32>;

template <size_t N, size_t K>
constexpr std::array<Op, N> table_at(const uint8_t (&pos)[K], Op first) {
    std::array<Op, N> t{};
    for (size_t i = 0; i < K; i++) t[pos[i]] = Op(first + i);
    return t;
}

// SPECIAL by funct; the unassigned codes stay INVALID.
constexpr uint8_t SPECIAL_POS[] = {0,  2,  3,  4,  6,  7,  8,  9,  10, 11, 12, 13, 15, 16, 17, 18, 19, 20,
                                   22, 23, 24, 25, 26, 27, 32, 33, 34, 35, 36, 37, 38, 39, 40, 41, 42, 43,
                                   44, 45, 46, 47, 48, 49, 50, 51, 52, 54, 56, 58, 59, 60, 62, 63};
static_assert(sizeof(SPECIAL_POS) == DSRA32 - SLL + 1);
constexpr Table64 SPECIAL = table_at<64>(SPECIAL_POS, SLL);

// Primary opcodes that need no sub-decoder or branch handling.
constexpr Table64 PRIMARY = [] {
    Table64 t{};
    constexpr Op at8[] = {ADDI, ADDIU, SLTI, SLTIU, ANDI, ORI, XORI, LUI};
    for (int i = 0; i < 8; i++) t[8 + i] = at8[i];
    t[24] = DADDI; t[25] = DADDIU; t[26] = LDL; t[27] = LDR; t[30] = LQ; t[31] = SQ;
    for (int i = 0; i < 16; i++) t[32 + i] = Op(LB + i);  // LB .. CACHE
    t[49] = LWC1; t[51] = PREF; t[54] = LQC2; t[55] = LD; t[57] = SWC1; t[62] = SQC2; t[63] = SD;
    return t;
}();

// MMI by funct; 8, 40, 9 and 41 select the MMI0..MMI3 tables by sa.
constexpr uint8_t MMI_POS[] = {0, 1, 4, 16, 17, 18, 19, 24, 25, 26, 27, 32, 33, 48, 49, 52, 54, 55, 60, 62, 63};
static_assert(sizeof(MMI_POS) == PSRAW - MADD + 1);
constexpr Table64 MMI = table_at<64>(MMI_POS, MADD);

constexpr uint8_t MMI0_POS[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 30, 31};
constexpr uint8_t MMI1_POS[] = {1, 2, 3, 4, 5, 6, 7, 10, 16, 17, 18, 20, 21, 22, 24, 25, 26, 27};
constexpr uint8_t MMI2_POS[] = {0, 2, 3, 4, 8, 9, 10, 12, 13, 14, 16, 17, 18, 19, 20, 21, 26, 27, 28, 29, 30, 31};
constexpr uint8_t MMI3_POS[] = {0, 3, 8, 9, 10, 12, 13, 14, 18, 19, 26, 27, 30};
static_assert(sizeof(MMI0_POS) == PPAC5 - PADDW + 1 && sizeof(MMI1_POS) == QFSRV - PABSW + 1);
static_assert(sizeof(MMI2_POS) == PROT3W - PMADDW + 1 && sizeof(MMI3_POS) == PEXCW - PMADDUW + 1);
constexpr Table32 MMI0 = table_at<32>(MMI0_POS, PADDW);
constexpr Table32 MMI1 = table_at<32>(MMI1_POS, PABSW);
constexpr Table32 MMI2 = table_at<32>(MMI2_POS, PMADDW);
constexpr Table32 MMI3 = table_at<32>(MMI3_POS, PMADDUW);

// COP1 S format by funct.
constexpr uint8_t COP1_S_POS[] = {0,  1,  2,  3,  4,  5,  6,  7,  22, 24, 25, 26,
                                  28, 29, 30, 31, 36, 40, 41, 48, 50, 52, 54};
static_assert(sizeof(COP1_S_POS) == C_LE_S - ADD_S + 1);
constexpr Table64 COP1_S = table_at<64>(COP1_S_POS, ADD_S);

void set_branch(Inst& in, Op op, uint32_t target, bool likely, bool link) {
    in.op = op;
    in.flow = Flow::Branch;
    in.target = target;
    in.likely = likely;
    in.link = link;
}

// BC0x, BC1x and BC2x share one shape: rt 0..3 is F, T, FL, TL.
void decode_bc(Inst& in, Op first, uint32_t branch_target) {
    in.flow = Flow::Branch;  // left even for an unknown rt; the last step overrides it
    in.target = branch_target;
    if (in.rt < 4) set_branch(in, Op(first + in.rt), branch_target, in.rt >= 2, false);
}

void decode_cop0(Inst& in, uint32_t branch_target) {
    switch (in.rs) {
    case 0: in.op = MFC0; break;  // the breakpoint and counter moves share this encoding
    case 4: in.op = MTC0; break;
    case 8: decode_bc(in, BC0F, branch_target); break;
    case 16:
        switch (in.funct) {
        case 1: in.op = TLBR; break;
        case 2: in.op = TLBWI; break;
        case 6: in.op = TLBWR; break;
        case 8: in.op = TLBP; break;
        case 24: in.op = ERET; in.flow = Flow::Exception; break;
        case 56: in.op = EI; break;
        case 57: in.op = DI; break;
        default: break;
        }
        break;
    default: break;
    }
}

void decode_cop1(Inst& in, uint32_t branch_target) {
    switch (in.rs) {
    case 0: in.op = MFC1; break;
    case 2: in.op = CFC1; break;
    case 4: in.op = MTC1; break;
    case 6: in.op = CTC1; break;
    case 8: decode_bc(in, BC1F, branch_target); break;
    case 16: in.op = COP1_S[in.funct]; break;
    case 20: if (in.funct == 32) in.op = CVT_S_W; break;
    default: break;
    }
}

void decode_cop2(Inst& in, uint32_t branch_target) {
    switch (in.rs) {
    case 1: in.op = QMFC2; break;  // the interlock bit does not change the kind
    case 2: in.op = CFC2; break;
    case 5: in.op = QMTC2; break;
    case 6: in.op = CTC2; break;
    case 8: decode_bc(in, BC2F, branch_target); break;
    default:
        if (in.rs >= 16) in.op = VU0;  // the vector unit decodes macro-mode words itself
        break;
    }
}

void decode_mmi(Inst& in) {
    switch (in.funct) {
    case 8: in.op = MMI0[in.sa]; break;
    case 40: in.op = MMI1[in.sa]; break;
    case 9: in.op = MMI2[in.sa]; break;
    case 41: in.op = MMI3[in.sa]; break;
    default: in.op = MMI[in.funct]; break;
    }
}

void decode_regimm(Inst& in, uint32_t branch_target) {
    switch (in.rt) {
    case 0: set_branch(in, BLTZ, branch_target, false, false); break;
    case 1: set_branch(in, BGEZ, branch_target, false, false); break;
    case 2: set_branch(in, BLTZL, branch_target, true, false); break;
    case 3: set_branch(in, BGEZL, branch_target, true, false); break;
    case 16: set_branch(in, BLTZAL, branch_target, false, true); break;
    case 17: set_branch(in, BGEZAL, branch_target, false, true); break;
    case 18: set_branch(in, BLTZALL, branch_target, true, true); break;
    case 19: set_branch(in, BGEZALL, branch_target, true, true); break;
    case 24: in.op = MTSAB; break;
    case 25: in.op = MTSAH; break;
    default:
        // TGEI .. TNEI share one kind with rt telling which; the unassigned
        // code 13 is taken as one of them and never traps.
        if (in.rt >= 8 && in.rt <= 14) in.op = TRAPI;
        break;
    }
}

}  // namespace

Inst decode(uint32_t pc, uint32_t word) {
    Inst in{};
    in.pc = pc;
    in.word = word;
    in.rs = uint8_t((word >> 21) & 31);
    in.rt = uint8_t((word >> 16) & 31);
    in.rd = uint8_t((word >> 11) & 31);
    in.sa = uint8_t((word >> 6) & 31);
    in.funct = uint8_t(word & 63);
    in.imm = uint16_t(word);
    const uint32_t branch_target = pc + 4 + uint32_t(imm_signed(in.imm)) * 4;
    // The 256 MiB region is that of the delay slot, not of the jump itself.
    const uint32_t jump_target = ((pc + 4) & 0xF0000000u) | ((word & 0x03FFFFFFu) << 2);

    const uint32_t primary = word >> 26;
    switch (primary) {
    case 0:
        in.op = SPECIAL[in.funct];
        if (in.op == SYSCALL || in.op == BREAK) in.flow = Flow::Exception;
        else if (in.op == JALR) in.flow = Flow::Call_Reg;
        else if (in.op == JR) in.flow = Flow::Jump_Reg;
        break;
    case 1: decode_regimm(in, branch_target); break;
    case 2: in.op = J; in.flow = Flow::Jump; in.target = jump_target; break;
    case 3: in.op = JAL; in.flow = Flow::Call; in.target = jump_target; break;
    case 4: set_branch(in, BEQ, branch_target, false, false); break;
    case 5: set_branch(in, BNE, branch_target, false, false); break;
    case 6: set_branch(in, BLEZ, branch_target, false, false); break;
    case 7: set_branch(in, BGTZ, branch_target, false, false); break;
    case 20: set_branch(in, BEQL, branch_target, true, false); break;
    case 21: set_branch(in, BNEL, branch_target, true, false); break;
    case 22: set_branch(in, BLEZL, branch_target, true, false); break;
    case 23: set_branch(in, BGTZL, branch_target, true, false); break;
    case 16: decode_cop0(in, branch_target); break;
    case 17: decode_cop1(in, branch_target); break;
    case 18: decode_cop2(in, branch_target); break;
    case 28: decode_mmi(in); break;
    default: in.op = PRIMARY[primary]; break;
    }
    if (in.op == INVALID) in.flow = Flow::Invalid;
    return in;
}

const char* op_name(Op op) {
    static constexpr const char* NAMES[] = {
#define R5900_OP_NAME(name) #name,
        R5900_OPS(R5900_OP_NAME)
#undef R5900_OP_NAME
    };
    static_assert(sizeof(NAMES) / sizeof(NAMES[0]) == OP_COUNT);
    return op < OP_COUNT ? NAMES[op] : "?";
}

}  // namespace ps2::r5900
