// Stand-ins for the IOP's host-served libraries, the module loader, the
// IOP side of the SIF, the disc drive model, memory cards, the SIO2 pad
// state and the sound side until they land: no module is loaded, so no
// thread is ever created and nothing else is ever due, no IOP-side transfer
// is ever pending, no address is a host stub, and no learned IOP functions
// can be loaded.
#include "core/core.h"
#include "ps2/iop/sif_internal.h"
#include "ps2/iop/spu_internal.h"

namespace ps2::iop {

std::string mc_dir = ".";

void mcserv_init() {}
void mcraw_init(core::Allocator) {}
void fmod_snap() {}
void mcserv_snap() {}
void mcraw_snap() {}

void mcraw_flush_all() {}
void dbcman_vblank() {}
void fmod_send_pending() {}
void mcserv_reboot() {}


bool load_learned_file(const std::string& path) {
    core::eprintf_line("learned: %s: %v", path, "learned IOP functions are not supported in this build");
    return false;
}

namespace {
void once(bool& said, const char* text) {
    if (said) return;
    said = true;
    core::eprint_line(text);
}
bool said_pool, said_stubs, said_frames;
}  // namespace

// Nothing else of the IOP is timed yet: no SIF transfer, disc or sound
// callback is ever due.
uint64_t cd_next_due() { return ~0ull; }
uint64_t sif_next_due_iop() { return ~0ull; }
void libsd_run(uint64_t) {}
void cdvdman_run() {}
void sif_dma_run(uint64_t) {}


void sif_pool_drop_freed(std::span<const Sys_Block>) {
    once(said_pool, "iop: IOP-side SIF packets are not built; freeing memory completes none");
}

bool hle_stub_call(uint32_t, bool) {
    once(said_stubs, "iop: host-served IOP libraries are not built; no address is a host stub");
    return false;
}

// The sound library's own mixer and the stream player are silent; the sound
// library's state holds no handler and nothing pending until it lands.
void fmod_mix(std::span<int32_t>) {}
Iop_Sd iop_sd;
void adx_mix(std::span<int32_t>) {}

// No module loader yet, so no start is ever pending to count against.
int32_t frame_gap(int32_t) {
    once(said_frames, "iop: the module loader is not built; an unserved call counts against no start");
    return 0;
}

// No IOP module runs: the module loader is not built, so the file-load
// service answers every module as one the host serves.
bool run_irx = false;
bool irx_hle_check(std::span<const uint8_t>) {
    CORE_STANDIN();
    return false;
}
int64_t iop_load(std::span<const uint8_t>, const std::string&, std::span<const uint8_t>) {
    CORE_STANDIN();
    return -1;
}
int64_t module_stop(int32_t, std::span<const uint8_t>) {
    CORE_STANDIN();
    return -1;
}
int32_t module_unload(int32_t) {
    CORE_STANDIN();
    return -1;
}

// The drive model: a spinning drive with no second layer and no streaming.
uint32_t disc_drive_status() {
    CORE_STANDIN();
    return 10;
}
uint64_t disc_dual_layer() {
    CORE_STANDIN();
    return 0;
}
uint32_t cdvd_stream(uint32_t, uint32_t, uint32_t, uint32_t) {
    CORE_STANDIN();
    return 0;
}
void cdvdman_reset() {}
void fmod_command(uint32_t, uint32_t, uint32_t) { CORE_STANDIN(); }
void dbcman_version(std::string_view, std::span<const uint8_t>) {}
void pad_state_reset() {}

Th_Check th_state_check() { return {}; }
void th_cross_resume() {}

}  // namespace ps2::iop
