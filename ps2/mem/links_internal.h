// What the hardware-register dispatch hands to the units that own the
// registers: the IPU, VIF, GIF and DMA channel transfers, the SIF registers
// of the IOP side and the GS core. Until those packages are part of the
// runner these keep their real names and signatures with the behaviour of a
// unit that is idle: reads give 0, transfers move nothing, nothing is held.
#pragma once

#include <cstdint>
#include <span>

#include "ps2/mem/mem.h"

namespace ps2::mem {

uint64_t ipu_read(uint32_t address);
void ipu_write(uint32_t address, uint64_t value);
void ipu_pump();
u128 ipu_fifo_read();
void ipu_fifo_write(const void* value16);

void vif1_deferred_run();
void vif1_dma_resume();
void vif_fbrst(uint32_t vif, uint32_t value);
void vif_feed(uint32_t vif, std::span<const uint8_t> data);

uint32_t gif_stat_read(uint32_t ra);
void gif_reset();
void gif_mode_write();
void gif_send(uint32_t path, std::span<const uint8_t> data, uint32_t flags);
bool gif_q3_backlog();

bool is_mfifo_drain(uint32_t channel);
bool mfifo_start(uint32_t channel);
void dma_vif(uint32_t vif);
void vif1_defer();
void dma_gif();
void dma_ipu(uint32_t channel);
void dma_from_spr();
void dma_to_spr();

uint32_t sif_reg_read(uint32_t offset);
void sif_reg_write(uint32_t offset, uint32_t value);
void sif_event_update();

// The GS core's SIGLBLID register and its reset.
extern uint64_t gs_siglblid;
void gs_reset();

}  // namespace ps2::mem
