// What the interpreter, its call loop and the learned functions share inside
// the interp package: the operand helpers and the common-kind executor that the
// call loop inlines, and the neighbours' procedures it reaches.
#pragma once

#include <cstdint>
#include <cstring>

#include "core/core.h"
#include "ps2/cpu/cpu.h"
#include "ps2/cpu/cpu_calls.h"
#include "ps2/cpu/cpu_arith.h"
#include "ps2/interp/interp_links_internal.h"
#include "ps2/mem/mem.h"
#include "ps2/interp/interp.h"
#include "ps2/r5900/r5900.h"

namespace ps2::interp {

using cpu::Gpr;
using cpu::u128;
using cpu::Interp_Run;
using cpu::Learned_Run;
using r5900::imm_signed;
using r5900::Inst;
using r5900::Op;

inline uint64_t reg64(uint32_t n) { return cpu::gpr(n)->d[0]; }
inline uint32_t reg32(uint32_t n) { return cpu::gpr(n)->w[0]; }
// Writes skip register 0 so that it keeps reading zero.
inline void set64(uint32_t n, uint64_t v) {
    if (n) cpu::gpr(n)->d[0] = v;
}
inline void set32(uint32_t n, uint32_t v) {
    if (n) cpu::gpr(n)->d[0] = cpu::sx32(v);
}

inline uint32_t ea(const Inst& i) { return reg32(i.rs) + uint32_t(imm_signed(i.imm)); }

// The kinds that dominate ordinary code, run without the full executor.
// Returns false, having done nothing, for every other kind. Counts nothing:
// the callers count the instruction once.
__attribute__((always_inline)) inline bool exec_common(const Inst& i) {
    using enum r5900::Op;
    switch (i.op) {
    case SLL: set32(i.rd, reg32(i.rt) << i.sa); return true;
    case SRL: set32(i.rd, reg32(i.rt) >> i.sa); return true;
    case SRA: set32(i.rd, uint32_t(int32_t(reg32(i.rt)) >> i.sa)); return true;
    case ADD:
    case ADDU: set32(i.rd, reg32(i.rs) + reg32(i.rt)); return true;
    case AND: set64(i.rd, reg64(i.rs) & reg64(i.rt)); return true;
    case OR: set64(i.rd, reg64(i.rs) | reg64(i.rt)); return true;
    case SLT: set64(i.rd, int64_t(reg64(i.rs)) < int64_t(reg64(i.rt))); return true;
    case SLTU: set64(i.rd, reg64(i.rs) < reg64(i.rt)); return true;
    case DADD:
    case DADDU: set64(i.rd, reg64(i.rs) + reg64(i.rt)); return true;
    case ADDI:
    case ADDIU: set32(i.rt, reg32(i.rs) + uint32_t(imm_signed(i.imm))); return true;
    case ANDI: set64(i.rt, reg64(i.rs) & i.imm); return true;
    case ORI: set64(i.rt, reg64(i.rs) | i.imm); return true;
    case LUI: set32(i.rt, uint32_t(i.imm) << 16); return true;
    case LB:
        if (i.rt) set64(i.rt, uint64_t(int64_t(int8_t(mem::rd8(ea(i))))));
        return true;
    case LBU:
        if (i.rt) set64(i.rt, mem::rd8(ea(i)));
        return true;
    case LHU:
        if (i.rt) set64(i.rt, mem::rd16(ea(i)));
        return true;
    case LW:
        if (i.rt) set32(i.rt, mem::rd32(ea(i)));
        return true;
    case LD:
        if (i.rt) set64(i.rt, mem::rd64(ea(i)));
        return true;
    case LQ:
        if (i.rt) cpu::gpr(i.rt)->q = mem::rd128(ea(i));
        return true;
    case SB: mem::wr8(ea(i), uint8_t(reg32(i.rt))); return true;
    case SW: mem::wr32(ea(i), reg32(i.rt)); return true;
    case SD: mem::wr64(ea(i), reg64(i.rt)); return true;
    case SQ: {
        Gpr v{};
        if (i.rt) v = *cpu::gpr(i.rt);
        mem::wr128(ea(i), &v);
        return true;
    }
    default: return false;
    }
}

}  // namespace ps2::interp
