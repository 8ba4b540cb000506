// The R5900 instruction decoder: one 32-bit word at a known address becomes a
// fixed record naming the instruction kind, its split fields, its control-flow
// class and its branch or jump target. Both programs build it unchanged: the
// preparation tool walks and lowers code with it and the runner's interpreter
// executes from it, and generated code hands Op values to the interpreter, so
// the numbering of Op is a fixed contract between the two.
#pragma once

#include <cstddef>
#include <cstdint>

namespace ps2::r5900 {

// Every instruction kind in its fixed order (the value is the position).
#define R5900_OPS(X) \
    X(INVALID) X(SLL) X(SRL) X(SRA) X(SLLV) X(SRLV) X(SRAV) X(JR) \
    X(JALR) X(MOVZ) X(MOVN) X(SYSCALL) X(BREAK) X(SYNC) X(MFHI) X(MTHI) \
    X(MFLO) X(MTLO) X(DSLLV) X(DSRLV) X(DSRAV) X(MULT) X(MULTU) X(DIV) \
    X(DIVU) X(ADD) X(ADDU) X(SUB) X(SUBU) X(AND) X(OR) X(XOR) \
    X(NOR) X(MFSA) X(MTSA) X(SLT) X(SLTU) X(DADD) X(DADDU) X(DSUB) \
    X(DSUBU) X(TGE) X(TGEU) X(TLT) X(TLTU) X(TEQ) X(TNE) X(DSLL) \
    X(DSRL) X(DSRA) X(DSLL32) X(DSRL32) X(DSRA32) X(BLTZ) X(BGEZ) X(BLTZL) \
    X(BGEZL) X(BLTZAL) X(BGEZAL) X(BLTZALL) X(BGEZALL) X(TRAPI) X(MTSAB) X(MTSAH) \
    X(J) X(JAL) X(BEQ) X(BNE) X(BLEZ) X(BGTZ) X(ADDI) X(ADDIU) \
    X(SLTI) X(SLTIU) X(ANDI) X(ORI) X(XORI) X(LUI) X(BEQL) X(BNEL) \
    X(BLEZL) X(BGTZL) X(DADDI) X(DADDIU) X(LDL) X(LDR) X(LQ) X(SQ) \
    X(LB) X(LH) X(LWL) X(LW) X(LBU) X(LHU) X(LWR) X(LWU) \
    X(SB) X(SH) X(SWL) X(SW) X(SDL) X(SDR) X(SWR) X(CACHE) \
    X(LWC1) X(PREF) X(LQC2) X(LD) X(SWC1) X(SQC2) X(SD) X(MADD) \
    X(MADDU) X(PLZCW) X(MFHI1) X(MTHI1) X(MFLO1) X(MTLO1) X(MULT1) X(MULTU1) \
    X(DIV1) X(DIVU1) X(MADD1) X(MADDU1) X(PMFHL) X(PMTHL) X(PSLLH) X(PSRLH) \
    X(PSRAH) X(PSLLW) X(PSRLW) X(PSRAW) X(PADDW) X(PSUBW) X(PCGTW) X(PMAXW) \
    X(PADDH) X(PSUBH) X(PCGTH) X(PMAXH) X(PADDB) X(PSUBB) X(PCGTB) X(PADDSW) \
    X(PSUBSW) X(PEXTLW) X(PPACW) X(PADDSH) X(PSUBSH) X(PEXTLH) X(PPACH) X(PADDSB) \
    X(PSUBSB) X(PEXTLB) X(PPACB) X(PEXT5) X(PPAC5) X(PABSW) X(PCEQW) X(PMINW) \
    X(PADSBH) X(PABSH) X(PCEQH) X(PMINH) X(PCEQB) X(PADDUW) X(PSUBUW) X(PEXTUW) \
    X(PADDUH) X(PSUBUH) X(PEXTUH) X(PADDUB) X(PSUBUB) X(PEXTUB) X(QFSRV) X(PMADDW) \
    X(PSLLVW) X(PSRLVW) X(PMSUBW) X(PMFHI) X(PMFLO) X(PINTH) X(PMULTW) X(PDIVW) \
    X(PCPYLD) X(PMADDH) X(PHMADH) X(PAND) X(PXOR) X(PMSUBH) X(PHMSBH) X(PEXEH) \
    X(PREVH) X(PMULTH) X(PDIVBW) X(PEXEW) X(PROT3W) X(PMADDUW) X(PSRAVW) X(PMTHI) \
    X(PMTLO) X(PINTEH) X(PMULTUW) X(PDIVUW) X(PCPYUD) X(POR) X(PNOR) X(PEXCH) \
    X(PCPYH) X(PEXCW) X(MFC0) X(MTC0) X(BC0F) X(BC0T) X(BC0FL) X(BC0TL) \
    X(TLBR) X(TLBWI) X(TLBWR) X(TLBP) X(ERET) X(EI) X(DI) X(MFC1) \
    X(CFC1) X(MTC1) X(CTC1) X(BC1F) X(BC1T) X(BC1FL) X(BC1TL) X(ADD_S) \
    X(SUB_S) X(MUL_S) X(DIV_S) X(SQRT_S) X(ABS_S) X(MOV_S) X(NEG_S) X(RSQRT_S) \
    X(ADDA_S) X(SUBA_S) X(MULA_S) X(MADD_S) X(MSUB_S) X(MADDA_S) X(MSUBA_S) X(CVT_W_S) \
    X(MAX_S) X(MIN_S) X(C_F_S) X(C_EQ_S) X(C_LT_S) X(C_LE_S) X(CVT_S_W) X(QMFC2) \
    X(CFC2) X(QMTC2) X(CTC2) X(BC2F) X(BC2T) X(BC2FL) X(BC2TL) X(VU0) \

enum Op : uint16_t {
#define R5900_OP_ENUM(name) name,
    R5900_OPS(R5900_OP_ENUM)
#undef R5900_OP_ENUM
    OP_COUNT
};
static_assert(OP_COUNT == 264);

// The upper-case mnemonic of a kind ("ADD_S" for ADD.S); "?" outside the range.
const char* op_name(Op op);

enum class Flow : uint8_t {
    None = 0,      // falls through (traps and MTSAB/MTSAH too)
    Branch = 1,    // conditional PC-relative branch
    Jump = 2,      // J
    Call = 3,      // JAL
    Jump_Reg = 4,  // JR
    Call_Reg = 5,  // JALR
    Invalid = 6,   // kind INVALID
    Exception = 7, // SYSCALL, BREAK, ERET
};

// The decoded instruction. The bit fields are split for every word whatever
// its kind; consumers pick the operands they need (for COP1 arithmetic fs is
// rd, ft is rt and fd is sa).
struct Inst {
    uint32_t pc;
    uint32_t word;
    Op op;
    Flow flow;
    bool likely;  // branch-likely forms
    bool link;    // REGIMM branch-and-link forms only
    uint8_t rs;   // bits 25-21
    uint8_t rt;   // bits 20-16
    uint8_t rd;   // bits 15-11
    uint8_t sa;   // bits 10-6
    uint8_t funct;  // bits 5-0
    uint16_t imm;   // bits 15-0, not sign-extended
    uint32_t target;  // branch or jump target; 0 when the kind has none
};
static_assert(sizeof(Inst) == 24);
static_assert(offsetof(Inst, op) == 8 && offsetof(Inst, flow) == 10 && offsetof(Inst, likely) == 11);
static_assert(offsetof(Inst, link) == 12 && offsetof(Inst, rs) == 13 && offsetof(Inst, funct) == 17);
static_assert(offsetof(Inst, imm) == 18 && offsetof(Inst, target) == 20);

// Pure function of (pc, word): no state, no memory access, no failure; an
// unknown word gives op INVALID with flow Invalid.
Inst decode(uint32_t pc, uint32_t word);

constexpr int32_t imm_signed(uint16_t imm) { return int32_t(int16_t(imm)); }

}  // namespace ps2::r5900
