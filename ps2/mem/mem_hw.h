// The EE's memory-mapped hardware: the 0x1000xxxx register page, the GS
// privileged page at 0x12000000, the interrupt controller, the DMA
// controller's status, the four timers and the GS interrupt registers. The
// I/O dispatch here is what machine set-up installs as the bus's I/O
// procedures; registers of other units go to their owners.
#pragma once

#include <cstdint>

#include "ps2/mem/mem.h"

namespace ps2::mem {

constexpr uint32_t HW_PAGE_SIZE = 0x10000;
constexpr uint32_t GS_PAGE_SIZE = 0x2000;
constexpr uint32_t DMA_CHANNELS = 10;
constexpr uint32_t CHCR_STR = 0x100;
constexpr uint32_t TIMERS = 4;
constexpr uint64_t TIMER_NONE = ~0ull;

// T_MODE bits.
constexpr uint32_t T_ZRET = 0x40;
constexpr uint32_t T_CUE = 0x80;
constexpr uint32_t T_CMPE = 0x100;
constexpr uint32_t T_OVFE = 0x200;
constexpr uint32_t T_EQUF = 0x400;
constexpr uint32_t T_OVFF = 0x800;

// INTC lines raised in this system.
constexpr uint32_t INTC_GS = 0;
constexpr uint32_t INTC_VBLANK_START = 2;
constexpr uint32_t INTC_VBLANK_END = 3;
constexpr uint32_t INTC_VIF0 = 4;
constexpr uint32_t INTC_VIF1 = 5;
constexpr uint32_t INTC_IPU = 8;
constexpr uint32_t INTC_TIMER0 = 9;

alignas(16) extern uint8_t hwregs[HW_PAGE_SIZE];
alignas(16) extern uint8_t gsregs[GS_PAGE_SIZE];
extern uint32_t intc_stat;
extern uint32_t intc_mask;
extern uint32_t intc_pending;
extern uint32_t dmac_stat;
extern uint32_t gs_csr;
extern uint32_t gs_imr;
extern uint64_t timer_origin[TIMERS];
extern uint64_t timer_next[TIMERS];

// The dispatch that the bus's I/O procedure values start at.
uint64_t hw_io_read(uint32_t address, uint32_t size);
void hw_io_write(uint32_t address, uint64_t value, uint32_t size);
u128 hw_io_read128(uint32_t address);
void hw_io_write128(uint32_t address, const void* value16);

uint32_t* hw_word(uint32_t address);
// The register at offset of a DMA channel's block (CHCR +0, MADR +0x10,
// QWC +0x20, TADR +0x30).
uint32_t* dma_reg(uint32_t channel, uint32_t offset);
void dma_end(uint32_t channel);
void dma_start(uint32_t channel);
void intc_raise(uint32_t line);
void fifo_write(uint32_t address, const void* value16);
void gs_imr_write(uint32_t value);
// SIGLBLID lives in the GS core's register state and CSR bit 9 resets the GS;
// machine set-up points these at the GS package.
extern uint64_t* gs_siglblid;
extern void (*gs_reset)();

uint32_t timer_div(uint32_t mode);
uint16_t timer_count(uint32_t timer);
void timer_write(uint32_t timer, uint32_t offset, uint32_t value);
void timer_schedule(uint32_t timer, uint64_t now);
void timer_fire(uint64_t now);

// Registers the hardware state with the snapshot registry.
void hw_snap();

}  // namespace ps2::mem
