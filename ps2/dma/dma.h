// The EE DMA controller's channel logic: starts, DMA tags and chain walks,
// the ends of channels and the resumes of channels that had to stop. The
// channel registers are plain words of the hardware page; a started channel
// moves all its data inside the start, or stays started (CHCR.STR 1) where a
// consumer refused data until a resume moves the rest.
#pragma once

#include <cstddef>
#include <cstdint>


namespace ps2::dma {

// Register offsets within a channel's block.
constexpr uint32_t CHCR = 0x00;
constexpr uint32_t MADR = 0x10;
constexpr uint32_t QWC = 0x20;
constexpr uint32_t TADR = 0x30;
constexpr uint32_t ASR0 = 0x40;
constexpr uint32_t ASR1 = 0x50;
constexpr uint32_t SADR = 0x80;
// Controller words.
constexpr uint32_t D_CTRL = 0x1000E000;
constexpr uint32_t D_STADR = 0x1000E020;
// Tags read before a chain counts as running away.
constexpr uint32_t CHAIN_LIMIT = 0x100000;
// Bytes a collecting walk gathers before its chain counts as running away.
constexpr size_t COLLECT_LIMIT = 0x1000000;

// Per VIF channel: the tag that ends the chain has been read.
extern bool vif_last[2];
extern bool vif1_deferred;
extern bool mfifo_last;
extern bool mfifo_stalled;
// Per VIF channel: its walk runs, so a resume from inside it does nothing.
extern bool vif_busy[2];

struct Dma_Tag_Step {
    uint32_t addr;  // where the tag's data lies
    uint32_t qwc;
    uint32_t id;
    bool end;  // the chain ends after this tag's data
};
// Reads the tag at the address and steps TADR, the address stack and CHCR.TAG.
Dma_Tag_Step dma_tag_next(uint32_t channel, uint32_t tag_address);
// Whether the tag now in CHCR was the chain's last.
bool dma_chain_ended(uint32_t chcr);

void dma_vif(uint32_t channel);
void dma_gif();
void vif1_defer();
void vif1_deferred_run();
// The VIF's release hook: it can take data again, or it was reset (force).
void vif_dma_resume(uint32_t id, bool force);
void vif1_dma_resume();
void dma_snap();

// The scratchpad channels and the MFIFO ring.
bool is_mfifo_drain(uint32_t channel);
bool mfifo_start(uint32_t channel);
void dma_from_spr();
void dma_to_spr();

}  // namespace ps2::dma
