// The GS register state and the GIF's intake: register writes, PACKED
// decoding, the Q value, IMAGE data, and the three registers that act on the
// EE side at once (SIGNAL, FINISH, LABEL) with the GS interrupt. With the GS
// thread the intake only queues work; SIGNAL, FINISH and LABEL still take
// effect here, on the emulation thread, so the EE sees CSR, SIGLBLID and the
// interrupt at the moment of the write.
#include <cstring>

#include "core/core.h"
#include "ps2/cpu/cpu_calls.h"
#include "ps2/gs/gs.h"
#include "ps2/gs/gs_internal.h"
#include "ps2/mem/mem_hw.h"

namespace ps2::gs {

State state;
uint64_t gs_gen = 1;

namespace {

void csr_raise(uint32_t bit) {
    mem::gs_csr |= bit;
    if (cpu::debug_level == 2) core::eprintf_line("gs: raise %x imr %x", bit, mem::gs_imr);
    if (!(mem::gs_imr & (bit << 8))) mem::intc_raise(mem::INTC_GS);
}

uint64_t id_merge(uint64_t old, uint64_t value) {
    uint64_t id = value & 0xFFFFFFFF, mask = value >> 32;
    return (old & ~mask) | (id & mask);
}

// The part of a register write that belongs to the EE side.
void ee_side(uint8_t reg, uint64_t value) {
    if (reg == REG_LABEL) {
        uint64_t lbl = id_merge(state.siglbl >> 32, value);
        state.siglbl = (state.siglbl & 0xFFFFFFFF) | (lbl << 32);
    } else if (reg == REG_FINISH) {
        csr_raise(2);
    } else if (reg == REG_SIGNAL) {
        uint64_t sig = id_merge(state.siglbl & 0xFFFFFFFF, value);
        state.siglbl = (state.siglbl & ~0xFFFFFFFFull) | sig;
        csr_raise(1);
    }
}


uint32_t q_bits() {
    uint32_t q;
    std::memcpy(&q, &state.q, 4);
    return q;
}

}  // namespace

bool gs_packed_queued() { return gst_on && cpu::debug_level != 3; }

void gs_reg_write(uint8_t reg, uint64_t value) {
    if (reg >= GS_REGS) return;
    if (cpu::debug_level == 3) core::eprintf_line("gs: %02x = %016x", reg, value);
    if (gst_on)
        gst_write(reg, value);
    else
        gs_reg_store(reg, value);
    ee_side(reg, value);
}

Packed_Reg packed_decode(uint8_t desc, uint64_t lo, uint64_t hi) {
    switch (desc & 0xF) {
    case 0x0: return {0x00, lo & 0x7FF, true};
    case 0x1:
        return {0x01, bits(lo, 0, 8) | bits(lo, 32, 8) << 8 | bits(hi, 0, 8) << 16 | bits(hi, 32, 8) << 24 |
                          uint64_t(q_bits()) << 32,
                true};
    case 0x2: {
        uint32_t q = uint32_t(hi);
        std::memcpy(&state.q, &q, 4);
        return {0x02, lo, true};
    }
    case 0x3: return {0x03, bits(lo, 0, 14) | bits(lo, 32, 14) << 16, true};
    case 0x4:
        return {uint8_t((hi >> 47) & 1 ? 0x0C : 0x04),
                bits(lo, 0, 16) | bits(lo, 32, 16) << 16 | bits(hi, 4, 24) << 32 | bits(hi, 36, 8) << 56, true};
    case 0x5:
        return {uint8_t((hi >> 47) & 1 ? 0x0D : 0x05), bits(lo, 0, 16) | bits(lo, 32, 16) << 16 | bits(hi, 0, 32) << 32,
                true};
    case 0xA: return {0x0A, bits(hi, 36, 8) << 56, true};
    case 0xE: return {uint8_t(hi & 0xFF), lo, true};
    case 0xF: return {0, 0, false};
    default: return {uint8_t(desc & 0xF), lo, true};
    }
}

bool gs_packed_write(uint64_t regs, uint32_t nreg, uint32_t start, std::span<const uint8_t> data) {
    if (!gs_packed_queued()) return false;
    if (nreg == 0 || nreg > 16) nreg = 16;
    start %= nreg;
    gst_packed(regs, nreg, start, data);
    uint32_t ad = 0;
    for (uint32_t i = 0; i < nreg && i < 16; i++)
        if (((regs >> (4 * i)) & 0xF) == 0xE) ad |= 1u << i;
    size_t qwords = data.size() / 16;
    if (ad == 0 || qwords == 0) return true;
    uint32_t slot = start;
    for (size_t k = 0; k < qwords; k++) {
        if (ad & (1u << slot)) {
            const uint8_t* q = data.data() + k * 16;
            uint8_t reg = q[8];
            if (reg == REG_SIGNAL || reg == REG_FINISH || reg == REG_LABEL) {
                uint64_t lo;
                std::memcpy(&lo, q, 8);
                ee_side(reg, lo);
            }
        }
        slot = slot + 1 == nreg ? 0 : slot + 1;
    }
    return true;
}

void gs_q_reset() {
    if (gs_packed_queued()) {
        gst_q_reset();
    } else {
        uint32_t one = Q_ONE;
        std::memcpy(&state.q, &one, 4);
    }
}

void gs_image_write(std::span<const uint8_t> data) {
    if (gst_on)
        gst_transfer(data);
    else if (state.transfer)
        state.transfer(data);
}

void gs_reg_store(uint8_t reg, uint64_t value) {
    uint64_t old = state.regs[reg];
    state.regs[reg] = value;
    bool never = reg <= 0x05 || reg == 0x0A || reg == 0x0C || reg == 0x0D || reg == REG_HWREG;
    if (reg == REG_TRXDIR)
        gs_gen++;
    else if (!never && value != old)
        gs_gen++;
    if (state.write) state.write(reg, value);
}

uint64_t gs_priv_read(uint32_t offset) {
    uint64_t v;
    std::memcpy(&v, mem::gsregs + (offset & 0x1FF8), 8);
    return v;
}

void gs_reset() {
    if (gst_on)
        gst_reset();
    else
        gs_reset_apply();
}

}  // namespace ps2::gs
