// Stand-ins for the IOP reset, the IOP clock, the SIF and its servers, the
// memory cards, the pads and the sound side until they land: nothing runs on
// the IOP, so there is no IOP state to register or reset, nothing is ever
// due and no transfer is ever pending, the pads are only the slots the host
// fills, and no learned IOP functions can be loaded.
#include "core/core.h"
#include "ps2/iop/iop.h"

namespace ps2::iop {

std::string mc_dir = ".";
Pad_Slot pad_slots[4];

void sif_init() {}
void mcserv_init() {}
void mcraw_init(core::Allocator) {}
void sif_snap() {}
void fmod_snap() {}
void mcserv_snap() {}
void mcraw_snap() {}
void pad_snap() {}
void spu_snap() {}

uint64_t iop_next_ee() { return ~0ull; }
void iop_advance(uint64_t) {}
void iop_vblank_times(int64_t*, int64_t*) {}
uint64_t sif_next_due() { return ~0ull; }
void sif_pump() {}
int32_t sif_dma_stat(uint32_t) { return -1; }
uint32_t sif_set_dma(uint32_t, uint32_t, uint32_t) { return 0; }
void sif_set_reg(uint32_t, uint32_t) {}
uint32_t sif_get_reg(uint32_t) { return 0; }
void mcraw_flush_all() {}
void pad_update() {}
void dbcman_vblank() {}
void fmod_send_pending() {}
void fileio_reset() {}
void mcserv_reboot() {}

std::span<uint8_t> iop_ram() { return {}; }
std::span<uint8_t> iop_hle() { return {}; }

bool load_learned_file(const std::string& path) {
    core::eprintf_line("learned: %s: %v", path, "learned IOP functions are not supported in this build");
    return false;
}

// The SPU2 and the sound library are silent; the frame counts already follow
// the console's clock, so the host's queue is fed at the right pace.
int64_t vblank_samples(uint64_t n) {
    const uint64_t k = 4920115ull * 48000;
    return int64_t(n * k / 294912000 - (n - 1) * k / 294912000);
}
void fmod_mix(std::span<int32_t>) {}
void spu_mix(std::span<int32_t>) {}

Th_Check th_state_check() { return {}; }
void th_cross_resume() {}

}  // namespace ps2::iop
