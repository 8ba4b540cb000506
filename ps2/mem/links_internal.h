// What the hardware-register dispatch hands to the units that own the
// registers. The DMA channel starts and resumes, the GIF, the VIFs and the IPU
// are reached in their own packages, and so are the SIF registers of the IOP
// side.
#pragma once

#include <cstdint>
#include <span>

#include "ps2/dma/dma.h"
#include "ps2/gif/gif.h"
#include "ps2/iop/sif/sif.h"
#include "ps2/ipu/ipu.h"
#include "ps2/mem/mem.h"
#include "ps2/vu/vu_bus.h"

namespace ps2::mem {

using dma::dma_from_spr;
using dma::dma_gif;
using dma::dma_to_spr;
using dma::dma_vif;
using dma::is_mfifo_drain;
using dma::mfifo_start;
using dma::vif1_defer;
using dma::vif1_deferred_run;
using dma::vif1_dma_resume;
using gif::gif_mode_write;
using gif::gif_q3_backlog;
using gif::gif_reset;
using gif::gif_send;
using gif::gif_stat_read;
using ipu::dma_ipu;
using ipu::ipu_fifo_read;
using ipu::ipu_fifo_write;
using ipu::ipu_pump;
using ipu::ipu_read;
using ipu::ipu_write;

using vu::vif_fbrst;
using vu::vif_feed;

using iop::sif::sif_event_update;
using iop::sif::sif_reg_read;
using iop::sif::sif_reg_write;

}  // namespace ps2::mem
