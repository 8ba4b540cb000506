// What the VU lowering files share: the x86-64 SSE2 writers on xmm0-xmm5
// (the vector routines need one scratch register more than the assembler's
// five Vregs, and xmm5 is as volatile as they are), the offsets of the Vu
// record and of vu.k, and the entry points of the routines that the upper
// and lower lowerings call in each other.
#pragma once

#include <cstdint>
#include <string_view>

#include "recomp/native/native_x64.h"
#include "recomp/vu/vu.h"

namespace recomp::vu {

using native::Asm;
using native::Reg;

// Offsets in the Vu record.
constexpr int32_t VU_ACC = 544, VU_Q = 560, VU_P = 564, VU_I = 568, VU_R = 572, VU_CLIP = 576, VU_STATUS = 580,
                  VU_MAC = 584, VU_Q_NEXT = 624, VU_Q_AT = 628, VU_P_NEXT = 632, VU_P_AT = 636, VU_Q_FLAGS = 640,
                  VU_PEND = 644;
constexpr int32_t vf_off(uint32_t n) { return int32_t(16 * (n & 31)); }
constexpr int32_t vi_off(uint32_t n) { return int32_t(512 + 2 * (n & 15)); }
constexpr uint32_t PEND_Q = 1, PEND_QFLAGS = 2, PEND_P = 4;

// Entries of vu.k.
constexpr int32_t K_EXP = 0, K_SIGN = 16, K_MAX = 32, K_MAG = 48, K_ZERO = 64, K_LANES = 80, K_ITOF = 336,
                  K_FTOI = 384, K_FTOI_MAX = 432, K_NORMAL = 448, K_23 = 464, K_ONE = 480, K_TRUNC = 496,
                  K_MAG64 = 512, K_TINY64 = 528, K_ITOF_BIAS = 544, K_ITOF_EXACT = 560;
constexpr int32_t k_lanes(uint32_t dest) { return K_LANES + 16 * int32_t(dest & 15); }
constexpr std::string_view K = "vu.k";

// Where one lowering emits: the unit, and whether it is a COP2 macro
// instruction of EE code (which completes everything in flight after each
// instruction, as the interpreter's macro step does).
struct Ctx {
    uint32_t unit;
    bool cop2;
    int32_t pc;  // the pair's byte address, or -1
    std::string_view vf;  // the unit's Vf import
};
Ctx ctx_of(uint32_t unit, bool cop2, int32_t pc);

// The register that addresses a field of the import: the function's own
// state register when the import is its state, else the import's.
int field_reg(Asm& a, std::string_view name);
// 16- and 32-bit fields of an import, as imp_load and imp_store, but through
// the function's state register when the import is the function's state
// (the unit's record in a micro program's function), so that the import
// register keeps vu.k.
void rec_load(Asm& a, Reg r, std::string_view name, int32_t offset, native::Width width, bool is_signed);
void rec_store(Asm& a, std::string_view name, Reg r, int32_t offset, native::Width width);

// ---------------------------------------------------------------------------
// SSE2 writers. Register numbers are xmm numbers; GPRs by x86-64 number.

/* [prefix] op xmm_d, xmm_s */
void xr(Asm& a, int prefix, int opcode, int d, int s);
/* [prefix] op xmm_d, [import + offset] */
void xm(Asm& a, int prefix, int opcode, int d, std::string_view name, int32_t offset);
/* [prefix] op xmm_d, imm8 (shift group digit) */
void xshift(Asm& a, int digit, int d, uint8_t count);
/* pshufd d, s, imm */
void xshuf(Asm& a, int d, int s, uint8_t imm);
/* pshufd d, [import + offset], imm */
void xshuf_m(Asm& a, int d, std::string_view name, int32_t offset, uint8_t imm);
void xmov(Asm& a, int d, int s);
void xload(Asm& a, int d, std::string_view name, int32_t offset);
void xstore(Asm& a, std::string_view name, int32_t offset, int s);
/* movd xmm, r32 and movd r32, xmm */
void xfrom_gpr(Asm& a, int d, Reg r);
void xto_gpr(Asm& a, Reg r, int s);
/* movmskps r32, xmm */
void xmask(Asm& a, Reg r, int s);
// On arm64: a 32-bit cell of an import ANDed (and_or 0x12000000) or ORed
// (0x32000000) with a logical immediate.
void arm_cell_logical(Asm& a, std::string_view name, uint32_t and_or, uint32_t value);

// Opcodes that the routines use (all 66-prefixed integer forms unless said).
constexpr int PAND = 0x0FDB, PANDN = 0x0FDF, POR = 0x0FEB, PXOR = 0x0FEF, PCMPGTD = 0x0F66, PCMPEQD = 0x0F76,
              PADDD = 0x0FFE, PSUBD = 0x0FFA, PUNPCKLDQ = 0x0F62, PUNPCKHDQ = 0x0F6A;
constexpr int PSRL = 2, PSRA = 4, PSLL = 6;

// ---------------------------------------------------------------------------
// Vector routines (registers xmm0-xmm5).

// Clamps xmm va in place: magnitudes above 0x7F7FFFFF become it, denormals
// zero, signs kept; vb, vc, vd are temporaries.
void clamp_vec(Asm& a, int va, int vb, int vc, int vd);
// xmm0 = xmm0 * xmm1 by the console's multiply; xmm1-xmm5 are overwritten.
void fmul_exact(Asm& a);
// xmm0 = xmm0 + xmm1 by the console's add (xmm0 wins ties for the larger
// operand); xmm1-xmm5 are overwritten.
void add_cut(Asm& a);
// The same for code that runs toward zero with flush to zero, on clamped
// operands; xmm1-xmm5 are overwritten.
void add_cut_rtz(Asm& a);
// Whether the code being emitted runs with MXCSR 0xFFC0 (a round-toward-
// zero function outside its near regions).
bool toward_zero(const Asm& a);
// Stores xmm0 into import + offset under dest; xmm2 is a temporary.
void vf_store_masked(Asm& a, std::string_view name, int32_t offset, uint32_t dest);
// A = the 32-bit float in A divided by B (code 0x38), the square root of
// B's magnitude (0x39) or A by that root (0x3A), with both clamped first
// and the quotient clamped; xmm0-xmm4 and C are overwritten.
void float_op_clamped(Asm& a, uint32_t code);
// vu.status_stale loses its low four bits (they are computed now).
void status_stale_clear(Asm& a);

// ---------------------------------------------------------------------------
// The lower forms that the upper lowering hands on.

// IADD, ISUB, IADDI, IAND, IOR, VCALLMS and VCALLMSR (first-table codes).
bool int_alu(Asm& a, const Ctx& c, uint32_t word);
// ILWR and ISWR (second-table codes 0x3E, 0x3F).
bool int_mem_reg(Asm& a, const Ctx& c, uint32_t word, uint32_t code);
// LQI, SQI, LQD, SQD (second-table codes 0x34-0x37).
bool vec_mem_step(Asm& a, const Ctx& c, uint32_t word, uint32_t code);
// DIV, SQRT, RSQRT: the result into q_next (and Q at once for COP2), the
// flag bits into q_flags.
bool div_op(Asm& a, const Ctx& c, uint32_t word, uint32_t code);
// The upper lowering with an explicit context (the lower forms MOVE, MR32,
// MFIR, MTIR, WAITQ and the memory steps of micro programs come here too).
bool upper(Asm& a, const Ctx& c, uint32_t word, int32_t work, uint8_t* known, bool stale);
// What the interpreter's macro step does after every COP2 instruction: the
// results in flight are completed (the Q flags into status, Q, P).
void commit_pending(Asm& a, std::string_view vf);
// The same, out of line behind a test of the pending bits.
void commit_check(Asm& a);
// COP2 macro instructions count as a change for the idle-loop probe.
void spin_dirty(Asm& a);

}  // namespace recomp::vu
