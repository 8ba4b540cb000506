// The collecting walks that the GIF channel and the scratchpad channels share.
#pragma once

#include <cstdint>

#include "core/core_snap.h"
#include "ps2/dma/dma.h"
#include "ps2/mem/mem_hw.h"

namespace ps2::dma {

constexpr uint32_t CHCR_DIR = 1;
constexpr uint32_t CHCR_TTE = 0x40;
constexpr uint32_t CHCR_TIE = 0x80;
constexpr uint32_t CHCR_STR = 0x100;
constexpr uint32_t CH_VIF1 = 1;
constexpr uint32_t CH_GIF = 2;
constexpr uint32_t CH_FROM_SPR = 8;
constexpr uint32_t CH_TO_SPR = 9;

inline uint32_t& reg(uint32_t channel, uint32_t offset) { return *mem::dma_reg(channel, offset); }
inline uint32_t mod(uint32_t chcr) { return (chcr >> 2) & 3; }
inline uint32_t d_ctrl() { return *mem::hw_word(D_CTRL); }
inline uint32_t qwc(uint32_t channel) { return reg(channel, QWC) & 0xFFFF; }
// Sets QWC's count, keeping the register's upper half.
inline void qwc_set(uint32_t channel, uint32_t n) {
    reg(channel, QWC) = (reg(channel, QWC) & 0xFFFF0000) | (n & 0xFFFF);
}

// The collecting walks gather a whole transfer here first.
extern core::Emu_Vector<uint8_t> dma_buf;

// Appends what a tag itself carries to the sink when CHCR.TTE is set.
void tag_tte(uint32_t channel, core::Emu_Vector<uint8_t>& sink, uint32_t tag_address);
// Appends qwc quadwords at a DMA address to the sink.
void data(uint32_t channel, uint32_t address, uint32_t qwc, core::Emu_Vector<uint8_t>& sink);
// Gathers a channel's whole transfer, normal or chain, into the sink.
void dma_collect(uint32_t channel, core::Emu_Vector<uint8_t>& sink);
// Logs that a channel's chain did not end within the walks' limits.
void chain_runaway(uint32_t channel);

}  // namespace ps2::dma
