// Stand-ins for the IOP's host-served libraries of the sound, disc, file,
// SIF and pad modules, the IOP side of the SIF, the disc drive model, memory
// cards, the SIO2 pad state and the sound library until they land: nothing
// else is ever due, no IOP-side transfer is ever pending, and no learned IOP
// functions can be loaded.
#include "core/core.h"
#include "ps2/iop/sif_internal.h"
#include "ps2/iop/spu_internal.h"

namespace ps2::iop {

std::string mc_dir = ".";

void mcserv_init() { CORE_STANDIN(); }
void mcraw_init(core::Allocator) { CORE_STANDIN(); }
void fmod_snap() { CORE_STANDIN(); }
void mcserv_snap() { CORE_STANDIN(); }
void mcraw_snap() { CORE_STANDIN(); }

void mcraw_flush_all() { CORE_STANDIN(); }
void dbcman_vblank() { CORE_STANDIN(); }
void fmod_send_pending() { CORE_STANDIN(); }
void mcserv_reboot() { CORE_STANDIN(); }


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
bool said_pool;
}  // namespace

// Nothing else of the IOP is timed yet: no SIF transfer, disc or sound
// callback is ever due.
uint64_t cd_next_due() {
    CORE_STANDIN();
    return ~0ull;
}
uint64_t sif_next_due_iop() {
    CORE_STANDIN();
    return ~0ull;
}
void libsd_run(uint64_t) { CORE_STANDIN(); }
void cdvdman_run() { CORE_STANDIN(); }
void sif_dma_run(uint64_t) { CORE_STANDIN(); }


void sif_pool_drop_freed(std::span<const Sys_Block>) {
    once(said_pool, "iop: IOP-side SIF packets are not built; freeing memory completes none");
}


// The sound library's own mixer and the stream player are silent; the sound
// library's state holds no handler and nothing pending until it lands.
void fmod_mix(std::span<int32_t>) { CORE_STANDIN(); }
Iop_Sd iop_sd;
void adx_mix(std::span<int32_t>) { CORE_STANDIN(); }

// Host-served libraries whose modules are not built: every call is
// reported as not implemented.
uint64_t sio2man_fn(uint32_t) {
    CORE_STANDIN();
    return 0;
}
uint64_t sifcmd_fn(uint32_t) {
    CORE_STANDIN();
    return 0;
}
uint64_t sifman_fn(uint32_t) {
    CORE_STANDIN();
    return 0;
}
uint64_t libsd_fn(uint32_t) {
    CORE_STANDIN();
    return 0;
}
uint64_t sdrdrv_fn(uint32_t) {
    CORE_STANDIN();
    return 0;
}
uint64_t cdvdman_fn(uint32_t) {
    CORE_STANDIN();
    return 0;
}
uint64_t ioman_fn(uint32_t) {
    CORE_STANDIN();
    return 0;
}

// No RPC server can be registered yet.
void rpc_drop_in(std::span<const Sys_Block>) { CORE_STANDIN(); }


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
void cdvdman_reset() { CORE_STANDIN(); }
void fmod_command(uint32_t, uint32_t, uint32_t) { CORE_STANDIN(); }
void dbcman_version(std::string_view, std::span<const uint8_t>) { CORE_STANDIN(); }
void pad_state_reset() { CORE_STANDIN(); }

Th_Check th_state_check() {
    CORE_STANDIN();
    return {};
}
void th_cross_resume() { CORE_STANDIN(); }

}  // namespace ps2::iop
