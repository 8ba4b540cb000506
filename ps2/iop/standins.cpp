// Stand-ins for the IOP reset, the SIF servers, the memory cards, the pads
// and the sound side until they land: nothing runs on the IOP, so there is
// no IOP state to register or reset, the pads are only the slots the host
// fills, and no learned IOP functions can be loaded. (The IOP clock, SIF
// transfer and card write-back stand-ins that the kernel calls live with the
// kernel's own stand-ins.)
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

std::span<uint8_t> iop_ram() { return {}; }
std::span<uint8_t> iop_hle() { return {}; }

bool load_learned_file(const std::string& path) {
    core::eprintf_line("learned: %s: %v", path, "learned IOP functions are not supported in this build");
    return false;
}

Th_Check th_state_check() { return {}; }
void th_cross_resume() {}

}  // namespace ps2::iop
